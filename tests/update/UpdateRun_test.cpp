// Whole update runs over a real local HTTP server and a temporary
// installation, driven tick by tick through the headless desktop.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/CDuiFrameWnd.h"
#include "platform/headless/HeadlessDesktop.h"
#include "support/ClientStart.h"
#include "support/FolderLink.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/WholeRun.h"

namespace varo {
namespace {

namespace fs = std::filesystem;
using platform::HeadlessDesktop;
using platform::StartRequest;
// Where windows.h is in (FolderLink.h takes it on Windows), WM_ENDSESSION is
// its macro, of the same value.
#ifndef WM_ENDSESSION
using platform::WM_ENDSESSION;
#endif

// One "File" entry of a served update list.
struct Entry {
  std::string FileName;
  std::string Url;  // a path on the test server
  std::string Length;
  std::string More;  // further child elements, as XML
};

std::string ListXml(const std::vector<Entry>& entries, const test::TestHttpServer& server) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UpdateList>\n";
  for (const Entry& e : entries) {
    xml += "  <File><FileName>" + e.FileName + "</FileName><URL>" + server.Url(e.Url) +
           "</URL><Length>" + e.Length + "</Length>" + e.More + "</File>\n";
  }
  return xml + "</UpdateList>\n";
}

std::string Bytes(std::size_t size, char seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  }
  return data;
}

class UpdateRunTest : public ::testing::Test {
 protected:
  UpdateRunTest() {
    Configure(Server.Url("/Download/Update.xml"));
    test::WriteClient(Install);
  }
  ~UpdateRunTest() override {
    Server.Release();
    Frame.reset();
    for (const fs::path& file : ListFiles) {
      fs::remove(file);
    }
  }

  void Configure(const std::string& url, const std::string& more = {}) {
    test::WriteFile(Install / "ADImage" / "xxxxx_system.ini",
                    "[UpdateServer]\nserver1=" + url + "\n" + more);
  }
  void ServeList(const std::vector<Entry>& entries) {
    Server.Serve("/Download/Update.xml", ListXml(entries, Server), 200, "text/xml");
  }

  void Open() {
    Frame = std::make_unique<CDuiFrameWnd>(Desktop, Desktop, Install.Path());
    ASSERT_TRUE(Desktop.Create(*Frame, "Varo更新程序"));
    ListFiles.push_back(Frame->InetFiles.GetHead()->LocalFile);
  }

  // One tick starts the head job; then messages are handled as they come
  // until its completion has been.
  void RunHeadJob() {
    ASSERT_NE(Frame->InetFiles.GetHead(), nullptr);
    Desktop.Tick();
    MaxRunning = std::max(MaxRunning, Frame->RunningJobs);
    ASSERT_EQ(Frame->RunningJobs, 1u);
    ASSERT_TRUE(Desktop.DispatchUntil([&] { return Frame->Idle(); }));
  }

  // Ticks until the window asks to close, then handles that.
  void TicksUntilClosed(int limit) {
    for (int i = 0; i < limit && Desktop.PendingMessages() == 0; ++i) {
      Desktop.Tick();
    }
    ASSERT_TRUE(Desktop.DispatchOne());
    EXPECT_TRUE(Desktop.IsDestroyed());
  }

  test::TempDir Install;
  test::TestHttpServer Server;
  HeadlessDesktop Desktop;
  std::unique_ptr<CDuiFrameWnd> Frame;
  std::vector<fs::path> ListFiles;
  std::uint32_t MaxRunning = 0;
};

TEST_F(UpdateRunTest, TwoOfThreeFilesDifferAndAreInstalled) {
  const std::string a = Bytes(40000, 'a');
  const std::string c = Bytes(10000, 'c');
  test::WriteFile(Install / "a.dll", "old a");
  test::WriteFile(Install / "b.exe", "current b");
  ServeList({{"a.dll", "/files/a.dll", "40000",
              "<FileDateLow>-1</FileDateLow><FileDateHigh>2147483647</FileDateHigh>"},
             {"b.exe", "/files/b.exe", "9", ""},
             {"c.dat", "/files/data/c.dat", "10000", "<LocalPath>data\\sub</LocalPath>"}});
  Server.Serve("/files/a.dll", a);
  Server.Serve("/files/data/c.dat", c);

  Open();
  const fs::path listFile = Frame->InetFiles.GetHead()->LocalFile;
  RunHeadJob();
  EXPECT_EQ(Desktop.TextsOf("progresslable"),
            (std::vector<std::string>{"正在连接获取服务器列表", "正在连接：更新服务器1",
                                      "获取更新文件列表成功：更新服务器1"}));
  EXPECT_TRUE(Desktop.TextsOf("infolable").size() == 1) << "a list fetch leaves the status line";
  EXPECT_EQ(Frame->FileCount, 2u);
  EXPECT_EQ(Frame->TotalBytes, 50000u);
  EXPECT_EQ(Frame->InetFiles.GetCount(), 2u);
  EXPECT_FALSE(fs::exists(listFile)) << "the list's temporary file is deleted";

  RunHeadJob();
  EXPECT_EQ(Desktop.CurrentText("infolable"), "正在下载文件：a.dll");
  EXPECT_EQ(test::ReadFile(Install / "a.dll"), a);
  EXPECT_EQ(Frame->DownloadedBytes, 40000u);
  EXPECT_EQ(Frame->TotalPercent, 80u);
  Desktop.Tick();  // shows the counters, starts c.dat
  EXPECT_EQ(Desktop.EventsOf("text").back().Text, "正在下载文件：c.dat");
  EXPECT_TRUE(Desktop.CurrentText("progresslable").starts_with("正在下载(2/2) "));
  EXPECT_TRUE(Desktop.CurrentText("progresslable").ends_with(" 总大小48KB"));
  EXPECT_EQ(Desktop.CurrentText("totalprogress"), "80%");
  ASSERT_TRUE(Desktop.DispatchUntil([&] { return Frame->Idle(); }));

  EXPECT_EQ(test::ReadFile(Install / "data" / "sub" / "c.dat"), c);
  EXPECT_EQ(test::ReadFile(Install / "b.exe"), "current b");
  EXPECT_EQ(Server.RequestCount("/files/b.exe"), 0u);
  EXPECT_EQ(Desktop.CurrentText("infolable"), "更新完毕");
  EXPECT_EQ(Desktop.Starts(), std::vector<StartRequest>{test::ClientStart(Install)});
  EXPECT_TRUE(Desktop.EventsOf("box").empty());
  EXPECT_EQ(Frame->TotalPercent, 100u);
  TicksUntilClosed(0);
  EXPECT_FALSE(Desktop.TrayShown());
}

