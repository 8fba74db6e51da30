// varo-publish's commands, run as the program runs them (RunPublisher): the
// list they write is read back with the updater's own reader, the signature
// is checked with the updater's check and with the openssl command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/CServers.h"
#include "catalogue/CUpdateFiles.h"
#include "common/Utf8Path.h"
#include "platform/Crypto.h"
#include "platform/FileSystem.h"
#include "support/SourcePath.h"
#include "support/TempDir.h"
#include "support/WholeRun.h"
#include "tools/publish/Publisher.h"
#include "transfer/CInetFile.h"
#include "transfer/ResumeRecord.h"
#include "update/ListSignature.h"

namespace varo::publish {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int Code = -1;
  std::string Out;
  std::string Err;
};

Outcome Publish(const std::vector<std::string>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome run;
  run.Code = RunPublisher(arguments, out, err);
  run.Out = out.str();
  run.Err = err.str();
  return run;
}

// Runs the openssl command; true when it succeeds. (The tests of this
// program run one at a time.)
bool Openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;  // NOLINT(concurrency-mt-unsafe)
}

std::string Quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The public key of a PublicKey= line.
std::vector<std::uint8_t> KeyOfLine(const std::string& out) {
  const std::string prefix = "PublicKey=";
  EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
  std::string text = out.substr(prefix.size());
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  const auto key = platform::DecodeBase64(text);
  EXPECT_TRUE(key) << text;
  return key.value_or(std::vector<std::uint8_t>{});
}

// Sets a file's last-write time so that the low half of its file time has
// its top bit set: it is written as a negative number.
void SetTimeWithHighLowBit(const fs::path& file) {
  constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
  std::uint64_t seconds = 1'700'000'000;
  while (((seconds * 10'000'000 + kUnixEpochAsFileTime) & 0x80000000u) == 0) {
    ++seconds;
  }
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class VaroPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Release / "bin");
    fs::create_directories(Dir / "out");
    test::WriteFile(Release / "readme.txt", "read me\n");
    test::WriteFile(Release / "Data Files" / "a&b%1.dat", std::string(100'000, 'x'));
    test::WriteFile(Release / "\xE6\xB8\xB8\xE6\x88\x8F" / "sub" / "\xE5\xBC\xA0.ini", "[x]\n");
    fs::copy_file(test::FixturePath("pe/Version64.dll"), Release / "bin" / "Version64.dll",
                  fs::copy_options::none);
    fs::copy_file(test::FixturePath("pe/NoVersion64.dll"), Release / "bin" / "NoVersion64.dll");
    SetTimeWithHighLowBit(Release / "readme.txt");
  }

  Outcome List(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"list",  Release.string(),
                                          "--url", "http://updates.example.com/game/",
                                          "-o",    Output.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return Publish(arguments);
  }

  std::string MakeKey() {
    const Outcome run = Publish({"keygen", Key.string()});
    EXPECT_EQ(run.Code, kExitOk) << run.Err;
    return run.Out;
  }

  test::TempDir Dir;
  const fs::path Release = Dir / "release";
  const fs::path Output = Dir / "out" / "Update.xml";
  const fs::path Key = Dir / "key.pem";
};

