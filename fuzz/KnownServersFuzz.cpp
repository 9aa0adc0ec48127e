// libFuzzer target for what the client reads of server keys: the input as a record of keys met
// first (a file of "server fingerprint" lines, which another program may have written) and as a
// fingerprint a person typed. A fingerprint that reads is 32 byte pairs and reads as itself; a
// record loads whatever it holds without raising, and a server it names is then known to speak
// TLS and trusted with its recorded key alone, and a name no record can hold stays unknown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "fuzz/FuzzInput.h"
#include "platform/TlsKey.h"
#include "protocol/ServerTrust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace zelvo;
  const std::string FText(fuzz::Bytes(aData, aSize));
  if (const auto FKey = NormalFingerprint(FText))
    if (FKey->size() != 95 || NormalFingerprint(*FKey) != FKey) std::abort();

  // A folder of its own, gone at the end: the record's folder is made private when a key is
  // saved.
  static const struct TFolder {
    std::filesystem::path FPath = [] {
      std::string FName =
          (std::filesystem::temp_directory_path() / "known-servers-fuzz-XXXXXX").string();
      if (::mkdtemp(FName.data()) == nullptr) std::abort();
      return std::filesystem::path(FName);
    }();
    ~TFolder() {
      std::error_code FIgnored;
      std::filesystem::remove_all(FPath, FIgnored);
    }
  } FFolder;
  const std::filesystem::path FFile = FFolder.FPath / "known-servers";
  std::ofstream(FFile, std::ios::binary | std::ios::trunc) << FText;
  TServerTrust FTrust;
  FTrust.UseRecord(FFile);
  const std::string FAny(95, '0');
  if (FTrust.SpeaksTls("no such:1") || !FTrust.Accept("no such:1", FAny)) std::abort();
  std::filesystem::remove(FFile);
  return 0;
}
