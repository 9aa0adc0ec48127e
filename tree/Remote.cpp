/*
 * Implements the mount's TRemote against the real server. Every call builds its own TYunClient
 * from settings copied out of the mount config. All clients share one exchange group, so a single
 * CancelAll reaches every exchange under way. Flags from the config decide whether ranges, checked
 * saves and attributes are announced. Put additionally passes its condition only when checked
 * saves are on. Replies are turned into the interface's outcome values and answer fields.
 */
#include "tree/Remote.h"

#include "common/TextCodec.h"
#include "common/Utils.h"
#include "protocol/Commands.h"

namespace zelvo {
namespace {

class TServerRemote final : public TRemote {
public:
  explicit TServerRemote(const TMountConfig& aConfig)
      : FServer(aConfig.FServer), FPort(aConfig.FPort), FTimeOut(aConfig.FTimeOut),
        FConfirms(aConfig.FConfirms), FRanges(aConfig.FRanges), FPutIf(aConfig.FPutIf),
        FAttributes(aConfig.FAttributes), FGroup(std::make_shared<TExchangeGroup>()),
        FSession(aConfig.FSession), FKeep(aConfig.FKeep) {}

  bool List(const std::u16string& aFolder, TStream& aRecords) override {
    return Client().ReceiveListing(ListRequest(aFolder), aRecords);
  }
  TGetResult Get(const std::u16string& aFile, int64_t aListedSize, TStream& aContent) override {
    TYunClient FClient = Client();
    // The client is kept in a local, so that after a failed GetFile the same client can still be
    // asked whether the reply was invalid.
    if (FClient.GetFile(aContent, aFile, aListedSize)) return TGetResult::Done;
    // An invalid reply is reported as Disagreed, which means the listing is stale; any other
    // failure is reported as Failed.
    return FClient.InvalidReply() ? TGetResult::Disagreed : TGetResult::Failed;
  }
  bool ServesRanges() const override { return FRanges; }
  TRangeResult GetRange(const TRangeAsk& aAsk, const TRangeTarget& aTarget,
                        TRangeReply& aReply) override {
    TYunClient FClient = Client();
    return zelvo::GetRange(FClient, aAsk, aTarget, aReply);
  }
  bool ChecksSaves() const override { return FPutIf; }
  TCommandResult Put(TStream& aContent, const std::u16string& aFile,
                     const std::optional<TPutCondition>& aIf, TChangeAnswer& aAnswer) override {
    TYunClient FClient = Client();
    // Without PUTIF support, the condition is dropped here, and the caller checks the version on
    // its own beforehand.
    const TCommandResult FResult = FClient.Put(aContent, aFile, FPutIf ? aIf : std::nullopt);
    // This assignment resets FCurrent to empty, so it stays empty unless the refusal text is
    // recognised as a changed refusal.
    aAnswer = {ParseConfirmation(FClient.ConfirmationLine()), FClient.RefusalText()};
    if (const auto FNow = ParseChangedRefusal(FClient.RefusalText())) aAnswer.FCurrent = *FNow;
    return FResult;
  }
  TCommandResult Command(const std::u16string& aCommand, TChangeAnswer& aAnswer) override {
    TYunClient FClient = Client();
    const TCommandResult FResult = FClient.Command(aCommand);
    aAnswer = {ParseConfirmation(FClient.ConfirmationLine()), FClient.RefusalText()};
    return FResult;
  }
  bool AskVersion(const std::u16string& aFile, std::optional<TServerVersion>& aVersion) override {
    TYunClient FClient = Client();
    return AskServerVersion(FClient, aFile, FConfirms, aVersion);
  }

  bool KeepsAttributes() const override { return FAttributes; }
  bool Space(const std::u16string& aRoot, int64_t& aTotal, int64_t& aFree) override {
    TStringList FLines;
    // Only the first reply line is read; an empty reply counts as not answered.
    if (!Client().DoCommand(SpaceRequest(aRoot), FLines) || FLines.empty()) return false;
    const std::string FLine = Utf16ToUtf8(FLines[0]);
    const size_t FBlank = FLine.find(' ');
    // The line must hold the total and the free size, separated by a blank; a line with no blank
    // fails.
    if (FBlank == std::string::npos) return false;
    const auto FTotal = ParseByteSize(FLine.substr(0, FBlank));
    const auto FFree = ParseByteSize(FLine.substr(FBlank + 1));
    // Neither output is written unless both sizes parse.
    if (!FTotal || !FFree) return false;
    aTotal = *FTotal;
    aFree = *FFree;
    return true;
  }

  void CancelAll() override { FGroup->Cancel(); }

private:
  // Every client gets the shared group, which is why CancelAll on FGroup can end exchanges made by
  // separate calls.
  TYunClient Client() const {
    return TYunClient(FServer, FPort, FTimeOut, FConfirms, FGroup, FSession, FKeep);
  }

  const std::u16string FServer;
  const int32_t FPort;
  const int32_t FTimeOut;
  const bool FConfirms;
  const bool FRanges;
  const bool FPutIf;
  const bool FAttributes;
  const std::shared_ptr<TExchangeGroup> FGroup;
  const std::string FSession;
  const bool FKeep;
};

} // namespace

std::shared_ptr<TRemote> ServerRemote(const TMountConfig& aConfig) {
  return std::make_shared<TServerRemote>(aConfig);
}

} // namespace zelvo
