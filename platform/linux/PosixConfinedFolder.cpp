#include "platform/linux/PosixConfinedFolder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

namespace varo::platform {
namespace {

// Whether openat2 may be tried: cleared for good once the kernel (or a
// filter in front of it) answers that it has no such call.
std::atomic<bool> Openat2Usable{true};

// A descriptor owned by the walk, closed on scope exit.
class Owned {
 public:
  explicit Owned(int descriptor = -1) : Value(descriptor) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Reset(-1); }
  void Reset(int descriptor) {
    if (Value >= 0) {
      ::close(Value);
    }
    Value = descriptor;
  }
  int Get() const { return Value; }
  int Release() { return std::exchange(Value, -1); }

 private:
  int Value;
};

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The folder names between base and file, and the file's name; false when
// file does not lie below base by its names.
bool SplitBelow(const std::filesystem::path& base, const std::filesystem::path& file,
                std::vector<std::string>& folders, std::string& name) {
  const std::filesystem::path relative =
      file.lexically_normal().lexically_relative(base.lexically_normal());
  for (const std::filesystem::path& part : relative) {
    const std::string& text = part.native();
    if (text.empty() || text == "." || text == "..") {
      return false;
    }
    folders.push_back(text);
  }
  if (folders.empty()) {
    return false;
  }
  name = std::move(folders.back());
  folders.pop_back();
  return true;
}

// Opens the folder name in the folder at, itself and never a link: ELOOP
// for a link, ENOTDIR for anything else that is no folder.
int OpenOneFolder(int at, const std::string& name) {
  const int descriptor = ::openat(at, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (descriptor < 0 && errno == ENOTDIR) {
    struct stat info {};
    if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      errno = ELOOP;
    } else {
      errno = ENOTDIR;
    }
  }
  return descriptor;
}

// openat2 beneath the base with no link at all: the folder's descriptor;
// -1 with errno set otherwise, ENOSYS where the kernel lacks the call.
int OpenBeneath(int base, const std::string& relative) {
  open_how how{};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how));
}

}  // namespace

void UseOpenat2(bool use) {
  Openat2Usable.store(use);
}

ConfinedFolder::ConfinedFolder(const std::filesystem::path& base, const std::filesystem::path& file,
                               bool create) {
  std::vector<std::string> folders;
  if (!SplitBelow(base, file, folders, Last)) {
    Failure = EINVAL;
    return;
  }
  Owned at(::open(base.c_str(), kFolderFlags));
  if (at.Get() < 0) {
    Failure = errno;
    return;
  }
  if (!folders.empty() && Openat2Usable.load()) {
    std::string relative;
    for (const std::string& folder : folders) {
      relative += relative.empty() ? folder : "/" + folder;
    }
    const int descriptor = OpenBeneath(at.Get(), relative);
    if (descriptor >= 0) {
      Descriptor = descriptor;
      return;
    }
    const int error = errno;
    if (error == ENOSYS) {
      Openat2Usable.store(false);
    } else if (error == ELOOP || error == EXDEV || (error == ENOENT && !create)) {
      Failure = error;
      return;
    }
    // Anything else (a folder to make among them): name by name, which
    // tells the failure itself.
  }
  for (const std::string& folder : folders) {
    int next = OpenOneFolder(at.Get(), folder);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(at.Get(), folder.c_str(), 0755) != 0 && errno != EEXIST) {
        Failure = errno;
        return;
      }
      next = OpenOneFolder(at.Get(), folder);
    }
    if (next < 0) {
      Failure = errno;
      return;
    }
    at.Reset(next);
  }
  Descriptor = at.Release();
}

ConfinedFolder::~ConfinedFolder() {
  if (Descriptor >= 0) {
    ::close(Descriptor);
  }
}

}  // namespace varo::platform
