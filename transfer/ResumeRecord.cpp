/*
 * Writes and reads the small resume record kept beside a side file, decides whether a server's
 * answer is of the recorded version, and parses a Content-Range header. The record is plain text:
 * the header line "varo-resume 2", then the url, length, validator, boot and durable lines, always
 * in that order and each ended by a newline. The reader rejects any other order, a missing or
 * extra line, or a record larger than kMaxRecordBytes.
 */
#include "transfer/ResumeRecord.h"

#include "common/DecimalText.h"
#include "platform/OutputFile.h"
#include "platform/RegularFile.h"

namespace varo {
namespace {

// A URL and a validator are short; anything longer is no record of ours.
constexpr std::size_t kMaxRecordBytes = std::size_t{16} * 1024;

// Both the writer and the reader check fields with this, since a CR or LF inside a field would
// split its line and break the fixed line order.
bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::filesystem::path ResumeFileOf(const std::filesystem::path& sideFile) {
  std::filesystem::path record = sideFile;
  // replace_extension swaps only the last extension, so "a.dll.update" becomes "a.dll.resume".
  record.replace_extension(".resume");
  return record;
}

bool SameVersion(std::string_view stored, std::string_view etag, std::string_view lastModified) {
  if (stored.empty()) {
    return false;
  }
  if (stored == etag) {
    return true;
  }
  // Example: a stored "\"abc\"" is matched only by an ETag of "\"abc\"", even when the answer's
  // Last-Modified text is identical; a stored date is matched by an equal Last-Modified.
  const bool entityTag = stored.starts_with('"') || stored.starts_with("W/\"");
  return !entityTag && stored == lastModified;
}

bool WriteResumeRecord(const std::filesystem::path& file, const ResumeRecord& record,
                       const std::filesystem::path& base) {
  if (HasLineBreak(record.Url) || HasLineBreak(record.Validator) || HasLineBreak(record.Boot)) {
    return false;
  }
  const std::string text = "varo-resume 2\nurl " + record.Url + "\nlength " +
                           std::to_string(record.Length) + "\nvalidator " + record.Validator +
                           "\nboot " + record.Boot + "\ndurable " + std::to_string(record.Durable) +
                           "\n";
  platform::OutputFile out;
  // The chain stops at the first step that fails, so a failed Create skips the write and the
  // close.
  return out.Create(file, base) == platform::kOk && out.Write(text.data(), text.size()) &&
         out.Close(true);
}

std::optional<ResumeRecord> ReadResumeRecord(const std::filesystem::path& file) {
  const std::optional<std::string> text = platform::ReadRegularFile(file, kMaxRecordBytes);
  if (!text) {
    return std::nullopt;
  }
  std::string_view rest = *text;
  // Consumes one line only when it begins with key and ends in a newline, and yields the text
  // after the key; otherwise rest is left untouched.
  const auto line = [&rest](std::string_view key) -> std::optional<std::string_view> {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos || !rest.starts_with(key)) {
      return std::nullopt;
    }
    const std::string_view value = rest.substr(key.size(), end - key.size());
    rest.remove_prefix(end + 1);
    return value;
  };
  // Records of the first form, which did not say how much had reached the
  // disk, count as none: their downloads start over.
  if (!line("varo-resume 2")) {
    return std::nullopt;
  }
  const auto url = line("url ");
  const auto length = line("length ");
  const auto validator = line("validator ");
  const auto boot = line("boot ");
  const auto durable = line("durable ");
  // The boot field alone may be empty; any text after the durable line rejects the record.
  if (!url || !length || !validator || !boot || !durable || !rest.empty() || url->empty() ||
      validator->empty()) {
    return std::nullopt;
  }
  // A carriage return is no part of what WriteResumeRecord writes, and no
  // request could carry the validator back.
  if (HasLineBreak(*url) || HasLineBreak(*validator) || HasLineBreak(*boot)) {
    return std::nullopt;
  }
  const auto total = ParseUnsignedDecimal(*length);
  const auto onDisk = ParseUnsignedDecimal(*durable);
  // A durable count above the total length contradicts the record.
  if (!total || !onDisk || *onDisk > *total) {
    return std::nullopt;
  }
  return ResumeRecord{std::string(*url), *total, std::string(*validator), std::string(*boot),
                      *onDisk};
}

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) {
    return std::nullopt;
  }
  text.remove_prefix(kUnit.size());
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = ParseUnsignedDecimal(text.substr(0, dash));
  const auto last = ParseUnsignedDecimal(text.substr(dash + 1, slash - dash - 1));
  const auto total = ParseUnsignedDecimal(text.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) {
    return std::nullopt;
  }
  return ContentRange{*first, *last, *total};
}

}  // namespace varo
