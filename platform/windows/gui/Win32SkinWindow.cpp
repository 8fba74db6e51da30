/*
 * A borderless, skinned popup window: Create registers the class and passes `this` as the creation
 * parameter, which WindowProc stores in the window's user data, and LoadSkin reads the layout,
 * builds one Win32SkinControl per spec and sizes the window and its tooltips in device pixels
 * through Scale. Dispatch makes the whole window client area, paints through a memory bitmap,
 * tracks the hot and pressed buttons, reports a click through Handler->Notify and hands every
 * other message to Handler->HandleMessage through Deliver. Post and PostPaced queue messages in
 * Posted, and Wake posts a single kWakeMessage, guarded by Signalled. DrainPosted then delivers
 * the queue in slices of kDrainBudget, resuming by kDrainTimer.
 */
#include "platform/windows/gui/Win32SkinWindow.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "platform/windows/gui/Win32Text.h"

// after windows.h
#include <commctrl.h>

namespace varo::platform {
namespace {

// Tells the window's thread that posted messages are waiting.
constexpr UINT kWakeMessage = WM_APP + 1;
// Resumes a drain of posted messages that ran out of its time budget, once
// painting and the timer have had their turn.
constexpr UINT_PTR kDrainTimer = 0x7A10D0;
// How long one drain may deliver posted messages in a row.
constexpr std::chrono::milliseconds kDrainBudget(4);

// The dots per inch of the window's monitor (with a per-monitor awareness)
// or of the system.
UINT DpiOf(HWND window) {
  using GetDpi = UINT(WINAPI*)(HWND);
  // Looked up once, on the first call; it stays null where user32 lacks GetDpiForWindow, and then
  // the screen's LOGPIXELSX is used.
  static const auto getDpiForWindow = reinterpret_cast<GetDpi>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = getDpiForWindow != nullptr && window != nullptr ? getDpiForWindow(window) : 0;
  if (dpi == 0) {
    HDC screen = GetDC(nullptr);
    dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
    ReleaseDC(nullptr, screen);
  }
  // A zero from both sources falls back to 96, the default; 144 dots per inch then give a Scale of
  // 1.5 elsewhere.
  return dpi > 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// A diagnostic for the benchmarks: with VARO_TICK_LOG naming a file, every
// tick of the window's own timers appends the monotonic time it began
// (microseconds, one line each), so that the pace of the ticks can be read
// from outside.
void LogTick() {
  // Opened on the first tick only and never closed, so the environment variable is read once per
  // process.
  static FILE* const log = [] {
    const wchar_t* name = _wgetenv(L"VARO_TICK_LOG");
    return name != nullptr && *name != L'\0' ? _wfopen(name, L"a") : nullptr;
  }();
  if (log == nullptr) {
    return;
  }
  static const LONGLONG frequency = [] {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  // Split into whole seconds and a remainder so the multiplication by a million cannot overflow:
  // frequency 10,000,000 and counter 25,000,000 give 2 × 1,000,000 + 5,000,000 × 1,000,000 /
  // 10,000,000 = 2,500,000 µs.
  const long long micros =
      now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency;
  std::fprintf(log, "%lld\n", micros);
  // Flushed per line so the file can be read while the program runs.
  std::fflush(log);
}

}  // namespace

Win32SkinWindow::Win32SkinWindow() = default;

Win32SkinWindow::~Win32SkinWindow() {
  // Cleared first: messages sent while DestroyWindow runs then reach DefWindowProcW through
  // Deliver, not a handler that may already be gone.
  Handler = nullptr;
  if (HWND window = Handle.load(); window != nullptr) {
    DestroyWindow(window);
  }
  // The icons set by SetIcons belong to this object and are destroyed only after the window that
  // used them.
  for (HICON icon : {BigIcon, SmallIcon}) {
    if (icon != nullptr) {
      DestroyIcon(icon);
    }
  }
}

bool Win32SkinWindow::Create(WindowHandler& handler, const std::string& title) {
  assert(Handler == nullptr && "one window per object");
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.style = CS_DBLCLKS;
  windowClass.lpfnWndProc = &Win32SkinWindow::WindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kClassName;
  // The class is shared by every instance, so a class that is already registered counts as
  // success.
  if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }
  // Set before CreateWindowExW, because messages sent during creation already pass through
  // Dispatch and Deliver.
  Handler = &handler;
  const std::wstring caption = win32gui::Wide(title);
  HWND window =
      CreateWindowExW(WS_EX_APPWINDOW, kClassName, caption.c_str(),
                      WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0,
                      0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  // The window starts at size zero; LoadSkin gives it the layout's size.
  if (window == nullptr) {
    Handler = nullptr;
    return false;
  }
  // Explorer broadcasts it when it starts anew. An elevated program would
  // not get it from Explorer, which runs with less: the filter lets it in.
  TaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  if (TaskbarCreated != 0) {
    ChangeWindowMessageFilterEx(window, TaskbarCreated, MSGFLT_ALLOW, nullptr);
  }
  // Messages posted before the window existed.
  Signalled.store(true);
  PostMessageW(window, kWakeMessage, 0, 0);
  return true;
}

// Always returns true: an unreadable skin is replaced by the built-in layout, and each problem is
// printed.
bool Win32SkinWindow::LoadSkin(const std::filesystem::path& skinFile) {
  std::vector<std::string> problems;
  std::optional<Skin> skin = ReadSkinFile(skinFile, problems);
  for (const std::string& problem : problems) {
    std::cerr << "varo-update: skin " << problem << '\n';
  }
  BuiltIn = !skin.has_value();
  if (BuiltIn) {
    std::cerr << "varo-update: the skin cannot be used; the window takes its built-in layout\n";
    skin = BuiltInSkin();
  }
  Layout = std::move(*skin);
  const std::filesystem::path folder = skinFile.parent_path();
  Painter.SetFolder(folder);
  // Both point into the controls cleared next and would dangle otherwise.
  Hot = nullptr;
  Pressed = nullptr;
  Controls.clear();
  for (const SkinControl& spec : Layout.Controls) {
    Controls.push_back(std::make_unique<Win32SkinControl>(
        spec, [this](const Rect& area) { InvalidateArea(area); }));
  }
  // Before Create there is no window: the layout is stored, but size, icons and tips are not
  // applied here.
  if (HWND window = Handle.load(); window != nullptr) {
    // For example 120 dpi gives 1.25, and a layout 400 wide becomes 500 device pixels.
    Scale = static_cast<double>(DpiOf(window)) / USER_DEFAULT_SCREEN_DPI;
    SetWindowPos(window, nullptr, 0, 0, ToDevice(Layout.Width), ToDevice(Layout.Height),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (!Layout.Icon.empty()) {
      SetIcons(folder / std::filesystem::path(win32gui::Wide(Layout.Icon)));
    }
    BuildTips();
    InvalidateRect(window, nullptr, FALSE);
  }
  return true;
}

// Rebuilt from scratch because the tool rectangles are in device pixels and change with Scale.
void Win32SkinWindow::BuildTips() {
  HWND window = Handle.load();
  if (Tips != nullptr) {
    DestroyWindow(Tips);
    Tips = nullptr;
  }
  // TipTexts owns the strings that the tools' lpszText points into; it is filled in the same
  // control order in which the loop below consumes it with `text`.
  TipTexts.clear();
  for (const auto& control : Controls) {
    if (!control->GetSpec().ToolTip.empty()) {
      TipTexts.push_back(win32gui::Wide(control->GetSpec().ToolTip));
    }
  }
  if (window == nullptr || TipTexts.empty()) {
    return;
  }
  INITCOMMONCONTROLSEX classes{};
  classes.dwSize = sizeof(classes);
  classes.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(&classes);
  Tips = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                         WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr, GetModuleHandleW(nullptr),
                         nullptr);
  if (Tips == nullptr) {
    return;
  }
  std::size_t text = 0;
  for (std::size_t i = 0; i < Controls.size(); ++i) {
    const SkinControl& spec = Controls[i]->GetSpec();
    if (spec.ToolTip.empty()) {
      continue;
    }
    TTTOOLINFOW tool{};
    // The size that every version of the common controls accepts.
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.uFlags = TTF_SUBCLASS;
    tool.hwnd = window;
    // The control's index plus one, so each tool of the window has its own id.
    tool.uId = i + 1;
    // Skin units in device pixels: a Left of 10 at Scale 1.5 becomes 15.
    tool.rect = {ToDevice(spec.Pos.Left), ToDevice(spec.Pos.Top), ToDevice(spec.Pos.Right),
                 ToDevice(spec.Pos.Bottom)};
    tool.lpszText = TipTexts[text++].data();
    SendMessageW(Tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

void Win32SkinWindow::SetIcons(const std::filesystem::path& file) {
  HWND window = Handle.load();
  const struct {
    HICON* Icon;
    int Width;
    int Height;
    WPARAM Kind;
  } sizes[] = {
      {&BigIcon, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), ICON_BIG},
      {&SmallIcon, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), ICON_SMALL},
  };
  for (const auto& size : sizes) {
    // Each size is loaded separately; a failure returns at once, so when the small icon fails the
    // big one has already been replaced.
    auto* icon = static_cast<HICON>(LoadImageW(nullptr, file.wstring().c_str(), IMAGE_ICON,
                                               size.Width, size.Height, LR_LOADFROMFILE));
    if (icon == nullptr) {
      std::cerr << "varo-update: skin icon " << win32gui::Narrow(file.wstring())
                << " cannot be read\n";
      return;
    }
    // The old icon is destroyed only after the window holds the new one.
    SendMessageW(window, WM_SETICON, size.Kind, reinterpret_cast<LPARAM>(icon));
    if (*size.Icon != nullptr) {
      DestroyIcon(*size.Icon);
    }
    *size.Icon = icon;
  }
}

Control* Win32SkinWindow::FindControl(std::string_view name) {
  const auto it = std::find_if(Controls.begin(), Controls.end(),
                               [&](const auto& control) { return control->GetName() == name; });
  return it == Controls.end() ? nullptr : it->get();
}

Control* Win32SkinWindow::FindControlAt(Point client) {
  // Searched from the back, so of overlapping controls the last in layout order wins.
  for (auto it = Controls.rbegin(); it != Controls.rend(); ++it) {
    if ((*it)->Contains(client)) {
      return it->get();
    }
  }
  return nullptr;
}

Rect Win32SkinWindow::GetCaptionInsets() {
  return Layout.Caption;
}

Rect Win32SkinWindow::GetClientRect() {
  RECT client{};
  if (HWND window = Handle.load(); window != nullptr && ::GetClientRect(window, &client)) {
    // Device pixels back to skin units: a client area 600 wide at Scale 1.5 gives 400.
    return {0, 0, static_cast<int>(std::lround(client.right / Scale)),
            static_cast<int>(std::lround(client.bottom / Scale))};
  }
  return {0, 0, Layout.Width, Layout.Height};
}

Point Win32SkinWindow::ScreenToClient(Point screen) {
  POINT point{screen.X, screen.Y};
  if (HWND window = Handle.load(); window != nullptr) {
    ::ScreenToClient(window, &point);
  }
  return ToSkin(point.x, point.y);
}

void Win32SkinWindow::SetTimer(std::uint32_t id, std::uint32_t periodMs) {
  if (HWND window = Handle.load(); window != nullptr) {
    ::SetTimer(window, id, periodMs, nullptr);
  }
}

void Win32SkinWindow::CenterWindow() {
  HWND window = Handle.load();
  RECT bounds{};
  if (window == nullptr || !GetWindowRect(window, &bounds)) {
    return;
  }
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  RECT area{};
  // The work area of the window's monitor, or the system's work area when the monitor cannot be
  // queried.
  if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    area = monitor.rcWork;
  } else {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  }
  const int width = bounds.right - bounds.left;
  const int height = bounds.bottom - bounds.top;
  // Work area 0 to 1920 and width 500 give x = 0 + 1420 / 2 = 710; a window wider than the area is
  // clamped to its left edge.
  const int x = area.left + std::max(0L, area.right - area.left - width) / 2;
  const int y = area.top + std::max(0L, area.bottom - area.top - height) / 2;
  SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32SkinWindow::ShowWindow(bool show) {
  if (HWND window = Handle.load(); window != nullptr) {
    ::ShowWindow(window, show ? SW_SHOWNORMAL : SW_HIDE);
  }
}

// Its own loop dispatches every message of the thread until WM_DESTROY sets Destroyed.
void Win32SkinWindow::ShowModal() {
  HWND window = Handle.load();
  if (window == nullptr || Destroyed) {
    return;
  }
  ::ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  SetForegroundWindow(window);
  MSG message{};
  while (!Destroyed) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      // WM_QUIT from elsewhere: handed on to any outer loop.
      PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    // -1 is an error from GetMessageW: the loop ends without re-posting anything.
    if (got < 0) {
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

std::intptr_t Win32SkinWindow::DefaultHandle(std::uint32_t message, std::uintptr_t wParam,
                                             std::intptr_t lParam) {
  HWND window = Handle.load();
  if (window == nullptr) {
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void Win32SkinWindow::ShowErrorBox(const std::string& text, const std::string& caption) {
  const std::wstring body = win32gui::Wide(text);
  const std::wstring title = win32gui::Wide(caption);
  // No owner: the window stays enabled, and the box's loop dispatches the
  // window's timer and wake-up messages like any other loop of this thread.
  // Opened while posted messages are delivered, it holds up that drain, and
  // posts wake no one until the drain ends: the box's loop takes it over.
  if (HWND window = Handle.load(); window != nullptr) {
    ::SetTimer(window, kDrainTimer, USER_TIMER_MINIMUM, nullptr);
  }
  MessageBoxW(nullptr, body.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

void Win32SkinWindow::Post(const Message& message) {
  Posted.Post(message);
  Wake();
}

void Win32SkinWindow::PostPaced(const Message& message, const std::atomic<bool>& stop) {
  Posted.PostPaced(message, stop);
  Wake();
}

void Win32SkinWindow::Wake() {
  // The exchange returns the previous value: true means a wake-up is queued or a drain is running
  // and will see this message.
  if (Signalled.exchange(true)) {
    return;  // a wake-up or a resumed drain is on its way
  }
  HWND window = Handle.load();
  if (window == nullptr || !PostMessageW(window, kWakeMessage, 0, 0)) {
    // No window yet (Create wakes it), or none any more.
    Signalled.store(false);
  }
}

void Win32SkinWindow::DrainPosted() {
  // Signalled stays set while messages wait: posts then wake no one, so the
  // queue of the thread never fills with wake-ups, which would come before
  // painting and the timer.
  auto start = std::chrono::steady_clock::now();
  while (!Destroyed) {
    std::optional<Message> message = Posted.Take();
    if (!message) {
      Signalled.store(false);
      // A post between the empty take and the store woke no one.
      if (Posted.Size() == 0 || Signalled.exchange(true)) {
        return;
      }
      continue;
    }
    Deliver(message->Id, message->WParam, message->LParam);
    // Within the 4 ms budget the next message is taken at once.
    if (std::chrono::steady_clock::now() - start < kDrainBudget) {
      continue;
    }
    // The high word lists the kinds of messages waiting in the thread's queue; zero means nothing
    // else waits, so a new budget starts.
    if (HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0) {
      start = std::chrono::steady_clock::now();  // nothing else waits
    } else {
      // The rest after the paint, input and timer messages that wait.
      if (HWND window = Handle.load(); window != nullptr) {
        ::SetTimer(window, kDrainTimer, USER_TIMER_MINIMUM, nullptr);
      }
      return;
    }
  }
}

std::intptr_t Win32SkinWindow::Deliver(std::uint32_t message, std::uintptr_t wParam,
                                       std::intptr_t lParam) {
  HWND window = Handle.load();
  // Once WM_DESTROY has been handled, or without a handler, nothing more reaches the handler.
  if (Handler == nullptr || Destroyed) {
    // Messages for a window that is gone are dropped, as the system does.
    return window != nullptr ? DefWindowProcW(window, message, wParam, lParam) : 0;
  }
  return Handler->HandleMessage(message, wParam, lParam);
}

void Win32SkinWindow::InvalidateArea(const Rect& area) {
  if (HWND window = Handle.load(); window != nullptr) {
    // Floor and ceil widen the rectangle over partial pixels: Left 3 and Right 7 at Scale 1.5 give
    // 4 and 11.
    const RECT rect{static_cast<LONG>(std::floor(area.Left * Scale)),
                    static_cast<LONG>(std::floor(area.Top * Scale)),
                    static_cast<LONG>(std::ceil(area.Right * Scale)),
                    static_cast<LONG>(std::ceil(area.Bottom * Scale))};
    InvalidateRect(window, &rect, FALSE);
  }
}

void Win32SkinWindow::PaintTo(HDC dc) {
  RECT client{};
  ::GetClientRect(Handle.load(), &client);
  // At least one pixel, so the bitmap never has a zero size.
  const int width = std::max<int>(client.right, 1);
  const int height = std::max<int>(client.bottom, 1);
  // Drawn into a memory bitmap first and copied in one step: no flicker.
  HDC memory = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, width, height);
  if (memory == nullptr || bitmap == nullptr) {
    if (bitmap != nullptr) {
      DeleteObject(bitmap);
    }
    if (memory != nullptr) {
      DeleteDC(memory);
    }
    return;
  }
  HGDIOBJ previous = SelectObject(memory, bitmap);
  Painter.Paint(memory, Layout, Controls, static_cast<float>(Scale));
  BitBlt(dc, 0, 0, width, height, memory, 0, 0, SRCCOPY);
  // The old bitmap goes back into the DC first, so the new one is no longer selected when it is
  // deleted.
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
}

void Win32SkinWindow::Paint() {
  HWND window = Handle.load();
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(window, &paint);
  if (dc != nullptr) {
    PaintTo(dc);
  }
  // Called even when BeginPaint gave no DC.
  EndPaint(window, &paint);
}

int Win32SkinWindow::ToDevice(int length) const {
  // 13 skin units at Scale 1.25 are 16.25, rounded to 16 device pixels.
  return static_cast<int>(std::lround(length * Scale));
}

Point Win32SkinWindow::ToSkin(long x, long y) const {
  // Floored, so a point just left of the window, -1 at Scale 1.5, gives -1 rather than 0.
  return {static_cast<int>(std::floor(x / Scale)), static_cast<int>(std::floor(y / Scale))};
}

Point Win32SkinWindow::ToSkin(LPARAM lParam) const {
  const Point device = UnpackPoint(static_cast<std::intptr_t>(lParam));
  return ToSkin(device.X, device.Y);
}

Win32SkinControl* Win32SkinWindow::ButtonAt(Point client) {
  for (auto it = Controls.rbegin(); it != Controls.rend(); ++it) {
    if ((*it)->Contains(client)) {
      // The topmost control under the point decides: a control that is no button hides any button
      // beneath it.
      return (*it)->IsButton() ? it->get() : nullptr;
    }
  }
  return nullptr;
}

void Win32SkinWindow::OnMouseMove(Point client) {
  HWND window = Handle.load();
  // Armed once per entry: WM_MOUSELEAVE clears TrackingLeave, and the next move arms it again.
  if (!TrackingLeave) {
    TRACKMOUSEEVENT track{};
    track.cbSize = sizeof(track);
    track.dwFlags = TME_LEAVE;
    track.hwndTrack = window;
    TrackingLeave = TrackMouseEvent(&track) != FALSE;
  }
  Win32SkinControl* under = ButtonAt(client);
  if (Pressed != nullptr) {
    // While a button is held only that button changes, Pushed over it and Normal away from it; Hot
    // stays as it was.
    Pressed->SetState(under == Pressed ? Win32SkinControl::State::Pushed
                                       : Win32SkinControl::State::Normal);
    return;
  }
  if (under != Hot) {
    if (Hot != nullptr) {
      Hot->SetState(Win32SkinControl::State::Normal);
    }
    Hot = under;
    if (Hot != nullptr) {
      Hot->SetState(Win32SkinControl::State::Hot);
    }
  }
}

void Win32SkinWindow::OnButtonDown(Point client) {
  Win32SkinControl* under = ButtonAt(client);
  if (under == nullptr) {
    return;
  }
  Pressed = under;
  Pressed->SetState(Win32SkinControl::State::Pushed);
  // Captured so that the button-up arrives even when it happens outside the window.
  SetCapture(Handle.load());
}

void Win32SkinWindow::OnButtonUp(Point client) {
  Win32SkinControl* pressed = Pressed;
  if (pressed == nullptr) {
    return;
  }
  // Cleared before ReleaseCapture, whose WM_CAPTURECHANGED would otherwise set the button back to
  // Normal.
  Pressed = nullptr;
  ReleaseCapture();
  const bool inside = pressed->Contains(client);
  pressed->SetState(inside ? Win32SkinControl::State::Hot : Win32SkinControl::State::Normal);
  Hot = inside ? pressed : nullptr;
  // A click only when the press ends over the same button, and only after the states are updated.
  if (inside && Handler != nullptr && !Destroyed) {
    Handler->Notify("click", *pressed);
  }
}

LRESULT CALLBACK Win32SkinWindow::WindowProc(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
  // The first message that carries the creation parameter; messages before it find no pointer and
  // go to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* self =
        static_cast<Win32SkinWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->Handle.store(window);
  }
  auto* self = reinterpret_cast<Win32SkinWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return self->Dispatch(message, wParam, lParam);
}

LRESULT Win32SkinWindow::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND window = Handle.load();
  // A registered message, so it cannot be a case label; the zero check keeps a failed registration
  // from matching message 0.
  if (message == TaskbarCreated && TaskbarCreated != 0) {
    if (OnTaskbarCreated) {
      OnTaskbarCreated();
    }
    return 0;
  }
  switch (message) {
    // No frame of the system's: the client area is the whole window.
    case WM_NCCALCSIZE:
    case WM_NCPAINT:
      return 0;
    // Neither the handler nor DefWindowProcW sees it: a minimized window answers 0; otherwise TRUE
    // on deactivation and FALSE on activation.
    case WM_NCACTIVATE:
      if (IsIconic(window)) {
        return 0;
      }
      return wParam == 0 ? TRUE : FALSE;
    case WM_NCHITTEST:
      // The handler decides caption dragging; without one, or once the window is destroyed, the
      // whole window is client.
      return Handler != nullptr && !Destroyed ? Deliver(message, wParam, lParam) : HTCLIENT;
    case WM_ERASEBKGND:
      // Nothing is erased: PaintTo covers the whole client area from its bitmap.
      return 1;
    case WM_PAINT:
      Paint();
      return 0;
    case WM_PRINTCLIENT:
      PaintTo(reinterpret_cast<HDC>(wParam));
      return 0;
    case WM_MOUSEMOVE:
      // The states are updated here, then the message still reaches the handler through Deliver.
      OnMouseMove(ToSkin(lParam));
      break;
    case WM_MOUSELEAVE:
      TrackingLeave = false;
      if (Pressed == nullptr && Hot != nullptr) {
        Hot->SetState(Win32SkinControl::State::Normal);
        Hot = nullptr;
      }
      break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      OnButtonDown(ToSkin(lParam));
      break;
    case WM_LBUTTONUP:
      OnButtonUp(ToSkin(lParam));
      break;
    case WM_CAPTURECHANGED:
      // Another window took the capture: the pressed button is let go without a click.
      if (Pressed != nullptr && reinterpret_cast<HWND>(lParam) != window) {
        Pressed->SetState(Win32SkinControl::State::Normal);
        Pressed = nullptr;
      }
      break;
    case WM_DPICHANGED: {
      // Moved to a monitor of another density: the size the system suggests.
      Scale = static_cast<double>(LOWORD(wParam)) / USER_DEFAULT_SCREEN_DPI;
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      // Tip rectangles follow the new Scale.
      BuildTips();
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    }
    case kWakeMessage:
      DrainPosted();
      return 0;
    case WM_TIMER:
      // The drain's own timer is killed before resuming, so it fires once per pause.
      if (wParam == kDrainTimer) {
        KillTimer(window, kDrainTimer);
        DrainPosted();
        return 0;
      }
      // The handler's timers are logged, then reach the handler.
      LogTick();
      break;
    case WM_DESTROY: {
      // The handler still sees WM_DESTROY; Destroyed is set after it.
      const std::intptr_t result = Deliver(message, wParam, lParam);
      Destroyed = true;
      Tips = nullptr;  // destroyed with its owner
      Hot = nullptr;
      Pressed = nullptr;
      return result;
    }
    case WM_NCDESTROY:
      Destroyed = true;
      // Later messages find no pointer and go straight to DefWindowProcW, and a null Handle makes
      // Wake, SetTimer and InvalidateArea do nothing.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      Handle.store(nullptr);
      return DefWindowProcW(window, message, wParam, lParam);
    default:
      break;
  }
  return Deliver(message, wParam, lParam);
}

}  // namespace varo::platform
