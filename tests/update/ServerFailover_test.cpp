// The second server of the configuration: asked for the update list when
// the first cannot give one, with the same texts; the error box only once
// every configured server has failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/CDuiFrameWnd.h"
#include "platform/Crypto.h"
#include "support/ClientStart.h"
#include "support/SourcePath.h"
#include "support/TempDir.h"
#include "support/WholeRun.h"

namespace varo {
namespace {

using platform::StartRequest;

class ServerFailoverTest : public ::testing::Test, protected test::WholeRun {
 protected:
  void Configure(const std::string& servers) {
    test::WriteFile(Install / "ADImage" / "xxxxx_system.ini", "[UpdateServer]\n" + servers);
  }
  std::string List() {
    Server.Serve("/f", "new");
    return "<UpdateList><File><FileName>f.dat</FileName><FileDateHigh>2000000000</"
           "FileDateHigh><URL>" +
           Server.Url("/f") + "</URL><Length>3</Length></File></UpdateList>";
  }
  // A URL on which nothing listens any more.
  static std::string Refused() {
    const test::TestHttpServer gone;
    return gone.Url("/Download/Update.xml");
  }
};

TEST_F(ServerFailoverTest, TheSecondServerGivesTheListWhenTheFirstCannot) {
  test::TestHttpServer first;
  first.Serve("/html", "<html><body><p>502 Bad Gateway</body></html>", 200, "text/html");
  // Well-formed answers that are no update list: a maintenance page in
  // XHTML (under any prefix and case), a storage service's error, and any
  // answer that says it is a web page.
  first.Serve("/xhtml",
              "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
              "<title>Maintenance</title></head><body><p>Back soon</p></body></html>",
              200, "text/xml");
  first.Serve("/prefixed", "<h:HTML xmlns:h=\"http://www.w3.org/1999/xhtml\"><h:body/></h:HTML>",
              200, "application/xml");
  first.Serve("/nosuchkey",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>"
              "<Message>The specified key does not exist.</Message><Key>Update.xml</Key></Error>",
              200, "application/xml");
  first.Serve("/page", "<UpdateList></UpdateList>", 200, "Text/HTML; charset=utf-8");
  const std::string firsts[] = {
      Refused(),           first.Url("/missing.xml"), first.Url("/html"),
      first.Url("/xhtml"), first.Url("/prefixed"),    first.Url("/nosuchkey"),
      first.Url("/page")};
  for (const std::string& url : firsts) {
    SCOPED_TRACE(url);
    test::WriteFile(Install / "f.dat", "old");
    Configure("server1=" + url + "\nserver2=" + Server.Url(kListPath) + "\n");
    WholeRun::Run(List());
    EXPECT_TRUE(Ended);
    EXPECT_TRUE(Boxes.empty());
    EXPECT_EQ(test::ReadFile(Install / "f.dat"), "new");
    std::vector<std::string> texts = Desktop->TextsOf("progresslable");
    texts.resize(std::min<std::size_t>(texts.size(), 4));
    EXPECT_EQ(texts, (std::vector<std::string>{"正在连接获取服务器列表", "正在连接：更新服务器1",
                                               "正在连接：更新服务器2",
                                               "获取更新文件列表成功：更新服务器2"}));
    EXPECT_EQ(Desktop->Starts(), std::vector<StartRequest>{test::ClientStart(Install)});
  }
}

TEST_F(ServerFailoverTest, TheBoxComesOnceEveryConfiguredServerFailed) {
  struct Case {
    std::string Name;
    std::string Servers;
    std::vector<std::string> Connecting;  // the servers asked, in order
    std::string Box;                      // the last one's failure
  };
  const std::string missing = Server.Url("/missing.xml");
  const std::vector<Case> cases{
      {"both fail",
       "server1=" + missing + "\nserver2=" + Refused() + "\n",
       {"正在连接：更新服务器1", "正在连接：更新服务器2"},
       "连接服务器失败, 请检查网络或联系管理员"},
      {"no second server",
       "server1=" + missing + "\n",
       {"正在连接：更新服务器1"},
       "取得服务器文件失败, 请选择其他服务器进行尝试"},
      {"an empty second server",
       "server1=" + missing + "\nserver2=\n",
       {"正在连接：更新服务器1"},
       "取得服务器文件失败, 请选择其他服务器进行尝试"},
      {"the same server twice",
       "server1=" + missing + "\nserver2=" + missing + "\n",
       {"正在连接：更新服务器1"},
       "取得服务器文件失败, 请选择其他服务器进行尝试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Configure(c.Servers);
    const std::size_t before = Server.RequestCount("/missing.xml");
    WholeRun::Run(List());
    EXPECT_TRUE(Ended);
    EXPECT_TRUE(ListFileRemoved);
    EXPECT_EQ(Boxes, std::vector<std::string>{c.Box});
    std::vector<std::string> connecting;
    for (const std::string& text : Desktop->TextsOf("progresslable")) {
      if (text.starts_with("正在连接：")) {
        connecting.push_back(text);
      }
    }
    EXPECT_EQ(connecting, c.Connecting);
    EXPECT_EQ(Server.RequestCount("/missing.xml") - before,
              c.Name == "both fail" || c.Connecting.size() == 1 ? 1u : 2u);
    EXPECT_EQ(Server.RequestCount("/f"), 0u);
    EXPECT_EQ(Desktop->Starts(), std::vector<StartRequest>{test::ClientStart(Install)})
        << "started once";
  }
}

// The root's name is not examined otherwise: any other well-formed answer
// is read as a list, as it always was.
TEST_F(ServerFailoverTest, AnyOtherWellFormedAnswerIsReadAsAList) {
  test::TestHttpServer second;
  second.Serve(kListPath, "<html/>", 200, "text/xml");
  Configure("server1=" + Server.Url(kListPath) + "\nserver2=" + second.Url(kListPath) + "\n");
  const std::string entry = List().substr(std::string("<UpdateList>").size());
  for (const std::string root : {"UpdateList", "Errors", "htmlList", "error"}) {
    SCOPED_TRACE(root);
    test::WriteFile(Install / "f.dat", "old");
    WholeRun::Run("<" + root + ">" +
                  entry.substr(0, entry.size() - std::string("</UpdateList>").size()) + "</" +
                  root + ">");
    EXPECT_TRUE(Boxes.empty());
    EXPECT_EQ(test::ReadFile(Install / "f.dat"), "new");
    EXPECT_EQ(second.RequestCount(kListPath), 0u);
  }
}

// A signed list: the signature is fetched with ".sig" on the list's path,
// before its query, and the list is refused on it before it is read. The
// fixture message.xml (Sequence 7, one entry a.dll) is signed by p256 in
// message.sig.
class SignedListTest : public ServerFailoverTest {
 protected:
  static std::filesystem::path Crypto(const char* name) {
    return test::SourcePath("tests/fixtures/crypto") / name;
  }
  void ConfigureSigned(const std::string& listUrl) {
    const std::string der = test::ReadFile(Crypto("p256.spki.der"));
    Configure(
        "server1=" + listUrl + "\nPublicKey=" +
        platform::EncodeBase64({reinterpret_cast<const std::uint8_t*>(der.data()), der.size()}) +
        "\n");
  }
  // Runs the update as WholeRun::Run does (the list at kListPath is served
  // beforehand), calling between() after every message the window handled.
  void RunWatching(const std::function<void()>& between) {
    Desktop = std::make_unique<platform::HeadlessDesktop>();
    CDuiFrameWnd frame(*Desktop, *Desktop, Install);
    ASSERT_TRUE(Desktop->Create(frame, "Varo更新程序"));
    for (int tick = 0; tick < 200 && !Desktop->IsDestroyed(); ++tick) {
      Desktop->Tick();
      ASSERT_TRUE(Desktop->DispatchUntil(
          [&] {
            between();
            return frame.Idle() && Desktop->PendingMessages() == 0;
          },
          std::chrono::minutes(1)));
    }
    Boxes.clear();
    for (const auto& box : Desktop->EventsOf("box")) {
      Boxes.push_back(box.Text);
    }
  }
  const std::string kSignaturePath = std::string(kListPath) + ".sig";
};

TEST_F(SignedListTest, TheSignatureIsCheckedBeforeTheListIsRead) {
  // A list that is not even well-formed, with a signature of other bytes:
  // refused for its signature, which is fetched beside the list, before
  // the query.
  ConfigureSigned(Server.Url(kListPath) + "?channel=live#top");
  Server.Serve(kSignaturePath, test::ReadFile(Crypto("message.sig")));
  WholeRun::Run("<html><body>502");
  EXPECT_EQ(Boxes, std::vector<std::string>{"更新列表签名无效"});
  std::vector<std::string> asked;
  for (const auto& request : Server.Requests()) {
    asked.push_back(request.Path);
  }
  // Refused only once both were fetched once more.
  EXPECT_EQ(asked,
            (std::vector<std::string>{kListPath, kSignaturePath, kListPath, kSignaturePath}));
  EXPECT_EQ(Server.RequestCount("/f"), 0u);
}

// The list and its signature are two requests: a release published between
// them makes a good pair look bad, so both are fetched once more.
TEST_F(SignedListTest, AMismatchFetchesListAndSignatureOnceMore) {
  ConfigureSigned(Server.Url(kListPath));
  const std::string released = test::ReadFile(Crypto("message.xml"));
  test::WriteFile(Install / "a.dll", "current");  // nothing to download
  Server.Serve(kListPath, "<UpdateList Sequence=\"6\"></UpdateList>", 200, "text/xml");
  // The new release's signature, uploaded before its list.
  Server.Serve(kSignaturePath, test::ReadFile(Crypto("message.sig")));
  bool published = false;
  RunWatching([&] {
    // The new list arrives once the first signature has been asked for.
    if (!published && Server.RequestCount(kSignaturePath) == 1) {
      Server.Serve(kListPath, released, 200, "text/xml");
      published = true;
    }
  });
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(test::ReadFile(Install / "ADImage" / "update.state"), "sequence 7\n");
  EXPECT_EQ(Server.RequestCount(kListPath), 2u);
  EXPECT_EQ(Server.RequestCount(kSignaturePath), 2u);
}

}  // namespace
}  // namespace varo
