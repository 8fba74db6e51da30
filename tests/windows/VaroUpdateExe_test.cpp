// The real VaroUpdate.exe updates a sample installation over a local server
// and starts the client, as a player would see it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "ProgramRun.h"
#include "WineHost.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace varo {
namespace {

namespace fs = std::filesystem;

std::string Bytes(std::size_t size, char seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  }
  return data;
}

std::string Entry(const std::string& name, const std::string& localPath, std::size_t length,
                  const std::string& url, const std::string& more = {}) {
  return "<File><FileName>" + name + "</FileName><LocalPath>" + localPath + "</LocalPath><Length>" +
         std::to_string(length) + "</Length><URL>" + url + "</URL>" + more + "</File>";
}

TEST(VaroUpdateExeTest, UpdatesAnInstallationAndStartsTheClient) {
  if (const std::string why = test::WhyProgramCannotRun(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // With the default configuration, and with every job started at once
  // (the list while the window is being created).
  for (const std::string extra : {"", "[Update]\r\nStartNextAtOnce=1\r\n"}) {
    SCOPED_TRACE(extra.empty() ? "default" : "StartNextAtOnce=1");
    const test::TempDir install;
    test::CopyProgram(install.Path());
    fs::copy_file(test::HostPath(VARO_CLIENT_STAND_IN), install / "Tandrel.exe");

    test::TestHttpServer server;
    const std::string nested = Bytes(300 * 1024, 'a');
    const std::string top = Bytes(5000, 'b');
    test::WriteFile(install / "readme.txt", "old text");
    server.Serve("/files/maps/world.dat", nested);
    server.Serve("/files/readme.txt", top);
    server.Serve(
        "/Download/Update.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><UpdateList>" +
            Entry("world.dat", "data\\maps", nested.size(), server.Url("/files/maps/world.dat")) +
            Entry("readme.txt", "", top.size(), server.Url("/files/readme.txt"),
                  "<FileVersion>2</FileVersion>") +
            "</UpdateList>",
        200, "text/xml");
    test::WriteConfiguration(install.Path(), server.Url("/Download/Update.xml"), extra);

    EXPECT_EQ(test::RunProgram(install / "VaroUpdate.exe", 60'000), 0);
    EXPECT_EQ(test::ReadFile(install / "data" / "maps" / "world.dat"), nested);
    EXPECT_EQ(test::ReadFile(install / "readme.txt"), top);
    EXPECT_FALSE(fs::exists(install / "readme.txt.update"));
    // The client is started without waiting for it: give it a moment.
    for (int i = 0; i < 100 && !fs::exists(install / "client-started.log"); ++i) {
      ::Sleep(100);
    }
    EXPECT_EQ(test::ReadFile(install / "client-started.log"), "started\n");
    EXPECT_EQ(server.RequestCount("/Download/Update.xml"), 1u);
  }
}

// The window of the process, once it is shown; nothing when none came
// within the time.
HWND AwaitWindowOf(DWORD process, DWORD milliseconds) {
  struct Search {
    DWORD Process;
    HWND Found;
  } search{process, nullptr};
  for (DWORD waited = 0; waited < milliseconds && search.Found == nullptr; waited += 50) {
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto* looking = reinterpret_cast<Search*>(data);
          DWORD owner = 0;
          ::GetWindowThreadProcessId(window, &owner);
          if (owner == looking->Process && ::IsWindowVisible(window)) {
            looking->Found = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.Found == nullptr) {
      ::Sleep(50);
    }
  }
  return search.Found;
}

// Closed from outside the program (another program's WM_CLOSE, Alt+F4,
// which the system turns into one, or the end of the desktop session)
// while the list is on its way: the run ends with 0 and its log's last line
// says how.
TEST(VaroUpdateExeTest, ClosingFromOutsideEndsTheRunLog) {
  if (const std::string why = test::WhyProgramCannotRun(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const struct {
    const char* What;
    UINT Message;
    WPARAM WParam;
    const char* How;
  } cases[] = {
      {"WM_CLOSE from another program", WM_CLOSE, 0, "the window was closed from outside"},
      {"Alt+F4", WM_SYSCOMMAND, SC_CLOSE, "the window was closed from outside"},
      {"sign-out", WM_ENDSESSION, TRUE, "the desktop session ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const test::TempDir install;
    test::CopyProgram(install.Path());
    fs::copy_file(test::HostPath(VARO_CLIENT_STAND_IN), install / "Tandrel.exe");
    test::TestHttpServer server;
    server.StallBeforeResponse("/Download/Update.xml", "<UpdateList></UpdateList>");
    test::WriteConfiguration(install.Path(), server.Url("/Download/Update.xml"));

    test::ProgramRun run(install / "VaroUpdate.exe", install.Path());
    ASSERT_TRUE(run.Started());
    const HWND window = AwaitWindowOf(run.Id(), 30'000);
    const bool asked = server.WaitForRequests("/Download/Update.xml", 1, std::chrono::seconds(30));
    if (window != nullptr && asked) {
      ::PostMessageW(window, c.Message, c.WParam, 0);
    }
    const std::optional<DWORD> code = run.Wait(30'000);
    ASSERT_NE(window, nullptr) << "no window came";
    ASSERT_TRUE(asked) << "the list was never asked for";
    ASSERT_TRUE(code) << "the program did not end on " << c.What;
    EXPECT_EQ(*code, 0u);
    server.Release();

    const std::string log = test::ReadFile(install / "ADImage" / "update.log");
    const std::size_t lastLine = log.rfind('\n', log.size() < 2 ? 0 : log.size() - 2);
    ASSERT_NE(lastLine, std::string::npos) << log;
    EXPECT_NE(log.find(std::string(" run ended: ") + c.How, lastLine), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(install / "client-started.log"));
  }
}

// Waits a moment for a started client's note, which it leaves in its
// working folder; the note's text (one "started" line per start).
std::string ClientNote(const fs::path& folder) {
  for (int i = 0; i < 50 && !fs::exists(folder / "client-started.log"); ++i) {
    ::Sleep(100);
  }
  ::Sleep(300);  // a second start would come within this
  return fs::exists(folder / "client-started.log") ? test::ReadFile(folder / "client-started.log")
                                                   : std::string();
}

// The client is the installation's, started with the installation as its
// working folder, once, whatever folder the program was started from: a
// client only in that folder is none (logged as missing); a listed client
// marked to run is the run's one start.
TEST(VaroUpdateExeTest, StartsTheInstallationsClientThereOnce) {
  if (const std::string why = test::WhyProgramCannotRun(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string standIn = test::ReadFile(test::HostPath(VARO_CLIENT_STAND_IN));
  const struct {
    const char* What;
    bool InInstallation;
    bool ListedToRun;
  } cases[] = {
      {"in the installation", true, false},
      {"only in the caller's folder", false, false},
      {"listed to run", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const test::TempDir install;
    const test::TempDir caller;
    test::CopyProgram(install.Path());
    test::WriteFile(caller / "Tandrel.exe", standIn);
    if (c.InInstallation) {
      test::WriteFile(install / "Tandrel.exe", "old client");
    }
    test::TestHttpServer server;
    server.Serve("/client", standIn);
    server.Serve("/Download/Update.xml",
                 "<UpdateList>" +
                     (c.InInstallation
                          ? Entry("Tandrel.exe", "", standIn.size(), server.Url("/client"),
                                  "<FileVersion>2</FileVersion>" +
                                      std::string(c.ListedToRun ? "<Execute>YES</Execute>" : ""))
                          : std::string()) +
                     "</UpdateList>",
                 200, "text/xml");
    test::WriteConfiguration(install.Path(), server.Url("/Download/Update.xml"));

    EXPECT_EQ(test::RunProgram(install / "VaroUpdate.exe", 60'000, caller.Path()), 0);
    const std::string log = test::ReadFile(install / "ADImage" / "update.log");
    if (c.InInstallation) {
      EXPECT_EQ(ClientNote(install.Path()), "started\n") << log;
      EXPECT_NE(log.find("starting the client "), std::string::npos) << log;
    } else {
      EXPECT_EQ(ClientNote(install.Path()), "");
      EXPECT_NE(log.find("the client is missing: "), std::string::npos) << log;
      EXPECT_EQ(log.find("starting the client"), std::string::npos) << log;
    }
    EXPECT_FALSE(fs::exists(caller / "client-started.log")) << "started in the caller's folder";
    // Elevated (as its manifest asks), the program starts the client
    // through the desktop's shell; where that cannot be had, with its own
    // rights, and says so. Under Wine either may happen, depending on
    // whether its desktop shell answers: the client starts once in the
    // installation either way (above). Without a client neither is tried.
    const std::size_t fallback = log.find(
        "the client runs with the updater's administrator rights: the desktop's shell "
        "could not start it (0x");
    if (!c.InInstallation) {
      EXPECT_EQ(fallback, std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace varo
