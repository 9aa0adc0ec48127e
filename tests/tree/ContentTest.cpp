/*
 * Tests file content through the tree: how each open disposition treats existing and new names,
 * reads at and past the end, writes at offsets, fetch failures and kept-local extensions. The
 * first fixture's recording peer lists a 10-byte ten.txt and a folder d and serves the file's
 * bytes; the second runs against the reference server, where uploads made at close get no reply
 * and are checked by polling the server's storage.
 */
#include "common/TextCodec.h"
#include "platform/LastError.h"
#include "platform/WinError.h"
#include "tests/support/RawPeer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/Wait.h"
#include "tests/tree/TreeFixture.h"

namespace zelvo {
namespace {

using test::ListingReply;
using test::Record;

class ContentTest : public test::TreeTest {
protected:
  void SetUp() override {
    UseServer(FPeer.Port());
    FPeer.Reply("LIST \\r\\\\*", ListingReply({Record(u"ten.txt", 32, 10), Record(u"d", 16)}));
    FPeer.Reply("GET \\r\\\\ten.txt", test::Block("0123456789"));
    FRoot = MakeRoot(u"\\r");
    FListing = test::Listed(*FRoot);
  }
  TFileInfo* Open(const std::u16string& aName, uint32_t aDisposition) {
    const uint32_t FHandle = FListing->CreateOpenFile(aName, aDisposition);
    return FHandle == kInvalidNodeHandle ? nullptr : FListing->FindFileByHandle(FHandle);
  }
  test::TRecordingPeer FPeer;
  std::unique_ptr<TFileInfo> FRoot;
  TFileInfo* FListing = nullptr;
};

TEST_F(ContentTest, Dispositions) {
  // A last-error value no case sets, so the table can tell an untouched error from a cleared one:
  // only OPEN_ALWAYS on a new name writes ERROR_SUCCESS.
  constexpr uint32_t kUnset = 0xDEAD;
  struct TCase {
    const char16_t* FName;
    uint32_t FDisposition;
    bool FOpened;
    uint32_t FError;
    int64_t FSize;
  };
  // Names match without regard to case; the unknown dispositions 9 and 0 fail without setting an
  // error, and the folder d opens under CREATE_NEW and TRUNCATE_EXISTING with size 0.
  const TCase FCases[] = {
      {u"ten.txt", CREATE_NEW, false, ERROR_FILE_EXISTS, 10},
      {u"new1", CREATE_NEW, true, kUnset, 0},
      {u"ten.txt", CREATE_ALWAYS, true, kUnset, 0},
      {u"new2", CREATE_ALWAYS, true, kUnset, 0},
      {u"ten.txt", OPEN_EXISTING, true, kUnset, 10},
      {u"new3", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
      {u"ten.txt", OPEN_ALWAYS, true, kUnset, 10},
      {u"new4", OPEN_ALWAYS, true, ERROR_SUCCESS, 0},
      {u"TEN.TXT", TRUNCATE_EXISTING, true, kUnset, 0},
      {u"new5", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
      {u"ten.txt", 9, false, kUnset, 10},
      {u"new6", 0, false, kUnset, -1},
      {u"d", CREATE_NEW, true, kUnset, 0},
      {u"D", TRUNCATE_EXISTING, true, kUnset, 0},
  };
  for (const auto& FCase : FCases) {
    SCOPED_TRACE(
        std::to_string(FCase.FDisposition) + " " +
        std::string(FCase.FName, FCase.FName + std::char_traits<char16_t>::length(FCase.FName)));
    // Each case starts from a fresh root and listing, so an earlier case's new or emptied file
    // does not carry over.
    SetUp();
    SetLastError(kUnset);
    TFileInfo* FNode = Open(FCase.FName, FCase.FDisposition);
    EXPECT_EQ(FNode != nullptr, FCase.FOpened);
    EXPECT_EQ(GetLastError(), FCase.FError);
    TFileInfo* FNamed = FListing->ThisFindFile(FCase.FName);
    EXPECT_EQ(FNamed ? FNamed->Size() : -1, FCase.FSize);
  }
  // A new ".zip" would become an archive folder the server never gets: refused, nothing made.
  SetLastError(0);
  EXPECT_EQ(Open(u"new.ZIP", CREATE_NEW), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  // Looked up in lower case, so no entry of any case was made.
  EXPECT_EQ(FListing->ThisFindFile(u"new.zip"), nullptr);
}

TEST_F(ContentTest, ReadsAtAndPastTheEnd) {
  TFileInfo* FNode = Open(u"ten.txt", OPEN_EXISTING);
  test::Fetched(*FNode);
  char FBuffer[16];
  uint32_t FGot = 77;
  SetLastError(0);
  // Offset 10 equals the size: the read fails with ERROR_HANDLE_EOF and leaves FGot at its 77.
  EXPECT_FALSE(FNode->Read(FBuffer, 16, FGot, 10));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_EQ(FGot, 77u);
  // From offset 9 only one byte is left, so FGot is 1 though the buffer holds 16.
  ASSERT_TRUE(FNode->Read(FBuffer, 16, FGot, 9));
  EXPECT_EQ(std::string(FBuffer, FGot), "9");
  ASSERT_TRUE(FNode->Read(FBuffer, 4, FGot, 0));
  EXPECT_EQ(std::string(FBuffer, FGot), "0123");
  EXPECT_TRUE(FNode->Cached());
  // Two requests in all, the LIST and one GET, though three reads ran.
  EXPECT_EQ(FPeer.Requests(2).back(), "GET \\r\\\\ten.txt") << "fetched once";
}

TEST_F(ContentTest, WriteAtAnOffsetOfANewFile) {
  TFileInfo* FNode = Open(u"gap.bin", CREATE_NEW);
  // Writing 5 bytes at offset 100 of an empty file gives size 105, the gap reading back as zeros.
  ASSERT_TRUE(WriteText(*FNode, "hello", 100));
  EXPECT_EQ(FNode->Size(), 105);
  EXPECT_EQ(ReadAll(*FNode), std::string(100, '\0') + "hello");
  // The content lives in the file's cache item, named after the item's id.
  EXPECT_EQ(FNode->CacheFileName(), ItemFileName(FCacheDir.Text(), FNode->ItemId()));
  EXPECT_EQ(test::TTempDir::ReadPath(Utf16ToUtf8(FNode->CacheFileName())),
            std::string(100, '\0') + "hello");
}

TEST_F(ContentTest, BrokenFetchIsRetriedAndNeverServed) {
  // The first reply announces 10 bytes but carries 4, so the fetch fails; the second reply is
  // whole.
  FPeer.ReplyTwice("GET \\r\\\\ten.txt", test::BlockCount(10) + "0123", test::Block("0123456789"));
  TFileInfo* FNode = Open(u"ten.txt", OPEN_EXISTING);
  char FBuffer[16];
  uint32_t FGot = 0;
  test::Fetched(*FNode);
  SetLastError(0);
  EXPECT_FALSE(FNode->Read(FBuffer, 16, FGot, 0)) << "no fetch of its own under the lock";
  EXPECT_EQ(GetLastError(), ERROR_UNEXP_NET_ERR);
  EXPECT_FALSE(FNode->Cached());
  EXPECT_EQ(FNode->Size(), 10);
  bool FStarted = false;
  // After the failure StartFetch gives nullptr until ForgetFetchFailure, so a failing file is not
  // fetched again on every read.
  EXPECT_EQ(FNode->StartFetch(ServerRemote(FNode->Config()), FStarted), nullptr)
      << "right after the failure the server is not asked again";
  FNode->ForgetFetchFailure(); // the file opened again
  test::Fetched(*FNode);
  ASSERT_TRUE(FNode->Read(FBuffer, 16, FGot, 0));
  EXPECT_EQ(std::string(FBuffer, FGot), "0123456789");
}

TEST_F(ContentTest, EmptiedFileReadsEmptyWithoutAFetch) {
  TFileInfo* FNode = Open(u"ten.txt", TRUNCATE_EXISTING);
  char FBuffer[4];
  uint32_t FGot = 0;
  // TRUNCATE_EXISTING set the size to 0, so a read at 0 is at the end and no GET goes out.
  EXPECT_FALSE(FNode->Read(FBuffer, 4, FGot, 0));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_EQ(FPeer.Requests(1), std::vector<std::string>{"LIST \\r\\\\*"});
}

TEST(KeptLocalTest, WholeExtensionsOnly) {
  const std::pair<std::u16string, bool> FCases[] = {
      {u"a.tmp", true},  {u"A.TMP", true},    {u"a.7z", true},       {u"a.exe", true},
      {u"a.zip", true},  {u".swf", true},     {u"a.rar", true},      {u"noext", false},
      {u"a.txt", false}, {u"report.", false}, {u"notes.t", false},   {u"x.e", false},
      {u"a.ZI", false},  {u"a.mp", false},    {u"a.tmp.doc", false}, {u"a.p;", false},
  };
  // An extension counts only whole, after the last dot and in any case: .swf with no stem is kept,
  // while a.tmp.doc, report. and a.ZI are not.
  for (const auto& [FName, FKept] : FCases)
    EXPECT_EQ(IsKeptLocal(FName), FKept) << std::string(FName.begin(), FName.end());
}

// Against the reference server: what a close sends, and what the server then holds.
class ContentServerTest : public test::TreeTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "张三"));
    UseServer(FServer.Port());
    FRoot = MakeRoot(u"\\home\\一年级一班\\张三");
    FListing = test::Listed(*FRoot);
  }
  std::string Stored(const std::string& aPath) {
    return test::TTempDir::ReadPath(FServer.Storage() / "home/一年级一班/张三" / aPath);
  }
  // Uploads get no reply: wait, with a deadline, until the server has stored what is expected.
  std::string StoredAs(const std::string& aPath, const std::string& aExpected) {
    // WaitUntil's result is not checked here; the caller's EXPECT compares what is returned,
    // "<missing>" when the file never appeared.
    test::WaitUntil([&] { return Exists(aPath) && Stored(aPath) == aExpected; });
    return Exists(aPath) ? Stored(aPath) : "<missing>";
  }
  bool Exists(const std::string& aPath) {
    return std::filesystem::exists(FServer.Storage() / "home/一年级一班/张三" / aPath);
  }
  TFileInfo* Open(const std::u16string& aPath, uint32_t aDisposition) {
    // Lists each folder on the path, so GetDirectory finds the parent and hands back the last name
    // to open in it.
    test::ListAlong(*FListing, aPath);
    std::u16string FLast;
    TFileInfo* FFolder = FListing->GetDirectory(aPath, FLast);
    const uint32_t FHandle = FFolder->CreateOpenFile(FLast, aDisposition);
    return FHandle == kInvalidNodeHandle ? nullptr : FListing->FindFileByHandle(FHandle);
  }
  bool Close(TFileInfo* aNode) { return test::Close(*FListing, aNode->Handle(), false); }

