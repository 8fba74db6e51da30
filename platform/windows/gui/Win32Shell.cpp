/*
 * Carries out the program's shell requests on Windows: starting a file or a system program,
 * loading and freeing small icons, keeping one notification-area icon, and reading a millisecond
 * clock. Start works out the file with FileToStart. When the process is elevated and the caller
 * asks for the desktop user, it first goes through Explorer's shell dispatch object over COM, then
 * falls back to ShellExecuteW, and returns a note of what failed (empty when started). Every tray
 * change passes through Apply, which builds a NOTIFYICONDATAW from the set flags and hands it to
 * Command. NotifyIcon keeps what the icon shows in Shown, so that RestoreTrayIcon can put it back;
 * TrayWindow is set only by a successful add.
 */
#include "platform/windows/gui/Win32Shell.h"

#include <windows.h>
// windows.h before the shell's headers
#include <exdisp.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>

#include "platform/windows/gui/Win32Text.h"

// The member, not the ANSI-or-wide macro of <windows.h>.
#undef LoadIcon

namespace varo::platform {
namespace {

// Taken when the program is loaded, before wWinMain.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// The icon's number within its window: the program has one.
constexpr UINT kTrayIconId = 0;

// A name without folder, drive or parent step: "regsvr32", not
// "..\\regsvr32" or "C:regsvr32".
bool IsBareName(const std::wstring& name) {
  // Rejects "." and ".." outright and any name holding a separator or drive colon, so the name
  // cannot leave the system folder that FileToStart puts in front of it.
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"\\/:") == std::wstring::npos;
}

// Copies a tip into the record's field, cut at the field's size without
// splitting a surrogate pair.
void CopyTip(const std::string& tip, wchar_t (&field)[128]) {
  std::wstring wide = win32gui::Wide(tip);
  if (wide.size() > Win32Shell::kMaxTip) {
    std::size_t keep = Win32Shell::kMaxTip;
    // A high surrogate as the last kept unit would have its low half cut off, so both halves are
    // dropped rather than leaving a lone half in the tip.
    if (wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) {
      --keep;
    }
    wide.resize(keep);
  }
  // The copy includes the terminating null, so the field must hold wide.size() + 1 units.
  std::wmemcpy(field, wide.c_str(), wide.size() + 1);
}

// Whether this process runs elevated (as administrator with raised rights).
bool RunsElevated() {
  HANDLE token = nullptr;
  // Without a token the process counts as not elevated, and Start goes straight to ShellExecuteW.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != FALSE &&
      elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

// A COM interface pointer released when it goes.
template <typename Interface>
struct ComPtr {
  // Out hands the address of Pointer to a COM out-parameter; the destructor then releases whatever
  // was stored there.
  Interface* Pointer = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (Pointer != nullptr) {
      Pointer->Release();
    }
  }
  Interface* operator->() const { return Pointer; }
  void** Out() { return reinterpret_cast<void**>(&Pointer); }
};

// A BSTR freed when it goes.
struct Bstr {
  BSTR Value;
  explicit Bstr(const std::wstring& text) : Value(SysAllocString(text.c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(Value); }
};

// Starts file through the shell of the signed-in desktop (Explorer), which
// runs with the desktop user's own rights: the desktop's folder view hands
// out the shell's dispatch object, whose ShellExecute the desktop's
// process carries out. The failing step's result, S_OK when started.
HRESULT StartAsDesktopUser(const std::wstring& file, const std::wstring& parameters,
                           const std::wstring& directory, const std::wstring& verb) {
  ComPtr<IShellWindows> windows;
  // The shell windows live in Explorer's process, hence the local-server context.
  HRESULT result = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER,
                                    IID_IShellWindows, windows.Out());
  if (FAILED(result)) {
    return result;
  }
  VARIANT location{};
  VariantInit(&location);
  VARIANT empty{};
  VariantInit(&empty);
  long window = 0;  // NOLINT(google-runtime-int): the interface's type
  ComPtr<IDispatch> desktop;
  result = windows->FindWindowSW(&location, &empty, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH,
                                 reinterpret_cast<IDispatch**>(desktop.Out()));
  // FindWindowSW returns S_FALSE when no desktop window is found; it is turned into E_FAIL so the
  // caller's SUCCEEDED check does not count it as started.
  if (result != S_OK) {
    return FAILED(result) ? result : E_FAIL;  // S_FALSE: no desktop window
  }
  ComPtr<IServiceProvider> services;
  ComPtr<IShellBrowser> browser;
  ComPtr<IShellView> view;
  ComPtr<IDispatch> background;
  ComPtr<IShellFolderViewDual> folderView;
  ComPtr<IDispatch> application;
  ComPtr<IShellDispatch2> shell;
  // The chain stops at the first failing step, leaving that step's code in result; every interface
  // obtained so far is released by its ComPtr.
  if (FAILED(result = desktop->QueryInterface(IID_IServiceProvider, services.Out())) ||
      FAILED(result =
                 services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.Out())) ||
      FAILED(result = browser->QueryActiveShellView(reinterpret_cast<IShellView**>(view.Out()))) ||
      FAILED(result = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.Out())) ||
      FAILED(result = background->QueryInterface(IID_IShellFolderViewDual, folderView.Out())) ||
      FAILED(result =
                 folderView->get_Application(reinterpret_cast<IDispatch**>(application.Out()))) ||
      FAILED(result = application->QueryInterface(IID_IShellDispatch2, shell.Out()))) {
    return result;
  }
  const Bstr name(file);
  VARIANT arguments{};
  VARIANT folder{};
  VARIANT operation{};
  VARIANT show{};
  arguments.vt = VT_BSTR;
  const Bstr argumentText(parameters);
  // The VARIANTs only borrow the strings; each Bstr frees its own when the function returns, after
  // ShellExecute has used them.
  arguments.bstrVal = argumentText.Value;
  folder.vt = VT_BSTR;
  const Bstr folderText(directory);
  folder.bstrVal = folderText.Value;
  operation.vt = VT_BSTR;
  const Bstr operationText(verb);
  operation.bstrVal = operationText.Value;
  show.vt = VT_I4;
  show.lVal = SW_SHOW;
  return shell->ShellExecute(name.Value, arguments, folder, operation, show);
}

}  // namespace

