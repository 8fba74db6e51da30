/*
 * Drives CUpdateFiles through Load of XML update lists and the checks after it: how each File
 * entry's children become a CUpdateFile, which entries are dropped and for what reason, and where
 * each LocalFile lands. It also covers how RemoveUpToDate, GetTotalLength and RemoveHead work on
 * the records left. Each test writes a list into a temporary folder and loads it into a
 * CUpdateFiles rooted at an app folder inside it. Results are read back through GetHead, GetCount,
 * ForEach and Dropped. Reloading the same object is relied on to discard the previous records,
 * Sequence and drops, and real links on disk test how entries are told apart by file identity.
 */
#include "catalogue/CUpdateFiles.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "windows/Links.h"
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/Utf8Path.h"
#include "platform/Crypto.h"
#include "support/SourcePath.h"
#include "support/TempDir.h"

namespace varo {
namespace {

namespace fs = std::filesystem;

// XML fixtures of one list in several encodings, read from the source tree.
const fs::path kFixtures = test::SourcePath("tests/fixtures/xml");

// Makes a symbolic link at link to target (a folder or a file); false when
// none can be made. On Windows the system call makes it: mingw-w64's
// std::filesystem makes no symbolic links there.
bool MakeSymlink(const fs::path& target, const fs::path& link, bool folder) {
#ifdef _WIN32
  // make_preferred turns forward slashes into backslashes before the target is stored; making a
  // copy first leaves the caller's path unchanged.
  return test::MakeSymbolicLink(link, fs::path(target).make_preferred(), folder);
#else
  // The error_code overloads report failure instead of throwing, so a system without link rights
  // gives false and the caller can skip.
  std::error_code error;
  if (folder) {
    fs::create_directory_symlink(target, link, error);
  } else {
    fs::create_symlink(target, link, error);
  }
  return !error;
#endif
}

// Every field of a record, for comparing whole records and for messages.
std::string Describe(const CUpdateFile& r) {
  // Sha256 and Reason are not printed, so comparing two Describe strings says nothing about those
  // two fields.
  std::ostringstream out;
  out << "FileName=[" << r.FileName << "] FileVersion=[" << r.FileVersion << "] ProductVersion=["
      << r.ProductVersion << "] Length=" << r.Length << " FileTime=" << r.FileTime.High << ":"
      << r.FileTime.Low << " InstallDir=[" << r.InstallDir << "] Register=" << r.Register
      << " ZipFile=" << r.ZipFile << " ForceOverwrite=" << r.ForceOverwrite
      << " Execute=" << r.Execute << " ExecutePar=[" << r.ExecutePar << "] LocalPath=["
      << r.LocalPath << "] LocalFile=[" << PathToUtf8(r.LocalFile) << "] URL=[" << r.URL
      << "] UserName=[" << r.UserName << "] Password=[" << r.Password
      << "] NeedUpdate=" << r.NeedUpdate;
  return out.str();
}

std::string HexSha256Of(const std::string& text) {
  return platform::ToHex(
      platform::Sha256Of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

std::vector<std::string> DescribeAll(const CUpdateFiles& files) {
  std::vector<std::string> result;
  // ForEach visits records in list order, which the order-sensitive expectations below depend on.
  files.ForEach([&](const CUpdateFile& r) { result.push_back(Describe(r)); });
  return result;
}

class UpdateFilesTest : public ::testing::Test {
 protected:
  // Loads a list whose root holds the given entries.
  bool LoadEntries(CUpdateFiles& files, const std::string& entries) {
    // Each call rewrites list.xml and loads it into the same object, so every test that loads more
    // than once relies on Load replacing what was there.
    test::WriteFile(Dir / "list.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UpdateList>\n" +
                                          entries + "\n</UpdateList>\n");
    return files.Load(Dir / "list.xml");
  }
  bool LoadEntries(const std::string& entries) { return LoadEntries(Files, entries); }

  // Whether an entry of these texts (as XML) is kept in a list where it
  // comes before a plain one.
  bool IsKept(const std::string& localPath, const std::string& fileName) {
    // The second entry is always valid, so a count of 2 means the first was kept and 1 that it was
    // dropped; the GE check catches a load that kept neither.
    EXPECT_TRUE(LoadEntries("<File><LocalPath>" + localPath + "</LocalPath><FileName>" + fileName +
                            "</FileName></File><File><FileName>next.dll</FileName></File>"));
    EXPECT_GE(Files.GetCount(), 1u);
    return Files.GetCount() == 2;
  }

  // The only record of the list; fails the test when there is not exactly one.
  const CUpdateFile& Only() {
    EXPECT_EQ(Files.GetCount(), 1u) << ::testing::PrintToString(DescribeAll(Files));
    // When the count check has already failed, a default record is returned, so the caller's
    // expectations fail instead of dereferencing a null head.
    static const CUpdateFile kNone;
    return Files.GetHead() != nullptr ? *Files.GetHead() : kNone;
  }

  test::TempDir Dir;
  const fs::path App = Dir / "app";
  // Members are initialised in declaration order: Dir must exist before App is derived from it,
  // and App before Files is built on it. App itself is made on disk only by tests that write into
  // it.
  CUpdateFiles Files{App};
};

// A lone FileName yields a record that Describe prints the same as one built from App/a.dll with
// only FileName set, so every other child keeps its default.
TEST_F(UpdateFilesTest, SingleFileNameGivesInitialValuesBesideTheProgram) {
  ASSERT_TRUE(LoadEntries("<File><FileName>a.dll</FileName></File>"));
  CUpdateFile expected(App / "a.dll");
  expected.FileName = "a.dll";
  EXPECT_EQ(Describe(Only()), Describe(expected));
}

TEST_F(UpdateFilesTest, ChildNamesIgnoreCaseAndOnlyDirectChildElementsCount) {
  ASSERT_TRUE(
      LoadEntries("<File FileName='attr.dll' Length='5' URL='http://attr/'>"
                  "  <filename>first.dll</filename><FILEVERSION>1.2</FILEVERSION>"
                  "  <!-- <Length>7</Length> --><Size>8</Size><Extra><Length>9</Length></Extra>"
                  "  <url> http://x.test/a </url><Password></Password><uSeRnAmE>u</uSeRnAmE>"
                  "  <ProductVersion>4.5</ProductVersion><FileName>second.dll</FileName>"
                  "</File>"
                  "<file><FileName>lower.dll</FileName></file>"));
  const CUpdateFile& record = Only();
  EXPECT_EQ(record.FileName, "second.dll");
  EXPECT_EQ(record.LocalFile, App / "second.dll");
  EXPECT_EQ(record.FileVersion, "1.2");
  EXPECT_EQ(record.ProductVersion, "4.5");
  EXPECT_EQ(record.Length, 0);
  EXPECT_EQ(record.URL, "http://x.test/a");
  EXPECT_EQ(record.UserName, "u");
  EXPECT_EQ(record.Password, "");
}

TEST_F(UpdateFilesTest, NumbersReadLikeTheListWritesThem) {
  struct Case {
    const char* Text;
    std::int64_t Length;
    std::uint32_t Half;
  };
  // Leading blanks and one sign are read, then digits up to the first other character; no digits
  // gives 0, and hex is not read. Length saturates at the 64-bit limits. Each time half is clamped
  // to the signed 32-bit range and stored as its unsigned bits, so -1 reads as 4294967295 and
  // "-7x8" as 2^32 - 7 = 4294967289.
  const Case cases[] = {
      {"123abc", 123, 123},
      {"-1", -1, 4294967295u},
      // Lengths are 64-bit; the time halves are clamped to 32 bits.
      {"4294967295", 4294967295LL, 2147483647u},
      {"2147483648", 2147483648LL, 2147483647u},
      {"5368709120", 5368709120LL, 2147483647u},
      {"-2147483648", -2147483648LL, 2147483648u},
      {"-2147483649", -2147483649LL, 2147483648u},
      {"9223372036854775807", INT64_MAX, 2147483647u},
      {"9223372036854775808", INT64_MAX, 2147483647u},
      {"-9223372036854775808", INT64_MIN, 2147483648u},
      {"-99999999999999999999", INT64_MIN, 2147483648u},
      {"  +42", 42, 42},
      {"\t-7x8", -7, 4294967289u},
      {"abc", 0, 0},
      {"", 0, 0},
      {"- 5", 0, 0},
      {"0x10", 0, 0},
  };
  for (const Case& c : cases) {
    const std::string text = c.Text;
    ASSERT_TRUE(LoadEntries("<File><FileName>n</FileName><Length>" + text +
                            "</Length><FileDateLow>" + text + "</FileDateLow><FileDateHigh>" +
                            text + "</FileDateHigh></File>"));
    const CUpdateFile& record = Only();
    EXPECT_EQ(record.Length, c.Length) << "[" << text << "]";
    EXPECT_EQ(record.FileTime.Low, c.Half) << "[" << text << "]";
    EXPECT_EQ(record.FileTime.High, c.Half) << "[" << text << "]";
  }
}

TEST_F(UpdateFilesTest, FlagsAreTrueOnlyForYes) {
  // Only the word YES, in any case and with surrounding white space trimmed, sets a flag; 1, true,
  // Y and longer words do not.
  const std::pair<const char*, bool> cases[] = {
      {"YES", true},   {"yes", true}, {"yEs", true},   {" YES\n", true}, {"1", false},
      {"true", false}, {"Y", false},  {"YESS", false}, {"", false},      {"NO", false},
  };
  for (const auto& [text, expected] : cases) {
    const std::string value = text;
    ASSERT_TRUE(LoadEntries("<File><FileName>f</FileName><Register>" + value +
                            "</Register><ZipFile>" + value + "</ZipFile><ForceOverwrite>" + value +
                            "</ForceOverwrite><Execute>" + value + "</Execute></File>"));
    const CUpdateFile& record = Only();
    EXPECT_EQ(record.Register, expected) << "[" << value << "]";
    EXPECT_EQ(record.ZipFile, expected) << "[" << value << "]";
    EXPECT_EQ(record.ForceOverwrite, expected) << "[" << value << "]";
    EXPECT_EQ(record.Execute, expected) << "[" << value << "]";
  }
}

// A hash is 64 hexadecimal digits in either case; an entry whose hash
// cannot be read is dropped, never kept without one.
TEST_F(UpdateFilesTest, Sha256IsReadAndAMalformedOneDropsTheEntry) {
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  platform::Sha256Digest expected{};
  // Byte i of the expected digest is (i % 16) * 0x11, the value of the repeated digit pairs in the
  // text, so both halves, one lower-case and one upper-case, must decode alike.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i] = static_cast<std::uint8_t>((i % 16) * 0x11);
  }
  const struct {
    std::string Children;
    bool Kept;
  } cases[]{
      {"<Sha256>" + digits + "</Sha256>", true},
      {"<sha256>\n  " + digits + "\n</sha256>", true},
      {"<Sha256>" + digits.substr(1) + "</Sha256>", false},
      {"<Sha256>" + digits + "0</Sha256>", false},
      {"<Sha256>" + digits.substr(1) + "g</Sha256>", false},
      {"<Sha256>" + digits.substr(0, 32) + " " + digits.substr(33) + "</Sha256>", false},
      {"<Sha256></Sha256>", false},
      {"<Sha256/>", false},
      // One bad hash spoils the entry whatever comes after it.
      {"<Sha256>bad</Sha256><Sha256>" + digits + "</Sha256>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Children);
    ASSERT_TRUE(LoadEntries("<File><FileName>a.dll</FileName>" + c.Children +
                            "</File><File><FileName>next.dll</FileName></File>"));
    ASSERT_EQ(Files.GetCount(), c.Kept ? 2u : 1u);
    const CUpdateFile& head = *Files.GetHead();
    if (c.Kept) {
      EXPECT_EQ(head.FileName, "a.dll");
      EXPECT_EQ(head.Sha256, expected);
    } else {
      // With the entry dropped, next.dll becomes the head and carries no hash.
      EXPECT_EQ(head.FileName, "next.dll");
      EXPECT_EQ(head.Sha256, std::nullopt);
    }
  }
}

// The root's Sequence: digits only and at most 64 bits, or the list does
// not load; none is none, and each load sets it afresh.
TEST_F(UpdateFilesTest, SequenceComesFromTheRootOrTheListFailsToLoad) {
  const struct {
    const char* Attributes;
    bool Loads;
    std::optional<std::uint64_t> Sequence;
  } cases[]{
      {"", true, std::nullopt},
      {" Other='x'", true, std::nullopt},
      {" Sequence='0'", true, 0},
      {" Sequence=\"2026121001\"", true, 2026121001u},
      {" Sequence='007'", true, 7},
      {" sequence='5'", true, std::nullopt},
      {" Sequence='18446744073709551615'", true, UINT64_MAX},
      {" Sequence='18446744073709551616'", false, std::nullopt},
      {" Sequence=''", false, std::nullopt},
      {" Sequence=' 1'", false, std::nullopt},
      {" Sequence='1 '", false, std::nullopt},
      {" Sequence='-1'", false, std::nullopt},
      {" Sequence='+1'", false, std::nullopt},
      {" Sequence='1.0'", false, std::nullopt},
      {" Sequence='0x10'", false, std::nullopt},
      {" Sequence='１'", false, std::nullopt},
      {" Sequence='1' SEQUENCE='x'", true, 1},
      {" Sequence='1' Sequence='1'", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Attributes);
    // A list with a sequence was loaded before: nothing of it stays.
    test::WriteFile(Dir / "before.xml", "<UpdateList Sequence='99'/>");
    // Loading a list with Sequence 99 first shows that each later load, failed or not, replaces
    // it.
    ASSERT_TRUE(Files.Load(Dir / "before.xml"));
    ASSERT_EQ(Files.Sequence, 99u);
    test::WriteFile(Dir / "list.xml", std::string("<UpdateList") + c.Attributes +
                                          "><File><FileName>a.dll</FileName></File></UpdateList>");
    EXPECT_EQ(Files.Load(Dir / "list.xml"), c.Loads);
    // A failed load leaves no records and no Sequence.
    EXPECT_EQ(Files.GetCount(), c.Loads ? 1u : 0u);
    EXPECT_EQ(Files.Sequence, c.Sequence);
  }
}

TEST_F(UpdateFilesTest, LocalFileStaysBelowTheProgramDirectory) {
  struct Case {
    const char* LocalPath;
    const char* FileName;
    std::optional<fs::path> Relative;  // nothing: the entry is dropped
  };
  // Backslashes and slashes both separate parts, doubled or trailing separators in LocalPath and
  // "." parts vanish, and LocalPath is joined before FileName. Any ".." part drops the entry, even
  // "a\.." which ends inside App, while ".." inside a name is kept. Rooted, drive, drive-relative
  // and UNC paths are dropped. So is a FileName that is empty, ".", ends in a separator, or is
  // only dots and a blank.
  const Case cases[] = {
      {"", "a.dll", "a.dll"},
      {"drivers", "x.sys", fs::path("drivers") / "x.sys"},
      {"资源\\图片", "游戏.exe",
       PathFromUtf8("资源") / PathFromUtf8("图片") / PathFromUtf8("游戏.exe")},
      {"a\\b\\", "c.dll", fs::path("a") / "b" / "c.dll"},
      {"a\\\\b", "c.dll", fs::path("a") / "b" / "c.dll"},
      {"a/b", "c.dll", fs::path("a") / "b" / "c.dll"},
      {".\\a", "sub\\c.dll", fs::path("a") / "sub" / "c.dll"},
      {"a..b", "c..d.dll", fs::path("a..b") / "c..d.dll"},
      {"", "..\\..\\evil.dll", std::nullopt},
      {"", "C:\\x.dll", std::nullopt},
      {"", "/etc/x", std::nullopt},
      {"", "\\x.dll", std::nullopt},
      {"a\\..\\..\\b", "c.dll", std::nullopt},
      {"a\\..", "c.dll", std::nullopt},
      {"", "a:b", std::nullopt},
      {"C:", "x.dll", std::nullopt},
      {"\\\\server\\share", "x.dll", std::nullopt},
      {"/abs", "x.dll", std::nullopt},
      {"a", "... ", std::nullopt},
      {"a", "", std::nullopt},
      {"a", ".", std::nullopt},
      {"", "sub\\", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(LoadEntries(std::string("<File><LocalPath>") + c.LocalPath +
                            "</LocalPath><FileName>" + c.FileName +
                            "</FileName></File><File><FileName>next.dll</FileName></File>"));
    const std::vector<std::string> records = DescribeAll(Files);
    const CUpdateFile* head = Files.GetHead();
    ASSERT_NE(head, nullptr);
    if (c.Relative) {
      EXPECT_EQ(records.size(), 2u) << c.LocalPath << " | " << c.FileName;
      EXPECT_EQ(head->LocalFile, App / *c.Relative) << c.LocalPath << " | " << c.FileName;
      EXPECT_EQ(head->FileName, c.FileName);
      // The record keeps LocalPath as written; only LocalFile is normalised.
      EXPECT_EQ(head->LocalPath, c.LocalPath);
    } else {
      EXPECT_EQ(records.size(), 1u) << c.LocalPath << " | " << c.FileName;
      EXPECT_EQ(head->LocalFile, App / "next.dll") << c.LocalPath << " | " << c.FileName;
    }
  }
}

TEST_F(UpdateFilesTest, NamesThatWindowsRefusesAreDropped) {
  struct Case {
    const char* LocalPath;
    const char* FileName;  // as XML text
    bool Kept;
  };
  // Entries are dropped for characters Windows forbids in names, control characters included.
  // Device names such as CON, NUL, AUX, COM1 or LPT9 drop an entry in any part, with or without an
  // extension, and so does any part ending in a dot or blank. CONSOLE, COM10, a device word used
  // as an extension, a "." part and leading blanks or dots are kept.
  const Case cases[] = {
      {"", "GameCenter&quot; -u -n -i &quot;other.dll", false},
      {"", "a&lt;b.dll", false},
      {"", "a&gt;b.dll", false},
      {"", "a|b.dll", false},
      {"", "what?.dll", false},
      {"", "*.dll", false},
      {"", "tab&#9;in.dll", false},
      {"line&#10;break", "x.dll", false},
      {"", "CON", false},
      {"", "nul.txt", false},
      {"", "Com1.dll", false},
      {"", "LPT9", false},
      {"", "aux .dat", false},
      {"", "COM\u00B2.log", false},
      {"prn", "x.dll", false},
      {"sub\\conout$", "x.dll", false},
      {"", "CONSOLE.dll", true},
      {"", "COM10.dll", true},
      {"", "nul_x.txt", true},
      {"", "x.con", true},
      {"lpt", "com.dll", true},
      // Windows strips a last dot or blank: "a.dll." would write "a.dll".
      {"", "a.dll.", false},
      {"", "a \\\\x.dll", false},
      {"", "k.dat.update.", false},
      {"Data.", "x.dll", false},
      {"Data \\sub", "x.dll", false},
      {"", "sub.\\x.dll", false},
      {".", "x.dll", true},
      {"", ".\\x.dll", true},
      {"", ".hidden", true},
      {"a. b", " lead.dll", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.LocalPath) + " | " + c.FileName);
#ifdef _WIN32
    // The Wine guard leaves out only the cases written with character references.
    if (test::RunningUnderWine() &&
        (std::string_view(c.LocalPath).find("&#") != std::string_view::npos ||
         std::string_view(c.FileName).find("&#") != std::string_view::npos)) {
      continue;  // Wine's XmlLite reads a referenced tab or line feed as a blank
    }
#endif
    EXPECT_EQ(IsKept(c.LocalPath, c.FileName), c.Kept);
  }
}

// Two entries that lead to one file would share its side file: the first
// stands, each later one is dropped and named with the first. Names are
// compared as the file system compares them: letter case only matters
// where names are bytes.
TEST_F(UpdateFilesTest, LaterEntriesForTheSameFileAreDropped) {
#ifdef _WIN32
  // Names that differ only in case are expected to collide on Windows only; elsewhere they are
  // distinct files.
  constexpr bool kFoldsCase = true;
#else
  constexpr bool kFoldsCase = false;
#endif
  struct Case {
    const char* FirstPath;
    const char* FirstName;
    const char* LaterPath;
    const char* LaterName;
    bool Same;
  };
  // Entries collide after the same normalisation LocalFile gets: a path split between LocalPath
  // and FileName, "./" and "." parts, doubled and forward separators. x.dat.update is a different
  // file from x.dat. Case differences, including the non-ASCII pair, collide only where
  // kFoldsCase.
  const Case cases[] = {
      {"", "Data\\x.dat", "Data", "x.dat", true},
      {"", "./x.dat", "", "x.dat", true},
      {".", "x.dat", "", "x.dat", true},
      {"a\\\\b", "c.dat", "a/b/", "c.dat", true},
      {"", "x.dat", "", "y.dat", false},
      {"", "x.dat", "", "x.dat.update", false},
      {"", "Dup.txt", "", "dup.txt", kFoldsCase},
      {"Data", "x.dat", "DATA", "X.DAT", kFoldsCase},
      {"", "\xC3\x84rger.dat", "", "\xC3\xA4rger.dat", kFoldsCase},  // Ärger, ärger
  };
  for (const Case& c : cases) {
    // The dropped entry is named as LocalPath, a backslash, then FileName, the form the Dropped
    // list uses.
    const std::string firstName = std::string(c.FirstPath).empty()
                                      ? c.FirstName
                                      : std::string(c.FirstPath) + "\\" + c.FirstName;
    const std::string laterName = std::string(c.LaterPath).empty()
                                      ? c.LaterName
                                      : std::string(c.LaterPath) + "\\" + c.LaterName;
    SCOPED_TRACE(firstName + " then " + laterName);
    ASSERT_TRUE(LoadEntries(std::string("<File><LocalPath>") + c.FirstPath +
                            "</LocalPath><FileName>" + c.FirstName +
                            "</FileName><URL>first</URL></File><File><LocalPath>" + c.LaterPath +
                            "</LocalPath><FileName>" + c.LaterName +
                            "</FileName><URL>later</URL></File>"
                            "<File><FileName>next.dll</FileName></File>"));
    std::vector<std::string> urls;
    Files.ForEach([&](const CUpdateFile& r) { urls.push_back(r.URL); });
    using Drops = std::vector<CUpdateFiles::DroppedEntry>;
    if (c.Same) {
      // The later entry is gone, and next.dll, which has no URL, follows the first.
      EXPECT_EQ(urls, (std::vector<std::string>{"first", ""}));
      EXPECT_EQ(Files.Dropped,
                (Drops{{laterName, "the same file as the earlier entry " + firstName}}));
    } else {
      EXPECT_EQ(urls, (std::vector<std::string>{"first", "later", ""}));
      EXPECT_EQ(Files.Dropped, Drops{});
    }
  }
}

// A file that exists is told by its identity: a hard link or a link inside
// the installation is the file it leads to, however differently spelt.
TEST_F(UpdateFilesTest, EntriesThatLeadToOneExistingFileAreDuplicates) {
  // real/x.dat, a hard link to it and the same file reached through a folder link all lead to one
  // file; alias\y.dat does not exist yet, so it is kept.
  fs::create_directories(App / "real");
  test::WriteFile(App / "real" / "x.dat", "x");
  std::error_code error;
  fs::create_hard_link(App / "real" / "x.dat", App / "hard.dat", error);
  if (error) {
    // GTEST_SKIP returns from the test, so nothing below runs where hard links cannot be made.
    GTEST_SKIP() << "no hard link here: " << error.message();
  }
  const bool linked = MakeSymlink(App / "real", App / "alias", true);
#ifdef _WIN32
  if (!linked) {
    GTEST_SKIP() << test::kNoLinks;
  }
#endif
  // Off Windows a failed link fails the test instead of skipping it.
  ASSERT_TRUE(linked);
  ASSERT_TRUE(
      LoadEntries("<File><FileName>real\\x.dat</FileName></File>"
                  "<File><FileName>hard.dat</FileName></File>"
                  "<File><LocalPath>alias</LocalPath><FileName>x.dat</FileName></File>"
                  "<File><FileName>alias\\y.dat</FileName></File>"));
  std::vector<fs::path> kept;
  Files.ForEach([&](const CUpdateFile& r) { kept.push_back(r.LocalFile); });
  EXPECT_EQ(kept, (std::vector<fs::path>{App / "real" / "x.dat", App / "alias" / "y.dat"}));
  using Drops = std::vector<CUpdateFiles::DroppedEntry>;
  EXPECT_EQ(Files.Dropped,
            (Drops{{"hard.dat", "the same file as the earlier entry real\\x.dat"},
                   {"alias\\x.dat", "the same file as the earlier entry real\\x.dat"}}));
}

// Every entry the checks leave out is named as listed, with its reason, in
// list order; a load starts them afresh.
TEST_F(UpdateFilesTest, EveryDroppedEntryIsNamedWithItsReason) {
  // OwnFiles lists paths that no entry may write.
  Files.OwnFiles = {App / "ADImage" / "update.lock"};
  // One entry for each drop reason, in the order Dropped must report them. Files here has no
  // Windows or system folder, which is why the SYSTEMDIR and WindowsDir entries are dropped. The
  // kept.dll pair shows a duplicate named together with the earlier entry.
  const std::string entries =
      "<File><FileName>a.dll</FileName><Sha256>12ab</Sha256></File>"
      "<File><LocalPath>..</LocalPath><FileName>b.dll</FileName></File>"
      "<File><FileName>C:\\c.dll</FileName></File>"
      "<File><FileName>d?.dll</FileName></File>"
      "<File><FileName>nul.txt</FileName></File>"
      "<File><FileName>e.dll.</FileName></File>"
      "<File><LocalPath>sub</LocalPath><FileName>f\\</FileName></File>"
      "<File><InstallDir>SYSTEMDIR</InstallDir><FileName>g.dll</FileName></File>"
      "<File><InstallDir>WindowsDir</InstallDir><FileName>h.dll</FileName></File>"
      "<File><LocalPath>ADImage</LocalPath><FileName>update.lock</FileName></File>"
      "<File><FileName>kept.dll</FileName></File>"
      "<File><FileName>.\\kept.dll</FileName></File>";
  ASSERT_TRUE(LoadEntries(entries));
  ASSERT_EQ(Files.GetCount(), 1u);
  using Drops = std::vector<CUpdateFiles::DroppedEntry>;
  const Drops expected{
      {"a.dll", "malformed Sha256"},
      {"..\\b.dll", "its path leads outside the installation"},
      {"C:\\c.dll", "its path leads outside the installation"},
      {"d?.dll", "its name is one Windows cannot hold"},
      {"nul.txt", "its name is one Windows cannot hold"},
      {"e.dll.", "its name is one Windows cannot hold"},
      {"sub\\f\\", "it names no file"},
      {"g.dll", "no SYSTEMDIR on this system"},
      {"h.dll", "no WindowsDir on this system"},
      {"ADImage\\update.lock", "the updater's own file"},
      {".\\kept.dll", "the same file as the earlier entry kept.dll"},
  };
  EXPECT_EQ(Files.Dropped, expected);

  // A successful load and a failed one both clear the drops of the load before.
  ASSERT_TRUE(LoadEntries("<File><FileName>kept.dll</FileName></File>"));
  EXPECT_EQ(Files.Dropped, Drops{});
  ASSERT_FALSE(Files.Load(Dir / "missing.xml"));
  EXPECT_EQ(Files.Dropped, Drops{});
}

// The updater's own files are never written, in any spelling that leads to
// them: by name as the file system compares names, or, where they exist, by
// identity.
TEST_F(UpdateFilesTest, EntriesForTheOwnFilesAreDropped) {
#ifdef _WIN32
  constexpr bool kFoldsCase = true;
#else
  constexpr bool kFoldsCase = false;
#endif
  fs::create_directories(App / "ADImage");
  test::WriteFile(App / "ADImage" / "update.log", "log");
  // update.log exists and gets a hard link, so it can be matched by identity; update.lock does not
  // exist and can only be matched by name.
  Files.OwnFiles = {App / "ADImage" / "update.lock", App / "ADImage" / "update.log"};
  std::error_code error;
  fs::create_hard_link(App / "ADImage" / "update.log", App / "log-link.txt", error);
  // Where no hard link could be made, the log-link.txt case expects the entry to be kept.
  const bool hardLinked = !error;
  // update.state and update.lock.old share a folder or a name prefix with the updater's files, but
  // they are other files and stay.
  const struct {
    const char* LocalPath;
    const char* FileName;
    bool Dropped;
  } cases[]{
      {"ADImage", "update.lock", true},      {"", "ADImage\\update.log", true},
      {"", "./ADImage/update.lock", true},   {"ADIMAGE", "Update.Lock", kFoldsCase},
      {"", "log-link.txt", hardLinked},      {"ADImage", "update.state", false},
      {"ADImage", "update.lock.old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.LocalPath) + " | " + c.FileName);
    ASSERT_TRUE(LoadEntries(std::string("<File><LocalPath>") + c.LocalPath +
                            "</LocalPath><FileName>" + c.FileName + "</FileName></File>"));
    EXPECT_EQ(Files.GetCount(), c.Dropped ? 0u : 1u);
    ASSERT_EQ(Files.Dropped.size(), c.Dropped ? 1u : 0u);
    if (c.Dropped) {
      EXPECT_EQ(Files.Dropped[0].Reason, "the updater's own file");
    }
  }
}

TEST_F(UpdateFilesTest, LinksLeadingOutOfTheInstallationDropTheEntry) {
  const fs::path outside = Dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(App / "real");
  test::WriteFile(outside / "victim.dll", "not ours");
  // The relative target is resolved from the link's folder, so ../outside leads to Dir/outside.
  const bool linked = MakeSymlink(outside, App / "escape", true) &&
                      MakeSymlink(App / "real", App / "alias", true) &&
                      MakeSymlink(outside / "victim.dll", App / "victim.dll", false) &&
                      MakeSymlink("../outside", App / "relative", true);
#ifdef _WIN32
  if (!linked) {
    GTEST_SKIP() << test::kNoLinks;
  }
#endif
  ASSERT_TRUE(linked);
  struct Case {
    const char* LocalPath;
    const char* FileName;
    bool Kept;
  };
  // A folder link to outside, a deeper path not yet made under it, a relative link and a file link
  // to outside all drop the entry. A link to a folder inside App and folders that do not exist yet
  // are kept.
  const Case cases[] = {
      {"escape", "a.dll", false},        {"escape\\deeper\\new", "a.dll", false},
      {"relative", "a.dll", false},      {"", "victim.dll", false},
      {"alias", "a.dll", true},          {"real", "a.dll", true},
      {"not\\yet\\made", "a.dll", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.LocalPath) + " | " + c.FileName);
#ifdef _WIN32
    if (test::RunningUnderWine() &&
        (std::string_view(c.LocalPath).find("&#") != std::string_view::npos ||
         std::string_view(c.FileName).find("&#") != std::string_view::npos)) {
      continue;  // Wine's XmlLite reads a referenced tab or line feed as a blank
    }
#endif
    EXPECT_EQ(IsKept(c.LocalPath, c.FileName), c.Kept);
  }
}

// Each folder is resolved once per list, yet every file in it is still
// looked at: a link among plain files of the same folder is seen. A file in a
// folder that leads out stays out even when it links back in, as what is put
// in its place would land outside.
TEST_F(UpdateFilesTest, LinksAmongTheFilesOfOneFolderDropTheirEntries) {
  const fs::path outside = Dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(App / "real");
  test::WriteFile(App / "real" / "plain.dll", "ours");
  test::WriteFile(App / "real" / "unlisted.dll", "ours");
  test::WriteFile(App / "real" / "second.dll", "ours");
  test::WriteFile(outside / "victim.dll", "not ours");
  const bool linked =
      MakeSymlink(outside / "victim.dll", App / "real" / "victim.dll", false) &&
      MakeSymlink(App / "real" / "unlisted.dll", App / "real" / "inner.dll", false) &&
      MakeSymlink(outside, App / "escape", true) &&
      MakeSymlink(App / "real" / "plain.dll", outside / "back.dll", false);
#ifdef _WIN32
  if (!linked) {
    GTEST_SKIP() << test::kNoLinks;
  }
#endif
  ASSERT_TRUE(linked);
  struct Case {
    const char* LocalPath;
    const char* FileName;
    std::optional<fs::path> Kept;  // below App; nothing: the entry is dropped
  };
  // victim.dll in real links outside and is dropped however it is spelt, and again the second time
  // it is listed. inner.dll links to a file inside App and is kept. back.dll under escape links
  // back to real/plain.dll, yet is dropped because escape itself leads outside.
  const Case cases[] = {
      {"real", "plain.dll", fs::path("real") / "plain.dll"},
      {"real", "victim.dll", std::nullopt},
      {"real", "inner.dll", fs::path("real") / "inner.dll"},
      {"real", "new.dll", fs::path("real") / "new.dll"},
      {"", "real\\victim.dll", std::nullopt},
      {"", "real\\second.dll", fs::path("real") / "second.dll"},
      {"escape", "back.dll", std::nullopt},
      {"escape", "a.dll", std::nullopt},
      {"real", "victim.dll", std::nullopt},
  };
  // All cases go into one list, so the entries for real are checked together within a single load.
  std::string entries;
  std::vector<fs::path> expected;
  for (const Case& c : cases) {
    entries += std::string("<File><LocalPath>") + c.LocalPath + "</LocalPath><FileName>" +
               c.FileName + "</FileName></File>";
    if (c.Kept) {
      expected.push_back(App / *c.Kept);
    }
  }
  ASSERT_TRUE(LoadEntries(entries));
  std::vector<fs::path> kept;
  Files.ForEach([&](const CUpdateFile& r) { kept.push_back(r.LocalFile); });
  EXPECT_EQ(kept, expected);
}

TEST_F(UpdateFilesTest, InstallDirChoosesTheBaseDirectory) {
  // InstallDir is matched without regard to case. windowsdir and SYSTEMDIR pick the Windows and
  // system folders given to the constructor, with LocalPath joined below them. Any other value,
  // empty included, uses App.
  const std::string entries =
      "<File><InstallDir>windowsdir</InstallDir><FileName>w.dll</FileName></File>"
      "<File><InstallDir>SYSTEMDIR</InstallDir><LocalPath>drivers</LocalPath>"
      "<FileName>x.sys</FileName></File>"
      "<File><InstallDir>Program</InstallDir><FileName>p.dll</FileName></File>"
      "<File><InstallDir></InstallDir><FileName>e.dll</FileName></File>"
      "<File><InstallDir>currentdir</InstallDir><FileName>c.dll</FileName></File>";
  auto localFiles = [](const CUpdateFiles& files) {
    std::vector<fs::path> result;
    files.ForEach([&](const CUpdateFile& r) { result.push_back(r.LocalFile); });
    return result;
  };

  // Without a Windows or system directory those entries do not apply.
  ASSERT_TRUE(LoadEntries(entries));
  // Files was built from App alone, so the two system entries are dropped.
  EXPECT_EQ(localFiles(Files),
            (std::vector<fs::path>{App / "p.dll", App / "e.dll", App / "c.dll"}));

  const fs::path windows = Dir / "Windows";
  const fs::path system = windows / "System32";
  CUpdateFiles withSystem(App, windows, system);
  ASSERT_TRUE(LoadEntries(withSystem, entries));
  EXPECT_EQ(localFiles(withSystem),
            (std::vector<fs::path>{windows / "w.dll", system / "drivers" / "x.sys", App / "p.dll",
                                   App / "e.dll", App / "c.dll"}));
  ASSERT_NE(withSystem.GetHead(), nullptr);
  // The record keeps InstallDir as written.
  EXPECT_EQ(withSystem.GetHead()->InstallDir, "windowsdir");
}

TEST_F(UpdateFilesTest, UnloadableListsLeaveTheListEmpty) {
  ASSERT_TRUE(LoadEntries("<File><FileName>a.dll</FileName></File>"));
  // A missing file makes Load fail and removes the records of the load before.
  EXPECT_FALSE(Files.Load(Dir / "missing.xml"));
  EXPECT_EQ(Files.GetCount(), 0u);

  ASSERT_TRUE(LoadEntries("<File><FileName>a.dll</FileName></File>"));
  test::WriteFile(Dir / "error.html",
                  "<html><head><title>502 Bad Gateway</title></head><body><hr></body></html>");
  // A document whose root is not UpdateList fails the same way.
  EXPECT_FALSE(Files.Load(Dir / "error.html"));
  EXPECT_EQ(Files.GetCount(), 0u);
}

TEST_F(UpdateFilesTest, ListWithoutEntriesLoadsEmpty) {
  ASSERT_TRUE(LoadEntries("<File><FileName>old.dll</FileName></File>"));
  // A list holding only a comment loads successfully and clears the previous record; every query
  // on the empty list then gives zero or null.
  ASSERT_TRUE(LoadEntries("<!-- nothing to update -->"));
  EXPECT_EQ(Files.GetCount(), 0u);
  EXPECT_EQ(Files.RemoveUpToDate(), 0u);
  EXPECT_EQ(Files.GetTotalLength(), 0u);
  EXPECT_EQ(Files.RemoveHead(), nullptr);
}

TEST_F(UpdateFilesTest, RemoveUpToDateKeepsTheFilesToDownloadInOrder) {
  // Both local files hold one byte, so current.dll with listed Length 1 has nothing that calls for
  // download, while old.dll's listed 1000 differs from its size.
  test::WriteFile(App / "current.dll", "x");
  test::WriteFile(App / "old.dll", "x");
  ASSERT_TRUE(
      LoadEntries("<File><FileName>missing1.dll</FileName><Length>1</Length></File>"
                  "<File><FileName>current.dll</FileName><Length>1</Length></File>"
                  "<File><FileName>missing2.dll</FileName><Length>100</Length></File>"
                  // Listed as written long after the file on disk.
                  "<File><FileName>old.dll</FileName><Length>1000</Length>"
                  "<FileDateHigh>2147483647</FileDateHigh></File>"));
  // The total counts only records checked by RemoveUpToDate; right after Load it is 0.
  EXPECT_EQ(Files.GetTotalLength(), 0u);  // nothing checked yet

  // RemoveUpToDate returns how many records remain, keeps them in list order and leaves each
  // marked NeedUpdate.
  EXPECT_EQ(Files.RemoveUpToDate(), 3u);
  std::vector<std::string> names;
  Files.ForEach([&](const CUpdateFile& r) {
    names.push_back(r.FileName);
    EXPECT_TRUE(r.NeedUpdate) << r.FileName;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"missing1.dll", "missing2.dll", "old.dll"}));
  // 1 + 100 + 1000, from the three records kept.
  EXPECT_EQ(Files.GetTotalLength(), 1101u);

  for (const char* expected : {"missing1.dll", "missing2.dll", "old.dll"}) {
    // RemoveHead hands over records from the front, in order, and returns null once the list is
    // empty.
    const std::unique_ptr<CUpdateFile> head = Files.RemoveHead();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->FileName, expected);
  }
  EXPECT_EQ(Files.RemoveHead(), nullptr);
}

// Verify is passed on to every record's check: only then are current files
// with a listed hash read, and those whose content differs kept.
TEST_F(UpdateFilesTest, RemoveUpToDateWithVerifyKeepsFilesWhoseHashDiffers) {
  test::WriteFile(App / "good.dat", "good");
  test::WriteFile(App / "tampered.dat", "evil");
  test::WriteFile(App / "unlisted.dat", "evil");
  const std::string entries = "<File><FileName>good.dat</FileName><Sha256>" + HexSha256Of("good") +
                              "</Sha256></File>"
                              "<File><FileName>tampered.dat</FileName><Sha256>" +
                              HexSha256Of("good") +
                              "</Sha256></File>"
                              "<File><FileName>unlisted.dat</FileName></File>"
                              "<File><FileName>missing.dat</FileName><Sha256>" +
                              HexSha256Of("good") + "</Sha256></File>";
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "no verify");
    ASSERT_TRUE(LoadEntries(entries));
    // Verify is set after each load and is read by RemoveUpToDate.
    Files.Verify = verify;
    std::vector<std::pair<std::string, std::string>> kept;
    Files.RemoveUpToDate();
    Files.ForEach([&](const CUpdateFile& r) { kept.emplace_back(r.FileName, r.Reason); });
    using Kept = std::vector<std::pair<std::string, std::string>>;
    // good.dat matches its hash and unlisted.dat has none, so neither is kept; tampered.dat is
    // kept only with Verify, and missing.dat in both runs.
    const Kept expected = verify
                              ? Kept{{"tampered.dat", "hash differs"}, {"missing.dat", "missing"}}
                              : Kept{{"missing.dat", "missing"}};
    EXPECT_EQ(kept, expected);
  }
}