TEST_F(UpdateRunTest, NothingToDownloadEndsThroughTheCheckingSequence) {
  test::WriteFile(Install / "b.exe", "current b");
  ServeList({{"b.exe", "/files/b.exe", "9", ""}});
  Open();
  const fs::path listFile = Frame->InetFiles.GetHead()->LocalFile;
  RunHeadJob();  // the sequence waits for the list at its first step
  EXPECT_EQ(Frame->FileCount, 0u);
  EXPECT_EQ(Frame->InetFiles.GetCount(), 0u);
  EXPECT_FALSE(fs::exists(listFile));
  EXPECT_EQ(Desktop.CurrentText("progresslable"), "获取更新文件列表成功：更新服务器1");
  for (int tick = 1; tick <= 8; ++tick) {
    Desktop.Tick();
    EXPECT_TRUE(Desktop.Starts().empty()) << tick;
  }
  EXPECT_EQ(Desktop.ValuesOf("totalprogress"),
            (std::vector<std::int64_t>{0, 0, 20, 40, 60, 80, 100}));
  EXPECT_EQ(Desktop.CurrentText("progresslable"), "你当前的版本是最新的");
  EXPECT_EQ(Desktop.CurrentText("infolable"), "检测完毕");
  Desktop.Tick();
  EXPECT_EQ(Desktop.Starts(), std::vector<StartRequest>{test::ClientStart(Install)});
  TicksUntilClosed(0);
}

