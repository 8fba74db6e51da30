// The floor of the close measure of the Windows row of scripts/bench: a
// bare window of the updater's size with a tray icon, as the updater shows
// them, which closes when it is clicked, as the updater does on a click of
// its close button (WM_CLOSE posted, the tray icon taken away, the window
// destroyed, the message loop left, the process ended). What a click on it
// takes until its process has ended is Wine's own teardown of a window and
// a tray icon.
#include <windows.h>
// after windows.h
#include <shellapi.h>

namespace {

constexpr wchar_t kClassName[] = L"VaroBenchBareWindow";

NOTIFYICONDATAW Tray{};  // the window's thread's

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONUP:
      PostMessageW(window, WM_CLOSE, 0, 0);
      return 0;
    case WM_CLOSE:
      Shell_NotifyIconW(NIM_DELETE, &Tray);
      return DefWindowProcW(window, message, wParam, lParam);
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(DKGRAY_BRUSH));
  windowClass.lpszClassName = kClassName;
  if (RegisterClassExW(&windowClass) == 0) {
    return 1;
  }
  const int width = 520;
  const int height = 280;
  HWND window = CreateWindowExW(
      WS_EX_APPWINDOW, kClassName, L"bare window", WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX,
      (GetSystemMetrics(SM_CXSCREEN) - width) / 2, (GetSystemMetrics(SM_CYSCREEN) - height) / 2,
      width, height, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    return 1;
  }
  Tray.cbSize = sizeof Tray;
  Tray.hWnd = window;
  Tray.uID = 1;
  Tray.uFlags = NIF_ICON | NIF_TIP;
  Tray.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  lstrcpynW(Tray.szTip, L"bare window", ARRAYSIZE(Tray.szTip));
  Shell_NotifyIconW(NIM_ADD, &Tray);
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  SetForegroundWindow(window);
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
