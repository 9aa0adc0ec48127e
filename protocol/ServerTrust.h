// Which server keys the client trusts, and where it may talk plain text.
//
// A server is named "host:port" (the host as the settings give it, in lower case). Its key is
// trusted when it is the one the settings name for it (Pin, ServerKey=); when none is named, a
// certificate that chains to the system's CA store for the host is trusted, and otherwise the
// one recorded at the first TLS connection to it (trust on first use, as SSH does: recorded
// and told once, TakeNews). Any other key is refused before a byte of the request is sent, and
// the refusal is kept for the message (Refusal, KeyRefusalText).
//
// Plain text, per server or for every server (the server ""):
// - Never (the default): TLS only;
// - IfNoTls: TLS first; plain text when the handshake fails and the server has no recorded or
//   named key (no downgrade once it has spoken TLS); remembered for the run;
// - Only: plain text at once (a server known to speak nothing else), still never to a server with
//   a recorded or named key.
//
// The record is a file of "server fingerprint" lines (UseRecord), changed a line at a time under
// a file lock (other processes of the user keep theirs) and written whole through a temporary
// file; without one, keys are remembered for the run only. One lock guards everything; any
// thread may call.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvo {

enum class TPlainUse { Never, IfNoTls, Only };

struct TKeyRefusal {
  std::string FServer;
  std::string FExpected; // the named or recorded key
  std::string FOffered;  // the key the server showed
  bool FNamed = false;   // the settings named FExpected
};

class TServerTrust {
public:
  static std::string ServerName(const std::string& aHost, uint16_t aPort);

  // Reads the record (a missing file is an empty record); later first uses are added to it.
  void UseRecord(const std::filesystem::path& aFile);
  void Pin(const std::string& aServer, const std::string& aFingerprint);
  void SetPlainUse(const std::string& aServer, TPlainUse aUse);
  // Forgets everything (the settings are loaded again, or a test starts afresh).
  void Reset();
  // Forgets what is known of one server (its port now belongs to another).
  void Forget(const std::string& aServer);

  TPlainUse PlainUse(const std::string& aServer) const;
  // The server has a named or recorded key: it speaks TLS, and plain text to it is a downgrade.
  bool SpeaksTls(const std::string& aServer) const;
  // Remembered for the run: the server answered in plain text after a failed handshake.
  void SpokePlain(const std::string& aServer);
  bool KnownPlain(const std::string& aServer) const;

  // True when aFingerprint may be trusted (recording it on first use); false keeps the refusal.
  // aChainTrusted: the certificate chains to the system's CA store for this host; such a key is
  // trusted unless the settings name another, and recorded without telling (the CA vouches).
  bool Accept(const std::string& aServer, const std::string& aFingerprint,
              bool aChainTrusted = false);
  std::optional<TKeyRefusal> Refusal(const std::string& aServer) const;
  // "server fingerprint" of each key recorded on first use since the last call.
  std::vector<std::string> TakeNews();

private:
  // Writes aServer's line of FRecorded (or its absence) to the record file.
  void SaveLocked(const std::string& aServer);

  mutable std::mutex FLock; // guards every member below
  std::filesystem::path FRecordFile;
  std::map<std::string, std::string> FPinned;
  std::map<std::string, std::string> FRecorded;
  std::map<std::string, TPlainUse> FPlain;
  std::set<std::string> FKnownPlain;
  std::map<std::string, TKeyRefusal> FRefusals;
  std::vector<std::string> FNews;
};

// The one record of the process.
TServerTrust& ServerTrust();

// What the student is told of a refused key (Chinese, as every message of the client).
std::u16string KeyRefusalText(const TKeyRefusal& aRefusal);
// What the student is told once when a server's key is recorded.
std::u16string FirstKeyText(const std::string& aNews);
// What the student is told when a connection is not encrypted.
inline constexpr char16_t kPlainTextWarning[] = u"注意：与服务器的连接未加密";

} // namespace zelvo
