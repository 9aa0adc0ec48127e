// libFuzzer target for the reply framing: any bytes as what a server sends after a request, read
// as a size-prefixed block (small bounds, so a run stays small), as a listing and as a change
// confirmation, handed out in pieces whose size the first byte picks. A reader must never store
// more than its bound. The same bytes are then read as a kept connection carries them, reply after
// reply (each one's kind picked by a bit of the first byte): a reply read whole must have taken
// exactly its count's bytes, never one of the next reply's.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/Streams.h"
#include "fuzz/FuzzInput.h"
#include "protocol/ReplyReader.h"
#include "protocol/WireFormat.h"

namespace {

class TPieceSource final : public zelvo::TByteSource {
public:
  TPieceSource(std::string_view aBytes, size_t aPiece) : FBytes(aBytes), FPiece(aPiece) {}
  zelvo::TReceiveStatus Receive(void* aBuffer, size_t aCapacity, size_t& aGot) override {
    aGot = std::min({aCapacity, FPiece, FBytes.size()});
    if (aGot == 0) return zelvo::TReceiveStatus::Closed;
    std::copy_n(FBytes.data(), aGot, static_cast<char*>(aBuffer));
    FBytes.remove_prefix(aGot);
    return zelvo::TReceiveStatus::Data;
  }
  size_t Left() const { return FBytes.size(); }

private:
  std::string_view FBytes;
  size_t FPiece;
};

// The count a reply's first four bytes announce (as the block's, listing's and confirmation's
// headers all give it).
int64_t Announced(std::string_view aBytes) {
  if (aBytes.size() < 4) return -1;
  std::array<uint8_t, 4> FHeader;
  std::copy_n(aBytes.data(), 4, FHeader.begin());
  return zelvo::DecodeBlockCount(FHeader);
}

void ReadOneAfterAnother(std::string_view aBytes, size_t aPiece, uint8_t aKinds) {
  using namespace zelvo;
  TPieceSource FSource(aBytes, aPiece);
  for (int FTurn = 0; FSource.Left() > 0; ++FTurn) {
    const size_t FBefore = FSource.Left();
    const int64_t FCount = Announced(aBytes.substr(aBytes.size() - FBefore));
    TMemoryStream FReply;
    bool FWhole = false;
    if ((aKinds >> (FTurn % 8) & 1) != 0) {
      FWhole = ReadConfirmation(FSource).FKind == TConfirmationReply::TKind::Text;
    } else {
      FWhole = ReadBlock(FSource, FReply, {1 << 16, 0}) == TReplyFault::None && FCount >= 0;
    }
    if (!FWhole) return; // a kept connection ends with a reply not read whole
    if (FBefore - FSource.Left() != static_cast<size_t>(FCount) + 4) std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace zelvo;
  if (aSize == 0) return 0;
  const size_t FPiece = aData[0] % 64 + 1;
  const std::string_view FReply = fuzz::Bytes(aData + 1, aSize - 1);

  constexpr TBlockBounds kBounds{4096, 1024};
  TPieceSource FBlockSource(FReply, FPiece);
  TMemoryStream FBlock;
  ReadBlock(FBlockSource, FBlock, kBounds);
  if (FBlock.GetSize() > kBounds.FMaxCount) std::abort();

  TPieceSource FListingSource(FReply, FPiece);
  TMemoryStream FRecords;
  ReadListing(FListingSource, FRecords, 4);
  if (FRecords.GetSize() > 4 * 592) std::abort();

  TPieceSource FConfirmationSource(FReply, FPiece);
  std::u16string FConfirmation;
  std::u16string FRefusal;
  JudgeConfirmation(ReadConfirmation(FConfirmationSource), aData[0] & 1, FConfirmation, FRefusal);

  ReadOneAfterAnother(FReply, FPiece, aData[0]);
  return 0;
}
