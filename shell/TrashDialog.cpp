/*
 * A Qt dialog that lists the versions the server keeps for one root and restores the chosen one.
 * The constructor builds a four-column table with a status line and two buttons, then fills the
 * table through Reload. FIds holds each row's version ID at that row's index, which lets
 * RestoreChosen map the current row to an ID. Every request goes through Exchange, which opens a
 * new client carrying SessionToken and reports a failed exchange on the status line.
 */
#include "shell/TrashDialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "common/Globals.h"
#include "common/TextCodec.h"
#include "common/Utils.h"
#include "protocol/Commands.h"
#include "protocol/YunClientUnit.h"

namespace zelvo {
namespace {

// The length is passed explicitly, so the view needs no terminating zero.
QString Text(std::u16string_view aText) {
  return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size()));
}

// "\作业\a.txt" as the drive shows it: "/作业/a.txt".
QString DrivePath(std::u16string_view aPath) {
  QString FPath = Text(aPath);
  FPath.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return FPath;
}

QString SizeText(int64_t aBytes) {
  // Below 1024 bytes the count is whole; 1536 gives "1.5 KB" and 3145728 gives "3.0 MB".
  if (aBytes < 1024) return QStringLiteral("%1 字节").arg(aBytes);
  if (aBytes < 1024 * 1024) return QStringLiteral("%1 KB").arg(aBytes / 1024.0, 0, 'f', 1);
  return QStringLiteral("%1 MB").arg(aBytes / (1024.0 * 1024.0), 0, 'f', 1);
}

} // namespace

TTrashDialog::TTrashDialog(QWidget* aParent, std::u16string aServer, int32_t aPort,
                           int32_t aTimeOut, std::u16string aRoot)
    : QDialog(aParent), FServer(std::move(aServer)), FPort(aPort), FTimeOut(aTimeOut),
      FRoot(std::move(aRoot)) {
  setWindowTitle(QStringLiteral("回收站"));
  CreateTable();
  StatusLabel = new QLabel(this);
  RestoreButton = new QPushButton(QStringLiteral("还原"), this);
  CloseButton = new QPushButton(QStringLiteral("关闭"), this);
  auto* FButtons = new QHBoxLayout;
  FButtons->addWidget(StatusLabel, 1);
  FButtons->addWidget(RestoreButton);
  FButtons->addWidget(CloseButton);
  auto* FLayout = new QVBoxLayout(this);
  FLayout->addWidget(Table);
  FLayout->addLayout(FButtons);
  connect(RestoreButton, &QPushButton::clicked, this, &TTrashDialog::RestoreChosen);
  connect(CloseButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(Table, &QTableWidget::itemSelectionChanged, this,
          [this] { RestoreButton->setEnabled(!Table->selectedItems().isEmpty()); });
  resize(560, 320);
  // The request is synchronous, so the dialog first appears with the list or with the failure
  // status.
  Reload();
}

void TTrashDialog::CreateTable() {
  Table = new QTableWidget(0, 4, this);
  Table->setHorizontalHeaderLabels({QStringLiteral("名称"), QStringLiteral("文件夹"),
                                    QStringLiteral("删除时间"), QStringLiteral("大小")});
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setSelectionMode(QAbstractItemView::SingleSelection);
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->verticalHeader()->hide();
  Table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
}

bool TTrashDialog::Exchange(const std::u16string& aCmd, std::vector<std::u16string>& aLines) {
  TStringList FLines;
  if (!TYunClient(FServer, FPort, FTimeOut, false, {}, SessionToken).DoCommand(aCmd, FLines)) {
    StatusLabel->setText(QStringLiteral("无法连接服务器，请稍后再试。"));
    return false;
  }
  aLines.assign(FLines.begin(), FLines.end());
  return true;
}

void TTrashDialog::Reload() {
  // The table and FIds are cleared before the request, so a failed exchange leaves both empty and
  // still in step.
  Table->setRowCount(0);
  FIds.clear();
  RestoreButton->setEnabled(false);
  std::vector<std::u16string> FLines;
  if (!Exchange(TrashRequest(FRoot), FLines)) return;
  for (const auto& FLine : FLines) {
    const auto FFields = SplitDelimited(FLine, u'\t');
    // The fields are ID, time, size and path. A line with fewer than four is skipped together with
    // its ID, keeping FIds aligned with the rows.
    if (FFields.size() < 4) continue;
    const QString FPath = DrivePath(FFields[3]);
    const qsizetype FSlash = FPath.lastIndexOf(QLatin1Char('/'));
    const int FRow = Table->rowCount();
    Table->insertRow(FRow);
    // For "/a.txt" the slash is at 0, giving folder "/" and name "a.txt". Without a slash the
    // index is -1, so the name is the whole path. "/作业/a.txt" gives the folder "/作业".
    const QString FFolder = FSlash <= 0 ? QStringLiteral("/") : FPath.left(FSlash);
    const QStringList FCells{
        FPath.mid(FSlash + 1), FFolder, Text(FFields[1]),
        SizeText(Utf16ToUtf8(FFields[2]).empty() ? 0 : std::stoll(Utf16ToUtf8(FFields[2])))};
    for (int i = 0; i < FCells.size(); ++i)
      Table->setItem(FRow, i, new QTableWidgetItem(FCells[i]));
    FIds.push_back(FFields[0]);
  }
  if (FIds.empty()) StatusLabel->setText(QStringLiteral("回收站是空的。"));
}

void TTrashDialog::RestoreChosen() {
  const int FRow = Table->currentRow();
  // A current row of -1 means no row is chosen, and nothing is sent.
  if (FRow < 0 || static_cast<size_t>(FRow) >= FIds.size()) return;
  std::vector<std::u16string> FLines;
  if (!Exchange(RestoreRequest(FRoot, FIds[static_cast<size_t>(FRow)]), FLines)) return;
  // Success needs exactly two lines, "OK" and a path that begins with FRoot. The root prefix is
  // cut off before the path is shown in drive form.
  const bool FRestored = FLines.size() == 2 && FLines[0] == u"OK" && FLines[1].starts_with(FRoot);
  const QString FStatus =
      FRestored ? QStringLiteral("已还原：%1").arg(DrivePath(FLines[1].substr(FRoot.size())))
                : QStringLiteral("未能还原（%1）")
                      .arg(FLines.empty() ? QStringLiteral("服务器没有回答") : Text(FLines[0]));
  // Reload runs first because it may write its own status; setting FStatus afterwards keeps the
  // result of the restore visible.
  Reload();
  StatusLabel->setText(FStatus);
}

} // namespace zelvo
