// The output options dialog: its controls, the OK checks in order, Cancel,
// and the values it stores.
#include "app/options_dialog.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QTabWidget>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/app/window_test_support.h"

namespace kelvaro {

// Each slot builds its own TDialogChoices, RecordingPrompts and TfrmOptions, so no state passes
// between cases; the slots show that the dialog loads choices into its controls when shown, and
// writes them back only on an OK that passes every check.
class TestOptionsDialog : public QObject {
  Q_OBJECT

 private slots:
  // A default TDialogChoices must come up with index 0 in each of the four radio groups, the video
  // bit rate "Default Value" box checked, and the bit rate and resolution fields disabled.
  void StartsWithTheDefaultsAndTheItemsOfEachGroup() {
    TDialogChoices choices;
    windowtest::RecordingPrompts prompts;
    TWindowPrompts handlers = prompts.Make();
    TfrmOptions dialog(choices, handlers);
    dialog.show();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Output Options"));
    QCOMPARE(dialog.btnOK->text(), QStringLiteral("&OK"));
    QCOMPARE(dialog.btnCancel->text(), QStringLiteral("&Cancel"));
    // Counts and texts are checked at fixed positions, such as item 4 of the aspect ratios,
    // because the stored values are indices; a reordered or shortened list would change what a
    // stored index means.
    QCOMPARE(dialog.rdgAudioChannel->Count(), 3);
    QCOMPARE(dialog.rdgAudioSampleRate->ItemText(1), QStringLiteral("8000Hz"));
    QCOMPARE(dialog.rdgVideoAspectRatio->ItemText(4), QStringLiteral("47:20"));
    QCOMPARE(dialog.rdgVideoFrameRate->ItemText(4), QStringLiteral("30"));
    for (TRadioGroup *group : {dialog.rdgAudioChannel, dialog.rdgAudioSampleRate, dialog.rdgVideoAspectRatio,
                               dialog.rdgVideoFrameRate})
      QCOMPARE(group->ItemIndex(), 0);
    QVERIFY(dialog.chkVideoBitRateSame->isChecked());
    QVERIFY(!dialog.txtVideoBitRate->isEnabled());
    QVERIFY(!dialog.txtAudioBitRate->isEnabled());
    QVERIFY(!dialog.txtResolutionWidth->isEnabled());
    // The width field is an editable combo box with eight entries, so the user can either pick an
    // item or type a value, and the tests below use setEditText for that.
    QCOMPARE(dialog.txtResolutionWidth->count(), 8);
    QCOMPARE(dialog.txtResolutionHeight->itemText(5), QStringLiteral("406"));
    QVERIFY(dialog.txtResolutionWidth->isEditable());
    // Nothing on either page is squeezed below the height it needs.
    QTabWidget *pages = dialog.findChild<QTabWidget *>();
    // The page loop below needs the tab widget; QVERIFY ends the case here if the dialog has none.
    QVERIFY(pages);
    for (int page = 0; page < pages->count(); ++page) {
      pages->setCurrentIndex(page);
      // Each page is made current and events are processed so that its layout runs on the visible
      // page before any group box heights are compared.
      QCoreApplication::processEvents();
      for (QGroupBox *group : pages->widget(page)->findChildren<QGroupBox *>())
        QVERIFY2(group->height() >= group->minimumSizeHint().height(), qPrintable(group->title()));
    }
    // Switching back to the first page keeps the checks below on the page the dialog starts with.
    pages->setCurrentIndex(0);

    // Each "Default Value" box enables exactly its own fields.
    dialog.chkResolutionSame->setChecked(false);
    QVERIFY(dialog.txtResolutionWidth->isEnabled());
    QVERIFY(dialog.txtResolutionHeight->isEnabled());
    QVERIFY(!dialog.txtVideoBitRate->isEnabled());
    dialog.chkAudioBitRateSame->setChecked(false);
    QVERIFY(dialog.txtAudioBitRate->isEnabled());
    QVERIFY(!dialog.txtVideoBitRate->isEnabled());
  }

