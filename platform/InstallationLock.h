#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace varo::platform {

// One updater run per installation: an exclusive lock on the file
// ADImage/update.lock of the installation, taken at construction without
// waiting and held until destruction. The lock belongs to the open file
// (flock on POSIX, an unshared open on Windows), so it goes with the process
// however the process ends, and a second lock on the same installation is
// busy even within one process. Programs the run starts do not inherit it.
//
// The file is made when missing (and the ADImage folder with it) and stays
// in place afterwards: only the lock counts, never the file's existence or
// content. Whatever else stands at its name is replaced by a plain file
// first, so that no run goes without the lock: a link (dangling or not; only
// the link goes, never what it names) or a special file (a FIFO, a socket,
// a device node) is removed; a folder is removed when empty, and otherwise
// renamed aside whole, to ADImage/update.lock.aside (or .aside2, .aside3,
// ...), its content untouched. Runs that find such a thing at the same
// time replace it one at a time, and each then locks the one plain file.
class InstallationLock {
 public:
  enum class State {
    // This object holds the lock.
    Held,
    // Another run holds it; this run must leave the installation alone.
    Busy,
    // The lock file cannot be made, opened or locked (ADImage is no
    // folder, a read-only installation, something at its name that cannot
    // be replaced). The caller must not update: it ends as when Busy.
    // Problem() says why.
    Unavailable,
  };

  explicit InstallationLock(const std::filesystem::path& programDirectory);
  InstallationLock(const InstallationLock&) = delete;
  InstallationLock& operator=(const InstallationLock&) = delete;
  // Releases the lock when held.
  ~InstallationLock();

  // The lock file of the installation in programDirectory.
  static std::filesystem::path FileFor(const std::filesystem::path& programDirectory) {
    return programDirectory / "ADImage" / "update.lock";
  }

  State GetState() const { return Outcome; }
  // One line naming the lock file and what is wrong with it; empty unless
  // Unavailable.
  const std::string& Problem() const { return Why; }
  // One line naming what stood at the lock file's name and what became of
  // it; empty when nothing was replaced.
  const std::string& Replaced() const { return Repair; }

 private:
  State Outcome = State::Unavailable;
  std::string Why;
  std::string Repair;
  // The platform's handle of the open lock file (a descriptor on POSIX);
  // -1 when none is open.
  std::intptr_t Handle = -1;
};

}  // namespace varo::platform
