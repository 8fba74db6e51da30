#include "transfer/CInetFile.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include "windows/Links.h"
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/Utf8Path.h"
#include "platform/Crypto.h"
#include "platform/MessageQueue.h"
#include "platform/SystemBoot.h"
#include "support/FolderLink.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "transfer/ResumeRecord.h"

namespace varo {
namespace {

using namespace std::chrono_literals;
using test::TestHttpServer;

const char* const kDefaultText = "连接服务器失败, 请检查网络或联系管理员";

// A record as a run in this start of the system writes it.
ResumeRecord RecordOf(std::string url, std::uint64_t length, std::string validator,
                      std::uint64_t durable = 0) {
  return {std::move(url), length, std::move(validator), platform::CurrentBoot(), durable};
}

std::string Bytes(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  }
  return text;
}

// What one run told its window.
struct Report {
  // The bytes each progress notification brought (TakeProgress as the
  // window calls it on each).
  std::vector<std::uint32_t> Chunks;
  bool Received = false;              // the whole body was announced
  std::optional<std::uint32_t> Code;  // the low word of the completion

  std::uint32_t Total() const { return std::accumulate(Chunks.begin(), Chunks.end(), 0u); }
};

// A job that lets a test wait for its run to end without any notification.
// As the most derived class, it ends its run before its type unwinds.
class ObservedJob : public CInetFile {
 public:
  ObservedJob() = default;
  ObservedJob(const ObservedJob&) = delete;
  ObservedJob& operator=(const ObservedJob&) = delete;
  ~ObservedJob() override {
    Cancel();
    StopThread();
  }
  bool WaitUntilIdle() const { return IdleEvent.WaitFor(10s); }
};

class InetFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<ObservedJob> NewJob(const std::string& url, const std::filesystem::path& local,
                                      std::int32_t kind = kInetFileData) {
    auto job = std::make_unique<ObservedJob>();
    job->StatusCallback = true;
    job->Kind = kind;
    job->URL = url;
    job->LocalFile = local;
    job->NotifyWindow = &Queue;
    return job;
  }

  // Takes the notifications of job's run from the queue up to its
  // completion, checking that each names the job and its kind.
  Report WaitForCompletion(CInetFile& job) {
    Report report;
    while (auto message = Queue.WaitTake(10s)) {
      EXPECT_EQ(message->LParam, reinterpret_cast<std::intptr_t>(&job));
      EXPECT_EQ(message->WParam >> 16, static_cast<std::uint32_t>(job.Kind) & 0xFFFFu);
      const auto low = static_cast<std::uint32_t>(message->WParam & 0xFFFFu);
      if (message->Id == WM_INETFILE_PROGRESS) {
        EXPECT_FALSE(report.Received) << "progress after the whole body";
        EXPECT_EQ(low, 0u);
        const std::uint64_t bytes = job.TakeProgress();
        if (bytes > 0) {
          report.Chunks.push_back(static_cast<std::uint32_t>(bytes));
        }
      } else if (message->Id == WM_INETFILE_RECEIVED) {
        EXPECT_FALSE(report.Received) << "a second whole body";
        EXPECT_EQ(job.Kind, kInetFileData);
        EXPECT_EQ(low, 0u);
        report.Received = true;
      } else if (message->Id == WM_INETFILE_COMPLETE) {
        report.Code = low;
        // Every file that arrives whole is announced before it is put on the disk.
        if (low == INETFILE_OK) {
          EXPECT_EQ(report.Received, job.Kind == kInetFileData);
        }
        return report;
      } else {
        ADD_FAILURE() << "unexpected message " << message->Id;
      }
    }
    ADD_FAILURE() << "no completion";
    return report;
  }

  Report Fetch(CInetFile& job) {
    EXPECT_TRUE(job.Start());
    return WaitForCompletion(job);
  }

  // Deletes the job and checks that its run posted nothing after the
  // completion that was taken.
  void Delete(std::unique_ptr<ObservedJob>& job) {
    job.reset();
    EXPECT_EQ(Queue.Size(), 0u) << "notifications after the completion";
  }

  test::TempDir Dir;
  TestHttpServer Server;
  platform::MessageQueue Queue;
};

struct ResponseCase {
  const char* Name;
  // Sets the server up; returns the URL to fetch.
  std::function<std::string(TestHttpServer&)> Prepare;
  std::uint32_t Code;
  std::optional<std::string> File;  // the target's content afterwards; none: no file
  std::vector<std::uint32_t> Chunks;
};

