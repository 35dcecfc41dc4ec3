// The main window's handlers and rules, driven on the offscreen platform
// with generated media and the real converter component.
#include "app/main_window.h"

#include <QCoreApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QUrl>
#include <memory>

#include "app/file_list_view.h"
#include "app/options_dialog.h"
#include "planning/profiles.h"
#include "converter/task.h"
#include "tests/app/window_test_support.h"

namespace kelvaro {

namespace tm = testmedia;
using windowtest::WaitFor;

namespace {

const QString kMp3 = QStringLiteral("MP3 MPEG Layer-3 (*.mp3)");

}  // namespace

// Each slot gets a new window over a fresh temporary folder that also holds its settings file, and
// cleanup destroys the window before the folder. The helpers choose MP3 beside the sources, start
// a run and wait until IsRunning turns false, and collect every row's status text in row order.
class TestMainWindow : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<tm::TempDir> dir_;
  windowtest::RecordingPrompts prompts_;
  std::unique_ptr<TfrmMain> window_;

  QString Path(const std::string &name) const { return QString::fromStdString((*dir_ / name).string()); }

  // A window whose results go beside their sources, with MP3 chosen.
  void ChooseMp3BesideSources() {
    window_->chkSameFolder->setChecked(true);
    window_->selFormat->setCurrentIndex(window_->selFormat->findText(kMp3));
  }

  bool RunEnded() const { return !window_->IsRunning(); }

  void ConvertAndWait() {
    window_->btnConvertClick();
    // A failed check here returns only from this helper. The calling slot goes on with the failure
    // already recorded.
    QVERIFY(window_->IsRunning());
    QVERIFY(WaitFor([this] { return RunEnded(); }));
  }

  QStringList Statuses() const {
    QStringList statuses;
    for (int row = 0; row < window_->lvFiles->rowCount(); ++row) statuses << window_->StatusText(row);
    return statuses;
  }

 private slots:
  void init() {
    tm::EnsureLibraries();
    dir_ = std::make_unique<tm::TempDir>("kelvaro-window");
    // Fresh prompts for each slot, so counts and recorded messages from earlier slots never carry
    // over.
    prompts_ = windowtest::RecordingPrompts();
    const QString program = QString::fromStdString(dir_->Path().string());
    // Both paths given to the settings file lie in the temporary folder, so each test starts from
    // its own settings.
    window_ = std::make_unique<TfrmMain>(TSettingsFile(program, program + QStringLiteral("/config")),
                                         prompts_.Make());
    window_->show();
  }
  void cleanup() {
    window_.reset();
    dir_.reset();
  }

