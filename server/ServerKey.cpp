/*
 * Makes a data folder's TLS identity when it has none: a fresh P-256 key and a certificate signed
 * by that key, named after the host. Each file is written whole to a ".new" sibling that only this
 * process creates (mode 0600), synced to disk and then renamed over the final path, so a crash
 * leaves the old file or none. The key is written before the certificate. The fingerprint comes
 * from the certificate file through KeyFingerprintOfFile.
 */
#include "server/ServerKey.h"

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <unistd.h>

#include "platform/TlsKey.h"

namespace zelvo::server {
namespace fs = std::filesystem;
namespace {

using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using TCertificate = std::unique_ptr<X509, decltype(&X509_free)>;
using TFile = std::unique_ptr<FILE, decltype(&std::fclose)>;

// 20 × 366 days = 632,448,000 seconds, which fits in a 32-bit long.
constexpr long kValidSeconds = 20L * 366 * 24 * 3600; // as long as a server is kept

std::string HostName() {
  char FName[256] = {};
  // One byte is kept back so the name stays terminated if gethostname truncates it; an error or an
  // empty name falls back.
  return ::gethostname(FName, sizeof FName - 1) == 0 && FName[0] != 0 ? FName : "zelvo-server";
}

TCertificate SelfSigned(EVP_PKEY* aKey) {
  TCertificate FCertificate(X509_new(), &X509_free);
  unsigned char FSerial[16];
  // Failure returns a null certificate with its deleter; EnsureServerKey turns that into an
  // exception.
  if (!FCertificate || RAND_bytes(FSerial, sizeof FSerial) != 1) return {nullptr, &X509_free};
  FSerial[0] &= 0x7F; // a positive number
  BIGNUM* FNumber = BN_bin2bn(FSerial, sizeof FSerial, nullptr);
  BN_to_ASN1_INTEGER(FNumber, X509_get_serialNumber(FCertificate.get()));
  BN_free(FNumber);
  X509_set_version(FCertificate.get(), X509_VERSION_3);
  // Valid from one day back, so a client whose clock runs behind still accepts a certificate made
  // just now.
  X509_gmtime_adj(X509_getm_notBefore(FCertificate.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(FCertificate.get()), kValidSeconds);
  X509_NAME* FName = X509_get_subject_name(FCertificate.get());
  const std::string FHost = HostName();
  X509_NAME_add_entry_by_txt(FName, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(FHost.c_str()), -1, -1, 0);
  // Issuer equals subject: the certificate is self-signed.
  X509_set_issuer_name(FCertificate.get(), FName);
  if (X509_set_pubkey(FCertificate.get(), aKey) != 1 ||
      X509_sign(FCertificate.get(), aKey, EVP_sha256()) <= 0)
    return {nullptr, &X509_free};
  return FCertificate;
}

// A new file readable by its owner alone, never one that is there already.
TFile CreatePrivate(const fs::path& aPath) {
  // O_EXCL fails on any existing path, a symlink included; umask can only narrow 0600.
  const int FFd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (FFd < 0) throw std::runtime_error("cannot create " + aPath.string());
  return TFile(::fdopen(FFd, "w"), &std::fclose);
}

void Write(const fs::path& aPath, const std::function<bool(FILE*)>& aWrite) {
  const fs::path FNew = aPath.string() + ".new";
  // Clears a ".new" left by an interrupted earlier run, which O_EXCL would otherwise refuse.
  fs::remove(FNew);
  {
    TFile FFile = CreatePrivate(FNew);
    // Flushed and synced before the scope closes the file, so the rename below never exposes
    // unwritten data.
    if (!FFile || !aWrite(FFile.get()) || std::fflush(FFile.get()) != 0 ||
        ::fsync(::fileno(FFile.get())) != 0)
      throw std::runtime_error("cannot write " + FNew.string());
  }
  // Within one filesystem the rename replaces aPath in one step, so readers see the old file or
  // the whole new one.
  fs::rename(FNew, aPath);
}

} // namespace

TKeyFiles DefaultKeyFiles(const fs::path& aFolder) {
  return {aFolder / "tls" / "cert.pem", aFolder / "tls" / "key.pem"};
}

bool EnsureServerKey(const fs::path& aFolder) {
  const TKeyFiles FFiles = DefaultKeyFiles(aFolder);
  // If only one of the two exists, both are made again and replace it.
  if (fs::exists(FFiles.FCertificate) && fs::exists(FFiles.FKey)) return false;
  fs::create_directories(FFiles.FKey.parent_path());
  // Narrowed to the owner even when the folder already existed.
  fs::permissions(FFiles.FKey.parent_path(), fs::perms::owner_all);
  TKey FKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!FKey) throw std::runtime_error("cannot make a key");
  const TCertificate FCertificate = SelfSigned(FKey.get());
  if (!FCertificate) throw std::runtime_error("cannot make a certificate");
  // The key first: a certificate never names a key that is not there.
  Write(FFiles.FKey, [&](FILE* aFile) {
    return PEM_write_PrivateKey(aFile, FKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  Write(FFiles.FCertificate,
        [&](FILE* aFile) { return PEM_write_X509(aFile, FCertificate.get()) == 1; });
  return true;
}

std::string ServerKeyFingerprint(const fs::path& aCertificate) {
  const std::string FFingerprint = KeyFingerprintOfFile(aCertificate.string());
  // An empty fingerprint means the file could not be read as a certificate.
  if (FFingerprint.empty())
    throw std::runtime_error("cannot read a certificate from " + aCertificate.string());
  return FFingerprint;
}

} // namespace zelvo::server
