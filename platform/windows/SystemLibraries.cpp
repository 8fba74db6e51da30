#include "platform/windows/SystemLibraries.h"

namespace varo::platform {
namespace {

// Loaded from the system folder only; nullptr when it is not there.
HMODULE LoadSystemLibrary(const wchar_t* name) {
  return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Sets function to the library's export of that name; false when there is
// none. (The detour through a function of no arguments is how a function
// pointer of one type becomes one of another without a warning.)
template <typename Function>
bool Find(HMODULE library, const char* name, Function& function) {
  const FARPROC found = library != nullptr ? ::GetProcAddress(library, name) : nullptr;
  function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
  return found != nullptr;
}

#define VARO_FIND(library, table, name) Find(library, #name, (table).name)

}  // namespace

const WinInetFunctions& WinInet() {
  static const WinInetFunctions table = [] {
    WinInetFunctions t;
    const HMODULE library = LoadSystemLibrary(L"wininet.dll");
    t.Loaded =
        VARO_FIND(library, t, HttpAddRequestHeadersW) & VARO_FIND(library, t, HttpOpenRequestW) &
        VARO_FIND(library, t, HttpQueryInfoA) & VARO_FIND(library, t, HttpQueryInfoW) &
        VARO_FIND(library, t, HttpSendRequestW) & VARO_FIND(library, t, InternetCloseHandle) &
        VARO_FIND(library, t, InternetCombineUrlW) & VARO_FIND(library, t, InternetConnectW) &
        VARO_FIND(library, t, InternetCrackUrlW) & VARO_FIND(library, t, InternetOpenW) &
        VARO_FIND(library, t, InternetQueryDataAvailable) &
        VARO_FIND(library, t, InternetReadFile) & VARO_FIND(library, t, InternetSetOptionW) &
        VARO_FIND(library, t, InternetSetStatusCallbackW);
    return t;
  }();
  return table;
}

const BCryptFunctions& BCrypt() {
  static const BCryptFunctions table = [] {
    BCryptFunctions t;
    const HMODULE library = LoadSystemLibrary(L"bcrypt.dll");
    t.Loaded = VARO_FIND(library, t, BCryptCreateHash) & VARO_FIND(library, t, BCryptDestroyHash) &
               VARO_FIND(library, t, BCryptDestroyKey) & VARO_FIND(library, t, BCryptFinishHash) &
               VARO_FIND(library, t, BCryptGenRandom) & VARO_FIND(library, t, BCryptGetProperty) &
               VARO_FIND(library, t, BCryptHashData) & VARO_FIND(library, t, BCryptImportKeyPair) &
               VARO_FIND(library, t, BCryptOpenAlgorithmProvider) &
               VARO_FIND(library, t, BCryptVerifySignature);
    return t;
  }();
  return table;
}

const VersionFunctions& Version() {
  static const VersionFunctions table = [] {
    VersionFunctions t;
    const HMODULE library = LoadSystemLibrary(L"version.dll");
    t.Loaded = VARO_FIND(library, t, GetFileVersionInfoSizeW) &
               VARO_FIND(library, t, GetFileVersionInfoW) & VARO_FIND(library, t, VerQueryValueW);
    return t;
  }();
  return table;
}

}  // namespace varo::platform
