#include "app/CDuiFrameWnd.h"

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>

#include "app/ClientStart.h"
#include "catalogue/CUpdateFile.h"
#include "common/Utf8Path.h"
#include "platform/FileSystem.h"

namespace varo {

namespace {
constexpr std::uint32_t kStatusTimer = 1000;
constexpr std::uint32_t kStatusPeriodMs = 200;

// How a run ended whose window was closed by a WM_CLOSE that it did not
// post itself, for the run log.
std::string HowClosedFromOutside(std::uintptr_t wParam, std::intptr_t lParam) {
  if (wParam != platform::kCloseForSignal) {
    return "the window was closed from outside (Alt+F4, the desktop or another program)";
  }
  std::string name = "signal " + std::to_string(lParam);
  if (lParam == SIGTERM) {
    name = "SIGTERM";
  } else if (lParam == SIGINT) {
    name = "SIGINT";
  }
#ifdef SIGHUP
  if (lParam == SIGHUP) {
    name = "SIGHUP";
  }
#endif
  return "ended by " + name;
}
}  // namespace

CDuiFrameWnd::CDuiFrameWnd(platform::Window& window, platform::Shell& shell,
                           std::filesystem::path programDirectory)
    : Window(window),
      Shell(shell),
      ProgramDirectory(std::move(programDirectory)),
      UpdateFiles(ProgramDirectory, platform::WindowsDirectory(), platform::SystemDirectory()),
      Log(RunLog::FileFor(ProgramDirectory)) {}

CDuiFrameWnd::~CDuiFrameWnd() {
  // The run's end is in the log already unless the window went without any
  // close (it could not be made).
  StopRun("the window went away without being closed");
}

void CDuiFrameWnd::StopRun(const std::string& how) {
  InetFiles.RemoveAll();
  Loader.reset();  // stops and waits for a list being read, before its file goes
  RemoveListFile();
  Log.EndRun(how);  // nothing once the run's end is written
  Log.Flush();
}

std::filesystem::path CDuiFrameWnd::ResourceDirectory() const {
  return ProgramDirectory / "ADImage" / "Update";
}

std::intptr_t CDuiFrameWnd::HandleMessage(std::uint32_t message, std::uintptr_t wParam,
                                          std::intptr_t lParam) {
  switch (message) {
    case platform::WM_CREATE:
      Window.LoadSkin(ResourceDirectory() / "Varo.xml");
      InfoLabel = Window.FindControl("infolable");
      EachProgress = Window.FindControl("eachprogress");
      if (EachProgress != nullptr) {
        EachProgress->SetForeImage("jd_m.jpg");
      }
      TotalProgress = Window.FindControl("totalprogress");
      if (TotalProgress != nullptr) {
        TotalProgress->SetForeImage("jd_m.jpg");
      }
      ProgressLabel = Window.FindControl("progresslable");
      Window.SetTimer(kStatusTimer, kStatusPeriodMs);
      OnInit();
      return 0;
    case platform::WM_DESTROY:
      return 0;
    case platform::WM_CLOSE:
      if (Loader) {
        Loader->RequestStop();  // a list being read ends at once
      }
      if (!ClosePosted) {
        // Not asked for by the run or its close button: Alt+F4, the
        // desktop, another program, or a signal that the front-end turned
        // into this message.
        ClosePosted = true;
        Log.EndRun(HowClosedFromOutside(wParam, lParam));
      }
      if (TrayIconShown) {
        Shell.NotifyIcon(platform::TrayAction::Delete, TrayData);
        TrayIconShown = false;
        for (platform::IconHandle& icon : TrayIcons) {
          if (icon != 0) {
            Shell.DestroyIcon(std::exchange(icon, 0));
          }
        }
      }
      return Window.DefaultHandle(message, wParam, lParam);
    case platform::WM_ENDSESSION:
      if (wParam != 0) {
        OnEndSession();
      }
      return 0;
    case platform::WM_NCHITTEST:
      return OnNcHitTest(lParam);
    case platform::WM_TIMER:
      OnTimer();
      return Window.DefaultHandle(message, wParam, lParam);
    case WM_INETFILE_PROGRESS:
      OnInetFileProgress(wParam, lParam);
      return 0;
    case WM_INETFILE_COMPLETE:
      return OnInetFileComplete(wParam, lParam);
    case WM_INETFILE_RECEIVED:
      OnInetFileReceived(*reinterpret_cast<CInetFile*>(lParam));
      return 0;
    case WM_LIST_LOADED:
      OnListLoaded(wParam != 0, reinterpret_cast<const ListLoader*>(lParam));
      return 0;
    default:
      return Window.DefaultHandle(message, wParam, lParam);
  }
}

void CDuiFrameWnd::Notify(std::string_view type, platform::Control& sender) {
  if (type == "click" && sender.GetName() == "closebtn") {
    PostClose("closed by the user");
  }
}

bool CDuiFrameWnd::OnInit() {
  Log.BeginRun("varo-update " VARO_VERSION);
  FillServers(Servers, ProgramDirectory);
  ListKey = ReadListPublicKey(ProgramDirectory);
  StartNextAtOnce = StartsNextAtOnce(ProgramDirectory);
  TrayIcons[0] = Shell.LoadIcon(TrayIconFile(0));
  if (!TrayIconShown) {
    TrayData.Flags = platform::NIF_MESSAGE | platform::NIF_ICON | platform::NIF_TIP;
    TrayData.CallbackMessage = WM_TRAYICON;
    TrayData.Icon = TrayIcons[0];
    TrayData.Tip = "正在自动更新";
    Shell.NotifyIcon(platform::TrayAction::Add, TrayData);
    Window.ShowWindow(false);
    TrayIconShown = true;
  }
  FilePercent = 0;
  TotalPercent = 0;
  Speed = 0;
  LastSampleTime = 0;
  LastSampleBytes = 0;
  BeginUpdate();
  if (StartNextAtOnce) {
    // No job waits for a tick: the list is asked for at once.
    std::lock_guard guard(ProgressLock);
    StartNextJob();
  }
  return true;
}

std::intptr_t CDuiFrameWnd::OnNcHitTest(std::intptr_t lParam) {
  const platform::Point point = Window.ScreenToClient(platform::UnpackPoint(lParam));
  const platform::Rect client = Window.GetClientRect();
  const platform::Rect caption = Window.GetCaptionInsets();
  const bool inBand = point.X >= client.Left + caption.Left &&
                      point.X < client.Right - caption.Right && point.Y >= caption.Top &&
                      point.Y < caption.Bottom;
  if (!inBand) {
    return platform::HTCLIENT;
  }
  const platform::Control* control = Window.FindControlAt(point);
  if (control == nullptr) {
    return platform::HTCLIENT;
  }
  const std::string& kind = control->GetClass();
  if (kind == "ButtonUI" || kind == "OptionUI" || kind == "TextUI") {
    return platform::HTCLIENT;
  }
  return platform::HTCAPTION;
}

void CDuiFrameWnd::SetText(platform::Control* control, const std::string& text) {
  if (control != nullptr) {
    control->SetText(text);
  }
}

void CDuiFrameWnd::SetValue(platform::Control* control, int value) {
  if (control != nullptr) {
    control->SetValue(value);
  }
}

void CDuiFrameWnd::StartClient(const std::string& parameters) {
  Installed.Sync();  // what this run installed is on the disk before the client runs
  if (ClientStarted) {
    return;
  }
  ClientStarted = true;
  const std::filesystem::path client = ClientFile(ProgramDirectory);
  if (!FileExists(client)) {
    Log.Line("the client is missing: " + PathToUtf8(client));
    return;
  }
  Log.Line("starting the client " + PathToUtf8(client));
  if (const std::string note = Shell.Start(ClientStartRequest(ProgramDirectory, parameters));
      !note.empty()) {
    Log.Line("the client " + note);
  }
}

void CDuiFrameWnd::ShowError(const std::string& text) {
  Log.Line("error box: " + text);
  Log.Flush();  // before the box, which the player may leave open
  ++OpenBoxes;
  Window.ShowErrorBox(text, "系统提示");
  --OpenBoxes;
}

void CDuiFrameWnd::RemoveListFile() {
  if (!SignatureFile.empty()) {
    platform::RemoveFile(SignatureFile);
    SignatureFile.clear();
  }
  if (!ListFile.empty()) {
    platform::RemoveFile(ListFile);
    ListFile.clear();
  }
}

void CDuiFrameWnd::OnEndSession() {
  // The system may end the process as soon as this returns, before any
  // close or destructor: what a close leaves behind is left now (transfers
  // stopped with their resume records, installed files on the disk, the
  // log's last line), then the window closes, which drops what the stopped
  // transfers had posted.
  Installed.Sync();
  StopRun("the desktop session ended (sign-out or shutdown)");
  ClosePosted = true;
  HandleMessage(platform::WM_CLOSE, 0, 0);
}

void CDuiFrameWnd::PostClose(const std::string& how) {
  Installed.Sync();
  if (!ClosePosted) {
    Log.EndRun(how);
  }
  ClosePosted = true;
  Window.Post({platform::WM_CLOSE, 0, 0});
}

std::filesystem::path CDuiFrameWnd::TrayIconFile(int frame) const {
  return ResourceDirectory() / ("icon" + std::to_string(frame + 1) + ".ico");
}

}  // namespace varo
