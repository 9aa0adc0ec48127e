// The server's TLS key and certificate.
//
// By default both live in the data folder, "tls/key.pem" and "tls/cert.pem", readable by the
// server's user alone (0600): a P-256 key and a certificate it signed itself, which clients trust
// by the key's fingerprint (platform/TlsKey.h). A campus that issues certificates gives its own
// files to "serve --cert --key" instead. Raises std::runtime_error with a message an
// administrator can act on.
#pragma once

#include <filesystem>
#include <string>

namespace zelvo::server {

struct TKeyFiles {
  std::filesystem::path FCertificate;
  std::filesystem::path FKey;
};

TKeyFiles DefaultKeyFiles(const std::filesystem::path& aFolder);

// Makes the key and certificate when the data folder has none (kept when it has); true when made.
bool EnsureServerKey(const std::filesystem::path& aFolder);

// The fingerprint clients pin; raises when the certificate cannot be read.
std::string ServerKeyFingerprint(const std::filesystem::path& aCertificate);

} // namespace zelvo::server
