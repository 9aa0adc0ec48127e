/*
 * Builds the scripted server's replies. Record packs one TListedFile into the wire form of a
 * find-data record with a fixed last-write time, and ListingOf puts a byte count in front of those
 * records. Serve reads a request line, matches it by prefix in a fixed order, and either answers
 * honestly or hands the connection to Flood, Dribble or HugeText. Those keep sending until a bound
 * is reached or a send fails. Flood adds what it sent to the atomic FFlooded, which tests read
 * through Flooded().
 */
#include "tests/support/BrokenServer.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "common/TextCodec.h"
#include "platform/WinTypes.h"
#include "protocol/RangedRead.h"
#include "protocol/ReplyReader.h"

namespace zelvo::test {
namespace {

// Every listed file's last-write time.
const FILETIME kListedTime = FileTimeFromInt(kFileTimeUnixEpoch + 10000000);

std::string Record(const TListedFile& aFile) {
  WIN32_FIND_DATAW FData;
  // Folders get the directory attribute and files the archive one; the 64-bit size is split into
  // its high and low 32-bit halves.
  FData.dwFileAttributes = aFile.FFolder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  FData.nFileSizeHigh = static_cast<uint32_t>(aFile.FSize >> 32);
  FData.nFileSizeLow = static_cast<uint32_t>(aFile.FSize);
  FData.ftLastWriteTime = kListedTime;
  SetFieldText(FData.cFileName, aFile.FName);
  const auto FBytes = EncodeFindData(FData);
  return std::string(FBytes.begin(), FBytes.end());
}

void Dribble(TFakeConnection& aConnection) {
  // Sends a byte a second and ends after 600 sends or at the first failed send, which is how a
  // departed client ends the script.
  for (int i = 0; i < 600 && aConnection.Send("x"); ++i)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

std::string ListingOf(const std::vector<TListedFile>& aFiles) {
  std::string FData;
  for (const auto& FFile : aFiles)
    FData += Record(FFile);
  // The count in front is the length of the records in bytes, not how many there are.
  return ListingCount(static_cast<uint32_t>(FData.size())) + FData;
}

// FServer is declared after FScript and FFlooded, so both are built before the server can call
// Serve.
TBrokenServer::TBrokenServer(TScript aScript)
    : FScript(std::move(aScript)),
      FServer([this](TFakeConnection& aConnection) { Serve(aConnection); }, "127.0.0.1", 0, true) {}

// Sends aPiece again and again until the client goes, the server stops or aMaxPieces were sent
// (a bound of the test's own, far past any bound of the client's).
void TBrokenServer::Flood(TFakeConnection& aConnection, const std::string& aPiece, int aMaxPieces) {
  // Only pieces that were sent are counted; FFlooded is atomic because connections are served side
  // by side.
  for (int i = 0; i < aMaxPieces && aConnection.Send(aPiece); ++i)
    FFlooded += static_cast<int64_t>(aPiece.size());
}

int TBrokenServer::Count(const std::string& aPrefix) const {
  int FCount = 0;
  for (const auto& FLine : Requests())
    FCount += FLine.starts_with(aPrefix) ? 1 : 0;
  return FCount;
}

void TBrokenServer::HugeText(TFakeConnection& aConnection) {
  // A count of -1 followed by up to 100 pieces of 1 MiB, about 100 MiB with no line end in it.
  aConnection.Send(BlockCount(-1));
  Flood(aConnection, std::string(1 << 20, 'a'), 100);
}

// "GETRANGE <offset> <length> <name>": the listed version, then the bytes the script gives.
void TBrokenServer::Range(TFakeConnection& aConnection, const std::string& aLine) {
  // substr(9) drops "GETRANGE ", leaving the offset and the length to stream in.
  std::istringstream FFields(aLine.substr(9));
  int64_t FOffset = 0;
  int64_t FLength = 0;
  FFields >> FOffset >> FLength;
  // Only the text after the last backslash is matched, a later listed file of the same name wins,
  // and an unlisted name gives size 0.
  const std::u16string FName = Utf8ToUtf16(aLine.substr(aLine.rfind('\\') + 1));
  int64_t FSize = 0;
  for (const auto& FFile : FScript.FFiles)
    if (FFile.FName == FName) FSize = FFile.FSize;
  // The bytes past FOffset, up to FLength: size 100, offset 80 and length 50 give 20, and an
  // offset past the end gives 0 rather than a negative count.
  const int64_t FSent = FScript.FRange == TBehaviour::Empty
                            ? 0
                            : std::max<int64_t>(0, std::min(FLength, FSize - FOffset));
  aConnection.Send(
      Block(RangeReplyHead({FSize, kListedTime}) + std::string(static_cast<size_t>(FSent), 'x')));
}

void TBrokenServer::Serve(TFakeConnection& aConnection) {
  const std::string FLine = aConnection.ReadLine();
  // The client joins a root and a name with one more "\\".
  const std::string FOwnList = std::string("LIST ") + kOwnRoot + "\\\\*";
  // The checks run in this order, so the own root's LIST and the share's LIST are caught before
  // the general LIST, and GETRANGE before GET.
  if (FLine.starts_with("LOGIN ")) {
    if (FScript.FLogin == TBehaviour::HugeText) return HugeText(aConnection);
    aConnection.Send(Block(std::string(kOwnRoot) +
                           "\r\n\\share\r\nu\r\nshare\r\n2026-12-11 10:00:00\r\n" +
                           (FScript.FRanges ? "CONFIRMS 1\r\nRANGES 1\r\n" : "")));
  } else if (FLine == "GLIST") {
    aConnection.Send(Block("c\r\n"));
  } else if (FLine.starts_with("ULIST ")) {
    if (FScript.FUlist == TBehaviour::HugeText) return HugeText(aConnection);
    aConnection.Send(Block("u\r\n"));
  } else if (FLine == FOwnList) {
    aConnection.Send(ListingOf(FScript.FFiles));
  } else if (FLine == "LIST \\share\\\\*") {
    aConnection.Send(ListingOf({{u"shared.txt", 2}}));
  } else if (FLine.starts_with("LIST ")) {
    if (FScript.FList == TBehaviour::Endless) {
      // One record more than a client takes: a million entries and "." and "..".
      aConnection.Send(
          ListingCount(static_cast<uint32_t>((kMaxListingRecords + 1) * kFindDataSize)));
      return Flood(aConnection, std::string(1 << 20, '\0'), 1024);
    }
    // Other folders are announced as 1000 records; with Dribble, bytes then come one a second.
    aConnection.Send(ListingCount(1'000 * kFindDataSize));
    if (FScript.FList == TBehaviour::Dribble) return Dribble(aConnection);
  } else if (FLine.starts_with("GETRANGE ")) {
    Range(aConnection, FLine);
  } else if (FLine.starts_with("GET \\share\\")) {
    aConnection.Send(Block("xx"));
  } else if (FLine.starts_with("GET ")) {
    // As in Range, the leaf name picks the listed size, and 0 if the name is not listed.
    const std::u16string FName = Utf8ToUtf16(FLine.substr(FLine.rfind('\\') + 1));
    int64_t FSize = 0;
    for (const auto& FFile : FScript.FFiles)
      if (FFile.FName == FName) FSize = FFile.FSize;
    switch (FScript.FGet) {
    case TBehaviour::EndlessCount:
      aConnection.Send(BlockCount(-1));
      // Up to 1024 pieces of 1 MiB follow the count of -1.
      return Flood(aConnection, std::string(1 << 20, 'x'), 1024);
    case TBehaviour::Dribble:
      // The listed count, then a byte a second.
      aConnection.Send(BlockCount(static_cast<int32_t>(FSize)));
      return Dribble(aConnection);
    default:
      aConnection.Send(Block(std::string(static_cast<size_t>(FSize), 'x')));
    }
  }
}

} // namespace zelvo::test
