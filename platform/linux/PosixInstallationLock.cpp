#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/InstallationLock.h"

namespace varo::platform {
namespace {

// Folders at the lock's name are moved aside to the first free one of
// update.lock.aside, update.lock.aside2, ... up to this number.
constexpr int kAsideNames = 100;

std::string Describe(int error) {
  if (error == ELOOP) {
    return "is a symbolic link, which is not followed";
  }
  return std::error_code(error, std::generic_category()).message();
}

// What a file of this kind is, in words; nothing for a regular file.
const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device node";
  }
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  return S_ISREG(mode) ? nullptr : "a special file";
}

// Renames the folder at name in the folder open as directory to the first
// free aside name, never over anything; that name, or nothing with errno
// set.
std::string MoveAside(int directory, const std::string& name) {
  for (int number = 1; number <= kAsideNames; ++number) {
    const std::string aside = name + ".aside" + (number == 1 ? "" : std::to_string(number));
    if (::renameat2(directory, name.c_str(), directory, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno == EINVAL) {
      // A file system that cannot rename without replacing: a name that
      // nothing holds is taken, in the window of the folder's lock.
      struct stat info {};
      if (::fstatat(directory, aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (::renameat(directory, name.c_str(), directory, aside.c_str()) == 0) {
          return aside;
        }
        return {};
      }
    } else if (errno != EEXIST && errno != ENOTEMPTY) {
      return {};
    }
  }
  errno = EEXIST;
  return {};
}

enum class Cleared { Done, Busy, Failed };

// Takes whatever is no regular file away from name in folder (see the
// class). Runs that find something there take turns on the folder's own
// lock and look again once it is their turn: what they find is then changed
// by no other run, and a plain lock file that another run made in the
// meantime is left alone. Says what it did in repair, or why it failed in
// why; Busy when another run is replacing it right now.
Cleared ClearTheName(const std::filesystem::path& folder, const std::string& name,
                     std::string& repair, std::string& why) {
  const std::string file = (folder / name).string();
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    why = folder.string() + ": " + Describe(errno);
    return Cleared::Failed;
  }
  if (::flock(directory, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(directory);
    if (error == EWOULDBLOCK) {
      return Cleared::Busy;
    }
    why = folder.string() + ": " + Describe(error);
    return Cleared::Failed;
  }
  Cleared result = Cleared::Done;
  struct stat info {};
  const char* kind = nullptr;
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    kind = KindOf(info.st_mode);
  } else if (errno != ENOENT) {
    why = file + ": " + Describe(errno);
    result = Cleared::Failed;
  }
  if (kind != nullptr && S_ISDIR(info.st_mode)) {
    // Never a folder's content: an empty one goes, any other is kept whole
    // under another name.
    if (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0) {
      repair = file + ": was an empty folder, removed";
    } else if (errno == ENOTEMPTY || errno == EEXIST) {
      const std::string aside = MoveAside(directory, name);
      if (!aside.empty()) {
        repair = file + ": was a folder, moved aside whole to " + (folder / aside).string();
      } else {
        why = file + ": is a folder that cannot be moved aside: " + Describe(errno);
        result = Cleared::Failed;
      }
    } else {
      why = file + ": is a folder that cannot be removed: " + Describe(errno);
      result = Cleared::Failed;
    }
  } else if (kind != nullptr) {
    // Only the name goes: a link's target is never touched.
    if (::unlinkat(directory, name.c_str(), 0) == 0) {
      repair = file + ": was " + kind + ", removed";
    } else {
      why = file + ": is " + kind + " that cannot be removed: " + Describe(errno);
      result = Cleared::Failed;
    }
  }
  ::close(directory);  // lets go of the folder's lock
  return result;
}

}  // namespace

InstallationLock::InstallationLock(const std::filesystem::path& programDirectory) {
  const std::filesystem::path file = FileFor(programDirectory);
  // The updater's own folder is made when missing; anything else at its
  // name makes the open below fail.
  ::mkdir(file.parent_path().c_str(), 0755);
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    switch (ClearTheName(file.parent_path(), file.filename().string(), Repair, Why)) {
      case Cleared::Done:
        break;
      case Cleared::Busy:
        Outcome = State::Busy;
        return;
      case Cleared::Failed:
        return;
    }
  }
  // Read only: flock needs no more, and a file this user may not write (one
  // that a run of another user made) still takes the lock. O_NOFOLLOW: a
  // link at the name, dangling or not, fails with ELOOP instead of making or
  // locking whatever it names. O_NONBLOCK: a FIFO or device at the name
  // cannot hold the open. Such a thing only stands there now when it came
  // after the look above: the run ends as a second one does.
  const int descriptor =
      ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (descriptor < 0) {
    Why = file.string() + ": " + Describe(errno);
    return;
  }
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    Why = file.string() + ": is not a plain file";
  } else if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
    Outcome = State::Held;
    Handle = descriptor;
    return;
  } else if (errno == EWOULDBLOCK) {
    Outcome = State::Busy;
  } else {
    Why = file.string() + ": " + Describe(errno);
  }
  ::close(descriptor);
}

InstallationLock::~InstallationLock() {
  if (Handle >= 0) {
    // Closing the only descriptor of the open file releases its lock.
    ::close(static_cast<int>(Handle));
  }
}

}  // namespace varo::platform
