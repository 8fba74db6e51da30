#include "platform/linux/gtk/DesktopUser.h"

#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>
#include <utility>

namespace varo::platform {
namespace {

// A user or group id written in decimal, nothing else; not the "no id"
// value (-1).
template <typename Id>
std::optional<Id> ParseId(std::string_view text) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned long long value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (value >= static_cast<unsigned long long>(static_cast<Id>(-1))) {
    return std::nullopt;
  }
  return static_cast<Id>(value);
}

// The user database's entry of uid; the problem in words when there is
// none.
std::optional<DesktopUser> ReadUser(uid_t uid, std::string& problem) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    problem = error != 0 ? "cannot be looked up: " + std::system_category().message(error)
                         : "names no user";
    return std::nullopt;
  }
  DesktopUser user;
  user.Uid = entry.pw_uid;
  user.Gid = entry.pw_gid;
  user.Name = entry.pw_name;
  user.Home = entry.pw_dir != nullptr ? entry.pw_dir : "";
  user.Shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
  return user;
}

// The groups the user belongs to, group among them.
std::optional<std::vector<gid_t>> ReadGroups(const std::string& name, gid_t group) {
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), group, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    // Too small: count says how many there are.
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
  }
  return std::nullopt;
}

// The steps of the child between fork and exec.
enum class Step : int { Input = 1, Groups, Group, User, Regain, Folder, Run };

struct Report {
  Step At;
  int Error;
};

// In the child: tells the parent which step failed, and ends. Only
// async-signal-safe calls from here on.
[[noreturn]] void Fail(int pipe, Step step, int error) {
  const Report report{step, error};
  [[maybe_unused]] const ssize_t written = ::write(pipe, &report, sizeof report);
  ::_exit(127);
}

// In the child, between fork and exec: only async-signal-safe calls, as
// the other threads of the process may hold any lock (the allocator's
// included), and nothing allocated.
[[noreturn]] void RunChild(int pipe, const DesktopUser& user, const char* file,
                           const char* directory, char* const* argv, char* const* environment,
                           int highestDescriptor) {
  // The handlers of ours are no use in the child: a signal before the exec
  // would run them on a copy of our memory. Ignored signals stay ignored.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
        current.sa_handler != SIG_DFL) {
      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      ::sigemptyset(&standard.sa_mask);
      ::sigaction(signal, &standard, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

  const int input = ::open("/dev/null", O_RDONLY);
  if (input < 0) {
    Fail(pipe, Step::Input, errno);
  }
  if (input != STDIN_FILENO) {
    if (::dup2(input, STDIN_FILENO) < 0) {
      Fail(pipe, Step::Input, errno);
    }
    ::close(input);
  }
  // Every descriptor but the standard three closes at the exec (the pipe
  // already does).
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int descriptor = STDERR_FILENO + 1; descriptor <= highestDescriptor; ++descriptor) {
      ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    }
  }

  // Groups first, while root may still change them; the user id last.
  if (::setgroups(user.Groups.size(), user.Groups.data()) != 0) {
    Fail(pipe, Step::Groups, errno);
  }
  if (::setgid(user.Gid) != 0) {
    Fail(pipe, Step::Group, errno);
  }
  if (::setuid(user.Uid) != 0) {
    Fail(pipe, Step::User, errno);
  }
  // Root's rights are gone for good only if they cannot be taken back.
  if (::setuid(0) == 0 || ::getuid() != user.Uid || ::geteuid() != user.Uid ||
      ::getgid() != user.Gid || ::getegid() != user.Gid) {
    Fail(pipe, Step::Regain, 0);
  }

  if (directory[0] != '\0' && ::chdir(directory) != 0) {
    Fail(pipe, Step::Folder, errno);
  }
  ::execve(file, argv, environment);
  Fail(pipe, Step::Run, errno);
}

}  // namespace

DesktopUserLookup DesktopUser::Find() {
  DesktopUserLookup lookup;
  if (::geteuid() != 0) {
    return lookup;
  }
  // pkexec names the user who raised it in PKEXEC_UID, sudo in SUDO_UID;
  // pkexec is asked first.
  const char* variable = nullptr;
  std::string value;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    if (const gchar* set = g_getenv(name); set != nullptr && *set != '\0') {
      variable = name;
      value = set;
      break;
    }
  }
  if (variable == nullptr || value == "0") {
    return lookup;  // not raised, or raised by root
  }
  lookup.Raised = true;
  const std::optional<uid_t> uid = ParseId<uid_t>(value);
  if (!uid) {
    lookup.Problem = std::string(variable) + " \"" + value + "\" is no user id";
    return lookup;
  }
  std::string problem;
  std::optional<DesktopUser> user = ReadUser(*uid, problem);
  if (!user) {
    lookup.Problem = std::string(variable) + " " + value + " " + problem;
    return lookup;
  }
  std::optional<std::vector<gid_t>> groups = ReadGroups(user->Name, user->Gid);
  if (!groups) {
    lookup.Problem = "cannot list the groups of " + user->Describe();
    return lookup;
  }
  user->Groups = std::move(*groups);
  // sudo names the group the user ran it with; taken where it is one of
  // the user's own.
  if (std::string_view(variable) == "SUDO_UID") {
    if (const gchar* set = g_getenv("SUDO_GID"); set != nullptr) {
      if (const std::optional<gid_t> gid = ParseId<gid_t>(set);
          gid && std::find(user->Groups.begin(), user->Groups.end(), *gid) != user->Groups.end()) {
        user->Gid = *gid;
      }
    }
  }
  lookup.User = std::move(user);
  return lookup;
}

