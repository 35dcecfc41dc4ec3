/*
 * Stores presets as a QSettings INI array under the "Presets" group. Each entry is a Name and a
 * Value, turned to and from a TPreset by PresetValue and PresetFromValue. Reading uses the
 * settings file's ReadPath and writing its WritePath, which may be different files.
 */
#include "app/window_presets.h"

#include <QFileInfo>
#include <QSettings>

namespace kelvaro {

namespace {

const QString kGroup = QStringLiteral("Presets");
const QString kName = QStringLiteral("Name");
const QString kValue = QStringLiteral("Value");

}  // namespace

std::vector<TPreset> ReadPresets(const TSettingsFile &file) {
  std::vector<TPreset> presets;
  const QString path = file.ReadPath();
  // No file gives an empty list.
  if (!QFileInfo(path).isFile()) return presets;
  QSettings settings(path, QSettings::IniFormat);
  const int count = settings.beginReadArray(kGroup);
  for (int i = 0; i < count; ++i) {
    settings.setArrayIndex(i);
    if (std::optional<TPreset> preset = PresetFromValue(settings.value(kName).toString().toStdString(),
                                                        settings.value(kValue).toString().toStdString()))
      presets.push_back(std::move(*preset));
  }
  settings.endArray();
  return presets;
}

bool WritePresets(const TSettingsFile &file, const std::vector<TPreset> &presets) {
  QSettings settings(file.WritePath(), QSettings::IniFormat);
  // The old group is removed first so that entries past the new count do not survive a shorter
  // list.
  settings.remove(kGroup);
  settings.beginWriteArray(kGroup, static_cast<int>(presets.size()));
  for (int i = 0; i < static_cast<int>(presets.size()); ++i) {
    settings.setArrayIndex(i);
    settings.setValue(kName, QString::fromStdString(presets[static_cast<size_t>(i)].Name));
    settings.setValue(kValue, QString::fromStdString(PresetValue(presets[static_cast<size_t>(i)])));
  }
  settings.endArray();
  settings.sync();
  // sync() writes the file before the status is read, so a failed write shows in the result.
  return settings.status() == QSettings::NoError;
}

}  // namespace kelvaro
