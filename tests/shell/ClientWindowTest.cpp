// The login window on Qt's offscreen platform, against real servers and real drive mounts under
// a private home folder.
#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/Globals.h"
#include "drive/FileSystem.h"
#include "platform/Locale.h"
#include "protocol/WireFormat.h"
#include "shell/ClientMain.h"
#include "shell/FirstRun.h"
#include "shell/RunOnceUnit.h"
#include "shell/Settings.h"
#include "shell/SignalExit.h"
#include "shell/TrashDialog.h"
#include "tests/support/BrokenServer.h"
#include "tests/support/FakeServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace zelvo;

namespace {

// Records what the window asks of the desktop instead of showing or doing it.
class TFakeDesktop final : public TDesktop {
public:
  // Appends each message text to FMessages, so a test compares the dialogs the window would have
  // shown, in order.
  void ShowMessage(QWidget*, const QString& aText) override { FMessages << aText; }
  // Fills the request with FAnswer and reports FAccept, so a test sets both before Button1Click to
  // script the whole password dialog.
  bool AskPasswordChange(QWidget*, TPasswordChange& aChange) override {
    aChange = FAnswer;
    return FAccept;
  }
  // Records the path, then calls aFailed only when FNoFileManager is set, which plays a desktop
  // with no file manager; an empty callback is skipped.
  void OpenFolder(const QString& aPath, std::function<void()> aFailed) override {
    FOpened << aPath;
    if (FNoFileManager && aFailed) aFailed();
  }
  // Keeps every clock request in FClock and refuses it, so the login has to go on without setting
  // the time.
  bool SetLocalTime(const SYSTEMTIME& aTime) override {
    FClock.push_back(aTime);
    return false; // as for a user without the right
  }
  // Records the value the prompt was opened with; a cancelled prompt hands aCurrent back
  // unchanged, otherwise FServerAnswer.
  QString AskServerHosts(QWidget*, const QString& aCurrent) override {
    FPrompts << aCurrent;
    return FCancelPrompt ? aCurrent : FServerAnswer;
  }
  // Tests set FTray false to force the window-line path instead of balloons.
  bool HasSystemTray() const override { return FTray; }
  void ShowTrayMessage(QSystemTrayIcon*, const QString& aText) override { FTrayMessages << aText; }
  // Records the question and answers with FQuitNow: true means quit now, false means wait.
  bool AskQuitNow(QWidget*, const QString& aText) override {
    FQuitQuestions << aText;
    return FQuitNow;
  }
  // Recorded calls and scripted answers; the defaults have a tray and a file manager, and accept
  // quitting and the password change.
  QStringList FQuitQuestions;
  bool FQuitNow = true;
  QStringList FTrayMessages;
  bool FTray = true;
  QStringList FPrompts;
  QString FServerAnswer;
  bool FCancelPrompt = false;
  QStringList FMessages;
  QStringList FOpened;
  bool FNoFileManager = false;
  std::vector<SYSTEMTIME> FClock;
  TPasswordChange FAnswer;
  bool FAccept = true;
};

// A path counts as serving only when statfs succeeds and reports this one filesystem type; a
// missing path or an unmounted folder gives false.
bool Serving(const std::filesystem::path& aPath) {
  struct statfs FStat {};
  return ::statfs(aPath.c_str(), &FStat) == 0 && FStat.f_type == 0x65735546;
}

} // namespace

// Each slot runs with the server process and home folder made by init, and cleanup detaches both
// mounts whatever the slot left behind.
class ClientWindowTest : public QObject {
  Q_OBJECT

private:
  // Replaced by Prepare and by the setup tests; the home it held before is dropped at that point.
  std::unique_ptr<test::TTempDir> FHome;
  std::unique_ptr<test::TServerProcess> FServer;

  // The mount point for a letter, e.g. 'Z' gives <home>/Zelvo/Z.
  std::filesystem::path Drive(char aLetter) const {
    return FHome->Path() / "Zelvo" / std::string(1, aLetter);
  }
  // A home folder with setup.ini naming aHosts, and a fresh run.
  void Prepare(const std::string& aHosts, uint16_t aPort) {
    // A new temp folder on every call, so a test that calls Prepare again replaces the home that
    // init made.
    FHome = std::make_unique<test::TTempDir>();
    // aHosts may list several hosts joined by '|'; SysInited=1 is what a finished first-run setup
    // leaves, as firstRunSetup checks.
    FHome->WriteFile("setup.ini", "[Setup]\nServerHost=" + aHosts +
                                      "\nServerPort=" + std::to_string(aPort) +
                                      "\nClientTimeOut=5000\nSysInited=1\n");
    // The HomeDir global and HOME both point at the temp folder, so the program's globals and
    // anything that reads HOME agree.
    HomeDir = FHome->Text();
    qputenv("HOME", FHome->Path().string().c_str());
    // Reset because tests that quit leave ExitRequested set.
    ExitRequested = false;
  }
  // Both drives serving, or both gone, within the usual deadline.
  bool DrivesUp() const {
    // Both letters must pass together; a test that needs only Z uses Serving directly.
    return test::WaitUntil([&] { return Serving(Drive('Z')) && Serving(Drive('Y')); });
  }
  bool DrivesDown() const {
    return test::WaitUntil([&] { return !Serving(Drive('Z')) && !Serving(Drive('Y')); });
  }
  static int IndexOf(QComboBox* aBox, const QString& aPrefix) {
    for (int i = 0; i < aBox->count(); ++i)
      if (aBox->itemText(i).startsWith(aPrefix)) return i;
    return -1;
  }
  // The class list fills from the servers after construction, so this polls until the entry
  // exists, then selects it and calls GroupBoxChange itself to load that class's names.
  void Choose(TClientFrm& aForm, const QString& aClass) {
    QTRY_VERIFY(IndexOf(aForm.GroupBox, aClass) >= 0);
    aForm.GroupBox->setCurrentIndex(IndexOf(aForm.GroupBox, aClass));
    aForm.GroupBoxChange();
  }
  // Logs in with the demo server's sample class and name, then presses 登陆.
  void LogIn(TClientFrm& aForm, const QString& aPassword) {
    Choose(aForm, QStringLiteral("一年级一班"));
    aForm.NameBox->setEditText(QStringLiteral("张三"));
    aForm.PasswordEdit->setText(aPassword);
    aForm.Button2Click();
  }

private slots:
  void init() {
    FServer = std::make_unique<test::TServerProcess>();
    Prepare("127.0.0.1", FServer->Port());
  }
  // MNT_DETACH takes a mount away even while busy; a letter that was never mounted just fails, and
  // that result is ignored. The server stops only after the mounts are gone.
  void cleanup() {
    for (char FLetter : {'Y', 'Z'})
      ::umount2(Drive(FLetter).c_str(), MNT_DETACH);
    FServer.reset();
  }

