/* A stand-in for the system's CNG library, bcrypt.dll, as someone could put
   it beside the program: when loaded, it leaves the file "planted-loaded"
   in its own folder. It exports what the program would import from the
   real one, each failing, so that a program that imports the library by
   name loads it. (Under Wine the stand-in is for bcrypt.dll rather than
   version.dll: Wine's own advapi32 imports version.dll, and so would take a
   version.dll beside any program, which Windows' does not.) */
/* Without the system's own declarations of the functions below. */
#define WIN32_LEAN_AND_MEAN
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

/* STATUS_NOT_SUPPORTED; on x64 the callee leaves the arguments alone, so
   one body serves every signature. */
#define VARO_FAILING(name) \
  __declspec(dllexport) LONG name(void) { return (LONG)0xC00000BBL; }

VARO_FAILING(BCryptCreateHash)
VARO_FAILING(BCryptDestroyHash)
VARO_FAILING(BCryptDestroyKey)
VARO_FAILING(BCryptFinishHash)
VARO_FAILING(BCryptGenRandom)
VARO_FAILING(BCryptGetProperty)
VARO_FAILING(BCryptHashData)
VARO_FAILING(BCryptImportKeyPair)
VARO_FAILING(BCryptOpenAlgorithmProvider)
VARO_FAILING(BCryptVerifySignature)