DesktopUser::Started DesktopUser::Spawn(const std::filesystem::path& file,
                                        const std::filesystem::path& directory, char* const* argv,
                                        char* const* environment) const {
  Started started;
  // Everything the child needs is made here, before the fork.
  rlimit limit{};
  const int highestDescriptor =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
          ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1
          : (1 << 16) - 1;
  // The child reports a failed step through this pipe; its end closes at
  // the exec, so that an empty read means the program runs.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    started.Step = "cannot make a pipe";
    started.Error = errno;
    return started;
  }
  // Above the standard three, which the child replaces.
  if (ends[1] <= STDERR_FILENO) {
    const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(ends[1]);
    if (moved < 0) {
      ::close(ends[0]);
      started.Step = "cannot make a pipe";
      started.Error = error;
      return started;
    }
    ends[1] = moved;
  }

  // No handler of ours runs in the child before it has set its own.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    RunChild(ends[1], *this, file.c_str(), directory.c_str(), argv, environment, highestDescriptor);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    started.Step = "cannot fork";
    started.Error = forkError;
    return started;
  }

  Report report{};
  ssize_t read = 0;
  do {
    read = ::read(ends[0], &report, sizeof report);
  } while (read < 0 && errno == EINTR);
  const int readError = errno;
  ::close(ends[0]);
  if (read == 0) {
    started.What = Started::Outcome::Running;
    started.Pid = pid;
    return started;
  }
  // The child ends at once after its report.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (read != static_cast<ssize_t>(sizeof report)) {
    started.Step = "lost the start's report";
    started.Error = read < 0 ? readError : 0;
    return started;
  }
  started.Error = report.Error;
  switch (report.At) {
    case Step::Groups:
      started.What = Started::Outcome::NotTaken;
      started.Step = "setgroups";
      break;
    case Step::Group:
      started.What = Started::Outcome::NotTaken;
      started.Step = "setgid";
      break;
    case Step::User:
      started.What = Started::Outcome::NotTaken;
      started.Step = "setuid";
      break;
    case Step::Regain:
      started.What = Started::Outcome::NotTaken;
      started.Step = "root's rights could be taken back after setuid";
      break;
    case Step::Input:
      started.Step = "cannot open /dev/null";
      break;
    case Step::Folder:
      started.Step = "cannot enter " + directory.string();
      break;
    case Step::Run:
      started.Step = "cannot run " + file.string();
      break;
  }
  return started;
}

std::vector<std::string> DesktopUser::Environment(
    const std::vector<std::string>& environment) const {
  // Only who the program runs as changes. The session it shows on is the
  // one the updater was given: sudo passes on what its env_keep list names,
  // and pkexec hands its program a minimal environment (DISPLAY and
  // XAUTHORITY only where the action's policy allows a graphical program,
  // no DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR or WAYLAND_DISPLAY). The
  // session is not rebuilt from guesses (/run/user/<uid>, another
  // process's environment, the user's service manager): a user may have
  // several sessions, and the one that raised the updater cannot be told
  // apart from the outside. What the updater got, the client gets.
  const std::pair<std::string_view, std::string_view> own[] = {
      {"HOME", Home}, {"USER", Name}, {"LOGNAME", Name}, {"SHELL", Shell}};
  std::vector<std::string> result;
  for (const std::string& variable : environment) {
    const std::string_view name = std::string_view(variable).substr(0, variable.find('='));
    if (std::none_of(std::begin(own), std::end(own),
                     [&](const auto& set) { return set.first == name && !set.second.empty(); })) {
      result.push_back(variable);
    }
  }
  for (const auto& [name, value] : own) {
    if (!value.empty()) {
      result.push_back(std::string(name) + "=" + std::string(value));
    }
  }
  return result;
}

std::string DesktopUser::Describe() const {
  return Name + " (" + std::to_string(Uid) + ")";
}

}  // namespace varo::platform
