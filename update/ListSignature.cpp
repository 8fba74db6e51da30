/*
 * Decides whether a downloaded update list is trusted. It derives the URL of the list's signature,
 * verifies an ECDSA P-256 signature over the list's raw bytes, and refuses a list whose sequence
 * falls below the stored one. The file variants read both files with size caps before checking.
 * CheckList checks the signature first, so a bad signature is reported before a rollback.
 */
#include "update/ListSignature.h"

#include <string_view>

#include "catalogue/CUpdateFiles.h"
#include "platform/Crypto.h"
#include "platform/RegularFile.h"

namespace varo {
namespace {

// Views the bytes of text in place: the span is only valid while text lives, so the strings read
// below must outlive each check.
std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string ListSignatureUrl(const std::string& listUrl) {
  const std::size_t pathEnd = listUrl.find_first_of("?#");
  if (pathEnd == std::string::npos) {
    return listUrl + ".sig";
  }
  std::string url = listUrl.substr(0, pathEnd) + ".sig";
  // For "u/L.xml?a=1#f", pathEnd is the '?': this gives "u/L.xml.sig", then "?a=1" up to the '#'.
  // For "u/L.xml#f" nothing is appended after ".sig".
  if (listUrl[pathEnd] == '?') {
    const std::size_t fragment = listUrl.find('#', pathEnd);
    url.append(listUrl, pathEnd,
               fragment == std::string::npos ? std::string::npos : fragment - pathEnd);
  }
  return url;
}

ListTrust CheckListSignature(std::span<const std::uint8_t> publicKey,
                             std::span<const std::uint8_t> list,
                             std::span<const std::uint8_t> signature) {
  return platform::VerifyEcdsaP256Sha256(publicKey, list, signature) ? ListTrust::Accepted
                                                                     : ListTrust::BadSignature;
}

ListTrust CheckListSequence(std::optional<std::uint64_t> listSequence,
                            std::optional<std::uint64_t> stored) {
  if (!stored) {
    return ListTrust::Accepted;
  }
  // With stored 5, a list sequence of 5 or 7 is Accepted, while 4 or no sequence at all is
  // Rollback.
  return listSequence && *listSequence >= *stored ? ListTrust::Accepted : ListTrust::Rollback;
}

ListTrust CheckList(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> list,
                    std::span<const std::uint8_t> signature,
                    std::optional<std::uint64_t> listSequence,
                    std::optional<std::uint64_t> stored) {
  const ListTrust bySignature = CheckListSignature(publicKey, list, signature);
  if (bySignature != ListTrust::Accepted) {
    return bySignature;
  }
  return CheckListSequence(listSequence, stored);
}

ListTrust CheckListSignatureFiles(std::span<const std::uint8_t> publicKey,
                                  const std::filesystem::path& listFile,
                                  const std::filesystem::path& signatureFile) {
  // The small signature file is read first, so a missing one fails before the list, of up to
  // MaxListBytes, is read.
  const std::optional<std::string> signature =
      platform::ReadRegularFile(signatureFile, kMaxListSignatureBytes);
  if (!signature) {
    return ListTrust::BadSignature;
  }
  const std::optional<std::string> list =
      platform::ReadRegularFile(listFile, CUpdateFiles::MaxListBytes);
  if (!list) {
    return ListTrust::BadSignature;
  }
  return CheckListSignature(publicKey, BytesOf(*list), BytesOf(*signature));
}

ListTrust CheckListFiles(std::span<const std::uint8_t> publicKey,
                         const std::filesystem::path& listFile,
                         const std::filesystem::path& signatureFile,
                         std::optional<std::uint64_t> listSequence,
                         std::optional<std::uint64_t> stored) {
  const std::optional<std::string> list =
      platform::ReadRegularFile(listFile, CUpdateFiles::MaxListBytes);
  const std::optional<std::string> signature =
      platform::ReadRegularFile(signatureFile, kMaxListSignatureBytes);
  // Both reads happen before either result is tested; a missing or oversized file in either place
  // maps to BadSignature.
  if (!list || !signature) {
    return ListTrust::BadSignature;
  }
  return CheckList(publicKey, BytesOf(*list), BytesOf(*signature), listSequence, stored);
}

}  // namespace varo