  void StartsWithTheControlsAndTexts() {
    QCOMPARE(window_->windowTitle(), QStringLiteral("Kelvaro转换器OGG转MP3"));
    // This starting size is the base of the column-width test in the keyboard tests.
    QCOMPARE(window_->size(), QSize(730, 555));
    QCOMPARE(window_->btnOpen->text(), QStringLiteral("添加文件"));
    QCOMPARE(window_->btnOpen->toolTip(), QStringLiteral("Open one or more videos to the list"));
    QCOMPARE(window_->btnConvert->text(), QStringLiteral("转换!"));
    QVERIFY(!window_->btnPause->isVisible());
    QVERIFY(window_->btnOptions->isVisible());
    QVERIFY(window_->btnBrowse->isVisible());
    QCOMPARE(window_->chkSameFolder->text(), QStringLiteral("把转换好的文件存到源文件目录下"));

    const QHeaderView *header = window_->lvFiles->horizontalHeader();
    QCOMPARE(window_->lvFiles->horizontalHeaderItem(0)->text(), QStringLiteral("文件名"));
    QCOMPARE(window_->lvFiles->horizontalHeaderItem(1)->text(), QStringLiteral("状态"));
    QCOMPARE(window_->lvFiles->horizontalHeaderItem(2)->text(), QStringLiteral("源文件地址"));
    QCOMPARE(window_->lvFiles->columnCount(), 7);
    QCOMPARE(header->sectionResizeMode(0), QHeaderView::Stretch);

    // The prompt, MP3, then every other profile once.
    QComboBox *box = window_->selFormat;
    QVERIFY(!box->isEditable());
    QCOMPARE(box->itemText(0), QStringLiteral("请选择要转换的格式"));
    QCOMPARE(box->itemText(1), kMp3);
    QCOMPARE(box->currentIndex(), 0);
    // Every profile must be found past index 0, where the prompt entry sits.
    for (const TOutputProfile &profile : OutputProfiles())
      QVERIFY2(box->findText(QString::fromUtf8(profile.DisplayText), Qt::MatchExactly) > 0, profile.DisplayText);
    QStringList texts;
    // Empty item texts are skipped when counting. A total of one prompt plus the profile count
    // means MP3, itself a profile, appears only once, at index 1.
    for (int i = 0; i < box->count(); ++i)
      if (!box->itemText(i).isEmpty()) texts << box->itemText(i);
    QCOMPARE(texts.size(), 1 + static_cast<int>(OutputProfiles().size()));

    // Typing the first letters jumps to a profile.
    box->setFocus();
    // Typed letters go to the non-editable box as a search; the box has no text field to type
    // into.
    QTest::keyClicks(box, QStringLiteral("FLAC"));
    QCOMPARE(box->currentText(), QStringLiteral("FLAC Free Lossless Audio Codec (*.flac)"));
  }

  void RefusesSizesAtOrBelowTheLimit_data() {
    QTest::addColumn<QSize>("asked");
    QTest::addColumn<bool>("allowed");
    // Widths up to 630 and heights up to 432 are refused; 631×433 is the smallest size accepted.
    QTest::newRow("630 wide") << QSize(630, 600) << false;
    QTest::newRow("432 high") << QSize(800, 432) << false;
    QTest::newRow("631 x 433") << QSize(631, 433) << true;
  }
  void RefusesSizesAtOrBelowTheLimit() {
    QFETCH(QSize, asked);
    QFETCH(bool, allowed);
    QCOMPARE(TfrmMain::FormCanResize(asked.width(), asked.height()), allowed);
    window_->resize(asked);
    // Whether or not the asked size is refused, the window ends above both limits.
    QCOMPARE(window_->width() > 630 && window_->height() > 432, true);
    if (allowed) QCOMPARE(window_->size(), asked);
  }

  void RemoveWithoutSelectionOnlyTellsTheUser() {
    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg")});
    window_->lvFiles->clearSelection();
    // With no selection, one message is shown and nothing is removed: the row and its task both
    // stay.
    window_->btnRemoveClick();
    QCOMPARE(prompts_.informed.size(), size_t(1));
    QCOMPARE(prompts_.informed[0].caption, QStringLiteral("信息"));
    QCOMPARE(prompts_.informed[0].text, QStringLiteral("请在列表中选择一个要清除的文件"));
    QCOMPARE(window_->lvFiles->rowCount(), 1);
    QCOMPARE(window_->Component().TaskCount(), 1);
  }

