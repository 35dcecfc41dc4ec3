// Closing and stopping the window's runs, and how the end of a run is
// shown: nothing is lost or taken for finished, and the user learns how the
// run ended even without a notification service or a file manager.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <cmath>
#include <memory>

#include "app/main_window.h"
#include "tests/app/window_test_support.h"

namespace kelvaro {

namespace tm = testmedia;
using windowtest::WaitFor;

namespace {

const QString kMp3 = QStringLiteral("MP3 MPEG Layer-3 (*.mp3)");

}  // namespace

class TestMainWindowClose : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<tm::TempDir> dir_;
  windowtest::RecordingPrompts prompts_;
  std::unique_ptr<TfrmMain> window_;

  QString Path(const std::string &name) const { return QString::fromStdString((*dir_ / name).string()); }

  void ChooseMp3BesideSources() {
    window_->chkSameFolder->setChecked(true);
    window_->selFormat->setCurrentIndex(window_->selFormat->findText(kMp3));
  }

  // Starts converting a long file and holds it once something is written,
  // so that a stop finds a file cut short, whatever the machine's speed.
  void StartLongRunAndHoldIt() {
    window_->AddFiles({windowtest::OggTone(*dir_, "long.ogg", 60.0)});
    ChooseMp3BesideSources();
    window_->btnConvertClick();
    QVERIFY(window_->IsRunning());
    QVERIFY(WaitFor([this] { return window_->ProgressOf(0) > 0 || !window_->IsRunning(); }));
    window_->Component().Pause();
    QVERIFY2(window_->IsRunning(), "the file finished before it could be held");
  }

  // What a stopped row says and where its file went.
  void ExpectPartialRow(const QString &finished, const QString &partial) {
    QVERIFY2(!QFileInfo::exists(finished), "a cut file under the finished file's name");
    QVERIFY(QFileInfo::exists(partial));
    const QRegularExpression status(QStringLiteral("^取消 — (\\d+):(\\d\\d) of 1:00$"));
    const QRegularExpressionMatch match = status.match(window_->StatusText(0));
    QVERIFY2(match.hasMatch(), qPrintable(window_->StatusText(0)));
    QCOMPARE(window_->StatusHint(0), QDir::toNativeSeparators(partial));
    const double shownSeconds = match.captured(1).toInt() * 60 + match.captured(2).toInt();
    const double keptSeconds =
        tm::DecodeFile(partial.toStdString()).First(AVMEDIA_TYPE_AUDIO).DecodedSeconds();
    QVERIFY2(keptSeconds > 0 && keptSeconds < 60, qPrintable(QString::number(keptSeconds)));
    // The row tells what the file holds, to the second shown.
    QVERIFY2(std::abs(keptSeconds - shownSeconds) < 1.5,
             qPrintable(QStringLiteral("%1 s kept, %2 s shown").arg(keptSeconds).arg(shownSeconds)));
  }

 private slots:
  void init() {
    tm::EnsureLibraries();
    dir_ = std::make_unique<tm::TempDir>("kelvaro-window-close");
    prompts_ = windowtest::RecordingPrompts();
    const QString program = QString::fromStdString(dir_->Path().string());
    window_ = std::make_unique<TfrmMain>(TSettingsFile(program, program + QStringLiteral("/config")),
                                         prompts_.Make());
    window_->show();
  }
  void cleanup() {
    window_.reset();
    dir_.reset();
  }

  void CloseWhileIdleAsksNothing() {
    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg")});
    QVERIFY(window_->close());
    QCOMPARE(prompts_.closeQuestions, 0);
  }