  // Geometry, texts and the starting state are fixed; the password-change button is disabled until
  // login.
  void layout() {
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    QCOMPARE(FForm.windowTitle(), QStringLiteral("Zelvo云盘校园版客户端V1.2"));
    QCOMPARE(FForm.size(), QSize(419, 218));
    QCOMPARE(FForm.GroupBox->geometry(), QRect(168, 21, 211, 21));
    QCOMPARE(FForm.Button2->geometry(), QRect(216, 152, 75, 25));
    QCOMPARE(FForm.Button2->text(), QStringLiteral("登陆"));
    QVERIFY(!FForm.Button1->isEnabled());
    QCOMPARE(FForm.TrayIcon1->toolTip(), QStringLiteral("Zelvo云盘"));
    QCOMPARE(FForm.NameBox->maxVisibleItems(), 15);
    QCOMPARE(FForm.PasswordEdit->echoMode(), QLineEdit::Password);
    // The three demo classes arrive asynchronously, and none is selected afterwards.
    QTRY_COMPARE(FForm.GroupBox->count(), 3);
    QCOMPARE(FForm.GroupBox->currentIndex(), -1);
  }

  void classBoxFromTwoServers() {
    test::TServerProcess FSecond(
        {.FDemo = false, .FListen = "127.0.0.2", .FPort = FServer->Port()});
    // add-user takes the storage folder, class and name; the password comes on stdin.
    test::TServerProcess::RunTool("add-user '" + FSecond.Folder().string() + "' 一年级一班 外校生",
                                  "password-1\n");
    // Prepare runs after the second server exists, so setup.ini names both hosts.
    Prepare("127.0.0.1|127.0.0.2", FServer->Port());
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    QTRY_COMPARE(FForm.GroupBox->count(), 4);
    QVERIFY(IndexOf(FForm.GroupBox, QStringLiteral("一年级一班(127.0.0.2)")) >= 0);
    Choose(FForm, QStringLiteral("一年级一班(127.0.0.2)"));
    // Choosing the suffixed entry switches CurrentServerHost, and the names then come from that
    // server only.
    QCOMPARE(QString::fromStdU16String(CurrentServerHost), QStringLiteral("127.0.0.2"));
    QCOMPARE(FForm.NameBox->count(), 1);
    QCOMPARE(FForm.NameBox->itemText(0), QStringLiteral("外校生"));
  }

  void choosingAClassSortsItsNames() {
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    // Text typed before a class is chosen must be cleared by the choice (checked at the end).
    FForm.NameBox->setEditText(QStringLiteral("typed"));
    Choose(FForm, QStringLiteral("一年级一班"));
    // The expected order is produced by the same SortTextLocale, so the check holds under any
    // locale.
    TStringList FExpected{u"张三", u"李四", u"王五"};
    SortTextLocale(FExpected);
    QCOMPARE(FForm.NameBox->count(), 3);
    for (int i = 0; i < 3; ++i)
      QCOMPARE(FForm.NameBox->itemText(i), QString::fromStdU16String(FExpected[size_t(i)]));
    QCOMPARE(FForm.NameBox->currentText(), QString());
  }

  // Any empty field gives the empty-field message before the server is asked; a single blank
  // counts as a password, reaches the server and is rejected as wrong.
  void loginChecks_data() {
    QTest::addColumn<QString>("aClass");
    QTest::addColumn<QString>("aName");
    QTest::addColumn<QString>("aPassword");
    QTest::addColumn<QString>("aMessage");
    QTest::newRow("no class") << ""
                              << "张三"
                              << "zelvo123"
                              << "班级、姓名或密码不能为空！";
    QTest::newRow("no name") << "一年级一班"
                             << ""
                             << "zelvo123"
                             << "班级、姓名或密码不能为空！";
    QTest::newRow("no password") << "一年级一班"
                                 << "张三"
                                 << ""
                                 << "班级、姓名或密码不能为空！";
    QTest::newRow("a blank is a password") << "一年级一班"
                                           << "张三"
                                           << " "
                                           << "班级、姓名或密码错误！";
    QTest::newRow("wrong password") << "一年级一班"
                                    << "张三"
                                    << "wrong"
                                    << "班级、姓名或密码错误！";
  }
  void loginChecks() {
    QFETCH(QString, aClass);
    QFETCH(QString, aName);
    QFETCH(QString, aPassword);
    QFETCH(QString, aMessage);
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    // An empty class skips Choose, leaving the class box unselected.
    if (!aClass.isEmpty()) Choose(FForm, aClass);
    FForm.NameBox->setEditText(aName);
    FForm.PasswordEdit->setText(aPassword);
    // Return in the password field must act like pressing 登陆.
    QTest::keyClick(FForm.PasswordEdit, Qt::Key_Return);
    // Exactly one message, which also proves no second dialog follows.
    QCOMPARE(FDesktop.FMessages, QStringList{aMessage});
    // A failed check leaves the form editable for another try.
    QVERIFY(FForm.GroupBox->isEnabled());
  }

  // A successful login hides the window, disables the class box and the login button, and enables
  // the password-change button.
  void rightPasswordStartsTheDrivesAndExitUnmountsThem() {
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    FForm.show();
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(FDesktop.FMessages.isEmpty());
    QVERIFY(!FForm.isVisible());
    QVERIFY(!FForm.GroupBox->isEnabled() && !FForm.Button2->isEnabled() &&
            FForm.Button1->isEnabled());
    // Drive Z is opened once, at its mount path.
    QCOMPARE(FDesktop.FOpened, QStringList{QString::fromStdString(Drive('Z').string())});
    // The server's time is handed to SetLocalTime exactly once; the fake refuses it and the login
    // still completes.
    QCOMPARE(FDesktop.FClock.size(), size_t(1));
    QVERIFY(FDesktop.FClock[0].wYear >= 2026);
    QVERIFY(DrivesUp());
    // The welcome file comes from the demo server's data.
    QVERIFY(std::filesystem::exists(Drive('Z') / "欢迎使用.txt"));
    FForm.close();
    QVERIFY(FForm.isHidden()); // the close box only hides
    // The tray click brings the window back and leaves the drives mounted; only Button3 (退出)
    // unmounts them.
    FForm.TrayIcon1Click();
    QVERIFY(FForm.isVisible());
    QVERIFY(Serving(Drive('Z')));
    FForm.Button3Click();
    QVERIFY(DrivesDown());
  }