TEST_F(InetFileTest, OutcomesOfResponses) {
  const std::string body2500 = Bytes(2500);
  const std::string body5000 = Bytes(5000);
  const std::vector<ResponseCase> cases{
      {"2500 bytes",
       [&](TestHttpServer& s) {
         s.Serve("/a.dat", body2500);
         return s.Url("/a.dat");
       },
       INETFILE_OK,
       body2500,
       {1024, 1024, 452}},
      {"empty body",
       [](TestHttpServer& s) {
         s.Serve("/empty", "");
         return s.Url("/empty");
       },
       INETFILE_OK,
       "",
       {}},
      {"exactly one chunk",
       [&](TestHttpServer& s) {
         s.Serve("/k", body2500.substr(0, 1024));
         return s.Url("/k");
       },
       INETFILE_OK,
       body2500.substr(0, 1024),
       {1024}},
      {"404",
       [](TestHttpServer& s) {
         s.Serve("/missing", "not here", 404);
         return s.Url("/missing");
       },
       INETFILE_ERR_GET_FILE,
       std::nullopt,
       {}},
      {"500",
       [](TestHttpServer& s) {
         s.Serve("/broken", "oops", 500);
         return s.Url("/broken");
       },
       INETFILE_ERR_GET_FILE,
       std::nullopt,
       {}},
      {"203 is not 200",
       [](TestHttpServer& s) {
         s.Serve("/other", "body", 203);
         return s.Url("/other");
       },
       INETFILE_ERR_GET_FILE,
       std::nullopt,
       {}},
      {"redirect to a 200; the redirection's own body is not kept",
       [&](TestHttpServer& s) {
         s.Serve("/target", body2500);
         s.Redirect("/moved", "/target", 302, "moved elsewhere");
         s.Redirect("/old", s.Url("/moved"), 301);
         return s.Url("/old");
       },
       INETFILE_OK,
       body2500,
       {1024, 1024, 452}},
      {"redirect to a 404",
       [](TestHttpServer& s) {
         s.Redirect("/gone", "/nowhere");
         return s.Url("/gone");
       },
       INETFILE_ERR_GET_FILE,
       std::nullopt,
       {}},
      {"body shorter than its Content-Length; whole chunks stay",
       [&](TestHttpServer& s) {
         s.ServeCutShort("/short", body5000.substr(0, 3000), 5000);
         return s.Url("/short");
       },
       INETFILE_ERR_SERVER_REFUSED,
       body5000.substr(0, 2048),
       {1024, 1024}},
      {"blanks and Chinese letters in the path",
       [&](TestHttpServer& s) {
         s.Serve("/a b/更新.dat", body2500);
         return s.Url("/a b/更新.dat");
       },
       INETFILE_OK,
       body2500,
       {1024, 1024, 452}},
      {"refused connection",
       [](TestHttpServer&) {
         int port = 0;
         {
           TestHttpServer closed;
           port = closed.Port();
         }
         return "http://127.0.0.1:" + std::to_string(port) + "/x";
       },
       INETFILE_ERR_SERVER_REFUSED,
       std::nullopt,
       {}},
      {"unresolvable host",
       [](TestHttpServer&) { return std::string("http://no-such-host.invalid/x"); },
       INETFILE_ERR_SERVER_REFUSED,
       std::nullopt,
       {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Name);
    TestHttpServer server;
    const auto local = Dir / "data" / row.Name;
    auto job = NewJob(row.Prepare(server), local);
    const Report report = Fetch(*job);
    EXPECT_EQ(report.Code, row.Code);
    EXPECT_EQ(report.Total(), std::accumulate(row.Chunks.begin(), row.Chunks.end(), 0u));
    EXPECT_EQ(report.Received, row.Code == INETFILE_OK) << "only a whole body is announced";
    const auto target = std::filesystem::path(local) += ".update";
    if (row.File) {
      ASSERT_TRUE(std::filesystem::exists(target));
      EXPECT_EQ(test::ReadFile(target), *row.File);
      EXPECT_EQ(job->BytesReceived.load(), row.File->size());
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_EQ(job->GetErrorText(), row.Code == INETFILE_ERR_GET_FILE
                                       ? CInetFile::TextOf(INETFILE_ERR_GET_FILE)
                                       : kDefaultText);
    Delete(job);
  }
}

TEST_F(InetFileTest, UrlsThatAreNotHttpNeverConnect) {
  for (const std::string& url :
       {Server.Url("/x").replace(0, 4, "ftp"), Server.Url("/x").replace(0, 4, "file"),
        std::string("http//127.0.0.1:") + std::to_string(Server.Port()) + "/x",
        std::string("http://"), std::string(""), std::string("/x")}) {
    SCOPED_TRACE(url);
    auto job = NewJob(url, Dir / "u.dat");
    const Report report = Fetch(*job);
    EXPECT_EQ(report.Code, INETFILE_ERR_URL);
    EXPECT_TRUE(report.Chunks.empty());
    EXPECT_EQ(job->GetErrorText(), "URL解析错误, 请选择其他服务器进行尝试");
    EXPECT_FALSE(std::filesystem::exists(Dir / "u.dat.update"));
    Delete(job);
  }
  EXPECT_TRUE(Server.Requests().empty());
}

TEST_F(InetFileTest, LargeBodyInOddBlocksComesInFullChunks) {
  const std::string body = Bytes(300'000 + 77);
  Server.ServeInBlocks("/big", body, {1, 1500, 3, 4096, 999, 17'000, 1023});
  auto job = NewJob(Server.Url("/big"), Dir / "big.dat");
  const Report report = Fetch(*job);
  EXPECT_EQ(report.Code, INETFILE_OK);
  ASSERT_FALSE(report.Chunks.empty());
  EXPECT_EQ(report.Total(), body.size());
  EXPECT_EQ(job->BytesReceived.load(), body.size());
  EXPECT_EQ(test::ReadFile(Dir / "big.dat.update"), body);
  Delete(job);
}

TEST_F(InetFileTest, TargetNameAndKindInTheNotifications) {
  struct {
    std::int32_t Kind;
    const char* Written;
  } const rows[]{
      {kInetFileList, "list.xml"}, {kInetFileData, "list.xml.update"}, {0x10002, "list.xml"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Kind);
    TestHttpServer server;
    test::TempDir dir;
    server.Serve("/f", "content");
    auto job = NewJob(server.Url("/f"), dir / "list.xml", row.Kind);
    const Report report = Fetch(*job);  // checks the high words against Kind & 0xFFFF
    EXPECT_EQ(report.Code, INETFILE_OK);
    EXPECT_EQ(report.Chunks, std::vector<std::uint32_t>{7});
    EXPECT_EQ(test::ReadFile(dir / row.Written), "content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
    Delete(job);
  }
}

TEST_F(InetFileTest, TheSideFileIsMadeAfreshWhateverStandsAtItsName) {
  // Links to a file outside, and a FIFO that would block a writer for ever.
  const std::filesystem::path victim = Dir / "outside.dat";
  const std::filesystem::path target = Dir / "game" / "a.dll";
  const std::filesystem::path side = DownloadedFileOf(target);
  std::filesystem::create_directories(target.parent_path());
  // Each plant returns false where the system cannot make it.
  const auto symlink = [&](const std::filesystem::path& to) {
#ifdef _WIN32
    return test::MakeSymbolicLink(side, to, false);
#else
    std::filesystem::create_symlink(to, side);
    return true;
#endif
  };
  const std::vector<std::pair<std::string, std::function<bool()>>> plants{
      {"symbolic link", [&] { return symlink(victim); }},
      {"hard link",
       [&] {
         std::filesystem::create_hard_link(victim, side);
         return true;
       }},
      {"dangling link", [&] { return symlink(Dir / "nowhere"); }},
#ifndef _WIN32
      {"FIFO", [&] { return ::mkfifo(side.c_str(), 0644) == 0; }},
#endif
      {"earlier partial file",
       [&] {
         test::WriteFile(side, "partial partial partial");
         return true;
       }},
  };
  Server.Serve("/new", "new content");
  bool linksMissing = false;
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    test::WriteFile(victim, "not ours");
    std::filesystem::remove(side);
    if (!plant()) {
#ifdef _WIN32
      linksMissing = true;
      continue;
#else
      FAIL() << "cannot plant " << name;
#endif
    }
    auto job = NewJob(Server.Url("/new"), target);
    EXPECT_EQ(Fetch(*job).Code, INETFILE_OK);
    EXPECT_EQ(test::ReadFile(victim), "not ours");
    EXPECT_FALSE(std::filesystem::exists(Dir / "nowhere"));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(side)));
    EXPECT_EQ(std::filesystem::hard_link_count(side), 1u);
    EXPECT_EQ(test::ReadFile(side), "new content");
    Delete(job);
  }
  if (linksMissing) {
#ifdef _WIN32
    GTEST_SKIP() << "the other plants passed; " << test::kNoLinks;
#endif
  }
}

TEST_F(InetFileTest, BodiesLongerOrShorterThanRequired) {
  // Written: what the side file holds at the end; for a body refused while
  // it comes, the most it may hold, as it depends on how the bytes arrive.
  struct Case {
    std::string Name;
    std::uint64_t Required;
    std::uint64_t Limit;
    std::size_t Size;
    std::int32_t Code;
    std::uintmax_t Written;
  };
  const std::vector<Case> cases{
      {"exact", 5000, 0, 5000, INETFILE_OK, 5000},
      {"one byte short", 5000, 0, 4999, INETFILE_ERR_SERVER_REFUSED, 4096},
      {"empty", 5000, 0, 0, INETFILE_ERR_SERVER_REFUSED, 0},
      {"within the limit", 0, 5000, 5000, INETFILE_OK, 5000},
      {"no length asked", 0, 0, 3 << 20, INETFILE_OK, 3 << 20},
      {"one byte over", 5000, 0, 5001, INETFILE_ERR_SERVER_REFUSED, 5000},
      {"far over", 10, 0, 3 << 20, INETFILE_ERR_SERVER_REFUSED, 10},
      {"over the limit", 0, 5000, 5001, INETFILE_ERR_SERVER_REFUSED, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.Serve("/sized", Bytes(c.Size));
    auto job = NewJob(Server.Url("/sized"), Dir / "sized.dat");
    job->RequiredLength = c.Required;
    job->LengthLimit = c.Limit;
    const Report report = Fetch(*job);
    EXPECT_EQ(report.Code, c.Code);
    const std::uintmax_t written = std::filesystem::file_size(Dir / "sized.dat.update");
    EXPECT_EQ(report.Total(), written);
    if (c.Size > c.Written) {
      EXPECT_LE(written, c.Written);
    } else {
      EXPECT_EQ(written, c.Written);
    }
    EXPECT_EQ(job->GetErrorText(), kDefaultText);
    Delete(job);
  }
}

TEST(InetFileNames, SideFilesOfLongNamesAreShortened) {
  const std::filesystem::path folder = "/game/data";
  const auto sideName = [&](const std::string& name) {
    return DownloadedFileOf(folder / name).filename().string();
  };
  EXPECT_EQ(sideName("a.dll"), "a.dll.update");
  const std::string fits(248, 'f');
  EXPECT_EQ(sideName(fits), fits + ".update") << "255 bytes: still the plain name";
  EXPECT_EQ(DownloadedFileOf(folder / fits).parent_path(), folder);

  const std::string longA = std::string(249, 'l');
  const std::string longB = std::string(248, 'l') + "m";
  for (const std::string& name : {longA, longB, std::string(255, 'x')}) {
    EXPECT_LE(sideName(name).size(), 255u);
    EXPECT_TRUE(sideName(name).ends_with(".update"));
    EXPECT_EQ(sideName(name), sideName(name)) << "the same name every time";
  }
  EXPECT_NE(sideName(longA), sideName(longB)) << "names that differ keep apart";

  // 84 three-byte characters: 252 bytes. The cut never splits one.
  std::string wide;
  for (int i = 0; i < 84; ++i) {
    wide += "\u6587";
  }
  const std::string side = PathToUtf8(DownloadedFileOf(folder / PathFromUtf8(wide)).filename());
  EXPECT_LE(side.size(), 255u);
  EXPECT_TRUE(side.starts_with("\u6587\u6587"));
  const std::size_t tilde = side.find('~');
  ASSERT_NE(tilde, std::string::npos);
  EXPECT_EQ(tilde % 3, 0u) << "whole characters before the hash";
}

TEST_F(InetFileTest, RequestOnTheWire) {
  Server.Serve("/seen", "x");
  // Credentials in the URL are never sent.
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(Server.Port()) + "/seen";
  auto job = NewJob(url, Dir / "seen");
  EXPECT_EQ(Fetch(*job).Code, INETFILE_OK);
  const auto requests = Server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  EXPECT_EQ(request.Method, "GET");
  EXPECT_EQ(request.Version, "HTTP/1.0");
  EXPECT_EQ(request.HeaderCount("Accept"), 1u);
  EXPECT_EQ(request.Header("Accept"), "*/*");
  EXPECT_EQ(request.HeaderCount("User-Agent"), 1u);
  EXPECT_EQ(request.Header("User-Agent"), "Pelliton_Orlan");
  EXPECT_EQ(request.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(request.Header("Pragma"), "no-cache");
  EXPECT_EQ(request.HeaderCount("Authorization"), 0u);
  EXPECT_EQ(request.HeaderCount("Cookie"), 0u);
  Delete(job);
}

TEST_F(InetFileTest, MissingFoldersAreMadeFromTheRootDown) {
  Server.Serve("/b.dll", "library");
  auto job = NewJob(Server.Url("/b.dll"), Dir / "new" / "sub" / "deeper" / "b.dll");
  EXPECT_EQ(Fetch(*job).Code, INETFILE_OK);
  EXPECT_EQ(test::ReadFile(Dir / "new" / "sub" / "deeper" / "b.dll.update"), "library");
  EXPECT_EQ(job->GetErrorText(), kDefaultText);
  Delete(job);
}

TEST_F(InetFileTest, TargetThatCannotBeCreated) {
  Server.Serve("/c.dll", "library");
  test::WriteFile(Dir / "blocker", "a file where a folder should be");
  auto job = NewJob(Server.Url("/c.dll"), Dir / "blocker" / "sub" / "c.dll");
  const Report report = Fetch(*job);
  EXPECT_EQ(report.Code, INETFILE_ERR_CREATE_LOCAL);
  EXPECT_TRUE(report.Chunks.empty());
  EXPECT_EQ(job->GetErrorText(), "创建本地文件失败");
  Delete(job);
  EXPECT_EQ(test::ReadFile(Dir / "blocker"), "a file where a folder should be");
}

// A folder at the side file's name, or at its record's, takes that name:
// the download goes to the hashed form, or a numbered form of it, and
// leaves the folders alone.
TEST_F(InetFileTest, ASideNameThatAFolderTakesGivesWayToAnother) {
  const std::filesystem::path target = Dir / "patch";
  const std::filesystem::path plain = DownloadedFileOf(target);
  const std::filesystem::path hashed = DownloadedFileOf(target, true);
  const struct {
    const char* Name;
    std::vector<std::filesystem::path> Folders;
    bool Hashed;  // the job's HashedSideName
  } cases[] = {
      {"a folder at the side file's name", {plain}, false},
      {"a folder at the record's name", {ResumeFileOf(plain)}, false},
      {"folders at the plain and the hashed name", {plain, hashed}, false},
      {"a folder at the hashed name the list asks for", {hashed}, true},
  };
  Server.Serve("/patch", "new patch");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& folder : c.Folders) {
      std::filesystem::create_directories(folder / "inside");
    }
    auto job = NewJob(Server.Url("/patch"), target);
    job->HashedSideName = c.Hashed;
    EXPECT_EQ(Fetch(*job).Code, INETFILE_OK);
    const std::filesystem::path side = job->SideFile();
    EXPECT_EQ(side, FreeSideFileOf(target, c.Hashed));
    EXPECT_EQ(side.parent_path(), Dir.Path());
    EXPECT_TRUE(std::filesystem::is_regular_file(side));
    EXPECT_EQ(test::ReadFile(side), "new patch");
    for (const auto& folder : c.Folders) {
      EXPECT_NE(side, folder);
      EXPECT_NE(ResumeFileOf(side), folder);
      EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
      std::filesystem::remove_all(folder);
    }
    std::filesystem::remove(side);
    Delete(job);
  }
  EXPECT_EQ(FreeSideFileOf(target), plain) << "nothing in the way: the plain name";
}

#ifndef _WIN32
// File size limits (setrlimit) are POSIX's.
// A target that takes no data: the write fails (at once, or when the last
// bytes are flushed on closing) with the same code as a target that cannot
// be created.
// Limits the size of files this process writes for its lifetime; writes
// past it fail (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &Saved);
    PreviousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = Saved;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &Saved);
    std::signal(SIGXFSZ, PreviousHandler);
  }

 private:
  rlimit Saved{};
  void (*PreviousHandler)(int) = nullptr;
};