TEST_F(VaroPublishTest, TheUpdatersReaderTakesEveryFileWithItsPlaceAddressAndState) {
  const Outcome run = List({"--sequence", "42"});
  ASSERT_EQ(run.Code, kExitOk) << run.Err;
  EXPECT_EQ(run.Err, "");

  const fs::path installation = Dir / "installation";
  fs::create_directories(installation);
  CUpdateFiles files(installation);
  ASSERT_TRUE(files.Load(Output));
  std::map<std::string, const CUpdateFile*> byName;
  std::vector<std::string> order;
  files.ForEach([&](const CUpdateFile& record) {
    byName[record.FileName] = &record;
    order.push_back(record.URL);
  });
  const std::string base = "http://updates.example.com/game/";
  // Sorted by relative path, byte by byte.
  EXPECT_EQ(order, (std::vector<std::string>{
                       base + "Data%20Files/a%26b%251.dat",
                       base + "bin/NoVersion64.dll",
                       base + "bin/Version64.dll",
                       base + "readme.txt",
                       base + "%E6%B8%B8%E6%88%8F/sub/%E5%BC%A0.ini",
                   }));
  ASSERT_EQ(byName.size(), 5u);

  const CUpdateFile& data = *byName.at("a&b%1.dat");
  EXPECT_EQ(data.LocalPath, "Data Files");
  EXPECT_EQ(data.LocalFile, installation / "Data Files" / "a&b%1.dat");
  EXPECT_EQ(data.Length, 100'000);

  const CUpdateFile& ini = *byName.at("\xE5\xBC\xA0.ini");
  EXPECT_EQ(ini.LocalPath, "\xE6\xB8\xB8\xE6\x88\x8F\\sub");
  EXPECT_EQ(ini.LocalFile,
            installation / PathFromUtf8("\xE6\xB8\xB8\xE6\x88\x8F/sub/\xE5\xBC\xA0.ini"));

  const CUpdateFile& versioned = *byName.at("Version64.dll");
  EXPECT_EQ(versioned.FileVersion, "3.0.12.405");
  EXPECT_EQ(versioned.ProductVersion, "7.1.0.2");
  EXPECT_EQ(versioned.Length,
            static_cast<std::int64_t>(fs::file_size(Release / "bin" / "Version64.dll")));

  // Files without a version resource carry their time, bit for bit.
  for (const auto& [name, file] :
       {std::pair{"readme.txt", Release / "readme.txt"},
        std::pair{"NoVersion64.dll", Release / "bin" / "NoVersion64.dll"}}) {
    const CUpdateFile& record = *byName.at(name);
    platform::FileTime time;
    ASSERT_EQ(platform::GetFileWriteTime(file, time), platform::kOk);
    EXPECT_EQ(record.FileTime, time) << name;
    EXPECT_EQ(record.FileVersion, "") << name;
    EXPECT_EQ(record.LocalPath.empty(), name == std::string("readme.txt"));
  }
  EXPECT_NE(byName.at("readme.txt")->FileTime.Low & 0x80000000u, 0u);

  // Every entry carries its file's hash, and the root the sequence.
  EXPECT_EQ(files.Sequence, 42u);
  files.ForEach([&](const CUpdateFile& record) {
    const auto content =
        platform::HashFile(Release / record.LocalFile.lexically_relative(installation));
    ASSERT_TRUE(content) << record.FileName;
    EXPECT_EQ(record.Sha256, content->Digest) << record.FileName;
  });

  const std::string list = test::ReadFile(Output);
  EXPECT_EQ(
      list.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UpdateList Sequence=\"42\">\n", 0),
      0u);
  const auto digest = platform::HashFile(Release / "Data Files" / "a&b%1.dat");
  ASSERT_TRUE(digest);
  EXPECT_NE(list.find("<Sha256>" + platform::ToHex(digest->Digest) + "</Sha256>"),
            std::string::npos);
  EXPECT_NE(list.find("<FileName>a&amp;b%1.dat</FileName>"), std::string::npos);
}

TEST_F(VaroPublishTest, AnInstallationOfTheReleaseNeedsNothingAndAnEmptyOneEverything) {
  ASSERT_EQ(List().Code, kExitOk);
  const fs::path installation = Dir / "installation";
  fs::create_directories(installation);
  {
    CUpdateFiles files(installation);
    ASSERT_TRUE(files.Load(Output));
    EXPECT_EQ(files.RemoveUpToDate(), 5u);
  }
  fs::copy(Release, installation, fs::copy_options::recursive);
  // Copies get new times; the release's are what the list holds.
  for (const auto& entry : fs::recursive_directory_iterator(Release)) {
    if (entry.is_regular_file()) {
      const fs::path copy = installation / entry.path().lexically_relative(Release);
      fs::last_write_time(copy, fs::last_write_time(entry.path()));
    }
  }
  CUpdateFiles files(installation);
  ASSERT_TRUE(files.Load(Output));
  EXPECT_EQ(files.RemoveUpToDate(), 0u);

  // A file changed in place, its size and time kept, is current by its
  // time; a check of the content finds it.
  const fs::path changed = installation / "readme.txt";
  const auto written = fs::last_write_time(changed);
  test::WriteFile(changed, "READ ME\n");
  fs::last_write_time(changed, written);
  ASSERT_TRUE(files.Load(Output));
  EXPECT_EQ(files.RemoveUpToDate(), 0u);
  ASSERT_TRUE(files.Load(Output));
  files.Verify = true;
  ASSERT_EQ(files.RemoveUpToDate(), 1u);
  EXPECT_EQ(files.GetHead()->LocalFile, changed);
  EXPECT_EQ(files.GetHead()->Reason, "hash differs");
}

