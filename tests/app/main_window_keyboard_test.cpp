// The window from the keyboard alone, what assistive tools see of it, and
// how its list uses the room it is given.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <memory>

#include "app/file_list_view.h"
#include "app/main_window.h"
#include "app/options_dialog.h"
#include "tests/app/window_test_support.h"

namespace kelvaro {

namespace tm = testmedia;
using windowtest::WaitFor;

// Each slot gets a new window over a fresh temporary folder. cleanup destroys the window before
// the folder, so the folder goes only after the window holding its settings file is gone.
class TestMainWindowKeyboard : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<tm::TempDir> dir_;
  // Tests load answers into it, such as the files an open dialog returns. Lists such as informed
  // collect each message the window showed.
  windowtest::RecordingPrompts prompts_;
  std::unique_ptr<TfrmMain> window_;

  // The focus widget is only meaningful while the window is active, which is why init waits for
  // activation.
  QWidget *Focused() const { return QApplication::focusWidget(); }
  // Through the window, as the platform delivers keys, so that shortcuts apply.
  void Press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(window_->windowHandle(), static_cast<Qt::Key>(key), modifiers);
  }

 private slots:
  void init() {
    tm::EnsureLibraries();
    dir_ = std::make_unique<tm::TempDir>("kelvaro-window-keyboard");
    prompts_ = windowtest::RecordingPrompts();
    const QString program = QString::fromStdString(dir_->Path().string());
    window_ = std::make_unique<TfrmMain>(TSettingsFile(program, program + QStringLiteral("/config")),
                                         prompts_.Make());
    window_->show();
    // Focus moves and shortcuts need an active window, so init fails outright if the platform
    // never activates it.
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  }
  void cleanup() {
    window_.reset();
    dir_.reset();
  }

  void TabWalksEveryControlInReadingOrderAndLeavesTheList() {
    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg"), windowtest::OggTone(*dir_, "b.ogg")});
    // This is the expected Tab order. It is checked forward, with a wrap from the last control
    // back to the first, and then backward.
    const QList<QWidget *> order = {window_->btnOpen,   window_->btnRemove,       window_->btnClear,
                                    window_->btnConvert, window_->lvFiles,         window_->selFormat,
                                    window_->btnOptions, window_->btnSavePreset,   window_->txtOutput,
                                    window_->btnFolderChange,
                                    window_->btnBrowse,  window_->chkSameFolder,   window_->spinJobs};
    window_->chkSameFolder->setChecked(false);  // the folder controls take part
    window_->btnOpen->setFocus();
    // The walk starts at 1 because focus is placed on order[0] by hand.
    for (int i = 1; i < order.size(); ++i) {
      Press(Qt::Key_Tab);
      QCOMPARE(Focused(), order[i]);
    }
    Press(Qt::Key_Tab);
    QCOMPARE(Focused(), order[0]);  // round again
    // The first Backtab, from order[0], must wrap to the last control. The loop then walks back
    // down to order[0].
    for (int i = order.size() - 1; i >= 0; --i) {
      Press(Qt::Key_Backtab, Qt::ShiftModifier);
      QCOMPARE(Focused(), order[i]);
    }

    // Ctrl+Tab leaves the list too, both ways.
    window_->lvFiles->setFocus();
    // From the list, Ctrl+Tab lands on the control after it in the order above, and
    // Ctrl+Shift+Backtab on the control before it.
    Press(Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(Focused(), window_->selFormat);
    window_->lvFiles->setFocus();
    Press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(Focused(), window_->btnConvert);
  }

  void KeysOnTheListRemoveAndConvert() {
    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg"), windowtest::OggTone(*dir_, "b.ogg")});
    window_->chkSameFolder->setChecked(true);
    window_->selFormat->setCurrentIndex(window_->selFormat->findText(QStringLiteral("MP3 MPEG Layer-3 (*.mp3)")));
    window_->lvFiles->setFocus();
    window_->lvFiles->selectRow(0);
    // Delete on the focused list removes the selected row, so a.ogg goes and b.ogg moves up to row
    // 0.
    Press(Qt::Key_Delete);
    QCOMPARE(window_->lvFiles->rowCount(), 1);
    QCOMPARE(window_->lvFiles->item(0, 0)->text(), QStringLiteral("b.ogg"));

    // Return on the list starts the run. MP3 and the same-folder choice were set first, so no
    // message stops it.
    Press(Qt::Key_Return);
    QVERIFY(window_->IsRunning());
    QVERIFY(WaitFor([this] { return !window_->IsRunActive(); }));
    QCOMPARE(window_->StatusText(0), QStringLiteral("完成"));
  }

  void AltShortcutsReachTheMainButtonsAndBoxes() {
    // Alt+A's add button takes its files from this list instead of a real dialog.
    prompts_.files = {windowtest::OggTone(*dir_, "a.ogg")};
    window_->btnConvert->setFocus();
    // Alt+F only moves focus; it presses nothing.
    Press(Qt::Key_F, Qt::AltModifier);
    QCOMPARE(Focused(), window_->selFormat);
    // A button's key clicks it as the pointer would, after showing it pressed.
    Press(Qt::Key_A, Qt::AltModifier);  // 添加文件
    // The click arrives after the pressed look, so the check retries until the row appears.
    QTRY_COMPARE(window_->lvFiles->rowCount(), 1);
    Press(Qt::Key_J, Qt::AltModifier);
    QCOMPARE(Focused(), window_->spinJobs);
    const bool same = window_->chkSameFolder->isChecked();
    Press(Qt::Key_S, Qt::AltModifier);  // the same-folder box toggles
    QTRY_COMPARE(window_->chkSameFolder->isChecked(), !same);
    Press(Qt::Key_C, Qt::AltModifier);  // 转换! without a format asks for one
    // No format has been chosen since init, so convert reports one message and starts nothing.
    QTRY_COMPARE(prompts_.informed.size(), size_t(1));
    QCOMPARE(prompts_.informed.back().text, QStringLiteral("请选择一个输出格式."));
    // The button texts stay as they are; the key is in the description.
    QCOMPARE(window_->btnOpen->text(), QStringLiteral("添加文件"));
    QVERIFY(!window_->btnOpen->accessibleDescription().isEmpty());
  }

  void AssistiveToolsSeeAFrameAndNamedControls() {
    QAccessibleInterface *frame = QAccessible::queryAccessibleInterface(window_.get());
    QVERIFY(frame);
    QCOMPARE(frame->role(), QAccessible::Window);
    QCOMPARE(frame->text(QAccessible::Name), window_->windowTitle());
    // Only visible direct children that can take focus are checked. Labels and controls nested in
    // other widgets are skipped.
    for (QWidget *control : window_->findChildren<QWidget *>()) {
      if (control->focusPolicy() == Qt::NoFocus || !control->isVisible() || control->parentWidget() != window_.get())
        continue;
      QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control);
      QVERIFY(accessible);
      const QString name = accessible->text(QAccessible::Name);
      QVERIFY2(!name.isEmpty(), qPrintable(control->objectName()));
      // A name equal to the object name would give assistive tools the internal identifier in
      // place of a readable label.
      QVERIFY2(name != control->objectName(), qPrintable(name));
    }
  }

  void OptionsDialogHasAFixedBorder() {
    const TfrmOptions *dialog = window_->frmOptions;
    // Not resizable; the classic size at least, more where its pages need it.
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
    // The minimum equals the maximum, so these bounds check the fixed size itself.
    QVERIFY(dialog->minimumWidth() >= 563);
    QVERIFY(dialog->minimumHeight() >= 469);
  }

  void TheListShowsWhatEachFileHoldsAndTheEstimateFollowsTheFormat() {
    tm::VideoSpec spec = tm::Mp4Video();
    spec.seconds = 3.0;
    const QString clip = QString::fromStdString(tm::WriteVideo(*dir_ / "clip.mp4", spec));
    window_->AddFiles({clip});
    // The 3-second clip shows as minutes:seconds.
    QCOMPARE(window_->lvFiles->item(0, kDurationColumn)->text(), QStringLiteral("0:03"));
    QVERIFY(window_->lvFiles->item(0, kSizeColumn)->text().endsWith(QStringLiteral("KB")));
    QCOMPARE(window_->lvFiles->item(0, kStreamsColumn)->text(), QStringLiteral("320×240 MPEG-4 · AAC 2ch"));
    // While the box is still on its prompt entry, the estimate cell stays empty.
    QCOMPARE(window_->lvFiles->item(0, kEstimateColumn)->text(), QString());  // no format yet

    // The estimate is read right after the format changes, so the test expects it recomputed
    // within that change.
    const auto estimateFor = [this](const QString &format) {
      window_->selFormat->setCurrentIndex(window_->selFormat->findText(format));
      return window_->lvFiles->item(0, kEstimateColumn)->text();
    };
    // The FLAC profile gives a dash, not an estimate, for this video clip.
    QCOMPARE(estimateFor(QStringLiteral("FLAC Free Lossless Audio Codec (*.flac)")), QStringLiteral("—"));
    const QString avi = estimateFor(QStringLiteral("AVI Video (*.avi)"));
    QVERIFY2(avi.startsWith(QStringLiteral("≈ ")), qPrintable(avi));
    // A lower bit rate chosen in the options gives a smaller estimate.
    window_->DialogChoices().VideoBitRateSame = false;
    window_->DialogChoices().VideoBitRateText = "200";
    window_->selFormatChange();
    const QString lower = window_->lvFiles->item(0, kEstimateColumn)->text();
    QVERIFY2(lower != avi && lower.startsWith(QStringLiteral("≈ ")), qPrintable(lower + " / " + avi));
  }

  void SelectingAVideoShowsAPictureFromATenthIn() {
    tm::VideoSpec spec = tm::Mp4Video();
    spec.seconds = 3.0;
    const QString clip = QString::fromStdString(tm::WriteVideo(*dir_ / "clip.mp4", spec));
    // The sound file sits at row 0, so selecting row 1 picks the video, and going back to row 0
    // tests the case with no picture.
    window_->AddFiles({windowtest::OggTone(*dir_, "a.ogg"), clip});
    window_->lvFiles->setCurrentCell(1, 0);
    // The preview fills in later, so the test waits for it.
    QVERIFY(WaitFor([this] { return !window_->lblPreview->pixmap().isNull(); }));
    const QImage shown = window_->lblPreview->pixmap().toImage();
    QVERIFY(shown.width() <= window_->lblPreview->width() && shown.height() <= window_->lblPreview->height());
    // This cross-multiplied check needs no division. For example, a 160×120 preview gives 38400 on
    // both sides.
    QCOMPARE(shown.width() * 240, shown.height() * 320);  // the picture's own shape
    bool lit = false;
    for (int y = 0; y < shown.height() && !lit; ++y)
      for (int x = 0; x < shown.width() && !lit; ++x) lit = qGray(shown.pixel(x, y)) > 40;
    QVERIFY2(lit, "a black picture");
    // A file without pictures shows none.
    window_->lvFiles->setCurrentCell(0, 0);
    // The preview is checked at once, with no wait, so clearing it on a row without pictures must
    // happen within the selection change.
    QVERIFY(window_->lblPreview->pixmap().isNull());
  }

  void TheNameColumnFollowsTheWindowAndLongNamesKeepTheirEnd() {
    const QHeaderView *header = window_->lvFiles->horizontalHeader();
    // The name column's width at the starting 730-pixel window width.
    const int narrow = header->sectionSize(0);
    window_->resize(1100, 600);
    QVERIFY(WaitFor([&] { return header->sectionSize(0) > narrow; }));
    // All the added width goes to the name column. Widening the window by 1100 − 730 = 370 pixels
    // widens that column by exactly 370.
    QCOMPARE(header->sectionSize(0) - narrow, 1100 - 730);
    const int others = header->sectionSize(1) + header->sectionSize(2);
    window_->resize(700, 555);
    QVERIFY(WaitFor([&] { return header->sectionSize(0) < narrow; }));
    // Shrinking takes width from the name column only.
    QCOMPARE(header->sectionSize(1) + header->sectionSize(2), others);
    // The whole list fits: nothing hides behind a scroll bar.
    QCOMPARE(header->length(), window_->lvFiles->viewport()->width());

    // Middle elision keeps the end of a long name, with its extension, visible.
    QCOMPARE(window_->lvFiles->textElideMode(), Qt::ElideMiddle);
  }
};

}  // namespace kelvaro

KELVARO_WINDOW_TEST_MAIN(kelvaro::TestMainWindowKeyboard)
#include "main_window_keyboard_test.moc"
