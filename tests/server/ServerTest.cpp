/*
 * Runs a real server process and drives it over its socket the way a client would, checking both
 * the replies and the files in its storage folder. Each ServerTest test gets a fresh server from
 * its fixture member and logs a student in before it starts. The helpers that change things count
 * the server's log lines first and wait for one more, so the storage is only inspected after the
 * server has finished the request. The ServerLimitsTest and ServerToolTest tests start their own
 * servers with chosen options and run the administration tool against the same data folder while
 * the server is serving it.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/Streams.h"
#include "common/TextCodec.h"
#include "common/Utils.h"
#include "platform/TcpSocket.h"
#include "platform/WinTypes.h"
#include "protocol/Commands.h"
#include "protocol/RangedRead.h"
#include "protocol/ServerVersion.h"
#include "protocol/YunClientUnit.h"
#include "tests/support/RawPeer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using test::TPeerEnd;
using test::TRawPeer;
using test::TServerProcess;

// The logged-in student's home as the protocol writes it; many paths below append to it.
constexpr char16_t kHome[] = u"\\home\\一年级一班\\张三";

// The callable holds a reference to aBytes, so the string must outlive every range read that is
// given this target; each piece that arrives is appended in order.
TRangeTarget Into(std::string& aBytes) {
  return [&aBytes](std::string_view aPiece) {
    aBytes.append(aPiece);
    return true;
  };
}

// SetUp runs after FServer is built, so the login always reaches a running server. All the helpers
// build a new client per call and do not share a connection.
class ServerTest : public ::testing::Test {
protected:
  // 张三 is logged in from 127.0.0.1, as a client would be before its file commands.
  void SetUp() override { ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "张三")); }
  // With the token of the last login from 127.0.0.1.
  TYunClient Client(bool aConfirms = false) {
    // A fresh client each call, carrying the session token that the helper reads back for this
    // port, so requests act as the logged-in student.
    return TYunClient(u"127.0.0.1", FServer.Port(), 10000, aConfirms, {},
                      test::SessionOf(FServer.Port()));
  }
  // Reads the bytes the server actually stored, bypassing the protocol, so a test can compare what
  // the server reports with what is on disk.
  std::string Stored(const std::string& aPath) {
    return test::TTempDir::ReadPath(FServer.Storage() / aPath);
  }
  bool Exists(const std::string& aPath) {
    return std::filesystem::exists(FServer.Storage() / aPath);
  }
  // The check uses EXPECT, so a failed command still returns its (possibly empty) lines and the
  // test carries on.
  TStringList Text(const std::u16string& aCmd) {
    TStringList FLines;
    EXPECT_TRUE(Client().DoCommand(aCmd, FLines));
    return FLines;
  }
  // Counts newline characters, so a log line that is still half written is not counted until its
  // newline arrives.
  size_t LogLines() {
    const std::string FLog = FServer.Log();
    return static_cast<size_t>(std::count(FLog.begin(), FLog.end(), '\n'));
  }
  // The server logs a request once it has carried it out.
  void WaitForLogLines(size_t aCount) {
    test::WaitUntil([&] { return LogLines() >= aCount; });
  }
  // A change command and its confirmation, once the server has logged it.
  TCommandResult Command(const std::u16string& aCmd) {
    // The count must be taken before the request; taken after, the server's new line could already
    // be counted and the wait would need a line that never comes.
    const size_t FBefore = LogLines();
    const TCommandResult FResult = Client().Command(aCmd);
    WaitForLogLines(FBefore + 1);
    return FResult;
  }
  void Send(const std::u16string& aCmd) { EXPECT_EQ(Command(aCmd), TCommandResult::Done); }
  void Refused(const std::u16string& aCmd) {
    EXPECT_EQ(Command(aCmd), TCommandResult::Refused) << Utf16ToUtf8(aCmd);
  }
  // Same log-line wait as Command, so a following Stored or Exists sees the upload already in
  // place or already refused.
  bool Put(const std::u16string& aPath, const std::string& aContent) {
    TMemoryStream FStream(std::vector<uint8_t>(aContent.begin(), aContent.end()));
    const size_t FBefore = LogLines();
    const bool FOk = Client().PutFile(FStream, aPath);
    WaitForLogLines(FBefore + 1);
    return FOk;
  }

  TServerProcess FServer;
};

TEST_F(ServerTest, ClassesUsersAndLogin) {
  // GLIST lists every class, and ULIST lists the students of one class; an unknown class gives an
  // empty list, not a failure.
  EXPECT_EQ(Text(GlistRequest()), (TStringList{u"一年级一班", u"一年级二班", u"教师组"}));
  EXPECT_EQ(Text(UlistRequest(u"一年级二班")), (TStringList{u"赵六", u"孙七"}));
  EXPECT_EQ(Text(UlistRequest(u"无此班")), TStringList{});

  const auto FLogin = Text(LoginRequest(u"一年级一班", u"张三", u"zelvo123"));
  // Thirteen lines: the five fields checked first, then eight capability lines in a fixed order,
  // so a client can read them by position.
  ASSERT_EQ(FLogin.size(), 13u);
  EXPECT_EQ(FLogin[0], kHome);
  EXPECT_EQ(FLogin[1], u"\\share\\一年级一班");
  EXPECT_EQ(FLogin[2], u"张三");
  EXPECT_EQ(FLogin[3], u"一年级一班共享空间");
  EXPECT_EQ(FLogin[4].size(), 23u); // yyyy-MM-dd hh:mm:ss.zzz
  EXPECT_EQ(FLogin[5], u"CONFIRMS 1") << "a line older clients leave unread";
  EXPECT_EQ(FLogin[6], u"RANGES 1");
  EXPECT_EQ(FLogin[7], u"PUTIF 1");
  EXPECT_EQ(FLogin[8], u"TRASH 1");
  EXPECT_EQ(FLogin[9], u"ATTRS 1");
  EXPECT_EQ(FLogin[10], u"CHGPSW2 1");
  EXPECT_EQ(FLogin[11].size(), 8u + 64u) << "SESSION and a token of 256 bits in hex";
  EXPECT_TRUE(FLogin[11].starts_with(u"SESSION "));
  EXPECT_EQ(FLogin[12], u"KEEP 1");
  // A wrong password and an unknown student both give no lines at all, so the reply does not
  // reveal which of the two was wrong.
  EXPECT_TRUE(Text(LoginRequest(u"一年级一班", u"张三", u"wrong")).empty());
  EXPECT_TRUE(Text(LoginRequest(u"一年级一班", u"无名", u"zelvo123")).empty());
  EXPECT_EQ(FServer.Log().find("zelvo123"), std::string::npos) << "passwords stay out of the log";
}

TEST_F(ServerTest, PasswordChangeStripsTheHostSuffix) {
  ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "李四"));
  Send(PasswordChangeRequest(u"一年级一班(127.0.0.1)", u"李四", u"zelvo123", u"new pass"));
  EXPECT_TRUE(Text(LoginRequest(u"一年级一班", u"李四", u"zelvo123")).empty());
  EXPECT_EQ(Text(LoginRequest(u"一年级一班", u"李四", u"new pass")).size(), 13u);
}

TEST_F(ServerTest, ListingRecords) {
  std::vector<uint8_t> FBuf;
  // LIST returns fixed-size binary records, not text lines, so the reply goes into a byte buffer.
  ASSERT_TRUE(Client().DoCommand(ListRequest(std::u16string(kHome) + u"\\"), FBuf));
  // A partial record would mean a framing error; the remainder must be zero before decoding
  // starts.
  ASSERT_EQ(FBuf.size() % kFindDataSize, 0u);
  std::map<std::u16string, WIN32_FIND_DATAW> FEntries;
  for (size_t i = 0; i < FBuf.size(); i += kFindDataSize) {
    const auto FData = DecodeFindData(FBuf.data() + i);
    // Keyed by name, so the checks below do not depend on the order of the records.
    FEntries[FieldText(FData.cFileName)] = FData;
  }
  EXPECT_TRUE(FEntries.contains(u"."));
  EXPECT_EQ(FEntries[u"作业"].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(FEntries[u"照片集.zip"].nFileSizeLow,
            std::filesystem::file_size(FServer.Storage() / "home/一年级一班/张三/照片集.zip"));
  std::vector<uint8_t> FMissing;
  // Listing a folder that does not exist fails the command instead of returning an empty listing.
  EXPECT_FALSE(Client().DoCommand(ListRequest(std::u16string(kHome) + u"\\\\nothing"), FMissing));
}

TEST_F(ServerTest, GetPutDeleteMoveMkdir) {
  const std::u16string FFile = std::u16string(kHome) + u"\\\\作业\\notes.txt";
  TMemoryStream FStream;
  ASSERT_TRUE(Client().GetFile(FStream, FFile));
  EXPECT_EQ(FStream.Text(), "plain ASCII notes\n");
  TMemoryStream FBig;
  ASSERT_TRUE(Client().GetFile(FBig, std::u16string(kHome) + u"\\\\资料\\大文件.bin"));
  EXPECT_EQ(FBig.Text(), Stored("home/一年级一班/张三/资料/大文件.bin"));
  EXPECT_FALSE(Client().GetFile(FStream, std::u16string(kHome) + u"\\\\missing"));
  // GET on a folder fails just as GET on a missing file does.
  EXPECT_FALSE(Client().GetFile(FStream, std::u16string(kHome) + u"\\\\作业"));

  ASSERT_TRUE(Put(std::u16string(kHome) + u"\\\\新文件.txt", "new content"));
  EXPECT_EQ(Stored("home/一年级一班/张三/新文件.txt"), "new content");
  // A zero-byte upload must still create the file.
  ASSERT_TRUE(Put(std::u16string(kHome) + u"\\\\empty", ""));
  EXPECT_EQ(Stored("home/一年级一班/张三/empty"), "");

  Send(MkdirRequest(std::u16string(kHome) + u"\\\\新目录"));
  EXPECT_TRUE(std::filesystem::is_directory(FServer.Storage() / "home/一年级一班/张三/新目录"));
  Send(MoveRequest(std::u16string(kHome) + u"\\\\新文件.txt",
                   std::u16string(kHome) + u"\\\\新目录\\a b.txt"));
  EXPECT_EQ(Stored("home/一年级一班/张三/新目录/a b.txt"), "new content");
  // Moving onto an existing name replaces it: the target held "new content" and afterwards holds
  // the empty file's content.
  Send(MoveRequest(std::u16string(kHome) + u"\\\\empty",
                   std::u16string(kHome) + u"\\\\新目录\\a b.txt"));
  EXPECT_EQ(Stored("home/一年级一班/张三/新目录/a b.txt"), "");
  // Deleting a folder that still has entries is refused; after the file inside is deleted,
  // deleting the folder succeeds.
  Refused(DeleteRequest(std::u16string(kHome) + u"\\\\新目录"));
  EXPECT_TRUE(Exists("home/一年级一班/张三/新目录")) << "a folder with entries stays";
  Send(DeleteRequest(std::u16string(kHome) + u"\\\\新目录\\a b.txt"));
  Send(DeleteRequest(std::u16string(kHome) + u"\\\\新目录"));
  EXPECT_FALSE(Exists("home/一年级一班/张三/新目录"));
}

// SETTIME, SETMODE and SPACE: set where the student may change things, told for their roots.
TEST_F(ServerTest, TimesModesAndSpace) {
  const std::u16string FHome(kHome);
  const std::string FNotes = "home/一年级一班/张三/作业/notes.txt";
  // FILETIME counts 100 ns steps from its own epoch. Here 1500000000 s past the Unix epoch plus
  // 1234500 steps, which is 123450000 ns, matching the two stat checks below.
  constexpr int64_t kTime = kFileTimeUnixEpoch + int64_t{1500000000} * 10000000 + 1234500;
  TYunClient FClient = Client();
  ASSERT_EQ(FClient.Command(SetTimeRequest(kTime, FHome + u"\\作业\\notes.txt")),
            TCommandResult::Done);
  // The confirmation line reports the new write time, so a client can learn its file's version
  // without listing it again.
  const auto FStored = ParseConfirmation(FClient.ConfirmationLine());
  ASSERT_TRUE(FStored) << "a file's new version is confirmed";
  EXPECT_EQ(FileTimeToInt(FStored->FWriteTime), kTime);
  struct stat FStat {};
  ASSERT_EQ(::stat((FServer.Storage() / FNotes).c_str(), &FStat), 0);
  EXPECT_EQ(FStat.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(FStat.st_mtim.tv_nsec, 123450000);
  // SETTIME is allowed on the home root itself, not only on entries inside it.
  Send(SetTimeRequest(kTime, FHome)); // the home's root itself
  Send(SetModeRequest(0755, FHome + u"\\作业\\notes.txt"));
  ASSERT_EQ(::stat((FServer.Storage() / FNotes).c_str(), &FStat), 0);
  // SETMODE 0755 is stored as 0700 and 0644 as 0600: only the owner bits are kept, and group and
  // other bits are cleared.
  EXPECT_EQ(FStat.st_mode & 0777, 0700u);
  std::vector<uint8_t> FRecord;
  ASSERT_TRUE(Client().DoCommand(EntryRequest(FHome + u"\\作业\\notes.txt"), FRecord));
  ASSERT_EQ(FRecord.size(), kFindDataSize);
  // The listing record carries the mode in dwReserved0, combined with kRecordModeMark so a client
  // can tell a mode apart from an unset field.
  EXPECT_EQ(DecodeFindData(FRecord.data()).dwReserved0, kRecordModeMark | 0700u);
  Send(SetModeRequest(0644, FHome + u"\\作业\\notes.txt"));
  ASSERT_EQ(::stat((FServer.Storage() / FNotes).c_str(), &FStat), 0);
  EXPECT_EQ(FStat.st_mode & 0777, 0600u);

  // Every one of these must be refused: an unreadable time, a mode that is not octal, a mode on a
  // folder, a missing file, the read-only share, and another student's home.
  for (const std::u16string& FRefused : {
           u"SETTIME 12x " + FHome + u"\\作业\\notes.txt",     // not a number
           u"SETMODE 9 " + FHome + u"\\作业\\notes.txt",       // not octal
           SetModeRequest(0755, FHome + u"\\作业"),            // a folder has no such bit
           SetTimeRequest(kTime, FHome + u"\\missing"),        // no such file
           SetTimeRequest(kTime, u"\\share\\一年级一班"),      // the share is read-only
           SetTimeRequest(kTime, u"\\home\\一年级一班\\李四"), // another student's home
       })
    Refused(FRefused);

  TStringList FSpace;
  ASSERT_TRUE(Client().DoCommand(SpaceRequest(FHome), FSpace));
  ASSERT_EQ(FSpace.size(), 1u);
  // SPACE answers with one line holding two numbers separated by a space: total, then free, with
  // free never above total.
  const auto [FTotal, FFree] = SplitText(FSpace[0], u' ');
  EXPECT_GT(std::stoll(Utf16ToUtf8(FTotal)), 0);
  EXPECT_LE(std::stoll(Utf16ToUtf8(FFree)), std::stoll(Utf16ToUtf8(FTotal)));
  EXPECT_FALSE(Client().DoCommand(SpaceRequest(u"\\home\\一年级一班\\李四"), FSpace))
      << "no session of that student here";
}

TEST_F(ServerTest, SharedSpaceAndPathsOutsideTheStorageAreRefused) {
  // The share is readable but every change to it is refused; at the end its file must be unchanged
  // and no new folder may appear.
  const std::u16string FShare = u"\\share\\一年级一班\\\\课程表.txt";
  const std::string FBefore = Stored("share/一年级一班/课程表.txt");
  TMemoryStream FStream;
  ASSERT_TRUE(Client().GetFile(FStream, FShare));
  EXPECT_FALSE(Put(FShare, "overwritten")); // the refusal is told
  Refused(DeleteRequest(FShare));
  Refused(MoveRequest(FShare, std::u16string(kHome) + u"\\\\x"));
  Refused(MkdirRequest(u"\\share\\一年级一班\\\\d"));
  // The student's own home root cannot be deleted, though entries inside it can.
  Refused(DeleteRequest(kHome));
  // A path that climbs above the storage with ".." must not create anything in the server's folder
  // or in its parent.
  Refused(MkdirRequest(u"\\home\\..\\..\\escaped"));
  EXPECT_EQ(Stored("share/一年级一班/课程表.txt"), FBefore);
  EXPECT_FALSE(Exists("share/一年级一班/d"));
  EXPECT_TRUE(Exists("home/一年级一班/张三"));
  EXPECT_FALSE(std::filesystem::exists(FServer.Folder() / "escaped"));
  EXPECT_FALSE(std::filesystem::exists(FServer.Folder().parent_path() / "escaped"));
  // The account database lies in the server's folder next to the storage; no ".." route reaches
  // it, from the top or from within a home.
  EXPECT_FALSE(Client().GetFile(FStream, u"\\home\\..\\accounts.db"));
  EXPECT_FALSE(Client().GetFile(FStream, u"\\home\\一年级一班\\张三\\..\\..\\..\\accounts.db"));
}

// A checked save is stored only while the file is the version it names ("new": no file), and a
// refused one names what the server holds instead.
TEST_F(ServerTest, CheckedSavesCompareTheVersionTheyReplace) {
  const std::u16string FFile = std::u16string(kHome) + u"\\作业\\checked.txt";
  // Returns the result and the confirmed version. When aNow is given, it receives the parsed
  // refusal: outer empty when nothing could be parsed, inner empty when the server holds no file.
  const auto FPut = [&](const std::optional<TPutCondition>& aIf, const std::string& aContent,
                        std::optional<std::optional<TServerVersion>>* aNow = nullptr) {
    TMemoryStream FStream(std::vector<uint8_t>(aContent.begin(), aContent.end()));
    TYunClient FClient = Client(true);
    const size_t FBefore = LogLines();
    const TCommandResult FResult = FClient.Put(FStream, FFile, aIf);
    WaitForLogLines(FBefore + 1);
    if (aNow) *aNow = ParseChangedRefusal(FClient.RefusalText());
    return std::pair(FResult, ParseConfirmation(FClient.ConfirmationLine()));
  };
  // An empty condition means "new": the save succeeds only because no file exists yet, and the
  // same condition is refused once the file exists.
  const auto [FMade, FFirst] = FPut(TPutCondition{}, "first");
  ASSERT_EQ(FMade, TCommandResult::Done);
  ASSERT_TRUE(FFirst);
  std::optional<std::optional<TServerVersion>> FNow;
  EXPECT_EQ(FPut(TPutCondition{}, "not new", &FNow).first, TCommandResult::Changed);
  EXPECT_EQ(FNow, std::optional(FFirst)) << "the refusal names the version stored";
  // Conditioned on the first version, the save succeeds; reusing that stale version afterwards is
  // refused and names the second version.
  const auto [FReplaced, FSecond] = FPut(TPutCondition{FFirst}, "second, longer");
  ASSERT_EQ(FReplaced, TCommandResult::Done);
  EXPECT_EQ(FPut(TPutCondition{FFirst}, "stale", &FNow).first, TCommandResult::Changed);
  EXPECT_EQ(FNow, std::optional(FSecond));
  EXPECT_EQ(Stored("home/一年级一班/张三/作业/checked.txt"), "second, longer");
  Send(DeleteRequest(FFile));
  EXPECT_EQ(FPut(TPutCondition{FSecond}, "gone", &FNow).first, TCommandResult::Changed);
  // With the file deleted the refusal is parsed but names no version, shown by an engaged outer
  // optional whose inner value is empty.
  EXPECT_EQ(FNow, std::optional<std::optional<TServerVersion>>(std::in_place)) << "no file: none";
  EXPECT_FALSE(Exists("home/一年级一班/张三/作业/checked.txt"));
  // A raw PUTIF whose condition text cannot be parsed, sent with a well-formed counted body.
  EXPECT_NE(TRawPeer::Exchange(FServer.Port(), "PUTIF 12:x " + Utf16ToUtf8(FFile), "127.0.0.1",
                               test::CountedBlock("bad"))
                .find("refused (malformed)"),
            std::string::npos)
      << "a condition that cannot be read is refused";
}

// The check is made when the upload is put in place, not when it starts: a save that lands
// elsewhere during a slow upload is never replaced unseen.
TEST_F(ServerTest, CheckedSavesCompareWhenTheUploadEnds) {
  const std::u16string FFile = std::u16string(kHome) + u"\\slow.txt";
  TMemoryStream FOriginal(std::vector<uint8_t>{'v', '1'});
  TYunClient FFirst = Client(true);
  ASSERT_EQ(FFirst.Put(FOriginal, FFile), TCommandResult::Done);
  const auto FBase = ParseConfirmation(FFirst.ConfirmationLine());
  ASSERT_TRUE(FBase);
  const std::string FContent(100000, 'a');
  // A raw peer starts a conditional PUT that names the first version and sends only part of the
  // body, leaving the upload open.
  TRawPeer FSlow(FServer.Port());
  ASSERT_TRUE(FSlow.Send(TRawPeer::SessionLine(FServer.Port()) + "PUTIF " +
                         ConditionText(TPutCondition{FBase}) + " " + Utf16ToUtf8(FFile) + "\r\n" +
                         test::CountedBlock(FContent).substr(0, 50000)));
  // While the slow upload is still open, another client saves the same file; the slow one's
  // condition is now stale.
  ASSERT_TRUE(Put(FFile, "saved elsewhere meanwhile"));
  // The first send carried 50000 bytes of the counted block, four of them its head, so the content
  // resumes at offset 49996.
  ASSERT_TRUE(FSlow.Send(FContent.substr(50000 - 4)));
  // The refusal names the version that replaced it: 25 is the size of "saved elsewhere meanwhile".
  EXPECT_NE(FSlow.ReceiveAll().find("refused (changed) 25 "), std::string::npos);
  EXPECT_EQ(Stored("home/一年级一班/张三/slow.txt"), "saved elsewhere meanwhile");
}

// Part of a file with the version it belongs to: the same version a PUT confirms and a listing
// gives, the bytes cut at the file's end, and the same refusals as a GET.
TEST_F(ServerTest, RangesCarryTheirBytesAndTheFilesVersion) {
  std::string FContent(300000, '\0');
  for (size_t i = 0; i < FContent.size(); ++i)
    FContent[i] = static_cast<char>(i * 7 + i / 251);
  const std::u16string FFile = std::u16string(kHome) + u"\\作业\\大 文件.bin";
  TMemoryStream FStream(std::vector<uint8_t>(FContent.begin(), FContent.end()));
  TYunClient FPutter = Client(true);
  ASSERT_TRUE(FPutter.PutFile(FStream, FFile));
  const auto FStored = ParseConfirmation(FPutter.ConfirmationLine());
  ASSERT_TRUE(FStored);
  struct TCase {
    int64_t FOffset, FLength;
    size_t FBytes; // what comes back
  };
  // The file is 300000 bytes. At offset 299000 only 1000 bytes remain out of 4096 asked; at the
  // end or far beyond it, zero bytes come back and the read still counts as done.
  for (const TCase FCase :
       {TCase{0, 4096, 4096}, TCase{123457, 1, 1}, TCase{299000, 4096, 1000}, TCase{300000, 10, 0},
        TCase{1 << 30, 10, 0}, TCase{0, kMaxRangeLength, 300000}}) {
    TYunClient FClient = Client();
    std::string FBytes;
    TRangeReply FReply;
    ASSERT_EQ(
        GetRange(FClient, {FFile, FCase.FOffset, FCase.FLength, FStored}, Into(FBytes), FReply),
        TRangeResult::Done)
        << FCase.FOffset;
    // Every range reply carries the same version the PUT confirmed, so pieces read separately can
    // be known to belong to one file.
    EXPECT_EQ(FReply.FVersion, *FStored);
    ASSERT_EQ(FBytes.size(), FCase.FBytes) << FCase.FOffset;
    EXPECT_EQ(FReply.FLength, static_cast<int64_t>(FCase.FBytes));
    if (FCase.FBytes > 0) {
      EXPECT_EQ(FBytes, FContent.substr(static_cast<size_t>(FCase.FOffset), FCase.FBytes));
    }
  }
  // A client that holds other bytes of another version hears so before any byte is taken.
  TServerVersion FOlder = *FStored;
  // Differs from the stored version only in size, which is enough for the server to treat it as
  // another version.
  FOlder.FSize -= 1;
  std::string FBytes;
  TRangeReply FReply;
  TYunClient FClient = Client();
  // OtherVersion comes back with the current version and no bytes, so the caller never mixes bytes
  // of two versions.
  EXPECT_EQ(GetRange(FClient, {FFile, 0, 4096, FOlder}, Into(FBytes), FReply),
            TRangeResult::OtherVersion);
  EXPECT_EQ(FReply.FVersion, *FStored);
  EXPECT_EQ(FBytes, "");
  // Malformed numbers, a negative or zero length, a doubled space, a length over the bound, a
  // missing file and a ".." path. A line ending in a space gets the test file's path appended.
  for (const std::string FLine :
       {"GETRANGE -1 10 ", "GETRANGE 0 0 ", "GETRANGE x 10 ", "GETRANGE 0 16777217 ",
        "GETRANGE 1x 10 ", "GETRANGE +1 10 ", "GETRANGE 0 10x ", "GETRANGE 0x1 10 ",
        "GETRANGE 99999999999999999999 10 ", "GETRANGE 0  10 ",
        "GETRANGE 0 10 \\home\\一年级一班\\张三\\无此文件",
        "GETRANGE 0 10 \\home\\..\\accounts.db"}) {
    TRawPeer FPeer(FServer.Port());
    FPeer.Send(TRawPeer::SessionLine(FServer.Port()) + FLine +
               (FLine.back() == ' ' ? Utf16ToUtf8(FFile) : "") + "\r\n");
    TPeerEnd FEnd = TPeerEnd::TimedOut;
    // Each malformed request gets no reply bytes at all; the server just closes the connection.
    EXPECT_EQ(FPeer.Receive(100, 10000, &FEnd), "") << FLine;
    EXPECT_EQ(FEnd, TPeerEnd::Closed) << FLine;
  }
  // Another address has no session: refused like a GET.
  TYunClient FStranger(u"127.0.0.1", FServer.Port(), 10000);
  FStranger.LeaveFrom("127.0.0.9");
  EXPECT_EQ(GetRange(FStranger, {FFile, 0, 10, {}}, Into(FBytes), FReply), TRangeResult::Failed);
}

TEST_F(ServerTest, BrokenUploadNeverReplacesTheStoredFile) {
  const std::string FBefore = Stored("home/一年级一班/张三/欢迎使用.txt");
  const size_t FLines = LogLines();
  {
    // The peer is in its own block so that its destructor closes the connection, breaking off the
    // PUT before the server has a whole body.
    TRawPeer FPeer(FServer.Port());
    FPeer.Send(TRawPeer::SessionLine(FServer.Port()) +
               "PUT \\home\\一年级一班\\张三\\\\欢迎使用.txt\r\n" + std::string("\0\0\x03\xE8", 4) +
               std::string(600, 'x'));
  }
  // The server logs the broken request once it has dealt with it, so the checks below run after
  // any cleanup.
  WaitForLogLines(FLines + 1);
  EXPECT_NE(FServer.Log().find("failed"), std::string::npos);
  EXPECT_EQ(Stored("home/一年级一班/张三/欢迎使用.txt"), FBefore);
  // The upload was written to a temporary name; nothing with that prefix may be left in the home.
  for (const auto& FEntry :
       std::filesystem::directory_iterator(FServer.Storage() / "home/一年级一班/张三"))
    EXPECT_FALSE(FEntry.path().filename().string().starts_with(".zelvo-upload-"));
}

TEST_F(ServerTest, OversizedRequestLineIsRefused) {
  TRawPeer FPeer(FServer.Port());
  // A request line of 70 KiB with no line end; the server closes the connection without replying.
  FPeer.Send("GET " + std::string(70 * 1024, 'a'));
  TPeerEnd FEnd{};
  EXPECT_EQ(FPeer.ReceiveAll(10000, &FEnd), "");
  EXPECT_EQ(FEnd, TPeerEnd::Closed);
  // The server still serves other clients after dropping the oversized one.
  EXPECT_EQ(Text(GlistRequest()).size(), 3u);
}

TEST_F(ServerTest, FilesOfTwoGibibytesGoWithoutACount) {
  // The file is grown to exactly 2 GiB without writing its bytes, so the test needs no real 2 GiB
  // of data.
  std::filesystem::resize_file(FServer.Storage() / "home/一年级一班/张三/作业/notes.txt",
                               0x80000000LL);
  TRawPeer FPeer(FServer.Port());
  FPeer.Send(TRawPeer::SessionLine(FServer.Port()) +
             "GET \\home\\一年级一班\\张三\\\\作业\\notes.txt\r\n");
  // Where a smaller file's reply would start with its byte count, all four bytes are 0xFF.
  EXPECT_EQ(FPeer.Receive(4), std::string(4, '\xFF'));
}

TEST_F(ServerTest, ConcurrentGetAndPutNeverServeATornFile) {
  const std::u16string FPath = std::u16string(kHome) + u"\\\\torn.bin";
  // Two versions of different sizes, so a torn read would show a length or content matching
  // neither.
  const std::string FVersions[] = {std::string(300000, 'a'), std::string(500000, 'b')};
  ASSERT_TRUE(Put(FPath, FVersions[0]));
  std::atomic<bool> FStop = false;
  // The writer alternates the two versions with i % 2 and stops after 40 uploads or when told to.
  std::thread FWriter([&] {
    for (int i = 0; i < 40 && !FStop; ++i) {
      TMemoryStream FStream(std::vector<uint8_t>(FVersions[i % 2].begin(), FVersions[i % 2].end()));
      Client().PutFile(FStream, FPath);
    }
  });
  int FReads = 0;
  for (; FReads < 40; ++FReads) {
    TMemoryStream FStream;
    ASSERT_TRUE(Client().GetFile(FStream, FPath));
    const std::string FText = FStream.Text();
    // Each read must equal one whole version, never a mix of an old and a new one.
    EXPECT_TRUE(FText == FVersions[0] || FText == FVersions[1]) << "size " << FText.size();
  }
  // Stop is set before join so that a writer still looping ends early instead of finishing all its
  // uploads.
  FStop = true;
  FWriter.join();
}

TEST(ServerLimitsTest, StalledClientsBlockNobodyAndTimeOut) {
  // Idle connections are closed after 3000 ms, and up to eight connections are allowed.
  TServerProcess FServer({.FIdleTimeOutMs = 3000, .FMaxConnections = 8});
  std::vector<std::unique_ptr<TRawPeer>> FStalled;
  for (int i = 0; i < 4; ++i)
    FStalled.push_back(std::make_unique<TRawPeer>(FServer.Port()));
  // One stalled peer begins a PUT and sends no body; the other three send nothing at all.
  FStalled[0]->Send("PUT \\home\\一年级一班\\张三\\\\slow\r\n" + std::string("\0\0\x10\0", 4));
  TStringList FClasses;
  const auto FStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(TYunClient(u"127.0.0.1", FServer.Port(), 5000).DoCommand(GlistRequest(), FClasses));
  EXPECT_EQ(FClasses.size(), 3u);
  // Under 2000 ms, which is less than the idle timeout, so the answer cannot have waited for the
  // stalled peers to be dropped.
  EXPECT_LT(std::chrono::steady_clock::now() - FStart, 2000ms) << "not held up by the stalled ones";
  for (auto& FPeer : FStalled) {
    TPeerEnd FEnd{};
    // Each stalled peer gets no data and then a close, once the idle timeout passes.
    EXPECT_EQ(FPeer->ReceiveAll(10000, &FEnd), "");
    EXPECT_EQ(FEnd, TPeerEnd::Closed) << "the server closes idle connections";
  }
}

TEST(ServerLimitsTest, ConnectionsPastTheBoundAreClosed) {
  TServerProcess FServer({.FMaxConnections = 2});
  TRawPeer FFirst(FServer.Port());
  TRawPeer FSecond(FServer.Port());
  TRawPeer FThird(FServer.Port());
  TPeerEnd FEnd{};
  // Two connections fill the bound; the third is closed by the server without any reply.
  EXPECT_EQ(FThird.ReceiveAll(5000, &FEnd), "");
  EXPECT_EQ(FEnd, TPeerEnd::Closed);
}

TEST(ServerToolTest, AddUserReadsThePasswordAndChecksNames) {
  TServerProcess FServer({.FDemo = false});
  const std::string FFolder = FServer.Folder().string();
  std::string FOutput;
  // The tool reads the password from the first line of standard input; the second line is left
  // unread. RunTool returns the exit status.
  EXPECT_EQ(TServerProcess::RunTool("add-user '" + FFolder + "' 三班 小明 2>&1",
                                    "secret one\nignored\n", &FOutput),
            0);
  EXPECT_EQ(FOutput, "class 三班 does not exist yet: it is created\nadded 三班 小明\n");
  // An existing student is never reset by a slip: that takes --reset or set-password.
  EXPECT_EQ(TServerProcess::RunTool("add-user '" + FFolder + "' 三班 小明 2>&1", "second one\n",
                                    &FOutput),
            1);
  EXPECT_NE(FOutput.find("exists already; nothing changed (add-user --reset"), std::string::npos)
      << FOutput;
  EXPECT_EQ(TServerProcess::RunTool("add-user --reset '" + FFolder + "' 三班 小明 2>&1",
                                    "second one\n", &FOutput),
            0);
  EXPECT_EQ(FOutput, "password of 三班 小明 changed; their sessions end\n");
  // set-password for a student that does not exist exits with 1.
  EXPECT_EQ(TServerProcess::RunTool("set-password '" + FFolder + "' 三班 无名 2>&1",
                                    "long enough\n", &FOutput),
            1);
  // Refused: a short password, a class name with a parenthesis, ".." as a name, a name with a
  // space, and an empty password.
  EXPECT_NE(TServerProcess::RunTool("add-user '" + FFolder + "' 三班 小红", "short\n"), 0);
  EXPECT_NE(TServerProcess::RunTool("add-user '" + FFolder + "' 'a(b' x", "long enough\n"), 0);
  EXPECT_NE(TServerProcess::RunTool("add-user '" + FFolder + "' c '..'", "long enough\n"), 0);
  EXPECT_NE(TServerProcess::RunTool("add-user '" + FFolder + "' c 'x y'", "long enough\n"), 0);
  EXPECT_NE(TServerProcess::RunTool("add-user '" + FFolder + "' c u", "\n"), 0);
  TStringList FLines;
  // The student can log in with the password from the reset, not the first one.
  ASSERT_TRUE(TYunClient(u"127.0.0.1", FServer.Port(), 10000)
                  .DoCommand(LoginRequest(u"三班", u"小明", u"second one"), FLines));
  // five, CONFIRMS, RANGES, PUTIF, TRASH, ATTRS, CHGPSW2, SESSION, KEEP
  EXPECT_EQ(FLines.size(), 13u);
  ASSERT_TRUE(TYunClient(u"127.0.0.1", FServer.Port(), 10000).DoCommand(GlistRequest(), FLines));
  EXPECT_EQ(FLines, TStringList{u"三班"});
  // The stored account data must not hold the password text, and holds an argon2id hash string
  // instead.
  const std::string FDatabase = test::TTempDir::ReadPath(FServer.Folder() / "accounts.db");
  EXPECT_EQ(FDatabase.find("second one"), std::string::npos) << "no password in clear";
  EXPECT_NE(FDatabase.find("$argon2id$"), std::string::npos);
}

// While it serves: a list of the students, and a removed student who can no longer get in,
// whose session ends and whose files stay unless the administrator asks.
TEST(ServerToolTest, ListAndRemoveStudentsWhileServing) {
  TServerProcess FServer;
  const std::string FFolder = "'" + FServer.Folder().string() + "'";
  std::string FOutput;
  // list-users prints one "class student" line per student; a class that does not exist gives a
  // nonzero exit.
  ASSERT_EQ(TServerProcess::RunTool("list-users " + FFolder + " 一年级二班", "", &FOutput), 0);
  EXPECT_EQ(FOutput, "一年级二班 赵六\n一年级二班 孙七\n");
  ASSERT_EQ(TServerProcess::RunTool("list-users " + FFolder, "", &FOutput), 0);
  EXPECT_TRUE(FOutput.starts_with("一年级一班 张三\n一年级一班 李四\n")) << FOutput;
  EXPECT_NE(TServerProcess::RunTool("list-users " + FFolder + " 无此班"), 0);

  ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "张三"));
  // Each call builds a client with the session token read back at that moment, so it shows whether
  // the session is still accepted.
  const auto FGets = [&] {
    TMemoryStream FContent;
    return TYunClient(u"127.0.0.1", FServer.Port(), 10000, false, {},
                      test::SessionOf(FServer.Port()))
        .GetFile(FContent, std::u16string(kHome) + u"\\欢迎使用.txt");
  };
  ASSERT_TRUE(FGets());
  ASSERT_EQ(TServerProcess::RunTool("remove-user " + FFolder + " 一年级一班 张三", "", &FOutput),
            0);
  EXPECT_NE(FOutput.find("their files stay in "), std::string::npos) << FOutput;
  EXPECT_FALSE(test::LogIn(FServer.Port(), "一年级一班", "张三"));
  // The removal ends the session without a restart; WaitUntil polls until a GET fails.
  EXPECT_TRUE(test::WaitUntil([&] { return !FGets(); })) << "the session ends";
  const auto FHome = FServer.Storage() / "home/一年级一班/张三";
  EXPECT_TRUE(std::filesystem::exists(FHome / "欢迎使用.txt"));
  // Removing the same student again exits with 1.
  EXPECT_EQ(TServerProcess::RunTool("remove-user " + FFolder + " 一年级一班 张三"), 1);

  ASSERT_EQ(TServerProcess::RunTool("remove-user --delete-files " + FFolder + " 一年级一班 李四"),
            0);
  EXPECT_FALSE(std::filesystem::exists(FServer.Storage() / "home/一年级一班/李四"));
  // ".." as a student name is refused, and the first student's kept home is still there
  // afterwards.
  EXPECT_NE(TServerProcess::RunTool("remove-user --delete-files " + FFolder + " 一年级一班 '..'"),
            0);
  EXPECT_TRUE(std::filesystem::exists(FHome));
}

// A teacher's files reach the class without touching the data folder by hand: the class's
// students get them, they are the server's own files, and a half-copied file is never seen.
TEST(ServerToolTest, ShareAddPutsFilesInTheClassShare) {
  TServerProcess FServer;
  test::TTempDir FTeacher;
  std::filesystem::create_directories(FTeacher.Path() / "第三章/图");
  std::ofstream(FTeacher.Path() / "讲义.txt") << "第三章 讲义";
  std::ofstream(FTeacher.Path() / "第三章/图/1.txt") << "图一";
  // A source name containing a line break, which the tool skips and reports.
  std::ofstream(FTeacher.Path() / "第三章/line\nbreak") << "x";
  // The source handout is readable only by its owner, yet the copy must still be made and get the
  // server's own modes.
  std::filesystem::permissions(FTeacher.Path() / "讲义.txt", std::filesystem::perms::owner_read);
  const auto FStorage = FServer.Storage();
  // Run as root, the copies belong to whoever owns the storage folder, as the server's do.
  const bool FRoot = ::geteuid() == 0;
  if (FRoot) {
    // When run as root, the storage folder is given to another owner, and every copy must carry
    // that owner's uid.
    ASSERT_EQ(::chown(FStorage.c_str(), 65534, 65534), 0);
  }
  const std::string FFolder = "'" + FServer.Folder().string() + "'";
  const std::string FFrom = "'" + FTeacher.Path().string() + "/";
  std::string FOutput;
  ASSERT_EQ(TServerProcess::RunTool("share-add " + FFolder + " 一年级一班 " + FFrom + "讲义.txt' " +
                                        FFrom + "第三章' --to 课件/新 2>&1",
                                    "", &FOutput),
            0)
      << FOutput;
  EXPECT_NE(FOutput.find("copied "), std::string::npos) << FOutput;
  EXPECT_NE(FOutput.find("skipped "), std::string::npos) << "the name with a line break";

  ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "张三"));
  const auto FGet = [&](const std::u16string& aPath) {
    TMemoryStream FContent;
    EXPECT_TRUE(
        TYunClient(u"127.0.0.1", FServer.Port(), 10000, false, {}, test::SessionOf(FServer.Port()))
            .GetFile(FContent, aPath));
    return FContent.Text();
  };
  EXPECT_EQ(FGet(u"\\share\\一年级一班\\课件\\新\\讲义.txt"), "第三章 讲义");
  EXPECT_EQ(FGet(u"\\share\\一年级一班\\课件\\新\\第三章\\图\\1.txt"), "图一");
  const auto FShare = FStorage / "share/一年级一班/课件/新";
  // Files get 0600 and folders 0700, whatever the source modes were.
  for (const auto& [FPath, FMode] :
       {std::pair{FShare / "讲义.txt", 0600u}, std::pair{FShare / "第三章/图", 0700u},
        std::pair{FShare, 0700u}}) {
    struct stat FStat {};
    ASSERT_EQ(::stat(FPath.c_str(), &FStat), 0) << FPath;
    EXPECT_EQ(FStat.st_mode & 0777, FMode) << FPath;
    if (FRoot) {
      EXPECT_EQ(FStat.st_uid, 65534u) << FPath;
    }
  }
  // A newer handout replaces the old one.
  std::filesystem::permissions(FTeacher.Path() / "讲义.txt", std::filesystem::perms::owner_all);
  std::ofstream(FTeacher.Path() / "讲义.txt") << "改过的讲义";
  ASSERT_EQ(TServerProcess::RunTool("share-add " + FFolder + " 一年级一班 " + FFrom +
                                        "讲义.txt' --to 课件/新",
                                    "", &FOutput),
            0);
  EXPECT_TRUE(FOutput.starts_with("replaced ")) << FOutput;
  EXPECT_EQ(FGet(u"\\share\\一年级一班\\课件\\新\\讲义.txt"), "改过的讲义");
  // No temporary copy with the tool's prefix may remain after a replacement.
  for (const auto& FEntry : std::filesystem::directory_iterator(FShare))
    EXPECT_FALSE(FEntry.path().filename().string().starts_with(".zelvo")) << FEntry.path();

  // Refused with exit 1: an unknown class, a missing source, a target that climbs out with "..",
  // and an absolute target.
  for (const std::string& FBad :
       {" 无此班 " + FFrom + "讲义.txt'", " 一年级一班 " + FFrom + "无.txt'",
        " 一年级一班 " + FFrom + "讲义.txt' --to ../../home",
        " 一年级一班 " + FFrom + "讲义.txt' --to /tmp"})
    EXPECT_EQ(TServerProcess::RunTool("share-add " + FFolder + FBad), 1) << FBad;
  EXPECT_FALSE(std::filesystem::exists(FStorage / "home/讲义.txt"));
}

// share-add run as root must not become a way to read or write any file: links among the sources
// are skipped and said, a link inside the share stops the copy before anything is written
// through it, a loop is never followed, a failed file leaves no partial copy, and the names it
// prints hold no raw control bytes.
TEST(ServerToolTest, ShareAddNeverFollowsLinks) {
  namespace fs = std::filesystem;
  TServerProcess FServer;
  test::TTempDir FTeacher;
  test::TTempDir FOutside;
  const fs::path FFrom = FTeacher.Path() / "第四章";
  fs::create_directories(FFrom / "图");
  std::ofstream(FFrom / "讲义.txt") << "讲义";
  std::ofstream(FFrom / "图/1.txt") << "图一";
  // A name holding an escape byte, which the tool's output must print escaped, never raw.
  std::ofstream(FFrom / "a\x1B[31mred") << "x";
  std::ofstream(FOutside.Path() / "secret.txt") << "secret";
  // Links among the sources: to a file outside, to a folder outside, and a loop back to a parent.
  fs::create_symlink(FOutside.Path() / "secret.txt", FFrom / "shadow");
  fs::create_directory_symlink(FOutside.Path(), FFrom / "外面");
  fs::create_directory_symlink("..", FFrom / "图/loop");
  const fs::path FShare = FServer.Storage() / "share/一年级一班";
  // Links placed inside the share itself: a folder link leading outside, and a link standing where
  // a file is about to be copied.
  fs::create_directory_symlink(FOutside.Path(), FShare / "外");
  std::ofstream(FOutside.Path() / "victim.txt") << "victim";
  fs::create_symlink(FOutside.Path() / "victim.txt", FShare / "讲义.txt");
  const std::string FFolder = "'" + FServer.Folder().string() + "' 一年级一班 ";
  const auto Run = [&](const std::string& aArgs, std::string& aOutput) {
    return TServerProcess::RunTool("share-add " + FFolder + aArgs + " 2>&1", "", &aOutput);
  };

  std::string FOutput;
  EXPECT_EQ(Run("'" + FFrom.string() + "' --to 课件", FOutput), 0) << FOutput;
  // The raw escape byte is absent from the output and its escaped form "\x1B[31mred" is present.
  EXPECT_EQ(FOutput.find('\x1B'), std::string::npos) << FOutput;
  EXPECT_NE(FOutput.find("\\x1B[31mred"), std::string::npos) << FOutput;
  for (const char* FLink : {"shadow: a symbolic link", "外面: a symbolic link", "loop: a symbolic"})
    EXPECT_NE(FOutput.find(FLink), std::string::npos) << FLink << '\n' << FOutput;
  EXPECT_EQ(test::TTempDir::ReadPath(FShare / "课件/第四章/讲义.txt"), "讲义");
  EXPECT_EQ(test::TTempDir::ReadPath(FShare / "课件/第四章/图/1.txt"), "图一");
  EXPECT_FALSE(fs::exists(fs::symlink_status(FShare / "课件/第四章/shadow")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(FShare / "课件/第四章/图/loop")));
  // A file that cannot be put in place (a folder holds its name) leaves no partial copy.
  fs::create_directories(FShare / "旧/讲义.txt");
  EXPECT_EQ(Run("'" + (FFrom / "讲义.txt").string() + "' --to 旧", FOutput), 1);
  EXPECT_NE(FOutput.find("partial copy was removed"), std::string::npos) << FOutput;
  for (const auto& FEntry : fs::recursive_directory_iterator(FShare))
    EXPECT_FALSE(FEntry.path().filename().string().starts_with(".zelvo")) << FEntry.path();

  // Through a link in the share: refused, nothing written outside.
  EXPECT_EQ(Run("'" + (FFrom / "讲义.txt").string() + "' --to 外/新", FOutput), 1);
  EXPECT_NE(FOutput.find("symbolic link"), std::string::npos) << FOutput;
  EXPECT_FALSE(fs::exists(FOutside.Path() / "新"));
  // A link in the share's place of a file is replaced, never written through.
  EXPECT_EQ(Run("'" + (FFrom / "讲义.txt").string() + "'", FOutput), 0) << FOutput;
  EXPECT_EQ(test::TTempDir::ReadPath(FOutside.Path() / "victim.txt"), "victim");
  EXPECT_FALSE(fs::is_symlink(FShare / "讲义.txt"));
  EXPECT_EQ(test::TTempDir::ReadPath(FShare / "讲义.txt"), "讲义");
  // A source that is itself a link is skipped too.
  EXPECT_EQ(Run("'" + (FFrom / "shadow").string() + "'", FOutput), 0) << FOutput;
  EXPECT_FALSE(fs::exists(FShare / "shadow"));
}

// A server taking over a data folder (another machine's, on a shared volume) while the first
// still serves it would remove that one's uploads under way and undo its saves.
TEST(ServerToolTest, OneDataFolderHasOneServerAtATime) {
  TServerProcess FServer;
  ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "张三"));
  const std::string FFolder = "'" + FServer.Folder().string() + "'";
  std::string FOutput;
  // A second serve on the same folder exits with 1 and names the running server's pid and
  // listening address.
  EXPECT_EQ(TServerProcess::RunTool("serve " + FFolder + " --port 0 2>&1", "", &FOutput), 1);
  EXPECT_NE(FOutput.find("is served already (pid " + std::to_string(FServer.Pid()) + " on "),
            std::string::npos)
      << FOutput;
  EXPECT_NE(FOutput.find("listening on 127.0.0.1:" + std::to_string(FServer.Port())),
            std::string::npos)
      << FOutput;

  // The server is killed, not stopped cleanly, and a half-written upload file is left behind as a
  // crash would leave it.
  FServer.Kill();
  const auto FLeftover = FServer.Storage() / "home/一年级一班/张三/.zelvo-upload-cut";
  std::ofstream(FLeftover) << "half";
  // Start clears leftover upload files before serving.
  FServer.Start();
  EXPECT_FALSE(std::filesystem::exists(FLeftover));
  // The student's session outlived the process: no second login.
  TMemoryStream FContent;
  // The session token read back before the kill still works after the restart, so sessions persist
  // across processes.
  EXPECT_TRUE(
      TYunClient(u"127.0.0.1", FServer.Port(), 10000, false, {}, test::SessionOf(FServer.Port()))
          .GetFile(FContent, u"\\home\\一年级一班\\张三\\欢迎使用.txt"));
  EXPECT_GT(FContent.GetSize(), 0);
}

} // namespace
} // namespace zelvo