Win32Shell::Win32Shell(std::function<HWND__*()> trayOwner, TrayCommand command)
    : TrayOwner(std::move(trayOwner)),
      Command(command ? std::move(command) : [](std::uint32_t what, NOTIFYICONDATAW& record) {
        return Shell_NotifyIconW(what, &record) != FALSE;
      }) {}

Win32Shell::~Win32Shell() {
  if (TrayWindow != nullptr) {
    NotifyIcon(TrayAction::Delete, {});
  }
}

std::optional<std::filesystem::path> Win32Shell::FileToStart(const StartRequest& request) {
  std::wstring file = win32gui::Wide(request.File);
  if (!request.SystemProgram) {
    return std::filesystem::path(std::move(file));
  }
  if (!IsBareName(file)) {
    return std::nullopt;
  }
  wchar_t folder[MAX_PATH + 1] = {};
  // When the buffer is too small the call returns the size it needs, which exceeds MAX_PATH, so
  // that case is refused as well.
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) {
    return std::nullopt;
  }
  // For example "regsvr32" becomes the system folder, a backslash, and "regsvr32.exe".
  return std::filesystem::path(std::wstring(folder, length) + L"\\" + file + L".exe");
}

std::string Win32Shell::Start(const StartRequest& request) {
  const std::optional<std::filesystem::path> file = FileToStart(request);
  if (!file) {
    return {};
  }
  const std::wstring verb = win32gui::Wide(request.Verb);
  const std::wstring parameters = win32gui::Wide(request.Parameters);
  const std::wstring directory = win32gui::Wide(request.Directory);
  std::string note;
  // An unelevated process already has the desktop user's rights, so only an elevated one needs the
  // detour through Explorer.
  if (request.AsDesktopUser && RunsElevated()) {
    const HRESULT result = StartAsDesktopUser(file->native(), parameters, directory, verb);
    if (SUCCEEDED(result)) {
      return {};
    }
    char code[16];
    // An HRESULT prints as "0x" and eight hex digits, 11 characters with the null, within the 16
    // reserved.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    note = std::string(
               "runs with the updater's administrator rights: the desktop's shell "
               "could not start it (") +
           code + ")";
  }
  // Empty strings go as null, so the shell takes its default verb and working folder.
  const HINSTANCE started =
      ShellExecuteW(nullptr, verb.empty() ? nullptr : verb.c_str(), file->c_str(),
                    parameters.empty() ? nullptr : parameters.c_str(),
                    directory.empty() ? nullptr : directory.c_str(), SW_SHOW);
  // ShellExecute's old convention: a value above 32 is success, the rest an
  // error code.
  if (const auto code = reinterpret_cast<INT_PTR>(started); code <= 32) {
    // When both ways failed, the two reasons are joined with "; ".
    if (!note.empty()) {
      note += "; ";
    }
    note += "was not started: ShellExecute error " + std::to_string(code);
  }
  return note;
}