  void CloseDuringRunAsksThenStopsFinishesAndQuits() {
    StartLongRunAndHoldIt();

    // "Keep converting": nothing changes.
    prompts_.stopAndQuit = false;
    QVERIFY(!window_->close());
    QCOMPARE(prompts_.closeQuestions, 1);
    QVERIFY(window_->isVisible());
    QVERIFY(window_->IsRunning());

    // "Stop and quit": the window stays until the stopped file is written.
    prompts_.stopAndQuit = true;
    QVERIFY(!window_->close());
    QCOMPARE(prompts_.closeQuestions, 2);
    QVERIFY(window_->isVisible());
    QVERIFY(!window_->StatusLine().isEmpty());
    QVERIFY(WaitFor([this] { return !window_->isVisible(); }));
    QVERIFY(!window_->IsRunActive());
    QCOMPARE(prompts_.closeQuestions, 2);
    QVERIFY(prompts_.notifications.empty());
    ExpectPartialRow(Path("long (MP3 MPEG Layer-3).mp3"), Path("long (MP3 MPEG Layer-3) (partial).mp3"));
  }

  void StopKeepsTheCutFileUnderThePartialName() {
    StartLongRunAndHoldIt();
    window_->btnConvertClick();  // reads "停止"
    QVERIFY(WaitFor([this] { return !window_->IsRunActive(); }));
    QCOMPARE(window_->windowTitle(), TfrmMain::BaseCaption + QStringLiteral(" [Job Canceled]"));
    ExpectPartialRow(Path("long (MP3 MPEG Layer-3).mp3"), Path("long (MP3 MPEG Layer-3) (partial).mp3"));
    // The list converts again under the finished name; the partial file stays.
    prompts_.yes = true;
    window_->btnConvertClick();
    QVERIFY(WaitFor([this] { return !window_->IsRunActive(); }));
    QCOMPARE(window_->StatusText(0), QStringLiteral("完成"));
    QVERIFY(QFileInfo::exists(Path("long (MP3 MPEG Layer-3).mp3")));
    QVERIFY(QFileInfo::exists(Path("long (MP3 MPEG Layer-3) (partial).mp3")));
  }

  void RunEndIsNotifiedWithCountsOrShownInTheStatusLine_data() {
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("fileManager");
    QTest::newRow("notification, file manager") << true << true;
    QTest::newRow("notification, no file manager") << true << false;
    QTest::newRow("no notification service") << false << true;
  }
  void RunEndIsNotifiedWithCountsOrShownInTheStatusLine() {
    QFETCH(bool, service);
    QFETCH(bool, fileManager);
    prompts_.notificationService = service;
    prompts_.fileManager = fileManager;
    // One converts, one cannot be written: its name is too long.
    prompts_.files = {windowtest::OggTone(*dir_, "a.ogg"),
                      windowtest::OggTone(*dir_, std::string(240, 'l') + ".ogg")};
    window_->AddFiles(prompts_.files);
    window_->txtOutput->setText(Path("out"));
    window_->chkSameFolder->setChecked(false);
    window_->selFormat->setCurrentIndex(window_->selFormat->findText(kMp3));
    window_->btnConvertClick();
    QVERIFY(WaitFor([this] { return !window_->IsRunActive(); }));
    const QString folder = QDir::toNativeSeparators(Path("out"));
    const QString counts = QStringLiteral("1 个完成，1 个失败，0 个已停止");

    if (!service) {
      QVERIFY(prompts_.notifications.empty());
      QVERIFY2(window_->StatusLine().contains(counts), qPrintable(window_->StatusLine()));
      QVERIFY2(window_->StatusLine().contains(folder), qPrintable(window_->StatusLine()));
      return;
    }
    QCOMPARE(prompts_.notifications.size(), size_t(1));
    QCOMPARE(prompts_.notifications[0].body, counts);
    QVERIFY(window_->StatusLine().isEmpty());
    prompts_.notifications[0].openFolder();
    QCOMPARE(prompts_.openedFolders, QStringList{folder});
    // Without a file manager the path is there to copy.
    QCOMPARE(window_->StatusLine().contains(folder), !fileManager);

    // Browse says the same when nothing can show the folder.
    window_->lblStatus->hide();
    window_->btnBrowseClick();
    QCOMPARE(window_->StatusLine().contains(folder), !fileManager);
  }
};

}  // namespace kelvaro

KELVARO_WINDOW_TEST_MAIN(kelvaro::TestMainWindowClose)
#include "main_window_close_test.moc"
