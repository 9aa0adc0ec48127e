// A seeded random run against a model, through a real mount: writes at random offsets,
// truncations, renames, deletions and reads by a program on the drive, saves by "another
// computer" straight into the server's storage, saves by the same student on a second computer
// (a mount of its own), server restarts and remounts. Every read is
// checked against the model, every save that returned 0 must be on the server at the end, and no
// conflict copy may be made of the drive's own saves.
//
// The seeds run are ZELVO_MODEL_SEEDS (comma-separated; default: the regression seeds below and
// one from the clock), each for ZELVO_MODEL_STEPS steps (default 40); bench/model-run runs more.
// A failure names its seed: add it to kRegressionSeeds once mended.
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/drive/MountFixture.h"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 1: a file kept forever for a reader that reopened it; 10: a name deleted elsewhere; 304: a
// second computer's save right after its download, taken for another's edit under load.
constexpr uint32_t kRegressionSeeds[] = {1, 2, 3, 10, 304};
constexpr int kNames = 4;

std::vector<uint32_t> SeedsToRun() {
  std::vector<uint32_t> FSeeds;
  if (const char* FText = std::getenv("ZELVO_MODEL_SEEDS")) {
    std::stringstream FList(FText);
    for (std::string FSeed; std::getline(FList, FSeed, ',');)
      FSeeds.push_back(static_cast<uint32_t>(std::stoul(FSeed)));
    return FSeeds;
  }
  FSeeds.assign(std::begin(kRegressionSeeds), std::end(kRegressionSeeds));
  FSeeds.push_back(static_cast<uint32_t>(std::random_device{}()));
  return FSeeds;
}

int StepsToRun() {
  const char* FText = std::getenv("ZELVO_MODEL_STEPS");
  return FText ? std::atoi(FText) : 40;
}

// What a read of the whole file gives through the drive; nullopt when it cannot be opened.
// aError, when given, receives the errno of a failed open or read (0 when it was read).
std::optional<std::string> ReadWhole(const fs::path& aPath, int* aError = nullptr) {
  int FIgnored = 0;
  int& FError = aError ? *aError : FIgnored;
  FError = 0;
  const int FFd = ::open(aPath.c_str(), O_RDONLY);
  if (FFd < 0) {
    FError = errno;
    return std::nullopt;
  }
  std::string FText;
  char FPiece[65536];
  for (ssize_t FGot; (FGot = ::read(FFd, FPiece, sizeof FPiece)) != 0;) {
    if (FGot < 0) {
      FError = errno;
      break;
    }
    FText.append(FPiece, static_cast<size_t>(FGot));
  }
  ::close(FFd);
  if (FError != 0) return std::nullopt;
  return FText;
}

// pwrite of aText at aOffset through open/close; 0 or the errno of the call that failed.
int WriteAt(const fs::path& aPath, int64_t aOffset, const std::string& aText, int aFlags) {
  const int FFd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | aFlags, 0644);
  if (FFd < 0) return errno;
  const bool FOk =
      ::pwrite(FFd, aText.data(), aText.size(), aOffset) == static_cast<ssize_t>(aText.size());
  const int FError = FOk ? 0 : errno;
  return ::close(FFd) == 0 ? FError : errno;
}

class ModelMountTest : public ::testing::Test {
protected:
  // The server's copy of a drive name.
  fs::path Stored(const std::string& aName) const {
    return FServer.Storage() / "home/一年级一班/张三" / aName;
  }
  fs::path Z(const std::string& aName) const { return FMount->Own() / aName; }
  void Mount() {
    FMount.reset();
    FMount = std::make_unique<TMountProcess>(
        FServer.Port(),
        TMountSetup{.FCache = FCache.Path(), .FRefreshSeconds = 1});
    ASSERT_TRUE(FMount->Ready()) << FMount->Log();
  }
  void MountOther() {
    FOther.reset();
    FOther = std::make_unique<TMountProcess>(FServer.Port(),
                                             TMountSetup{.FRefreshSeconds = 1});
    ASSERT_TRUE(FOther->Ready()) << FOther->Log();
  }
  // The drive and the server agree on aName: the save landed, or the drive shows the change.
  bool Settled(const std::string& aName) const {
    const auto FWanted = FModel.find(aName);
    return WaitUntil(
        [&] {
          const auto FServerSide = ReadWhole(Stored(aName));
          int FError = 0;
          const auto FDriveSide = ReadWhole(Z(aName), &FError);
          // Gone: the drive says so (a name still listed whose download fails is not gone).
          if (FWanted == FModel.end()) return !FServerSide && FError == ENOENT;
          return FServerSide == FWanted->second && FDriveSide == FWanted->second;
        },
        20s);
  }
  // How the drive, the server and the model differ on aName.
  std::string Sides(const std::string& aName) const {
    const auto FSize = [](const std::optional<std::string>& aText) {
      return aText ? std::to_string(aText->size()) + " bytes" : std::string("none");
    };
    const auto FWanted = FModel.find(aName);
    const auto FDrive = ReadWhole(Z(aName));
    const auto FServerSide = ReadWhole(Stored(aName));
    return aName + ": drive " + FSize(FDrive) + ", server " + FSize(FServerSide) + ", model " +
           (FWanted == FModel.end() ? "none" : std::to_string(FWanted->second.size()) + " bytes") +
           (FDrive && FServerSide && *FDrive == *FServerSide ? " (drive = server)" : "");
  }
  std::string Name(std::mt19937& aRandom) const {
    return "m" + std::to_string(aRandom() % kNames) + ".bin";
  }
  static std::string Bytes(std::mt19937& aRandom, size_t aCount) {
    std::string FText(aCount, '\0');
    for (char& FByte : FText)
      FByte = static_cast<char>('a' + aRandom() % 26);
    return FText;
  }