TEST_F(InetFileTest, WriteFailureToTheTarget) {
  // Both within the file's write buffer and past it.
  for (const std::size_t size : {std::size_t{3000}, std::size_t{600'000}}) {
    SCOPED_TRACE(size);
    Server.Serve("/w", Bytes(size));
    auto job = NewJob(Server.Url("/w"), Dir / "limited.dat");
    Report report;
    {
      const FileSizeLimit limit(1000);
      report = Fetch(*job);
    }
    EXPECT_EQ(report.Code, INETFILE_ERR_CREATE_LOCAL);
    EXPECT_EQ(job->GetErrorText(), "创建本地文件失败");
    Delete(job);
  }
}
#endif

TEST_F(InetFileTest, FailedStatusLeavesTheLocalFileAlone) {
  Server.Serve("/missing", "not here", 404);
  test::WriteFile(Dir / "kept.dat.update", "earlier download");
  auto job = NewJob(Server.Url("/missing"), Dir / "kept.dat");
  EXPECT_EQ(Fetch(*job).Code, INETFILE_ERR_GET_FILE);
  EXPECT_EQ(test::ReadFile(Dir / "kept.dat.update"), "earlier download");
  Delete(job);
}

TEST_F(InetFileTest, HttpsIsVerified) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build's test server speaks plain http only";
#else
  // CurlHttp reads the store from OpenSSL's own variable, which names the
  // test CA here (and so leaves out the system's CAs).
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  ASSERT_EQ(::setenv("SSL_CERT_FILE", TestHttpServer::TestCaFile().c_str(), 1), 0);
  const std::string body = Bytes(3000);
  struct {
    TestHttpServer::Transport Transport;
    std::uint32_t Code;
  } const rows[]{{TestHttpServer::Transport::TrustedTls, INETFILE_OK},
                 {TestHttpServer::Transport::UntrustedTls, INETFILE_ERR_SERVER_REFUSED}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.Transport));
    TestHttpServer server(row.Transport);
    server.Serve("/secure.dat", body);
    auto job = NewJob(server.Url("/secure.dat"), Dir / "secure.dat");
    ASSERT_EQ(job->URL.rfind("https://", 0), 0u);
    EXPECT_EQ(Fetch(*job).Code, row.Code);
    EXPECT_EQ(std::filesystem::exists(Dir / "secure.dat.update"), row.Code == INETFILE_OK);
    EXPECT_EQ(server.RequestCount("/secure.dat"), row.Code == INETFILE_OK ? 1u : 0u);
    Delete(job);
    std::filesystem::remove(Dir / "secure.dat.update");
  }
  ::unsetenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe)
