#include "app/Entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/InstallationLock.h"
#include "platform/headless/HeadlessDesktop.h"
#include "support/ClientStart.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace varo {
namespace {

using LockState = platform::InstallationLock::State;

// An installation whose update list names one file, bin/core.dll.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.Serve("/Download/Update.xml",
                 "<UpdateList><File><FileName>core.dll</FileName><LocalPath>bin</LocalPath>"
                 "<Length>4</Length><URL>" +
                     Server.Url("/core.dll") + "</URL></File></UpdateList>");
    Server.Serve("/core.dll", "core");
    test::WriteFile(Install / "ADImage" / "xxxxx_system.ini",
                    "[UpdateServer]\nserver1=" + Server.Url("/Download/Update.xml") + "\n");
    test::WriteClient(Install);
  }

  // Every entry of the installation, with the content of its files.
  std::map<std::filesystem::path, std::string> Contents() const {
    std::map<std::filesystem::path, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Install.Path())) {
#ifdef _WIN32
      // Windows keeps others from reading a held lock file: its size stands
      // for its content.
      if (entry.path() == platform::InstallationLock::FileFor(Install.Path())) {
        contents[entry.path()] = "size " + std::to_string(entry.file_size());
        continue;
      }
#endif
      contents[entry.path()] = entry.is_regular_file() ? test::ReadFile(entry.path()) : "/";
    }
    return contents;
  }

  test::TempDir Install;
  test::TestHttpServer Server;
};

// A shell that looks at the installation's lock whenever the run starts a
// program, and otherwise is the headless desktop's.
class LockProbingShell final : public platform::Shell {
 public:
  LockProbingShell(platform::HeadlessDesktop& desktop, std::filesystem::path install)
      : Desktop(desktop), Install(std::move(install)) {}

  std::string Start(const platform::StartRequest& request) override {
    LockStates.push_back(platform::InstallationLock(Install).GetState());
    return Desktop.Start(request);
  }
  platform::IconHandle LoadIcon(const std::filesystem::path& file) override {
    return Desktop.LoadIcon(file);
  }
  void DestroyIcon(platform::IconHandle icon) override { Desktop.DestroyIcon(icon); }
  bool NotifyIcon(platform::TrayAction action, const platform::TrayData& data) override {
    return Desktop.NotifyIcon(action, data);
  }
  std::int32_t ClockMs() override { return Desktop.ClockMs(); }

  std::vector<LockState> LockStates;

 private:
  platform::HeadlessDesktop& Desktop;
  const std::filesystem::path Install;
};

std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The program's whole run on the headless desktop's real loop: a 200 ms
// tick and the jobs' posted messages, until the window closes.
TEST_F(EntryTest, RunsAWholeUpdateAndReturnsZero) {
  platform::HeadlessDesktop desktop;
  EXPECT_EQ(RunUpdater(desktop, desktop, Install.Path()), 0);

  EXPECT_TRUE(desktop.IsDestroyed());
  EXPECT_EQ(test::ReadFile(Install / "bin" / "core.dll"), "core");
  EXPECT_EQ(desktop.Starts(), std::vector<platform::StartRequest>{test::ClientStart(Install)});
  std::vector<std::string> order;
  for (const auto& e : desktop.Events) {
    if (e.Kind == "create" || e.Kind == "center" || e.Kind == "show" || e.Kind == "destroy") {
      order.push_back(e.Kind + (e.Kind == "show" ? std::to_string(e.Value) : ""));
    }
  }
  // Hidden while the tray icon is added, centred, shown by the modal run.
  EXPECT_EQ(order, (std::vector<std::string>{"create", "show0", "center", "show1", "destroy"}));
}