  // Each row gives the width, the video and audio bit rate texts, the expected message, and the
  // object name of the widget that must get focus. The fields after the failing one are invalid
  // too (x, y), so only the order of the checks decides which message is shown.
  void OkChecksInOrderAndKeepsTheDialogOpen_data() {
    QTest::addColumn<QString>("width");
    QTest::addColumn<QString>("videoBitRate");
    QTest::addColumn<QString>("audioBitRate");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focused");
    // Width and video rate both bad: the resolution check comes first.
    QTest::newRow("width") << "abc" << "x" << "1" << "The width and height of the video must be integers"
                           << "chkResolutionSame";
    // Width 640 with height 480 passes the resolution check, so the video rate abc is reported;
    // the invalid audio text y must not be.
    QTest::newRow("video bit rate") << "640" << "abc" << "y" << "The video bit rate must be an integer value"
                                    << "txtVideoBitRate";
    // The value 12.5 shows that a decimal is refused as an audio bit rate, while 640 and 800 pass
    // the earlier checks.
    QTest::newRow("audio bit rate") << "640" << "800" << "12.5" << "The audio bit rate must be an integer value"
                                    << "txtAudioBitRate";
  }
  void OkChecksInOrderAndKeepsTheDialogOpen() {
    QFETCH(QString, width);
    QFETCH(QString, videoBitRate);
    QFETCH(QString, audioBitRate);
    QFETCH(QString, message);
    QFETCH(QString, focused);
    TDialogChoices choices;
    windowtest::RecordingPrompts prompts;
    TWindowPrompts handlers = prompts.Make();
    TfrmOptions dialog(choices, handlers);
    dialog.show();
    // The window has to be active because focusWidget is compared after the click.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.chkResolutionSame->setChecked(false);
    dialog.txtResolutionWidth->setEditText(width);
    dialog.txtResolutionHeight->setEditText(QStringLiteral("480"));
    dialog.chkVideoBitRateSame->setChecked(false);
    dialog.txtVideoBitRate->setText(videoBitRate);
    dialog.chkAudioBitRateSame->setChecked(false);
    dialog.txtAudioBitRate->setText(audioBitRate);
    // The channel change is a marker: after a refused OK, choices.AudioChannelIndex must still be
    // 0.
    dialog.rdgAudioChannel->SetItemIndex(1);

    QTest::mouseClick(dialog.btnOK, Qt::LeftButton);
    // Exactly one message: the first check that fails reports and stops, so the later bad fields
    // produce no second message.
    QCOMPARE(prompts.informed.size(), size_t(1));
    QCOMPARE(prompts.informed[0].caption, QStringLiteral("Information"));
    QCOMPARE(prompts.informed[0].text, message);
    QVERIFY(dialog.isVisible());
    // A refused OK leaves the dialog open and not accepted, so the caller cannot read it as a
    // confirmed choice.
    QVERIFY(dialog.result() != QDialog::Accepted);
    QCOMPARE(dialog.focusWidget()->objectName(), focused);
    // Nothing was stored.
    QCOMPARE(choices.AudioChannelIndex, 0);
    QVERIFY(choices.ResolutionSame);
  }

