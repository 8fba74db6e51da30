/* A stand-in for the system's VERSION library, as someone could put it
   beside the program: when loaded, it leaves the file "planted-loaded" in
   its own folder. It exports what the program would import from the real
   one, so that a program that imports the library by name loads it. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH + 32];
    DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    while (length > 0 && path[length - 1] != L'\\') {
      --length;
    }
    lstrcpyW(path + length, L"planted-loaded");
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    }
  }
  return TRUE;
}

__declspec(dllexport) DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
  (void)file;
  (void)handle;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return 0;
}

__declspec(dllexport) BOOL WINAPI
    GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD length, LPVOID data) {
  (void)file;
  (void)handle;
  (void)length;
  (void)data;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}

__declspec(dllexport) BOOL WINAPI
    VerQueryValueW(LPCVOID block, LPCWSTR name, LPVOID* value, PUINT length) {
  (void)block;
  (void)name;
  (void)value;
  (void)length;
  return FALSE;
}
