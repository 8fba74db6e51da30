#pragma once

#include <objidl.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/windows/XmlSourceEncoding.h"

namespace varo::platform {

// An update list's text as XmlLite reads it, a piece at a time, so that no
// copy of the whole list is ever held: read from a regular file of at most
// a given size, never more than one byte past that size however the file
// grows meanwhile, and decoded as it goes from UTF-16 or from the code page
// that its byte order mark or XML declaration names (XmlSourceEncoding) to
// UTF-8, with its declaration naming UTF-8: the one encoding that every
// XmlLite, Wine's included, reads soundly whatever the length of a text.
// Bytes that are no character of the list's encoding make the stream fail,
// as does a stop request.
//
// The object lives on the stack of the one thread that reads the list:
// AddRef and Release only count, and whoever hands it to a reader releases
// the reader before the stream goes away.
//
// COM interfaces have no virtual destructor: their objects are released,
// never deleted through them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class XmlListStream final : public ISequentialStream {
 public:
  // stop, when given, is read before every read from the file.
  explicit XmlListStream(const std::atomic<bool>* stop);
  XmlListStream(const XmlListStream&) = delete;
  XmlListStream& operator=(const XmlListStream&) = delete;
  XmlListStream(XmlListStream&&) = delete;
  XmlListStream& operator=(XmlListStream&&) = delete;
  ~XmlListStream();

  // Opens file: true when it is a regular file (no folder, pipe or device)
  // of at most maxBytes bytes that can be read.
  bool Open(const std::filesystem::path& file, std::size_t maxBytes);

  // True once the list could not be handed on whole and as it is: a read
  // failed, the file outgrew the bound, its encoding is unknown, a byte was
  // no character of it, or stop was set.
  bool Failed() const { return Failure; }

  // How many times "</" occurs in the text handed on so far: at least as
  // many as the document has end tags.
  std::size_t EndTagMarks() const { return EndTags; }

  // True once the whole text has been handed on.
  bool Exhausted() const { return AtEnd && Available() == 0; }

  // Bytes of text handed on so far.
  std::size_t HandedOn() const { return Served; }

  // IUnknown, ISequentialStream. Read fills the buffer wholly unless the
  // text ends first (S_FALSE) or the stream fails (an error).
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override;
  HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG size, ULONG* written) override;

 private:
  bool ReadMore();
  bool Decide();
  bool Decode(std::string_view bytes);
  bool AppendUtf8(const std::wstring& text);
  std::size_t WholeCharacters() const;
  bool Refill();
  std::size_t Available() const { return Text.size() - TextAt; }

  const std::atomic<bool>* Stop;
  HANDLE File = INVALID_HANDLE_VALUE;
  std::size_t Remaining = 0;  // bytes that may still be read from the file
  ULONG References = 0;
  bool Decided = false;
  XmlSourceEncoding Encoding;
  bool AtEnd = false;
  bool Failure = false;
  std::string Bytes;        // read from the file and not yet decoded
  std::wstring Wide;        // a piece as UTF-16, on its way to UTF-8
  std::string Text;         // decoded and not yet handed on
  std::size_t TextAt = 0;   // bytes of Text handed on
  std::size_t EndTags = 0;  // "</" in Text, handed on or not
  std::size_t Served = 0;   // bytes handed on
};
#pragma GCC diagnostic pop

}  // namespace varo::platform
