#include "app/window_prompts.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace kelvaro {

namespace {

// The messages keep their Windows line breaks; a label here would show the
// carriage return.
QString ForDisplay(QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

}  // namespace

TWindowPrompts TWindowPrompts::Interactive() {
  TWindowPrompts prompts;
  prompts.Inform = [](QWidget *parent, const QString &caption, const QString &text) {
    QMessageBox::information(parent, caption, ForDisplay(text));
  };
  prompts.AskYesNo = [](QWidget *parent, const QString &caption, const QString &text) {
    const auto buttons = QMessageBox::Yes | QMessageBox::No;
    return QMessageBox::question(parent, caption, ForDisplay(text), buttons, QMessageBox::Yes) == QMessageBox::Yes;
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
