#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varo::platform {

struct DesktopUserLookup;

// The desktop user an updater running as root was raised for (by pkexec or
// sudo), and the start of a program with that user's own rights instead of
// root's.
class DesktopUser {
 public:
  // Reads PKEXEC_UID, else SUDO_UID (a non-zero user id), when the process
  // runs as root; the user's groups come from the system's user and group
  // databases (SUDO_GID as the primary group where it is one of them).
  static DesktopUserLookup Find();

  // How a start as the user went.
  struct Started {
    enum class Outcome {
      Running,   // the program runs with the user's rights
      NotTaken,  // the user's rights could not be taken: nothing was run
      Failed,    // with the user's rights, the program could not be run
    };
    Outcome What = Outcome::Failed;
    pid_t Pid = -1;  // when Running: to be reaped by the caller
    // When not Running: what failed, in words, and the system's error.
    std::string Step;
    int Error = 0;
  };

  // Starts file with argv and environment (both null-terminated; argv[0]
  // the file) with this user's rights, in directory (the current folder
  // when empty), without waiting for it. The child reads from /dev/null,
  // keeps only our standard output and error, and starts with the default
  // signal handlers and no signal blocked.
  Started Spawn(const std::filesystem::path& file, const std::filesystem::path& directory,
                char* const* argv, char* const* environment) const;

  // The environment a program started as this user gets: the given one
  // with HOME, USER, LOGNAME and SHELL of the user's. Session variables
  // (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS,
  // XDG_RUNTIME_DIR) stay as they are.
  std::vector<std::string> Environment(const std::vector<std::string>& environment) const;

  // "name (uid)", for log lines.
  std::string Describe() const;

  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;  // supplementary groups, the primary one among them
  std::string Name;
  std::string Home;
  std::string Shell;
};

// Whom an updater running as root was raised for.
struct DesktopUserLookup {
  // Runs as root for another user: a start as the desktop user must
  // drop root's rights.
  bool Raised = false;
  // That user, when the system knows it.
  std::optional<DesktopUser> User;
  // Why the user is not known, when raised.
  std::string Problem;
};

}  // namespace varo::platform
