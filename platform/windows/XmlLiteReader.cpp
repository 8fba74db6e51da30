// The update list's XML reader on XmlLite, the system's streaming reader.
//
// The document's tree is never built: the list is read node by node and the
// entries are collected as they go by, so a list of many thousand entries
// costs little more memory than its entries, and a stop request is seen
// between any two nodes.
//
// Hardening: the file is read through XmlListStream, a piece at a time, only
// when it is a regular file within the size bound, and decoded there from
// its declared encoding with the system's code pages; XmlLite never opens a
// file or URL of its own (no resolver). Document type declarations are
// prohibited: one, with or without an internal subset, is an error as soon
// as it is seen, so no entity besides the predefined ones and character
// references can appear and nothing is expanded or loaded. What XmlLite
// leaves to its caller is checked here: a single root element, no text
// outside it, and a document that ends with its root closed by end tags
// that are really there.
//
// xmllite.dll is not among the system's known DLLs, and the program runs
// elevated from a folder that others may write to: it is loaded on first
// use from the system folder only, never imported at load time.

#include <objidl.h>
#include <windows.h>
#include <xmllite.h>

#include <atomic>
#include <cassert>
#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/XmlEntryCollector.h"
#include "platform/XmlReader.h"
#include "platform/windows/XmlListStream.h"

namespace varo::platform {
namespace {

// IXmlReader's interface identifier, as xmllite.dll knows it; the toolchain
// has no import library for it.
constexpr IID kIXmlReader = {
    0x7279fc81, 0x709d, 0x4095, {0xb6, 0x3d, 0x69, 0xfe, 0x4b, 0x0d, 0x90, 0x30}};

using CreateXmlReaderFunction = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

// CreateXmlReader from the system folder's xmllite.dll, loaded once for the
// process and kept; null when the system has none.
CreateXmlReaderFunction XmlLiteFactory() {
  static const CreateXmlReaderFunction factory = [] {
    const HMODULE library = ::LoadLibraryExW(L"xmllite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) {
      return CreateXmlReaderFunction{};
    }
    return reinterpret_cast<CreateXmlReaderFunction>(
        reinterpret_cast<void*>(::GetProcAddress(library, "CreateXmlReader")));
  }();
  return factory;
}

// The reader, released when it goes away.
class ReaderRef {
 public:
  ReaderRef() = default;
  ReaderRef(const ReaderRef&) = delete;
  ReaderRef& operator=(const ReaderRef&) = delete;
  ReaderRef(ReaderRef&&) = delete;
  ReaderRef& operator=(ReaderRef&&) = delete;
  ~ReaderRef() {
    if (Reader != nullptr) {
      Reader->Release();
    }
  }

  IXmlReader* operator->() const {
    assert(Reader != nullptr);
    return Reader;
  }
  explicit operator bool() const { return Reader != nullptr; }
  IXmlReader& Get() const {
    assert(Reader != nullptr);
    return *Reader;
  }
  void** Out() {
    assert(Reader == nullptr);
    return reinterpret_cast<void**>(&Reader);
  }

 private:
  IXmlReader* Reader = nullptr;
};

// UTF-16 from the reader as UTF-8, into out; false for text that is no
// valid UTF-16.
bool ToUtf8(const wchar_t* text, UINT length, std::string& out) {
  out.clear();
  if (length == 0) {
    return true;
  }
  if (length > INT_MAX / 3) {
    return false;
  }
  const int wideLength = static_cast<int>(length);
  // Three UTF-8 bytes at most for each UTF-16 unit.
  out.resize(static_cast<std::size_t>(wideLength) * 3);
  const int size =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, wideLength, out.data(),
                            static_cast<int>(out.size()), nullptr, nullptr);
  if (size <= 0) {
    return false;
  }
  out.resize(static_cast<std::size_t>(size));
  return true;
}

bool IsBlank(std::wstring_view text) {
  return text.find_first_not_of(L" \t\r\n") == std::wstring_view::npos;
}

bool IsNamespaceDeclaration(std::string_view name) {
  return name == "xmlns" || name.starts_with("xmlns:");
}

// What one read of a document learns, node by node.
class DocumentReader {
 public:
  DocumentReader(IXmlReader& reader, std::string_view entryTag, std::string_view rootAttribute)
      : Reader(reader), Collector(entryTag), RootAttributeName(rootAttribute) {}

