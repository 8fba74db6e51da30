#include "platform/windows/WinConfinedFolder.h"

#include "platform/windows/WinLongPath.h"

namespace varo::platform {
namespace {

// Opens a folder to hold it: readers and writers of it are let be, its
// deletion (and so its renaming) is not. through: whether a reparse point
// at the name is followed (the base) or opened as itself.
HANDLE HoldFolder(const std::filesystem::path& folder, bool through) {
  return ::CreateFileW(
      LongPath(folder).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (through ? DWORD{0} : DWORD{FILE_FLAG_OPEN_REPARSE_POINT}),
      nullptr);
}

// ERROR_SUCCESS when the folder held open at name is a folder and no
// reparse point, as the handle itself tells, and as the name tells too:
// Wine opens what a Unix symbolic link leads to even when asked to open the
// link itself, and shows the link as a reparse point by its name only.
DWORD RefusalOf(HANDLE folder, const std::filesystem::path& name) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &info, sizeof info)) {
    return ::GetLastError();
  }
  const DWORD named = ::GetFileAttributesW(LongPath(name).c_str());
  if (named == INVALID_FILE_ATTRIBUTES) {
    return ::GetLastError();
  }
  if (((info.FileAttributes | named) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return ERROR_CANT_ACCESS_FILE;
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return ERROR_DIRECTORY;
  }
  return ERROR_SUCCESS;
}

}  // namespace

ConfinedFolder::ConfinedFolder(const std::filesystem::path& base,
                               const std::filesystem::path& file) {
  const std::filesystem::path relative =
      file.lexically_normal().lexically_relative(base.lexically_normal());
  std::vector<std::filesystem::path> folders;
  for (const std::filesystem::path& part : relative) {
    if (part.empty() || part == "." || part == "..") {
      Failure = ERROR_INVALID_PARAMETER;
      return;
    }
    folders.push_back(part);
  }
  if (folders.empty()) {
    Failure = ERROR_INVALID_PARAMETER;
    return;
  }
  folders.pop_back();  // the file's own name
  std::filesystem::path at = base;
  for (std::size_t level = 0; level <= folders.size(); ++level) {
    if (level > 0) {
      at /= folders[level - 1];
    }
    const HANDLE folder = HoldFolder(at, level == 0);
    if (folder == INVALID_HANDLE_VALUE) {
      Failure = ::GetLastError();
      return;
    }
    Held.push_back(folder);
    // The base may be reached through links; only the folders below it
    // are looked at.
    if (level > 0) {
      Failure = RefusalOf(folder, at);
      if (Failure != ERROR_SUCCESS) {
        return;
      }
    }
  }
}

ConfinedFolder::~ConfinedFolder() {
  for (auto held = Held.rbegin(); held != Held.rend(); ++held) {
    ::CloseHandle(*held);
  }
}

}  // namespace varo::platform
