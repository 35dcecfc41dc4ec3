/*
 * Fills a TWindowPrompts with lambdas over Qt's message boxes, file and input dialogs, the
 * desktop's URL handler and the notification singleton. Each member shows its dialog modally and
 * returns the user's answer, and texts shown in boxes pass through ForDisplay first.
 */
#include "app/window_prompts.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "app/desktop_notification.h"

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
    // Yes is the default button, so pressing Enter answers Yes.
    return QMessageBox::question(parent, caption, ForDisplay(text), buttons, QMessageBox::Yes) == QMessageBox::Yes;
  };
  prompts.ChooseFiles = [](QWidget *parent, const QStringList &filters) {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilters(filters);
    // The dialog's file model is left writable, so files can be renamed or deleted from within it.
    dialog.setOption(QFileDialog::ReadOnly, false);
    // Cancelling gives an empty list, which callers take as nothing chosen.
    return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
  };
  prompts.ChooseFolder = [](QWidget *parent, const QString &caption) {
    return QFileDialog::getExistingDirectory(parent, caption);
  };
  prompts.OpenFolder = [](const QString &folder) { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
  prompts.AskText = [](QWidget *parent, const QString &caption, const QString &label) {
    // The text is trimmed, so a name of blanks only comes back empty, like a cancel.
    return QInputDialog::getText(parent, caption, label).trimmed();
  };
  prompts.AskStopAndQuit = [](QWidget *parent) {
    QMessageBox box(QMessageBox::Question, QObject::tr("信息"),
                    QObject::tr("正在转换。停止并退出吗？\n转换到一半的文件会在名字里带着 (partial) 保存。"),
                    QMessageBox::NoButton, parent);
    QPushButton *keep = box.addButton(QObject::tr("继续转换(&K)"), QMessageBox::RejectRole);
    QPushButton *quit = box.addButton(QObject::tr("停止并退出(&Q)"), QMessageBox::AcceptRole);
    // The keep-converting button is the default, so Enter does not stop the run.
    box.setDefaultButton(keep);
    box.exec();
    // Only a click on the quit button gives true; closing the box any other way keeps converting.
    return box.clickedButton() == quit;
  };
  prompts.NotifyRunEnded = [](const QString &summary, const QString &body, const QString &actionText,
                              const std::function<void()> &openFolder) {
    return TDesktopNotifications::Instance().Show(summary, body, actionText, openFolder);
  };
  return prompts;
}

}  // namespace kelvaro