  // Reads the whole document; false when it is not well-formed, has a
  // document type declaration, or stop was set.
  bool ReadAll(const std::atomic<bool>* stop, const XmlListStream& stream) {
    for (;;) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
        return false;
      }
      XmlNodeType type = XmlNodeType_None;
      const HRESULT result = Reader.Read(&type);
      if (result == S_FALSE) {
        // Wine's XmlLite closes the elements that a document cut short
        // leaves open as if their end tags had been read.
        return RootSeen && Collector.Depth() == 0 && EndTags <= stream.EndTagMarks();
      }
      if (result != S_OK || !Progressed(type, stream) || !Node(type)) {
        return false;
      }
    }
  }

  XmlDocument Take() {
    return XmlDocument{std::move(RootName), std::move(RootAttribute), Collector.Take()};
  }

 private:
  // False when the reader no longer moves on: Wine's XmlLite reports the
  // last node of a document that ends inside a text again and again. Every
  // node takes at least one byte of the text, and no two nodes start at the
  // same place.
  bool Progressed(XmlNodeType type, const XmlListStream& stream) {
    ++Nodes;
    if (Nodes > stream.HandedOn()) {
      return false;
    }
    UINT line = 0;
    UINT position = 0;
    if (FAILED(Reader.GetLineNumber(&line)) || FAILED(Reader.GetLinePosition(&position))) {
      return false;
    }
    const bool same =
        stream.Exhausted() && type == LastType && line == LastLine && position == LastPosition;
    LastType = type;
    LastLine = line;
    LastPosition = position;
    return !same;
  }

  bool Node(XmlNodeType type) {
    switch (type) {
      case XmlNodeType_Element:
        return Element();
      case XmlNodeType_EndElement:
        return EndElement();
      case XmlNodeType_Text:
      case XmlNodeType_Whitespace:
        return Characters(XmlEntryCollector::TextKind::Text, type == XmlNodeType_Whitespace);
      case XmlNodeType_CDATA:
        return Characters(XmlEntryCollector::TextKind::CData, false);
      case XmlNodeType_Comment:
        return Other("#comment");
      case XmlNodeType_ProcessingInstruction:
        return Other({});
      case XmlNodeType_XmlDeclaration:
        return true;
      case XmlNodeType_DocumentType:  // prohibited; refused all the same
      default:
        return false;
    }
  }

  bool Element() {
    if (Collector.Depth() == 0 && RootSeen) {
      return false;  // a second root
    }
    const bool empty = Reader.IsEmptyElement() != FALSE;
    const wchar_t* name = nullptr;
    UINT length = 0;
    if (FAILED(Reader.GetQualifiedName(&name, &length)) || !ToUtf8(name, length, Name)) {
      return false;
    }
    if (Collector.Depth() == 0) {
      RootSeen = true;
      if (!ReadRoot()) {
        return false;
      }
    }
    Collector.StartElement(Name);
    if (empty) {
      Collector.EndElement();
    } else {
      OpenNames.push_back(Name);
    }
    return true;
  }

  // The end of the innermost open element, under its own name: Wine's
  // XmlLite reports end elements past the end of a document cut short.
  bool EndElement() {
    const wchar_t* name = nullptr;
    UINT length = 0;
    if (OpenNames.empty() || FAILED(Reader.GetQualifiedName(&name, &length)) ||
        !ToUtf8(name, length, Name) || Name != OpenNames.back()) {
      return false;
    }
    OpenNames.pop_back();
    ++EndTags;
    Collector.EndElement();
    return true;
  }

  // The root's local name and the attribute asked for. Namespace
  // declarations are no attributes here. An attribute named twice makes
  // the document malformed (Wine's XmlLite lets it pass).
  bool ReadRoot() {
    const wchar_t* local = nullptr;
    UINT length = 0;
    if (FAILED(Reader.GetLocalName(&local, &length)) || !ToUtf8(local, length, RootName)) {
      return false;
    }
    std::vector<std::string> names;
    for (HRESULT at = Reader.MoveToFirstAttribute(); at == S_OK;
         at = Reader.MoveToNextAttribute()) {
      const wchar_t* name = nullptr;
      if (FAILED(Reader.GetQualifiedName(&name, &length)) || !ToUtf8(name, length, Value)) {
        return false;
      }
      for (const std::string& seen : names) {
        if (seen == Value) {
          return false;
        }
      }
      names.push_back(Value);
      if (RootAttributeName.empty() || Value != RootAttributeName ||
          IsNamespaceDeclaration(Value)) {
        continue;
      }
      const wchar_t* value = nullptr;
      if (FAILED(Reader.GetValue(&value, &length)) || !ToUtf8(value, length, Value)) {
        return false;
      }
      RootAttribute = Value;
    }
    return SUCCEEDED(Reader.MoveToElement());
  }

  bool Characters(XmlEntryCollector::TextKind kind, bool whiteSpace) {
    const wchar_t* text = nullptr;
    UINT length = 0;
    if (FAILED(Reader.GetValue(&text, &length))) {
      return false;
    }
    if (Collector.Depth() == 0) {
      // Outside the root only white space may stand.
      return whiteSpace || (kind == XmlEntryCollector::TextKind::Text &&
                            IsBlank(std::wstring_view(text, length)));
    }
    if (!Collector.InEntry()) {
      return true;
    }
    if (!ToUtf8(text, length, Value)) {
      return false;
    }
    Collector.Characters(Value, kind);
    return true;
  }

  // A comment, or a processing instruction (named by its target) when
  // name is empty.
  bool Other(std::string_view name) {
    if (!Collector.InEntry()) {
      return true;
    }
    const wchar_t* text = nullptr;
    UINT length = 0;
    if (name.empty()) {
      if (FAILED(Reader.GetLocalName(&text, &length)) || !ToUtf8(text, length, Name)) {
        return false;
      }
      name = Name;
    }
    if (FAILED(Reader.GetValue(&text, &length)) || !ToUtf8(text, length, Value)) {
      return false;
    }
    Collector.Other(name, Value);
    return true;
  }

  IXmlReader& Reader;
  XmlEntryCollector Collector;
  std::string_view RootAttributeName;
  bool RootSeen = false;
  std::vector<std::string> OpenNames;  // of the open elements, outermost first
  std::size_t EndTags = 0;             // end elements reported
  std::size_t Nodes = 0;               // nodes reported
  XmlNodeType LastType = XmlNodeType_None;
  UINT LastLine = 0;
  UINT LastPosition = 0;
  std::string RootName;
  std::optional<std::string> RootAttribute;
  // Buffers reused from node to node.
  std::string Name;
  std::string Value;
};

}  // namespace

std::optional<XmlDocument> ReadXmlDocument(const std::filesystem::path& file,
                                           std::string_view entryTag,
                                           std::string_view rootAttribute, std::size_t maxBytes,
                                           const std::atomic<bool>* stop) {
  const CreateXmlReaderFunction create = XmlLiteFactory();
  if (create == nullptr) {
    return std::nullopt;
  }
  // The stream outlives the reader, which holds it.
  XmlListStream stream(stop);
  if (!stream.Open(file, maxBytes)) {
    return std::nullopt;
  }
  ReaderRef reader;
  if (FAILED(create(kIXmlReader, reader.Out(), nullptr)) || !reader ||
      FAILED(reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit)) ||
      FAILED(reader->SetProperty(XmlReaderProperty_XmlResolver, 0)) ||
      FAILED(reader->SetInput(static_cast<ISequentialStream*>(&stream)))) {
    return std::nullopt;
  }
  DocumentReader document(reader.Get(), entryTag, rootAttribute);
  if (!document.ReadAll(stop, stream) || stream.Failed()) {
    return std::nullopt;
  }
  return document.Take();
}

}  // namespace varo::platform
