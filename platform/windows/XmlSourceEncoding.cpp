// The encoding of an update list, for the Windows XML reader.
//
// XmlLite decodes only a few encodings by itself (Wine's only UTF-8, UTF-16
// and US-ASCII), while lists are written in the legacy encodings of their
// publishers' systems. So the reader is handed UTF-8 text that it can
// always read: this file tells from the list's first bytes which system
// code page (or UTF-16) its bytes are in, and writes the XML declaration
// anew with the encoding that the decoded text has. Decoding with the system's code pages
// leaves the list's meaning as it is.

#include "platform/windows/XmlSourceEncoding.h"

#include <windows.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varo::platform {
namespace {

struct NamedCodePage {
  std::string_view Name;  // in lower case
  unsigned CodePage;
};

// Encoding names as lists declare them, with their IANA aliases in use.
constexpr std::array kCodePages = {
    NamedCodePage{"utf-8", CP_UTF8},     NamedCodePage{"utf8", CP_UTF8},
    NamedCodePage{"us-ascii", 20127},    NamedCodePage{"ascii", 20127},
    NamedCodePage{"gb2312", 936},        NamedCodePage{"gbk", 936},
    NamedCodePage{"cp936", 936},         NamedCodePage{"windows-936", 936},
    NamedCodePage{"x-gbk", 936},         NamedCodePage{"euc-cn", 936},
    NamedCodePage{"gb18030", 54936},     NamedCodePage{"big5", 950},
    NamedCodePage{"cp950", 950},         NamedCodePage{"shift_jis", 932},
    NamedCodePage{"shift-jis", 932},     NamedCodePage{"sjis", 932},
    NamedCodePage{"x-sjis", 932},        NamedCodePage{"ms_kanji", 932},
    NamedCodePage{"windows-31j", 932},   NamedCodePage{"cp932", 932},
    NamedCodePage{"euc-kr", 949},        NamedCodePage{"ks_c_5601-1987", 949},
    NamedCodePage{"cp949", 949},         NamedCodePage{"windows-949", 949},
    NamedCodePage{"iso-8859-1", 28591},  NamedCodePage{"iso_8859-1", 28591},
    NamedCodePage{"latin1", 28591},      NamedCodePage{"iso-8859-2", 28592},
    NamedCodePage{"iso-8859-3", 28593},  NamedCodePage{"iso-8859-4", 28594},
    NamedCodePage{"iso-8859-5", 28595},  NamedCodePage{"iso-8859-6", 28596},
    NamedCodePage{"iso-8859-7", 28597},  NamedCodePage{"iso-8859-8", 28598},
    NamedCodePage{"iso-8859-9", 28599},  NamedCodePage{"iso-8859-13", 28603},
    NamedCodePage{"iso-8859-15", 28605}, NamedCodePage{"windows-874", 874},
    NamedCodePage{"windows-1250", 1250}, NamedCodePage{"windows-1251", 1251},
    NamedCodePage{"windows-1252", 1252}, NamedCodePage{"windows-1253", 1253},
    NamedCodePage{"windows-1254", 1254}, NamedCodePage{"windows-1255", 1255},
    NamedCodePage{"windows-1256", 1256}, NamedCodePage{"windows-1257", 1257},
    NamedCodePage{"windows-1258", 1258}, NamedCodePage{"cp1250", 1250},
    NamedCodePage{"cp1251", 1251},       NamedCodePage{"cp1252", 1252},
    NamedCodePage{"koi8-r", 20866},      NamedCodePage{"koi8-u", 21866},
};

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsNameLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where the encoding's value lies in an XML declaration.
struct DeclaredEncoding {
  std::size_t End = 0;  // one past the declaration's '>'
  std::optional<std::string_view> Name;
  std::size_t NameAt = 0;  // of the value, in the declaration
};

// Reads the declaration at the start of text ("<?xml" and blank already
// seen): its pseudo-attributes, name="value" or name='value', up to "?>".
// Nothing when they cannot be read.
std::optional<DeclaredEncoding> ReadDeclaration(std::string_view text) {
  constexpr std::size_t kOpening = 5;  // "<?xml"
  DeclaredEncoding found;
  std::size_t at = kOpening;
  for (;;) {
    while (at < text.size() && IsXmlSpace(text[at])) {
      ++at;
    }
    if (text.substr(at, 2) == "?>") {
      found.End = at + 2;
      return found;
    }
    const std::size_t nameAt = at;
    while (at < text.size() && IsNameLetter(text[at])) {
      ++at;
    }
    const std::string_view name = text.substr(nameAt, at - nameAt);
    while (at < text.size() && IsXmlSpace(text[at])) {
      ++at;
    }
    if (name.empty() || at >= text.size() || text[at] != '=') {
      return std::nullopt;
    }
    ++at;
    while (at < text.size() && IsXmlSpace(text[at])) {
      ++at;
    }
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) {
      return std::nullopt;
    }
    const char quote = text[at];
    const std::size_t valueAt = at + 1;
    const std::size_t valueEnd = text.find(quote, valueAt);
    if (valueEnd == std::string_view::npos) {
      return std::nullopt;
    }
    if (name == "encoding") {
      found.Name = text.substr(valueAt, valueEnd - valueAt);
      found.NameAt = valueAt;
    }
    at = valueEnd + 1;
  }
}

}  // namespace

