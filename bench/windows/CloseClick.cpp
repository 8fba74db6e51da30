// A click on a window's close button, made as a player makes it, and the
// time until the window's process has ended. For the Windows row of
// scripts/bench:
//
//   close_click CLASS X Y WAIT_MS DELAY_MS
//
// waits up to WAIT_MS for a visible top-level window of class CLASS, lets
// DELAY_MS pass (so that the program is at work), moves the pointer to
// X,Y of its client area (in pixels at 96 dots per inch, as the skin gives
// them) and presses and lets go of the left button there through the
// system's input queue (SendInput). Prints the milliseconds from the
// button's release to the end of the window's process and ends with 0;
// ends with 1 when there is no such window, it does not end within 30 s,
// or the click could not be made.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 /
         static_cast<double>(frequency.QuadPart);
}

bool SendButton(DWORD flags) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags;
  return SendInput(1, &input, sizeof input) == 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: close_click CLASS X Y WAIT_MS DELAY_MS\n");
    return 2;
  }
  const wchar_t* const name = argv[1];
  const int x = std::wcstol(argv[2], nullptr, 10);
  const int y = std::wcstol(argv[3], nullptr, 10);
  const DWORD wait = std::wcstoul(argv[4], nullptr, 10);
  const DWORD delay = std::wcstoul(argv[5], nullptr, 10);

  HWND window = nullptr;
  const ULONGLONG start = GetTickCount64();
  while ((window = FindWindowW(name, nullptr)) == nullptr || !IsWindowVisible(window)) {
    if (GetTickCount64() - start > wait) {
      std::fprintf(stderr, "close_click: no visible window of class %ls\n", name);
      return 1;
    }
    Sleep(10);
  }
  DWORD id = 0;
  GetWindowThreadProcessId(window, &id);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) {
    std::fprintf(stderr, "close_click: cannot open process %lu\n", id);
    return 1;
  }
  Sleep(delay);
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  POINT point{MulDiv(x, dpi, 96), MulDiv(y, dpi, 96)};
  if (!IsWindow(window) || !ClientToScreen(window, &point) || !SetCursorPos(point.x, point.y)) {
    std::fprintf(stderr, "close_click: the window went before the click\n");
    return 1;
  }
  // The pointer comes over the button before the press, and the button is
  // let go a moment after, as a hand does; the click is made when it is
  // let go.
  Sleep(50);
  if (!SendButton(MOUSEEVENTF_LEFTDOWN)) {
    std::fprintf(stderr, "close_click: SendInput failed (%lu)\n", GetLastError());
    return 1;
  }
  Sleep(50);
  LARGE_INTEGER pressed{};
  QueryPerformanceCounter(&pressed);
  if (!SendButton(MOUSEEVENTF_LEFTUP)) {
    std::fprintf(stderr, "close_click: SendInput failed (%lu)\n", GetLastError());
    return 1;
  }
  const DWORD result = WaitForSingleObject(process, 30000);
  LARGE_INTEGER ended{};
  QueryPerformanceCounter(&ended);
  CloseHandle(process);
  if (result != WAIT_OBJECT_0) {
    std::fprintf(stderr, "close_click: the process did not end within 30 s of the click\n");
    return 1;
  }
  std::printf("%.1f\n", Milliseconds(pressed, ended));
  return 0;
}