TEST_F(UpdateFilesTest, TotalLengthCountsPast4GiB) {
  ASSERT_TRUE(
      LoadEntries("<File><FileName>a</FileName><Length>2147483647</Length></File>"
                  "<File><FileName>b</FileName><Length>2147483647</Length></File>"
                  "<File><FileName>c</FileName><Length>2</Length></File>"
                  "<File><FileName>d</FileName><Length>5368709120</Length></File>"));
  EXPECT_EQ(Files.RemoveUpToDate(), 4u);
  // 2147483647 + 2147483647 + 2 = 4294967296, so the sum has passed 32 bits before the last file's
  // 5368709120 is added.
  EXPECT_EQ(Files.GetTotalLength(), 4294967296u + 5368709120u);

  // Unknown (negative) lengths count nothing; the sum stops at the top.
  ASSERT_TRUE(
      LoadEntries("<File><FileName>a</FileName><Length>-1</Length></File>"
                  "<File><FileName>b</FileName><Length>3</Length></File>"));
  EXPECT_EQ(Files.RemoveUpToDate(), 2u);
  // The -1 length adds nothing, leaving only the 3.
  EXPECT_EQ(Files.GetTotalLength(), 3u);
  ASSERT_TRUE(
      LoadEntries("<File><FileName>a</FileName><Length>9223372036854775807</Length></File>"
                  "<File><FileName>b</FileName><Length>9223372036854775807</Length></File>"
                  "<File><FileName>c</FileName><Length>9</Length></File>"));
  EXPECT_EQ(Files.RemoveUpToDate(), 3u);
  // Two INT64_MAX lengths make 2^64 - 2, and adding 9 would wrap; the total stops at UINT64_MAX
  // instead.
  EXPECT_EQ(Files.GetTotalLength(), UINT64_MAX);
}