TEST_F(VaroPublishTest, TheSignatureVerifiesWithTheUpdatersCheckAndWithOpenssl) {
  const std::string keyLine = MakeKey();
  const std::vector<std::uint8_t> publicKey = KeyOfLine(keyLine);
  const Outcome run = List({"--key", Key.string()});
  ASSERT_EQ(run.Code, kExitOk) << run.Err;
  const std::string list = test::ReadFile(Output);
  const std::string signature = test::ReadFile(Output.string() + ".sig");
  EXPECT_TRUE(platform::VerifyEcdsaP256Sha256(publicKey, AsBytes(list), AsBytes(signature)));

  // The printed line, put into an installation's configuration, is the key
  // the updater checks the list with.
  const fs::path installation = Dir / "installation";
  test::WriteFile(ConfigurationFile(installation), "[UpdateServer]\r\n" + keyLine);
  const auto configured = ReadListPublicKey(installation);
  ASSERT_TRUE(configured);
  EXPECT_EQ(*configured, publicKey);
  EXPECT_EQ(
      CheckListFiles(*configured, Output, Output.string() + ".sig", std::nullopt, std::nullopt),
      ListTrust::Accepted);

  // The same key as pubkey gives it.
  const Outcome pubkey = Publish({"pubkey", Key.string()});
  EXPECT_EQ(pubkey.Code, kExitOk);
  EXPECT_EQ(KeyOfLine(pubkey.Out), publicKey);

  const fs::path pem = Dir / "public.pem";
  ASSERT_TRUE(Openssl("pkey -in " + Quoted(Key) + " -pubout -out " + Quoted(pem)));
  const std::string verify = "dgst -sha256 -verify " + Quoted(pem) + " -signature " +
                             Quoted(Output.string() + ".sig") + " " + Quoted(Output);
  EXPECT_TRUE(Openssl(verify));
  test::WriteFile(Output, list + " ");
  EXPECT_FALSE(Openssl(verify));
}

TEST_F(VaroPublishTest, AKeyMadeByOpensslSignsToo) {
  ASSERT_TRUE(Openssl("ecparam -name prime256v1 -genkey -noout -out " + Quoted(Key)));
  const Outcome pubkey = Publish({"pubkey", Key.string()});
  ASSERT_EQ(pubkey.Code, kExitOk) << pubkey.Err;
  ASSERT_EQ(List({"--key", Key.string()}).Code, kExitOk);
  EXPECT_TRUE(platform::VerifyEcdsaP256Sha256(KeyOfLine(pubkey.Out),
                                              AsBytes(test::ReadFile(Output)),
                                              AsBytes(test::ReadFile(Output.string() + ".sig"))));
}

TEST_F(VaroPublishTest, TheSameReleaseGivesTheSameBytes) {
  ASSERT_EQ(List({"--sequence", "3"}).Code, kExitOk);
  const std::string first = test::ReadFile(Output);
  ASSERT_EQ(List({"--sequence", "3"}).Code, kExitOk);
  EXPECT_EQ(test::ReadFile(Output), first);
}

