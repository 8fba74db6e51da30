#include "update/ListLoader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/CDuiFrameWnd.h"
#include "platform/MessageQueue.h"
#include "platform/headless/HeadlessDesktop.h"
#include "support/SourcePath.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace varo {
namespace {

std::vector<std::string> Names(const CUpdateFiles& files) {
  std::vector<std::string> names;
  files.ForEach([&](const CUpdateFile& record) { names.push_back(record.FileName); });
  return names;
}

TEST(ListLoaderTest, LoadsAndComparesOnItsOwnThreadThenPosts) {
  test::TempDir dir;
  test::WriteFile(dir / "current.dat", "x");
  test::WriteFile(dir / "list.xml",
                  "<UpdateList><File><FileName>missing.dat</FileName></File>"
                  "<File><FileName>current.dat</FileName></File>"
                  "<File><FileName>stale.dat</FileName><FileDateHigh>2000000000</FileDateHigh>"
                  "</File><File><FileName>..\\out.dat</FileName></File></UpdateList>");
  test::WriteFile(dir / "stale.dat", "x");
  platform::MessageQueue window;
  ListLoader loader(window, dir / "list.xml", dir.Path(), std::nullopt, std::nullopt);
  const std::thread::id here = std::this_thread::get_id();
  ASSERT_TRUE(loader.Start());
  const std::optional<platform::Message> done = window.WaitTake(std::chrono::seconds(10));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done,
            (platform::Message{WM_LIST_LOADED, 1, reinterpret_cast<std::intptr_t>(&loader)}));
  EXPECT_TRUE(loader.Loaded);
  EXPECT_EQ(Names(loader.Files), (std::vector<std::string>{"missing.dat", "stale.dat"}));
  EXPECT_EQ(window.Size(), 0u) << "one message per run";
  EXPECT_EQ(std::this_thread::get_id(), here);

  // The window takes the records over, in their order.
  CUpdateFiles taken(dir.Path());
  taken.TakeAll(loader.Files);
  EXPECT_EQ(Names(taken), (std::vector<std::string>{"missing.dat", "stale.dat"}));
  EXPECT_EQ(loader.Files.GetCount(), 0u);
}

TEST(ListLoaderTest, AListThatDoesNotLoadSaysSo) {
  test::TempDir dir;
  test::WriteFile(dir / "list.xml", "<html><body>502");
  platform::MessageQueue window;
  {
    ListLoader loader(window, dir / "list.xml", dir.Path(), std::nullopt, std::nullopt);
    ASSERT_TRUE(loader.Start());
    const std::optional<platform::Message> done = window.WaitTake(std::chrono::seconds(10));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->WParam, 0u);
    EXPECT_FALSE(loader.Loaded);
    EXPECT_EQ(loader.Files.GetCount(), 0u);
  }
  // Loading in place gives the same, without a message.
  ListLoader here(window, dir / "missing.xml", dir.Path(), std::nullopt, std::nullopt);
  here.LoadHere();
  EXPECT_FALSE(here.Loaded);
  EXPECT_EQ(window.Size(), 0u);
}

// An entry whose side file or resume record would carry the name of a
// listed file downloads into a side file of the hashed form. Names are
// compared as Windows compares them, without regard to case, beyond ASCII
// as well.
TEST(ListLoaderTest, EntriesWhoseSideNameIsListedTakeTheHashedForm) {
  test::TempDir dir;
  test::WriteFile(dir / "list.xml",
                  "<UpdateList>"
                  "<File><FileName>a.pak</FileName></File>"
                  "<File><FileName>A.PAK.UPDATE</FileName></File>"
                  "<File><FileName>b.pak</FileName></File>"
                  "<File><FileName>b.pak.Resume</FileName></File>"
                  "<File><FileName>\xC3\x84rger.pak</FileName></File>"         // Ärger.pak
                  "<File><FileName>\xC3\xA4rger.pak.update</FileName></File>"  // ärger.pak.update
                  "<File><FileName>c.pak</FileName></File>"
                  "<File><FileName>c.pak.old</FileName></File>"
                  "<File><FileName>d.update</FileName></File>"
                  "</UpdateList>");
  platform::MessageQueue window;
  ListLoader loader(window, dir / "list.xml", dir.Path(), std::nullopt, std::nullopt);
  loader.LoadHere();
  ASSERT_TRUE(loader.Loaded);
  std::vector<std::string> hashed;
  loader.Files.ForEach([&](const CUpdateFile& entry) {
    if (entry.HashedSideName) {
      hashed.push_back(entry.FileName);
    }
  });
  EXPECT_EQ(hashed, (std::vector<std::string>{"a.pak", "b.pak", "\xC3\x84rger.pak"}));
}

// Whatever the list says, the run never downloads over the installation's
// lock, sequence state or log; each such entry is named with the reason.
// Names compare as the file system compares them.
TEST(ListLoaderTest, TheUpdatersOwnFilesAreDroppedFromAnyList) {
#ifdef _WIN32
  constexpr bool kFoldsCase = true;
#else
  constexpr bool kFoldsCase = false;
#endif
  test::TempDir dir;
  test::WriteFile(dir / "list.xml",
                  "<UpdateList>"
                  "<File><LocalPath>ADImage</LocalPath><FileName>update.lock</FileName></File>"
                  "<File><FileName>ADImage\\update.state</FileName></File>"
                  "<File><FileName>./ADImage/update.log</FileName></File>"
                  "<File><LocalPath>adimage</LocalPath><FileName>Update.Log</FileName></File>"
                  "<File><LocalPath>ADImage</LocalPath><FileName>update.log.old</FileName></File>"
                  "</UpdateList>");
  platform::MessageQueue window;
  ListLoader loader(window, dir / "list.xml", dir.Path(), std::nullopt, std::nullopt);
  loader.LoadHere();
  ASSERT_TRUE(loader.Loaded);
  std::vector<std::string> dropped;
  for (const CUpdateFiles::DroppedEntry& entry : loader.Files.Dropped) {
    EXPECT_EQ(entry.Reason, "the updater's own file") << entry.Name;
    dropped.push_back(entry.Name);
  }
  std::vector<std::string> expected{"ADImage\\update.lock", "ADImage\\update.state",
                                    "./ADImage/update.log"};
  std::vector<std::string> kept{"update.log.old"};
  if (kFoldsCase) {
    expected.push_back("adimage\\Update.Log");
  } else {
    kept.insert(kept.begin(), "Update.Log");
  }
  EXPECT_EQ(dropped, expected);
  EXPECT_EQ(Names(loader.Files), kept);
}

