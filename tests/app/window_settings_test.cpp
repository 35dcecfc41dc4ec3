// The settings file: defaults, the values written, and where it lives when
// the program's folder cannot be written.
#include "app/window_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include "app/main_window.h"
#include "tests/app/window_test_support.h"

namespace kelvaro {

class TestWindowSettings : public QObject {
  Q_OBJECT

 private:
  // An unreadable file yields an empty string, so the content checks fail and print it instead of
  // failing inside the helper.
  static QString ReadAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
  }

 private slots:
  // Reading with no file must give the defaults (home/Kelvaro, SameFolder false, one job, no
  // format) and must create neither the file beside the program nor the config folder.
  void MissingFileGivesTheDefaultsAndCreatesNothing() {
    testmedia::TempDir dir;
    const QString program = QString::fromStdString((dir / "bin").string());
    const QString config = QString::fromStdString((dir / "config").string());
    QDir().mkpath(program);
    const TSettingsFile file(program, config);
    const TWindowSettings settings = file.Read();
    QCOMPARE(settings.OutputFolder, QDir::homePath() + QStringLiteral("/Kelvaro"));
    QCOMPARE(settings.SameFolder, false);
    QCOMPARE(settings.Jobs, 1);
    QVERIFY(settings.FormatText.isEmpty());
    QVERIFY(!QFileInfo::exists(file.ProgramPath()));
    QVERIFY(!QFileInfo::exists(config));
  }

  void WrittenValuesAreReadBack_data() {
    QTest::addColumn<bool>("sameFolder");
    QTest::addColumn<QString>("writtenFlag");
    // The boolean is written as 1 or 0; both rows also check that it reads back unchanged.
    QTest::newRow("checked") << true << QStringLiteral("booSameFolder=1");
    QTest::newRow("clear") << false << QStringLiteral("booSameFolder=0");
  }
  void WrittenValuesAreReadBack() {
    QFETCH(bool, sameFolder);
    QFETCH(QString, writtenFlag);
    testmedia::TempDir dir;
    const QString program = QString::fromStdString(dir.Path().string());
    const TSettingsFile file(program, program + QStringLiteral("/config"));
    TWindowSettings settings;
    settings.OutputFolder = QStringLiteral("/srv/音乐/out");
    settings.SameFolder = sameFolder;
    settings.FormatText = QStringLiteral("FLAC Free Lossless Audio Codec (*.flac)");
    settings.Jobs = 2;
    QVERIFY(file.Write(settings));
    // The program folder is writable here, so the file goes beside the program as Kelvaro.ini.
    QCOMPARE(file.WritePath(), program + QStringLiteral("/Kelvaro.ini"));

    const QString text = ReadAll(file.ProgramPath());
    // The file must start with the [Main] section. ReadAll decodes UTF-8, so finding the path with
    // its non-ASCII folder name shows that the value was written as plain text.
    QVERIFY2(text.startsWith(QStringLiteral("[Main]")), qPrintable(text));
    QVERIFY2(text.contains(writtenFlag + QLatin1Char('\n')), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("strOutput=/srv/音乐/out\n")), qPrintable(text));

