#include "app/window_prompts.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace kelvaro {

TWindowPrompts TWindowPrompts::Interactive() {
  TWindowPrompts prompts;
  prompts.Inform = [](QWidget *parent, const QString &caption, const QString &text) {
    QMessageBox::information(parent, caption, text);
  };
  prompts.AskYesNo = [](QWidget *parent, const QString &caption, const QString &text) {
    return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
           QMessageBox::Yes;
  };
  prompts.ChooseFiles = [](QWidget *parent, const QStringList &filters) {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilters(filters);
    dialog.setOption(QFileDialog::ReadOnly, false);
    return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
  };
  prompts.ChooseFolder = [](QWidget *parent, const QString &caption) {
    return QFileDialog::getExistingDirectory(parent, caption);
  };
  prompts.OpenFolder = [](const QString &folder) { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
  return prompts;
}

}  // namespace kelvaro