  test::TServerProcess FServer;
  std::unique_ptr<TFileInfo> FRoot;
  TFileInfo* FListing = nullptr;
};

TEST_F(ContentServerTest, WriteBeforeReadKeepsTheOtherBytes) {
  TFileInfo* FNode = Open(u"\\作业\\notes.txt", OPEN_EXISTING);
  // Two bytes written at offset 2 before any read; the stored file must keep every byte but those
  // two.
  ASSERT_TRUE(WriteText(*FNode, "AI", 2));
  EXPECT_TRUE(Close(FNode));
  EXPECT_EQ(StoredAs("作业/notes.txt", "plAIn ASCII notes\n"), "plAIn ASCII notes\n");
}

TEST_F(ContentServerTest, NewAndEmptiedFilesReachTheServer) {
  // CREATE_NEW with no write, CREATE_ALWAYS on an existing file, and OPEN_ALWAYS of a new name
  // with a write each reach the server at close; a successful upload clears Modified.
  EXPECT_TRUE(Close(Open(u"\\empty.txt", CREATE_NEW)));
  EXPECT_EQ(StoredAs("empty.txt", ""), "");
  EXPECT_TRUE(Close(Open(u"\\欢迎使用.txt", CREATE_ALWAYS)));
  EXPECT_EQ(StoredAs("欢迎使用.txt", ""), "");
  TFileInfo* FNew = Open(u"\\新建.txt", OPEN_ALWAYS);
  ASSERT_TRUE(WriteText(*FNew, "内容", 0));
  EXPECT_TRUE(Close(FNew));
  EXPECT_EQ(StoredAs("新建.txt", "内容"), "内容");
  EXPECT_FALSE(FNew->Modified());
}

TEST_F(ContentServerTest, ResizeFetchesFirstAndIsUploaded) {
  TFileInfo* FNode = Open(u"\\作业\\notes.txt", OPEN_EXISTING);
  test::Fetched(*FNode); // as the facade does before a resize
  // Cuts the fetched notes to their first 5 bytes and marks the node changed.
  ASSERT_TRUE(FNode->SetSize(5));
  EXPECT_TRUE(FNode->Modified());
  EXPECT_TRUE(Close(FNode));
  EXPECT_EQ(StoredAs("作业/notes.txt", "plain"), "plain");
}

TEST_F(ContentServerTest, KeptLocalUntilMovedToAnotherExtension) {
  TFileInfo* FNode = Open(u"\\draft.TMP", CREATE_NEW);
  ASSERT_TRUE(WriteText(*FNode, "draft", 0));
  EXPECT_TRUE(Close(FNode));
  // .TMP is kept local: the close uploads nothing and the node stays changed, until the rename at
  // the next close gives it the .txt extension, which is uploaded under the new name.
  EXPECT_FALSE(Exists("draft.TMP"));
  EXPECT_TRUE(FNode->Modified());
  FNode->SetRenameOnClose({u"\\draft.TMP", u"\\final.txt", false}, FListing);
  EXPECT_TRUE(Close(FNode));
  EXPECT_EQ(StoredAs("final.txt", "draft"), "draft");
  EXPECT_FALSE(FNode->Modified());
}

TEST_F(ContentServerTest, FailedUploadStaysChanged) {
  TFileInfo* FNode = Open(u"\\retry.txt", CREATE_NEW);
  ASSERT_TRUE(WriteText(*FNode, "keep me", 0));
  const int32_t FPort = FMount->FPort;
  // A closed port makes the upload fail at close with ERROR_UNEXP_NET_ERR and Modified kept; with
  // the port restored the next close sends it.
  FMount->FPort = test::ClosedPort();
  SetLastError(0);
  EXPECT_FALSE(Close(FNode)) << "the close tells the upload failed";
  EXPECT_EQ(GetLastError(), ERROR_UNEXP_NET_ERR);
  EXPECT_TRUE(FNode->Modified());
  FMount->FPort = FPort;
  EXPECT_TRUE(Close(FNode));
  EXPECT_FALSE(FNode->Modified());
  EXPECT_EQ(StoredAs("retry.txt", "keep me"), "keep me");
}

TEST_F(ContentServerTest, MissingServerFileFailsTheReadInsteadOfReadingEmpty) {
  TFileInfo* FNode = Open(u"\\作业\\notes.txt", OPEN_EXISTING);
  // The server's file goes after the open, so the fetch finds nothing and the read fails instead
  // of showing an empty file.
  std::filesystem::remove(FServer.Storage() / "home/一年级一班/张三/作业/notes.txt");
  char FBuffer[8];
  uint32_t FGot = 0;
  test::Fetched(*FNode);
  EXPECT_FALSE(FNode->Read(FBuffer, 8, FGot, 0));
  EXPECT_EQ(GetLastError(), ERROR_UNEXP_NET_ERR);
  // A write needs the rest of the content, so it fails too, and the close then succeeds without
  // uploading anything.
  EXPECT_FALSE(WriteText(*FNode, "x", 0)) << "nothing to complete the write with";
  EXPECT_TRUE(Close(FNode));
  EXPECT_FALSE(Exists("作业/notes.txt")) << "no partial upload";
}

} // namespace
} // namespace zelvo
