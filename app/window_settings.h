// The window's settings file, Kelvaro.ini, section "Main".
#pragma once

#include <QString>

namespace kelvaro {

struct TWindowSettings {
  QString OutputFolder;  // "strOutput"
  bool SameFolder = false;  // "booSameFolder", written as "1" or "0"
  QString FormatText;    // "strFormat": the format chosen last; empty for the prompt
  int Jobs = 1;          // "intJobs": files converted at once
  bool SkipUpToDate = false;  // "booSkipUpToDate": leave out sources whose result is newer
};

// The home folder + "/Kelvaro": where results go until the user picks a
// folder. Not created here; a run creates it when it writes into it.
QString DefaultOutputFolder();

// Where the file lives. Beside the executable first, as users of the
// portable program expect; an installed program's folder cannot be
// written, so then the user's configuration folder holds it.
class TSettingsFile {
 public:
  // `programFolder`: the executable's folder. `configFolder`: the user's
  // configuration folder ($XDG_CONFIG_HOME, else ~/.config).
  TSettingsFile(QString programFolder, QString configFolder);
  static TSettingsFile ForThisProgram();

  QString ProgramPath() const;  // <program folder>/Kelvaro.ini
  QString ConfigPath() const;   // <config folder>/Kelvaro/Kelvaro.ini
  // The file read: beside the program when it exists there, else the one in
  // the configuration folder.
  QString ReadPath() const;
  // The file written: beside the program when it can be written there, else
  // the one in the configuration folder (its folder created).
  QString WritePath() const;

  // A missing or unreadable file gives the defaults.
  TWindowSettings Read() const;
  // False when neither place can be written.
  bool Write(const TWindowSettings &settings) const;

 private:
  QString programFolder_;
  QString configFolder_;
};

}  // namespace kelvaro