#endif
}

// Passes every notification on, and asks the job to cancel at the first
// progress notification, on the worker thread, right after the chunk.
class CancellingPoster final : public platform::MessagePoster {
 public:
  explicit CancellingPoster(platform::MessagePoster& next) : Next(next) {}
  void Post(const platform::Message& message) override {
    if (message.Id == WM_INETFILE_PROGRESS) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): lParam carries the job
      reinterpret_cast<CInetFile*>(message.LParam)->CancelRequested = true;
    }
    Next.Post(message);
  }

 private:
  platform::MessagePoster& Next;
};

TEST_F(InetFileTest, CancelEndsTheRunAfterTheChunkInHand) {
  const std::string body = Bytes(50'000);
  Server.Serve("/c", body);
  CancellingPoster poster(Queue);
  auto job = NewJob(Server.Url("/c"), Dir / "c");
  job->NotifyWindow = &poster;
  const Report report = Fetch(*job);
  EXPECT_EQ(report.Code, INETFILE_CANCELLED);
  EXPECT_EQ(report.Chunks, std::vector<std::uint32_t>{1024});
  EXPECT_EQ(test::ReadFile(Dir / "c.update"), body.substr(0, 1024));
  EXPECT_EQ(job->BytesReceived.load(), 1024u);
  EXPECT_EQ(job->GetErrorText(), kDefaultText);
  Delete(job);
}

TEST_F(InetFileTest, CancelWhileTheServerStallsMidBody) {
  const std::string body = Bytes(10'000);
  Server.StallAfter("/slow", body, 3000);
  auto job = NewJob(Server.Url("/slow"), Dir / "slow");
  ASSERT_TRUE(job->Start());
  // The two whole chunks of the first 3000 bytes arrive; the rest is held.
  for (std::uint64_t announced = 0; announced < 2048;) {
    const auto message = Queue.WaitTake(10s);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->Id, WM_INETFILE_PROGRESS);
    announced += job->TakeProgress();
    ASSERT_LE(announced, 2048u);
  }
  job->CancelRequested = true;
  const Report report = WaitForCompletion(*job);
  EXPECT_EQ(report.Code, INETFILE_CANCELLED);
  EXPECT_TRUE(report.Chunks.empty());
  EXPECT_EQ(test::ReadFile(Dir / "slow.update"), body.substr(0, 2048));
  EXPECT_EQ(job->GetErrorText(), kDefaultText);
  Delete(job);
}

// A window that does not keep up finds one progress notification per job
// waiting, whatever the body's size; it brings every byte announced since the
// last one. Taken as they come, the notifications add up to the body.
TEST_F(InetFileTest, ProgressIsCoalescedWhileTheWindowIsBehind) {
  const std::string body = Bytes(1024 * 1024 + 5);
  Server.Serve("/coalesced", body);
  auto job = NewJob(Server.Url("/coalesced"), Dir / "coalesced");
  ASSERT_TRUE(job->Start());
  ASSERT_TRUE(job->WaitUntilIdle());
  std::deque<platform::Message> taken;
  Queue.TakeAll(taken);
  ASSERT_EQ(taken.size(), 3u) << "one progress, the whole body, the completion";
  EXPECT_EQ(taken[0].Id, WM_INETFILE_PROGRESS);
  EXPECT_EQ(taken[0].WParam & 0xFFFFu, 0u);
  EXPECT_EQ(job->TakeProgress(), body.size());
  EXPECT_EQ(job->TakeProgress(), 0u);
  EXPECT_EQ(taken[1].Id, WM_INETFILE_RECEIVED);
  EXPECT_EQ(taken[2].Id, WM_INETFILE_COMPLETE);
  EXPECT_EQ(job->BytesReceived.load(), body.size());

  // Taken as they come: never more than one waits, and none is lost.
  ASSERT_TRUE(job->Start());
  const Report report = WaitForCompletion(*job);
  EXPECT_EQ(report.Code, static_cast<std::uint32_t>(INETFILE_OK));
  EXPECT_EQ(report.Total(), body.size());
  EXPECT_EQ(test::ReadFile(Dir / "coalesced.update"), body);
  Delete(job);
}

// A run started held gets ready but asks the server nothing until it is
// released; cancelled or deleted while held, it ends without asking.
TEST_F(InetFileTest, AHeldRunAsksNothingUntilReleased) {
  const std::string body = Bytes(3000);
  Server.Serve("/held", body);
  Server.Serve("/other", "other");
  auto held = NewJob(Server.Url("/held"), Dir / "held");
  ASSERT_TRUE(held->Start(true));
  EXPECT_TRUE(held->IsHeld());
  // A whole run of another job meanwhile: the held one stays silent.
  auto other = NewJob(Server.Url("/other"), Dir / "other");
  EXPECT_EQ(Fetch(*other).Code, INETFILE_OK);
  Delete(other);
  EXPECT_EQ(Server.RequestCount("/held"), 0u);
  EXPECT_TRUE(held->IsHeld());

  held->Release();
  EXPECT_FALSE(held->IsHeld());
  const Report report = WaitForCompletion(*held);
  EXPECT_EQ(report.Code, INETFILE_OK);
  EXPECT_EQ(report.Total(), 3000u);
  EXPECT_EQ(test::ReadFile(Dir / "held.update"), body);

  // Started held again and cancelled: a cancel with nothing asked or written.
  std::filesystem::remove(Dir / "held.update");
  ASSERT_TRUE(held->Start(true));
  held->Cancel();
  EXPECT_FALSE(held->IsHeld());
  const Report cancelled = WaitForCompletion(*held);
  EXPECT_EQ(cancelled.Code, INETFILE_CANCELLED);
  EXPECT_TRUE(cancelled.Chunks.empty());
  EXPECT_EQ(held->GetErrorText(), kDefaultText);
  EXPECT_FALSE(std::filesystem::exists(Dir / "held.update"));
  EXPECT_EQ(Server.RequestCount("/held"), 1u);
  Delete(held);

  // Deleted while held: the deletion ends the run.
  auto deleted = NewJob(Server.Url("/held"), Dir / "held");
  ASSERT_TRUE(deleted->Start(true));
  deleted.reset();
  const auto completion = Queue.WaitTake(10s);
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->Id, WM_INETFILE_COMPLETE);
  EXPECT_EQ(completion->WParam & 0xFFFFu, static_cast<std::uint32_t>(INETFILE_CANCELLED));
  EXPECT_EQ(Server.RequestCount("/held"), 1u);
}

