#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varo::platform {

// The system code page that an encoding name of an XML declaration stands
// for, the name compared without regard to ASCII case: UTF-8, US-ASCII and
// the legacy encodings that lists are written in (GB2312, GBK, GB18030,
// Big5, Shift_JIS, EUC-KR, the ISO 8859 and Windows code pages, KOI8).
// Nothing for any other name, UTF-16 included.
std::optional<unsigned> CodePageOfEncodingName(std::string_view name);

// How a list's bytes become text that the XML reader can always read: UTF-8
// (XmlLite, Wine's in particular, is sound on UTF-8 and on little else).
struct XmlSourceEncoding {
  enum class Form { CodePage, Utf16LittleEndian, Utf16BigEndian };
  // UTF-16 by its byte order mark or its first character '<', otherwise
  // the code page that the declaration names (UTF-8 when none).
  Form Kind = Form::CodePage;
  unsigned CodePage = 0;
  // Bytes at the start that are left out: a byte order mark and the XML
  // declaration, when there is one.
  std::size_t Skipped = 0;
  // What stands for the declaration in the decoded text: the same
  // declaration with its encoding named UTF-8; empty when there is none.
  std::string Declaration;
};

// The encoding of a list from its first bytes: everything up to and
// including the first '>' and the byte after it, or the whole list when it
// is shorter. Nothing when the XML declaration names an encoding that
// CodePageOfEncodingName does not know or that the system has no code page
// for, names another encoding than UTF-16 in a UTF-16 list, or cannot be
// read; such a list is malformed.
std::optional<XmlSourceEncoding> DetectXmlSourceEncoding(std::string_view head);

}  // namespace varo::platform