std::optional<unsigned> CodePageOfEncodingName(std::string_view name) {
  for (const NamedCodePage& entry : kCodePages) {
    if (EqualIgnoringAsciiCase(name, entry.Name)) {
      return entry.CodePage;
    }
  }
  return std::nullopt;
}

std::optional<XmlSourceEncoding> DetectXmlSourceEncoding(std::string_view head) {
  XmlSourceEncoding encoding;
  std::size_t mark = 0;
  std::size_t bytesPerUnit = 1;
  std::string utf16Head;  // the ASCII characters at the start of a UTF-16 list
  std::string_view text = head;
  // UTF-16 by its byte order mark, or by a first character '<' without one.
  const bool littleEndian =
      head.starts_with("\xFF\xFE") || head.starts_with(std::string_view("<\0", 2));
  const bool bigEndian =
      head.starts_with("\xFE\xFF") || head.starts_with(std::string_view("\0<", 2));
  if (littleEndian || bigEndian) {
    encoding.Kind = littleEndian ? XmlSourceEncoding::Form::Utf16LittleEndian
                                 : XmlSourceEncoding::Form::Utf16BigEndian;
    mark = head[0] == '<' || head[1] == '<' ? 0 : 2;
    bytesPerUnit = 2;
    for (std::size_t at = mark; at + 1 < head.size(); at += 2) {
      const auto low = static_cast<unsigned char>(littleEndian ? head[at] : head[at + 1]);
      const auto high = static_cast<unsigned char>(littleEndian ? head[at + 1] : head[at]);
      if (high != 0 || low >= 0x80) {
        break;
      }
      utf16Head += static_cast<char>(low);
      if (low == '>') {
        break;
      }
    }
    text = utf16Head;
  } else {
    encoding.CodePage = CP_UTF8;
    if (head.starts_with("\xEF\xBB\xBF")) {
      mark = 3;  // the byte order mark decides: UTF-8
    }
    text.remove_prefix(mark);
  }
  encoding.Skipped = mark;
  if (!text.starts_with("<?xml") || text.size() < 6 || !IsXmlSpace(text[5])) {
    return encoding;  // no declaration
  }
  const auto declaration = ReadDeclaration(text);
  if (!declaration) {
    return std::nullopt;
  }
  std::string rewritten(text.substr(0, declaration->End));
  if (declaration->Name) {
    const std::string_view name = *declaration->Name;
    if (bytesPerUnit == 2) {
      if (!EqualIgnoringAsciiCase(name, "utf-16") && !EqualIgnoringAsciiCase(name, "utf-16le") &&
          !EqualIgnoringAsciiCase(name, "utf-16be")) {
        return std::nullopt;
      }
    } else if (mark == 0) {
      const auto codePage = CodePageOfEncodingName(name);
      if (!codePage || ::IsValidCodePage(*codePage) == FALSE) {
        return std::nullopt;
      }
      encoding.CodePage = *codePage;
    }
    rewritten.replace(declaration->NameAt, name.size(), "UTF-8");
  }
  encoding.Skipped += declaration->End * bytesPerUnit;
  encoding.Declaration = std::move(rewritten);
  return encoding;
}

}  // namespace varo::platform