TEST_F(InetFileTest, DeletingAJobWhoseServerStallsReturnsPromptly) {
  Server.StallBeforeResponse("/hang", "never sent");
  auto job = NewJob(Server.Url("/hang"), Dir / "hang");
  const CInetFile* const address = job.get();
  ASSERT_TRUE(job->Start());
  ASSERT_TRUE(Server.WaitForRequests("/hang", 1));
  const auto before = std::chrono::steady_clock::now();
  job.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // The cancelled run posted its completion while being deleted; a window
  // must never handle it (the job is gone), so only its words are checked.
  const auto message = Queue.Take();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Id, WM_INETFILE_COMPLETE);
  EXPECT_EQ(message->WParam & 0xFFFFu, static_cast<std::uint32_t>(INETFILE_CANCELLED));
  EXPECT_EQ(message->LParam, reinterpret_cast<std::intptr_t>(address));
  EXPECT_EQ(Queue.Size(), 0u);
}

TEST_F(InetFileTest, RestartingAFinishedJob) {
  Server.Serve("/r", "first");
  auto job = NewJob(Server.Url("/r"), Dir / "r");
  EXPECT_EQ(Fetch(*job).Code, INETFILE_OK);
  EXPECT_EQ(job->StartCount, 1);
  Server.Serve("/r", "second run");
  job->CancelRequested = true;  // cleared by the next start
  const Report report = Fetch(*job);
  EXPECT_EQ(report.Code, INETFILE_OK);
  EXPECT_EQ(report.Chunks, std::vector<std::uint32_t>{10});
  EXPECT_EQ(job->StartCount, 2);
  EXPECT_EQ(job->BytesReceived.load(), 10u);
  EXPECT_EQ(test::ReadFile(Dir / "r.update"), "second run");
  EXPECT_EQ(Server.RequestCount("/r"), 2u);
  Delete(job);
}

TEST_F(InetFileTest, WithoutAWindowNothingIsPosted) {
  Server.Serve("/quiet", Bytes(3000));
  auto job = NewJob(Server.Url("/quiet"), Dir / "quiet");
  job->NotifyWindow = nullptr;
  ASSERT_TRUE(job->Start());
  ASSERT_TRUE(job->WaitUntilIdle());
  EXPECT_EQ(test::ReadFile(Dir / "quiet.update"), Bytes(3000));
  EXPECT_EQ(job->BytesReceived.load(), 3000u);
  Delete(job);
}

// A partial download in the side file, with or without its record, and a
// server that honours ranges: what the next run asks for and what it ends
// with.
struct ResumeCase {
  const char* Name;
  // The side file's content before the run; none: no side file.
  std::optional<std::string> Side = std::nullopt;
  // The record beside it (its URL and length are the job's unless changed
  // by Record); none: no record.
  std::optional<std::string> Validator = std::nullopt;
  std::function<void(ResumeRecord&)> Record = [](ResumeRecord&) {};
  // The server's version: its ETag and Last-Modified, whether a 206
  // names a later piece than the one asked for, and whether it answers 206
  // whatever If-Range names (a cache that ignores it).
  std::string ETag = "\"v1\"";
  std::string LastModified = "Wed, 01 Jan 2025 10:00:00 GMT";
  bool WrongPiece = false;
  bool IgnoreIfRange = false;
  // What the requests asked for, in turn ("" for no Range).
  std::vector<std::string> Ranges;
  // Whether the server's answer to the request for the rest is taken.
  bool Continued = false;
  std::uint32_t Code = INETFILE_OK;
};

