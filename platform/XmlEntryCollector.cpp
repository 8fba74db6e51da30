/*
 * Turns a streaming reader's start, end, text and other-node events into the child lists of entry
 * elements. Open tracks the element depth and OpenEntries is a stack of entries still open. Take
 * trims every text and moves the list out.
 */
#include "platform/XmlEntryCollector.h"

#include <utility>

namespace varo::platform {
namespace {

// Text that is empty or all blank becomes empty; otherwise trailing, then leading blanks go: "  ab
// \n" is cut after index 3 to "  ab", then to "ab".
void Trim(std::string& text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t last = text.find_last_not_of(kBlanks);
  if (last == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(last + 1);
  text.erase(0, text.find_first_not_of(kBlanks));
}

}  // namespace

void XmlEntryCollector::StartElement(std::string_view name) {
  ++Open;
  // An element lying directly in the innermost entry becomes a child node of it; a nested entry
  // element is thus recorded as a child of the outer entry before it opens as an entry itself.
  if (!OpenEntries.empty() && OpenEntries.back().Depth + 1 == Open) {
    Push(OpenEntries.back(), LastChild::Element, name, {});
  }
  // Open >= 2 keeps the root out even when it bears the entry tag.
  if (Open >= 2 && name == Tag) {
    Entries.emplace_back().reserve(TypicalChildren);
    OpenEntries.push_back({Entries.size() - 1, Open, LastChild::None});
  }
}

void XmlEntryCollector::EndElement() {
  if (!OpenEntries.empty() && OpenEntries.back().Depth == Open) {
    TypicalChildren = Entries[OpenEntries.back().Index].size();
    OpenEntries.pop_back();
  }
  --Open;
}

void XmlEntryCollector::Characters(std::string_view text, TextKind kind) {
  const LastChild last = kind == TextKind::Text ? LastChild::Text : LastChild::CData;
  for (OpenEntry& entry : OpenEntries) {
    XmlEntry& children = Entries[entry.Index];
    // Deeper text joins the element child that holds it, which StartElement pushed; text of the
    // same kind as the last child merges into it.
    if (entry.Depth < Open || entry.Last == last) {
      children.back().Text.append(text);
    } else {
      Push(entry, last, kind == TextKind::Text ? "#text" : "#cdata-section", text);
    }
  }
}

void XmlEntryCollector::Other(std::string_view name, std::string_view text) {
  if (!OpenEntries.empty() && OpenEntries.back().Depth == Open) {
    Push(OpenEntries.back(), LastChild::Other, name, text);
  }
}

std::vector<XmlEntry> XmlEntryCollector::Take() {
  for (XmlEntry& entry : Entries) {
    for (XmlChild& child : entry) {
      Trim(child.Text);
    }
  }
  return std::move(Entries);
}

void XmlEntryCollector::Push(OpenEntry& entry, LastChild kind, std::string_view name,
                             std::string_view text) {
  Entries[entry.Index].push_back({std::string(name), std::string(text)});
  entry.Last = kind;
}

}  // namespace varo::platform
