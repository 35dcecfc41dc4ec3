// How the window and its dialog ask the user: message boxes by default,
// replaceable so that tests answer without a modal box.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace kelvaro {

struct TWindowPrompts {
  // An information box with its caption.
  std::function<void(QWidget *parent, const QString &caption, const QString &text)> Inform;
  // A Yes/No question; true for Yes.
  std::function<bool(QWidget *parent, const QString &caption, const QString &text)> AskYesNo;
  // The files chosen in the open dialog; empty when cancelled.
  std::function<QStringList(QWidget *parent, const QStringList &filters)> ChooseFiles;
  // The folder chosen; empty when cancelled.
  std::function<QString(QWidget *parent, const QString &caption)> ChooseFolder;
  // Shows a folder in the desktop's file manager; false when none could.
  std::function<bool(const QString &folder)> OpenFolder;
  // A line of text, as a preset's name; empty when cancelled.
  std::function<QString(QWidget *parent, const QString &caption, const QString &label)> AskText;
  // Closing while a run goes on: true for "stop and quit", false to keep
  // converting.
  std::function<bool(QWidget *parent)> AskStopAndQuit;
  // A desktop notification at the end of a run, whose action calls
  // `openFolder`; false when no notification service took it.
  std::function<bool(const QString &summary, const QString &body, const QString &actionText,
                      const std::function<void()> &openFolder)>
      NotifyRunEnded;

  // Message boxes, file dialogs and the desktop's file manager.
  static TWindowPrompts Interactive();
};

}  // namespace kelvaro