  // No server answers: the window names them, 登陆 says so instead of the empty-field message,
  // and the list fills once a server answers again.
  void unreachableServersAreNamedUntilOneAnswers() {
    // ClosedPort yields a port nothing listens on, so both hosts fail.
    const uint16_t FPort = test::ClosedPort();
    Prepare("127.0.0.1|127.0.0.2", FPort);
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    QTRY_VERIFY(FForm.StatusLabel->text().contains(QStringLiteral("无法连接服务器：")));
    QVERIFY(FForm.StatusLabel->text().contains(QStringLiteral("127.0.0.1")));
    QVERIFY(FForm.StatusLabel->text().contains(QStringLiteral("127.0.0.2")));
    // Every field is empty here, yet the message is the unreachable one.
    FForm.Button2Click();
    QCOMPARE(FDesktop.FMessages.size(), 1);
    QVERIFY(FDesktop.FMessages[0].startsWith(QStringLiteral("无法连接服务器：")));
    test::TFakeServer FBack(
        [](test::TFakeConnection& aConnection) {
          if (aConnection.ReadLine().starts_with("GLIST"))
            aConnection.Send(test::Block("\xEF\xBB\xBF一年级一班"));
        },
        "127.0.0.2", FPort);
    // The longer timeout gives the window's retry time to reach the new server.
    QTRY_VERIFY_WITH_TIMEOUT(IndexOf(FForm.GroupBox, QStringLiteral("一年级一班")) >= 0, 15000);
    // Once any server answers, the unreachable note goes away.
    QTRY_VERIFY(FForm.StatusLabel->text().isEmpty());
  }

  // A LOGIN or ULIST reply past its bound (100 MB without a line end) is told as invalid, and
  // nothing starts.
  void oversizedRepliesAreToldAsInvalid() {
    using TBehaviour = test::TBrokenServer::TBehaviour;
    // Scripted behaviours of the broken server: two honest replies, then two huge ones.
    test::TBrokenServer FBroken(
        {{}, TBehaviour::Honest, TBehaviour::Honest, TBehaviour::HugeText, TBehaviour::HugeText});
    Prepare("127.0.0.1", FBroken.Port());
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    // Choosing the class asks for its names, and that reply is the first to be refused.
    Choose(FForm, QStringLiteral("c"));
    QCOMPARE(FDesktop.FMessages, QStringList{QStringLiteral("服务器回复无效")});
    FForm.NameBox->setEditText(QStringLiteral("u"));
    FForm.PasswordEdit->setText(QStringLiteral("secret"));
    // The login reply is refused too, so a second identical message follows and the form stays
    // enabled.
    FForm.Button2Click();
    QCOMPARE(FDesktop.FMessages,
             (QStringList{QStringLiteral("服务器回复无效"), QStringLiteral("服务器回复无效")}));
    QVERIFY(FForm.GroupBox->isEnabled());
  }

