// The update list's XML reader on libxml2.
//
// Hardening: the file is handed to libxml2 chunk by chunk with a bound on its
// size, and only when it is a regular file (so that a FIFO or a device in its
// place neither blocks nor feeds endless data); it is parsed without network
// access and with libxml2's own bounds on entity amplification (no
// XML_PARSE_HUGE).
// No document type declaration is accepted at all: a DOCTYPE, with or
// without an internal subset, stops the parse as soon as it is seen, before
// any declaration in it is read. So no entity besides the predefined ones
// and character references can appear, nothing can expand, and no DTD or
// external entity is ever loaded. As a second line, the process-wide
// external entity loader refuses every request made while a document of
// ours is being parsed on the calling thread.
//
// The document's tree is never built: the entries are collected from the
// parser's SAX2 events, which costs a fraction of building, walking and
// freeing a tree for a list of many thousand entries. A stop flag is looked
// at before every chunk of the file is handed over and every few hundred
// elements, so that a caller that wants to end is answered at once.

#include <fcntl.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/XmlEntryCollector.h"
#include "platform/XmlReader.h"

namespace varo::platform {
namespace {

constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Set while this thread parses an update list; the entity loader refuses
// everything then.
thread_local bool ParsingOnThisThread = false;

xmlExternalEntityLoader PreviousLoader = nullptr;

xmlParserInputPtr GuardedEntityLoader(const char* url, const char* id, xmlParserCtxtPtr context) {
  if (ParsingOnThisThread || PreviousLoader == nullptr) {
    return nullptr;
  }
  return PreviousLoader(url, id, context);
}

void InitialiseLibXml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    PreviousLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(GuardedEntityLoader);
  });
}

// What the SAX hooks below learn about one parse.
struct ParseState {
  ParseState(std::string_view entryTag, std::string_view rootAttributeName,
             const std::atomic<bool>* stop)
      : Collector(entryTag), RootAttributeName(rootAttributeName), Stop(stop) {}
  bool Refused = false;
  XmlEntryCollector Collector;
  std::string_view RootAttributeName;
  std::optional<std::string> RootAttribute;
  std::string RootName;
  // The caller's stop flag (may be null), and the elements left until it
  // is looked at again.
  const std::atomic<bool>* Stop;
  unsigned ElementsUntilStopCheck = 0;
};

// How many elements are read between two looks at the stop flag.
constexpr unsigned kElementsPerStopCheck = 256;