  void RowsAndTasksStayInStepThroughAddAndRemove() {
    const QString a = windowtest::OggTone(*dir_, "a.ogg");
    const QString b = windowtest::OggTone(*dir_, "b.ogg");
    const QString text = QString::fromStdString(tm::WriteText(*dir_ / "notes.ogg", "not media"));
    // The same file twice gives two rows; the unreadable one is named below
    // the list instead.
    prompts_.files = {a, text, a, b};
    window_->btnOpenClick();
    QCOMPARE(window_->lvFiles->rowCount(), 3);
    QCOMPARE(window_->Component().TaskCount(), 3);
    QCOMPARE(window_->lvFiles->item(0, 0)->text(), QStringLiteral("a.ogg"));
    QCOMPARE(window_->lvFiles->item(1, 0)->text(), QStringLiteral("a.ogg"));
    QCOMPARE(window_->lvFiles->item(2, 0)->text(), QStringLiteral("b.ogg"));
    // The source folder column ends with a separator.
    QCOMPARE(window_->lvFiles->item(0, 2)->text(), QString::fromStdString(dir_->Path().string()) + QLatin1Char('/'));
    QCOMPARE(Statuses(), QStringList({"准备", "准备", "准备"}));
    QVERIFY(window_->lblMessage->isVisible());
    QVERIFY(window_->lblMessage->text().contains(QStringLiteral("notes.ogg")));
    QVERIFY(prompts_.informed.empty());
    QCOMPARE(window_->windowTitle(), TfrmMain::BaseCaption + QStringLiteral(" [准备]"));

    // Removing the middle row deletes its task; the last row follows its
    // task to the freed place.
    window_->lvFiles->selectRow(1);
    QTest::keyClick(window_->lvFiles, Qt::Key_Delete);
    QCOMPARE(window_->lvFiles->rowCount(), 2);
    QCOMPARE(window_->Component().TaskCount(), 2);
    // After the removal, row 1 now maps to task 1, and that task's input is b.ogg. Rows and tasks
    // are renumbered together.
    QCOMPARE(window_->RowTaskIndex(1), 1);
    QCOMPARE(window_->Component().InputFile(1), b.toStdString());

    window_->btnClearClick();
    QCOMPARE(window_->lvFiles->rowCount(), 0);
    QCOMPARE(window_->Component().TaskCount(), 0);
    // With the list empty, the title drops its bracketed status.
    QCOMPARE(window_->windowTitle(), TfrmMain::BaseCaption);
  }