    const TWindowSettings read = file.Read();
    QCOMPARE(read.OutputFolder, settings.OutputFolder);
    QCOMPARE(read.SameFolder, sameFolder);
    QCOMPARE(read.FormatText, settings.FormatText);
    QCOMPARE(read.Jobs, 2);
  }

  void ReadOnlyProgramFolderMovesTheFileToTheConfigFolder() {
    testmedia::TempDir dir;
    // A folder below a plain file can be neither created nor written, for
    // root too.
    testmedia::WriteText(dir / "plain");
    // The program folder lies below a plain file, so writing there fails and the write falls back
    // to the config folder.
    const QString program = QString::fromStdString((dir / "plain" / "bin").string());
    const QString config = QString::fromStdString((dir / "config").string());
    const TSettingsFile file(program, config);

    TWindowSettings settings;
    settings.OutputFolder = QStringLiteral("/tmp/out");
    settings.SameFolder = true;
    QVERIFY(file.Write(settings));
    // The fallback path is config/Kelvaro/Kelvaro.ini, and Write creates the Kelvaro folder under
    // config.
    QCOMPARE(file.WritePath(), config + QStringLiteral("/Kelvaro/Kelvaro.ini"));
    QVERIFY(QFileInfo::exists(config + QStringLiteral("/Kelvaro/Kelvaro.ini")));
    // Read finds the fallback file because nothing exists beside the program.
    QCOMPARE(file.Read().OutputFolder, QStringLiteral("/tmp/out"));
    QCOMPARE(file.Read().SameFolder, true);
  }

  void TheFileBesideTheProgramIsReadFirst() {
    testmedia::TempDir dir;
    const QString program = QString::fromStdString(dir.Path().string());
    const QString config = program + QStringLiteral("/config");
    TWindowSettings beside, inConfig;
    beside.OutputFolder = QStringLiteral("/beside");
    inConfig.OutputFolder = QStringLiteral("/in-config");
    // A program folder under /proc cannot be created, so this write produces a file only in the
    // config folder.
    QVERIFY(TSettingsFile(QStringLiteral("/proc/no-such"), config).Write(inConfig));
    const TSettingsFile file(program, config);
    // Only the config copy exists yet, so Read returns its value.
    QCOMPARE(file.Read().OutputFolder, QStringLiteral("/in-config"));
    // Now the file beside the program is written, and Read prefers it over the config copy that is
    // still there.
    QVERIFY(file.Write(beside));
    QCOMPARE(file.Read().OutputFolder, QStringLiteral("/beside"));
  }

  void ClosingTheWindowWritesBothKeys() {
    testmedia::TempDir dir;
    const QString program = QString::fromStdString(dir.Path().string());
    windowtest::RecordingPrompts prompts;
    {
      // The window reads the settings in its constructor, so the defaults appear before show.
      TfrmMain window(TSettingsFile(program, program + QStringLiteral("/config")), prompts.Make());
      QCOMPARE(window.txtOutput->text(), QDir::homePath() + QStringLiteral("/Kelvaro"));
      QVERIFY(!window.chkSameFolder->isChecked());
      window.show();
      window.txtOutput->setText(QStringLiteral("/data/converted"));
      window.chkSameFolder->setChecked(true);
      // The maximum of the jobs spin box is used because it can only come back on the next start
      // if it was stored.
      window.spinJobs->setValue(window.spinJobs->maximum());
      window.selFormat->setCurrentIndex(window.selFormat->findText(QStringLiteral("MP3 MPEG Layer-3 (*.mp3)")));
      // Closing writes the settings; leaving the block destroys the window before the file is
      // read.
      window.close();
    }
    const QString text = ReadAll(program + QStringLiteral("/Kelvaro.ini"));
    QVERIFY2(text.contains(QStringLiteral("strOutput=/data/converted\n")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("booSameFolder=1\n")), qPrintable(text));

    // The next start shows them again, and the format chosen last.
    TfrmMain again(TSettingsFile(program, program + QStringLiteral("/config")), prompts.Make());
    QCOMPARE(again.txtOutput->text(), QStringLiteral("/data/converted"));
    QVERIFY(again.chkSameFolder->isChecked());
    // The output field is disabled while "same folder" is checked, including right after loading.
    QVERIFY(!again.txtOutput->isEnabled());
    QCOMPARE(again.selFormat->currentText(), QStringLiteral("MP3 MPEG Layer-3 (*.mp3)"));
    QCOMPARE(again.spinJobs->value(), again.spinJobs->maximum());
  }
};

}  // namespace kelvaro

KELVARO_WINDOW_TEST_MAIN(kelvaro::TestWindowSettings)
#include "window_settings_test.moc"