bool StopAsked(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

ParseState& StateOf(void* context) {
  return *static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

std::string_view View(const xmlChar* text) {
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

std::string_view View(const xmlChar* text, int length) {
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)};
}

void Refuse(void* context) {
  StateOf(context).Refused = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

// Any document type declaration: the document is refused before the
// declaration's internal subset or external DTD is read.
void RefusingSubset(void* context, const xmlChar* /*name*/, const xmlChar* /*externalId*/,
                    const xmlChar* /*systemId*/) {
  Refuse(context);
}

// Declarations and references to declared entities come only from a DTD,
// which is refused before any of them; should one still arrive, it is
// refused too.
void RefusingEntityDecl(void* context, const xmlChar* /*name*/, int /*type*/,
                        const xmlChar* /*publicId*/, const xmlChar* /*systemId*/,
                        xmlChar* /*content*/) {
  Refuse(context);
}

void RefusingUnparsedEntityDecl(void* context, const xmlChar* /*name*/, const xmlChar* /*publicId*/,
                                const xmlChar* /*systemId*/, const xmlChar* /*notationName*/) {
  Refuse(context);
}

void RefusingReference(void* context, const xmlChar* /*name*/) {
  Refuse(context);
}

std::string QualifiedName(const xmlChar* localName, const xmlChar* prefix) {
  if (prefix == nullptr) {
    return std::string(View(localName));
  }
  return std::string(View(prefix)) + ':' + std::string(View(localName));
}

// An attribute value as SAX2 hands it over. Without entity substitution
// libxml2 leaves every '&' that a reference stood for as "&#38;" (and only
// those: a '&' of the document itself is always written as a reference), for
// a tree builder to replace; no tree is built here, so it is replaced here.
std::string AttributeValue(const xmlChar* begin, const xmlChar* end) {
  constexpr std::string_view kAmpersand = "&#38;";
  const std::string_view raw(reinterpret_cast<const char*>(begin),
                             static_cast<std::size_t>(end - begin));
  std::string value;
  value.reserve(raw.size());
  std::size_t at = 0;
  for (std::size_t found = raw.find(kAmpersand); found != std::string_view::npos;
       found = raw.find(kAmpersand, at)) {
    value.append(raw.substr(at, found - at));
    value += '&';
    at = found + kAmpersand.size();
  }
  value.append(raw.substr(at));
  return value;
}

// An element's node name as a DOM reports it: its qualified tag name. The
// root element's attribute that was asked for is kept (SAX2 reports
// namespace declarations apart from the attributes).
void StartElement(void* context, const xmlChar* localName, const xmlChar* prefix,
                  const xmlChar* /*uri*/, int /*namespaceCount*/, const xmlChar** /*namespaces*/,
                  int attributeCount, int /*defaultedCount*/, const xmlChar** attributes) {
  ParseState& state = StateOf(context);
  if (state.ElementsUntilStopCheck-- == 0) {
    state.ElementsUntilStopCheck = kElementsPerStopCheck;
    if (StopAsked(state.Stop)) {
      Refuse(context);
      return;
    }
  }
  if (state.Collector.Depth() == 0) {
    state.RootName = std::string(View(localName));
  }
  if (state.Collector.Depth() == 0 && attributes != nullptr && !state.RootAttributeName.empty()) {
    // Five pointers an attribute: local name, prefix, URI, value, value end.
    for (int i = 0; i < attributeCount; ++i) {
      const xmlChar* const* attribute = attributes + static_cast<std::ptrdiff_t>(i) * 5;
      if (QualifiedName(attribute[0], attribute[1]) == state.RootAttributeName) {
        state.RootAttribute = AttributeValue(attribute[3], attribute[4]);
      }
    }
  }
  if (prefix == nullptr) {
    state.Collector.StartElement(View(localName));  // no string made for most elements
  } else {
    state.Collector.StartElement(QualifiedName(localName, prefix));
  }
}

void EndElement(void* context, const xmlChar* /*localName*/, const xmlChar* /*prefix*/,
                const xmlChar* /*uri*/) {
  StateOf(context).Collector.EndElement();
}

void Characters(void* context, const xmlChar* text, int length) {
  StateOf(context).Collector.Characters(View(text, length), XmlEntryCollector::TextKind::Text);
}

void CDataBlock(void* context, const xmlChar* text, int length) {
  StateOf(context).Collector.Characters(View(text, length), XmlEntryCollector::TextKind::CData);
}

void Comment(void* context, const xmlChar* text) {
  StateOf(context).Collector.Other("#comment", View(text));
}

// A processing instruction's node name is its target.
void ProcessingInstruction(void* context, const xmlChar* target, const xmlChar* data) {
  StateOf(context).Collector.Other(View(target), View(data));
}

// The list file as libxml2 reads it, chunk by chunk, so that no copy of the
// whole file is ever held: opened without blocking (a FIFO without a writer
// would hold a plain open() for ever), read only when it is a regular file
// of at most maxBytes bytes, and never read further than one byte past
// maxBytes however the file grows meanwhile.
class BoundedInput {
 public:
  BoundedInput(const std::filesystem::path& file, std::size_t maxBytes,
               const std::atomic<bool>* stop)
      : Descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        Remaining(maxBytes),
        Stop(stop) {
    struct stat info {};
    if (Descriptor >= 0 &&
        (::fstat(Descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
         static_cast<std::uintmax_t>(info.st_size) > maxBytes)) {
      ::close(Descriptor);
      Descriptor = -1;
    }
  }
  BoundedInput(const BoundedInput&) = delete;
  BoundedInput& operator=(const BoundedInput&) = delete;
  ~BoundedInput() {
    if (Descriptor >= 0) {
      ::close(Descriptor);
    }
  }

  bool Opened() const { return Descriptor >= 0; }

  // True while no read has failed, the file has kept within the bound and
  // no stop was asked for: a document cut short by any of them is no
  // document, even where what was read happens to be well-formed.
  bool Whole() const { return !Failed; }

  // libxml2's read callback: up to length bytes into buffer, 0 at the end,
  // -1 on failure.
  static int Read(void* context, char* buffer, int length) {
    auto& input = *static_cast<BoundedInput*>(context);
    if (input.Failed || length < 0 || StopAsked(input.Stop)) {
      input.Failed = true;
      return -1;
    }
    const auto wanted = static_cast<std::size_t>(length);
    const std::size_t asked = input.Remaining < wanted ? input.Remaining + 1 : wanted;
    ssize_t got = 0;
    do {
      got = ::read(input.Descriptor, buffer, asked);
    } while (got < 0 && errno == EINTR);
    if (got < 0 || static_cast<std::size_t>(got) > input.Remaining) {
      input.Failed = true;
      return -1;
    }
    input.Remaining -= static_cast<std::size_t>(got);
    return static_cast<int>(got);
  }

 private:
  int Descriptor;
  std::size_t Remaining;  // bytes that may still be read
  const std::atomic<bool>* Stop;
  bool Failed = false;
};

struct ParserDeleter {
  void operator()(xmlParserCtxtPtr parser) const { xmlFreeParserCtxt(parser); }
};
struct DocumentDeleter {
  void operator()(xmlDocPtr document) const { xmlFreeDoc(document); }
};

class ThreadParsingFlag {
 public:
  ThreadParsingFlag() { ParsingOnThisThread = true; }
  ThreadParsingFlag(const ThreadParsingFlag&) = delete;
  ThreadParsingFlag& operator=(const ThreadParsingFlag&) = delete;
  ~ThreadParsingFlag() { ParsingOnThisThread = false; }
};

}  // namespace

std::optional<XmlDocument> ReadXmlDocument(const std::filesystem::path& file,
                                           std::string_view entryTag,
                                           std::string_view rootAttribute, std::size_t maxBytes,
                                           const std::atomic<bool>* stop) {
  InitialiseLibXml();

  BoundedInput input(file, maxBytes, stop);
  if (!input.Opened()) {
    return std::nullopt;
  }
  const std::unique_ptr<xmlParserCtxt, ParserDeleter> parser(xmlNewParserCtxt());
  if (!parser) {
    return std::nullopt;
  }
  xmlSAXHandler& sax = *parser->sax;
  sax.internalSubset = RefusingSubset;
  sax.externalSubset = RefusingSubset;
  sax.entityDecl = RefusingEntityDecl;
  sax.unparsedEntityDecl = RefusingUnparsedEntityDecl;
  sax.reference = RefusingReference;
  // The entries are collected as the parser goes; no tree is built. One
  // hook takes all text, so that white space is never told apart as
  // ignorable.
  sax.startElementNs = StartElement;
  sax.endElementNs = EndElement;
  sax.characters = Characters;
  sax.ignorableWhitespace = Characters;
  sax.cdataBlock = CDataBlock;
  sax.comment = Comment;
  sax.processingInstruction = ProcessingInstruction;
  ParseState state(entryTag, rootAttribute, stop);
  parser->_private = &state;

  std::unique_ptr<xmlDoc, DocumentDeleter> document;
  {
    const ThreadParsingFlag parsing;
    // No encoding given: the document's byte order mark or declaration
    // decides, as for a file. The document that comes back is empty.
    document.reset(xmlCtxtReadIO(parser.get(), BoundedInput::Read, nullptr, &input, nullptr,
                                 nullptr, kParseOptions));
  }
  if (!document || state.Refused || !parser->wellFormed || !input.Whole() || StopAsked(stop)) {
    return std::nullopt;
  }
  return XmlDocument{std::move(state.RootName), std::move(state.RootAttribute),
                     state.Collector.Take()};
}

}  // namespace varo::platform
