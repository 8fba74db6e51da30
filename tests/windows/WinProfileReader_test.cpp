// platform::ReadProfileString on Windows: the profile rules, UTF-8 text in
// files and names, the cut to the capacity, and what counts as missing.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/Utf8Path.h"
#include "platform/Profile.h"
#include "support/TempDir.h"

namespace varo::platform {
namespace {

namespace fs = std::filesystem;

// One mebibyte, 1 << 20 = 1048576 bytes: the size test below expects a file of exactly this size
// to be read and one byte more to be refused.
constexpr std::size_t kMiB = 1u << 20;

// Each test gets a fresh temporary folder, and every case rewrites the same profile.ini in it,
// replacing the previous case's content before the read.
class WinProfileReaderTest : public ::testing::Test {
 protected:
  fs::path File() const { return Dir / "profile.ini"; }
  test::TempDir Dir;
};

TEST_F(WinProfileReaderTest, FollowsTheProfileRules) {
  // Rows expecting "fallback" are the ones where the key must count as missing, so the default
  // passed in the loop comes back unchanged.
  const struct {
    const char* What;
    std::string Content;
    const char* Section;
    const char* Key;
    std::string Expected;
  } cases[] = {
      {"plain", "[s]\nkey=value\n", "s", "key", "value"},
      {"names without regard to case", "[UpdateServer]\nServer1=a\n", "updateSERVER", "SERVER1",
       "a"},
      {"blanks around names and values", "[ s ]\n \t key \t = \t two words \t \n", "s", "key",
       "two words"},
      {"Windows line ends", "[s]\r\nkey=value\r\nother=x\r\n", "s", "key", "value"},
      {"a byte-order mark", "\xEF\xBB\xBF[s]\nkey=value\n", "s", "key", "value"},
      {"double quotes", "[s]\nkey=\" padded \"\n", "s", "key", " padded "},
      {"single quotes", "[s]\nkey='quoted'\n", "s", "key", "quoted"},
      {"unmatched quotes stay", "[s]\nkey=\"open'\n", "s", "key", "\"open'"},
      {"an empty value", "[s]\nkey=\nother=x\n", "s", "key", ""},
      {"the first key of a name", "[s]\nkey=1\nkey=2\n", "s", "key", "1"},
      {"the first section of a name", "[s]\na=1\n[t]\nkey=t\n[s]\nkey=2\n", "s", "key", "fallback"},
      {"a key in another section", "[t]\nkey=t\n[s]\nother=x\n", "s", "key", "fallback"},
      {"a key before any section", "key=none\n[s]\n", "s", "key", "fallback"},
      {"a commented key", "[s]\n;key=no\n", "s", "key", "fallback"},
      {"a missing section", "[t]\nkey=t\n", "s", "key", "fallback"},
      {"an empty file", "", "s", "key", "fallback"},
      {"Chinese text", "[更新]\n服务器=http://例子.cn/列表.xml\n", "更新", "服务器",
       "http://例子.cn/列表.xml"},
      {"Chinese text with a byte-order mark and Windows line ends",
       "\xEF\xBB\xBF[UpdateServer]\r\nserver1=更新服务器\r\n", "UpdateServer", "server1",
       "更新服务器"},
  };
  // A capacity of 512 exceeds every expected value here, so no case is cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    test::WriteFile(File(), c.Content);
    EXPECT_EQ(ReadProfileString(File(), c.Section, c.Key, "fallback", 512), c.Expected);
  }
}

// UTF-16 code units as bytes in either order, after the byte-order mark.
std::string Utf16(const std::u16string& text, bool bigEndian) {
  std::string bytes;
  // The byte-order mark U+FEFF goes first, so the bytes start FF FE for little-endian and FE FF
  // for big-endian; a character beyond U+FFFF is already two surrogate units in the u16string and
  // gives four bytes.
  for (const char16_t unit : u"\xFEFF" + text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

// The encodings that Notepad and WritePrivateProfileStringW write are read
// as the system's own profile function reads them.
TEST_F(WinProfileReaderTest, ReadsEveryEncodingThatTheSystemReads) {
  // U+1F600 needs a surrogate pair in UTF-16 and four bytes in UTF-8; the blanks around '=' and at
  // the end must be trimmed while the inner blank stays.
  const std::u16string profile = u"[更新]\r\nkey = 服务器 \U0001F600\r\n";
  const std::string expected = "服务器 \U0001F600";
  const struct {
    const char* What;
    std::string Content;
  } cases[] = {
      {"UTF-16LE", Utf16(profile, false)},
      {"UTF-16BE", Utf16(profile, true)},
      {"UTF-8 with a mark", "\xEF\xBB\xBF[更新]\r\nkey = 服务器 \U0001F600\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    test::WriteFile(File(), c.Content);
    EXPECT_EQ(ReadProfileString(File(), "更新", "key", "fallback", 512), expected);
    wchar_t value[512] = {};
    // GetPrivateProfileStringW returns the count of characters copied without the terminator, so
    // exactly that many units are compared with the UTF-16 form of the expected text.
    const DWORD length =
        GetPrivateProfileStringW(L"更新", L"key", L"fallback", value, 512, File().c_str());
    EXPECT_EQ(std::wstring(value, length), PathFromUtf8(expected).native())
        << "the system reads the same";
  }
}

TEST_F(WinProfileReaderTest, AFileNamedInChineseIsFound) {
  // The name goes through PathFromUtf8, so the file is created under its real Unicode name, and
  // the reader must open it by that name.
  const fs::path file = Dir / PathFromUtf8("配置.ini");
  test::WriteFile(file, "[s]\nkey=值\n");
  EXPECT_EQ(ReadProfileString(file, "s", "key", "fallback", 512), "值");
}

TEST_F(WinProfileReaderTest, ValuesAreCutToCapacityInCharacters) {
  // Capacity counts characters, keeping capacity minus one of them: with 512, 600 '中' of three
  // UTF-8 bytes each give 511 characters, 1533 bytes, and capacity 1 gives an empty string.
  const struct {
    const char* What;
    std::string Value;
    std::size_t Capacity;
    std::string Expected;
  } cases[] = {
      {"600 ASCII characters", std::string(600, 'a'), 512, std::string(511, 'a')},
      {"600 Chinese characters",
       [] {
         std::string text;
         for (int i = 0; i < 600; ++i) {
           text += "中";
         }
         return text;
       }(),
       512,
       [] {
         std::string text;
         for (int i = 0; i < 511; ++i) {
           text += "中";
         }
         return text;
       }()},
      {"exactly capacity - 1", std::string(511, 'b'), 512, std::string(511, 'b')},
      {"capacity 1 leaves nothing", "abc", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case is read twice, once from the file with an empty default and once through an absent
    // key so the same text arrives as the fallback.
    test::WriteFile(File(), "[s]\nkey=" + c.Value + "\n");
    EXPECT_EQ(ReadProfileString(File(), "s", "key", "", c.Capacity), c.Expected);
    EXPECT_EQ(ReadProfileString(File(), "s", "other", c.Value, c.Capacity), c.Expected)
        << "the fallback is cut alike";
  }
}

TEST_F(WinProfileReaderTest, OnlyFilesUpTo1MiBAreRead) {
  const std::string head = "[s]\nkey=value\n";
  // The key lies in the first line either way, so only the file's size decides between "value" and
  // the fallback.
  for (const std::size_t size : {kMiB, kMiB + 1}) {
    SCOPED_TRACE(size);
    // The value comes first; comment lines fill the rest of the file.
    std::string content = head;
    while (content.size() < size) {
      // Each padding line is ';', spaces and a final '\n' that replaces the last space, at most
      // 999 bytes; the min ends the last line exactly at size, so with 3 bytes left it is "; \n"
      // and with 1 byte left just "\n".
      content += ";" + std::string(std::min<std::size_t>(size - content.size(), 999) - 1, ' ');
      content.back() = '\n';
    }
    ASSERT_EQ(content.size(), size);
    test::WriteFile(File(), content);
    EXPECT_EQ(ReadProfileString(File(), "s", "key", "fallback", 100),
              size <= kMiB ? "value" : "fallback");
  }
  fs::create_directory(Dir / "folder");
  // A folder, a missing name and the device names NUL and CON are no profile files, and each must
  // give the fallback.
  for (const fs::path& path : {Dir / "folder", Dir / "missing", fs::path("NUL"), fs::path("CON")}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(ReadProfileString(path, "s", "key", "fallback", 100), "fallback");
  }
}

}  // namespace
}  // namespace varo::platform
