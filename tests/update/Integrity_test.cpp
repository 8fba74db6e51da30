// Whole runs with the list's integrity checks: a file whose SHA-256 is not
// the listed one is never installed; a configured key makes the list count
// only with a good signature from the same server and a sequence not below
// one accepted before; --verify repairs files whose content changed behind
// an unchanged time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "support/ClientStart.h"
#include "support/TempDir.h"
#include "support/WholeRun.h"

namespace varo {
namespace {

namespace fs = std::filesystem;
using platform::StartRequest;
// The one box text every refused list shows in these runs. The cases below expect it for a bad or
// missing signature, and also for an older or missing sequence and for a key that cannot be read.
constexpr const char* kBadSignature = "更新列表签名无效";

// Hex SHA-256 of a string's bytes, as the Sha256 element carries it. The first test turns it to
// capitals to show that the case of the digits does not matter.
std::string HexSha256(const std::string& bytes) {
  return platform::ToHex(
      platform::Sha256Of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// std::system returns the shell's exit status, so only a zero status counts as success. A failing
// or missing openssl reads as false and trips the callers' EXPECT_TRUE, and its error output is
// thrown away.
bool Shell(const std::string& command) {
  return std::system((command + " 2>/dev/null").c_str()) == 0;  // NOLINT(cert-env33-c)
}

// Each test drives whole runs through what WholeRun provides (Server, Install, Desktop, Boxes, Run
// and the rest). It adds helpers that build lists and configurations and that make and use openssl
// keys.
class IntegrityTest : public ::testing::Test, protected test::WholeRun {
 protected:
  // A list of one file, a.dat, stamped far in the future.
  std::string List(const std::string& sha256, const std::string& sequence = "") {
    // The Sequence attribute appears only when one is given, and Sha256 only when it is non-empty.
    // Length 3 matches the three-byte "new" the tests serve. The FileDateHigh stamp puts the
    // listed time ahead of the local file, so the time alone always asks for a download and the
    // hash or signature decides.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<UpdateList" +
           (sequence.empty() ? std::string() : " Sequence=\"" + sequence + "\"") +
           "><File><FileName>a.dat</FileName><FileDateHigh>2000000000</FileDateHigh><URL>" +
           Server.Url("/a") + "</URL><Length>3</Length>" +
           (sha256.empty() ? std::string() : "<Sha256>" + sha256 + "</Sha256>") +
           "</File></UpdateList>\n";
  }
  // Makes a P-256 key with openssl; its PublicKey= value.
  std::string MakeKey(const std::string& name) {
    // The private key stays in Keys under this name, so Sign can later use it by name.
    const std::string key = (Keys / name).string();
    EXPECT_TRUE(
        Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
    // With -pubout -outform DER, openssl writes the SubjectPublicKeyInfo, and its base64 is the
    // PublicKey= value.
    EXPECT_TRUE(Shell("openssl pkey -in " + key + " -pubout -outform DER -out " + key + ".der"));
    const std::string der = test::ReadFile(key + ".der");
    return platform::EncodeBase64({reinterpret_cast<const std::uint8_t*>(der.data()), der.size()});
  }
  // Every call overwrites the same message and message.sig files, so each signature is read back
  // before the next call. openssl dgst -sign signs exactly the bytes given, with no trailing
  // newline added.
  std::string Sign(const std::string& name, const std::string& bytes) {
    const fs::path message = Keys / "message";
    test::WriteFile(message, bytes);
    EXPECT_TRUE(Shell("openssl dgst -sha256 -sign " + (Keys / name).string() + " -out " +
                      (Keys / "message.sig").string() + " " + message.string()));
    return test::ReadFile(Keys / "message.sig");
  }
  // server1 points at the list path the server serves. The text in extra is appended as it is, so
  // a "PublicKey=...\n" line lands in the same [UpdateServer] section.
  void Configure(const std::string& extra) {
    test::WriteFile(Install / "ADImage" / "xxxxx_system.ini",
                    "[UpdateServer]\nserver1=" + Server.Url(kListPath) + "\n" + extra);
  }

  test::TempDir Keys;
};

TEST_F(IntegrityTest, AFileWhoseHashDiffersIsNeverInstalled) {
  Server.Serve("/a", "new");
  test::WriteFile(Install / "a.dat", "old");
  // The listed hash is of other bytes, so the three downloaded bytes fail it after a successful
  // download.
  WholeRun::Run(List(HexSha256("not what is served")));
  EXPECT_EQ(test::ReadFile(Install / "a.dat"), "old");
  EXPECT_FALSE(fs::exists(Install / "a.dat.update")) << "the wrong bytes are not kept";
  // Not the network's fault: the box says what the summary line says.
  EXPECT_EQ(Boxes, std::vector<std::string>{"文件校验失败 [a.dat]"});
  EXPECT_EQ(Desktop->CurrentText("progresslable"), "文件校验失败 [a.dat]");
  // A failed check starts no client.
  EXPECT_TRUE(Desktop->Starts().empty());

  // The right hash, in capitals: installed.
  std::string upper = HexSha256("new");
  // The cast to unsigned char keeps std::toupper away from negative values. Only the letters a to
  // f change.
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  WholeRun::Run(List(upper));
  EXPECT_EQ(test::ReadFile(Install / "a.dat"), "new");
  EXPECT_TRUE(Boxes.empty());
  // Once the file is installed, the client is started exactly once.
  EXPECT_EQ(Desktop->Starts(), std::vector<StartRequest>{test::ClientStart(Install)});
}

TEST_F(IntegrityTest, ASignedListCountsOnlyWithAGoodSignatureAndSequence) {
  const std::string key = MakeKey("key.pem");
  // The other key is never configured. It only signs the "another key" case.
  MakeKey("other.pem");
  Configure("PublicKey=" + key + "\n");
  Server.Serve("/a", "new");
  const std::string list = List(HexSha256("new"), "7");
  const std::string signature = Sign("key.pem", list);
  std::string flipped = list;
  // find hits the first "a.dat", which is the FileName, because nothing before it spells that
  // name. This changes one byte after signing, so the entry becomes b.dat under a signature of the
  // original.
  flipped[flipped.find("a.dat")] = 'b';
  struct Case {
    std::string Name;
    std::string Body;
    std::string Signature;  // empty: none served (404)
    bool Accepted;
  };
  // The cases run in order on one installation, and update.state carries over. The refused cases
  // before "good" store nothing. "good" stores sequence 7, so the later list with 6 and the one
  // with no sequence are rollbacks, while 7 again is taken.
  const std::vector<Case> cases{
      {"a flipped byte", flipped, signature, false},
      {"another key", list, Sign("other.pem", list), false},
      {"no signature", list, "", false},
      {"a truncated signature", list, signature.substr(0, signature.size() - 5), false},
      {"good", list, signature, true},
      {"an older sequence", List(HexSha256("new"), "6"),
       Sign("key.pem", List(HexSha256("new"), "6")), false},
      {"no sequence once one was seen", List(HexSha256("new")),
       Sign("key.pem", List(HexSha256("new"))), false},
      {"the same sequence again", list, signature, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::WriteFile(Install / "a.dat", "old");
    if (c.Signature.empty()) {
      // An empty signature is served as a 404 for the .sig path, which the run treats like a bad
      // signature.
      Server.Serve(std::string(kListPath) + ".sig", "not found", 404);
    } else {
      Server.Serve(std::string(kListPath) + ".sig", c.Signature);
    }
    // The count taken before the run lets a refused case show that the file was never fetched.
    const std::size_t fetched = Server.RequestCount("/a");
    WholeRun::Run(c.Body);
    EXPECT_TRUE(Ended);
    EXPECT_TRUE(ListFileRemoved);
    // The client is started whether the list was taken or refused.
    EXPECT_EQ(Desktop->Starts(), std::vector<StartRequest>{test::ClientStart(Install)});
    if (c.Accepted) {
      EXPECT_TRUE(Boxes.empty());
      EXPECT_EQ(test::ReadFile(Install / "a.dat"), "new");
      // After the last case this still reads 7, because an equal sequence rewrites the same value.
      EXPECT_EQ(test::ReadFile(Install / "ADImage" / "update.state"), "sequence 7\n");
    } else {
      EXPECT_EQ(Boxes, std::vector<std::string>{kBadSignature});
      EXPECT_EQ(Server.RequestCount("/a"), fetched) << "nothing downloaded";
      EXPECT_EQ(test::ReadFile(Install / "a.dat"), "old");
    }
  }
}

TEST_F(IntegrityTest, ASequenceThatCannotBeStoredIsLoggedAndTheRunGoesOn) {
  const std::string key = MakeKey("key.pem");
  Configure("PublicKey=" + key + "\n");
  Server.Serve("/a", "new");
  const std::string list = List(HexSha256("new"), "7");
  Server.Serve(std::string(kListPath) + ".sig", Sign("key.pem", list));
  // No file can take its place, nor can it be set aside.
  fs::create_directories(Install / "ADImage" / "update.state" / "inside");
  fs::create_directories(Install / "ADImage" / "update.state.unreadable" / "inside");
  test::WriteFile(Install / "a.dat", "old");
  WholeRun::Run(list);
  // A store that fails is only logged: no box appears, and the file is still installed.
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(test::ReadFile(Install / "a.dat"), "new");
  const std::string log = test::ReadFile(Install / "ADImage" / "update.log");
  EXPECT_NE(log.find("sequence 7 could not be stored"), std::string::npos) << log;
}

// A store that holds no readable sequence is set aside for support and
// logged; the list is then taken as by an installation that accepted none,
// and its sequence is stored afresh.
TEST_F(IntegrityTest, AnUnreadableSequenceStoreIsSetAsideAndLogged) {
  const std::string key = MakeKey("key.pem");
  Configure("PublicKey=" + key + "\n");
  Server.Serve("/a", "new");
  const std::string list = List(HexSha256("new"), "7");
  Server.Serve(std::string(kListPath) + ".sig", Sign("key.pem", list));
  // The trailing word makes the whole line unreadable even though it begins with 9. Had 9 been
  // read, the list's 7 would have been a rollback and refused.
  test::WriteFile(Install / "ADImage" / "update.state", "sequence 9 garbled\n");
  test::WriteFile(Install / "a.dat", "old");
  WholeRun::Run(list);
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(test::ReadFile(Install / "a.dat"), "new");
  EXPECT_EQ(test::ReadFile(Install / "ADImage" / "update.state"), "sequence 7\n");
  EXPECT_EQ(test::ReadFile(Install / "ADImage" / "update.state.unreadable"),
            "sequence 9 garbled\n");
  const std::string log = test::ReadFile(Install / "ADImage" / "update.log");
  EXPECT_NE(log.find("update.state holds no sequence that can be read; set aside as "
                     "update.state.unreadable"),
            std::string::npos)
      << log;
}

TEST_F(IntegrityTest, WithoutAKeyNoSignatureIsAskedFor) {
  Server.Serve("/a", "new");
  test::WriteFile(Install / "a.dat", "old");
  // No Configure call is made, so no PublicKey line is present. List("") also gives no Sha256
  // element.
  WholeRun::Run(List(""));
  EXPECT_EQ(test::ReadFile(Install / "a.dat"), "new");
  EXPECT_EQ(Server.RequestCount(std::string(kListPath) + ".sig"), 0u);
}

// ASCII text as UTF-16 after its byte-order mark, in either byte order.
std::string Utf16(const std::string& ascii, bool bigEndian) {
  // FE FF marks big-endian and FF FE little-endian. Each character becomes two bytes with a zero
  // high byte, e.g. 'A' is 00 41 big-endian and 41 00 little-endian. This holds only for ASCII
  // input.
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char c : ascii) {
    bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return bytes;
}

// A configuration saved by Notepad or WritePrivateProfileStringW keeps its
// servers and its key: an unsigned list is refused, a signed one taken; a
// key that cannot be read as one refuses every list.
TEST_F(IntegrityTest, AKeyIsHeldInEveryEncodingOfTheConfiguration) {
  const std::string key = MakeKey("key.pem");
  Server.Serve("/a", "new");
  const std::string list = List(HexSha256("new"), "7");
  const std::string signature = Sign("key.pem", list);
  // The lines end in \r\n, as the Windows writers of such files end them.
  const auto text = [&](const std::string& publicKey) {
    return "[UpdateServer]\r\nserver1=" + Server.Url(kListPath) + "\r\nPublicKey=" + publicKey +
           "\r\n";
  };
  // Dropping the key's first character leaves text that is not the key. That case is refused even
  // though its signature is good.
  const struct {
    const char* What;
    std::string Configuration;
    bool Signed;
    bool Accepted;
  } cases[] = {
      {"UTF-16LE, unsigned", Utf16(text(key), false), false, false},
      {"UTF-16BE, unsigned", Utf16(text(key), true), false, false},
      {"UTF-8 with a mark, unsigned", "\xEF\xBB\xBF" + text(key), false, false},
      {"UTF-16LE, signed", Utf16(text(key), false), true, true},
      {"UTF-16BE, signed", Utf16(text(key), true), true, true},
      {"UTF-16LE, a key that is none", Utf16(text(key.substr(1)), false), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case starts as an installation that has accepted no sequence.
    fs::remove(Install / "ADImage" / "update.state");
    test::WriteFile(Install / "ADImage" / "xxxxx_system.ini", c.Configuration);
    test::WriteFile(Install / "a.dat", "old");
    if (c.Signed) {
      Server.Serve(std::string(kListPath) + ".sig", signature);
    } else {
      Server.Serve(std::string(kListPath) + ".sig", "not found", 404);
    }
    const std::size_t listed = Server.RequestCount(kListPath);
    WholeRun::Run(list);
    // A rising count shows that server1 was read from the file in every encoding, refused cases
    // included.
    EXPECT_GT(Server.RequestCount(kListPath), listed) << "the configured server is asked";
    if (c.Accepted) {
      EXPECT_TRUE(Boxes.empty());
      EXPECT_EQ(test::ReadFile(Install / "a.dat"), "new");
    } else {
      EXPECT_EQ(Boxes, std::vector<std::string>{kBadSignature});
      EXPECT_EQ(test::ReadFile(Install / "a.dat"), "old");
    }
  }
}

TEST_F(IntegrityTest, VerifyRepairsWhatTheTimeCannotTell) {
  Server.Serve("/a", "new");
  // Listed with a time older than the file's: only its hash can tell.
  const std::string list = "<UpdateList><File><FileName>a.dat</FileName><URL>" + Server.Url("/a") +
                           "</URL><Length>3</Length><Sha256>" + HexSha256("new") +
                           "</Sha256></File></UpdateList>";
  test::WriteFile(Install / "a.dat", "bad");
  WholeRun::Run(list);
  // Without --verify the file's time passes it as current, so it is not hashed and the server is
  // not asked.
  EXPECT_EQ(test::ReadFile(Install / "a.dat"), "bad") << "nothing is hashed without --verify";
  EXPECT_EQ(Server.RequestCount("/a"), 0u);
  // Verify stays on for both of the runs that follow.
  Verify = true;
  WholeRun::Run(list);
  EXPECT_EQ(test::ReadFile(Install / "a.dat"), "new");
  EXPECT_EQ(Server.RequestCount("/a"), 1u);
  EXPECT_NE(
      test::ReadFile(Install / "ADImage" / "update.log").find("a.dat: to download, hash differs"),
      std::string::npos);
  // Now the hash matches the listed one, so the third run makes no request.
  WholeRun::Run(list);
  EXPECT_EQ(Server.RequestCount("/a"), 1u) << "a file that matches is left alone";
}

}  // namespace
}  // namespace varo
