/*
 * Locates, reads and writes the window's settings file, Kelvaro.ini. A copy beside the executable
 * wins when it exists (for reading) or can be opened for writing (for writing); otherwise the file
 * lives in the Kelvaro folder under the XDG config home. Read starts from defaults and takes the
 * values of group "Main", while Write stores them all as text, with flags as "1" or "0".
 */
#include "app/window_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include "platform/system.h"

namespace kelvaro {

namespace {

constexpr const char *kFileName = "Kelvaro.ini";

// True when `path` can be opened for writing, created if missing. Trying is
// the only answer that holds for every file system and for root.
bool CanWrite(const QString &path) {
  // A file that did not exist before is removed again, so probing leaves no empty file behind;
  // opening with ReadWrite creates it if it is missing.
  const bool existed = QFileInfo::exists(path);
  QFile file(path);
  if (!file.open(QIODevice::ReadWrite)) return false;
  file.close();
  if (!existed) QFile::remove(path);
  return true;
}

}  // namespace

QString DefaultOutputFolder() { return QDir::homePath() + QStringLiteral("/Kelvaro"); }

TSettingsFile::TSettingsFile(QString programFolder, QString configFolder)
    : programFolder_(std::move(programFolder)), configFolder_(std::move(configFolder)) {}

TSettingsFile TSettingsFile::ForThisProgram() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification asks, and
  // ~/.config is used instead.
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
  return TSettingsFile(QString::fromStdString(ExecutableFolder()), config);
}

QString TSettingsFile::ProgramPath() const { return programFolder_ + QLatin1Char('/') + QLatin1String(kFileName); }

QString TSettingsFile::ConfigPath() const {
  return configFolder_ + QStringLiteral("/Kelvaro/") + QLatin1String(kFileName);
}

QString TSettingsFile::ReadPath() const {
  // The program folder's copy is read only when it already exists; otherwise the config path is
  // returned even if it is missing.
  return QFileInfo(ProgramPath()).isFile() ? ProgramPath() : ConfigPath();
}

QString TSettingsFile::WritePath() const {
  if (CanWrite(ProgramPath())) return ProgramPath();
  // The Kelvaro folder is created so QSettings can write the file there.
  QDir().mkpath(QFileInfo(ConfigPath()).path());
  return ConfigPath();
}

TWindowSettings TSettingsFile::Read() const {
  TWindowSettings settings;
  settings.OutputFolder = DefaultOutputFolder();
  const QString path = ReadPath();
  // Without a file the defaults stand: the output folder under home, plus whatever TWindowSettings
  // starts with.
  if (!QFileInfo(path).isFile()) return settings;
  QSettings file(path, QSettings::IniFormat);
  file.beginGroup(QStringLiteral("Main"));
  settings.OutputFolder = file.value(QStringLiteral("strOutput"), settings.OutputFolder).toString();
  // Written as "1" or "0"; a hand-edited "true" is read as meant.
  const QString same = file.value(QStringLiteral("booSameFolder")).toString().trimmed().toLower();
  settings.SameFolder = same == QLatin1String("1") || same == QLatin1String("true");
  settings.FormatText = file.value(QStringLiteral("strFormat")).toString();
  bool ok = false;
  // Jobs keeps its default when the value is missing, not a number, or below 1.
  const int jobs = file.value(QStringLiteral("intJobs")).toString().toInt(&ok);
  if (ok && jobs >= 1) settings.Jobs = jobs;
  const QString skip = file.value(QStringLiteral("booSkipUpToDate")).toString().trimmed().toLower();
  settings.SkipUpToDate = skip == QLatin1String("1") || skip == QLatin1String("true");
  return settings;
}

bool TSettingsFile::Write(const TWindowSettings &settings) const {
  const QString path = WritePath();
  // WritePath may return the config path without having tried it, so the path is checked here
  // before QSettings is used.
  if (!CanWrite(path)) return false;
  QSettings file(path, QSettings::IniFormat);
  file.beginGroup(QStringLiteral("Main"));
  file.setValue(QStringLiteral("strOutput"), settings.OutputFolder);
  file.setValue(QStringLiteral("booSameFolder"), settings.SameFolder ? QStringLiteral("1") : QStringLiteral("0"));
  file.setValue(QStringLiteral("strFormat"), settings.FormatText);
  file.setValue(QStringLiteral("intJobs"), QString::number(settings.Jobs));
  file.setValue(QStringLiteral("booSkipUpToDate"), settings.SkipUpToDate ? QStringLiteral("1") : QStringLiteral("0"));
  file.endGroup();
  file.sync();
  // sync() writes the file first, so a failed write is reported by the status.
  return file.status() == QSettings::NoError;
}

}  // namespace kelvaro