TEST_F(VaroPublishTest, FilesTheUpdaterWouldRefuseAreReportedAndLeftOut) {
  const std::vector<std::string> refused = {
      "aux.txt", "bad:name", "trailing.", "a<b", "\xFF.bin", "sub/CON/inside.txt",
  };
  for (const std::string& name : refused) {
    test::WriteFile(Release / name, "x");
  }
  test::WriteFile(Release / "Clash.txt", "1");
  test::WriteFile(Release / "CLASH.TXT", "2");
  fs::create_symlink(Release / "readme.txt", Release / "link.txt");
  fs::create_directory_symlink(Dir / "out", Release / "linked folder");
  ASSERT_EQ(::mkfifo((Release / "fifo").c_str(), 0600), 0);

  const Outcome run = List();
  EXPECT_EQ(run.Code, kExitFilesLeftOut);
  for (const char* reported : {"aux.txt", "bad:name", "trailing.", "a<b", "\\xFF.bin", "sub/CON/",
                               "Clash.txt", "CLASH.TXT", "link.txt", "linked folder", "fifo"}) {
    EXPECT_NE(run.Err.find("left out " + std::string(reported) + ":"), std::string::npos)
        << reported << "\n"
        << run.Err;
  }
  EXPECT_NE(run.Err.find("11 files or folders were left out"), std::string::npos) << run.Err;

  CUpdateFiles files(Dir / "installation");
  ASSERT_TRUE(files.Load(Output));
  std::vector<std::string> names;
  files.ForEach([&](const CUpdateFile& record) { names.push_back(record.FileName); });
  EXPECT_EQ(names, (std::vector<std::string>{"a&b%1.dat", "NoVersion64.dll", "Version64.dll",
                                             "readme.txt", "\xE5\xBC\xA0.ini"}));
}

// A release folder copied from an installed game holds the updater's own
// files: published, its state would make every player refuse later lists.
// They are left out, and so are download side files and resume records in
// every form; the configuration file is listed with a warning.
TEST_F(VaroPublishTest, TheUpdatersOwnFilesAreLeftOutAndItsConfigurationIsWarnedAbout) {
  const std::string longName = std::string(250, 'n') + ".dat";
  const fs::path hashedSide = DownloadedFileOf(Release / longName);
  ASSERT_NE(hashedSide.filename().string(), longName + ".update") << "the hashed form";
  const std::vector<fs::path> own = {
      "ADImage/update.state",
      "ADImage/update.log",
      "ADImage/update.lock",
      "ADImage/update.state.new",
      "ADImage/update.log.new",
      "ADImage/update.state.unreadable",
      "ADImage/Update.Lock.aside/kept.txt",
      "bin/Version64.dll.update",
      "bin/Version64.dll.resume",
      "readme.txt.UPDATE",
      "Data Files/new.dat.update",
      "Data Files/new.dat.resume",
      hashedSide.lexically_relative(Release),
      ResumeFileOf(hashedSide).lexically_relative(Release),
      DownloadedFileOf(Release / "bin" / "x.dat", true).lexically_relative(Release),
  };
  // Names like those elsewhere, or of other files, are the release's own.
  const std::vector<fs::path> kept = {"ADImage/Update/Varo.xml", "ADImage/updates.log",
                                      "Data Files/update.lock", "update.state", longName};
  const std::vector<fs::path> configuration = {"ADImage/xxxxx_system.ini",
                                               "ADImage/Game_System.INI"};
  for (const auto& group : {own, kept, configuration}) {
    for (const fs::path& relative : group) {
      test::WriteFile(Release / relative, "x");
    }
  }

  const Outcome run = List();
  EXPECT_EQ(run.Code, kExitFilesLeftOut) << run.Err;
  for (const fs::path& relative : own) {
    const std::string shown = relative.parent_path().filename() == "Update.Lock.aside"
                                  ? "ADImage/Update.Lock.aside/"
                                  : relative.generic_string();
    EXPECT_NE(run.Err.find("left out " + shown + ": "), std::string::npos) << shown << "\n"
                                                                           << run.Err;
  }
  for (const fs::path& relative : configuration) {
    EXPECT_NE(run.Err.find("warning: listed " + relative.generic_string() +
                           ": is the updater's configuration file"),
              std::string::npos)
        << relative << "\n"
        << run.Err;
  }

  const fs::path installation = Dir / "installation";
  CUpdateFiles files(installation);
  ASSERT_TRUE(files.Load(Output));
  std::vector<std::string> listed;
  files.ForEach([&](const CUpdateFile& record) {
    listed.push_back(record.LocalFile.lexically_relative(installation).generic_string());
  });
  for (const auto& group : {kept, configuration}) {
    for (const fs::path& relative : group) {
      EXPECT_NE(std::find(listed.begin(), listed.end(), relative.generic_string()), listed.end())
          << relative;
    }
  }
  EXPECT_EQ(listed.size(), 5 + kept.size() + configuration.size())
      << ::testing::PrintToString(listed);

  // The configuration file alone is warned about, and the run succeeds.
  for (const fs::path& relative : own) {
    fs::remove(Release / relative);
  }
  fs::remove(Release / "ADImage" / "Update.Lock.aside");
  const Outcome alone = List();
  EXPECT_EQ(alone.Code, kExitOk) << alone.Err;
  EXPECT_NE(alone.Err.find("warning: listed ADImage/xxxxx_system.ini"), std::string::npos)
      << alone.Err;
}

