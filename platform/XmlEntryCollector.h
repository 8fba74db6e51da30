#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/XmlReader.h"

namespace varo::platform {

// Collects the entries while a streaming reader (a SAX parser, a pull
// reader) reads the document, without building the document's tree: the
// children of an entry are recorded as the reader reports them, in the
// shape that a DOM would give them (adjacent text, and adjacent CDATA
// sections, make one node; the text of an element child is all text and
// CDATA below it). Each backend's reader feeds it its own events.
class XmlEntryCollector {
 public:
  // The kind of a node that holds text.
  enum class TextKind { Text, CData };

  explicit XmlEntryCollector(std::string_view entryTag) : Tag(entryTag) {}

  // Elements open, the root at 1; 0 before the root and after it.
  std::size_t Depth() const { return Open; }

  // True while some entry is open, so that text counts.
  bool InEntry() const { return !OpenEntries.empty(); }

  // An element starts, with its qualified name.
  void StartElement(std::string_view name);
  void EndElement();

  // Text or a CDATA section: a node of its own (or more of the last one)
  // in the innermost entry it lies directly in, and more text of the
  // element child that holds it in every entry around it.
  void Characters(std::string_view text, TextKind kind);

  // A comment or a processing instruction: a node of its own only directly
  // in an entry; no part of any element's text.
  void Other(std::string_view name, std::string_view text);

  // The entries, every text with its surrounding white space removed.
  std::vector<XmlEntry> Take();

 private:
  enum class LastChild { None, Element, Text, CData, Other };

  // An entry element that is open.
  struct OpenEntry {
    std::size_t Index = 0;  // into Entries
    std::size_t Depth = 0;  // of the element
    LastChild Last = LastChild::None;
  };

  void Push(OpenEntry& entry, LastChild kind, std::string_view name, std::string_view text);

  std::string_view Tag;
  std::vector<XmlEntry> Entries;
  std::vector<OpenEntry> OpenEntries;  // outermost first
  std::size_t Open = 0;                // depth of the innermost open element
  // The children of the entry read last: lists repeat one shape.
  std::size_t TypicalChildren = 0;
};

}  // namespace varo::platform
