#include <gtest/gtest.h>

#ifdef VARO_GUI_TESTS

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gtk/ProgramStarter.h"
#include "support/GtkEnvironment.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace varo::platform {
namespace {

using gui_test::IterateUntil;

constexpr uid_t kNobody = 65534;
const char* const kRaisers[] = {"PKEXEC_UID", "SUDO_UID", "SUDO_GID"};

// The variables that say who raised the updater, as a test sets them;
// restored when it ends. The environment is read and changed on the test's
// thread alone.
class RaisedBy {
 public:
  RaisedBy() {
    for (const char* name : kRaisers) {
      if (const char* value = std::getenv(name)) {  // NOLINT(concurrency-mt-unsafe)
        Saved[name] = value;
      }
    }
  }
  RaisedBy(const RaisedBy&) = delete;
  RaisedBy& operator=(const RaisedBy&) = delete;
  ~RaisedBy() { Set(Saved); }

  static void Set(const std::map<std::string, std::string>& variables) {
    for (const char* name : kRaisers) {
      const auto found = variables.find(name);
      if (found != variables.end()) {
        ::setenv(name, found->second.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
      } else {
        ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
      }
    }
  }

 private:
  std::map<std::string, std::string> Saved;
};

// Children of this process, running or ended and not reaped.
int Children() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {  // NOLINT(concurrency-mt-unsafe): this thread's own
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
      continue;
    }
    const auto close = line.rfind(')');
    char state = 0;
    int parent = 0;
    if (close != std::string::npos &&
        std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == ::getpid()) {
      ++count;
    }
  }
  ::closedir(proc);
  return count;
}

// A user's entry in the user database (which only the test's thread
// reads).
struct UserEntry {
  gid_t Group = 0;
  std::string Name;
  std::string Home;
};

std::optional<UserEntry> UserOf(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);  // NOLINT(concurrency-mt-unsafe)
  if (entry == nullptr) {
    return std::nullopt;
  }
  return UserEntry{entry->pw_gid, entry->pw_name, entry->pw_dir};
}

// A user id the system does not know.
uid_t UnknownUser() {
  uid_t uid = 4242424;
  while (UserOf(uid)) {
    ++uid;
  }
  return uid;
}

// An environment variable's value, empty when unset.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the test's thread
  return value != nullptr ? value : "";
}

// Groups as the client lists them: sorted, each once, a blank after each.
std::string Listed(std::vector<gid_t> groups) {
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::string listed;
  for (const gid_t group : groups) {
    listed += std::to_string(group) + " ";
  }
  return listed;
}

// The groups of this process.
std::string OwnGroups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(
      static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  groups.push_back(::getegid());
  return Listed(groups);
}

// While it lives, the process (when root) belongs to one more group, one
// that nobody does not: a client that kept root's groups shows it.
class ExtraGroup {
 public:
  static constexpr gid_t kGroup = 4242;
  ExtraGroup() {
    Saved.resize(static_cast<std::size_t>(::getgroups(0, nullptr)));
    Saved.resize(
        static_cast<std::size_t>(::getgroups(static_cast<int>(Saved.size()), Saved.data())));
    std::vector<gid_t> more = Saved;
    more.push_back(kGroup);
    Set = ::geteuid() == 0 && ::setgroups(more.size(), more.data()) == 0;
  }
  ExtraGroup(const ExtraGroup&) = delete;
  ExtraGroup& operator=(const ExtraGroup&) = delete;
  ~ExtraGroup() {
    if (Set) {
      ::setgroups(Saved.size(), Saved.data());
    }
  }
  bool Set = false;

 private:
  std::vector<gid_t> Saved;
};