TEST_F(VaroPublishTest, PathsThatDifferOnlyInTheCaseOfAnyLetterAreLeftOut) {
  // Windows takes the case of every letter alike, not only of ASCII ones.
  const std::vector<std::string> clashing = {
      "\xC3\xA4.txt",                  // ä.txt
      "\xC3\x84.txt",                  // Ä.txt
      "\xD0\xB4\xD0\xB0\xD0\xBD.dat",  // дан.dat
      "\xD0\x94\xD0\x90\xD0\x9D.dat",  // ДАН.dat
      "\xCE\xB1/x.txt",                // α/x.txt
      "\xCE\x91/X.TXT",                // Α/X.TXT
      "\xC3\xA9t\xC3\xA9",             // été, a file
      "\xC3\x89T\xC3\x89/inside.txt",  // ÉTÉ/inside.txt: that file's name as a folder
  };
  // Different letters, however alike, stay apart.
  const std::vector<std::string> apart = {"\xCE\xB2.txt", "\xCE\xB3.txt", "\xC3\xB6.txt"};
  for (const std::string& name : clashing) {
    test::WriteFile(Release / name, name);
  }
  for (const std::string& name : apart) {
    test::WriteFile(Release / name, name);
  }

  const Outcome run = List();
  EXPECT_EQ(run.Code, kExitFilesLeftOut);
  for (const std::string& name : clashing) {
    if (name != "\xC3\x89T\xC3\x89/inside.txt") {
      EXPECT_NE(run.Err.find("left out " + name + ": differs only in letter case"),
                std::string::npos)
          << name << "\n"
          << run.Err;
    }
  }
  CUpdateFiles files(Dir / "installation");
  ASSERT_TRUE(files.Load(Output));
  std::vector<std::string> names;
  files.ForEach([&](const CUpdateFile& record) { names.push_back(record.FileName); });
  for (const std::string& name : apart) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(names.size(), 5 + apart.size() + 1) << "the release's own files and inside.txt";
}

TEST_F(VaroPublishTest, NamesWhoseLeadingBlankTheReaderDropsAreLeftOut) {
  // The reader trims the text of FileName and of LocalPath: a leading
  // blank survives only inside LocalPath.
  test::WriteFile(Release / " lead.txt", "lead");
  test::WriteFile(Release / "sub" / " inner.txt", "inner");
  test::WriteFile(Release / " Top" / "x.txt", "top");
  test::WriteFile(Release / "mid" / " folder" / "y.txt", "kept");

  const Outcome run = List();
  EXPECT_EQ(run.Code, kExitFilesLeftOut);
  for (const char* reported : {" lead.txt:", "sub/ inner.txt:", " Top/:"}) {
    EXPECT_NE(run.Err.find(std::string("left out ") + reported), std::string::npos)
        << reported << "\n"
        << run.Err;
  }

  // Every entry the updater reads lands where its file lies in the release,
  // with that file's hash.
  const fs::path installation = Dir / "installation";
  CUpdateFiles files(installation);
  ASSERT_TRUE(files.Load(Output));
  std::vector<std::string> listed;
  files.ForEach([&](const CUpdateFile& record) {
    const fs::path relative = record.LocalFile.lexically_relative(installation);
    listed.push_back(relative.generic_string());
    const auto content = platform::HashFile(Release / relative);
    ASSERT_TRUE(content) << relative;
    EXPECT_EQ(record.Sha256, content->Digest) << relative;
  });
  EXPECT_NE(std::find(listed.begin(), listed.end(), "mid/ folder/y.txt"), listed.end());
  EXPECT_EQ(listed.size(), 6u);
}

