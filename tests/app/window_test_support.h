// What the window suites share: prompts that answer at once and record what
// was asked, generated media, and a wait on the event loop for runs.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTest>
#include <functional>
#include <string>
#include <vector>

#include "app/window_prompts.h"
#include "tests/media/test_media.h"

namespace kelvaro::windowtest {

struct Asked {
  QString caption;
  QString text;
};

// Records every message and question; answers questions with `yes` and the
// open dialog with `files`.
struct RecordingPrompts {
  std::vector<Asked> informed;
  std::vector<Asked> questions;
  bool yes = true;
  QStringList files;
  QString folder;
  QStringList openedFolders;
  bool fileManager = true;  // false: opening a folder fails
  QString answerText;       // the answer to a text question
  int closeQuestions = 0;
  bool stopAndQuit = true;
  // The notifications shown, each with its action; none taken without a service.
  struct Notification {
    QString summary;
    QString body;
    std::function<void()> openFolder;
  };
  std::vector<Notification> notifications;
  bool notificationService = true;

  TWindowPrompts Make() {
    TWindowPrompts prompts;
    prompts.Inform = [this](QWidget *, const QString &caption, const QString &text) {
      informed.push_back({caption, text});
    };
    prompts.AskYesNo = [this](QWidget *, const QString &caption, const QString &text) {
      questions.push_back({caption, text});
      return yes;
    };
    prompts.ChooseFiles = [this](QWidget *, const QStringList &) { return files; };
    prompts.ChooseFolder = [this](QWidget *, const QString &) { return folder; };
    prompts.OpenFolder = [this](const QString &path) {
      openedFolders << path;
      return fileManager;
    };
    prompts.AskText = [this](QWidget *, const QString &caption, const QString &label) {
      questions.push_back({caption, label});
      return answerText;
    };
    prompts.AskStopAndQuit = [this](QWidget *) {
      ++closeQuestions;
      return stopAndQuit;
    };
    prompts.NotifyRunEnded = [this](const QString &summary, const QString &body, const QString &,
                                    const std::function<void()> &openFolder) {
      if (!notificationService) return false;
      notifications.push_back({summary, body, openFolder});
      return true;
    };
    return prompts;
  }
};

// Runs the event loop until `done` holds. The bound only keeps a broken
// build from hanging the suite; nothing is asserted about time.
inline bool WaitFor(const std::function<bool()> &done, int boundMs = 120000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > boundMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return true;
}

inline QString OggTone(const testmedia::TempDir &dir, const std::string &name, double seconds = 1.0) {
  testmedia::ToneSpec spec = testmedia::OggTone();
  spec.seconds = seconds;
  return QString::fromStdString(testmedia::WriteTone(dir / name, spec));
}

}  // namespace kelvaro::windowtest

// The offscreen platform unless the caller chose one.
#define KELVARO_WINDOW_TEST_MAIN(TestClass)                                     \
  int main(int argc, char **argv) {                                            \
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen"); \
    QApplication application(argc, argv);                                      \
    TestClass test;                                                            \
    return QTest::qExec(&test, argc, argv);                                    \
  }
