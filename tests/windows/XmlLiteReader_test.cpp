// What only the XmlLite backend is asked to do: decode lists in legacy
// encodings itself with the system's code pages, read a list a piece at a
// time, and leave the calling thread's COM alone. The behaviour that both
// backends share is tested in tests/platform/XmlReader_test.cpp.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#include "platform/XmlReader.h"
#include "support/SourcePath.h"
#include "support/TempDir.h"
#include "support/XmlEntries.h"

namespace varo::platform {
namespace {

using test::Dump;
using test::Flatten;
using Entries = test::XmlEntryPairs;

constexpr std::size_t kAnySize = 32u << 20;

std::filesystem::path Fixture(const char* name) {
  return test::SourcePath("tests/fixtures/xml") / name;
}

class XmlLiteReaderTest : public ::testing::Test {
 protected:
  std::optional<XmlDocument> ReadDocument(std::string_view bytes,
                                          const std::atomic<bool>* stop = nullptr) {
    test::WriteFile(Dir / "list.xml", bytes);
    return ReadXmlDocument(Dir / "list.xml", "File", "Sequence", kAnySize, stop);
  }
  std::optional<Entries> Read(std::string_view bytes) {
    auto document = ReadDocument(bytes);
    if (!document) {
      return std::nullopt;
    }
    return Flatten(std::move(document->Entries));
  }
  test::TempDir Dir;
};

// The Chinese lists give the entries of their UTF-8 twin, in real
// characters of their encodings where it has them.
TEST(XmlLiteReaderEncodingTest, ChineseListsGiveTheEntriesOfTheUtf8Twin) {
  const auto utf8 = Flatten(ReadXmlEntries(Fixture("update-utf8.xml"), "File", kAnySize));
  ASSERT_TRUE(utf8.has_value());
  for (const char* twin : {"update-gb2312.xml", "update-gbk.xml", "update-big5.xml"}) {
    SCOPED_TRACE(twin);
    const auto entries = Flatten(ReadXmlEntries(Fixture(twin), "File", kAnySize));
    EXPECT_EQ(entries, utf8) << Dump(entries);
  }
}

// Each declared encoding is decoded with its code page; the name is matched
// without regard to case, and the declaration may be written in any of the
// ways XML allows.
TEST_F(XmlLiteReaderTest, DeclaredLegacyEncodingsAreDecoded) {
  const struct {
    const char* Declaration;
    const char* Bytes;
    const char* Utf8;
  } cases[] = {
      {"<?xml version='1.0' encoding='GB2312'?>", "\xD6\xD0\xCE\xC4", "中文"},
      {"<?xml version=\"1.0\" encoding=\"gbk\" standalone=\"yes\"?>", "\xD5\xC5\xB4\xB4", "张创"},
      {"<?xml version='1.0' encoding='Big5'?>", "\xA4\xA4\xA4\xE5\xC0\xC9", "中文檔"},
      {"<?xml version='1.0' encoding='Shift_JIS'?>", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
      {"<?xml version='1.0' encoding='EUC-KR'?>", "\xC7\xD1\xB1\xB9", "한국"},
      {"<?xml version='1.0' encoding='windows-1252'?>", "caf\xE9 \x80", "café €"},
      {"<?xml version='1.0' encoding='ISO-8859-1'?>", "caf\xE9", "café"},
      {"<?xml version='1.0' encoding='UTF-8'?>", "\xE4\xB8\xAD", "中"},
      {"<?xml version='1.0'?>", "\xE4\xB8\xAD", "中"},
      {"\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>", "\xE4\xB8\xAD", "中"},
      {"", "\xE4\xB8\xAD", "中"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Declaration);
    const std::string list = std::string(c.Declaration) +
                             "<UpdateList Sequence='7'><File><FileName>" + c.Bytes +
                             "</FileName></File></UpdateList>";
    const auto document = ReadDocument(list);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->RootAttribute, "7");
    EXPECT_EQ(Flatten(std::move(document->Entries)), (Entries{{{"FileName", c.Utf8}}}));
  }
}

// GB18030 has a code page of its own, which Wine lacks: there the list is
// refused, as for any encoding that the system cannot decode.
TEST_F(XmlLiteReaderTest, Gb18030IsDecodedWhereTheSystemHasItsCodePage) {
  const auto entries = Read(
      "<?xml version = '1.0'\n encoding = 'GB18030' ?><r><File><FileName>\xD6\xD0\x81\x30\x84\x36"
      "</FileName></File></r>");
  if (::IsValidCodePage(54936) != FALSE) {
    EXPECT_EQ(entries, (Entries{{{"FileName", "中¥"}}}));
  } else {
    EXPECT_FALSE(entries.has_value()) << Dump(entries);
  }
}

// An encoding that the system has no code page for, and bytes that are no
// character of the declared one, make the list malformed.
TEST_F(XmlLiteReaderTest, UnknownEncodingsAndBytesOutsideTheEncodingGiveNothing) {
  const struct {
    const char* What;
    std::string List;
  } cases[] = {
      {"unknown name", "<?xml version='1.0' encoding='X-NO-SUCH'?><r><File/></r>"},
      {"EBCDIC", "<?xml version='1.0' encoding='IBM037'?><r><File/></r>"},
      {"UTF-16 named, single bytes given", "<?xml version='1.0' encoding='UTF-16'?><r/>"},
      {"unreadable declaration", "<?xml version='1.0' encoding=GBK?><r><File/></r>"},
      {"Big5 FF FF",
       "<?xml version='1.0' encoding='Big5'?><r><File><FileName>\xFF\xFF</FileName></File></r>"},
      {"Shift_JIS lead byte before '<'",
       "<?xml version='1.0' encoding='Shift_JIS'?><r><File><FileName>\x93</FileName></File></r>"},
      {"GBK lead byte at the end",
       std::string("<?xml version='1.0' encoding='GBK'?><r><File/></r>\xD6")},
      {"UTF-8 cut short at the end", std::string("<r><File/></r>\xE4\xB8")},
  };
  for (const auto& c : cases) {
    const auto entries = Read(c.List);
    EXPECT_FALSE(entries.has_value()) << c.What << "\n" << Dump(entries);
  }
}

std::wstring WideFromUtf8(std::string_view utf8) {
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string InCodePage(std::wstring_view text, UINT codePage) {
  const int size = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
  return bytes;
}

std::string InUtf16(std::wstring_view text, bool littleEndian) {
  std::string bytes;
  for (const wchar_t unit : L"\xFEFF" + std::wstring(text)) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += littleEndian ? low : high;
    bytes += littleEndian ? high : low;
  }
  return bytes;
}

// A list is read a piece at a time; characters that straddle the pieces,
// and texts longer than a piece or than the reader's own buffer, come out
// whole, in every encoding.
TEST_F(XmlLiteReaderTest, ListsLargerThanAPieceComeOutWhole) {
  // rare stands every hundredth character in a long name: a pair of
  // surrogates in UTF-16, where the encoding has it; a letter too.
  const auto list = [](std::string_view rare, Entries& expected) {
    std::string body = "<UpdateList>";
    for (int i = 0; i < 3000; ++i) {
      // Names of odd and even lengths move the characters across the pieces.
      std::string name = i % 2 == 0 ? "a" : "";
      for (int k = 0; k <= i % 7; ++k) {
        name += "中";
      }
      body += "<File><FileName>" + name + "</FileName></File>\n";
      expected.push_back({{"FileName", name}});
    }
    std::string longName = "x";
    for (int k = 0; k < 100'000; ++k) {
      longName += k % 100 == 0 ? rare : (k % 100 == 50 ? "a" : "中");
    }
    body += "<File><FileName>" + longName + "</FileName></File></UpdateList>";
    expected.push_back({{"FileName", longName}});
    return body;
  };
  Entries expected;
  const std::string body = list("𝄞", expected);
  Entries expectedInGbk;
  const std::string gbkBody = list("张", expectedInGbk);
  const auto declared = [](const char* encoding, const std::string& text) {
    return WideFromUtf8("<?xml version='1.0' encoding='" + std::string(encoding) + "'?>" + text);
  };
  const struct {
    const char* Encoding;
    std::string List;
    const Entries& Expected;
  } cases[] = {
      {"UTF-8", InCodePage(declared("UTF-8", body), CP_UTF8), expected},
      {"UTF-16LE", InUtf16(declared("UTF-16", body), true), expected},
      {"UTF-16BE", InUtf16(declared("UTF-16", body), false), expected},
      {"GBK", InCodePage(declared("GBK", gbkBody), 936), expectedInGbk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Encoding);
    ASSERT_GT(c.List.size(), 3u * (64u << 10));
    const auto entries = Read(c.List);
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(*entries, c.Expected);
  }

  // A text of many thousand characters none of which is a single byte in
  // UTF-8 is refused: Wine's XmlLite would misread it.
  std::string unbroken = "<r><File><FileName>";
  for (int k = 0; k < 100'000; ++k) {
    unbroken += "中";
  }
  EXPECT_FALSE(Read(unbroken + "</FileName></File></r>").has_value());
}

// The root's local name, whatever its prefix.
TEST_F(XmlLiteReaderTest, RootNameIsTheLocalName) {
  const struct {
    const char* List;
    const char* Name;
  } cases[] = {
      {"<UpdateList><File/></UpdateList>", "UpdateList"},
      {"<?xml version='1.0'?><!-- c --><html><body/></html>", "html"},
      {"<x:Error xmlns:x='urn:x'/>", "Error"},
  };
  for (const auto& c : cases) {
    const auto document = ReadDocument(c.List);
    ASSERT_TRUE(document.has_value()) << c.List;
    EXPECT_EQ(document->RootName, c.Name);
  }
}

// A stop request ends the read with nothing, whatever the list.
TEST_F(XmlLiteReaderTest, AStopRequestGivesNothing) {
  const std::string list = test::ReadFile(Fixture("update-gbk.xml"));
  std::atomic<bool> stop = false;
  ASSERT_TRUE(ReadDocument(list, &stop).has_value());
  stop = true;
  EXPECT_FALSE(ReadDocument(list, &stop).has_value());
}

// The reader needs no COM, and leaves the threading model of threads that
// run COM alone: afterwards each thread is as it was.
TEST(XmlLiteReaderComTest, CallingThreadsComIsLeftAsItWas) {
  const auto expected = Flatten(ReadXmlEntries(Fixture("update-utf8.xml"), "File", kAnySize));
  ASSERT_TRUE(expected.has_value());
  struct Case {
    const char* Name;
    std::optional<DWORD> Model;  // the thread's own COM, if any
  };
  const Case cases[] = {
      {"no COM", std::nullopt},
      {"single-threaded apartment", COINIT_APARTMENTTHREADED},
      {"multi-threaded apartment", COINIT_MULTITHREADED},
  };
  for (const Case& c : cases) {
    std::thread([&] {
      SCOPED_TRACE(c.Name);  // traces are kept per thread
      if (c.Model) {
        ASSERT_EQ(::CoInitializeEx(nullptr, *c.Model), S_OK);
      }
      EXPECT_EQ(Flatten(ReadXmlEntries(Fixture("update-gbk.xml"), "File", kAnySize)), expected);
      // Initialising again tells what the thread has: S_OK when nothing,
      // S_FALSE in the same model.
      const DWORD probe = c.Model.value_or(COINIT_MULTITHREADED);
      EXPECT_EQ(::CoInitializeEx(nullptr, probe), c.Model ? S_FALSE : S_OK);
      ::CoUninitialize();
      if (c.Model) {
        ::CoUninitialize();
      }
    }).join();
  }
}

}  // namespace
}  // namespace varo::platform