TEST_F(VaroPublishTest, AListWrittenIntoTheReleaseFolderLeavesItselfOut) {
  MakeKey();
  const fs::path inside = Release / "Update.xml";
  test::WriteFile(inside, "an older list");
  const Outcome run = Publish({"list", Release.string(), "--url", "http://h/", "-o",
                               inside.string(), "--key", Key.string()});
  ASSERT_EQ(run.Code, kExitOk) << run.Err;
  const std::string list = test::ReadFile(inside);
  EXPECT_EQ(list.find("Update.xml"), std::string::npos);
  EXPECT_FALSE(fs::exists(Release / "Update.xml.partial"));

  // And once more, with the list and its signature now there.
  ASSERT_EQ(Publish({"list", Release.string(), "--url", "http://h/", "-o", inside.string(), "--key",
                     Key.string()})
                .Code,
            kExitOk);
  EXPECT_EQ(test::ReadFile(inside), list);
}

TEST_F(VaroPublishTest, AKeyInsideTheReleaseFolderIsNeverPublished) {
  const fs::path key = Release / "keys" / "key.pem";
  fs::create_directories(key.parent_path());
  ASSERT_EQ(Publish({"keygen", key.string()}).Code, kExitOk);
  const Outcome run = List({"--key", key.string()});
  EXPECT_EQ(run.Code, kExitFailed);
  EXPECT_NE(run.Err.find("lies in the release folder"), std::string::npos) << run.Err;
  EXPECT_FALSE(fs::exists(Output));
}

TEST_F(VaroPublishTest, AKeyHardLinkedIntoTheReleaseFolderIsNeverPublished) {
  MakeKey();
  const fs::path link = Release / "bin" / "signing.pem";
  fs::create_hard_link(Key, link);
  const Outcome run = List({"--key", Key.string()});
  EXPECT_EQ(run.Code, kExitFailed);
  EXPECT_NE(run.Err.find("bin/signing.pem"), std::string::npos) << run.Err;
  EXPECT_FALSE(fs::exists(Output));
  EXPECT_FALSE(fs::exists(Output.string() + ".sig"));
}

