#include <windows.h>

#include <string>

#include "common/Utf8Path.h"
#include "platform/InstallationLock.h"
#include "platform/windows/WinLongPath.h"

namespace varo::platform {
namespace {

// The system's text for an error, as UTF-8 without the closing line break.
std::string Describe(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = length == 0 ? std::wstring() : std::wstring(text, length);
  ::LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
    wide.pop_back();
  }
  if (wide.empty()) {
    return "error " + std::to_string(error);
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), size,
                        nullptr, nullptr);
  return narrow + " (error " + std::to_string(error) + ")";
}

// Folders at the lock's name are moved aside to the first free one of
// update.lock.aside, update.lock.aside2, ... up to this number.
constexpr int kAsideNames = 100;

enum class Opened { Held, Busy, Replaced, Failed };

// Removes the link (a reparse point) at file, the link itself: what it names
// is never touched. It is opened alone and looked at again, so that a plain
// lock file that another run made there meanwhile is never removed.
Opened RemoveLink(const std::filesystem::path& file, std::string& repair, std::string& why) {
  const HANDLE handle = ::CreateFileW(
      LongPath(file).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      return Opened::Busy;
    }
    if (error == ERROR_FILE_NOT_FOUND) {
      return Opened::Replaced;  // another run took it away meanwhile
    }
    why =
        PathToUtf8(file) + ": is a link (reparse point) that cannot be removed: " + Describe(error);
    return Opened::Failed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  Opened result = Opened::Replaced;
  if (::GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                     sizeof disposition)) {
      repair = PathToUtf8(file) + ": was a link (reparse point), removed";
    } else {
      why = PathToUtf8(file) +
            ": is a link (reparse point) that cannot be removed: " + Describe(::GetLastError());
      result = Opened::Failed;
    }
  }
  ::CloseHandle(handle);  // the link goes with its only handle
  return result;
}

// Takes the folder (or the link to a folder) at name away: a link or an
// empty folder is removed, any other folder is renamed aside whole, never
// over anything. Says what became of it in repair, or why it failed in why.
bool ClearFolder(const std::filesystem::path& file, std::string& repair, std::string& why) {
  const std::wstring name = LongPath(file);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  const bool link =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // For a link to a folder (a junction among them) this removes the link.
  if (::RemoveDirectoryW(name.c_str())) {
    repair = PathToUtf8(file) +
             (link ? ": was a link to a folder, removed" : ": was an empty folder, removed");
    return true;
  }
  DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) {
    return true;  // another run took it away meanwhile (and may have made the file)
  }
  if (error == ERROR_DIR_NOT_EMPTY) {
    for (int number = 1; number <= kAsideNames; ++number) {
      std::filesystem::path aside = file;
      aside += ".aside" + (number == 1 ? std::string() : std::to_string(number));
      if (::MoveFileExW(name.c_str(), LongPath(aside).c_str(), 0)) {
        repair = PathToUtf8(file) + ": was a folder, moved aside whole to " + PathToUtf8(aside);
        return true;
      }
      error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return true;  // another run moved it aside meanwhile
      }
      if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
        break;
      }
    }
    why = PathToUtf8(file) + ": is a folder that cannot be moved aside: " + Describe(error);
    return false;
  }
  why = PathToUtf8(file) + ": is a folder that cannot be removed: " + Describe(error);
  return false;
}

// One try at opening and thereby locking the lock file; what stands in the
// way of a plain file is taken away (Replaced), to be tried again.
Opened OpenLock(const std::filesystem::path& file, HANDLE& held, std::string& repair,
                std::string& why) {
  // Share mode 0: the open file itself is the lock, so a second open, in
  // this process or another, fails with a sharing violation until this
  // handle closes, however the process ends. The handle is not inheritable.
  // A reparse point at the name is opened as itself, never followed.
  const std::wstring name = LongPath(file);
  const HANDLE handle =
      ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (error == ERROR_SHARING_VIOLATION) {
      return Opened::Busy;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return ClearFolder(file, repair, why) ? Opened::Replaced : Opened::Failed;
    }
    why = PathToUtf8(file) + ": " + Describe(error);
    return Opened::Failed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    why = PathToUtf8(file) + ": is not a plain file";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(handle);
    return RemoveLink(file, repair, why);
  } else {
    held = handle;
    return Opened::Held;
  }
  ::CloseHandle(handle);
  return Opened::Failed;
}

}  // namespace

InstallationLock::InstallationLock(const std::filesystem::path& programDirectory) {
  const std::filesystem::path file = FileFor(programDirectory);
  // The updater's own folder is made when missing; anything else at its
  // name makes the open below fail.
  ::CreateDirectoryW(LongPath(file.parent_path()).c_str(), nullptr);
  // Once more after a replacement; what stands there after that came from
  // elsewhere meanwhile, and the run ends as a second one does.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    switch (OpenLock(file, handle, Repair, Why)) {
      case Opened::Held:
        Outcome = State::Held;
        Handle = reinterpret_cast<std::intptr_t>(handle);
        return;
      case Opened::Busy:
        Outcome = State::Busy;
        return;
      case Opened::Failed:
        return;
      case Opened::Replaced:
        break;
    }
  }
  Why = PathToUtf8(file) + ": something other than a plain file stands there again";
}

InstallationLock::~InstallationLock() {
  if (Handle >= 0) {
    // Closing the only handle of the open file releases the lock.
    ::CloseHandle(reinterpret_cast<HANDLE>(Handle));
  }
}

}  // namespace varo::platform
