#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "common/TextCodec.h"
#include "tree/FileSysUnit.h"
#include "tree/Mask.h"
#include "tree/NodeTables.h"

namespace zelvo {
namespace {

std::unique_ptr<TFileInfo> Node(const std::u16string& aName) {
  return std::make_unique<TFileInfo>(MakeFindData(aName, false), u"\\r");
}

// A few names in two cases each, so that a small table collides, runs wrap round its end, and
// one name is asked for under both of its cases.
std::vector<std::u16string> NamePool() {
  std::vector<std::u16string> FNames;
  for (int i = 0; i < 40; ++i) {
    const std::u16string FName = u"File" + Utf8ToUtf16(std::to_string(i));
    FNames.push_back(FName);
    FNames.push_back(FoldNameAscii(FName));
  }
  return FNames;
}

// Seeded steps of adding, taking out and finding, checked against a map by folded name.
TEST(NameTableTest, RandomStepsAgreeWithAMapByFoldedName) {
  const auto FNames = NamePool();
  for (uint32_t FSeed = 1; FSeed <= 20; ++FSeed) {
    SCOPED_TRACE("seed " + std::to_string(FSeed));
    std::mt19937 FRandom(FSeed);
    std::vector<std::unique_ptr<TFileInfo>> FNodes;
    for (const auto& FName : FNames)
      FNodes.push_back(Node(FName));
    TNameTable FTable;
    std::map<std::u16string, TFileInfo*> FModel;
    for (int FStep = 0; FStep < 4000; ++FStep) {
      TFileInfo* FNode = FNodes[FRandom() % FNodes.size()].get();
      const std::u16string FKey = FoldNameAscii(FNode->FileName());
      switch (FRandom() % 3) {
      case 0: {
        const auto [FAt, FNew] = FModel.try_emplace(FKey, FNode);
        ASSERT_EQ(FTable.Insert(FNode), FAt->second);
        break;
      }
      case 1:
        if (FModel.count(FKey) && FModel[FKey] == FNode) FModel.erase(FKey);
        FTable.Erase(FNode);
        break;
      default:
        ASSERT_EQ(FTable.Find(FNode->FileName()), FModel.count(FKey) ? FModel[FKey] : nullptr);
      }
      ASSERT_EQ(FTable.Size(), FModel.size());
    }
    for (const auto& [FKey, FNode] : FModel)
      ASSERT_EQ(FTable.Find(FKey), FNode);
  }
}

// Handles find their nodes while they live and nothing afterwards, across pages of handles
// made and dropped in any order.
TEST(NodeRegistryTest, HandlesFindTheirNodesOnlyWhileTheyLive) {
  std::mt19937 FRandom(7);
  std::vector<std::unique_ptr<TFileInfo>> FLive;
  std::vector<uint32_t> FGone;
  for (int FStep = 0; FStep < 3000; ++FStep) {
    if (FLive.empty() || FRandom() % 3 != 0) {
      FLive.push_back(Node(u"n"));
    } else {
      const size_t FAt = FRandom() % FLive.size();
      FGone.push_back(FLive[FAt]->Handle());
      FLive.erase(FLive.begin() + static_cast<std::ptrdiff_t>(FAt));
    }
  }
  for (const auto& FNode : FLive)
    ASSERT_EQ(TFileInfo::FindNodeByHandle(FNode->Handle()), FNode.get());
  for (uint32_t FHandle : FGone)
    ASSERT_EQ(TFileInfo::FindNodeByHandle(FHandle), nullptr);
}

} // namespace
} // namespace zelvo