// The lock is held from before the window until the run is over: the
// client, started at the very end, finds it taken; the next run finds it
// free.
TEST_F(EntryTest, HoldsTheInstallationLockForTheWholeRun) {
  platform::HeadlessDesktop desktop;
  LockProbingShell shell(desktop, Install.Path());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunUpdater(desktop, shell, Install.Path()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(test::ReadFile(Install / "bin" / "core.dll"), "core");
  EXPECT_EQ(shell.LockStates, std::vector<LockState>{LockState::Busy});
  EXPECT_EQ(platform::InstallationLock(Install.Path()).GetState(), LockState::Held);
}

// While another run holds the lock, this one returns at once: no window,
// no request, no file touched, no program started; one line says why.
TEST_F(EntryTest, ASecondRunLeavesTheInstallationAlone) {
  const platform::InstallationLock first(Install.Path());
  ASSERT_EQ(first.GetState(), LockState::Held) << first.Problem();
  const auto before = Contents();

  platform::HeadlessDesktop desktop;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunUpdater(desktop, desktop, Install.Path()), 0);
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(desktop.Events.empty()) << desktop.Events.front().Kind;
  EXPECT_FALSE(desktop.Created());
  EXPECT_FALSE(desktop.IsDestroyed());
  EXPECT_TRUE(Server.Requests().empty());
  EXPECT_EQ(Contents(), before);
  EXPECT_EQ(Lines(said), 1u) << said;
  EXPECT_NE(said.find("another run"), std::string::npos) << said;
}

// Something else at the lock's name does not let the run go without the
// lock: a folder there is moved aside whole, the run holds a plain lock file
// for its whole update, and one more line says what became of the folder.
TEST_F(EntryTest, AFolderAtTheLocksNameIsMovedAsideAndTheRunHoldsTheLock) {
  const auto lockFile = platform::InstallationLock::FileFor(Install.Path());
  test::WriteFile(lockFile / "kept.txt", "kept");

  platform::HeadlessDesktop desktop;
  LockProbingShell shell(desktop, Install.Path());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunUpdater(desktop, shell, Install.Path()), 0);
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(test::ReadFile(Install / "bin" / "core.dll"), "core");
  EXPECT_EQ(shell.LockStates, std::vector<LockState>{LockState::Busy}) << "the run held it";
  EXPECT_TRUE(std::filesystem::is_regular_file(lockFile));
  EXPECT_EQ(test::ReadFile(std::filesystem::path(lockFile) += ".aside/kept.txt"), "kept");
  EXPECT_EQ(Lines(said), 1u) << said;
  EXPECT_NE(said.find("moved aside"), std::string::npos) << said;
}

// A lock that cannot be taken at all ends the run as a second run ends: no
// window, no request, nothing touched; one line names the lock file.
TEST_F(EntryTest, ARunThatCannotLockLeavesTheInstallationAlone) {
  std::filesystem::remove_all(Install / "ADImage");
  test::WriteFile(Install / "ADImage", "no folder for the lock");
  const auto before = Contents();

  platform::HeadlessDesktop desktop;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunUpdater(desktop, desktop, Install.Path()), 0);
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(desktop.Created());
  EXPECT_TRUE(desktop.Starts().empty());
  EXPECT_TRUE(Server.Requests().empty());
  EXPECT_EQ(Contents(), before);
  EXPECT_EQ(Lines(said), 1u) << said;
  EXPECT_NE(said.find(platform::InstallationLock::FileFor(Install.Path()).string()),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("this run ends"), std::string::npos) << said;
}

TEST(ParseArgumentsTest, VerifyIsAskedForByItsFlagOnly) {
  const struct {
    std::vector<std::string> Arguments;
    bool Verify;
  } cases[]{
      {{}, false},
      {{"--verify"}, true},
      {{"--sync", "--verify", "extra"}, true},
      {{"--verify=yes"}, false},
      {{"-verify"}, false},
      {{"--VERIFY"}, false},
      {{"verify"}, false},
      {{" --verify"}, false},
#ifdef _WIN32
      {{"/verify"}, true},
      {{"/VERIFY"}, true},
      {{"/Verify"}, true},
#else
      {{"/verify"}, false},
#endif
      {{"/verify:yes"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Arguments));
    EXPECT_EQ(ParseArguments(c.Arguments).VerifyFiles, c.Verify);
  }
}

}  // namespace
}  // namespace varo
