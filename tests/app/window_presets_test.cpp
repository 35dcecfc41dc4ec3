// Presets: the chosen format with its options, saved under a name in the
// settings file beside the window's own keys and chosen again from the
// format box, also by the next window.
#include <QComboBox>
#include <QFile>
#include <QSettings>
#include <QTest>
#include <memory>

#include "app/main_window.h"
#include "tests/app/window_test_support.h"

namespace kelvaro {

namespace tm = testmedia;

// init gives each slot a fresh temporary folder that serves as the program folder, with config
// below it, so presets saved in one case never show up in another.
class TestWindowPresets : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<tm::TempDir> dir_;
  // Replaced in init, so the recorded messages and answerText start empty for each case.
  windowtest::RecordingPrompts prompts_;

  // A new TSettingsFile is built on each call over the same two paths, so windows made one after
  // another read and write the same file.
  TSettingsFile Settings() const {
    const QString program = QString::fromStdString(dir_->Path().string());
    return TSettingsFile(program, program + QStringLiteral("/config"));
  }
  std::unique_ptr<TfrmMain> MakeWindow() {
    auto window = std::make_unique<TfrmMain>(Settings(), prompts_.Make());
    window->show();
    return window;
  }
  // An index of 0 or -1 fails the case, so the text must match an entry past the first; QVERIFY2
  // prints the text on failure.
  static void Choose(TfrmMain &window, const QString &text) {
    const int index = window.selFormat->findText(text, Qt::MatchExactly);
    QVERIFY2(index > 0, qPrintable(text));
    window.selFormat->setCurrentIndex(index);
  }

 private slots:
  void init() {
    tm::EnsureLibraries();
    dir_ = std::make_unique<tm::TempDir>("kelvaro-window-presets");
    prompts_ = windowtest::RecordingPrompts();
  }
  void cleanup() { dir_.reset(); }

  void SavedPresetsComeBackWithTheirFormatAndOptions() {
    {
      const auto window = MakeWindow();
      // With no format chosen, saving only shows one message and stores nothing.
      window->btnSavePresetClick();  // no format yet: nothing to save
      QCOMPARE(prompts_.informed.size(), size_t(1));

      Choose(*window, QStringLiteral("AVI Video (*.avi)"));
      window->DialogChoices().AudioChannelIndex = 1;
      window->DialogChoices().VideoBitRateSame = false;
      window->DialogChoices().VideoBitRateText = "700";
      // answerText is what AskText returns, and it becomes the preset name.
      prompts_.answerText = QStringLiteral("small avi");
      window->btnSavePresetClick();
      // The same name again replaces it.
      window->DialogChoices().VideoBitRateText = "768";
      window->btnSavePresetClick();
      Choose(*window, QStringLiteral("FLAC Free Lossless Audio Codec (*.flac)"));
      // The flac preset is saved with default choices, so loading the avi preset later must really
      // change the options.
      window->DialogChoices() = TDialogChoices();
      prompts_.answerText = QStringLiteral("flac");
      window->btnSavePresetClick();
      // An empty answer from AskText counts as cancelled, so the count stays at two.
      prompts_.answerText.clear();  // a cancelled name saves nothing
      window->btnSavePresetClick();
      // close must return true; ending the block destroys the window before the next one reads the
      // file.
      QVERIFY(window->close());
    }

    // The next window offers them after the profiles; choosing one sets
    // the format and the options.
    const auto window = MakeWindow();
    QCOMPARE(window->selFormat->currentText(), QStringLiteral("FLAC Free Lossless Audio Codec (*.flac)"));
    // Presets are the last entries of the format box, in the order they were saved; the replaced
    // "small avi" keeps its first place.
    const int last = window->selFormat->count() - 1;
    QCOMPARE(window->selFormat->itemText(last - 1), QStringLiteral("预设: small avi"));
    QCOMPARE(window->selFormat->itemText(last), QStringLiteral("预设: flac"));
    // Choosing a preset entry switches the box to that preset's format, so the current text is the
    // format and not the preset's own entry.
    window->selFormat->setCurrentIndex(last - 1);
    QCOMPARE(window->selFormat->currentText(), QStringLiteral("AVI Video (*.avi)"));
    QCOMPARE(window->DialogChoices().AudioChannelIndex, 1);
    QVERIFY(!window->DialogChoices().VideoBitRateSame);
    QCOMPARE(window->DialogChoices().VideoBitRateText, std::string("768"));
    // RunSettings reads the bit rate text as kilobits per second: 768 becomes 768000.
    QCOMPARE(window->RunSettings().Choices.VideoBitrateBps.value_or(0), 768000);

    // The window's own keys are where they were.
    QSettings file(Settings().ReadPath(), QSettings::IniFormat);
    QCOMPARE(file.value(QStringLiteral("Main/strFormat")).toString(),
             QStringLiteral("FLAC Free Lossless Audio Codec (*.flac)"));
    QCOMPARE(file.value(QStringLiteral("Presets/size")).toInt(), 2);
  }

  void APresetTheFileCannotHoldIsLeftOut() {
    {
      // The file is written before any window exists, as a Presets array of Name and Value pairs
      // at WritePath.
      QSettings file(Settings().WritePath(), QSettings::IniFormat);
      file.beginWriteArray(QStringLiteral("Presets"), 2);
      file.setArrayIndex(0);
      file.setValue(QStringLiteral("Name"), QStringLiteral("gone"));
      // Betamax is not in the format box, so this entry cannot be chosen and the window must leave
      // it out while keeping the next one.
      file.setValue(QStringLiteral("Value"), QStringLiteral("format=Betamax (*.bm)"));
      file.setArrayIndex(1);
      file.setValue(QStringLiteral("Name"), QStringLiteral("kept"));
      file.setValue(QStringLiteral("Value"), QStringLiteral("format=MP3 MPEG Layer-3 (*.mp3)"));
      file.endArray();
    }
    const auto window = MakeWindow();
    // "kept" is the last entry, and findText returning -1 shows that "gone" was not added at all.
    QCOMPARE(window->selFormat->itemText(window->selFormat->count() - 1), QStringLiteral("预设: kept"));
    QCOMPARE(window->selFormat->findText(QStringLiteral("预设: gone")), -1);
  }
};

}  // namespace kelvaro

KELVARO_WINDOW_TEST_MAIN(kelvaro::TestWindowPresets)
#include "window_presets_test.moc"
