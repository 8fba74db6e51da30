#pragma once

// windows.h before the others
#include <windows.h>
//
#include <bcrypt.h>
#include <wininet.h>

// The system's libraries that the program calls but does not import when
// it is loaded: only libraries on the system's list of known DLLs are
// imported, as Windows takes those from the system folder whatever the
// program's folder holds. The rest are loaded here from the system folder
// only (LOAD_LIBRARY_SEARCH_SYSTEM32), on first use, and kept for the
// process's life, so that a library of the same name put beside the
// program is never loaded. Each table is filled once, thread-safely.
namespace varo::platform {

struct WinInetFunctions {
  bool Loaded = false;  // every function below was found
  decltype(&::HttpAddRequestHeadersW) HttpAddRequestHeadersW = nullptr;
  decltype(&::HttpOpenRequestW) HttpOpenRequestW = nullptr;
  decltype(&::HttpQueryInfoA) HttpQueryInfoA = nullptr;
  decltype(&::HttpQueryInfoW) HttpQueryInfoW = nullptr;
  decltype(&::HttpSendRequestW) HttpSendRequestW = nullptr;
  decltype(&::InternetCloseHandle) InternetCloseHandle = nullptr;
  decltype(&::InternetCombineUrlW) InternetCombineUrlW = nullptr;
  decltype(&::InternetConnectW) InternetConnectW = nullptr;
  decltype(&::InternetCrackUrlW) InternetCrackUrlW = nullptr;
  decltype(&::InternetOpenW) InternetOpenW = nullptr;
  decltype(&::InternetQueryDataAvailable) InternetQueryDataAvailable = nullptr;
  decltype(&::InternetReadFile) InternetReadFile = nullptr;
  decltype(&::InternetSetOptionW) InternetSetOptionW = nullptr;
  decltype(&::InternetSetStatusCallbackW) InternetSetStatusCallbackW = nullptr;
};

struct BCryptFunctions {
  bool Loaded = false;
  decltype(&::BCryptCreateHash) BCryptCreateHash = nullptr;
  decltype(&::BCryptDestroyHash) BCryptDestroyHash = nullptr;
  decltype(&::BCryptDestroyKey) BCryptDestroyKey = nullptr;
  decltype(&::BCryptFinishHash) BCryptFinishHash = nullptr;
  decltype(&::BCryptGenRandom) BCryptGenRandom = nullptr;
  decltype(&::BCryptGetProperty) BCryptGetProperty = nullptr;
  decltype(&::BCryptHashData) BCryptHashData = nullptr;
  decltype(&::BCryptImportKeyPair) BCryptImportKeyPair = nullptr;
  decltype(&::BCryptOpenAlgorithmProvider) BCryptOpenAlgorithmProvider = nullptr;
  decltype(&::BCryptVerifySignature) BCryptVerifySignature = nullptr;
};

struct VersionFunctions {
  bool Loaded = false;
  decltype(&::GetFileVersionInfoSizeW) GetFileVersionInfoSizeW = nullptr;
  decltype(&::GetFileVersionInfoW) GetFileVersionInfoW = nullptr;
  decltype(&::VerQueryValueW) VerQueryValueW = nullptr;
};

// The tables; a table whose library or one of whose functions cannot be had
// is not Loaded, and its callers fail as its first call would.
const WinInetFunctions& WinInet();
const BCryptFunctions& BCrypt();
const VersionFunctions& Version();

}  // namespace varo::platform