TEST_F(UpdateFilesTest, ChineseListsGiveTheSameRecordsInEveryEncoding) {
  // The UTF-8 list is the reference; its two records must equal the ones built by hand below.
  ASSERT_TRUE(Files.Load(kFixtures / "update-utf8.xml"));
  const std::vector<std::string> utf8 = DescribeAll(Files);
  ASSERT_EQ(utf8.size(), 2u);

  CUpdateFile first(App / PathFromUtf8("资源") / PathFromUtf8("图片") /
                    PathFromUtf8("游戏大厅.exe"));
  first.FileName = "游戏大厅.exe";
  first.FileVersion = "3.0.12.405";
  first.Length = 102400;
  first.LocalPath = "资源\\图片";
  first.Execute = true;
  first.ExecutePar = "/安装 \"中文 参数\"";
  first.URL = "http://download.example.com/Download/游戏大厅.exe";
  CUpdateFile second(App / PathFromUtf8("张喆的存档.dat"));
  second.FileName = "张喆的存档.dat";
  second.FileTime = {4294967295u, 30000000u};
  second.Register = true;
  EXPECT_EQ(utf8, (std::vector<std::string>{Describe(first), Describe(second)}));

  // Each other encoding of the same list must give the same Describe strings, so names, paths and
  // parameters must all come out as the same UTF-8.
  for (const std::string twin : {"update-gbk.xml", "update-gb2312.xml", "update-big5.xml"}) {
    CUpdateFiles other(App);
    ASSERT_TRUE(other.Load(kFixtures / twin)) << twin;
    EXPECT_EQ(DescribeAll(other), utf8) << twin;
  }
}

}  // namespace
}  // namespace varo
