// 回收站: the student's deleted and replaced files that the server keeps (TRASH), one row each
// (name, folder, when, size; newest first), and 还原 (RESTORE) for the chosen row, which the
// server puts back at its path or beside a newer file of that name. Opened from the tray menu
// after a login at a server that announced its trash (ServerKeepsTrash).
//
// Everything here runs on the window thread; its requests are synchronous, as the window's
// others are. A failed exchange or a refusal becomes the dialog's status line, never an error.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvo {

class TTrashDialog : public QDialog {
  Q_OBJECT

public:
  // aRoot: the own root of the login (Root0) at aServer.
  TTrashDialog(QWidget* aParent, std::u16string aServer, int32_t aPort, int32_t aTimeOut,
               std::u16string aRoot);

  // Asks the server for the kept versions again.
  void Reload();
  // 还原 of the chosen row.
  void RestoreChosen();

  QTableWidget* Table;
  QPushButton* RestoreButton;
  QPushButton* CloseButton;
  QLabel* StatusLabel;

private:
  void CreateTable();
  bool Exchange(const std::u16string& aCmd, std::vector<std::u16string>& aLines);

  const std::u16string FServer;
  const int32_t FPort;
  const int32_t FTimeOut;
  const std::u16string FRoot;
  std::vector<std::u16string> FIds; // by row
};

} // namespace zelvo