TEST_F(InetFileTest, APartialDownloadIsContinuedOnlyWhenEverythingMatches) {
  const std::string body = Bytes(100'000);
  const std::string head = body.substr(0, 40'000);
  const std::string other = std::string(40'000, 'x');  // a version the server no longer has
  const std::vector<ResumeCase> cases{
      {.Name = "continued with the ETag",
       .Side = head,
       .Validator = "\"v1\"",
       .Ranges = {"bytes=40000-"},
       .Continued = true},
      {.Name = "continued with Last-Modified",
       .Side = head,
       .Validator = "Wed, 01 Jan 2025 10:00:00 GMT",
       .ETag = "",
       .Ranges = {"bytes=40000-"},
       .Continued = true},
      {.Name = "the server's version changed: its whole new body",
       .Side = other,
       .Validator = "\"v0\"",
       .Ranges = {"bytes=40000-"}},
      {.Name = "record of another URL",
       .Side = head,
       .Validator = "\"v1\"",
       .Record = [](ResumeRecord& r) { r.Url += "?old"; },
       .Ranges = {""}},
      {.Name = "record of another length",
       .Side = head,
       .Validator = "\"v1\"",
       .Record = [](ResumeRecord& r) { r.Length += 1; },
       .Ranges = {""}},
      {.Name = "after a restart of the system: only what was on the disk, the rest cut off",
       .Side = body.substr(0, 30'000) + std::string(10'000, '\0'),  // as a power cut may leave it
       .Validator = "\"v1\"",
       .Record =
           [](ResumeRecord& r) {
             r.Boot = "an earlier start";
             r.Durable = 30'000;
           },
       .Ranges = {"bytes=30000-"},
       .Continued = true},
      {.Name = "after a restart of the system, nothing on the disk for sure",
       .Side = head,
       .Validator = "\"v1\"",
       .Record = [](ResumeRecord& r) { r.Boot = ""; },
       .Ranges = {""}},
      {.Name = "no record", .Side = head, .Ranges = {""}},
      {.Name = "record without a side file", .Validator = "\"v1\"", .Ranges = {""}},
      {.Name = "empty side file", .Side = "", .Validator = "\"v1\"", .Ranges = {""}},
      {.Name = "side file as long as required",
       .Side = std::string(100'000, 'x'),
       .Validator = "\"v1\"",
       .Ranges = {""}},
      {.Name = "side file longer than required",
       .Side = std::string(100'001, 'x'),
       .Validator = "\"v1\"",
       .Ranges = {""}},
      {.Name = "a 206 of another piece: asked again for the whole",
       .Side = head,
       .Validator = "\"v1\"",
       .WrongPiece = true,
       .Ranges = {"bytes=40000-", ""}},
      {.Name = "a 206 of another ETag from a cache that ignores If-Range",
       .Side = other,
       .Validator = "\"v0\"",
       .IgnoreIfRange = true,
       .Ranges = {"bytes=40000-", ""}},
      {.Name = "a 206 of another Last-Modified, the record keeping that",
       .Side = other,
       .Validator = "Tue, 31 Dec 2024 10:00:00 GMT",
       .ETag = "",
       .IgnoreIfRange = true,
       .Ranges = {"bytes=40000-", ""}},
      {.Name = "a 206 with the stored date, but an ETag was stored",
       .Side = other,
       .Validator = "\"v0\"",
       .LastModified = "\"v0\"",
       .IgnoreIfRange = true,
       .Ranges = {"bytes=40000-", ""}},
      {.Name = "a 206 without a validator",
       .Side = other,
       .Validator = "\"v0\"",
       .ETag = "",
       .LastModified = "",
       .IgnoreIfRange = true,
       .Ranges = {"bytes=40000-", ""}},
      {.Name = "a 206 of the stored version from a cache that ignores If-Range",
       .Side = head,
       .Validator = "\"v1\"",
       .IgnoreIfRange = true,
       .Ranges = {"bytes=40000-"},
       .Continued = true},
  };
  const std::filesystem::path target = Dir / "game" / "big.pak";
  const std::filesystem::path side = DownloadedFileOf(target);
  const std::filesystem::path recordFile = ResumeFileOf(side);
  std::filesystem::create_directories(target.parent_path());
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TestHttpServer server;
    server.ServeRanged("/big.pak", body, c.ETag, c.LastModified, 0, c.WrongPiece, c.IgnoreIfRange);
    std::filesystem::remove(side);
    std::filesystem::remove(recordFile);
    if (c.Side) {
      test::WriteFile(side, *c.Side);
    }
    if (c.Validator) {
      ResumeRecord record = RecordOf(server.Url("/big.pak"), body.size(), *c.Validator);
      c.Record(record);
      ASSERT_TRUE(WriteResumeRecord(recordFile, record));
    }
    auto job = NewJob(server.Url("/big.pak"), target);
    job->RequiredLength = body.size();
    const Report report = Fetch(*job);
    EXPECT_EQ(report.Code, c.Code);
    std::vector<std::string> ranges;
    for (const auto& request : server.Requests()) {
      ranges.push_back(request.Header("Range"));
      EXPECT_EQ(request.Header("If-Range"), request.Header("Range").empty() ? "" : *c.Validator);
    }
    EXPECT_EQ(ranges, c.Ranges);
    EXPECT_EQ(test::ReadFile(side), body) << "the whole body, no mix";
    // The bytes already there count: the file's and the window's counts end
    // at the whole length.
    EXPECT_EQ(job->BytesReceived.load(), body.size());
    EXPECT_EQ(report.Total(), body.size());
    // A continued download announces the bytes already there at once.
    if (c.Continued) {
      const std::uint64_t from = std::stoull(c.Ranges.front().substr(6));
      ASSERT_FALSE(report.Chunks.empty());
      EXPECT_GE(report.Chunks.front(), from);
    }
    EXPECT_FALSE(std::filesystem::exists(recordFile)) << "no record once the body is whole";
    Delete(job);
  }
}

// The server's file is not as long as the list says, although its version
// is the one the side file holds: a 416 (shorter than the side file) or a
// 206 of another whole. The run asks once more, for the whole, which is
// then of the wrong length for the list; nothing is counted twice.
TEST_F(InetFileTest, APieceOfAnotherWholeStartsTheDownloadOver) {
  const struct {
    const char* Name;
    std::size_t ServerSize;
  } cases[] = {
      {"shorter than the side file: 416", 30'000},
      {"longer than the list says: 206 of another whole", 100'001},
  };
  const std::filesystem::path target = Dir / "big.pak";
  const std::filesystem::path side = DownloadedFileOf(target);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TestHttpServer server;
    server.ServeRanged("/big.pak", Bytes(c.ServerSize), "\"v1\"", "");
    test::WriteFile(side, Bytes(40'000));
    ASSERT_TRUE(
        WriteResumeRecord(ResumeFileOf(side), RecordOf(server.Url("/big.pak"), 100'000, "\"v1\"")));
    auto job = NewJob(server.Url("/big.pak"), target);
    job->RequiredLength = 100'000;
    const Report report = Fetch(*job);
    EXPECT_EQ(report.Code, INETFILE_ERR_SERVER_REFUSED);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=40000-");
    EXPECT_EQ(requests[1].HeaderCount("Range"), 0u);
    EXPECT_EQ(requests[1].HeaderCount("If-Range"), 0u);
    // Only bytes of the second answer, at most as many as it may have.
    EXPECT_LE(report.Total(), std::min<std::size_t>(c.ServerSize, 100'000));
    Delete(job);
  }
}

// The record a cut download leaves beside its side file, so that the next
// run can continue it.
TEST_F(InetFileTest, ACutDownloadLeavesItsRecord) {
  struct Case {
    const char* Name;
    std::string ETag;
    std::string LastModified;
    std::int32_t Kind;
    std::uint64_t Required;
    std::optional<std::string> Validator;  // none: no record
  };
  const std::string body = Bytes(50'000);
  const std::vector<Case> cases{
      {"ETag before Last-Modified", "\"e\"", "Thu, 02 Jan 2025 10:00:00 GMT", kInetFileData, 50'000,
       "\"e\""},
      {"Last-Modified without an ETag", "", "Thu, 02 Jan 2025 10:00:00 GMT", kInetFileData, 50'000,
       "Thu, 02 Jan 2025 10:00:00 GMT"},
      {"no validator", "", "", kInetFileData, 50'000, std::nullopt},
      {"no required length", "\"e\"", "", kInetFileData, 0, std::nullopt},
      {"the list", "\"e\"", "", kInetFileList, 0, std::nullopt},
  };
  const std::filesystem::path target = Dir / "cut.pak";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.ServeRanged("/cut.pak", body, c.ETag, c.LastModified, 20'480);
    const std::filesystem::path side = c.Kind == kInetFileData ? DownloadedFileOf(target) : target;
    const std::filesystem::path recordFile = ResumeFileOf(DownloadedFileOf(target));
    auto job = NewJob(Server.Url("/cut.pak"), target, c.Kind);
    job->RequiredLength = c.Required;
    EXPECT_EQ(Fetch(*job).Code, INETFILE_ERR_SERVER_REFUSED);
    EXPECT_EQ(test::ReadFile(side), body.substr(0, 20'480)) << "every byte received is kept";
    const std::optional<ResumeRecord> record = ReadResumeRecord(recordFile);
    if (c.Validator) {
      ASSERT_TRUE(record.has_value());
      // Put on the disk before the record: trusted after a restart too.
      EXPECT_EQ(*record, RecordOf(Server.Url("/cut.pak"), c.Required, *c.Validator, 20'480));
    } else {
      EXPECT_FALSE(std::filesystem::exists(recordFile));
    }
    Delete(job);
    std::filesystem::remove(recordFile);
    std::filesystem::remove(side);
  }
}

// A download that goes on for a while has its record beside the side file
// while it still runs, so that a run killed in the middle can be continued;
// the record goes once the body is whole.
TEST_F(InetFileTest, ARunningDownloadLeavesItsRecordAfterAWhile) {
  const std::string body = Bytes(100'000);
  Server.StallAfter("/held.pak", body, 30'000);
  const std::filesystem::path target = Dir / "held.pak";
  const std::filesystem::path recordFile = ResumeFileOf(DownloadedFileOf(target));
  auto job = NewJob(Server.Url("/held.pak"), target);
  job->RequiredLength = body.size();
  ASSERT_TRUE(job->Start());
  std::optional<ResumeRecord> record;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(record = ReadResumeRecord(recordFile)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(record.has_value());
  // Trusted within this start of the system only: nothing is on the disk
  // for sure.
  EXPECT_EQ(*record,
            RecordOf(Server.Url("/held.pak"), body.size(), test::TestHttpServer::kStalledETag));
  Server.Release();
  EXPECT_EQ(WaitForCompletion(*job).Code, INETFILE_OK);
  EXPECT_EQ(test::ReadFile(DownloadedFileOf(target)), body);
  EXPECT_FALSE(std::filesystem::exists(recordFile));
  Delete(job);
}

// Nothing but a regular file of that one name at the side file's name is
// continued: a link, symbolic or hard (or a FIFO), is replaced by a fresh
// download.
TEST_F(InetFileTest, APartialDownloadBehindALinkIsNeitherContinuedNorFollowed) {
  const std::string body = Bytes(10'000);
  Server.ServeRanged("/linked.pak", body, "\"v1\"", "");
  const std::filesystem::path target = Dir / "game" / "linked.pak";
  const std::filesystem::path side = DownloadedFileOf(target);
  const std::filesystem::path recordFile = ResumeFileOf(side);
  const std::filesystem::path victim = Dir / "outside.dat";
  std::filesystem::create_directories(target.parent_path());
  const ResumeRecord record = RecordOf(Server.Url("/linked.pak"), body.size(), "\"v1\"");
  const auto symlink = [&](const std::filesystem::path& link, const std::filesystem::path& to) {
#ifdef _WIN32
    return test::MakeSymbolicLink(link, to, false);
#else
    std::filesystem::create_symlink(to, link);
    return true;
#endif
  };
  struct Plant {
    const char* Name;
    std::function<bool()> Make;
    // Requests the run makes: a plant that only the open side file shows
    // is asked to continue, then fetched whole.
    std::size_t Requests = 1;
  };
  const std::vector<Plant> plants{
      {"side file",
       [&] {
         test::WriteFile(victim, body.substr(0, 4000));
         return WriteResumeRecord(recordFile, record) && symlink(side, victim);
       }},
      {"record",
       [&] {
         test::WriteFile(side, body.substr(0, 4000));
         return WriteResumeRecord(victim, record) && symlink(recordFile, victim);
       }},
      {"hard link as the side file",
       [&] {
         test::WriteFile(victim, body.substr(0, 4000));
         std::error_code error;
         std::filesystem::create_hard_link(victim, side, error);
         return !error && WriteResumeRecord(recordFile, record);
       },
       2},
#ifndef _WIN32
      {"FIFO as the side file",
       [&] {
         test::WriteFile(victim, "");
         return WriteResumeRecord(recordFile, record) && ::mkfifo(side.c_str(), 0644) == 0;
       }},
#endif
  };
  bool linksMissing = false;
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.Name);
    std::filesystem::remove(side);
    std::filesystem::remove(recordFile);
    std::filesystem::remove(victim);
    if (!plant.Make()) {
#ifdef _WIN32
      linksMissing = true;  // the other plants go on
      continue;
#else
      FAIL() << "cannot plant the link";
#endif
    }
    const std::string before = test::ReadFile(victim);
    const std::size_t seen = Server.Requests().size();
    auto job = NewJob(Server.Url("/linked.pak"), target);
    job->RequiredLength = body.size();
    EXPECT_EQ(Fetch(*job).Code, INETFILE_OK);
    const auto requests = Server.Requests();
    ASSERT_EQ(requests.size(), seen + plant.Requests);
    EXPECT_EQ(requests.back().HeaderCount("Range"), 0u);
    EXPECT_EQ(test::ReadFile(victim), before) << "nothing written through the link";
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(side)));
    EXPECT_EQ(std::filesystem::hard_link_count(side), 1u);
    EXPECT_EQ(test::ReadFile(side), body);
    Delete(job);
  }
  if (linksMissing) {
#ifdef _WIN32
    GTEST_SKIP() << "the other plants passed; " << test::kNoLinks;
#endif
  }
}

// The installation's folder of a job's file is swapped for a link to a
// folder outside after the list was checked and before the run: the run
// creates, continues and deletes nothing there (a fresh file, a file in a
// folder still to make, a partial download with its record planted outside
// to be continued), and fails as a file it cannot create.
TEST_F(InetFileTest, AFolderSwappedForALinkBeforeTheRunIsNeverWrittenThrough) {
  const std::string body = Bytes(10'000);
  Server.ServeRanged("/f.pak", body, "\"v1\"", "");
  struct Case {
    const char* Name;
    std::filesystem::path Below;  // the file, below the swapped folder
    bool Partial;                 // a partial download and its record lie outside
  };
  const std::vector<Case> cases{
      {"fresh download", "f.pak", false},
      {"folder still to make", std::filesystem::path("new") / "f.pak", false},
      {"partial download to continue", "f.pak", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const test::TempDir root;
    const std::filesystem::path base = root / "game";
    const std::filesystem::path outside = root / "outside";
    std::filesystem::create_directories(base / "data");
    std::filesystem::create_directories(outside);
    const std::filesystem::path reached = outside / c.Below;  // where the file would land
    const std::filesystem::path side = DownloadedFileOf(reached);
    if (c.Partial) {
      test::WriteFile(side, body.substr(0, 4000));
      ASSERT_TRUE(WriteResumeRecord(ResumeFileOf(side),
                                    RecordOf(Server.Url("/f.pak"), body.size(), "\"v1\"")));
    }
    if (!test::SwapForLink(base / "data", outside)) {
      GTEST_SKIP() << test::kNoFolderLinks;
    }
    auto job = NewJob(Server.Url("/f.pak"), base / "data" / c.Below);
    job->Base = base;
    job->RequiredLength = body.size();
    const Report report = Fetch(*job);
    EXPECT_EQ(report.Code, INETFILE_ERR_CREATE_LOCAL);
    EXPECT_EQ(job->GetErrorText(), "创建本地文件失败");
    if (c.Partial) {
      EXPECT_EQ(test::ReadFile(side), body.substr(0, 4000)) << "neither continued nor deleted";
      EXPECT_TRUE(std::filesystem::exists(ResumeFileOf(side)));
    } else {
      EXPECT_FALSE(std::filesystem::exists(side));
      EXPECT_FALSE(std::filesystem::exists(reached.parent_path() / "f.pak.resume"));
    }
    EXPECT_EQ(std::filesystem::exists(outside / "new"), false);
    Delete(job);
  }
}

// A record beside a partial download whose validator no request can carry
// (a line ending with a carriage return, as an editor may leave it) counts
// as no record: the file is fetched whole, rather than never.
TEST_F(InetFileTest, ARecordNoRequestCanCarryIsNoRecord) {
  const std::string body = Bytes(10'000);
  Server.ServeRanged("/edited.pak", body, "\"v1\"", "");
  const std::filesystem::path side = DownloadedFileOf(Dir / "edited.pak");
  test::WriteFile(side, body.substr(0, 4000));
  test::WriteFile(ResumeFileOf(side), "varo-resume 2\nurl " + Server.Url("/edited.pak") +
                                          "\nlength 10000\nvalidator \"v1\"\r\nboot " +
                                          platform::CurrentBoot() + "\ndurable 0\n");
  auto job = NewJob(Server.Url("/edited.pak"), Dir / "edited.pak");
  job->RequiredLength = body.size();
  EXPECT_EQ(Fetch(*job).Code, INETFILE_OK);
  EXPECT_EQ(test::ReadFile(side), body);
  Delete(job);
}

TEST(InetFileTexts, DefaultsAndTexts) {
  const CInetFile job;
  EXPECT_EQ(job.GetErrorText(), kDefaultText);
  EXPECT_EQ(job.Kind, kInetFileData);
  EXPECT_FALSE(job.StatusCallback);
  EXPECT_EQ(job.NotifyWindow, nullptr);
  EXPECT_EQ(job.StartCount, 0);
  EXPECT_FALSE(job.CancelRequested.load());
  EXPECT_EQ(job.BytesReceived.load(), 0u);
  const std::vector<std::pair<std::int32_t, std::string>> texts{
      {0, kDefaultText},
      {1, "URL解析错误, 请选择其他服务器进行尝试"},
      {2, "服务器拒绝连接, 请选择其他服务器进行尝试"},
      {3, "重定向失败, 请选择其他服务器进行尝试"},
      {4, "重定向URL解析错误, 请选择其他服务器进行尝试"},
      {5, "不是HTTP连接, 请选择其他服务器进行尝试"},
      {6, "取得服务器文件失败, 请选择其他服务器进行尝试"},
      {7, "创建本地文件失败"},
      {8, "主动取消连接"},
      {9, "URL不正确"},
      {10, "文件校验失败"},
      {11, kDefaultText},
      {-1, kDefaultText},
  };
  for (const auto& [code, text] : texts) {
    EXPECT_EQ(CInetFile::TextOf(code), text) << code;
  }
}

}  // namespace
}  // namespace varo

namespace varo {
namespace {

platform::Sha256Digest DigestOf(const std::string& bytes) {
  return platform::Sha256Of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The listed hash is checked by the run: of the bytes as they are written,
// and of the whole side file when a download was continued.
TEST_F(InetFileTest, TheListedHashIsCheckedBeforeTheCompletion) {
  const std::string body = Bytes(300000);
  Server.ServeRanged("/h", body, "\"v1\"", "");
  for (const bool matches : {true, false}) {
    SCOPED_TRACE(matches);
    auto job = NewJob(Server.Url("/h"), Dir / "h.dat");
    job->RequiredLength = body.size();
    job->Sha256 = DigestOf(matches ? body : body + "x");
    const Report report = Fetch(*job);
    EXPECT_EQ(report.Code, matches ? INETFILE_OK : INETFILE_ERR_CHECK);
    EXPECT_TRUE(report.Received) << "whole, before it is checked";
    EXPECT_EQ(std::filesystem::exists(Dir / "h.dat.update"), matches) << "a wrong file is not kept";
    if (!matches) {
      EXPECT_EQ(job->GetErrorText(), "文件校验失败");
    }
    Delete(job);
  }

  // A continued download: the part already there counts in the hash.
  test::WriteFile(Dir / "c.dat.update", body.substr(0, 100000));
  ASSERT_TRUE(WriteResumeRecord(ResumeFileOf(Dir / "c.dat.update"),
                                RecordOf(Server.Url("/h"), body.size(), "\"v1\"")));
  auto job = NewJob(Server.Url("/h"), Dir / "c.dat");
  job->RequiredLength = body.size();
  job->Sha256 = DigestOf(body);
  EXPECT_EQ(Fetch(*job).Code, INETFILE_OK);
  EXPECT_EQ(test::ReadFile(Dir / "c.dat.update"), body);
  EXPECT_EQ(Server.Requests().back().Header("Range"), "bytes=100000-");
  Delete(job);
}

// A whole side file with the listed hash keeps its record, so that a run
// ended before installing it leaves it for the next: that one takes it as it
// is, without asking the server, and announces all of it. One that no longer
// has the hash is fetched again.
TEST_F(InetFileTest, AWholeCheckedSideFileIsKeptForTheNextRun) {
  const std::string body = Bytes(200'000);
  Server.ServeRanged("/w", body, "\"v1\"", "");
  const std::filesystem::path side = Dir / "w.dat.update";
  const auto run = [&] {
    auto job = NewJob(Server.Url("/w"), Dir / "w.dat");
    job->RequiredLength = body.size();
    job->Sha256 = DigestOf(body);
    Report report = Fetch(*job);
    Delete(job);
    return report;
  };
  Report report = run();
  ASSERT_EQ(report.Code, INETFILE_OK);
  EXPECT_TRUE(std::filesystem::exists(ResumeFileOf(side)));
  EXPECT_EQ(Server.RequestCount("/w"), 1u);

  report = run();
  EXPECT_EQ(report.Code, INETFILE_OK);
  EXPECT_TRUE(report.Received);
  EXPECT_EQ(report.Total(), body.size());
  EXPECT_EQ(Server.RequestCount("/w"), 1u) << "nothing asked again";
  EXPECT_EQ(test::ReadFile(side), body);

  std::string changed = body;
  changed[1000] ^= 1;
  test::WriteFile(side, changed);
  report = run();
  EXPECT_EQ(report.Code, INETFILE_OK);
  EXPECT_EQ(report.Total(), body.size());
  EXPECT_EQ(Server.RequestCount("/w"), 2u);
  EXPECT_EQ(Server.Requests().back().Header("Range"), "");
  EXPECT_EQ(test::ReadFile(side), body);
}

// A continued download whose whole fails the listed hash: the part kept
// from before may be what is wrong (the disk changed it, or the server's
// validator did not change with its file), so the whole body is fetched
// once more, from the first byte, before the file counts as failed. The
// window hears of the whole body once, and of each byte once.
TEST_F(InetFileTest, AContinuedFileThatFailsItsHashIsFetchedOnceMoreWhole) {
  const std::string body = Bytes(300000);
  std::string spoilt = body.substr(0, 100000);
  spoilt[5000] ^= 0x20;
  const struct {
    const char* Name;
    std::string Listed;  // the hash the list gives is that of this
    std::uint32_t Code;
  } cases[] = {
      {"the whole body has the hash", body, INETFILE_OK},
      {"the whole body fails it too", body + "x", INETFILE_ERR_CHECK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TestHttpServer server;
    server.ServeRanged("/h", body, "\"v1\"", "");
    const std::filesystem::path side = Dir / "c.dat.update";
    test::WriteFile(side, spoilt);
    ASSERT_TRUE(
        WriteResumeRecord(ResumeFileOf(side), RecordOf(server.Url("/h"), body.size(), "\"v1\"")));
    auto job = NewJob(server.Url("/h"), Dir / "c.dat");
    job->RequiredLength = body.size();
    job->Sha256 = DigestOf(c.Listed);
    const Report report = Fetch(*job);
    EXPECT_EQ(report.Code, c.Code);
    std::vector<std::string> ranges;
    for (const auto& request : server.Requests()) {
      ranges.push_back(request.Header("Range"));
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=100000-", ""}));
    EXPECT_EQ(report.Total(), body.size()) << "no byte counted twice";
    if (c.Code == INETFILE_OK) {
      EXPECT_EQ(test::ReadFile(side), body);
      // Whole and checked: kept with its record for a run that ends first.
      EXPECT_TRUE(std::filesystem::exists(ResumeFileOf(side)));
    } else {
      EXPECT_FALSE(std::filesystem::exists(side)) << "a wrong file is not kept";
      EXPECT_FALSE(std::filesystem::exists(ResumeFileOf(side)));
    }
    Delete(job);
  }
}

}  // namespace
}  // namespace varo