// An installation whose client writes who it runs as into a folder
// everyone may write to, all of it within reach of the user nobody.
class ProgramStarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(Dir.Path().c_str(), 0755);
    for (auto folder = Dir.Path(); folder != folder.root_path(); folder = folder.parent_path()) {
      struct stat status {};
      if (::stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
        GTEST_SKIP() << "other users cannot reach " << folder;
      }
    }
    std::filesystem::create_directories(Out);
    ::chmod(Out.c_str(), 0777);
    std::filesystem::create_directories(Game);
    test::WriteFile(Client,
                    "#!/bin/sh\n"
                    "{ id -u; id -g; id -G | tr ' ' '\\n' | sort -nu | tr '\\n' ' '; echo; echo "
                    "\"$HOME\"; echo \"$USER\"; pwd; } >\"$1.part\"\n"
                    "mv \"$1.part\" \"$1\"\n");
    ::chmod(Client.c_str(), 0755);
  }

  // What the client wrote into file, once it has.
  static std::string Report(const std::filesystem::path& file) {
    if (!IterateUntil([&] { return std::filesystem::exists(file); })) {
      return "(no report)";
    }
    return test::ReadFile(file);
  }

  test::TempDir Dir;
  const std::filesystem::path Out = Dir / "out";
  const std::filesystem::path Game = Dir / "game";
  const std::filesystem::path Client = Game / "Tandrel.exe";
};

// From an updater that runs as root for another user, the client runs as
// that user, with the user's groups and home, in the installation; every
// other program keeps root's rights, and where the user cannot be had the
// client runs as root and the run log says why.
TEST_F(ProgramStarterTest, StartsTheClientAsTheUserWhoRaisedTheUpdater) {
  const std::optional<UserEntry> nobody = UserOf(kNobody);
  if (!nobody) {
    GTEST_SKIP() << "the system has no user " << kNobody;
  }
  const gid_t nobodyGroup = nobody->Group;
  const std::string& nobodyHome = nobody->Home;
  const std::string& nobodyName = nobody->Name;
  int count = 0;
  ::getgrouplist(nobodyName.c_str(), nobodyGroup, nullptr, &count);
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  ::getgrouplist(nobodyName.c_str(), nobodyGroup, groups.data(), &count);
  groups.push_back(nobodyGroup);
  const std::string nobodyGroups = Listed(groups);
  const std::string unknown = std::to_string(UnknownUser());
  const bool root = ::geteuid() == 0;
  const ExtraGroup extra;
  ASSERT_EQ(extra.Set, root);
  const std::string ownHome = Variable("HOME");
  const std::string ownUser = Variable("USER");
  const std::string asItIs = std::to_string(::geteuid()) + "\n" + std::to_string(::getegid()) +
                             "\n" + OwnGroups() + "\n" + ownHome + "\n" + ownUser + "\n" +
                             Game.string() + "\n";
  const std::string asNobody = std::to_string(kNobody) + "\n" + std::to_string(nobodyGroup) + "\n" +
                               nobodyGroups + "\n" + nobodyHome + "\n" + nobodyName + "\n" +
                               Game.string() + "\n";
  const std::string asRoot =
      "runs with the updater's rights (root): it cannot be started as the desktop user: ";

  const struct {
    const char* What;
    std::map<std::string, std::string> Raised;
    bool AsDesktopUser;
    std::string Expected;  // as root
    std::string Note;      // as root
  } cases[] = {
      {"sudo", {{"SUDO_UID", "65534"}}, true, asNobody, ""},
      {"sudo's group, where it is the user's",
       {{"SUDO_UID", "65534"}, {"SUDO_GID", std::to_string(nobodyGroup)}},
       true,
       asNobody,
       ""},
      {"sudo's group, where it is not the user's",
       {{"SUDO_UID", "65534"}, {"SUDO_GID", "0"}},
       true,
       asNobody,
       ""},
      {"pkexec before sudo", {{"PKEXEC_UID", "65534"}, {"SUDO_UID", unknown}}, true, asNobody, ""},
      {"pkexec decides",
       {{"PKEXEC_UID", unknown}, {"SUDO_UID", "65534"}},
       true,
       asItIs,
       asRoot + "PKEXEC_UID " + unknown + " names no user"},
      {"a user the system does not know",
       {{"SUDO_UID", unknown}},
       true,
       asItIs,
       asRoot + "SUDO_UID " + unknown + " names no user"},
      {"no user id",
       {{"SUDO_UID", "65534x"}},
       true,
       asItIs,
       asRoot + "SUDO_UID \"65534x\" is no user id"},
      {"raised by root", {{"SUDO_UID", "0"}}, true, asItIs, ""},
      {"not raised", {}, true, asItIs, ""},
      {"a file the list marks to run", {{"SUDO_UID", "65534"}}, false, asItIs, ""},
  };
  RaisedBy restore;
  ProgramStarter starter;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const auto report = Out / ("report" + std::to_string(++n));
    RaisedBy::Set(c.Raised);
    StartRequest request{Client.string(), report.string(), "open",
                         false,           Game.string(),   c.AsDesktopUser};
    EXPECT_EQ(starter.Start(request), root ? c.Note : "");
    EXPECT_EQ(Report(report), root ? c.Expected : asItIs);
  }
  EXPECT_TRUE(IterateUntil([] { return Children() == 0; })) << "a started client was not reaped";
}

