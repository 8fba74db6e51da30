#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/InstallationLock.h"
#include "support/TempDir.h"

namespace varo::platform {
namespace {

namespace fs = std::filesystem;
using State = InstallationLock::State;

class PosixInstallationLockTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(Dir / "ADImage"); }

  fs::path LockFile() const { return InstallationLock::FileFor(Dir.Path()); }

  test::TempDir Dir;
};

// flock belongs to the open file, so a second lock in the same process is
// busy, whichever spelling of the installation's folder it is given.
TEST_F(PosixInstallationLockTest, OneHolderUntilItIsDestroyed) {
  fs::create_directory_symlink(Dir.Path(), Dir / "alias");
  std::optional<InstallationLock> first;
  first.emplace(Dir.Path());
  ASSERT_EQ(first->GetState(), State::Held) << first->Problem();
  EXPECT_EQ(first->Problem(), "");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(LockFile())));

  for (const fs::path& spelling : {Dir.Path(), Dir / "alias", Dir / "ADImage" / ".."}) {
    SCOPED_TRACE(spelling);
    const InstallationLock other(spelling);
    EXPECT_EQ(other.GetState(), State::Busy);
    EXPECT_EQ(other.Problem(), "");
  }
  // The busy ones went without taking the holder's lock with them.
  EXPECT_EQ(InstallationLock(Dir.Path()).GetState(), State::Busy);

  first.reset();
  EXPECT_EQ(InstallationLock(Dir.Path()).GetState(), State::Held);
}