TEST_F(VaroPublishTest, AnOutputThatWouldTakeTheKeysPlaceIsRefused) {
  // Each output the list command writes, named so that it is the key file.
  const struct {
    const char* What;
    fs::path Key;
    fs::path Output;
  } cases[] = {
      {"the list", Dir / "out" / "k1.pem", Dir / "out" / "k1.pem"},
      {"the signature", Dir / "out" / "k2.sig", Dir / "out" / "k2"},
      {"the list's temporary file", Dir / "out" / "k3.partial", Dir / "out" / "k3"},
      {"the signature's temporary file", Dir / "out" / "k4.sig.partial", Dir / "out" / "k4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_EQ(Publish({"keygen", c.Key.string()}).Code, kExitOk);
    const std::string key = test::ReadFile(c.Key);
    const Outcome run = Publish({"list", Release.string(), "--url", "http://h/", "-o",
                                 c.Output.string(), "--key", c.Key.string()});
    EXPECT_EQ(run.Code, kExitFailed);
    EXPECT_NE(run.Err.find("the key file"), std::string::npos) << run.Err;
    ASSERT_TRUE(fs::exists(c.Key)) << "the key is kept";
    EXPECT_EQ(test::ReadFile(c.Key), key);
  }
}

TEST_F(VaroPublishTest, FailuresWriteNothingAndLeaveAnOlderListAlone) {
  test::WriteFile(Output, "the older list");
  test::WriteFile(Dir / "garbage.pem",
                  "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " +
                      Quoted(Dir / "p384.pem")));
  ASSERT_TRUE(
      Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 "
              "-pass pass:secret -out " +
              Quoted(Dir / "encrypted.pem")));
  const struct {
    const char* What;
    std::vector<std::string> Arguments;
    const char* Message;
  } cases[] = {
      {"missing release folder",
       {"list", (Dir / "missing").string(), "--url", "http://h/", "-o", Output.string()},
       "does not exist"},
      {"release is a file",
       {"list", (Release / "readme.txt").string(), "--url", "http://h/", "-o", Output.string()},
       "is no folder"},
      {"missing key", {"--key", (Dir / "none.pem").string()}, "cannot read the key file"},
      {"garbage key", {"--key", (Dir / "garbage.pem").string()}, "no private key"},
      {"public key only",
       {"--key", test::SourcePath("tests/fixtures/crypto/p256.spki.der").string()},
       "no private key"},
      {"P-384 key", {"--key", (Dir / "p384.pem").string()}, "no P-256"},
      {"encrypted key", {"--key", (Dir / "encrypted.pem").string()}, "without a passphrase"},
  };
  for (const auto& c : cases) {
    const Outcome run = c.Arguments[0] == "list" ? Publish(c.Arguments) : List(c.Arguments);
    EXPECT_EQ(run.Code, kExitFailed) << c.What;
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << c.What << ": " << run.Err;
    EXPECT_EQ(test::ReadFile(Output), "the older list") << c.What;
  }
  // Nothing but the older list is there.
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "out"), fs::directory_iterator()), 1);
}

TEST_F(VaroPublishTest, AnUnwritableOutputFailsWithoutLeavingAPart) {
  const Outcome missing = Publish({"list", Release.string(), "--url", "http://h/", "-o",
                                   (Dir / "no" / "such" / "Update.xml").string()});
  EXPECT_EQ(missing.Code, kExitFailed);
  EXPECT_NE(missing.Err.find("cannot write"), std::string::npos) << missing.Err;

  // A folder where the list would go.
  fs::create_directories(Output);
  const Outcome folder = List();
  EXPECT_EQ(folder.Code, kExitFailed);
  EXPECT_TRUE(fs::is_directory(Output));
  EXPECT_FALSE(fs::exists(Output.string() + ".partial"));
}

TEST_F(VaroPublishTest, AnUnreadableFileFailsTheRun) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every file";
  }
  fs::permissions(Release / "readme.txt", fs::perms::none);
  const Outcome run = List();
  EXPECT_EQ(run.Code, kExitFailed);
  EXPECT_NE(run.Err.find("cannot read readme.txt"), std::string::npos) << run.Err;
  EXPECT_FALSE(fs::exists(Output));
}

TEST_F(VaroPublishTest, KeygenWritesAKeyForItsOwnerAloneAndNeverReplacesOne) {
  const std::vector<std::uint8_t> publicKey = KeyOfLine(MakeKey());
  EXPECT_TRUE(platform::P256PointFromSpki(publicKey));
  EXPECT_EQ(fs::status(Key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string pem = test::ReadFile(Key);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  const Outcome again = Publish({"keygen", Key.string()});
  EXPECT_EQ(again.Code, kExitFailed);
  EXPECT_NE(again.Err.find("already exists"), std::string::npos) << again.Err;
  EXPECT_EQ(test::ReadFile(Key), pem);
  // Nothing else is left beside it.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(Dir.Path())) {
    left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{"key.pem", "out", "release"}));

  EXPECT_EQ(Publish({"keygen", (Dir / "missing" / "key.pem").string()}).Code, kExitFailed);
}