// Where root may not take the user's rights, the client still starts, as
// root, and the run log says why. A user namespace that maps root alone
// (unshare --map-root-user) is such a place: there the process is root but
// may not set its groups, nor become nobody. The test runs itself there.
TEST_F(ProgramStarterTest, WhereTheUsersRightsCannotBeTakenTheClientRunsAsRoot) {
  constexpr const char* kInside = "VARO_TEST_IN_USER_NAMESPACE";
  if (Variable(kInside).empty()) {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "only root starts programs as another user";
    }
    if (!gui_test::RunForOutput({"unshare", "--user", "--map-root-user", "true"})) {
      GTEST_SKIP() << "no user namespace can be made here";
    }
    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    gui_test::Subprocess::Options options;
    options.Environment = {{kInside, "1"}};
    options.Output = Dir / "inside.log";
    options.Errors = options.Output;
    gui_test::Subprocess inside(
        {"unshare", "--user", "--map-root-user",
         std::filesystem::read_symlink("/proc/self/exe").string(),
         std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name()},
        options);
    EXPECT_EQ(inside.Wait(std::chrono::seconds(60)), 0) << test::ReadFile(options.Output);
    const std::string said = test::ReadFile(options.Output);
    EXPECT_NE(said.find("[       OK ]"), std::string::npos) << said;
    return;
  }

  if (!UserOf(kNobody)) {
    GTEST_SKIP() << "the system has no user " << kNobody;
  }
  RaisedBy restore;
  RaisedBy::Set({{"SUDO_UID", "65534"}});
  const auto report = Out / "report";
  ProgramStarter starter;
  EXPECT_EQ(starter.Start({Client.string(), report.string(), "open", false, Game.string(), true}),
            "runs with the updater's rights (root): it cannot be started as the desktop user: "
            "setgroups for " +
                UserOf(kNobody)->Name + " (65534): Operation not permitted");
  const std::string seen = Report(report);
  EXPECT_EQ(seen.substr(0, seen.find('\n')), "0") << seen;
  EXPECT_TRUE(IterateUntil([] { return Children() == 0; }));
}

// A client that the desktop user may not run, or whose folder the user may
// not enter, is not started at all: not as root either, and the log says
// so.
TEST_F(ProgramStarterTest, AClientTheUserCannotRunIsAFailedStart) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root starts programs as another user";
  }
  const std::optional<UserEntry> nobody = UserOf(kNobody);
  if (!nobody) {
    GTEST_SKIP() << "the system has no user " << kNobody;
  }
  const std::string who = nobody->Name + " (65534)";
  const auto closed = Dir / "closed";
  std::filesystem::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  const auto report = Out / "report";
  const struct {
    const char* What;
    mode_t ClientMode;
    std::filesystem::path Folder;
    std::string Note;
  } cases[] = {
      {"a client only root may run", 0700, Game,
       "cannot run " + Client.string() + ": Permission denied"},
      {"a folder only root may enter", 0755, closed,
       "cannot enter " + closed.string() + ": Permission denied"},
  };
  RaisedBy restore;
  RaisedBy::Set({{"SUDO_UID", "65534"}});
  ProgramStarter starter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ::chmod(Client.c_str(), c.ClientMode);
    StartRequest request{Client.string(), report.string(), "open", false, c.Folder.string(), true};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(starter.Start(request), "was not started as the desktop user " + who + ": " + c.Note);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "varo-update: cannot start " + Client.string() + " as " + who + ": " + c.Note + "\n");
    // The child that failed has been reaped: it wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(report)) << test::ReadFile(report);
    EXPECT_EQ(Children(), 0);
  }
}

}  // namespace
}  // namespace varo::platform

#else

TEST(ProgramStarterTest, NeedsTheDesktopFrontEnd) {
  GTEST_SKIP() << "built without the GTK front-end";
}

#endif
