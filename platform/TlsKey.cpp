/*
 * Turns certificates and typed text into one written form of the SHA-256 key fingerprint.
 * KeyFingerprint digests the certificate's DER public key and KeyFingerprintOfFile feeds it the
 * first PEM certificate of a file. NormalFingerprint parses what a person typed into 32 bytes.
 * Both results are written by HexPairs, so a pinned fingerprint and a computed one compare as
 * plain equal strings.
 */
#include "platform/TlsKey.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zelvo {
namespace {

// Writes each byte as two lower-case digits, high nibble first, with ':' only between bytes. For
// example {0x0a, 0xff} gives "0a:ff", and zero bytes give an empty string.
std::string HexPairs(const unsigned char* aBytes, size_t aCount) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string FText;
  for (size_t i = 0; i < aCount; ++i) {
    if (i > 0) FText += ':';
    FText += kHex[aBytes[i] >> 4];
    FText += kHex[aBytes[i] & 15];
  }
  return FText;
}

} // namespace

std::string KeyFingerprint(X509* aCertificate) {
  if (aCertificate == nullptr) return {};
  unsigned char* FDer = nullptr;
  // Since FDer starts null, i2d allocates the DER buffer itself; a length of zero or less means
  // failure and yields an empty fingerprint.
  const int FLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(aCertificate), &FDer);
  if (FLength <= 0) return {};
  // Frees the DER buffer on every return below, including a failed digest.
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> FOwned(
      FDer, [](unsigned char* aData) { OPENSSL_free(aData); });
  std::array<unsigned char, EVP_MAX_MD_SIZE> FDigest{};
  unsigned int FSize = 0;
  if (EVP_Digest(FDer, static_cast<size_t>(FLength), FDigest.data(), &FSize, EVP_sha256(),
                 nullptr) != 1)
    return {};
  return HexPairs(FDigest.data(), FSize);
}

std::string KeyFingerprintOfFile(const std::string& aPemFile) {
  const std::unique_ptr<FILE, int (*)(FILE*)> FFile(std::fopen(aPemFile.c_str(), "r"),
                                                    &std::fclose);
  if (!FFile) return {};
  // PEM_read_X509 gives null when the file holds no certificate, and KeyFingerprint then answers
  // empty.
  const std::unique_ptr<X509, void (*)(X509*)> FCertificate(
      PEM_read_X509(FFile.get(), nullptr, nullptr, nullptr), &X509_free);
  return KeyFingerprint(FCertificate.get());
}

std::optional<std::string> NormalFingerprint(std::string_view aText) {
  while (!aText.empty() && std::isspace(static_cast<unsigned char>(aText.front())))
    aText.remove_prefix(1);
  while (!aText.empty() && std::isspace(static_cast<unsigned char>(aText.back())))
    aText.remove_suffix(1);
  // The prefix is recognised only as all upper or all lower case.
  if (aText.size() >= 7 && (aText.substr(0, 7) == "SHA256:" || aText.substr(0, 7) == "sha256:"))
    aText.remove_prefix(7);
  std::array<unsigned char, 32> FBytes{};
  size_t FDigits = 0;
  for (const char FChar : aText) {
    // Colons are skipped wherever they stand, so "ab:cd", "abcd" and "a:bcd" read alike.
    if (FChar == ':') continue;
    const int FValue = std::isxdigit(static_cast<unsigned char>(FChar))
                           ? (std::isdigit(static_cast<unsigned char>(FChar))
                                  ? FChar - '0'
                                  : std::tolower(static_cast<unsigned char>(FChar)) - 'a' + 10)
                           : -1;
    // Any other character, inner spaces included, rejects the text, and a 65th digit is refused
    // before it could index past FBytes.
    if (FValue < 0 || FDigits >= 64) return std::nullopt;
    // Each digit shifts the byte's earlier nibble up: "a" then "b" makes 0x0a, then 0xab.
    FBytes[FDigits / 2] = static_cast<unsigned char>(FBytes[FDigits / 2] << 4 | FValue);
    ++FDigits;
  }
  if (FDigits != 64) return std::nullopt;
  return HexPairs(FBytes.data(), FBytes.size());
}

} // namespace zelvo