TEST_F(PosixInstallationLockTest, AnotherProcessFindsItBusy) {
  const InstallationLock held(Dir.Path());
  ASSERT_EQ(held.GetState(), State::Held) << held.Problem();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const InstallationLock other(Dir.Path());
    ::_exit(other.GetState() == State::Busy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process got the lock";
}

// Locking needs no write access to the lock file: a run that may only read
// it (another user than the one whose run made it) finds the lock busy,
// rather than updating beside the holder without a lock.
TEST_F(PosixInstallationLockTest, ALockFileThatCannotBeWrittenStillLocks) {
  const InstallationLock held(Dir.Path());
  ASSERT_EQ(held.GetState(), State::Held) << held.Problem();
  const auto readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(LockFile(), readable);
  fs::permissions(Dir.Path(),
                  readable | fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The superuser writes any file: the other run is nobody's.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    const InstallationLock other(Dir.Path());
    ::_exit(other.GetState() == State::Busy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other run did not find the lock busy";
}

// A program started while the lock is held (as the client is at the end of
// a run) does not inherit it: once the run lets go, the next run can take
// it although the program still runs.
TEST_F(PosixInstallationLockTest, AStartedProgramDoesNotKeepIt) {
  std::optional<InstallationLock> held;
  held.emplace(Dir.Path());
  ASSERT_EQ(held->GetState(), State::Held) << held->Problem();

  // cat runs until its input is closed; it inherits every descriptor that
  // is not marked close-on-exec.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  char program[] = "/bin/cat";
  char* argv[] = {program, nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ASSERT_EQ(spawned, 0);

  held.reset();
  EXPECT_EQ(InstallationLock(Dir.Path()).GetState(), State::Held);

  ::close(input[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

// Whatever stands at the lock's name other than a plain file is replaced by
// one, and the lock is taken: only the name goes, never what a link names
// nor what a folder holds.
TEST_F(PosixInstallationLockTest, WhateverStandsAtTheNameIsReplacedByAPlainLockFile) {
  test::TempDir outside;
  const fs::path target = outside / "target";
  const fs::path absent = outside / "absent";
  const fs::path aside = Dir / "ADImage" / "update.lock.aside";
  const struct {
    const char* What;
    std::function<void()> Prepare;
    const char* Said;  // in Replaced(); empty when nothing was replaced
    std::function<void()> Check;
  } cases[] = {
      {"no ADImage folder", [&] { fs::remove(Dir / "ADImage"); }, "", [] {}},
      {"a link to a file elsewhere",
       [&] {
         test::WriteFile(target, "someone else's");
         fs::create_symlink(target, LockFile());
       },
       "was a symbolic link, removed",
       [&] {
         EXPECT_EQ(test::ReadFile(target), "someone else's");
         const int descriptor = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0) << "the link's target was locked";
         ::close(descriptor);
       }},
      {"a link to nothing", [&] { fs::create_symlink(absent, LockFile()); },
       "was a symbolic link, removed", [&] { EXPECT_FALSE(fs::exists(absent)); }},
      {"a link to a folder", [&] { fs::create_directory_symlink(outside.Path(), LockFile()); },
       "was a symbolic link, removed", [&] { EXPECT_TRUE(fs::is_directory(outside.Path())); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(LockFile().c_str(), 0644), 0); }, "was a FIFO, removed",
       [] {}},
      {"a socket",
       [&] {
         const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = LockFile().string();
         ASSERT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, path.size());
         ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(socket);
       },
       "was a socket, removed", [] {}},
      {"an empty folder", [&] { fs::create_directory(LockFile()); }, "was an empty folder, removed",
       [&] { EXPECT_FALSE(fs::exists(aside)); }},
      {"a folder with files", [&] { test::WriteFile(LockFile() / "inner" / "kept.txt", "kept"); },
       "was a folder, moved aside whole to",
       [&] { EXPECT_EQ(test::ReadFile(aside / "inner" / "kept.txt"), "kept"); }},
      {"a folder with files, the first aside name taken",
       [&] {
         test::WriteFile(LockFile() / "kept.txt", "second");
         test::WriteFile(aside / "kept.txt", "first");
       },
       "update.lock.aside2",
       [&] {
         EXPECT_EQ(test::ReadFile(aside / "kept.txt"), "first");
         EXPECT_EQ(test::ReadFile(fs::path(aside.string() + "2") / "kept.txt"), "second");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    fs::remove_all(Dir / "ADImage");
    fs::create_directory(Dir / "ADImage");
    c.Prepare();
    {
      const InstallationLock lock(Dir.Path());
      ASSERT_EQ(lock.GetState(), State::Held) << lock.Problem();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(LockFile())));
      if (*c.Said == '\0') {
        EXPECT_EQ(lock.Replaced(), "");
      } else {
        EXPECT_NE(lock.Replaced().find(LockFile().string()), std::string::npos) << lock.Replaced();
        EXPECT_NE(lock.Replaced().find(c.Said), std::string::npos) << lock.Replaced();
      }
      EXPECT_EQ(InstallationLock(Dir.Path()).GetState(), State::Busy);
    }
    c.Check();
    fs::remove_all(outside.Path());
    fs::create_directory(outside.Path());
  }
}

// Runs that find a dangling link at the lock's name at the same time:
// exactly one of them takes the lock, each time.
TEST_F(PosixInstallationLockTest, RunsReplacingTheLockAtOnceLetOneHoldIt) {
  constexpr int kRuns = 4;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    fs::remove(LockFile());
    fs::create_symlink(Dir / "absent", LockFile());
    int report[2];
    int release[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kRuns; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(report[0]);
        ::close(release[1]);
        const InstallationLock lock(Dir.Path());
        const char state = lock.GetState() == State::Held   ? 'H'
                           : lock.GetState() == State::Busy ? 'B'
                                                            : 'U';
        if (::write(report[1], &state, 1) != 1) {
          ::_exit(2);
        }
        // A holder keeps the lock until every run has had its try.
        char ignored = 0;
        while (state == 'H' && ::read(release[0], &ignored, 1) > 0) {
        }
        ::_exit(0);
      }
      children.push_back(child);
    }
    ::close(report[1]);
    ::close(release[0]);
    std::string states;
    char state = 0;
    while (::read(report[0], &state, 1) == 1) {
      states += state;
      if (states.size() == kRuns) {
        break;
      }
    }
    ::close(release[1]);
    ::close(report[0]);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, "BBBH");
  }
}

// What cannot be replaced by a lock file leaves the lock unavailable, and
// nothing is changed on the way.
TEST_F(PosixInstallationLockTest, UnavailableWhenADImageIsAFile) {
  fs::remove(Dir / "ADImage");
  test::WriteFile(Dir / "ADImage", "a file");
  const InstallationLock lock(Dir.Path());
  EXPECT_EQ(lock.GetState(), State::Unavailable);
  EXPECT_NE(lock.Problem().find(LockFile().string()), std::string::npos) << lock.Problem();
  EXPECT_NE(lock.Problem().find("Not a directory"), std::string::npos) << lock.Problem();
  EXPECT_EQ(test::ReadFile(Dir / "ADImage"), "a file");
}

TEST_F(PosixInstallationLockTest, UnavailableInAReadOnlyInstallation) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "the superuser writes into read-only folders";
  }
  fs::permissions(Dir / "ADImage", fs::perms::owner_write, fs::perm_options::remove);
  const InstallationLock lock(Dir.Path());
  EXPECT_EQ(lock.GetState(), State::Unavailable);
  EXPECT_NE(lock.Problem().find("Permission denied"), std::string::npos) << lock.Problem();
  EXPECT_FALSE(fs::exists(LockFile()));
}

}  // namespace
}  // namespace varo::platform