std::vector<std::uint8_t> CryptoFixture(const char* name) {
  const std::string bytes = test::ReadFile(test::SourcePath("tests/fixtures/crypto") / name);
  return {bytes.begin(), bytes.end()};
}

// With a key, the signature is checked on the raw bytes before anything is
// parsed, and the sequence before anything is compared with the disk: a
// refused list leaves nothing behind. message.xml (Sequence 7, a.dll) is
// signed by p256 in message.sig, by another key in other.sig.
TEST(ListLoaderTest, ASignedListIsTrustedBeforeItIsRead) {
  test::TempDir dir;
  const std::string signedList =
      test::ReadFile(test::SourcePath("tests/fixtures/crypto") / "message.xml");
  struct Case {
    const char* Name;
    std::string List;
    const char* Signature;
    std::optional<std::uint64_t> Stored;
    ListOutcome Expected;
  };
  const Case cases[]{
      {"signed", signedList, "message.sig", 7, ListOutcome::Loaded},
      {"another key's signature", signedList, "other.sig", std::nullopt, ListOutcome::BadSignature},
      // Not even well-formed: the signature alone decides.
      {"a web page", "<html><body>502", "message.sig", std::nullopt, ListOutcome::BadSignature},
      {"older than the stored sequence", signedList, "message.sig", 8, ListOutcome::Rollback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::WriteFile(dir / "list.xml", c.List);
    test::WriteFile(dir / "list.sig",
                    test::ReadFile(test::SourcePath("tests/fixtures/crypto") / c.Signature));
    platform::MessageQueue window;
    ListLoader loader(window, dir / "list.xml", dir / "app", std::nullopt, std::nullopt);
    loader.Key = CryptoFixture("p256.spki.der");
    loader.Signature = dir / "list.sig";
    loader.StoredSequence = c.Stored;
    loader.LoadHere();
    EXPECT_EQ(loader.Outcome, c.Expected);
    EXPECT_EQ(loader.Loaded, c.Expected == ListOutcome::Loaded);
    EXPECT_EQ(Names(loader.Files), c.Expected == ListOutcome::Loaded
                                       ? std::vector<std::string>{"a.dll"}
                                       : std::vector<std::string>{});
  }
}

TEST(ListLoaderTest, AStopAskedForEndsTheRunWithoutAList) {
  test::TempDir dir;
  test::WriteFile(dir / "list.xml",
                  "<UpdateList><File><FileName>a.dat</FileName></File></UpdateList>");
  platform::MessageQueue window;
  ListLoader loader(window, dir / "list.xml", dir.Path(), std::nullopt, std::nullopt);
  loader.RequestStop();
  ASSERT_TRUE(loader.Start());
  const std::optional<platform::Message> done = window.WaitTake(std::chrono::seconds(10));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->WParam, 0u);
  EXPECT_EQ(loader.Outcome, ListOutcome::Stopped);
  EXPECT_EQ(loader.Files.GetCount(), 0u);
}

// The window closes (the close button, or SIGTERM, both post WM_CLOSE)
// while a large list is being read: the reading stops instead of running
// to its end, so that the program can end at once.
TEST(ListLoaderTest, ClosingTheWindowStopsTheListBeingRead) {
  test::TempDir dir;
  const std::filesystem::path install = dir / "game";
  std::string list = "<UpdateList>\n";
  for (int i = 0; i < 200000; ++i) {
    list += "<File><FileName>f" + std::to_string(i) + ".dat</FileName><LocalPath>data\\d" +
            std::to_string(i % 100) + "</LocalPath><Length>1</Length></File>\n";
  }
  list += "</UpdateList>\n";
  test::TestHttpServer server;
  server.Serve("/Update.xml", list, 200, "text/xml");
  test::WriteFile(install / "ADImage" / "xxxxx_system.ini",
                  "[UpdateServer]\nserver1=" + server.Url("/Update.xml") + "\n");

  platform::HeadlessDesktop desktop;
  CDuiFrameWnd frame(desktop, desktop, install);
  ASSERT_TRUE(desktop.Create(frame, "Varo更新程序"));
  desktop.Tick();  // the list's download starts
  ASSERT_TRUE(
      desktop.DispatchUntil([&] { return frame.Loader != nullptr; }, std::chrono::minutes(1)));
  desktop.Post({platform::WM_CLOSE, 0, 0});
  ASSERT_TRUE(
      desktop.DispatchUntil([&] { return desktop.IsDestroyed(); }, std::chrono::minutes(1)));
  ASSERT_NE(frame.Loader, nullptr);
  // Waits for the run as it goes, without asking it to stop once more.
  frame.Loader->WaitForEnd();
  EXPECT_EQ(frame.Loader->Outcome, ListOutcome::Stopped);
  EXPECT_TRUE(frame.Loader->UpToDate.empty());
  EXPECT_EQ(frame.Loader->Files.GetCount(), 0u);
}

}  // namespace
}  // namespace varo
