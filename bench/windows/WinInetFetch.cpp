// The floor of the Windows row of scripts/bench: the least a program needs
// to fetch files with WinINet. One internet handle for the whole run, and
// for each file InternetOpenUrl, then InternetReadFile in reads of 64 KiB,
// each written to the file as it comes.
//
//   wininet_fetch [--flush] URL FILE     one file
//   wininet_fetch [--flush] @LIST        each line of LIST: URL, a blank, FILE
//
// With --flush each file is flushed to the disk (FlushFileBuffers) before
// it is closed: the durability the updater gives each file it installs.
// Ends with 0 when every file came whole with status 200.
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr DWORD kReadSize = 64 * 1024;

struct Fetch {
  std::wstring Url;
  std::wstring File;
};

std::wstring Wide(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

bool ReadList(const wchar_t* path, std::vector<Fetch>& fetches) {
  std::ifstream list(path);
  if (!list) {
    return false;
  }
  std::string line;
  while (std::getline(list, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      continue;
    }
    fetches.push_back({Wide(line.substr(0, blank)), Wide(line.substr(blank + 1))});
  }
  return !fetches.empty();
}

bool FetchOne(HINTERNET session, const Fetch& fetch, bool flush, std::vector<char>& buffer) {
  HINTERNET request = InternetOpenUrlW(
      session, fetch.Url.c_str(), nullptr, 0,
      INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION, 0);
  if (request == nullptr) {
    std::fprintf(stderr, "wininet_fetch: %ls: error %lu\n", fetch.Url.c_str(), GetLastError());
    return false;
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  bool ok = HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                           nullptr) &&
            status == 200;
  HANDLE file = ok ? CreateFileW(fetch.File.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr)
                   : INVALID_HANDLE_VALUE;
  ok = file != INVALID_HANDLE_VALUE;
  while (ok) {
    DWORD read = 0;
    if (!InternetReadFile(request, buffer.data(), kReadSize, &read)) {
      ok = false;
      break;
    }
    if (read == 0) {
      break;
    }
    DWORD written = 0;
    ok = WriteFile(file, buffer.data(), read, &written, nullptr) && written == read;
  }
  if (file != INVALID_HANDLE_VALUE) {
    ok = (!ok || !flush || FlushFileBuffers(file)) && ok;
    ok = CloseHandle(file) && ok;
  }
  InternetCloseHandle(request);
  if (!ok) {
    std::fprintf(stderr, "wininet_fetch: %ls: status %lu, error %lu\n", fetch.Url.c_str(), status,
                 GetLastError());
  }
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int next = 1;
  const bool flush = next < argc && std::wstring(argv[next]) == L"--flush";
  next += flush ? 1 : 0;
  std::vector<Fetch> fetches;
  if (argc - next == 1 && argv[next][0] == L'@') {
    if (!ReadList(argv[next] + 1, fetches)) {
      std::fprintf(stderr, "wininet_fetch: cannot read %ls\n", argv[next] + 1);
      return 2;
    }
  } else if (argc - next == 2) {
    fetches.push_back({argv[next], argv[next + 1]});
  } else {
    std::fprintf(stderr, "usage: wininet_fetch [--flush] URL FILE | [--flush] @LIST\n");
    return 2;
  }
  HINTERNET session =
      InternetOpenW(L"wininet_fetch", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (session == nullptr) {
    std::fprintf(stderr, "wininet_fetch: InternetOpen: error %lu\n", GetLastError());
    return 1;
  }
  std::vector<char> buffer(kReadSize);
  bool ok = true;
  for (const Fetch& fetch : fetches) {
    if (!FetchOne(session, fetch, flush, buffer)) {
      ok = false;
      break;
    }
  }
  InternetCloseHandle(session);
  return ok ? 0 : 1;
}
