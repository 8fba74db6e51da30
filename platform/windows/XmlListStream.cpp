#include "platform/windows/XmlListStream.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/windows/WinLongPath.h"
#include "platform/windows/XmlSourceEncoding.h"

namespace varo::platform {
namespace {

// Bytes read from the file at a time.
constexpr std::size_t kChunk = 64u << 10;

}  // namespace

XmlListStream::XmlListStream(const std::atomic<bool>* stop) : Stop(stop) {}

XmlListStream::~XmlListStream() {
  assert(References == 0 && "a reader still holds the stream");
  if (File != INVALID_HANDLE_VALUE) {
    ::CloseHandle(File);
  }
}

bool XmlListStream::Open(const std::filesystem::path& file, std::size_t maxBytes) {
  assert(File == INVALID_HANDLE_VALUE);
  // Read sharing only; a device, pipe or folder is refused by its type
  // before anything is read.
  File = ::CreateFileW(LongPath(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (File == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(File) != FILE_TYPE_DISK || !::GetFileInformationByHandle(File, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > maxBytes) {
    return false;
  }
  Remaining = maxBytes;
  return true;
}

HRESULT STDMETHODCALLTYPE XmlListStream::QueryInterface(REFIID id, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  if (::IsEqualIID(id, IID_IUnknown) || ::IsEqualIID(id, IID_ISequentialStream)) {
    *object = static_cast<ISequentialStream*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE XmlListStream::AddRef() {
  return ++References;
}

ULONG STDMETHODCALLTYPE XmlListStream::Release() {
  assert(References > 0);
  return --References;
}

HRESULT STDMETHODCALLTYPE XmlListStream::Write(const void* /*buffer*/, ULONG /*size*/,
                                               ULONG* written) {
  if (written != nullptr) {
    *written = 0;
  }
  return STG_E_ACCESSDENIED;
}

HRESULT STDMETHODCALLTYPE XmlListStream::Read(void* buffer, ULONG size, ULONG* read) {
  auto* out = static_cast<char*>(buffer);
  ULONG done = 0;
  // Where the last copy began, in the buffer and in Text.
  std::size_t lastCopyAt = 0;
  std::size_t lastCopyFrom = 0;
  while (done < size && (Available() > 0 || Refill())) {
    const std::size_t count = std::min<std::size_t>(size - done, Available());
    lastCopyAt = done;
    lastCopyFrom = TextAt;
    std::memcpy(out + done, Text.data() + TextAt, count);
    TextAt += count;
    done += static_cast<ULONG>(count);
  }
  // Each piece ends with a character of one byte: Wine's XmlLite decodes a
  // piece that ends inside or right after a longer character wrongly. (A
  // piece ends short of what was asked for then, as from a network stream.)
  // Each Text ends with '>' but the last, so such a character lies in the
  // last copy or right before it. A piece that has none at all, a text of
  // thousands of characters without one, is refused rather than misread.
  std::size_t whole = done;
  while (whole > 0 && (static_cast<unsigned char>(out[whole - 1]) & 0x80) != 0) {
    --whole;
  }
  if (whole < done && (Available() > 0 || !AtEnd)) {
    if (whole == 0 || whole < lastCopyAt) {
      Failure = true;
    } else {
      TextAt = lastCopyFrom + (whole - lastCopyAt);
      done = static_cast<ULONG>(whole);
    }
  }
  Served += done;
  if (read != nullptr) {
    *read = done;
  }
  if (Failure) {
    return E_FAIL;
  }
  return done == size || Available() > 0 ? S_OK : S_FALSE;
}

// Up to a chunk more of the file at the end of Bytes; false at the end of the
// file (AtEnd) and on failure (Failure).
bool XmlListStream::ReadMore() {
  if (Failure || AtEnd) {
    return false;
  }
  if (Stop != nullptr && Stop->load(std::memory_order_relaxed)) {
    Failure = true;
    return false;
  }
  const std::size_t held = Bytes.size();
  const std::size_t ask = std::min(kChunk, Remaining + 1);
  Bytes.resize(held + ask);
  DWORD got = 0;
  if (!::ReadFile(File, Bytes.data() + held, static_cast<DWORD>(ask), &got, nullptr)) {
    got = 0;
    Failure = true;
  }
  Bytes.resize(held + got);
  if (got > Remaining) {
    Failure = true;  // the file grew past the bound
  }
  if (Failure) {
    return false;
  }
  Remaining -= got;
  AtEnd = got == 0;
  return !AtEnd;
}

// Tells the encoding from the list's first bytes, up to the end of its XML
// declaration (the first '>', and one byte more for UTF-16), and puts the
// declaration as rewritten first in the text.
bool XmlListStream::Decide() {
  std::size_t firstClose = Bytes.find('>');
  while ((firstClose == std::string::npos || Bytes.size() < firstClose + 2) && ReadMore()) {
    firstClose = Bytes.find('>');
  }
  if (Failure) {
    return false;
  }
  const std::size_t headLength =
      firstClose == std::string::npos ? Bytes.size() : std::min(Bytes.size(), firstClose + 2);
  auto encoding = DetectXmlSourceEncoding(std::string_view(Bytes).substr(0, headLength));
  if (!encoding) {
    Failure = true;
    return false;
  }
  Encoding = std::move(*encoding);
  Decided = true;
  Bytes.erase(0, Encoding.Skipped);
  Text = Encoding.Declaration;
  return true;
}

// UTF-16 as UTF-8 at the end of Text; false for text that is no valid UTF-16.
bool XmlListStream::AppendUtf8(const std::wstring& text) {
  if (text.empty()) {
    return true;
  }
  if (text.size() > INT_MAX / 3) {
    return false;
  }
  // Three UTF-8 bytes at most for each UTF-16 unit.
  const std::size_t held = Text.size();
  Text.resize(held + text.size() * 3);
  const int made = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), Text.data() + held,
                                         static_cast<int>(text.size() * 3), nullptr, nullptr);
  if (made <= 0) {
    Text.resize(held);
    return false;
  }
  Text.resize(held + static_cast<std::size_t>(made));
  return true;
}

// Appends bytes, which hold whole characters, to Text as UTF-8.
bool XmlListStream::Decode(std::string_view bytes) {
  if (bytes.empty()) {
    return true;
  }
  if (bytes.size() > INT_MAX) {
    return false;
  }
  const int length = static_cast<int>(bytes.size());
  switch (Encoding.Kind) {
    case XmlSourceEncoding::Form::CodePage:
      if (Encoding.CodePage == CP_UTF8) {
        // Checked, then handed on as it is.
        if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr,
                                  0) <= 0) {
          return false;
        }
        Text.append(bytes);
        return true;
      }
      {
        // No code page makes more UTF-16 units of a character than it has
        // bytes.
        Wide.resize(bytes.size());
        const int made = ::MultiByteToWideChar(Encoding.CodePage, MB_ERR_INVALID_CHARS,
                                               bytes.data(), length, Wide.data(), length);
        if (made <= 0) {
          return false;
        }
        Wide.resize(static_cast<std::size_t>(made));
      }
      break;
    case XmlSourceEncoding::Form::Utf16LittleEndian:
    case XmlSourceEncoding::Form::Utf16BigEndian: {
      assert(bytes.size() % 2 == 0);
      const bool little = Encoding.Kind == XmlSourceEncoding::Form::Utf16LittleEndian;
      Wide.resize(bytes.size() / 2);
      for (std::size_t i = 0; i < Wide.size(); ++i) {
        const auto first = static_cast<unsigned char>(bytes[2 * i]);
        const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
        Wide[i] = static_cast<wchar_t>(little ? first | (second << 8) : (first << 8) | second);
      }
      break;
    }
  }
  return AppendUtf8(Wide);
}

// The length of the longest start of Bytes that holds whole characters and
// ends with '>', which in UTF-8, UTF-16 and every code page of the table is
// a character of its own and never part of another. At the end of the file,
// all of it.
std::size_t XmlListStream::WholeCharacters() const {
  if (Encoding.Kind == XmlSourceEncoding::Form::CodePage) {
    if (AtEnd) {
      return Bytes.size();
    }
    const std::size_t lastClose = Bytes.rfind('>');
    return lastClose == std::string::npos ? 0 : lastClose + 1;
  }
  if (AtEnd) {
    return Bytes.size();
  }
  const bool little = Encoding.Kind == XmlSourceEncoding::Form::Utf16LittleEndian;
  for (std::size_t end = Bytes.size() & ~std::size_t{1}; end >= 2; end -= 2) {
    const char low = Bytes[end - (little ? 2 : 1)];
    const char high = Bytes[end - (little ? 1 : 2)];
    if (low == '>' && high == '\0') {
      return end;
    }
  }
  return 0;
}

// Makes more text available; false when there is none left or the stream
// failed.
bool XmlListStream::Refill() {
  if (Failure) {
    return false;
  }
  Text.clear();
  TextAt = 0;
  if (!Decided && !Decide()) {
    return false;
  }
  for (;;) {
    if (!ReadMore() && Failure) {
      return false;
    }
    const std::size_t length = WholeCharacters();
    if (AtEnd && Encoding.Kind != XmlSourceEncoding::Form::CodePage && length % 2 != 0) {
      Failure = true;  // half a UTF-16 unit at the end
      return false;
    }
    if (!Decode(std::string_view(Bytes).substr(0, length))) {
      Failure = true;
      return false;
    }
    Bytes.erase(0, length);
    // Text begins after a '>' or at the start: no "</" is cut in two.
    for (std::size_t at = Text.find("</"); at != std::string::npos; at = Text.find("</", at + 2)) {
      ++EndTags;
    }
    if (!Text.empty() || AtEnd) {
      return !Text.empty();
    }
  }
}

}  // namespace varo::platform