TEST_F(UpdateRunTest, AnAnswerThatIsNoUpdateListTakesTheListFailurePath) {
  struct Case {
    std::string Name;
    std::string Body;
  };
  const std::vector<Case> cases{
      {"HTML page", "<html><body>502 Bad Gateway</body>"},
      {"empty body", ""},
      {"not XML at all", std::string("\x89PNG\r\n\x1a\n\0\0\0", 12)},
      {"truncated list", "<UpdateList><File><FileName>a.dll</FileName>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HeadlessDesktop desktop;
    Server.Serve("/Download/Update.xml", c.Body, 200, "text/html");
    CDuiFrameWnd frame(desktop, desktop, Install.Path());
    desktop.Create(frame, "Varo更新程序");
    const fs::path listFile = frame.InetFiles.GetHead()->LocalFile;
    desktop.Tick();
    ASSERT_TRUE(desktop.DispatchUntil([&] { return frame.Idle(); }));
    EXPECT_FALSE(fs::exists(listFile));
    EXPECT_EQ(frame.FileCount, 0u);
    const auto boxes = desktop.EventsOf("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "取得服务器文件失败, 请选择其他服务器进行尝试");
    EXPECT_EQ(desktop.Starts(), std::vector<StartRequest>{test::ClientStart(Install)});
    EXPECT_TRUE(desktop.TextsOf("infolable") == std::vector<std::string>{"正在检测"})
        << "the checking sequence never finished";
    ASSERT_TRUE(desktop.DispatchOne());
    EXPECT_TRUE(desktop.IsDestroyed());
  }
}

TEST_F(UpdateRunTest, FailedListFetchShowsItsTextThenStartsTheClient) {
  struct Case {
    std::string Name;
    std::string Url;
    std::string Box;
  };
  // Nothing listens any more on the port of a server that has gone.
  const std::string refused = [] {
    const test::TestHttpServer gone;
    return gone.Url("/Download/Update.xml");
  }();
  const std::vector<Case> cases{
      {"not found", Server.Url("/missing.xml"), "取得服务器文件失败, 请选择其他服务器进行尝试"},
      {"not http", "ftp://127.0.0.1/Update.xml", "URL解析错误, 请选择其他服务器进行尝试"},
      {"refused", refused, "连接服务器失败, 请检查网络或联系管理员"},
      {"over 32 MiB", Server.Url("/huge.xml"), "连接服务器失败, 请检查网络或联系管理员"},
  };
  Server.Serve("/huge.xml", "<UpdateList>" + std::string((32u << 20) - 12, ' ') + "</UpdateList>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HeadlessDesktop desktop;
    Configure(c.Url);
    CDuiFrameWnd frame(desktop, desktop, Install.Path());
    desktop.Create(frame, "Varo更新程序");
    const fs::path listFile = frame.InetFiles.GetHead()->LocalFile;
    desktop.Tick();
    ASSERT_TRUE(desktop.DispatchUntil([&] { return frame.Idle(); }));
    const auto boxes = desktop.EventsOf("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Name, "系统提示");
    EXPECT_EQ(boxes[0].Text, c.Box);
    EXPECT_EQ(desktop.Starts(), std::vector<StartRequest>{test::ClientStart(Install)});
    EXPECT_EQ(desktop.PendingMessages(), 1u);
    EXPECT_FALSE(fs::exists(listFile)) << "the temporary file goes on every path";
    EXPECT_EQ(frame.DownloadedBytes, 0u);
  }
  EXPECT_EQ(Server.RequestCount("/huge.xml"), 1u);
  EXPECT_EQ(Server.RequestCount("/missing.xml"), 1u);
}

TEST_F(UpdateRunTest, ASlowListIsWaitedForAndThenUpdates) {
  ServeList({{"a.dll", "/a", "3", ""}});
  Server.Serve("/a", "aaa");
  const std::string list = ListXml({{"a.dll", "/a", "3", ""}}, Server);
  Server.StallBeforeResponse("/Download/Update.xml", list);
  Open();
  Desktop.Tick();
  ASSERT_TRUE(Server.WaitForRequests("/Download/Update.xml", 1));
  for (int tick = 2; tick <= 30; ++tick) {  // six seconds of ticks
    Desktop.Tick();
  }
  EXPECT_TRUE(Desktop.Starts().empty());
  EXPECT_EQ(Desktop.PendingMessages(), 0u);
  EXPECT_NE(Desktop.CurrentText("progresslable"), "你当前的版本是最新的");

  Server.Release();
  ASSERT_TRUE(Desktop.DispatchUntil([&] { return Frame->Idle(); }));
  EXPECT_EQ(Frame->FileCount, 1u);
  RunHeadJob();
  EXPECT_EQ(test::ReadFile(Install / "a.dll"), "aaa");
  EXPECT_EQ(Desktop.CurrentText("infolable"), "更新完毕");
  EXPECT_EQ(Desktop.Starts(), std::vector<StartRequest>{test::ClientStart(Install)});
  TicksUntilClosed(0);
}

TEST_F(UpdateRunTest, AFileThatFailsEndsTheRunWhereverItStands) {
  // Three files; one of them cannot be downloaded (404) or installed (a
  // read-only target), first, in the middle or last.
  // With StartNextAtOnce, the first tick runs the whole list up to the
  // failure; without, one tick starts each job. With it, the files after one
  // whose body arrived whole may have started while that one was put on the
  // disk: they are cancelled, and never installed.
  const std::vector<std::string> names{"a.dll", "b.dll", "c.dll"};
  for (const bool atOnce : {false, true}) {
    for (const bool install : {false, true}) {
      for (std::size_t failing = 0; failing < names.size(); ++failing) {
        SCOPED_TRACE((atOnce ? "at once, " : "on ticks, ") +
                     std::string(install ? "install of " : "download of ") + names[failing]);
        test::TempDir dir;
        test::TestHttpServer server;
        HeadlessDesktop desktop;
        test::WriteFile(dir / "ADImage" / "xxxxx_system.ini",
                        "[UpdateServer]\nserver1=" + server.Url("/Download/Update.xml") + "\n" +
                            (atOnce ? "[Update]\nStartNextAtOnce=1\n" : ""));
        std::vector<Entry> entries;
        for (std::size_t i = 0; i < names.size(); ++i) {
          entries.push_back({names[i], "/" + names[i], "3", "<FileVersion>2.0</FileVersion>"});
          if (i != failing || install) {
            server.Serve("/" + names[i], std::string(3, static_cast<char>('a' + i)));
          }
        }
        if (install) {
          test::WriteFile(dir / names[failing], "old");
          fs::permissions(dir / names[failing],
                          fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
        server.Serve("/Download/Update.xml", ListXml(entries, server), 200, "text/xml");
        CDuiFrameWnd frame(desktop, desktop, dir.Path());
        desktop.Create(frame, "Varo更新程序");
        const std::size_t ticks = atOnce ? 1 : failing + 2;
        for (std::size_t tick = 0; tick < ticks; ++tick) {
          desktop.Tick();
          ASSERT_TRUE(desktop.DispatchUntil([&] { return frame.Idle() || frame.RunFailed; }));
        }
        const auto boxes = desktop.EventsOf("box");
        ASSERT_EQ(boxes.size(), 1u);
        const std::string failure = install ? "安装文件失败 [" + names[failing] + "]"
                                            : "下载文件失败 [" + names[failing] + "], 错误代码 [6]";
        EXPECT_EQ(boxes[0].Text, install ? failure : "可能由于网络原因，" + failure + " ");
        EXPECT_EQ(desktop.CurrentText("progresslable"), failure);
        EXPECT_TRUE(desktop.Starts().empty()) << "the client is not started";
        for (const std::string& text : desktop.TextsOf("infolable")) {
          EXPECT_NE(text, "更新完毕");
        }
        desktop.Tick();  // a tick before the close arrives starts nothing more
        const bool startedEarly = atOnce && install;
        if (!startedEarly) {
          // The close; at once, also the completion of the file after the
          // failed one, which was held ready and is cancelled.
          const std::size_t pending = atOnce && failing + 1 < names.size() ? 2 : 1;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (desktop.PendingMessages() < pending &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          EXPECT_EQ(desktop.PendingMessages(), pending);
        }
        ASSERT_TRUE(desktop.DispatchUntil([&] { return desktop.IsDestroyed(); }));
        frame.InetFiles.RemoveAll();  // as the window's end does: cancelled and waited for
        for (std::size_t i = 0; i < names.size(); ++i) {
          const std::size_t requests = server.RequestCount("/" + names[i]);
          if (i > failing && startedEarly) {
            EXPECT_LE(requests, 1u) << names[i];
            EXPECT_FALSE(fs::exists(dir / names[i])) << names[i];
          } else {
            EXPECT_EQ(requests, i <= failing ? 1u : 0u) << names[i];
          }
        }
        if (install) {
          EXPECT_EQ(test::ReadFile(dir / names[failing]), "old");
          EXPECT_EQ(test::ReadFile(DownloadedFileOf(dir / names[failing])),
                    std::string(3, static_cast<char>('a' + failing)));
        }
      }
    }
  }
}

TEST_F(UpdateRunTest, ListedLengthsAreEnforced) {
  struct Case {
    std::string Name;
    std::string Length;
    std::function<void(test::TestHttpServer&)> Serve;
    std::uintmax_t MostWritten;
  };
  const std::vector<Case> cases{
      {"empty body for 5000 bytes", "5000", [](test::TestHttpServer& s) { s.Serve("/f", ""); }, 0},
      {"4321 bytes without a length for 100000", "100000",
       [](test::TestHttpServer& s) { s.ServeWithoutLength("/f", Bytes(4321, 'x')); }, 4321},
      {"a megabyte for 10 bytes", "10",
       [](test::TestHttpServer& s) { s.Serve("/f", Bytes(1 << 20, 'y')); }, 10},
      {"9 bytes for 10", "10", [](test::TestHttpServer& s) { s.Serve("/f", "123456789"); }, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TempDir dir;
    test::TestHttpServer server;
    HeadlessDesktop desktop;
    test::WriteFile(dir / "ADImage" / "xxxxx_system.ini",
                    "[UpdateServer]\nserver1=" + server.Url("/Download/Update.xml") + "\n");
    test::WriteFile(dir / "game.pak", "old content");
    server.Serve("/Download/Update.xml",
                 ListXml({{"game.pak", "/f", c.Length, "<FileVersion>9</FileVersion>"}}, server),
                 200, "text/xml");
    c.Serve(server);
    CDuiFrameWnd frame(desktop, desktop, dir.Path());
    desktop.Create(frame, "Varo更新程序");
    for (int job = 0; job < 2; ++job) {
      desktop.Tick();
      ASSERT_TRUE(desktop.DispatchUntil([&] { return frame.Idle(); }));
    }
    EXPECT_EQ(desktop.CurrentText("progresslable"), "下载文件失败 [game.pak], 错误代码 [2]");
    EXPECT_EQ(test::ReadFile(dir / "game.pak"), "old content");
    EXPECT_LE(fs::file_size(dir / "game.pak.update"), c.MostWritten);
    EXPECT_TRUE(desktop.Starts().empty());
  }
}

TEST_F(UpdateRunTest, AFileWithTheLongestNameIsUpdated) {
  const std::string name = std::string(246, 'n') + ".dat";  // 250 bytes
  test::WriteFile(Install / name, "old");
  ServeList({{name, "/long", "3", "<FileVersion>2</FileVersion>"}});
  Server.Serve("/long", "new");
  Open();
  RunHeadJob();
  RunHeadJob();
  EXPECT_EQ(test::ReadFile(Install / name), "new");
  EXPECT_TRUE(Desktop.EventsOf("box").empty());
  EXPECT_EQ(Desktop.CurrentText("infolable"), "更新完毕");
  EXPECT_EQ(std::distance(fs::directory_iterator(Install.Path()), fs::directory_iterator{}), 3)
      << "the file, the client and ADImage, no side file left";
}

// A listed file may carry the name of another entry's side file or resume
// record ("<name>.update", "<name>.resume"): that entry then downloads into
// a side file of another name, and neither file is overwritten or removed.
TEST_F(UpdateRunTest, FilesNamedLikeAnotherEntrysSideFileStayWhole) {
  test::WriteFile(Install / "a.pak.update", "listed, current");
  test::WriteFile(Install / "a.pak", "old a");
  test::WriteFile(Install / "b.pak", "old b");
  const std::string stale = "<FileVersion>2</FileVersion>";
  ServeList({{"a.pak.update", "/a-update", "15", ""},
             {"a.pak", "/a", "5", stale},
             {"b.pak.resume", "/b-resume", "8", stale},
             {"b.pak", "/b", "5", stale}});
  Server.Serve("/a", "new a");
  Server.Serve("/b-resume", "b record");
  Server.Serve("/b", "new b");
  Open();
  RunHeadJob();
  ASSERT_EQ(Frame->InetFiles.GetCount() + Frame->UpdateFiles.GetCount(), 3u)
      << "queued, as jobs or as entries whose jobs come later";
  for (int file = 0; file < 3; ++file) {
    RunHeadJob();
  }
  EXPECT_EQ(Desktop.CurrentText("infolable"), "更新完毕");
  EXPECT_TRUE(Desktop.EventsOf("box").empty());
  EXPECT_EQ(Server.RequestCount("/a-update"), 0u);
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(Install.Path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"ADImage", "Tandrel.exe", "a.pak", "a.pak.update",
                                          "b.pak", "b.pak.resume"}))
      << "no side file left";
  EXPECT_EQ(test::ReadFile(Install / "a.pak.update"), "listed, current");
  EXPECT_EQ(test::ReadFile(Install / "a.pak"), "new a");
  EXPECT_EQ(test::ReadFile(Install / "b.pak.resume"), "b record");
  EXPECT_EQ(test::ReadFile(Install / "b.pak"), "new b");
}

TEST_F(UpdateRunTest, CloseButtonDuringADownloadCancelsAndWaits) {
  const std::string big = Bytes(200000, 'z');
  ServeList({{"big.pak", "/big", "200000", ""}});
  Server.StallAfter("/big", big, 51200);  // 50 whole chunks
  Open();
  RunHeadJob();
  Desktop.Tick();
  ASSERT_TRUE(Desktop.DispatchUntil([&] { return Frame->DownloadedBytes >= 51200; },
                                    std::chrono::seconds(3)))
      << Frame->DownloadedBytes;
  Frame->Notify("click", *Desktop.FindControl("closebtn"));
  ASSERT_TRUE(Desktop.DispatchUntil([&] { return Desktop.IsDestroyed(); }));
  CInetFile* job = Frame->InetFiles.GetHead();
  ASSERT_NE(job, nullptr);
  const auto before = std::chrono::steady_clock::now();
  Frame.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_TRUE(Desktop.Starts().empty());
  EXPECT_FALSE(fs::exists(Install / "big.pak"));
  EXPECT_EQ(fs::file_size(Install / "big.pak.update"), 51200u) << "the partial download stays";
}

// The desktop session ends during a download: the system may end the
// process as soon as the message is handled, so the transfer stops, the
// partial file and its resume record stay, and the log's last line is on
// the disk before the handler returns. A session end that was called off
// changes nothing.
TEST_F(UpdateRunTest, TheSessionEndingDuringADownloadLeavesWhatAResumeNeeds) {
  const std::string big = Bytes(200000, 'z');
  ServeList({{"big.pak", "/big", "200000", "<FileVersion>2</FileVersion>"}});
  Server.StallAfter("/big", big, 51200);
  Open();
  RunHeadJob();
  Desktop.Tick();
  ASSERT_TRUE(Desktop.DispatchUntil([&] { return Frame->DownloadedBytes >= 51200; },
                                    std::chrono::seconds(3)))
      << Frame->DownloadedBytes;
  Frame->HandleMessage(WM_ENDSESSION, 0, 0);  // called off
  EXPECT_FALSE(Desktop.IsDestroyed());
  EXPECT_EQ(Frame->InetFiles.GetCount(), 1u);

  const auto before = std::chrono::steady_clock::now();
  Frame->HandleMessage(WM_ENDSESSION, 1, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_TRUE(Desktop.IsDestroyed());
  EXPECT_EQ(Frame->InetFiles.GetCount(), 0u) << "no transfer outlives the handler";
  const std::string log = test::ReadFile(Install / "ADImage" / "update.log");
  EXPECT_NE(log.find("run ended: the desktop session ended (sign-out or shutdown)\n",
                     log.rfind('\n', log.size() - 2)),
            std::string::npos)
      << log;
  EXPECT_EQ(fs::file_size(Install / "big.pak.update"), 51200u) << "the partial download stays";
  EXPECT_TRUE(fs::exists(Install / "big.pak.resume"));
  EXPECT_FALSE(fs::exists(Install / "big.pak"));
  EXPECT_TRUE(Desktop.Starts().empty());
}

TEST_F(UpdateRunTest, ErrorBoxKeepsTicksAndProgressFlowingButHoldsTheRun) {
  // The list fetch fails; while its box is open, ticks and progress go on,
  // but nothing ends the run behind it: the client starts once, after it.
  Configure(Server.Url("/missing.xml"));
  Open();
  CInetFile other;
  other.ExpectedLength = 10;
  other.BytesReceived = 5;
  Desktop.BoxHandler = [&](const std::string&) {
    Frame->HandleMessage(WM_INETFILE_PROGRESS, (2u << 16) | 5u,
                         reinterpret_cast<std::intptr_t>(&other));
    for (int i = 0; i < 30; ++i) {
      Desktop.Tick();
    }
    EXPECT_TRUE(Desktop.Starts().empty()) << "nothing starts behind the box";
    EXPECT_EQ(Desktop.PendingMessages(), 0u) << "the window stays while the box is open";
  };
  RunHeadJob();
  EXPECT_EQ(Frame->FilePercent, 50u);
  EXPECT_EQ(Desktop.Starts(), std::vector<StartRequest>{test::ClientStart(Install)});
  for (int i = 0; i < 30; ++i) {
    Desktop.Tick();  // before the close arrives
  }
  EXPECT_EQ(Desktop.Starts(), std::vector<StartRequest>{test::ClientStart(Install)})
      << "started once only";
  EXPECT_EQ(Desktop.PendingMessages(), 1u);
}

// The client is the installation's, started there, at most once: a listed
// client marked to run is that start, with its parameters; a client found
// only in the caller's folder is none; a missing one is logged as missing;
// a start with other rights than asked is logged.
TEST(ClientStartTest, TheInstallationsClientStartsThereOnce) {
  const struct {
    const char* What;
    bool InInstallation;
    bool ListedToRun;
    std::string Note;  // what the shell says of the start
  } cases[] = {
      {"in the installation", true, false, ""},
      {"only in the caller's folder", false, false, ""},
      {"listed to run", true, true, ""},
      {"listed to run, new", false, true, ""},
      {"started with the updater's rights", true, false, "runs with the updater's rights"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    test::WholeRun run;
    test::TempDir caller;
    test::WriteFile(caller / "Tandrel.exe", "another client");
    const fs::path before = fs::current_path();
    fs::current_path(caller.Path());
    if (!c.InInstallation) {
      fs::remove(run.Install / "Tandrel.exe");
    }
    run.Server.Serve("/client", "new");
    std::string list = "<UpdateList>";
    if (c.ListedToRun) {
      list += "<File><FileName>Tandrel.exe</FileName><FileDateHigh>2000000000</FileDateHigh><URL>" +
              run.Server.Url("/client") +
              "</URL><Length>3</Length><Execute>YES</Execute><ExecutePar>-x 1</ExecutePar></File>";
    }
    list += "</UpdateList>";
    platform::HeadlessDesktop* shell = nullptr;
    run.Run(list, [&](platform::HeadlessDesktop& desktop) {
      desktop.StartNote = c.Note;
      shell = &desktop;
    });
    fs::current_path(before);
    ASSERT_NE(shell, nullptr);
    EXPECT_TRUE(run.Boxes.empty());
    const std::string log = test::ReadFile(run.Install / "ADImage" / "update.log");
    const std::string client = PathToUtf8(run.Install / "Tandrel.exe");
    if (c.InInstallation || c.ListedToRun) {
      EXPECT_EQ(run.Desktop->Starts(), std::vector<StartRequest>{test::ClientStart(
                                           run.Install, c.ListedToRun ? "-x 1" : "")});
      EXPECT_NE(log.find("starting the client " + client), std::string::npos) << log;
    } else {
      EXPECT_TRUE(run.Desktop->Starts().empty());
      EXPECT_NE(log.find("the client is missing: " + client), std::string::npos) << log;
      EXPECT_EQ(log.find("starting the client"), std::string::npos) << log;
    }
    if (!c.Note.empty()) {
      EXPECT_NE(log.find("the client " + c.Note), std::string::npos) << log;
    }
  }
}

TEST_F(UpdateRunTest, StartedAndRegisteredFilesAndTheirModes) {
  fs::create_directories(Install / "Program Files");
  test::WriteFile(Install / "Tandrel.exe", "old client");
  fs::permissions(Install / "Tandrel.exe", static_cast<fs::perms>(0750));
  ServeList({{"tool.exe", "/tool", "4",
              "<LocalPath>Program Files</LocalPath><Execute>yes</Execute>"
              "<ExecutePar>--quiet 1</ExecutePar><Register>YES</Register>"},
             {"Tandrel.exe", "/client", "10", "<FileVersion>2.0</FileVersion>"},
             {"data.pak", "/data", "4", ""}});
  Server.Serve("/tool", "tool");
  Server.Serve("/client", "new client");
  Server.Serve("/data", "data");
  Open();
  for (int job = 0; job < 4; ++job) {
    RunHeadJob();
  }
  const fs::path tool = Install / "Program Files" / "tool.exe";
  EXPECT_EQ(test::ReadFile(tool), "tool");
  EXPECT_EQ(test::ReadFile(Install / "Tandrel.exe"), "new client");
#ifndef _WIN32
  // Permission bits are POSIX's; Windows files have none to check.
  const auto mode = [](const fs::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(tool), 0755u) << "a new file to execute";
  EXPECT_EQ(mode(Install / "Tandrel.exe"), 0750u) << "a replacement keeps its modes";
  EXPECT_EQ(mode(Install / "data.pak"), 0644u) << "a new file of data";
#endif
  const std::string path = tool.string();
  EXPECT_EQ(Desktop.Starts(),
            (std::vector<StartRequest>{{path, "--quiet 1", ""},
                                       {"regsvr32", "/s \"" + path + "\"", "", true},
                                       test::ClientStart(Install)}));
  EXPECT_EQ(Desktop.CurrentText("infolable"), "更新完毕");
}

TEST_F(UpdateRunTest, FiveFilesRunOneAtATimeInListOrder) {
  std::vector<Entry> entries;
  for (char name = 'a'; name <= 'e'; ++name) {
    const std::string file = std::string(1, name) + ".dat";
    entries.push_back({file, "/f/" + file, "2000", ""});
    Server.Serve("/f/" + file, Bytes(2000, name));
  }
  ServeList(entries);
  Open();
  for (int job = 0; job < 6; ++job) {
    RunHeadJob();
    // A further tick while nothing runs never starts two at once.
  }
  EXPECT_EQ(MaxRunning, 1u);
  std::vector<std::string> order;
  for (const auto& request : Server.Requests()) {
    order.push_back(request.Path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/Download/Update.xml", "/f/a.dat", "/f/b.dat",
                                             "/f/c.dat", "/f/d.dat", "/f/e.dat"}));
  EXPECT_EQ(Desktop.Starts(), std::vector<StartRequest>{test::ClientStart(Install)});
}

// Five files, started on the ticks or, with StartNextAtOnce, each as soon as
// the body of the one before has arrived: the same downloads in the same
// order, one at a time, with the same texts; only the ticks they need
// differ. A server that keeps connections serves the list and every file
// over one.
TEST_F(UpdateRunTest, NextFileStartsOnTheTickOrAtOnceAsConfigured) {
  const struct {
    const char* Name;
    const char* Config;
    bool AtOnce;
  } cases[] = {
      {"not set", "", false},
      {"0", "[Update]\nStartNextAtOnce=0\n", false},
      {"1", "[Update]\nStartNextAtOnce=1\n", true},
  };
  const std::vector<std::string> names{"a.dat", "b.dat", "c.dat", "d.dat", "e.dat"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TempDir dir;
    test::TestHttpServer server(test::TestHttpServer::Transport::Plain,
                                test::TestHttpServer::Connections::KeptAlive);
    HeadlessDesktop desktop;
    test::WriteFile(
        dir / "ADImage" / "xxxxx_system.ini",
        "[UpdateServer]\nserver1=" + server.Url("/Download/Update.xml") + "\n" + c.Config);
    std::vector<Entry> entries;
    for (const std::string& name : names) {
      entries.push_back({name, "/f/" + name, "2000", ""});
      server.Serve("/f/" + name, Bytes(2000, name[0]));
    }
    server.Serve("/Download/Update.xml", ListXml(entries, server), 200, "text/xml");
    test::WriteClient(dir);
    CDuiFrameWnd frame(desktop, desktop, dir.Path());
    ASSERT_TRUE(desktop.Create(frame, "Varo更新程序"));

    // Every message until nothing runs, then a tick and the same again, as
    // long as jobs wait. With the setting, the list is asked for before
    // any tick, and everything after it follows on its own.
    int ticks = 0;
    std::uint32_t maxRunning = 0;
    const auto dispatchUntilIdle = [&] {
      return desktop.DispatchUntil([&] {
        maxRunning = std::max(maxRunning, frame.RunningJobs);
        return frame.Idle();
      });
    };
    ASSERT_TRUE(dispatchUntilIdle());
    while (frame.InetFiles.GetCount() > 0 && ticks < 20) {
      desktop.Tick();
      ++ticks;
      ASSERT_TRUE(dispatchUntilIdle());
    }
    EXPECT_EQ(ticks, c.AtOnce ? 0 : 1 + static_cast<int>(names.size()));
    // With the setting, a file's transfer starts once the body of the one
    // before has arrived, while that one is put on the disk (its completion
    // is posted after that notice, so two run then at least; more when the
    // disk is slow); the one connection shows that no two transfers
    // overlapped.
    if (c.AtOnce) {
      EXPECT_GE(maxRunning, 2u);
      EXPECT_LE(maxRunning, frame.MaxRunningJobs);
    } else {
      EXPECT_EQ(maxRunning, 1u);
    }

    std::vector<std::string> order;
    std::set<int> connections;
    for (const auto& request : server.Requests()) {
      order.push_back(request.Path);
      connections.insert(request.ClientPort);
    }
#ifndef _WIN32
    // The Windows tests' server closes every connection after one request.
    EXPECT_EQ(connections.size(), 1u);
#endif
    std::vector<std::string> expectedOrder{"/Download/Update.xml"};
    // Without the setting the first tick finds nothing fetched yet; with
    // it, the whole run is over before that tick.
    std::vector<std::string> expectedTexts;
    if (!c.AtOnce) {
      expectedTexts.emplace_back("正在检测");
    }
    for (const std::string& name : names) {
      expectedOrder.push_back("/f/" + name);
      expectedTexts.push_back("正在下载文件：" + name);
      EXPECT_EQ(test::ReadFile(dir / name), Bytes(2000, name[0]));
    }
    expectedTexts.emplace_back("更新完毕");
    EXPECT_EQ(order, expectedOrder);
    EXPECT_EQ(desktop.TextsOf("infolable"), expectedTexts);
    EXPECT_EQ(frame.FileCount, 5u);
    EXPECT_EQ(frame.DownloadedBytes, 10000u);
    EXPECT_EQ(frame.TotalPercent, 100u);
    EXPECT_EQ(desktop.Starts(), std::vector<StartRequest>{test::ClientStart(dir)});
    EXPECT_TRUE(desktop.EventsOf("box").empty());
    EXPECT_EQ(desktop.PendingMessages(), 1u) << "the close";
    ASSERT_TRUE(desktop.DispatchOne());
    EXPECT_TRUE(desktop.IsDestroyed());
  }
}

// With StartNextAtOnce, a whole body and a completion handled after the
// close button was clicked, but before the window has closed, start nothing
// more: the file that was made ready meanwhile is never let go.
TEST_F(UpdateRunTest, CloseButtonStopsTheStartAtOnce) {
  Configure(Server.Url("/Download/Update.xml"), "[Update]\nStartNextAtOnce=1\n");
  ServeList(
      {{"a.dat", "/a", "3000", ""}, {"b.dat", "/b", "3000", ""}, {"c.dat", "/c", "3000", ""}});
  Server.Serve("/a", Bytes(3000, 'a'));
  Server.Serve("/b", Bytes(3000, 'b'));
  Server.Serve("/c", Bytes(3000, 'c'));
  Open();
  Desktop.Tick();
  // Every chunk of a and b has been handled: b's whole body and its
  // completion come next, and a's completion unless it has been handled.
  ASSERT_TRUE(Desktop.DispatchUntil([&] { return Frame->DownloadedBytes == 6000; }));
  const std::size_t left = Frame->InetFiles.GetHead()->FileName == "a.dat" ? 3 : 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Desktop.PendingMessages() < left && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(Desktop.PendingMessages(), left);
  Frame->Notify("click", *Desktop.FindControl("closebtn"));
  for (std::size_t i = 0; i < left; ++i) {
    ASSERT_TRUE(Desktop.DispatchOne());
  }
  EXPECT_EQ(test::ReadFile(Install / "b.dat"), Bytes(3000, 'b'));
  // c was started held while b was on the wire.
  ASSERT_NE(Frame->InetFiles.GetHead(), nullptr);
  EXPECT_TRUE(Frame->InetFiles.GetHead()->IsHeld()) << "c is not released";
  EXPECT_EQ(Frame->RunningJobs, 1u);
  ASSERT_TRUE(Desktop.DispatchOne());  // the close
  EXPECT_TRUE(Desktop.IsDestroyed());
  Frame.reset();
  EXPECT_EQ(Server.RequestCount("/c"), 0u);
  EXPECT_FALSE(fs::exists(Install / "c.dat"));
  EXPECT_TRUE(Desktop.Starts().empty());
}

TEST_F(UpdateRunTest, SizesAndPercentagesPast4GiB) {
  // A file 100 KiB past 4 GiB, then one of 5 GiB: with 32-bit counters the
  // first would count as 100 KiB long and the run as 5 GiB + 100 KiB.
  constexpr std::uint64_t kFirst = (std::uint64_t{1} << 32) + 102400;
  constexpr std::uint64_t kSecond = std::uint64_t{5} << 30;
  ServeList({{"huge.pak", "/huge", std::to_string(kFirst), ""},
             {"bigger.pak", "/bigger", std::to_string(kSecond), ""}});
  Server.ServeCutShort("/huge", Bytes(51200, 'h'), kFirst);
  Open();
  RunHeadJob();
  EXPECT_EQ(Frame->FileCount, 2u);
  EXPECT_EQ(Frame->TotalBytes, kFirst + kSecond);

  Desktop.Tick();
  ASSERT_TRUE(Desktop.DispatchUntil([&] { return Frame->DownloadedBytes >= 51200; }));
  CInetFile* job = Frame->InetFiles.GetHead();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->ExpectedLength, kFirst);
  Desktop.Tick();
  EXPECT_EQ(Desktop.CurrentText("progresslable"),
            "正在下载(1/2) 0KB/秒 总大小" + std::to_string((kFirst + kSecond) / 1024) + "KB");
  EXPECT_EQ(Desktop.CurrentText("eachprogress"), "0%");
  EXPECT_EQ(Desktop.CurrentText("totalprogress"), "0%");

  // Half of the first file, then all of it: the percentages follow.
  job->BytesReceived = kFirst / 2;
  Frame->DownloadedBytes = kFirst / 2 - 1024;
  Frame->HandleMessage(WM_INETFILE_PROGRESS, (2u << 16) | 1024u,
                       reinterpret_cast<std::intptr_t>(job));
  EXPECT_EQ(Frame->FilePercent, 50u);
  EXPECT_EQ(Frame->TotalPercent, kFirst / 2 * 100 / (kFirst + kSecond));
  ASSERT_TRUE(Desktop.DispatchUntil([&] { return Frame->Idle(); }));
  EXPECT_FALSE(fs::exists(Install / "huge.pak")) << "a short body is never installed";
}

// A folder of the installation that the list's check found in place is
// swapped for a link to a folder outside before the file is written, or
// after it was written and before it is put in place (with a side file
// planted outside): the run fails on that file, and nothing outside is
// written, renamed or deleted.
TEST_F(UpdateRunTest, AFolderSwappedForALinkDuringTheRunIsNeverWrittenThrough) {
  for (const bool afterTheBody : {false, true}) {
    SCOPED_TRACE(afterTheBody ? "swapped before the install" : "swapped before the download");
    test::TempDir install;
    test::TempDir outside;
    HeadlessDesktop desktop;
    test::WriteFile(install / "ADImage" / "xxxxx_system.ini",
                    "[UpdateServer]\nserver1=" + Server.Url("/Download/Update.xml") + "\n");
    fs::create_directories(install / "data");
    test::WriteFile(outside / "keep.txt", "keep");
    Server.Serve("/f.dat", "new");
    ServeList({{"data\\f.dat", "/f.dat", "3", ""}});
    CDuiFrameWnd frame(desktop, desktop, install.Path());
    ASSERT_TRUE(desktop.Create(frame, "Varo更新程序"));
    ListFiles.push_back(frame.InetFiles.GetHead()->LocalFile);
    desktop.Tick();
    ASSERT_TRUE(desktop.DispatchUntil([&] { return frame.Idle(); }));
    CInetFile* const job = frame.InetFiles.GetHead();
    ASSERT_TRUE(job != nullptr && job->Kind == kInetFileData);
    if (afterTheBody) {
      desktop.Tick();
      ASSERT_TRUE(desktop.DispatchUntil([&] { return job->BodyArrived; }));
      test::WriteFile(outside / "f.dat.update", "planted");
    }
    if (!test::SwapForLink(install / "data", outside.Path())) {
      GTEST_SKIP() << test::kNoFolderLinks;
    }
    if (!afterTheBody) {
      desktop.Tick();
    }
    ASSERT_TRUE(desktop.DispatchUntil([&] { return frame.Idle(); }));

    const auto boxes = desktop.EventsOf("box");
    EXPECT_EQ(boxes.size(), 1u);
    if (!boxes.empty()) {
      EXPECT_NE(boxes[0].Text.find(afterTheBody ? "安装文件失败" : "错误代码 [7]"),
                std::string::npos)
          << boxes[0].Text;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside.Path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected =
        afterTheBody ? std::vector<std::string>{"f.dat.update", "keep.txt"}
                     : std::vector<std::string>{"keep.txt"};
    EXPECT_EQ(names, expected);
    if (afterTheBody) {
      EXPECT_EQ(test::ReadFile(outside / "f.dat.update"), "planted");
    }
    EXPECT_TRUE(desktop.Starts().empty()) << "the client is not started";
  }
}

}  // namespace
}  // namespace varo