TEST_F(VaroPublishTest, AStaleSignatureBesideAnUnsignedListIsPointedOut) {
  test::WriteFile(Output.string() + ".sig", "old");
  const Outcome run = List();
  EXPECT_EQ(run.Code, kExitOk);
  EXPECT_NE(run.Err.find("does not sign this list"), std::string::npos) << run.Err;
}

TEST_F(VaroPublishTest, AWrongCommandLineIsAUsageError) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"publish"},
      {"keygen"},
      {"keygen", "a.pem", "b.pem"},
      {"pubkey"},
      {"list"},
      {"list", Release.string()},
      {"list", Release.string(), "--url"},
      {"list", Release.string(), "--url", "ftp://h/"},
      {"list", Release.string(), "--url", "http://h/?q"},
      {"list", Release.string(), "--url", "http://h/", "--sequence", "-1"},
      {"list", Release.string(), "--url", "http://h/", "--sequence", "12345678901234567890"},
      {"list", Release.string(), "--url", "http://h/", "--sequence", "1x"},
      {"list", Release.string(), "--url", "http://h/", "--verbose"},
      {"list", Release.string(), Release.string(), "--url", "http://h/"},
  };
  for (const auto& arguments : cases) {
    const Outcome run = Publish(arguments);
    EXPECT_EQ(run.Code, kExitUsage) << ::testing::PrintToString(arguments);
    EXPECT_NE(run.Err.find("usage:"), std::string::npos);
  }
}

// The whole way: a release published, served, and an older installation
// brought up to date by the updater from the list.
TEST(PublishRoundTripTest, AnOlderInstallationIsBroughtUpToDate) {
  test::TempDir dir;
  const fs::path release = dir / "release";
  const std::map<std::string, std::string> files = {
      {"readme.txt", "the new text\n"},
      {"Data Files/a&b%1.dat", std::string(300'000, 'n')},
      {"\xE6\xB8\xB8\xE6\x88\x8F/\xE5\xBC\xA0.ini", "[new]\n"},
  };
  for (const auto& [name, content] : files) {
    test::WriteFile(release / PathFromUtf8(name), content);
  }
  fs::create_directories(release / "bin");
  fs::copy_file(test::FixturePath("pe/Version64.dll"), release / "bin" / "Version64.dll");

  test::WholeRun run;
  // Older: readme.txt; missing: the folders' files and the library; as new
  // (same time and size, so it stays as it is): the .ini.
  test::WriteFile(run.Install / "readme.txt", "the old text\n");
  fs::last_write_time(run.Install / "readme.txt",
                      fs::last_write_time(release / "readme.txt") - std::chrono::hours(24));
  const fs::path ini = PathFromUtf8("\xE6\xB8\xB8\xE6\x88\x8F/\xE5\xBC\xA0.ini");
  test::WriteFile(run.Install / ini, "[old]\n");
  fs::last_write_time(run.Install / ini, fs::last_write_time(release / ini));

  const fs::path list = dir / "Update.xml";
  const Outcome published =
      Publish({"list", release.string(), "--url", run.Server.Url("/files/"), "-o", list.string()});
  ASSERT_EQ(published.Code, kExitOk) << published.Err;
  for (const auto& entry : fs::recursive_directory_iterator(release)) {
    if (entry.is_regular_file()) {
      run.Server.Serve("/files/" + entry.path().lexically_relative(release).generic_string(),
                       test::ReadFile(entry.path()));
    }
  }

  run.Run(test::ReadFile(list));
  EXPECT_TRUE(run.Ended);
  EXPECT_EQ(run.Boxes, std::vector<std::string>{});
  EXPECT_EQ(test::ReadFile(run.Install / "readme.txt"), files.at("readme.txt"));
  EXPECT_EQ(test::ReadFile(run.Install / "Data Files" / "a&b%1.dat"),
            files.at("Data Files/a&b%1.dat"));
  EXPECT_EQ(test::ReadFile(run.Install / "bin" / "Version64.dll"),
            test::ReadFile(release / "bin" / "Version64.dll"));
  EXPECT_EQ(test::ReadFile(run.Install / ini), "[old]\n");
}

}  // namespace
}  // namespace varo::publish