  // 退出 while a file is being written asks first: waiting keeps the drives, quitting ends them.
  void exitAsksWhileAFileIsBeingWritten() {
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(DrivesUp());
    // The descriptor stays open so the file counts as still being written when 退出 is pressed.
    const int FWriter = ::open((Drive('Z') / "报告.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    QVERIFY(FWriter >= 0);
    QCOMPARE(::write(FWriter, "half", 4), ssize_t(4));
    // Answer the question with 等待.
    FDesktop.FQuitNow = false;
    FForm.Button3Click();
    QCOMPARE(FDesktop.FQuitQuestions.size(), 1);
    // The question names the open file by its path on the drive.
    QVERIFY2(FDesktop.FQuitQuestions[0].contains(QStringLiteral("/报告.txt")),
             qPrintable(FDesktop.FQuitQuestions[0]));
    QVERIFY2(Serving(Drive('Z')), "waiting keeps the drives");
    ::close(FWriter); // the close sends it: nothing is left to ask about
    // Closing sends the file, so it drops out of UnsentOpens; the second 退出 then quits without
    // asking, leaving the question count at 1.
    QVERIFY(test::WaitUntil([&] { return FileSystem->UnsentOpens().empty(); }));
    FForm.Button3Click();
    QCOMPARE(FDesktop.FQuitQuestions.size(), 1);
    QVERIFY(DrivesDown());
  }

  // The question itself: 等待 is what Enter and Esc choose; quitting takes a deliberate click.
  void quitQuestionDefaultsToWaiting_data() {
    QTest::addColumn<int>("aKey"); // 0: click 立即退出
    QTest::addColumn<bool>("aQuit");
    QTest::newRow("Enter") << int(Qt::Key_Return) << false;
    QTest::newRow("Esc") << int(Qt::Key_Escape) << false;
    QTest::newRow("立即退出 clicked") << 0 << true;
  }
  // AskQuitNow runs a modal box that blocks, so a 20 ms timer polls for the active modal widget
  // and answers it from inside that loop.
  void quitQuestionDefaultsToWaiting() {
    QFETCH(int, aKey);
    QFETCH(bool, aQuit);
    QString FTitle;
    QTimer FAnswer;
    connect(&FAnswer, &QTimer::timeout, this, [&] {
      auto* FBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (FBox == nullptr) return;
      // Stopping first makes the handler answer exactly once.
      FAnswer.stop();
      FTitle = FBox->windowTitle();
      QCOMPARE(FBox->defaultButton()->text(), QStringLiteral("等待"));
      // Enter and Esc both go to the box; either must pick 等待, so AskQuitNow returns false.
      if (aKey != 0) return QTest::keyClick(FBox, Qt::Key(aKey));
      // Otherwise the 立即退出 button is clicked by its text, which returns true.
      for (QAbstractButton* FButton : FBox->buttons())
        if (FButton->text() == QStringLiteral("立即退出")) FButton->click();
    });
    FAnswer.start(20);
    // The real TDesktop, not the fake, so the actual dialog is tested.
    TDesktop FDesktop;
    QCOMPARE(FDesktop.AskQuitNow(nullptr, QStringLiteral("草稿.txt")), aQuit);
    QCOMPARE(FTitle, QStringLiteral("Zelvo云盘"));
  }

  // 等待 keeps the window and the drives; a retry that fails asks again; once everything is
  // sent, the program quits by itself.
  void waitingQuitsOnceEverythingIsSent() {
    // The quit question is answered with 等待.
    TFakeDesktop FDesktop;
    FDesktop.FQuitNow = false;
    TClientFrm FForm(FDesktop);
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(DrivesUp());
    // With the server stopped the draft cannot upload, so it stays pending at 退出.
    FServer->Stop();
    std::ofstream(Drive('Z') / "草稿.txt") << "draft";
    FForm.Button3Click();
    QCOMPARE(FDesktop.FQuitQuestions.size(), 1);
    // The question says the file is only kept on this machine and names it.
    QVERIFY2(FDesktop.FQuitQuestions[0].contains(QStringLiteral("只保存在本机")),
             qPrintable(FDesktop.FQuitQuestions[0]));
    QVERIFY(FDesktop.FQuitQuestions[0].contains(QStringLiteral("/草稿.txt")));
    // 等待 keeps the window open and says it will quit after the upload.
    QVERIFY(FForm.isVisible());
    QTRY_VERIFY(FForm.StatusLabel->text().contains(QStringLiteral("等待上传完成后自动退出")));
    // A failed retry asks again, so a second question must come within 30 s, with the drives still
    // mounted and no exit requested.
    QTRY_VERIFY_WITH_TIMEOUT(FDesktop.FQuitQuestions.size() >= 2, 30000);
    QVERIFY(Serving(Drive('Z')));
    QVERIFY(!ExitRequested);
    // Once the server is back the upload goes through and the program sets ExitRequested by
    // itself.
    FServer->Start();
    QTRY_VERIFY_WITH_TIMEOUT(ExitRequested, 60000);
    QVERIFY(DrivesDown());
    // The draft lands in the server's storage under home/<class>/<name>.
    QCOMPARE(test::TTempDir::ReadPath(FServer->Storage() / "home/一年级一班/张三/草稿.txt"),
             std::string("draft"));
  }

  // The tray icon's menu, before and after login.
  void trayMenu_data() {
    QTest::addColumn<QString>("aAction");
    QTest::addColumn<bool>("aFileManager");
    QTest::newRow("打开云盘") << "打开云盘" << true;
    QTest::newRow("打开共享") << "打开共享" << true;
    QTest::newRow("打开云盘 without a file manager") << "打开云盘" << false;
    QTest::newRow("显示窗口") << "显示窗口" << true;
    QTest::newRow("退出") << "退出" << true;
  }
  void trayMenu() {
    QFETCH(QString, aAction);
    QFETCH(bool, aFileManager);
    TFakeDesktop FDesktop;
    FDesktop.FNoFileManager = !aFileManager;
    TClientFrm FForm(FDesktop);
    QMap<QString, QAction*> FActions;
    // Actions are keyed by their text; separators are skipped, leaving five.
    for (QAction* FAction : FForm.TrayMenu->actions())
      if (!FAction->isSeparator()) FActions[FAction->text()] = FAction;
    QCOMPARE(FActions.keys().size(), 5);
    // Before login there is nothing to open and no trash to list.
    QVERIFY(!FActions[QStringLiteral("回收站")]->isEnabled());
    QVERIFY(!FActions[QStringLiteral("打开云盘")]->isEnabled()); // no drive before login
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(DrivesUp());
    QVERIFY(!FForm.isVisible());
    // Login itself opened drive Z and may have shown messages, so the records start empty here.
    FDesktop.FOpened.clear();
    FDesktop.FMessages.clear();
    FActions[aAction]->trigger();
    if (aAction == QStringLiteral("显示窗口")) QVERIFY(FForm.isVisible());
    // 退出 from the tray ends the drives itself, so Button3 is skipped.
    if (aAction == QStringLiteral("退出")) {
      QVERIFY(DrivesDown());
      return;
    }
    if (aAction.startsWith(QStringLiteral("打开"))) {
      // Names ending in 云盘 open drive Z; 打开共享 opens drive Y.
      const QString FFolder =
          QString::fromStdString(Drive(aAction.endsWith(QStringLiteral("云盘")) ? 'Z' : 'Y'));
      QCOMPARE(FDesktop.FOpened, QStringList{FFolder});
      // A folder that cannot be opened is said, with its path to open by hand.
      QCOMPARE(FDesktop.FMessages.size(), aFileManager ? 0 : 1);
      if (!aFileManager) QVERIFY(FDesktop.FMessages[0].contains(FFolder));
    }
    FForm.Button3Click();
    QVERIFY(DrivesDown());
  }

  // 回收站 from the tray: a file the student deleted on the drive is listed with its folder and
  // comes back with 还原; one restored where a newer file took its name comes back beside it.
  void trashDialog() {
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(DrivesUp());
    // The logged-in user's folder on the server, where the drive's changes land.
    const auto FHome = FServer->Storage() / "home/一年级一班/张三";
    std::filesystem::remove(std::filesystem::path(Drive('Z')) / "作业/notes.txt");
    // The deletion must reach the server before the trash can list it.
    QVERIFY(test::WaitUntil([&] { return !std::filesystem::exists(FHome / "作业/notes.txt"); }));
    QAction* FTrash = nullptr;
    for (QAction* FAction : FForm.TrayMenu->actions())
      if (FAction->text() == QStringLiteral("回收站")) FTrash = FAction;
    QVERIFY(FTrash && FTrash->isEnabled());
    FTrash->trigger();
    // The dialog is created as a child of the form and found there.
    auto* FDialog = FForm.findChild<TTrashDialog*>();
    QVERIFY(FDialog);
    QCOMPARE(FDialog->Table->rowCount(), 1);
    // Column 0 holds the file name, column 1 its folder on the drive.
    QCOMPARE(FDialog->Table->item(0, 0)->text(), QStringLiteral("notes.txt"));
    QCOMPARE(FDialog->Table->item(0, 1)->text(), QStringLiteral("/作业"));
    QVERIFY(!FDialog->RestoreButton->isEnabled()); // nothing chosen yet
    FDialog->Table->selectRow(0);
    QVERIFY(FDialog->RestoreButton->isEnabled());
    QTest::mouseClick(FDialog->RestoreButton, Qt::LeftButton);
    QCOMPARE(FDialog->StatusLabel->text(), QStringLiteral("已还原：/作业/notes.txt"));
    QCOMPARE(FDialog->Table->rowCount(), 0);
    // The restored file has the demo data's original content again.
    QCOMPARE(test::TTempDir::ReadPath(FHome / "作业/notes.txt"),
             std::string("plain ASCII notes\n"));
    FForm.Button3Click();
    QVERIFY(DrivesDown());
  }

  // × with a tray hides (the first time with a balloon saying so); without one it is 退出.
  void closeBox_data() {
    QTest::addColumn<bool>("aTray");
    QTest::addColumn<bool>("aLoggedIn");
    QTest::newRow("tray, before login") << true << false;
    QTest::newRow("tray, logged in") << true << true;
    QTest::newRow("no tray, before login") << false << false;
    QTest::newRow("no tray, logged in") << false << true;
  }
  // Closing twice, re-showing the window between closes when there is a tray, proves the balloon
  // comes only the first time.
  void closeBox() {
    QFETCH(bool, aTray);
    QFETCH(bool, aLoggedIn);
    TFakeDesktop FDesktop;
    FDesktop.FTray = aTray;
    TClientFrm FForm(FDesktop);
    FForm.show();
    if (aLoggedIn) {
      LogIn(FForm, QStringLiteral("zelvo123"));
      QVERIFY(DrivesUp());
      // Login hid the window, so it is shown again for the close box to act on.
      FForm.show();
    }
    for (int i = 0; i < 2; ++i) {
      FForm.close();
      if (aTray) FForm.show();
    }
    if (aTray) {
      QVERIFY(!ExitRequested);
      QCOMPARE(FDesktop.FTrayMessages.size(), 1);
      QVERIFY(FDesktop.FTrayMessages[0].contains(QStringLiteral("仍在运行")));
      // Before login nothing is mounted, so there is nothing more to check.
      if (!aLoggedIn) return;
      QVERIFY(Serving(Drive('Z')));
      FForm.Button3Click();
    } else {
      // Without a tray the first close requests exit, and with nothing unsent no quit question is
      // asked.
      QTRY_VERIFY(ExitRequested);
      QVERIFY(FDesktop.FQuitQuestions.isEmpty()); // nothing unsent: nothing to ask
    }
    if (aLoggedIn) QVERIFY(DrivesDown());
  }

  // An upload under way at 退出 finishes first, in view; then the drives go.
  void exitLetsAnUploadFinish() {
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(DrivesUp());
    // A scripted upload with id 99; the tooltip names only the last path part.
    const TTransfer FPut{99, TTransfer::TDirection::Upload, u"\\home\\c\\u\\\\大.bin", 0, 9};
    FForm.TransferView().TransferStarted(FPut);
    QTRY_VERIFY(FForm.TrayIcon1->toolTip().contains(QStringLiteral("正在上传 大.bin")));
    bool FEndedFirst = false;
    // The worker ends the upload after 500 ms and records whether drive Z was still mounted just
    // before, while Button3Click runs on the main thread.
    std::thread FUpload([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      FEndedFirst = Serving(Drive('Z'));
      FForm.TransferView().TransferEnded(FPut, true);
    });
    FForm.Button3Click();
    // Joined before the checks so FEndedFirst is settled.
    FUpload.join();
    QVERIFY2(FEndedFirst, "the drives waited for the upload");
    QVERIFY(DrivesDown());
  }

  // Transfers, waiting changes and a cache near its bound in view, from scripted events of the
  // drives' threads.
  void transfersAndWaitingChangesAreShown() {
    TFakeDesktop FDesktop;
    FDesktop.FTray = false;
    TClientFrm FForm(FDesktop);
    FForm.show();
    LogIn(FForm, QStringLiteral("zelvo123"));
    TTransfer FGet{7, TTransfer::TDirection::Download, u"\\home\\c\\u\\\\大文件.bin", 0, 200};
    // The events come from another thread, as drive threads send them; after the join, QTRY waits
    // for the queued updates to reach the widgets.
    std::thread([&] {
      TTransferObserver& FView = FForm.TransferView();
      FView.TransferStarted(FGet);
      // 90 of 200 bytes done gives 45%.
      FGet.FDone = 90;
      FView.TransferProgress(FGet);
      FView.PendingChanged(2);
      // 15<<19 is 7,864,320 bytes, i.e. 7.5 MiB, against an 8<<20 = 8 MiB bound, flagged as near
      // it.
      FView.CacheUse(int64_t{15} << 19, int64_t{8} << 20, true);
    }).join();
    QTRY_VERIFY(FForm.TrayIcon1->toolTip().contains(QStringLiteral("正在下载 大文件.bin 45%")));
    QVERIFY(FForm.StatusLabel->text().contains(
        QStringLiteral("本机缓存将满：已用 7.5 MiB，上限 8 MiB")));
    QVERIFY(FForm.TrayIcon1->toolTip().contains(QStringLiteral("待上传：2 个文件")));
    QVERIFY(FForm.StatusLabel->text().contains(QStringLiteral("正在下载 大文件.bin 45%")));
    QVERIFY(FForm.StatusLabel->text().startsWith(QStringLiteral("已登录")));

    // Ending the download, clearing the pending count and leaving the cache at 6 MiB, not near its
    // bound, drops every extra line and leaves only the logged-in line.
    FForm.TransferView().TransferEnded(FGet, true);
    FForm.TransferView().PendingChanged(0);
    FForm.TransferView().CacheUse(int64_t{6} << 20, int64_t{8} << 20, false);
    QTRY_VERIFY(!FForm.StatusLabel->text().contains(QStringLiteral("<br>")));
    QVERIFY(!FForm.StatusLabel->text().contains(QStringLiteral("缓存")));
    QVERIFY(FForm.StatusLabel->text().startsWith(QStringLiteral("已登录")));
    // With nothing pending, the tooltip reads as fully uploaded.
    QCOMPARE(FForm.TrayIcon1->toolTip(), QStringLiteral("Zelvo云盘\n已全部上传"));
    FForm.Button3Click();
    QVERIFY(DrivesDown());
  }

  // Each outcome is told as the program met it, in a balloon with a tray and as a window line
  // without one; a failed save stays in the window until it is sent.
  void messagesTellWhatHappened_data() {
    QTest::addColumn<QString>("aEvent");
    QTest::addColumn<bool>("aTray");
    QTest::addColumn<QString>("aText");
    QTest::addColumn<int>("aTold"); // messages for the event sent twice
    const QString FSaveFailed =
        QStringLiteral("保存失败：作业.txt 未能上传，修改仍保留在本机并将自动重试");
    const QString FGivenUp = QStringLiteral("作业.txt 无法上传到服务器");
    const QString FKept = QStringLiteral("a.rar 只保存在本机（.rar/.7z/.exe/.tmp 文件不会上传）");
    const QString FLostLogin =
        QStringLiteral("登录已失效，请重新登录；修改仍保留在本机，登录后自动上传");
    const QString FZip = QStringLiteral(
        "无法新建 新.zip：zip 文件在云盘中以只读文件夹打开，不能在云盘上新建 zip 文件");
    // Every event is listed once with a tray and once without.
    for (const bool FTray : {true, false}) {
      const char* FWhere = FTray ? "balloon" : "window line";
      QTest::addRow("save failed, %s", FWhere) << "save failed" << FTray << FSaveFailed << 2;
      QTest::addRow("given up, %s", FWhere) << "given up" << FTray << FGivenUp << 2;
      QTest::addRow("kept local, %s", FWhere) << "kept local" << FTray << FKept << 1;
      QTest::addRow("new zip, %s", FWhere) << "new zip" << FTray << FZip << 1;
      QTest::addRow("lost login, %s", FWhere) << "lost login" << FTray << FLostLogin << 2;
    }
  }
  void messagesTellWhatHappened() {
    QFETCH(QString, aEvent);
    QFETCH(bool, aTray);
    QFETCH(QString, aText);
    QFETCH(int, aTold);
    TFakeDesktop FDesktop;
    FDesktop.FTray = aTray;
    TClientFrm FForm(FDesktop);
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(DrivesUp());
    // A path with backslashes and a doubled separator; the messages name only the file.
    const std::u16string FPath = u"\\home\\一年级一班\\张三\\\\作业.txt";
    TTransferObserver& FView = FForm.TransferView();
    for (int i = 0; i < 2; ++i) {
      if (aEvent == "save failed") FView.SaveFailed(FPath);
      if (aEvent == "given up") FView.Unsendable(FPath, u"/r/恢复/作业.txt", u"refused");
      // The second kept-local call names another file with an upper-case extension, and with a
      // tray it adds no balloon of its own (the total stays 1).
      if (aEvent == "kept local") FView.KeptLocal(i ? u"\\home\\b.RAR" : u"\\home\\a.rar");
      if (aEvent == "new zip") FView.ArchiveRefused(u"\\home\\新.zip");
      if (aEvent == "lost login") FView.SessionLost();
    }
    // With a tray, counts balloons that contain the text; without one, counts occurrences in the
    // status label, whose text is HTML-escaped.
    const auto FTold = [&] {
      return aTray ? FDesktop.FTrayMessages.filter(aText).size()
                   : FForm.StatusLabel->text().count(aText.toHtmlEscaped());
    };
    // Without a tray a repeated story is one line; with one, each failed save is a balloon.
    QTRY_COMPARE(FTold(), aTray ? aTold : 1);
    // Without a tray no balloon is ever shown.
    QCOMPARE(FDesktop.FTrayMessages.size(), aTray ? aTold : 0);
    // The window grows with its lines: none lies over another or over the slogan.
    QVERIFY(FForm.StatusLabel->sizeHint().height() <= FForm.StatusLabel->height());
    // The status lines must end above Label6.
    QVERIFY(FForm.StatusLabel->geometry().bottom() < FForm.Label6->y());
    if (aEvent == "save failed") {
      QVERIFY(FForm.StatusLabel->text().contains(aText));
      QVERIFY(!FForm.TrayIcon1->toolTip().contains(QStringLiteral("已全部上传")));
      // SentLater for the same path clears the failed-save line.
      FView.SentLater(FPath);
      QTRY_VERIFY(!FForm.StatusLabel->text().contains(aText));
    }
    FForm.Button3Click();
    QVERIFY(DrivesDown());
  }

  // Without a tray the window stays after login, and says who is in and where the drives are.
  void withoutATrayTheWindowStays() {
    TFakeDesktop FDesktop;
    FDesktop.FTray = false;
    TClientFrm FForm(FDesktop);
    FForm.show();
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(FForm.isVisible());
    // The status names the class and user and both drive folders, written relative to ~.
    const QString FStatus = FForm.StatusLabel->text();
    QVERIFY2(FStatus.contains(QStringLiteral("一年级一班 张三")), qPrintable(FStatus));
    QVERIFY2(FStatus.contains(QStringLiteral("~/Zelvo/Z")), qPrintable(FStatus));
    QVERIFY(FStatus.contains(QStringLiteral("~/Zelvo/Y")));
    // A link named by a letter opens that drive's mount.
    emit FForm.StatusLabel->linkActivated(QStringLiteral("Y"));
    QCOMPARE(FDesktop.FOpened.last(), QString::fromStdString(Drive('Y').string()));
    FForm.Button3Click();
    QVERIFY(DrivesDown());
  }

  // SIGTERM (a kill, a desktop's shutdown) ends the program as 退出 does: the drives go.
  void sigtermUnmountsTheDrives() {
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(DrivesUp());
    // The signal callback marks the exit and closes the window; that close path is what unmounts
    // the drives.
    TSignalExit FSignals([&] {
      ExitRequested = true;
      FForm.close();
    });
    ::raise(SIGTERM);
    // The longer timeout leaves room for the signal to be delivered and the drives to unmount.
    QTRY_VERIFY_WITH_TIMEOUT(!Serving(Drive('Z')) && !Serving(Drive('Y')), 20000);
  }

  // A change the server could not take is named at exit, to be sent at the next login.
  void exitNamesPendingChanges() {
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(DrivesUp());
    // The server is stopped before the write, so the draft stays pending; with FQuitNow true, 退出
    // quits at once.
    FServer->Stop();
    std::ofstream(Drive('Z') / "草稿.txt") << "draft";
    FForm.Button3Click();
    QVERIFY(DrivesDown());
    QCOMPARE(FDesktop.FMessages.size(), qsizetype(1));
    // The single exit message says the file will upload at the next login and names it.
    QVERIFY(FDesktop.FMessages[0].contains(QStringLiteral("下次登录时将自动上传")));
    QVERIFY(FDesktop.FMessages[0].contains(QStringLiteral("/草稿.txt")));
  }

  // A file that is never uploaded outlives the cache at exit: it is copied to the recovery
  // folder, and the exit message says where.
  void exitKeepsFilesThatAreNeverUploaded() {
    test::TTempDir FRecovery;
    // The RecoveryDir global points at a temp folder; TForget clears it when the slot leaves by
    // any path, including a failed check.
    RecoveryDir = FRecovery.Text();
    struct TForget {
      ~TForget() { RecoveryDir.clear(); }
    } FForget;
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(DrivesUp());
    // A .tmp file is never uploaded, so it only exists in the cache.
    std::ofstream(Drive('Z') / "草稿.tmp") << "draft";
    FForm.Button3Click();
    QVERIFY(DrivesDown());
    // Kept files go under the recovery folder in a subfolder named after the server host.
    const auto FKept = FRecovery.Path() / "127.0.0.1" / "草稿.tmp";
    QCOMPARE(test::TTempDir::ReadPath(FKept), std::string("draft"));
    QCOMPARE(FDesktop.FMessages.size(), qsizetype(1));
    QVERIFY2(FDesktop.FMessages[0].contains(QStringLiteral("已复制到恢复文件夹")),
             qPrintable(FDesktop.FMessages[0]));
    QVERIFY(FDesktop.FMessages[0].contains(QString::fromStdString(FKept.string())));
  }

  void emptyServerTimeIsReportedAfterTheDrivesStart() {
    // Each reply block starts with the bytes held in FBom; the LOGIN block carries no server time.
    test::TFakeServer FFake([](test::TFakeConnection& aConnection) {
      const std::string FLine = aConnection.ReadLine();
      const std::string FBom = "\xEF\xBB\xBF";
      if (FLine.starts_with("LOGIN"))
        aConnection.Send(test::Block(FBom + "\\r\r\n\\s\r\n甲\r\n共享\r\n\r\n"));
      if (FLine.starts_with("ULIST")) aConnection.Send(test::Block(FBom + "甲"));
      if (FLine.starts_with("GLIST")) aConnection.Send(test::Block(FBom + "一年级一班"));
    });
    Prepare("127.0.0.1", FFake.Port());
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    Choose(FForm, QStringLiteral("一年级一班"));
    FForm.NameBox->setEditText(QStringLiteral("甲"));
    FForm.PasswordEdit->setText(QStringLiteral("x"));
    bool FRaised = false;
    try {
      // The login raises over the empty time, yet the window is already hidden, drive Z opened
      // once and mounted: the drives start before the time is read.
      FForm.Button2Click();
    } catch (const std::exception& aError) {
      FRaised = std::string(aError.what()) == "'' is not a valid date and time";
    }
    QVERIFY(FRaised);
    QVERIFY(!FForm.isVisible());
    QCOMPARE(FDesktop.FOpened.size(), 1);
    QVERIFY(test::WaitUntil([&] { return Serving(Drive('Z')); }));
    FForm.Button3Click();
    QVERIFY(DrivesDown());
  }

  void passwordChange_data() {
    QTest::addColumn<QString>("aOld");
    QTest::addColumn<QString>("aNew");
    QTest::addColumn<QString>("aRepeat");
    QTest::addColumn<bool>("aReachable");
    QTest::addColumn<QString>("aMessage");
    QTest::newRow("wrong old") << "bad"
                               << "n"
                               << "n" << true << "密码不正确!";
    QTest::newRow("mismatch") << "zelvo123"
                              << "n1"
                              << "n2" << true << "二次输入的新密码不一致!";
    QTest::newRow("empty") << "zelvo123"
                           << ""
                           << "" << true << "新密码不能为空!";
    QTest::newRow("short") << "zelvo123"
                           << "seven!!"
                           << "seven!!" << true << "新密码至少需要8个字符!";
    QTest::newRow("unreachable") << "zelvo123"
                                 << "new password"
                                 << "new password" << false << "密码修改失败，请稍后重试！";
    QTest::newRow("done") << "zelvo123"
                          << "new password"
                          << "new password" << true << "密码修改成功，退出系统后请重新登陆！";
  }
  void passwordChange() {
    QFETCH(QString, aOld);
    QFETCH(QString, aNew);
    QFETCH(QString, aRepeat);
    QFETCH(bool, aReachable);
    QFETCH(QString, aMessage);
    TFakeDesktop FDesktop;
    TClientFrm FForm(FDesktop);
    LogIn(FForm, QStringLiteral("zelvo123"));
    QVERIFY(DrivesUp());
    // Scripted old password, new one and its repeat.
    FDesktop.FAnswer = {aOld, aNew, aRepeat};
    // Only the unreachable row points ServerPort at a closed port, and the real port is restored
    // right after the click so 退出 and later tests use it.
    const int32_t FPort = ServerPort;
    if (!aReachable) ServerPort = test::ClosedPort();
    FForm.Button1Click();
    ServerPort = FPort;
    QCOMPARE(FDesktop.FMessages, QStringList{aMessage});
    const bool FDone = aMessage.startsWith(QStringLiteral("密码修改成功"));
    // Only a successful change requests exit, which ends the drives without Button3.
    QCOMPARE(ExitRequested, FDone);
    if (!FDone) FForm.Button3Click();
    QVERIFY(DrivesDown());
  }

  // An installed program's shortcut starts it from the program folder with the theme's icon.
  void installedProgramShortcutUsesTheThemeIcon() {
    // A private home with its own config folder and desktop.
    FHome = std::make_unique<test::TTempDir>();
    HomeDir = FHome->Text();
    qputenv("HOME", FHome->Path().string().c_str());
    qputenv("XDG_CONFIG_HOME", (FHome->Path() / ".config").string().c_str());
    std::filesystem::create_directories(FHome->Path() / "Desktop");
    std::filesystem::create_directories(FHome->Path() / "usr/bin");
    // The icon sits in a hicolor theme under the same prefix as the usr/bin target.
    std::filesystem::create_directories(FHome->Path() / "usr/share/icons/hicolor/scalable/apps");
    FHome->WriteFile("usr/share/icons/hicolor/scalable/apps/zelvo.svg", "<svg/>");
    const QString FTarget = QString::fromStdString((FHome->Path() / "usr/bin/zelvo").string());
    CreateDesktopShortcut(FTarget, QStringLiteral("Zelvo云盘"));
    const QString FEntry = QString::fromStdString(FHome->ReadFile("Desktop/Zelvo云盘.desktop"));
    // Exec quotes the target path.
    QVERIFY2(FEntry.contains(QStringLiteral("Exec=\"") + FTarget + u'"'), qPrintable(FEntry));
    // The icon is named for the theme rather than given as a path, and no png is copied into the
    // home.
    QVERIFY(FEntry.contains(QStringLiteral("\nIcon=zelvo\n")));
    QVERIFY(!std::filesystem::exists(FHome->Path() / "zelvo.png"));
  }

  void firstRunSetup_data() {
    QTest::addColumn<QString>("aStored");
    QTest::addColumn<QString>("aAnswer");
    QTest::addColumn<bool>("aCancel");
    QTest::addColumn<QString>("aWritten"); // the ServerHost line in setup.ini, or empty
    QTest::newRow("new hosts") << ""
                               << "10.0.0.5|10.0.0.6" << false << "ServerHost=10.0.0.5|10.0.0.6";
    QTest::newRow("unchanged") << ""
                               << "127.0.0.1" << false << "";
    QTest::newRow("emptied") << ""
                             << "" << false << "";
    QTest::newRow("cancelled") << ""
                               << "10.9.9.9" << true << "";
    // Differing only in case still counts as a change and is written.
    QTest::newRow("other case") << "Server.Local"
                                << "server.local" << false << "ServerHost=server.local";
  }
  void firstRunSetup() {
    QFETCH(QString, aStored);
    QFETCH(QString, aAnswer);
    QFETCH(bool, aCancel);
    QFETCH(QString, aWritten);
    // setup.ini exists only for rows with a stored value, so the other rows start with no setup at
    // all.
    FHome = std::make_unique<test::TTempDir>();
    HomeDir = FHome->Text();
    qputenv("HOME", FHome->Path().string().c_str());
    qputenv("XDG_CONFIG_HOME", (FHome->Path() / ".config").string().c_str());
    std::filesystem::create_directories(FHome->Path() / "Desktop");
    if (!aStored.isEmpty())
      FHome->WriteFile("setup.ini", "[Setup]\nServerHost=" + aStored.toStdString() + "\n");
    TFakeDesktop FDesktop;
    FDesktop.FServerAnswer = aAnswer;
    FDesktop.FCancelPrompt = aCancel;
    // Setup prompts go through the fake desktop.
    InstallSetupHooks(FDesktop, nullptr);
    LoadSetup();
    QCOMPARE(FDesktop.FPrompts, QStringList{aStored}); // no guess when nothing is stored
    const QString FIni = QString::fromStdString(FHome->ReadFile("setup.ini"));
    QVERIFY(FIni.contains(QStringLiteral("SysInited=1")));
    // When nothing is written, the ServerHost line count stays as before: 0 with nothing stored, 1
    // with a stored value.
    if (aWritten.isEmpty())
      QCOMPARE(FIni.count(QStringLiteral("ServerHost=")), aStored.isEmpty() ? 0 : 1);
    else
      QVERIFY(FIni.contains(aWritten));
    const QString FEntry = QString::fromStdString(FHome->ReadFile("Desktop/Zelvo云盘.desktop"));
    QVERIFY(FEntry.contains(QStringLiteral("Name=Zelvo云盘")));
    QVERIFY(FEntry.contains(QStringLiteral("Exec=\"") + QCoreApplication::applicationFilePath()));
    QVERIFY(FEntry.contains(QStringLiteral("Path=") +
                            QFileInfo(QCoreApplication::applicationFilePath()).absolutePath()));
    // The shortcut icon points into HomeDir.
    QVERIFY(FEntry.contains(QStringLiteral("Icon=") + QString::fromStdU16String(HomeDir)));
    LoadSetup(); // a second start runs no setup
    QCOMPARE(FDesktop.FPrompts.size(), 1);
    // Default hooks again for later tests.
    SetupHooks() = {};
  }

  void serverHostsCheck_data() {
    QTest::addColumn<QString>("aHosts");
    QTest::addColumn<bool>("aUsable");
    QTest::newRow("one address") << "10.0.0.5" << true;
    QTest::newRow("two, and a name") << "10.0.0.5|server.school.edu" << true;
    QTest::newRow("IPv6") << "fd00::5" << true;
    QTest::newRow("blanks around") << "  10.0.0.5 " << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("only blanks") << "   " << false;
    QTest::newRow("three parts") << "10.0.0" << false;
    QTest::newRow("past 255") << "10.0.0.256" << false;
    // Empty parts, blanks inside, ports and schemes are all refused.
    QTest::newRow("empty between bars") << "10.0.0.5||10.0.0.6" << false;
    QTest::newRow("trailing bar") << "10.0.0.5|" << false;
    QTest::newRow("a blank inside") << "10.0.0.5 10.0.0.6" << false;
    QTest::newRow("a port") << "10.0.0.5:8783" << false;
    QTest::newRow("a URL") << "http://server" << false;
  }
  // The first-run question refuses what cannot be a server, and says why in the dialog.
  void serverHostsCheck() {
    QFETCH(QString, aHosts);
    QFETCH(bool, aUsable);
    // An empty problem text means usable.
    QCOMPARE(ServerHostsProblem(aHosts).isEmpty(), aUsable);
    TServerHostsDialog FDialog(nullptr, QString());
    QCOMPARE(FDialog.windowTitle(), QStringLiteral("Zelvo云盘"));
    QVERIFY(FDialog.Field->text().isEmpty());
    QVERIFY(!FDialog.Field->placeholderText().isEmpty());
    FDialog.show();
    FDialog.Field->setText(aHosts);
    // Return accepts only a usable value; otherwise the dialog stays open and shows Problem.
    QTest::keyClick(FDialog.Field, Qt::Key_Return);
    QCOMPARE(FDialog.result() == QDialog::Accepted, aUsable);
    QCOMPARE(FDialog.isVisible(), !aUsable);
    QCOMPARE(FDialog.Problem->isVisible(), !aUsable);
    // The accepted hosts are the trimmed text.
    if (aUsable) QCOMPARE(FDialog.Hosts(), aHosts.trimmed());
  }

  void failingDriverStepLeavesTheSetupUndone() {
    FHome = std::make_unique<test::TTempDir>();
    HomeDir = FHome->Text();
    // Cleared so the test can see whether setup touched CacheDir.
    CacheDir.clear();
    bool FShortcut = false;
    // The hook runs the real setup with three steps: a driver step that throws, a shortcut step
    // that records a call, and a host prompt that keeps the current value.
    SetupHooks().FirstRunSetup = [&](TIniFile& aIni) {
      RunFirstRunSetup(aIni, {[] { throw std::runtime_error("The specified path was not found"); },
                              [&](const QString&, const QString&) { FShortcut = true; },
                              [](const QString& aCurrent) { return aCurrent; }});
    };
    bool FRaised = false;
    try {
      // The exception leaves LoadSetup; the shortcut step never runs, and neither SysInited nor
      // CacheDir is written.
      LoadSetup();
    } catch (const std::exception& aError) {
      FRaised = std::string(aError.what()) == "The specified path was not found";
    }
    QVERIFY(FRaised);
    QVERIFY(!FShortcut);
    QVERIFY(FHome->ReadFile("setup.ini").find("SysInited") == std::string::npos);
    QVERIFY(CacheDir.empty());
    SetupHooks() = {};
  }

  void secondStartWakesTheFirst() {
    test::TTempDir FRuntime;
    // The run-once state lives in a temp runtime folder, so it is shared only with processes given
    // that folder.
    TRunOnce FFirst(QString::fromStdString(FRuntime.Path().string()));
    QVERIFY(FFirst.OpenRunOnceMap());
    int FWakes = 0;
    // The first start sees no one running, takes the slot with its own pid, and keeps a wake
    // callback.
    QVERIFY(!FFirst.AlreadyRunning([&] { ++FWakes; }));
    QCOMPARE(FFirst.AppHandle(), uint32_t(::getpid()));
    FFirst.SaveMainFormHandle(1);
    // The second start is the program itself, in a process of its own.
    const std::string FCommand = "XDG_RUNTIME_DIR='" + FRuntime.Path().string() +
                                 "' QT_QPA_PLATFORM=offscreen " + ZELVO_BIN + " >/dev/null 2>&1";
    int FStatus = -1;
    // std::system runs on a thread so the main thread keeps polling, letting the wake reach the
    // callback.
    std::thread FSecond([&] { FStatus = std::system(FCommand.c_str()); });
    QTRY_COMPARE(FWakes, 1);
    FSecond.join();
    // The second start wakes the first and exits with status 0.
    QCOMPARE(FStatus, 0);
  }

  void killedFirstStartDoesNotBlock() {
    test::TTempDir FRuntime;
    // The child takes the run-once slot and stays alive in pause until it is killed.
    const pid_t FChild = ::fork();
    if (FChild == 0) {
      TRunOnce FFirst(QString::fromStdString(FRuntime.Path().string()));
      FFirst.OpenRunOnceMap();
      FFirst.AlreadyRunning({});
      FFirst.SaveMainFormHandle(1);
      ::pause();
      ::_exit(0);
    }
    TRunOnce FProbe(QString::fromStdString(FRuntime.Path().string()));
    QVERIFY(FProbe.OpenRunOnceMap());
    // Polls until the shared slot holds the child's pid.
    QTRY_VERIFY(FProbe.AppHandle() == uint32_t(FChild));
    ::kill(FChild, SIGKILL);
    ::waitpid(FChild, nullptr, 0);
    // Once the holder is killed and reaped, the slot is free again and the probe takes it with its
    // own pid.
    QVERIFY(!FProbe.AlreadyRunning({}));
    QCOMPARE(FProbe.AppHandle(), uint32_t(::getpid()));
  }
};

// QTEST_MAIN builds the application and runs every slot; the moc include is needed because the
// Q_OBJECT class sits in this .cpp.
QTEST_MAIN(ClientWindowTest)
#include "ClientWindowTest.moc"