IconHandle Win32Shell::LoadIcon(const std::filesystem::path& file) {
  // The icon is loaded at the system's small-icon size; on failure the handle is null and comes
  // back as 0.
  HANDLE icon = LoadImageW(nullptr, file.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                           GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE);
  return reinterpret_cast<IconHandle>(icon);
}

void Win32Shell::DestroyIcon(IconHandle icon) {
  if (icon != 0) {
    ::DestroyIcon(reinterpret_cast<HICON>(icon));
  }
}

bool Win32Shell::NotifyIcon(TrayAction action, const TrayData& data) {
  switch (action) {
    case TrayAction::Add: {
      // The window is asked for at each add, and TrayWindow is taken only once the shell has
      // accepted the icon, so Modify fails until an add has succeeded.
      HWND window = TrayOwner ? TrayOwner() : nullptr;
      if (window == nullptr || !Apply(NIM_ADD, window, data)) {
        return false;
      }
      TrayWindow = window;
      Shown = {};
      break;
    }
    case TrayAction::Modify:
      if (TrayWindow == nullptr || !Apply(NIM_MODIFY, TrayWindow, data)) {
        return false;
      }
      break;
    case TrayAction::Delete: {
      // TrayWindow and Shown are cleared even when the shell call fails, so later Modify and
      // Restore calls see no icon.
      HWND window = std::exchange(TrayWindow, nullptr);
      Shown = {};
      return window != nullptr && Apply(NIM_DELETE, window, {});
    }
  }
  // Only the fields whose flags are set replace those in Shown, and the flags add up: an add with
  // message and icon followed by a modify with tip leaves Shown carrying all three.
  if ((data.Flags & NIF_MESSAGE) != 0) {
    Shown.CallbackMessage = data.CallbackMessage;
  }
  if ((data.Flags & NIF_ICON) != 0) {
    Shown.Icon = data.Icon;
  }
  if ((data.Flags & NIF_TIP) != 0) {
    Shown.Tip = data.Tip;
  }
  Shown.Flags |= data.Flags & (NIF_MESSAGE | NIF_ICON | NIF_TIP);
  return true;
}

bool Win32Shell::RestoreTrayIcon() {
  if (TrayWindow == nullptr) {
    return false;
  }
  // Where the notification area still has it (the message also comes when
  // only the taskbar was rebuilt), the icon is brought up to date instead.
  return Apply(NIM_ADD, TrayWindow, Shown) || Apply(NIM_MODIFY, TrayWindow, Shown);
}

bool Win32Shell::Apply(std::uint32_t command, HWND window, const TrayData& data) {
  NOTIFYICONDATAW record{};
  record.cbSize = sizeof(record);
  record.hWnd = window;
  record.uID = kTrayIconId;
  // A delete record carries only the window and the fixed icon number, which is all the shell
  // needs to find the icon.
  if (command != NIM_DELETE) {
    if ((data.Flags & NIF_MESSAGE) != 0) {
      record.uFlags |= NIF_MESSAGE;
      record.uCallbackMessage = data.CallbackMessage;
    }
    if ((data.Flags & NIF_ICON) != 0) {
      record.uFlags |= NIF_ICON;
      record.hIcon = reinterpret_cast<HICON>(data.Icon);
    }
    if ((data.Flags & NIF_TIP) != 0) {
      record.uFlags |= NIF_TIP;
      CopyTip(data.Tip, record.szTip);
    }
  }
  return Command(command, record);
}

std::int32_t Win32Shell::ClockMs() {
  // Counted from kProcessStart, taken at load, so the value is the time since the program started,
  // not since boot.
  return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - kProcessStart)
                                       .count());
}

}  // namespace varo::platform
