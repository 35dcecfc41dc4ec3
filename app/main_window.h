// The main window: the file list, the format and folder choice, and the
// run with its progress, on the converter component.
#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "planning/media_facts.h"
#include "planning/option_choices.h"
#include "planning/presets.h"
#include "planning/run_planning.h"
#include "planning/run_progress.h"
#include "planning/source_tree.h"
#include "app/window_prompts.h"
#include "app/window_settings.h"
#include "converter/component.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;

namespace kelvaro {

class TFileListView;
class TfrmOptions;

class TfrmMain : public QWidget {
  Q_OBJECT
 public:
  TfrmMain(TSettingsFile settingsFile, TWindowPrompts prompts, QWidget *parent = nullptr);
  ~TfrmMain() override;

  static const QString BaseCaption;  // "Kelvaro转换器OGG转MP3"
  // The window refuses sizes at or below these.
  static constexpr int kRefusedWidth = 630;
  static constexpr int kRefusedHeight = 432;
  static bool FormCanResize(int width, int height);

  QPushButton *btnOpen;
  QPushButton *btnRemove;
  QPushButton *btnClear;
  QPushButton *btnPause;
  QPushButton *btnConvert;
  TFileListView *lvFiles;
  QLabel *lblMessage;   // which chosen files could not be read
  QLabel *lblProgress;  // the run's total percentage and time left
  QLabel *lblStatus;    // what the desktop could not show: the run's end, a folder to open
  QLabel *lblPreview;   // a picture from about a tenth into the selected file
  QComboBox *selFormat;
  QLineEdit *txtOutput;
  QPushButton *btnFolderChange;
  QCheckBox *chkSameFolder;
  QPushButton *btnOptions;
  QPushButton *btnSavePreset;  // saves the format and its options under a name
  QPushButton *btnBrowse;
  QSpinBox *spinJobs;
  QMenu *popFiles;
  TfrmOptions *frmOptions;

  // Adds files (and the media files inside folders) as "添加文件" does
  // after its dialog.
  void AddFiles(const QStringList &paths);

  // Read-only views for the window's users and tests.
  QString StatusText(int row) const;
  QString StatusHint(int row) const;
  int ProgressOf(int row) const;  // -1 when the row shows no bar
  // Pictures of the files being converted shown in the preview this run.
  int LivePicturesShown() const { return livePictures_; }
  int RowTaskIndex(int row) const;
  bool IsRunning() const { return running_; }
  // From Start until the run's last terminate event: a stop's files may
  // still be being finished while the window is already idle.
  bool IsRunActive() const { return runActive_; }
  QString StatusLine() const;
  bool IsPaused() const { return paused_; }
  const TDialogChoices &DialogChoices() const { return dialogChoices_; }
  TDialogChoices &DialogChoices() { return dialogChoices_; }
  TRunSettings RunSettings() const;
  VARUDAradivaze &Component() { return *CCAVC; }
  TWindowPrompts &Prompts() { return prompts_; }
  const QString &LastFormat() const { return lastFormat_; }

 public slots:
  void btnOpenClick();
  void btnRemoveClick();
  void btnClearClick();
  void btnFolderChangeClick();
  void chkSameFolderClick();
  void selFormatChange();
  void btnOptionsClick();
  void btnSavePresetClick();
  void btnBrowseClick();
  void btnConvertClick();
  void btnPauseClick();

  // The component's events, applied on the interface thread.
  void CCAVCProgress(int index, int currentDurationMs, int totalOutputDurationMs);
  void CCAVCTerminate(int index, bool finished, bool exception, const QString &message);

 protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void BuildControls();
  void FillFormatBox();
  void FormCreate();
  void FormClose();
  bool LoadLibraries();
  bool DoLoadFromList();
  void AddRow(const QString &path);
  void SetStatus(int row, const QString &text, const QString &hint = {});
  void SetProgress(int row, int percent, const QString &text);
  void SetCaption(const QString &suffix);
  void SetRunControls(bool running);
  void ApplyFolderRule();
  void ForgetTasks();
  void StartNewList();
  void ShowProgressLine();
  void ShowStatusLine(const QString &text);
  void RunEnded();
  QString RunOutputFolder() const;
  void SetUpKeyboard();
  void ShowFacts(int row, const TMediaFacts &facts);
  void UpdateEstimates();
  void FillPresets();
  void ShowPreviewOf(int row);
  // The live picture follows this row's task (none: any task).
  void WatchTaskOf(int row);
  // The files named and the media files of the folders' trees; what could
  // not be read lands in `problems`.
  std::vector<TRunSource> ExpandFolders(const QStringList &paths, QStringList &problems) const;
  QStringList OpenFilters() const;
  int64_t NowMs() const { return clock_.elapsed(); }

  TSettingsFile settingsFile_;
  TWindowPrompts prompts_;
  TDialogChoices dialogChoices_;
  std::unique_ptr<VARUDAradivaze> CCAVC;
  // Row i of lvFiles is files_[i]; its TaskIndex follows the component's
  // renumbering and is -1 when the file has no task.
  std::vector<TRunFile> files_;
  bool cancelRequested_ = false;
  // The rows belong to a run that has ended: the next add starts a new list
  // and the next convert rebuilds the tasks.
  bool listFinished_ = false;
  bool running_ = false;
  bool paused_ = false;
  bool runActive_ = false;
  // "Stop and quit" was chosen: the window closes once the run has ended.
  bool quitAfterStop_ = false;
  // The media time each task of the run had reached and its total, for
  // what a stopped file holds.
  std::map<int, std::pair<int64_t, int64_t>> reachedMs_;
  // What the probe told of each listed file, by its path.
  std::map<std::string, TMediaFacts> facts_;
  std::vector<TPreset> presets_;  // as saved in the settings file
  int formatItemCount_ = 0;       // the prompt, the profiles and their separators
  // Decodes the picture of the preview on a worker of its own; its events
  // carry the preview they belong to, as the run's carry the run.
  std::unique_ptr<VARUDAradivaze> previewer_;
  std::atomic<int> previewSerial_{0};
  // During a run the preview shows the picture being converted, a few a
  // second from the component's custom hook: of the selected file's task,
  // or of any task when none is selected (-1).
  std::atomic<int> watchedTask_{-1};
  int livePictures_ = 0;
  QString lastFormat_;
  // Events carry the run they belong to; those of an earlier run that are
  // still queued when a new one starts are dropped. Written on the
  // interface thread, read by the workers.
  std::atomic<int> runSerial_{0};
  TRunProgress runProgress_;
  QElapsedTimer clock_;
};

}  // namespace kelvaro