  void CancelStoresNothingAndTheNextShowingReloads() {
    TDialogChoices choices;
    // A nonzero starting index shows that the dialog takes its selection from choices rather than
    // from its own defaults.
    choices.AudioSampleRateIndex = 2;
    windowtest::RecordingPrompts prompts;
    TWindowPrompts handlers = prompts.Make();
    TfrmOptions dialog(choices, handlers);
    dialog.show();
    QCOMPARE(dialog.rdgAudioSampleRate->ItemIndex(), 2);
    dialog.rdgAudioSampleRate->SetItemIndex(4);
    dialog.chkVideoBitRateSame->setChecked(false);
    dialog.txtVideoBitRate->setText(QStringLiteral("abc"));
    // OK is refused because of abc; neither the refused OK nor the Cancel that follows may write
    // the edited index 4 or the unchecked box into choices.
    QTest::mouseClick(dialog.btnOK, Qt::LeftButton);  // refused
    QTest::mouseClick(dialog.btnCancel, Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(choices.AudioSampleRateIndex, 2);
    QVERIFY(choices.VideoBitRateSame);
    QVERIFY(choices.VideoBitRateText.empty());

    // Showing again reloads from choices, so the edits made before Cancel (index 4, the unchecked
    // box, the text abc) no longer appear.
    dialog.show();
    QCOMPARE(dialog.rdgAudioSampleRate->ItemIndex(), 2);
    QVERIFY(dialog.chkVideoBitRateSame->isChecked());
    QCOMPARE(dialog.txtVideoBitRate->text(), QString());
  }

  void OkStoresEveryValueAndTheNextShowingShowsThem() {
    TDialogChoices choices;
    windowtest::RecordingPrompts prompts;
    TWindowPrompts handlers = prompts.Make();
    TfrmOptions dialog(choices, handlers);
    dialog.show();
    dialog.rdgAudioChannel->SetItemIndex(1);
    dialog.rdgVideoFrameRate->SetItemIndex(3);
    dialog.chkResolutionSame->setChecked(false);
    dialog.txtResolutionWidth->setEditText(QStringLiteral("640"));
    dialog.txtResolutionHeight->setEditText(QStringLiteral("480"));
    // A text is kept even while its "Default Value" box is checked.
    dialog.chkAudioBitRateSame->setChecked(false);
    dialog.txtAudioBitRate->setText(QStringLiteral("96"));
    // Checking the box again disables the field but keeps 96, which must still be stored and shown
    // later in the disabled field.
    dialog.chkAudioBitRateSame->setChecked(true);
    // Index 3 in the quality and largest picture groups gives the values that
    // OptionChoicesFromDialog is checked against below.
    dialog.rdgQuality->SetItemIndex(3);
    dialog.rdgLargestPicture->SetItemIndex(3);
    QTest::mouseClick(dialog.btnOK, Qt::LeftButton);
    QVERIFY(prompts.informed.empty());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(choices.AudioChannelIndex, 1);
    QCOMPARE(choices.VideoFrameRateIndex, 3);
    QVERIFY(!choices.ResolutionSame);
    QCOMPARE(choices.ResolutionWidthText, std::string("640"));
    QCOMPARE(choices.ResolutionHeightText, std::string("480"));
    QCOMPARE(choices.AudioBitRateText, std::string("96"));
    QVERIFY(choices.AudioBitRateSame);
    // One quality for sound and picture; the ceiling as the run reads it.
    const TOptionChoices run = OptionChoicesFromDialog(choices);
    QVERIFY(run.Quality == TQuality::Small);
    QCOMPARE(run.MaxFrameWidth.value_or(0), 1280);
    QCOMPARE(run.MaxFrameHeight.value_or(0), 720);

    // The second showing must reflect what was stored: the width field is enabled because
    // ResolutionSame is false, and the audio field keeps its text while disabled.
    dialog.show();
    QCOMPARE(dialog.rdgQuality->ItemIndex(), 3);
    QCOMPARE(dialog.rdgLargestPicture->ItemIndex(), 3);
    QCOMPARE(dialog.rdgAudioChannel->ItemIndex(), 1);
    QCOMPARE(dialog.txtResolutionWidth->currentText(), QStringLiteral("640"));
    QVERIFY(dialog.txtResolutionWidth->isEnabled());
    QCOMPARE(dialog.txtAudioBitRate->text(), QStringLiteral("96"));
    QVERIFY(!dialog.txtAudioBitRate->isEnabled());
  }
};

}  // namespace kelvaro

// The macro selects the offscreen platform unless QT_QPA_PLATFORM is already set, then creates the
// QApplication and runs every private slot.
KELVARO_WINDOW_TEST_MAIN(kelvaro::TestOptionsDialog)
#include "options_dialog_test.moc"
