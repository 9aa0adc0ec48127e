// The server key's fingerprint, as the client pins it and the server prints it.
//
// A fingerprint is the SHA-256 of the certificate's public key (its DER SubjectPublicKeyInfo), so
// a certificate renewed over the same key keeps it. Written as 32 lower-case hexadecimal byte
// pairs joined by ":"; read in either case, with or without the ":" and a leading "SHA256:".
// Pure functions; nothing raises.
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct x509_st X509;

namespace zelvo {

// Empty when the certificate carries no usable key.
std::string KeyFingerprint(X509* aCertificate);
// The fingerprint of the first certificate in a PEM file; empty when there is none.
std::string KeyFingerprintOfFile(const std::string& aPemFile);
// The written form of a fingerprint a person typed; none when it is not 32 bytes of hexadecimal.
std::optional<std::string> NormalFingerprint(std::string_view aText);

} // namespace zelvo
