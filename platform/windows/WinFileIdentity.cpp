#include <windows.h>

#include <string>

#include "platform/FileIdentity.h"
#include "platform/windows/WinLongPath.h"

namespace varo::platform {
namespace {

// The long form of a path that exists, as GetLongPathNameW gives it;
// nothing when it cannot (the path does not exist, or cannot be looked at).
std::optional<std::wstring> LongNameOf(const std::wstring& path) {
  // A path short enough goes without its \\?\ prefix, which some systems'
  // GetLongPathNameW (Wine's) pass through unresolved.
  const std::wstring given = path.size() < MAX_PATH ? WithoutLongPrefix(path).native() : path;
  std::wstring result(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetLongPathNameW(given.c_str(), result.data(), static_cast<DWORD>(result.size()));
    if (length == 0) {
      return std::nullopt;
    }
    if (length < result.size()) {
      result.resize(length);
      return result;
    }
    result.resize(length);  // the size needed, with the terminating null
  }
}

// The text in upper case as the file system folds names: each character by
// itself, by the system's invariant table.
std::wstring UpperCase(const std::wstring& text) {
  if (text.empty()) {
    return text;
  }
  std::wstring upper(text.size(), L'\0');
  const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(),
                                     static_cast<int>(text.size()), upper.data(),
                                     static_cast<int>(upper.size()), nullptr, nullptr, 0);
  // A simple case mapping keeps the length; anything else keeps the text.
  return length == static_cast<int>(text.size()) ? upper : text;
}

std::string ToUtf8(const std::wstring& wide) {
  if (wide.empty()) {
    return {};
  }
  // A lone surrogate from the disk becomes U+FFFD: the key is compared, never
  // used as a name.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), size,
                        nullptr, nullptr);
  return narrow;
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path) {
  // No access asked for: only the file's information is read, which any
  // sharing mode of another holder allows; folders open with backup
  // semantics.
  const HANDLE handle = ::CreateFileW(LongPath(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool described = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!described) {
    return std::nullopt;
  }
  return FileIdentity{info.dwVolumeSerialNumber,
                      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::string NameKeyOf(const std::filesystem::path& path) {
  // The longest leading part that exists is spelt with its long names; the
  // names after it exist nowhere yet, so they have no short form.
  std::wstring head = LongPath(path);
  std::wstring tail;
  const std::size_t prefix = head.find(L'\\', 4);  // past \\?\ and the drive
  for (;;) {
    if (const std::optional<std::wstring> known = LongNameOf(head)) {
      head = *known;
      break;
    }
    const std::size_t cut = head.find_last_of(L'\\');
    // The root (\\?\C:\ or a share) is as far as it goes.
    if (cut == std::wstring::npos || prefix == std::wstring::npos || cut <= prefix) {
      break;
    }
    tail.insert(0, head, cut, std::wstring::npos);
    head.resize(cut);
  }
  return ToUtf8(UpperCase(LongPath(head) + tail));
}

}  // namespace varo::platform
