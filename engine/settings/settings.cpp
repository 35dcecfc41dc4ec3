/*
 * Resets each codec, format and scaler option holder, and empties the hook chain, both quantiser
 * matrices, the accepted option names, the codec names, the video standard, the languages and the
 * vstats file name.
 */
#include "engine/settings/settings.h"

namespace kelvaro {

void TEngineSettings::ReleaseLibraryObjects() {
  for (auto &holder : CodecOptions) holder.reset();
  FormatOptions.reset();
  ScalerOptions.reset();
  HookList.Clear();
  IntraMatrix.clear();
  InterMatrix.clear();
  VStatsFileName.clear();
  OptionNames.clear();
  VideoCodecName.clear();
  AudioCodecName.clear();
  SubtitleCodecName.clear();
  VideoStandard.clear();
  AudioLanguage.clear();
  SubtitleLanguage.clear();
}

}  // namespace kelvaro
