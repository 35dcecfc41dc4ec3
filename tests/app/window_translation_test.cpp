// The window speaks the desktop's language: a Chinese or unset locale shows
// the texts as written, any other the English translation, with no Chinese
// left anywhere a user reads.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <memory>

#include "app/file_list_view.h"
#include "app/main_window.h"
#include "app/translations.h"
#include "tests/app/window_test_support.h"

namespace kelvaro {

namespace tm = testmedia;

// Qt test class whose private slots are the test functions. Qt calls init before and cleanup after
// each one, so every test function and every data row gets a fresh temporary folder and fresh
// recorded prompts.
class TestWindowTranslation : public QObject {
  Q_OBJECT

 private:
  // The temporary folder is the program folder for the window's settings and holds the generated
  // Ogg files. Resetting it in cleanup removes it.
  std::unique_ptr<tm::TempDir> dir_;
  // Records what the window would show the user in dialogs and notifications. The English test
  // reads the end-of-run notification from it.
  windowtest::RecordingPrompts prompts_;

  // Builds the window with its settings file at the temporary folder plus "/config", so no test
  // sees another's settings. The window is shown before any check, as a user would see it.
  std::unique_ptr<TfrmMain> MakeWindow() {
    const QString program = QString::fromStdString(dir_->Path().string());
    auto window = std::make_unique<TfrmMain>(TSettingsFile(program, program + QStringLiteral("/config")),
                                             prompts_.Make());
    window->show();
    return window;
  }

  // Every text a user reads in the window: captions, labels, buttons,
  // tooltips, accessible names, the list's headers and cells, the menu.
  static QStringList ReadableTexts(const TfrmMain &window) {
    // Collects the title, then the tooltip and accessible name of every child widget, plus the
    // text of each button and label. Empty strings are collected too; they hold no Chinese, so the
    // scan is not affected.
    QStringList texts{window.windowTitle()};
    for (const QWidget *widget : window.findChildren<QWidget *>()) {
      texts << widget->toolTip() << widget->accessibleName();
      if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) texts << button->text();
      if (const auto *label = qobject_cast<const QLabel *>(widget)) texts << label->text();
    }
    // The popup menu's actions carry their own texts, which are not child widgets, so they are
    // read separately.
    for (const QAction *action : window.popFiles->actions()) texts << action->text();
    const TFileListView *list = window.lvFiles;
    // Every column's header item is read without a null check, so each column must have one. Cells
    // are checked first because an empty cell may have no item.
    for (int column = 0; column < list->columnCount(); ++column) {
      texts << list->horizontalHeaderItem(column)->text() << list->horizontalHeaderItem(column)->toolTip();
      for (int row = 0; row < list->rowCount(); ++row)
        if (list->item(row, column)) texts << list->item(row, column)->text() << list->item(row, column)->toolTip();
    }
    return texts;
  }

 private slots:
  // Recording prompts are replaced so that a notification recorded by an earlier test cannot
  // appear at index 0 in a later one.
  void init() {
    tm::EnsureLibraries();
    dir_ = std::make_unique<tm::TempDir>("kelvaro-window-translation");
    prompts_ = windowtest::RecordingPrompts();
  }
  void cleanup() { dir_.reset(); }

  // "C" is the unset locale. It must behave like the Chinese ones.
  void ChineseAndUnsetLocalesShowTheTextsAsWritten_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("zh_CN") << "zh_CN";
    QTest::newRow("zh_TW") << "zh_TW";
    QTest::newRow("unset") << "C";
  }
  void ChineseAndUnsetLocalesShowTheTextsAsWritten() {
    QFETCH(QString, locale);
    // For these locales the install call must return nothing, so no translator is installed and
    // the texts stay as written.
    QVERIFY(!InstallWindowTranslation(QLocale(locale)));
    const auto window = MakeWindow();
    QCOMPARE(window->windowTitle(), QStringLiteral("Kelvaro转换器OGG转MP3"));
    QCOMPARE(window->btnConvert->text(), QStringLiteral("转换!"));
    // Texts written in English in the window stay English even untranslated, so only the Chinese
    // ones depend on the locale.
    QCOMPARE(window->btnOpen->toolTip(), QStringLiteral("Open one or more videos to the list"));
    QCOMPARE(window->lvFiles->horizontalHeaderItem(0)->text(), QStringLiteral("文件名"));
    QCOMPARE(window->btnOptions->text(), QStringLiteral("Options"));
  }

  void OtherLocalesReadEnglishEverywhere_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("en_US") << "en_US";
    QTest::newRow("de_DE") << "de_DE";
  }
  void OtherLocalesReadEnglishEverywhere() {
    QFETCH(QString, locale);
    // The returned translator stays installed in the application for the whole test. It is removed
    // at the end, before it is destroyed.
    const auto translation = InstallWindowTranslation(QLocale(locale));
    QVERIFY(translation);
    const auto window = MakeWindow();
    // The second file's result name is too long to be written.
    window->AddFiles({windowtest::OggTone(*dir_, "a.ogg"), windowtest::OggTone(*dir_, std::string(240, 'l') + ".ogg")});
    // With files in the list the title carries the state in brackets, here "[Ready]".
    QCOMPARE(window->windowTitle(), QStringLiteral("Kelvaro Converter OGG to MP3 [Ready]"));
    QCOMPARE(window->btnConvert->text(), QStringLiteral("Convert!"));
    QCOMPARE(window->StatusText(0), QStringLiteral("Ready"));
    QCOMPARE(window->selFormat->itemText(0), QStringLiteral("Please choose an output format"));

    // A run in English: its rows and the end of run too.
    window->chkSameFolder->setChecked(true);
    // Selects the MP3 entry by its display text. If that text changes, findText returns -1 and no
    // format is chosen.
    window->selFormat->setCurrentIndex(window->selFormat->findText(QStringLiteral("MP3 MPEG Layer-3 (*.mp3)")));
    // The run is asynchronous: while it runs the button reads "Stop", and WaitFor polls until the
    // run has ended.
    window->btnConvertClick();
    QCOMPARE(window->btnConvert->text(), QStringLiteral("Stop"));
    QVERIFY(windowtest::WaitFor([&] { return !window->IsRunActive(); }));
    QCOMPARE(window->StatusText(0), QStringLiteral("Done"));
    // The row whose 240-character base name gives a result name too long to write is the one that
    // fails.
    QCOMPARE(window->StatusText(1), QStringLiteral("Failed"));
    // A sentence first, then the engine's own detail.
    const QString reason = window->StatusHint(1);
    // The sentence prefix is 33 characters long. Requiring more than 40 means at least 8
    // characters of engine detail must follow it.
    QVERIFY2(reason.startsWith(QStringLiteral("The file could not be converted: ")) && reason.size() > 40,
             qPrintable(reason));
    // The counts in the body cover both rows: one done, one failed, none stopped.
    QCOMPARE(prompts_.notifications.at(0).body, QStringLiteral("1 converted, 1 failed, 0 stopped"));

    // Matches any character in the Unicode CJK Unified Ideographs block, U+4E00 to U+9FFF.
    static const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    for (const QString &text : ReadableTexts(*window)) QVERIFY2(!text.contains(chinese), qPrintable(text));
    // Removing the translator keeps it from affecting later tests in the same process.
    QCoreApplication::removeTranslator(translation.get());
  }
};

}  // namespace kelvaro

KELVARO_WINDOW_TEST_MAIN(kelvaro::TestWindowTranslation)
#include "window_translation_test.moc"