  void WriteStep(std::mt19937& aRandom, const std::string& aName) {
    std::string FContent = FModel.contains(aName) ? FModel[aName] : std::string();
    const bool FTruncate = aRandom() % 4 == 0;
    if (FTruncate) FContent.clear();
    const auto FOffset = static_cast<int64_t>(aRandom() % (FContent.size() + 70000));
    const std::string FText = Bytes(aRandom, 1 + aRandom() % 40000);
    int FError = WriteAt(Z(aName), FOffset, FText, FTruncate ? O_TRUNC : 0);
    // The kernel keeps a name it looked up for its entry time-out: until then an open(O_CREAT)
    // of a name deleted elsewhere reaches the drive as an open of the gone file, and fails
    // without a trace (tried again, as a user would).
    if (FError == ENOENT && FDeletedElsewhere.contains(aName))
      WaitUntil([&] { return (FError = WriteAt(Z(aName), FOffset, FText, 0)) != ENOENT; });
    ASSERT_EQ(FError, 0) << "write " << Sides(aName) << "\n" << FMount->Log();
    FDeletedElsewhere.erase(aName);
    if (FContent.size() < static_cast<size_t>(FOffset) + FText.size())
      FContent.resize(static_cast<size_t>(FOffset) + FText.size(), '\0');
    FContent.replace(static_cast<size_t>(FOffset), FText.size(), FText);
    FModel[aName] = std::move(FContent);
  }
  void TruncateStep(std::mt19937& aRandom, const std::string& aName) {
    std::string& FContent = FModel[aName];
    const size_t FSize = aRandom() % (FContent.size() + 5000);
    ASSERT_EQ(::truncate(Z(aName).c_str(), static_cast<off_t>(FSize)), 0) << aName;
    FContent.resize(FSize, '\0');
  }
  void RenameStep(const std::string& aFrom, const std::string& aTo) {
    ASSERT_EQ(::rename(Z(aFrom).c_str(), Z(aTo).c_str()), 0) << aFrom << " -> " << aTo;
    FModel[aTo] = FModel[aFrom];
    FModel.erase(aFrom);
  }
  void DeleteStep(const std::string& aName) {
    ASSERT_EQ(::unlink(Z(aName).c_str()), 0) << aName;
    FModel.erase(aName);
  }
  // Another computer saves (or deletes) the file once this drive's own save of it has landed;
  // the drive must show the new content within its refresh period.
  void ElsewhereStep(std::mt19937& aRandom, const std::string& aName) {
    ASSERT_TRUE(Settled(aName)) << "before another computer saves " << Sides(aName);
    if (FModel.contains(aName) && aRandom() % 3 == 0) {
      fs::remove(Stored(aName));
      FModel.erase(aName);
    } else {
      FModel[aName] = Bytes(aRandom, aRandom() % 50000);
      std::ofstream(Stored(aName), std::ios::binary | std::ios::trunc) << FModel[aName];
    }
    ASSERT_TRUE(Settled(aName)) << "the drive shows another computer's save: " << Sides(aName)
                                << "\n"
                                << FMount->Log();
    if (!FModel.contains(aName)) FDeletedElsewhere.insert(aName);
  }
  // The same student on a second computer writes the file once this drive's save of it has
  // landed and the second computer shows it; this drive must then show that save, and neither
  // may take the other's save for a conflict.
  void OtherComputerStep(std::mt19937& aRandom, const std::string& aName) {
    ASSERT_TRUE(Settled(aName)) << "before the second computer writes " << Sides(aName);
    const fs::path FThere = FOther->Own() / aName;
    const std::optional<std::string> FWanted =
        FModel.contains(aName) ? std::optional(FModel[aName]) : std::nullopt;
    // Gone: until its listing is refreshed, the second computer still lists the name and a read
    // of it fails (EIO), as its download finds nothing; it must come to say ENOENT.
    ASSERT_TRUE(WaitUntil(
        [&] {
          int FError = 0;
          const auto FShown = ReadWhole(FThere, &FError);
          return FWanted ? FShown == FWanted : FError == ENOENT;
        },
        20s))
        << "the second computer shows " << Sides(aName);
    std::string FContent = FWanted.value_or("");
    const auto FOffset = static_cast<int64_t>(aRandom() % (FContent.size() + 1000));
    const std::string FText = Bytes(aRandom, 1 + aRandom() % 20000);
    int FError = WriteAt(FThere, FOffset, FText, 0);
    // Its kernel may still hold a name deleted meanwhile (see WriteStep): tried again.
    if (FError == ENOENT && !FWanted)
      WaitUntil([&] { return (FError = WriteAt(FThere, FOffset, FText, 0)) != ENOENT; });
    ASSERT_EQ(FError, 0) << "the second computer's write of " << aName << "\n" << FOther->Log();
    if (FContent.size() < static_cast<size_t>(FOffset) + FText.size())
      FContent.resize(static_cast<size_t>(FOffset) + FText.size(), '\0');
    FContent.replace(static_cast<size_t>(FOffset), FText.size(), FText);
    FModel[aName] = std::move(FContent);
    ASSERT_TRUE(Settled(aName)) << "this drive shows the second computer's save: " << Sides(aName)
                                << "\n"
                                << FMount->Log() << "\nthe second computer:\n"
                                << FOther->Log();
  }
  // A read answered EIO (its download failed: the server was restarted a moment ago) is tried
  // again, as a program would; any answer but the model's is a fault.
  void ReadStep(const std::string& aName) {
    const auto FWanted = FModel.find(aName);
    std::optional<std::string> FGot;
    int FError = 0;
    WaitUntil([&] {
      FGot = ReadWhole(Z(aName), &FError);
      return FError != EIO;
    });
    if (FWanted == FModel.end()) {
      EXPECT_FALSE(FGot) << aName << " was deleted";
      return;
    }
    ASSERT_TRUE(FGot) << aName << ": errno " << FError;
    EXPECT_TRUE(*FGot == FWanted->second) << aName << ": read " << FGot->size()
                                          << " bytes, the model holds " << FWanted->second.size();
  }

