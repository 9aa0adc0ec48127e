/*
 * Tests the zip reader on archives written by MakeZip, then the tree showing an archive on the
 * drive as a read-only folder. The first tests open archives from memory and check entries,
 * extraction and the exact error messages. ZipFolderTest serves one archive through a recording
 * peer's LIST and GET replies and lists a root. Paths are then walked with test::ListAlong, so the
 * archive is fetched and built before a node along it is used, as the facade does. The checks
 * cover names, reads, refused changes, the requests sent, failed builds and a refresh while an
 * entry is open.
 */
#include "platform/LastError.h"
#include "platform/WinError.h"
#include "server/ZipWriter.h"
#include "tests/tree/TreeFixture.h"
#include "tree/ZipArchive.h"

namespace zelvo {
namespace {

using server::MakeZip;
using server::TZipEntry;
using test::ListingReply;
using test::Record;

// The archive's directory is read when it is constructed, so damaged or empty bytes throw
// EZipError here rather than at Extract.
std::unique_ptr<TZipArchive> OpenZip(const std::string& aBytes) {
  return std::make_unique<TZipArchive>(
      std::make_unique<TMemoryStream>(std::vector<uint8_t>(aBytes.begin(), aBytes.end())));
}

// Any EZipError thrown by Extract passes through to the caller.
std::string ExtractText(TZipArchive& aArchive, size_t aIndex) {
  TMemoryStream FOut;
  aArchive.Extract(aIndex, FOut);
  return FOut.Text();
}

// Bytes that change with their position, so a misplaced byte shows and deflate gets no long runs;
// for example, i = 2 gives (262 ^ 0), stored as char 6.
std::string Pattern(size_t aSize) {
  std::string FData(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i)
    FData[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return FData;
}

TEST(ZipArchiveTest, ReadsWhatCommonToolsWrite) {
  const std::string FBig = Pattern(300000);
  // Each archive is written once without and once with zip64 records, and both must read the same.
  for (const bool FZip64 : {false, true}) {
    auto FArchive = OpenZip(MakeZip({{"stored.bin", FBig, false},
                                     {"deflated.bin", FBig},
                                     {"dd.txt", "described later", true, true, true},
                                     {"\xD6\xD0\xCE\xC4.txt", "gbk name", true, false},
                                     {"empty", "", true}},
                                    FZip64));
    const auto& FEntries = FArchive->Entries();
    ASSERT_EQ(FEntries.size(), 5u);
    EXPECT_EQ(FEntries[3].FName, u"中文.txt");
    EXPECT_EQ(FEntries[1].FUncompressedSize, FBig.size());
    EXPECT_EQ(ExtractText(*FArchive, 0), FBig);
    EXPECT_EQ(ExtractText(*FArchive, 1), FBig);
    EXPECT_EQ(ExtractText(*FArchive, 2), "described later");
    EXPECT_EQ(ExtractText(*FArchive, 3), "gbk name");
    EXPECT_EQ(ExtractText(*FArchive, 4), "");
  }
}

TEST(ZipArchiveTest, UnreadableArchivesAndEntriesGiveErrors) {
  const std::string FGood = MakeZip({{"a.txt", "content of a"}});
  EXPECT_THROW(OpenZip(""), EZipError);
  EXPECT_THROW(OpenZip("this is not a zip archive at all, just text"), EZipError);
  // Cutting the last 10 bytes damages the end of the archive, where the directory is found.
  EXPECT_THROW(OpenZip(FGood.substr(0, FGood.size() - 10)), EZipError);
  // Only the last 30 bytes are kept, so the directory's recorded place lies outside the bytes
  // given.
  EXPECT_THROW(OpenZip(FGood.substr(FGood.size() - 30)), EZipError) << "directory outside";

  struct TCase {
    TZipEntry FEntry;
    std::string FError;
  };
  // The messages are compared word for word, so rewording them in the reader breaks these cases.
  const TCase FCases[] = {
      {{"enc", "secret", true, true, false, 0x0001},
       "the zip entry is encrypted and cannot be read"},
      {{"bz2", "data", false, true, false, 0, 12},
       "the zip entry uses compression method 12, which cannot be read"},
  };
  for (const auto& FCase : FCases) {
    auto FArchive = OpenZip(MakeZip({FCase.FEntry}));
    TMemoryStream FOut;
    try {
      FArchive->Extract(0, FOut);
      ADD_FAILURE() << FCase.FError;
    } catch (const EZipError& aError) {
      EXPECT_EQ(aError.what(), FCase.FError);
    }
  }

  // Only the local header's first byte is damaged: the archive still opens from the central
  // directory, and the error comes when Extract reads the local header.
  std::string FBadLocal = FGood;
  FBadLocal[0] = 'X';
  TMemoryStream FOut;
  try {
    OpenZip(FBadLocal)->Extract(0, FOut);
    ADD_FAILURE();
  } catch (const EZipError& aError) {
    EXPECT_STREQ(aError.what(), "Invalid Zip Local Header signature");
  }
  std::string FBadCrc = FGood;
  FBadCrc[14] ^= 1; // the local CRC is not used; the central one is
  // Offset 16 of a central directory record is its CRC-32, so extraction must find the content
  // disagreeing with it.
  FBadCrc[FGood.find("PK\x01\x02") + 16] ^= 1;
  EXPECT_THROW(OpenZip(FBadCrc)->Extract(0, FOut), EZipError);
}

// A directory that claims 10 bytes for data that inflates to far more: nothing past 10 bytes
// is ever written.
TEST(ZipArchiveTest, ExtractionStopsAtTheRecordedSize) {
  std::string FArchive = MakeZip({{"bomb", std::string(1 << 20, 'z')}});
  const size_t FCentral = FArchive.find("PK\x01\x02");
  // Offsets 24 to 27 of the central record hold the uncompressed size, little-endian; writing 10,
  // 0, 0, 0 records 10 bytes for a megabyte of data.
  FArchive[FCentral + 24] = 10;
  for (int i = 25; i < 28; ++i)
    FArchive[FCentral + i] = 0;
  TMemoryStream FOut;
  EXPECT_THROW(OpenZip(FArchive)->Extract(0, FOut), EZipError);
  EXPECT_LE(FOut.GetSize(), 10);
}

// Archives on a drive, built into folders.
class ZipFolderTest : public test::TreeTest {
protected:
  // The root listing gives a.zip (attribute 32) with the archive's size, and x.txt; the archive
  // itself is fetched only when a path through it is first listed.
  void Serve(const std::string& aArchive) {
    UseServer(FPeer.Port());
    FPeer.Reply("LIST \\r\\\\*",
                ListingReply({Record(u"a.zip", 32, aArchive.size()), Record(u"x.txt", 32, 1)}));
    FPeer.Reply("GET \\r\\\\a.zip", test::Block(aArchive));
    FRoot = MakeRoot(u"\\r");
    FListing = test::Listed(*FRoot);
  }
  // The names of a folder's entries, folders marked with a trailing "/".
  std::vector<std::u16string> Names(std::u16string_view aPath) {
    std::vector<std::u16string> FNames;
    TFileInfo* FFolder = Find(aPath);
    // A path that finds no node, or a folder whose listing fails, gives an empty list.
    TFileInfo* FChild = FFolder ? test::Listed(*FFolder) : nullptr;
    for (size_t i = 0; FChild && i < FChild->Count(); ++i)
      FNames.push_back(FChild->Items(i)->FileName() + (FChild->Items(i)->IsDir() ? u"/" : u""));
    return FNames;
  }
  std::string Read(std::u16string_view aPath) { return ReadAll(*Find(aPath)); }
  // A path's node, the archive along it fetched and built first, as the facade does.
  TFileInfo* Find(std::u16string_view aPath) {
    // Lists every unlisted folder on the path, which fetches and builds the archive when the path
    // runs through it.
    test::ListAlong(*FListing, aPath);
    return FListing->FindFile(aPath);
  }

  test::TRecordingPeer FPeer;
  std::unique_ptr<TFileInfo> FRoot;
  TFileInfo* FListing = nullptr;
};

TEST_F(ZipFolderTest, EntriesBecomeATree) {
  const std::string FArchive = MakeZip({{"a.txt", "top"},
                                        {"d/e.txt", "in d", false},
                                        {"d\\back.txt", "backslash"},
                                        {"D/f.txt", "same folder"},
                                        {"a.txt", "again"},
                                        {"inner.zip", "not built"},
                                        {"g/", "", false},
                                        {"g/h/", "", false},
                                        {"g/h/i.txt", "deep"},
                                        {"\xD6\xD0.txt", "gbk", true, false}});
  Serve(FArchive);
  TFileInfo* FNode = FListing->ThisFindFile(u"a.zip");
  // The archive's node shows 16, the directory attribute, while Size keeps the archive's own byte
  // count.
  EXPECT_EQ(FNode->FileAttributes(), 16u);
  EXPECT_EQ(Names(u"\\a.zip"), (std::vector<std::u16string>{u"a.txt", u"d/", u"a.txt",
                                                            u"inner.zip/", u"g/", u"中.txt"}));
  EXPECT_EQ(FNode->Size(), static_cast<int64_t>(FArchive.size()));
  EXPECT_EQ(Names(u"\\a.zip\\D"), (std::vector<std::u16string>{u"e.txt", u"back.txt", u"f.txt"}));
  EXPECT_EQ(Names(u"\\a.zip\\g\\h"), std::vector<std::u16string>{u"i.txt"});
  EXPECT_TRUE(Names(u"\\a.zip\\inner.zip").empty());
  EXPECT_EQ(Read(u"\\a.zip\\a.txt"), "top");
  EXPECT_EQ(Read(u"\\a.zip\\d\\e.txt"), "in d");
  EXPECT_EQ(Read(u"\\a.zip\\g\\h\\i.txt"), "deep");
  EXPECT_EQ(Read(u"\\a.zip\\中.txt"), "gbk");
  // The full name keeps the root's "\r\\" prefix before the archive's name.
  EXPECT_EQ(Find(u"\\a.zip\\d\\e.txt")->FullName(), u"\\r\\\\a.zip\\d\\e.txt");
}

TEST_F(ZipFolderTest, InsideIsReadOnlyAndNothingIsSent) {
  Serve(MakeZip({{"a.txt", "top"}, {"d/e.txt", "in d"}}));
  TFileInfo* FArchive = test::Listed(*FListing->FindFile(u"\\a.zip"));
  TFileInfo* FEntry = FArchive->ThisFindFile(u"a.txt");
  uint32_t FDone = 0;
  EXPECT_FALSE(FEntry->Write("x", 1, FDone, 0));
  EXPECT_FALSE(FEntry->SetSize(1));
  EXPECT_FALSE(test::MakeDir(*FArchive, u"new"));
  EXPECT_FALSE(test::Delete(*FArchive, u"a.txt"));
  EXPECT_FALSE(test::Move(*FListing, u"\\a.zip\\a.txt", u"\\a.zip\\b.txt", true));
  EXPECT_FALSE(test::Move(*FListing, u"\\x.txt", u"\\a.zip\\a.txt", true))
      << "no replacing an entry";
  // Neither creating nor truncating is allowed inside, whatever the disposition.
  EXPECT_EQ(FArchive->CreateOpenFile(u"new.txt", CREATE_NEW), kInvalidNodeHandle);
  EXPECT_EQ(FArchive->CreateOpenFile(u"new.txt", OPEN_ALWAYS), kInvalidNodeHandle);
  EXPECT_EQ(FArchive->CreateOpenFile(u"a.txt", TRUNCATE_EXISTING), kInvalidNodeHandle);
  // Cleared first, so ERROR_FILE_EXISTS can only come from the call below.
  SetLastError(0);
  EXPECT_EQ(FArchive->CreateOpenFile(u"a.txt", CREATE_NEW), kInvalidNodeHandle);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // A folder that already exists opens under CREATE_NEW, matched regardless of case, and gives its
  // own handle.
  EXPECT_EQ(FArchive->CreateOpenFile(u"D", CREATE_NEW), FArchive->ThisFindFile(u"d")->Handle());
  const uint32_t FHandle = FArchive->CreateOpenFile(u"a.txt", OPEN_EXISTING);
  EXPECT_EQ(Read(u"\\a.zip\\a.txt"), "top");
  EXPECT_TRUE(test::Close(*FListing, FHandle, false));
  // Two connections and no more: the refused changes and the close sent nothing to the server.
  EXPECT_EQ(FPeer.Requests(2), (std::vector<std::string>{"LIST \\r\\\\*", "GET \\r\\\\a.zip"}));
}

TEST_F(ZipFolderTest, ArchivesThatAreNotZipShowEmpty) {
  const std::string FGood = MakeZip({{"a.txt", "top"}});
  // Text, no bytes and half an archive each build into an empty folder rather than failing the
  // listing.
  for (const std::string& FBytes : {std::string("plain text, not an archive"), std::string(),
                                    FGood.substr(0, FGood.size() / 2)}) {
    Serve(FBytes);
    EXPECT_TRUE(Names(u"\\a.zip").empty());
    EXPECT_TRUE(FListing->ThisFindFile(u"a.zip")->IsDir());
  }
}

TEST_F(ZipFolderTest, FailedExtractionIsNeverServed) {
  std::string FArchive = MakeZip({{"a.txt", std::string(5000, 'a')}});
  FArchive[40] ^= 0x55; // damage the deflated data
  Serve(FArchive);
  TFileInfo* FEntry = Find(u"\\a.zip\\a.txt");
  ASSERT_NE(FEntry, nullptr);
  char FBuffer[16];
  uint32_t FGot = 0;
  // Both tries throw, so a failed extraction leaves nothing behind for a second read to serve.
  for (int FTry = 0; FTry < 2; ++FTry)
    EXPECT_THROW(FEntry->Read(FBuffer, 16, FGot, 0), EZipError);
  EXPECT_FALSE(FEntry->Cached());
}

TEST_F(ZipFolderTest, FailedDownloadIsTriedAgain) {
  const std::string FGood = MakeZip({{"a.txt", "top"}});
  Serve(FGood);
  // The first GET's reply falls short, and only the second attempt gets the whole archive.
  FPeer.ReplyTwice("GET \\r\\\\a.zip", test::BlockCount(100) + "short", test::Block(FGood));
  TFileInfo* FNode = FListing->ThisFindFile(u"a.zip");
  // The failed fetch leaves no listing, and it is not tried again until the failure is forgotten.
  EXPECT_EQ(test::Listed(*FNode), nullptr);
  FNode->ForgetFetchFailure(); // opened again
  EXPECT_EQ(Names(u"\\a.zip"), std::vector<std::u16string>{u"a.txt"});
}

// An archive changed on the server is built again, but not while one of its entries is open:
// the open's node would go with the old folder.
TEST_F(ZipFolderTest, AnOpenEntryKeepsItsFolderThroughARefresh) {
  const std::string FOld = MakeZip({{"d/e.txt", "old"}});
  Serve(FOld);
  TFileInfo* FEntry = Find(u"\\a.zip\\d\\e.txt");
  ASSERT_NE(FEntry, nullptr);
  const uint32_t FOpen = FEntry->Handle();
  const auto FRefresh = [&](const TFileInfo::TKeepTest& aKeep) {
    // The listing now gives a.zip one byte more than before, so the root sees a changed archive.
    FPeer.Reply("LIST \\r\\\\*", ListingReply({Record(u"a.zip", 32, FOld.size() + 1)}));
    const auto FLoad = FRoot->StartRefresh(ServerRemote(FRoot->Config()));
    ASSERT_TRUE(FLoad);
    FLoad->Run();
    FRoot->FinishListing(aKeep);
  };
  // A keep test that matches the open handle keeps the old folder and its nodes.
  FRefresh([&](const TFileInfo& aNode) { return aNode.Handle() == FOpen; });
  EXPECT_EQ(TFileInfo::FindNodeByHandle(FOpen), FEntry) << "kept while open";
  // An empty keep test keeps nothing: the archive is built again and the old handle finds no node.
  FRefresh({});
  EXPECT_EQ(TFileInfo::FindNodeByHandle(FOpen), nullptr) << "built again once closed";
}

} // namespace
} // namespace zelvo