  void DroppedFoldersAddTheirMediaFiles() {
    QDir().mkpath(Path("album/disc2"));
    const QString one = windowtest::OggTone(*dir_, "album/01.ogg");
    const QString two = windowtest::OggTone(*dir_, "album/disc2/02.ogg");
    // The text file is skipped, while the nested folder is walked.
    tm::WriteText(*dir_ / "album/cover.txt", "words");
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(Path("album"))});
    QWidget *viewport = window_->lvFiles->viewport();
    // A drag must be accepted on enter before the drop. Both events go to the viewport, where the
    // list receives them.
    QDragEnterEvent enter(viewport->rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(viewport->rect().center()), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &drop);
    QVERIFY(drop.isAccepted());
    QCOMPARE(window_->lvFiles->rowCount(), 2);
    QCOMPARE(window_->lvFiles->item(0, 0)->text(), QStringLiteral("01.ogg"));
    QCOMPARE(window_->lvFiles->item(1, 0)->text(), QStringLiteral("02.ogg"));
    // Nothing was rejected, so the message label stays hidden.
    QVERIFY(!window_->lblMessage->isVisible());
  }

  void OptionsButtonFollowsThe3gpRule_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("mp3") << kMp3 << true;
    // 3gp disables the options button and 3g2 does not; in both cases the button stays visible.
    QTest::newRow("3gp") << "3GPP 176*144 (*.3gp)" << false;
    QTest::newRow("3g2") << "3GPP2 176*144 (*.3g2)" << true;
  }
  void OptionsButtonFollowsThe3gpRule() {
    QFETCH(QString, format);
    QFETCH(bool, enabled);
    window_->selFormat->setCurrentIndex(window_->selFormat->findText(format));
    QCOMPARE(window_->btnOptions->isEnabled(), enabled);
    QVERIFY(window_->btnOptions->isVisible());
  }

  void ConvertRefusesAnEmptyListOrNoFormat() {
    // With an empty list, only the missing-file message appears, even though no format is chosen
    // either.
    window_->btnConvertClick();
    QCOMPARE(prompts_.informed.size(), size_t(1));
    QCOMPARE(prompts_.informed[0].caption, QStringLiteral("信息"));
    QCOMPARE(prompts_.informed[0].text, QStringLiteral("请选择一个文件."));

    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg")});
    window_->btnConvertClick();
    QCOMPARE(prompts_.informed.size(), size_t(2));
    QCOMPARE(prompts_.informed[1].text, QStringLiteral("请选择一个输出格式."));
    QVERIFY(!window_->IsRunning());
    QCOMPARE(window_->btnConvert->text(), QStringLiteral("转换!"));
  }

  void RunConvertsEveryRowAndRestoresTheWindow() {
    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg"), windowtest::OggTone(*dir_, "b.ogg", 2.0)});
    ChooseMp3BesideSources();
    window_->spinJobs->setValue(2);  // both at once where there are two cores
    window_->btnConvertClick();
    QVERIFY(window_->IsRunning());
    QCOMPARE(window_->windowTitle(), TfrmMain::BaseCaption + QStringLiteral(" [转换ing...]"));
    QCOMPARE(window_->btnConvert->text(), QStringLiteral("停止"));
    QVERIFY(window_->btnPause->isVisible());
    // While a run is going, every control that could change the list or its settings stays
    // disabled.
    for (QWidget *locked : std::initializer_list<QWidget *>{window_->btnOpen, window_->btnClear, window_->btnRemove,
                                                            window_->selFormat, window_->chkSameFolder,
                                                            window_->btnOptions, window_->spinJobs})
      QVERIFY(!locked->isEnabled());
    QVERIFY(WaitFor([this] { return RunEnded(); }));

    QCOMPARE(Statuses(), QStringList({"完成", "完成"}));
    QCOMPARE(window_->LivePicturesShown(), 0);  // sound has no picture to show
    QCOMPARE(window_->windowTitle(), TfrmMain::BaseCaption + QStringLiteral(" [完成]"));
    QCOMPARE(window_->btnConvert->text(), QStringLiteral("转换!"));
    QVERIFY(!window_->btnPause->isVisible());
    QVERIFY(window_->btnOpen->isEnabled() && window_->selFormat->isEnabled() && window_->btnOptions->isEnabled());
    // The tasks are released at the run's end. The next AddFiles therefore replaces the two
    // finished rows instead of adding to them.
    QCOMPARE(window_->Component().TaskCount(), 0);
    // The recorded format is what the next conversion compares against before asking to convert
    // again.
    QCOMPARE(window_->LastFormat(), kMp3);
    QVERIFY(window_->lblProgress->text().contains(QStringLiteral("100%")));
    // Outputs are named "<base> (<format name>).mp3". The decoded length must be within 0.2 s of
    // the 2-second source.
    const tm::MediaFacts facts = tm::DecodeFile(Path("b (MP3 MPEG Layer-3).mp3").toStdString());
    QCOMPARE(QString::fromStdString(facts.First(AVMEDIA_TYPE_AUDIO).codecName), QStringLiteral("mp3"));
    QVERIFY(std::abs(facts.First(AVMEDIA_TYPE_AUDIO).DecodedSeconds() - 2.0) < 0.2);
    QVERIFY(QFileInfo::exists(Path("a (MP3 MPEG Layer-3).mp3")));

    // Adding after a finished run starts a new list.
    window_->AddFiles({Path("a.ogg")});
    QCOMPARE(window_->lvFiles->rowCount(), 1);
    QCOMPARE(window_->Component().TaskCount(), 1);
  }

  void SameFormatAgainAsksFirstAndNoLeavesEverything() {
    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg")});
    ChooseMp3BesideSources();
    ConvertAndWait();
    QCOMPARE(Statuses(), QStringList({"完成"}));

    prompts_.yes = false;
    window_->btnConvertClick();
    QCOMPARE(prompts_.questions.size(), size_t(1));
    QCOMPARE(prompts_.questions[0].caption, QStringLiteral("信息"));
    // The question's lines are joined with \r\n.
    QCOMPARE(prompts_.questions[0].text, QStringLiteral("文件从列表里已经转换为这种格式\r\n") + kMp3 +
                                             QStringLiteral("\r\n你是否想再转换一次该文件?"));
    QVERIFY(!window_->IsRunning());
    QCOMPARE(Statuses(), QStringList({"完成"}));
    QCOMPARE(window_->windowTitle(), TfrmMain::BaseCaption + QStringLiteral(" [完成]"));
    // Answering no leaves no numbered copy behind.
    QVERIFY(!QFileInfo::exists(Path("a (MP3 MPEG Layer-3 [1]).mp3")));

    // Yes converts the list again, under the next free name.
    prompts_.yes = true;
    ConvertAndWait();
    QCOMPARE(prompts_.questions.size(), size_t(2));
    QCOMPARE(Statuses(), QStringList({"完成"}));
    // The repeat goes under the next free name, with [1] inside the parentheses.
    QVERIFY(QFileInfo::exists(Path("a (MP3 MPEG Layer-3 [1]).mp3")));
  }

  void StopWhilePausedCancelsTheRowsNotDone() {
    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg"), windowtest::OggTone(*dir_, "b.ogg"),
                       windowtest::OggTone(*dir_, "c.ogg")});
    ChooseMp3BesideSources();
    window_->btnConvertClick();
    // The run is paused right after it starts, so the stop below meets it held.
    window_->btnPauseClick();
    QVERIFY(window_->IsPaused());
    QCOMPARE(window_->windowTitle(), TfrmMain::BaseCaption + QStringLiteral(" [暂停]"));
    QCOMPARE(window_->btnPause->text(), QStringLiteral("暂停"));
    window_->btnConvertClick();  // reads "停止"
    QVERIFY(WaitFor([this] { return RunEnded(); }));
    QCOMPARE(window_->windowTitle(), TfrmMain::BaseCaption + QStringLiteral(" [Job Canceled]"));
    // Whatever ended before the stop stays done; nothing else is (a file
    // the pause caught part-way through is cancelled with what it kept).
    for (const QString &status : Statuses())
      QVERIFY2(status == QStringLiteral("完成") || status.startsWith(QStringLiteral("取消")), qPrintable(status));
    // The last row must be a plain cancel, with no kept time appended.
    QCOMPARE(window_->StatusText(2), QStringLiteral("取消"));
    QCOMPARE(window_->btnConvert->text(), QStringLiteral("转换!"));
    QVERIFY(!window_->btnPause->isVisible());
    QVERIFY(window_->btnOpen->isEnabled());

    // The stopped list converts again in full.
    ConvertAndWait();
    QCOMPARE(Statuses(), QStringList({"完成", "完成", "完成"}));
  }

  // While a video converts, the preview shows the picture being converted
  // (handed out by the engine a few times a second), not a still.
  void ThePreviewShowsThePictureBeingConverted() {
    tm::VideoSpec spec = tm::AviVideo();
    spec.width = 640;
    spec.height = 360;
    spec.seconds = 4.0;
    const QString clip = QString::fromStdString(tm::WriteVideo(*dir_ / "live.avi", spec));
    window_->AddFiles({clip});
    window_->chkSameFolder->setChecked(true);
    window_->selFormat->setCurrentIndex(window_->selFormat->findText(QStringLiteral("AVI Video (*.avi)")));
    // The preview is cleared, so any picture seen afterwards must have come from the run.
    window_->lblPreview->clear();
    window_->btnConvertClick();
    // Including RunEnded keeps the wait from sitting out its whole timeout if the run ends first;
    // the next line then fails with a clear cause.
    QVERIFY(WaitFor([this] { return window_->LivePicturesShown() >= 1 || RunEnded(); }));
    QVERIFY(window_->LivePicturesShown() >= 1);
    QVERIFY(!window_->lblPreview->pixmap().isNull());
    // A picture of the window during the run, to be looked at.
    window_->grab().save(QCoreApplication::applicationDirPath() + QStringLiteral("/../window-live-preview.png"));
    QVERIFY(WaitFor([this] { return RunEnded(); }));
    QCOMPARE(Statuses(), QStringList({"完成"}));
  }

  void RecordIsBuiltFromTheDialogChoices() {
    tm::VideoSpec spec = tm::AviVideo();
    spec.seconds = 1.0;
    const QString clip = QString::fromStdString(tm::WriteVideo(*dir_ / "clip.avi", spec));
    window_->AddFiles({clip});
    window_->chkSameFolder->setChecked(true);
    window_->selFormat->setCurrentIndex(window_->selFormat->findText(QStringLiteral("AVI Video (*.avi)")));

    TfrmOptions *dialog = window_->frmOptions;
    dialog->show();
    dialog->rdgAudioChannel->SetItemIndex(1);  // Mono
    dialog->chkResolutionSame->setChecked(false);
    dialog->txtResolutionWidth->setEditText(QStringLiteral("640"));
    dialog->txtResolutionHeight->setEditText(QStringLiteral("480"));
    // OK applies the choices and hides the dialog, which the next line confirms.
    QTest::mouseClick(dialog->btnOK, Qt::LeftButton);
    QVERIFY(!dialog->isVisible());

    // Held before its first pass, the task shows the record it was given,
    // as its settings.
    window_->Component().Pause();
    window_->btnConvertClick();
    QVERIFY(window_->IsRunning());
    QCOMPARE(window_->Component().TaskCount(), 1);
    // The task opens its files on its worker, then waits at the gate.
    TCustomFFmpeg *engine = window_->Component().Tasks(0)->Engine.get();
    QVERIFY(engine);
    // The settings are read only while the engine holds at the gate, before its worker moves on.
    QVERIFY(WaitFor([engine] { return engine->Gate.IsHolding(); }));
    const TEngineSettings &settings = engine->Settings;
    QCOMPARE(settings.AudioChannels, 1);
    QCOMPARE(settings.FrameWidth, 640);
    QCOMPARE(settings.FrameHeight, 480);
    // Zero here means the video stream is kept.
    QCOMPARE(settings.VideoDisable, 0);
    // The second click stops the held run, so the slot ends without converting the clip.
    window_->btnConvertClick();
    QVERIFY(WaitFor([this] { return RunEnded(); }));
  }

  void FailedFilesShowFailedWithTheReason() {
    // An output folder below a plain file cannot be made: every set-up fails.
    tm::WriteText(*dir_ / "plain");
    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg")});
    window_->selFormat->setCurrentIndex(window_->selFormat->findText(kMp3));
    window_->txtOutput->setText(Path("plain/out"));
    window_->btnConvertClick();
    // The failure is reported as soon as convert is clicked: one message, no run, and the row
    // marked failed.
    QCOMPARE(prompts_.informed.size(), size_t(1));
    QCOMPARE(prompts_.informed[0].text, QStringLiteral("发现错误"));
    QVERIFY(!window_->IsRunning());
    QCOMPARE(window_->StatusText(0), QStringLiteral("失败"));
    // The hint names the folder that could not be made.
    QVERIFY2(window_->StatusHint(0).contains(Path("plain/out")), qPrintable(window_->StatusHint(0)));

    // A file whose output cannot be written fails alone; the others convert.
    window_->btnClearClick();
    // "l" × 240 plus " (MP3 MPEG Layer-3).mp3" makes a 263-byte output name. That is over the
    // 255-byte name limit of common file systems, while the 244-byte source name fits.
    const QString longName = windowtest::OggTone(*dir_, std::string(240, 'l') + ".ogg");
    window_->AddFiles({windowtest::OggTone(*dir_, "b.ogg"), longName, windowtest::OggTone(*dir_, "c.ogg")});
    window_->chkSameFolder->setChecked(true);
    window_->btnConvertClick();
    QVERIFY(WaitFor([this] { return RunEnded(); }));
    // The middle row fails alone, and the rows on either side still convert.
    QCOMPARE(Statuses(), QStringList({"完成", "失败", "完成"}));
    QVERIFY(!window_->StatusHint(1).isEmpty());
    QVERIFY(QFileInfo::exists(Path("c (MP3 MPEG Layer-3).mp3")));
  }

  // With several files at once, a stop keeps the window locked until the
  // run's own end: the first stopped file's event is not the end of it.
  void AStoppedRunUnlocksTheWindowOnlyAtItsEnd() {
    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg"), windowtest::OggTone(*dir_, "b.ogg")});
    ChooseMp3BesideSources();
    window_->spinJobs->setValue(2);
    // Both tasks are held before their first pass, so neither can end by itself.
    window_->Component().Pause();
    window_->btnConvertClick();
    QVERIFY(window_->IsRunning());
    window_->btnConvertClick();  // 停止
    // This delivers one task's end event by hand. The window must stay locked, because the other
    // task has not ended.
    window_->CCAVCTerminate(0, false, false, QString());
    QVERIFY(window_->IsRunning());
    QVERIFY(!window_->selFormat->isEnabled());
    QVERIFY(WaitFor([this] { return RunEnded(); }));
    QVERIFY(window_->selFormat->isEnabled());
    QCOMPARE(Statuses(), QStringList({"取消", "取消"}));
  }

  void TerminateEventsMarkEachOutcome_data() {
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("exception");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("hint");
    // A task that finished cleanly has an empty hint.
    QTest::newRow("finished") << true << false << "完成" << "";
    QTest::newRow("exception") << false << true << "失败" << "Could not write header";
    QTest::newRow("ended early") << false << false << "失败" << "The conversion did not finish";
    // A finished task's message is a warning: the result is short of the source.
    QTest::newRow("finished with a warning") << true << false << "完成 (有警告)" << "input ended at 0:07 of 0:30";
  }
  void TerminateEventsMarkEachOutcome() {
    QFETCH(bool, finished);
    QFETCH(bool, exception);
    QFETCH(QString, status);
    QFETCH(QString, hint);
    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg"), windowtest::OggTone(*dir_, "b.ogg")});
    ChooseMp3BesideSources();
    // A run whose tasks are held before their first pass; the events are
    // the ones under test.
    window_->Component().Pause();
    window_->btnConvertClick();
    QVERIFY(window_->IsRunning());
    // 500 of 1000 shows as 50% in both the progress value and the status text.
    window_->CCAVCProgress(1, 500, 1000);
    QCOMPARE(window_->ProgressOf(1), 50);
    QCOMPARE(window_->StatusText(1), QStringLiteral("50%"));
    // The "ended early" row passes no message. Its expected hint comes from the window itself.
    window_->CCAVCTerminate(1, finished, exception, exception || finished ? hint : QString());
    QCOMPARE(window_->StatusText(1), status);
    QCOMPARE(window_->StatusHint(1), hint);
    // Once a row has ended, its progress reads -1.
    QCOMPARE(window_->ProgressOf(1), -1);
    QCOMPARE(window_->StatusText(0), QStringLiteral("准备"));

    // Stopping keeps the outcome and cancels only the file not ended.
    window_->btnConvertClick();
    QVERIFY(WaitFor([this] { return RunEnded(); }));
    // The row that ended keeps its outcome; only row 0, which never ended, is cancelled.
    QCOMPARE(Statuses(), QStringList({"取消", status}));
  }
};

}  // namespace kelvaro

KELVARO_WINDOW_TEST_MAIN(kelvaro::TestMainWindow)
#include "main_window_test.moc"