  void Step(std::mt19937& aRandom) {
    const std::string FName = Name(aRandom);
    const bool FExists = FModel.contains(FName);
    const uint32_t FKind = aRandom() % 13;
    if (std::getenv("ZELVO_MODEL_TRACE")) std::cerr << "step " << FKind << " " << FName << "\n";
    switch (FKind) {
    case 0:
    case 1:
    case 2:
    case 3:
      return WriteStep(aRandom, FName);
    case 4:
      return FExists ? TruncateStep(aRandom, FName) : WriteStep(aRandom, FName);
    case 5: {
      const std::string FTo = Name(aRandom);
      if (FExists && FTo != FName) RenameStep(FName, FTo);
      return;
    }
    case 6:
      if (FExists) DeleteStep(FName);
      return;
    case 7:
    case 8:
      return ReadStep(FName);
    case 9:
      return ElsewhereStep(aRandom, FName);
    case 10:
      FServer.Stop(); // between two calls: what was saved is on its disk
      FServer.Start();
      return;
    case 11:
      return OtherComputerStep(aRandom, FName);
    default:
      EXPECT_EQ(FMount->Stop(), 0) << FMount->Log();
      return Mount();
    }
  }

  // At the end every name is what the model says on the server, and nothing else is there.
  void CheckServer(uint32_t aSeed) {
    for (int i = 0; i < kNames; ++i) {
      const std::string FName = "m" + std::to_string(i) + ".bin";
      EXPECT_TRUE(Settled(FName)) << "seed " << aSeed << ": " << Sides(FName);
    }
    for (const auto& FEntry : fs::directory_iterator(Stored("")))
      EXPECT_EQ(FEntry.path().filename().string().find("冲突副本"), std::string::npos)
          << "seed " << aSeed << ": a conflict copy of the drive's own save: " << FEntry.path();
  }

  TServerProcess FServer;
  TTempDir FCache;
  std::unique_ptr<TMountProcess> FMount;
  std::unique_ptr<TMountProcess> FOther; // the same student on a second computer
  std::map<std::string, std::string> FModel;
  std::set<std::string> FDeletedElsewhere; // since this drive last wrote them
};

TEST_F(ModelMountTest, RandomStepsAgreeWithTheModel) {
  for (const uint32_t FSeed : SeedsToRun()) {
    SCOPED_TRACE("seed " + std::to_string(FSeed) + " (ZELVO_MODEL_SEEDS=" + std::to_string(FSeed) +
                 " repeats it)");
    for (int i = 0; i < kNames; ++i)
      fs::remove(Stored("m" + std::to_string(i) + ".bin"));
    FModel.clear();
    Mount();
    MountOther();
    std::mt19937 FRandom(FSeed);
    for (int FStep = 0; FStep < StepsToRun() && !HasFatalFailure(); ++FStep)
      Step(FRandom);
    CheckServer(FSeed);
    EXPECT_EQ(FMount->Stop(), 0) << FMount->Log();
    EXPECT_EQ(FOther->Stop(), 0) << FOther->Log();
    if (HasFailure()) return;
  }
}

} // namespace
} // namespace zelvo::test
