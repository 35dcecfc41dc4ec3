/*
 * Builds and drives the converter's main window. It lists source files, probes each one for its
 * facts, and turns each file into a task of the CCAVC component. During a run it reflects per-file
 * progress and results in the list's status cells. Engine callbacks arrive on worker threads and
 * are reposted to the interface thread tagged with runSerial_, so events from an earlier run are
 * dropped on arrival; a second component, previewer_, decodes one frame for the preview box. Row i
 * of the list and files_[i] describe the same file, and a file's TaskIndex names its engine task,
 * or is -1 when it has none. Status cell texts double as state: the summary, the output-folder
 * choice and the cancel sweep read results back by comparing cells with the same translated
 * strings.
 */
#include "app/main_window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QShortcut>
#include <QSpinBox>
#include <QThread>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "app/file_list_view.h"
#include "planning/format_box.h"
#include "app/options_dialog.h"
#include "app/window_presets.h"
#include "engine/video/video_bitmap.h"
#include "platform/partial_output.h"
#include "platform/system.h"

namespace kelvaro {

namespace {

// Translated where they are used, so that a text compared with a cell reads
// the same as the one written into it.
QString Ready() { return TfrmMain::tr("准备"); }
// Each status function translates at call time, so every writer and every comparison gets the same
// string for the current language.
QString Done() { return TfrmMain::tr("完成"); }
// Converted, but short of what was asked; the cell's tip says why.
QString Warned() { return TfrmMain::tr("完成 (有警告)"); }
// A clean finish and a finish with warnings both count as converted, both in the run summary and
// when picking the folder to open.
bool IsConverted(const QString &status) { return status == Done() || status == Warned(); }

// A copy of the hook's picture (24-bit BGR rows), for the interface thread.
QImage ImageOf(const THookBitmap &bitmap) {
  // QImage pads each row to a 4-byte boundary, so a 5-pixel row holds 15 bytes of pixels in 16.
  // Copying Width*3 bytes row by row moves only the pixels and skips that padding.
  QImage picture(bitmap.Width(), bitmap.Height(), QImage::Format_BGR888);
  for (int y = 0; y < bitmap.Height(); ++y)
    std::memcpy(picture.scanLine(y), bitmap.ScanLine(y), static_cast<size_t>(bitmap.Width()) * 3);
  return picture;
}
// Cancelled also serves as a prefix, because partial results begin with it. RunEnded and the
// cancel sweep therefore match it with startsWith, not equality.
QString Cancelled() { return TfrmMain::tr("取消"); }
QString Failed() { return TfrmMain::tr("失败"); }
// Its result is newer than the source.
QString UpToDate() { return TfrmMain::tr("已是最新"); }
QString Information() { return TfrmMain::tr("信息"); }
QString ConvertText() { return TfrmMain::tr("转换!"); }
QString StopText() { return TfrmMain::tr("停止"); }

// Why a file failed, as a sentence in the user's language with the
// engine's detail after it. The texts as written show the detail alone.
QString FailureReason(const QString &detail) {
  return TfrmMain::tr("%1", "why a file failed: a sentence, then the engine's detail").arg(detail);
}

QString Q(const std::string &text) { return QString::fromStdString(text); }

// What a stopped file kept: "取消 — 0:04 of 0:30".
QString PartialStatus(const std::pair<int64_t, int64_t> &reachedMs) {
  // With {4000, 0} no total is known, so only the reached clock follows the dash. With {4000,
  // 30000} the "of" part is added as in the example above.
  const QString reached = Q(FormatClock(reachedMs.first));
  if (reachedMs.second <= 0) return Cancelled() + QStringLiteral(" — ") + reached;
  return Cancelled() + QStringLiteral(" — ") + TfrmMain::tr("%1 of %2").arg(reached, Q(FormatClock(reachedMs.second)));
}

// The value is never less than 1, so the spin box's range and a restored job count always allow at
// least one job.
int MaxJobs() { return std::max(1, QThread::idealThreadCount()); }

// The main window is a frame to assistive tools, not a filler inside one.
QAccessibleInterface *MainWindowAccessible(const QString &, QObject *object) {
  // Only a top-level TfrmMain gets the window role. Any other object returns null, so the default
  // interfaces apply to it.
  if (auto *window = qobject_cast<TfrmMain *>(object); window && window->isWindow())
    return new QAccessibleWidget(window, QAccessible::Window);
  return nullptr;
}

}  // namespace

const QString TfrmMain::BaseCaption = QStringLiteral("Kelvaro转换器OGG转MP3");

// The test is strict: a width of exactly kRefusedWidth is refused. That is why the window's
// minimum size is set one pixel larger in each direction.
bool TfrmMain::FormCanResize(int width, int height) { return width > kRefusedWidth && height > kRefusedHeight; }

TfrmMain::TfrmMain(TSettingsFile settingsFile, TWindowPrompts prompts, QWidget *parent)
    : QWidget(parent), settingsFile_(std::move(settingsFile)), prompts_(std::move(prompts)) {
  clock_.start();
  // A function-local static, so the factory is installed once per process however many windows are
  // made.
  static const bool accessibleFrame = (QAccessible::installFactory(MainWindowAccessible), true);
  (void)accessibleFrame;
  CCAVC = std::make_unique<VARUDAradivaze>();
  CCAVC->SetLogLevel(llQuiet);
  CCAVC->SetProgressInterval(100);
  CCAVC->Probe.Enable();
  // Raised on worker threads under the component's lock: copy what they
  // carry and apply it on the interface thread, in arrival order.
  CCAVC->OnProgress = [this](int index, int, int, int currentMs, float, float, int64_t, int totalMs) {
    // The serial is read when the event is raised and checked again when it arrives. An event from
    // a run that a newer Start has replaced carries the old serial and is dropped.
    const int serial = runSerial_.load();
    QMetaObject::invokeMethod(
        this,
        [this, serial, index, currentMs, totalMs] {
          if (serial == runSerial_.load()) CCAVCProgress(index, currentMs, totalMs);
        },
        Qt::QueuedConnection);
  };
  CCAVC->OnTerminate = [this](int index, bool finished, bool exception, const std::string &message) {
    const int serial = runSerial_.load();
    // The message becomes an owned QString before posting, so the queued lambda holds its own text
    // and does not depend on the callback's reference.
    const QString text = Q(message);
    QMetaObject::invokeMethod(
        this,
        [this, serial, index, finished, exception, text] {
          if (serial == runSerial_.load()) CCAVCTerminate(index, finished, exception, text);
        },
        Qt::QueuedConnection);
  };

  // Raised on a worker a few times a second while a video converts: the
  // picture is copied there and shown here; the hook changes nothing.
  CCAVC->OnCustomHook = [this](int index, THookBitmap *bitmap, int, int64_t, bool &update, bool &) {
    update = false;
    const int watched = watchedTask_.load();
    // A watchedTask_ of -1 means no row is chosen. In that case pictures from every task pass, and
    // the box shows whichever arrives last.
    if (watched >= 0 && index != watched) return;
    const QImage picture = ImageOf(*bitmap);
    const int serial = runSerial_.load();
    QMetaObject::invokeMethod(
        this,
        [this, serial, picture] {
          // Pictures are also dropped once the run has stopped, so a late frame cannot replace
          // what the box shows afterwards.
          if (serial != runSerial_.load() || !running_) return;
          lblPreview->setPixmap(
              QPixmap::fromImage(picture.scaled(lblPreview->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
          ++livePictures_;
        },
        Qt::QueuedConnection);
  };

  // Order matters here. The options dialog is given dialogChoices_ and the prompts, and FormCreate
  // fills controls that only exist once BuildControls has run.
  BuildControls();
  frmOptions = new TfrmOptions(dialogChoices_, prompts_, this);
  FormCreate();
}

TfrmMain::~TfrmMain() {
  // Stop the run and join its threads before anything they post to goes.
  CCAVC.reset();
  previewer_.reset();
}

// Creates every control, lays them out and wires their signals. Each handler wired to a signal of
// the list ignores the signal while a run is going.
void TfrmMain::BuildControls() {
  setObjectName(QStringLiteral("frmMain"));
  btnOpen = new QPushButton(tr("添加文件"), this);
  btnOpen->setToolTip(QStringLiteral("Open one or more videos to the list"));
  btnRemove = new QPushButton(tr("移除文件"), this);
  btnRemove->setToolTip(QStringLiteral("Remove selected video from the list"));
  btnClear = new QPushButton(tr("移除所有文件"), this);
  btnClear->setToolTip(QStringLiteral("Remove selected video from the list"));
  btnPause = new QPushButton(tr("暂停"), this);
  btnPause->setToolTip(QStringLiteral("Suspend the conversion job temporarily"));
  // Pause appears only during a run; SetRunControls shows and hides it.
  btnPause->hide();
  btnConvert = new QPushButton(ConvertText(), this);
  btnConvert->setToolTip(QStringLiteral("Convert all the videos from the list"));

  lvFiles = new TFileListView(this);
  lvFiles->setAccessibleName(tr("文件列表"));
  lblMessage = new QLabel(this);
  lblMessage->setWordWrap(false);
  lblMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Lists the files that AddFiles could not add, and stays hidden when every file was added.
  lblMessage->hide();
  lblProgress = new QLabel(this);
  lblProgress->hide();
  lblStatus = new QLabel(this);
  lblStatus->setWordWrap(true);
  // The folder's path in it is there to be copied.
  lblStatus->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  lblStatus->setAccessibleName(tr("状态"));
  lblStatus->hide();
  lblPreview = new QLabel(this);
  // A fixed 160 by 90 box. Both the preview and the live pictures are scaled into it with their
  // aspect ratio kept.
  lblPreview->setFixedSize(160, 90);
  lblPreview->setAlignment(Qt::AlignCenter);
  lblPreview->setFrameShape(QFrame::StyledPanel);
  lblPreview->setAccessibleName(tr("预览"));

  auto *formatLabel = new QLabel(tr("输出格式:"), this);
  selFormat = new QComboBox(this);
  selFormat->setEditable(false);
  selFormat->setAccessibleName(tr("输出格式:"));
  formatLabel->setBuddy(selFormat);
  FillFormatBox();
  btnOptions = new QPushButton(QStringLiteral("Options"), this);
  btnSavePreset = new QPushButton(tr("保存预设"), this);
  btnSavePreset->setToolTip(tr("把所选格式和它的选项存为预设，以后在格式列表里选择"));

  auto *folderLabel = new QLabel(tr("文件保存地址:"), this);
  txtOutput = new QLineEdit(this);
  txtOutput->setReadOnly(true);
  txtOutput->setAccessibleName(tr("文件保存地址:"));
  // The filter lets a double-click on the read-only folder box open the folder chooser; see
  // eventFilter.
  txtOutput->installEventFilter(this);
  folderLabel->setBuddy(txtOutput);
  btnFolderChange = new QPushButton(tr("更改目录"), this);
  btnBrowse = new QPushButton(tr("浏览"), this);
  chkSameFolder = new QCheckBox(tr("把转换好的文件存到源文件目录下"), this);

  auto *jobsLabel = new QLabel(tr("同时转换文件数:"), this);
  spinJobs = new QSpinBox(this);
  spinJobs->setRange(1, MaxJobs());
  spinJobs->setAccessibleName(tr("同时转换文件数:"));
  jobsLabel->setBuddy(spinJobs);

  popFiles = new QMenu(this);
  QAction *addAction = popFiles->addAction(QStringLiteral("Add File(s)"));
  popFiles->addSeparator();
  QAction *removeAction = popFiles->addAction(QStringLiteral("Remove"));
  QAction *clearAction = popFiles->addAction(QStringLiteral("Clear All"));

  // Fixed object names for the controls, independent of their translated texts.
  const std::pair<QObject *, const char *> names[] = {
      {btnOpen, "btnOpen"},         {btnRemove, "btnRemove"},   {btnClear, "btnClear"},
      {btnPause, "btnPause"},       {btnConvert, "btnConvert"}, {lvFiles, "lvFiles"},
      {selFormat, "selFormat"},     {txtOutput, "txtOutput"},   {btnFolderChange, "btnFolderChange"},
      {chkSameFolder, "chkSameFolder"}, {btnOptions, "btnOptions"}, {btnBrowse, "btnBrowse"}};
  for (const auto &[control, name] : names) control->setObjectName(QLatin1String(name));

  auto *buttons = new QHBoxLayout;
  buttons->addWidget(btnOpen);
  buttons->addWidget(btnRemove);
  buttons->addWidget(btnClear);
  buttons->addStretch(1);
  buttons->addWidget(btnPause);
  buttons->addWidget(btnConvert);

  auto *choices = new QGridLayout;
  choices->addWidget(formatLabel, 0, 0);
  choices->addWidget(selFormat, 0, 1);
  auto *formatButtons = new QHBoxLayout;
  formatButtons->addWidget(btnOptions);
  formatButtons->addWidget(btnSavePreset);
  choices->addLayout(formatButtons, 0, 2);
  choices->addWidget(folderLabel, 1, 0);
  choices->addWidget(txtOutput, 1, 1);
  auto *folderButtons = new QHBoxLayout;
  folderButtons->addWidget(btnFolderChange);
  folderButtons->addWidget(btnBrowse);
  choices->addLayout(folderButtons, 1, 2);
  auto *lastRow = new QHBoxLayout;
  lastRow->addWidget(chkSameFolder);
  lastRow->addStretch(1);
  lastRow->addWidget(jobsLabel);
  lastRow->addWidget(spinJobs);
  choices->addLayout(lastRow, 2, 0, 1, 3);
  choices->setColumnStretch(1, 1);
  // The preview spans all three choice rows, in a fourth column of its own.
  choices->addWidget(lblPreview, 0, 3, 3, 1);

  auto *layout = new QVBoxLayout(this);
  layout->addLayout(buttons);
  layout->addWidget(lvFiles, 1);
  layout->addWidget(lblMessage);
  layout->addWidget(lblProgress);
  layout->addWidget(lblStatus);
  layout->addLayout(choices);

  // One pixel past the refused size, so the smallest size the layout allows still passes
  // FormCanResize.
  setMinimumSize(kRefusedWidth + 1, kRefusedHeight + 1);
  resize(730, 555);

  connect(btnOpen, &QPushButton::clicked, this, &TfrmMain::btnOpenClick);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmMain::btnRemoveClick);
  connect(btnClear, &QPushButton::clicked, this, &TfrmMain::btnClearClick);
  connect(btnPause, &QPushButton::clicked, this, &TfrmMain::btnPauseClick);
  connect(btnConvert, &QPushButton::clicked, this, &TfrmMain::btnConvertClick);
  connect(btnFolderChange, &QPushButton::clicked, this, &TfrmMain::btnFolderChangeClick);
  connect(btnOptions, &QPushButton::clicked, this, &TfrmMain::btnOptionsClick);
  connect(btnSavePreset, &QPushButton::clicked, this, &TfrmMain::btnSavePresetClick);
  connect(btnBrowse, &QPushButton::clicked, this, &TfrmMain::btnBrowseClick);
  connect(chkSameFolder, &QCheckBox::toggled, this, &TfrmMain::chkSameFolderClick);
  connect(selFormat, &QComboBox::currentIndexChanged, this, &TfrmMain::selFormatChange);
  connect(addAction, &QAction::triggered, this, &TfrmMain::btnOpenClick);
  connect(removeAction, &QAction::triggered, this, &TfrmMain::btnRemoveClick);
  connect(clearAction, &QAction::triggered, this, &TfrmMain::btnClearClick);
  // Context menu positions arrive in viewport coordinates, so they are mapped to global
  // coordinates through the viewport.
  connect(lvFiles, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
    if (!running_) popFiles->popup(lvFiles->viewport()->mapToGlobal(at));
  });
  connect(lvFiles, &TFileListView::PathsDropped, this, [this](const QStringList &paths) {
    if (!running_) AddFiles(paths);
  });
  connect(lvFiles, &TFileListView::DeletePressed, this, [this] {
    if (!running_ && !files_.empty()) btnRemoveClick();
  });
  // Outside a run, moving the current row previews that row's file. During a run it picks which
  // task's live pictures the box shows.
  connect(lvFiles, &QTableWidget::currentCellChanged, this, [this](int row) {
    if (!running_)
      ShowPreviewOf(row);
    else
      WatchTaskOf(row);
  });
  connect(lvFiles, &TFileListView::ConvertPressed, this, [this] {
    if (!running_ && !files_.empty()) btnConvertClick();
  });
  SetUpKeyboard();
}

void TfrmMain::SetUpKeyboard() {
  // Alt shortcuts that leave the buttons' texts as they are; each button's
  // description names its key.
  const std::pair<QAbstractButton *, QKeySequence> buttonKeys[] = {
      {btnOpen, QKeySequence(Qt::ALT | Qt::Key_A)},        {btnRemove, QKeySequence(Qt::ALT | Qt::Key_R)},
      {btnClear, QKeySequence(Qt::ALT | Qt::Key_L)},       {btnPause, QKeySequence(Qt::ALT | Qt::Key_P)},
      {btnConvert, QKeySequence(Qt::ALT | Qt::Key_C)},     {btnOptions, QKeySequence(Qt::ALT | Qt::Key_O)},
      {btnSavePreset, QKeySequence(Qt::ALT | Qt::Key_V)},
      {btnFolderChange, QKeySequence(Qt::ALT | Qt::Key_D)}, {btnBrowse, QKeySequence(Qt::ALT | Qt::Key_B)},
      {chkSameFolder, QKeySequence(Qt::ALT | Qt::Key_S)}};
  for (const auto &[control, key] : buttonKeys) {
    control->setShortcut(key);
    control->setAccessibleDescription(key.toString(QKeySequence::NativeText));
  }
  const std::pair<QWidget *, QKeySequence> focusKeys[] = {{lvFiles, QKeySequence(Qt::ALT | Qt::Key_I)},
                                                          {selFormat, QKeySequence(Qt::ALT | Qt::Key_F)},
                                                          {txtOutput, QKeySequence(Qt::ALT | Qt::Key_T)},
                                                          {spinJobs, QKeySequence(Qt::ALT | Qt::Key_J)}};
  for (const auto &[control, key] : focusKeys) {
    // The focus keys are window shortcuts. Each one moves focus to its control, with the shortcut
    // as the focus reason.
    auto *shortcut = new QShortcut(key, this);
    connect(shortcut, &QShortcut::activated, control, [control] { control->setFocus(Qt::ShortcutFocusReason); });
    control->setAccessibleDescription(key.toString(QKeySequence::NativeText));
  }

  // Reading order: the buttons above the list, the list, then the choices
  // below it row by row.
  QWidget *order[] = {btnOpen,    btnRemove,     btnClear,  btnPause,        btnConvert, lvFiles,
                      selFormat,  btnOptions,    btnSavePreset, txtOutput, btnFolderChange, btnBrowse,
                      chkSameFolder, spinJobs};
  // StrongFocus lets each control in the chain take focus by both Tab and click.
  for (QWidget *control : order) control->setFocusPolicy(Qt::StrongFocus);
  // Each consecutive pair is linked, so Tab follows the array from order[0] to the last element.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

// Item 0 is the prompt, and throughout the window index 0 means no format is chosen; checks test
// currentIndex() > 0. The groups' profiles follow with a separator between groups, and each
// separator takes up an index.
void TfrmMain::FillFormatBox() {
  // The prompt's text as the format box's planning has it, for the translation tools.
  static_cast<void>(QT_TRANSLATE_NOOP("kelvaro::TfrmMain", "请选择要转换的格式"));
  selFormat->addItem(tr(kFormatPrompt));
  bool first = true;
  for (const TFormatBoxGroup &group : FormatBoxGroups()) {
    if (!first) selFormat->insertSeparator(selFormat->count());
    first = false;
    for (const TOutputProfile *profile : group.Profiles) selFormat->addItem(QString::fromUtf8(profile->DisplayText));
  }
  // Counts the prompt, the profiles and the separators. FillPresets trims the box back to this
  // count before adding the presets again.
  formatItemCount_ = selFormat->count();
}

void TfrmMain::FormCreate() {
  selFormat->setCurrentIndex(0);
  dialogChoices_ = TDialogChoices();
  SetCaption({});
  const TWindowSettings settings = settingsFile_.Read();
  txtOutput->setText(settings.OutputFolder);
  chkSameFolder->setChecked(settings.SameFolder);
  // Only a result above 0 is applied. A saved text that is not found (-1), or that matches the
  // prompt (0), leaves the prompt chosen.
  if (!settings.FormatText.isEmpty()) {
    const int index = selFormat->findText(settings.FormatText, Qt::MatchExactly);
    if (index > 0) selFormat->setCurrentIndex(index);
  }
  // A saved job count from a machine with more processors is pinned into this machine's range.
  spinJobs->setValue(std::clamp(settings.Jobs, 1, MaxJobs()));
  dialogChoices_.SkipUpToDate = settings.SkipUpToDate;
  presets_ = ReadPresets(settingsFile_);
  FillPresets();
  ApplyFolderRule();
  // Called directly, so the Options button and the estimates are set even when no index change
  // fired above.
  selFormatChange();
}

void TfrmMain::showEvent(QShowEvent *event) {
  // The caption is reset only for an idle, empty list. A window shown again mid-run keeps its
  // progress title.
  if (!running_ && files_.empty()) SetCaption({});
  QWidget::showEvent(event);
}

void TfrmMain::closeEvent(QCloseEvent *event) {
  if (runActive_) {
    // Closing would end the run and leave its files cut: ask first, then
    // stop as the stop button does and close when the run has ended.
    // A run already stopping needs no question.
    event->ignore();
    // A close while a stop is already pending returns at once, and so does a No to the question.
    // Either way the window stays open.
    if (quitAfterStop_ || (running_ && !prompts_.AskStopAndQuit(this))) return;
    quitAfterStop_ = true;
    if (running_) btnConvertClick();
    ShowStatusLine(tr("正在停止，转换中的文件写完后退出…"));
    return;
  }
  // Settings are written only on a close that goes through, which is after any run has ended.
  FormClose();
  QWidget::closeEvent(event);
}

void TfrmMain::FormClose() {
  TWindowSettings settings;
  settings.OutputFolder = txtOutput->text();
  settings.SameFolder = chkSameFolder->isChecked();
  // Left empty while the prompt is chosen, so FormCreate skips the lookup on the next start.
  settings.FormatText = selFormat->currentIndex() > 0 ? selFormat->currentText() : QString();
  settings.Jobs = spinJobs->value();
  settings.SkipUpToDate = dialogChoices_.SkipUpToDate;
  settingsFile_.Write(settings);
}

bool TfrmMain::eventFilter(QObject *watched, QEvent *event) {
  // Works only while the box is enabled. During a run, or under the same-folder rule, a
  // double-click falls through to the default handling.
  if (watched == txtOutput && event->type() == QEvent::MouseButtonDblClick && txtOutput->isEnabled()) {
    btnFolderChangeClick();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmMain::SetCaption(const QString &suffix) { setWindowTitle(tr("Kelvaro转换器OGG转MP3") + suffix); }

bool TfrmMain::LoadLibraries() {
  // Both the converter's libraries and the probe's must load. The probe's are tried only after the
  // converter's succeed.
  return CCAVC->LoadLibraries(DefaultLibraryFolder(), true) &&
         CCAVC->Probe.LoadLibraries(DefaultLibraryFolder(), true);
}

QStringList TfrmMain::OpenFilters() const {
  QStringList patterns;
  for (const std::string &extension : MediaFileExtensions()) patterns << QStringLiteral("*.") + Q(extension);
  // Three filters: Ogg files only, every extension MediaFileExtensions lists, and all files.
  return {tr("所有支持的文件格式 (*.ogg)"),
          tr("所有媒体文件 (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'),
          tr("所有文件 (*)")};
}

void TfrmMain::btnOpenClick() {
  if (running_) return;
  if (!LoadLibraries()) {
    prompts_.Inform(this, Information(), tr("错误: 库无法加载."));
    return;
  }
  const QStringList chosen = prompts_.ChooseFiles(this, OpenFilters());
  if (chosen.isEmpty()) return;
  AddFiles(chosen);
}

// CollectRunSources expands any folders among the paths into the files that have a media
// extension. Whatever it could not use comes back as text, which is appended to problems instead
// of replacing what is there.
std::vector<TRunSource> TfrmMain::ExpandFolders(const QStringList &paths, QStringList &problems) const {
  const std::vector<std::string> extensions = MediaFileExtensions();
  std::vector<std::string> named;
  for (const QString &path : paths) named.push_back(path.toStdString());
  const TSourceCollection collection = CollectRunSources(
      named, [&extensions](const std::string &file) { return HasMediaExtension(file, extensions); });
  for (const std::string &problem : collection.Problems) problems << Q(problem);
  return collection.Sources;
}

// Rows, files and engine tasks are cleared together, so the list and files_ stay in step. facts_
// is kept.
void TfrmMain::StartNewList() {
  lvFiles->setRowCount(0);
  files_.clear();
  CCAVC->ClearTasks();
  cancelRequested_ = false;
  listFinished_ = false;
  lblProgress->hide();
}

void TfrmMain::AddFiles(const QStringList &paths) {
  if (running_) return;
  if (!LoadLibraries()) {
    prompts_.Inform(this, Information(), tr("错误: 库无法加载."));
    return;
  }
  if (listFinished_ || cancelRequested_) StartNewList();
  QStringList unreadable, problems;
  int counter = 0;
  for (const TRunSource &source : ExpandFolders(paths, problems)) {
    const QString path = Q(source.Path);
    const std::string file = QFileInfo(path).absoluteFilePath().toStdString();
    // A file the probe cannot open gets no row. Only its name is reported, in lblMessage.
    if (!CCAVC->Probe.LoadFile(file)) {
      unreadable << QFileInfo(path).fileName();
      continue;
    }
    // The counter counts only the files the probe could open.
    SetCaption(tr(" [读取文件 %1...]").arg(++counter));
    const TMediaFacts facts = ReadMediaFacts(CCAVC->Probe, file);
    // facts_ is keyed by absolute path and is never cleared here, so adding the same file again
    // overwrites its entry.
    facts_[file] = facts;
    AddRow(Q(file));
    // AddRow has just appended both a row and a files_ entry, so the last row and files_.back()
    // are this file.
    ShowFacts(lvFiles->rowCount() - 1, facts);
    // A dropped folder's tree is mirrored in the output folder.
    files_.back().RelativeFolder = source.RelativeFolder;
    // A file that opens but cannot become an engine input stays in the list, marked as failed with
    // the engine's reason. An unreadable file, by contrast, gets no row at all.
    if (!AddRunInput(*CCAVC, files_.back()))
      SetStatus(lvFiles->rowCount() - 1, Failed(), FailureReason(Q(files_.back().ErrorText)));
    // The probe holds one file at a time, so each file is closed before the next one is loaded.
    CCAVC->Probe.CloseFile();
  }
  unreadable << problems;
  if (unreadable.isEmpty()) {
    lblMessage->hide();
  } else {
    lblMessage->setText(tr("无法读取，未加入列表: ") + unreadable.join(QStringLiteral(", ")));
    lblMessage->setToolTip(unreadable.join(QLatin1Char('\n')));
    lblMessage->show();
  }
  SetCaption(files_.empty() ? QString() : tr(" [准备]"));
  UpdateEstimates();
  // Focus moves to the format box, the next choice to make after adding files.
  selFormat->setFocus();
}

void TfrmMain::ShowFacts(int row, const TMediaFacts &facts) {
  const auto put = [this, row](int column, const std::string &text, Qt::Alignment alignment) {
    auto *item = new QTableWidgetItem(Q(text));
    item->setTextAlignment(alignment | Qt::AlignVCenter);
    item->setToolTip(Q(text));
    lvFiles->setItem(row, column, item);
  };
  // A negative duration means the length is unknown, and the cell is left empty.
  put(kDurationColumn, facts.DurationMs >= 0 ? FormatClock(facts.DurationMs) : std::string(), Qt::AlignRight);
  put(kSizeColumn, FormatByteSize(facts.SizeBytes), Qt::AlignRight);
  put(kStreamsColumn, StreamSummary(facts), Qt::AlignLeft);
  put(kEstimateColumn, {}, Qt::AlignRight);
}

void TfrmMain::UpdateEstimates() {
  const bool chosen = selFormat->currentIndex() > 0;
  const TRunSettings settings = RunSettings();
  // The loop is bounded by both the row count and files_.size(). Rows without an estimate cell or
  // without facts are skipped.
  for (int row = 0; row < lvFiles->rowCount() && row < static_cast<int>(files_.size()); ++row) {
    QTableWidgetItem *item = lvFiles->item(row, kEstimateColumn);
    const auto found = facts_.find(files_[static_cast<size_t>(row)].InputPath);
    if (!item || found == facts_.end()) continue;
    // The result is -1 both when no format is chosen and when no estimate exists, and chosen tells
    // the two apart: no format leaves the cell blank, while a format without an estimate shows a
    // dash.
    const int64_t bytes = chosen ? EstimateRunOutputBytes(found->second, found->first, settings) : -1;
    // "≈" marks a guess; a size that follows the content is not guessed.
    item->setText(bytes >= 0 ? QStringLiteral("≈ ") + Q(FormatByteSize(bytes)) : chosen ? QStringLiteral("—") : QString());
  }
}

void TfrmMain::AddRow(const QString &path) {
  const QFileInfo info(path);
  const int row = lvFiles->rowCount();
  lvFiles->insertRow(row);
  lvFiles->setItem(row, 0, new QTableWidgetItem(info.fileName()));
  lvFiles->setItem(row, 1, new QTableWidgetItem(Ready()));
  // The folder column holds the native-form folder with a trailing separator. RunOutputFolder
  // returns this text unchanged.
  lvFiles->setItem(row, 2, new QTableWidgetItem(QDir::toNativeSeparators(info.absolutePath() + QLatin1Char('/'))));
  lvFiles->item(row, 2)->setToolTip(lvFiles->item(row, 2)->text());
  lvFiles->item(row, 0)->setToolTip(path);
  TRunFile file;
  file.InputPath = path.toStdString();
  files_.push_back(std::move(file));
}

// The progress role is cleared first, which makes the delegate paint the cell as text again.
void TfrmMain::SetStatus(int row, const QString &text, const QString &hint) {
  QTableWidgetItem *item = lvFiles->item(row, 1);
  if (!item) return;
  item->setData(kProgressRole, QVariant());
  item->setText(text);
  item->setToolTip(hint);
}

// Setting the role makes the delegate paint a bar. The tooltip is cleared so that no earlier
// failure reason stays on the cell.
void TfrmMain::SetProgress(int row, int percent, const QString &text) {
  QTableWidgetItem *item = lvFiles->item(row, 1);
  if (!item) return;
  item->setText(text);
  item->setToolTip(QString());
  item->setData(kProgressRole, percent);
}

QString TfrmMain::StatusText(int row) const {
  const QTableWidgetItem *item = lvFiles->item(row, 1);
  return item ? item->text() : QString();
}

QString TfrmMain::StatusHint(int row) const {
  const QTableWidgetItem *item = lvFiles->item(row, 1);
  return item ? item->toolTip() : QString();
}

// Returns -1 when the cell shows no bar.
int TfrmMain::ProgressOf(int row) const {
  const QTableWidgetItem *item = lvFiles->item(row, 1);
  const QVariant progress = item ? item->data(kProgressRole) : QVariant();
  return progress.isValid() ? progress.toInt() : -1;
}

int TfrmMain::RowTaskIndex(int row) const {
  return row >= 0 && row < static_cast<int>(files_.size()) ? files_[static_cast<size_t>(row)].TaskIndex : -1;
}

// Used once the engine's tasks are cleared, so that no file keeps the index of a task that no
// longer exists.
void TfrmMain::ForgetTasks() {
  for (TRunFile &file : files_) file.TaskIndex = -1;
}

void TfrmMain::btnRemoveClick() {
  if (running_) return;
  const QList<QTableWidgetItem *> selected = lvFiles->selectedItems();
  if (selected.isEmpty()) {
    prompts_.Inform(this, Information(), tr("请在列表中选择一个要清除的文件"));
    return;
  }
  // The list allows a single selection only, so the first selected item's row is the chosen row.
  const int row = selected.front()->row();
  const int task = files_[static_cast<size_t>(row)].TaskIndex;
  // A file may have no task, in which case only the row goes. Otherwise the loop below shifts
  // every TaskIndex above the removed task down by one: removing task 2 of 0..4 turns 3 and 4 into
  // 2 and 3.
  if (task >= 0 && task < CCAVC->TaskCount()) {
    CCAVC->DeleteTask(task);
    for (TRunFile &file : files_)
      if (file.TaskIndex > task) --file.TaskIndex;
  }
  files_.erase(files_.begin() + row);
  lvFiles->removeRow(row);
  if (files_.empty()) SetCaption({});
}

// Unlike StartNewList, this leaves cancelRequested_ and listFinished_ as they are.
void TfrmMain::btnClearClick() {
  if (running_) return;
  lvFiles->setRowCount(0);
  files_.clear();
  CCAVC->ClearTasks();
  lblMessage->hide();
  lblProgress->hide();
  SetCaption({});
}

void TfrmMain::btnFolderChangeClick() {
  const QString folder = prompts_.ChooseFolder(this, tr("请选择要转换的格式:"));
  if (!folder.isEmpty()) txtOutput->setText(QDir::toNativeSeparators(folder));
}

// The folder box and its change button follow both the checkbox and the run state. Browse follows
// only the checkbox, so the output folder can still be opened during a run.
void TfrmMain::ApplyFolderRule() {
  const bool own = !chkSameFolder->isChecked();
  txtOutput->setEnabled(own && !running_);
  btnFolderChange->setEnabled(own && !running_);
  btnBrowse->setEnabled(own);
}

void TfrmMain::chkSameFolderClick() { ApplyFolderRule(); }

// Each call takes a new serial. A picture posted for an older call is dropped when it arrives.
void TfrmMain::ShowPreviewOf(int row) {
  const int serial = ++previewSerial_;
  lblPreview->clear();
  if (row < 0 || row >= static_cast<int>(files_.size())) return;
  const std::string path = files_[static_cast<size_t>(row)].InputPath;
  const auto facts = facts_.find(path);
  // Only files whose facts name a video codec get a preview. For any other file the box stays
  // cleared.
  if (facts == facts_.end() || facts->second.VideoCodec.empty()) return;
  // The previewer is made on first need, with its own hook that shows a single picture.
  if (!previewer_) {
    previewer_ = std::make_unique<VARUDAradivaze>();
    previewer_->SetLogLevel(llQuiet);
    if (!previewer_->LoadLibraries(DefaultLibraryFolder(), true)) return;
    // Raised on the previewer's worker: copy the picture, show it here.
    previewer_->OnCustomHook = [this](int, THookBitmap *bitmap, int, int64_t, bool &update, bool &stopHook) {
      update = false;
      // The hook stops after its first picture, since one frame is all the box needs.
      stopHook = true;
      const QImage picture = ImageOf(*bitmap);
      const int shownSerial = previewSerial_.load();
      QMetaObject::invokeMethod(
          this,
          [this, shownSerial, picture] {
            if (shownSerial != previewSerial_.load()) return;
            lblPreview->setPixmap(QPixmap::fromImage(
                picture.scaled(lblPreview->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
          },
          Qt::QueuedConnection);
    };
  }
  // The previous preview, if still decoding, is stopped and joined.
  previewer_->ClearTasks();
  // Checked again after ClearTasks. If a newer call has taken the serial meanwhile, this one stops
  // here.
  if (serial != previewSerial_.load()) return;
  // The seek is a tenth of the length, in seconds: 60000 ms gives ss=6.000000. An unknown or zero
  // length leaves the seek out.
  TInputOptions input;
  // About a tenth in: past a black lead-in, early enough to be quick.
  if (facts->second.DurationMs > 0)
    input.ExtOptions = "ss=" + std::to_string(static_cast<double>(facts->second.DurationMs) / 10000.0);
  const int task = previewer_->AddInput(path, &input);
  if (task < 0) return;
  TOutputOptions output;
  // The null format writes no file. Raw video with the hook hands over the decoded frame, and
  // vframes=1 asks for a single frame.
  output.FileFormat = "null";
  output.VideoCodec = "rawvideo";
  output.DisableAudio = true;
  output.DisableSubtitle = true;
  output.CustomHook = true;
  output.ExtOptions = "vframes=1";
  // When setup fails the task is removed, so the next preview starts from an empty task list.
  if (!previewer_->SetOutput(task, "preview", &output)) {
    previewer_->ClearTasks();
    return;
  }
  previewer_->Start(1);
}

// Presets are appended after formatItemCount_. Signals are blocked while the box is trimmed and
// refilled, so the changes do not run selFormatChange, which would apply a preset as a side
// effect.
void TfrmMain::FillPresets() {
  // Presets follow the profiles, after a separator of their own.
  const QSignalBlocker quiet(selFormat);
  while (selFormat->count() > formatItemCount_) selFormat->removeItem(selFormat->count() - 1);
  if (presets_.empty()) return;
  selFormat->insertSeparator(selFormat->count());
  // Each preset item carries its index in presets_ as item data. The prompt and the profiles carry
  // none, and that is how selFormatChange tells a preset from a format.
  for (size_t i = 0; i < presets_.size(); ++i)
    selFormat->addItem(tr("预设: %1").arg(Q(presets_[i].Name)), static_cast<int>(i));
}

void TfrmMain::btnSavePresetClick() {
  if (selFormat->currentIndex() <= 0) {
    prompts_.Inform(this, Information(), tr("请选择一个输出格式."));
    selFormat->setFocus();
    return;
  }
  const QString name = prompts_.AskText(this, Information(), tr("预设名称:")).trimmed();
  if (name.isEmpty()) return;
  // The format is stored by its display text, which selFormatChange later finds again by exact
  // match.
  TPreset preset{name.toStdString(), selFormat->currentText().toStdString(), dialogChoices_};
  const auto same = std::find_if(presets_.begin(), presets_.end(),
                                 [&](const TPreset &saved) { return saved.Name == preset.Name; });
  if (same != presets_.end())
    *same = preset;  // saving under a name again replaces it
  else
    presets_.push_back(preset);
  // The box is refilled even when writing fails, so a new preset can still be used in this
  // session.
  if (!WritePresets(settingsFile_, presets_)) ShowStatusLine(tr("无法保存预设。"));
  FillPresets();
}

void TfrmMain::selFormatChange() {
  // A preset chooses its format and its options.
  if (const QVariant preset = selFormat->currentData(); preset.isValid()) {
    const size_t index = static_cast<size_t>(preset.toInt());
    if (index < presets_.size()) {
      dialogChoices_ = presets_[index].Choices;
      // Choosing a preset copies its choices into dialogChoices_ and then selects its format's
      // item. That index change calls this function again, and the second call takes the format
      // path below.
      selFormat->setCurrentIndex(selFormat->findText(Q(presets_[index].FormatText), Qt::MatchExactly));
      return;  // the format's own change follows
    }
  }
  // The 3GP profiles fix every value the dialog could change.
  btnOptions->setEnabled(!running_ && !selFormat->currentText().contains(QStringLiteral("3gp")));
  // The estimates follow every change of format.
  UpdateEstimates();
}

void TfrmMain::btnOptionsClick() {
  // The dialog is modal. The estimates are refreshed afterwards because the options can change the
  // output size.
  frmOptions->exec();
  UpdateEstimates();
}

void TfrmMain::btnBrowseClick() {
  const QString folder = txtOutput->text();
  if (!QFileInfo(folder).isDir()) {
    // The folder is made by the first run that writes into it.
    prompts_.Inform(this, Information(), tr("目录不存在: ") + folder);
    return;
  }
  if (!prompts_.OpenFolder(folder)) ShowStatusLine(tr("没有可以打开目录的文件管理器。目录: %1").arg(folder));
}

void TfrmMain::ShowStatusLine(const QString &text) {
  lblStatus->setText(text);
  lblStatus->show();
}

QString TfrmMain::StatusLine() const { return lblStatus->isVisible() ? lblStatus->text() : QString(); }

// Under the same-folder rule there is no single output folder. The first converted row's source
// folder is used, otherwise the first row's, otherwise nothing.
QString TfrmMain::RunOutputFolder() const {
  if (!chkSameFolder->isChecked()) return txtOutput->text();
  for (int row = 0; row < lvFiles->rowCount(); ++row)
    if (IsConverted(StatusText(row))) return lvFiles->item(row, 2)->text();
  return lvFiles->rowCount() > 0 ? lvFiles->item(0, 2)->text() : QString();
}

// runActive_ is cleared first. A close() from here then passes closeEvent's run check and goes on
// to FormClose.
void TfrmMain::RunEnded() {
  runActive_ = false;
  if (quitAfterStop_) {
    close();
    return;
  }
  // Counting is by status text. A warned finish counts as converted, and partial results count as
  // stopped through the prefix. Rows that read Ready or up to date are counted nowhere.
  int converted = 0, failed = 0, stopped = 0;
  for (int row = 0; row < lvFiles->rowCount(); ++row) {
    const QString status = StatusText(row);
    if (IsConverted(status))
      ++converted;
    else if (status == Failed())
      ++failed;
    else if (status.startsWith(Cancelled()))
      ++stopped;
  }
  const QString summary = tr("转换结束");
  const QString counts = tr("%1 个完成，%2 个失败，%3 个已停止").arg(converted).arg(failed).arg(stopped);
  const QString folder = QDir::toNativeSeparators(RunOutputFolder());
  const auto openFolder = [this, folder] {
    if (!prompts_.OpenFolder(folder)) ShowStatusLine(tr("没有可以打开目录的文件管理器。目录: %1").arg(folder));
  };
  // The window may be gone by the time the action is chosen.
  QPointer<TfrmMain> self(this);
  const bool shown = prompts_.NotifyRunEnded(summary, counts, tr("打开目录"), [self, openFolder] {
    if (self) openFolder();
  });
  // When the desktop notification went out, the status line is hidden. Otherwise the summary,
  // counts and folder are written there instead.
  if (shown)
    lblStatus->hide();
  else
    ShowStatusLine(summary + QStringLiteral(": ") + counts + QStringLiteral("。") + tr("目录: %1").arg(folder));
}

TRunSettings TfrmMain::RunSettings() const {
  TRunSettings settings;
  settings.FormatText = selFormat->currentText().toStdString();
  settings.SameFolder = chkSameFolder->isChecked();
  settings.OutputFolder = QDir::fromNativeSeparators(txtOutput->text()).toStdString();
  settings.Choices = OptionChoicesFromDialog(dialogChoices_);
  settings.SkipUpToDate = dialogChoices_.SkipUpToDate;
  // The preview shows the picture being converted, four times a second.
  settings.LivePictureIntervalMs = 250;
  return settings;
}

void TfrmMain::WatchTaskOf(int row) {
  watchedTask_ = row >= 0 && row < static_cast<int>(files_.size()) ? files_[static_cast<size_t>(row)].TaskIndex : -1;
}

// Adds every file to the engine again for a fresh run and clears the output paths and up-to-date
// flags left by the previous run. Each row is reset to Ready or Failed, so the old results no
// longer show.
bool TfrmMain::DoLoadFromList() {
  if (!LoadLibraries()) {
    prompts_.Inform(this, Information(), tr("错误: 库加载失败."));
    return false;
  }
  int counter = 0;
  for (size_t row = 0; row < files_.size(); ++row) {
    SetCaption(tr(" [读取文件 %1...]").arg(++counter));
    TRunFile &file = files_[row];
    file.OutputPath.clear();
    file.ResultPath.clear();
    file.UpToDate = false;
    // A file that no longer opens is not converted; saying so beats leaving
    // the last run's "完成" on it.
    if (!AddRunInput(*CCAVC, file))
      SetStatus(static_cast<int>(row), Failed(), FailureReason(Q(file.ErrorText)));
    else
      SetStatus(static_cast<int>(row), Ready());
  }
  listFinished_ = false;
  SetCaption(tr(" [准备]"));
  return true;
}

// The controls listed below, and the list's context menu, are disabled for exactly as long as
// running_ is set.
void TfrmMain::SetRunControls(bool running) {
  running_ = running;
  for (QWidget *control : std::initializer_list<QWidget *>{btnOpen, btnClear, btnRemove, selFormat, chkSameFolder,
                                                           spinJobs, btnSavePreset})
    control->setEnabled(!running);
  for (QAction *action : popFiles->actions()) action->setEnabled(!running);
  ApplyFolderRule();
  // Rerun so the Options button follows running_.
  selFormatChange();
  btnConvert->setText(running ? StopText() : ConvertText());
  btnPause->setVisible(running);
}

// The button doubles as stop. While a run is going it marks the cancel and asks the engine to
// stop, and the run's end arrives later through CCAVCTerminate with index -1.
void TfrmMain::btnConvertClick() {
  if (running_) {
    cancelRequested_ = true;
    CCAVC->Stop();
    return;
  }
  if (!LoadLibraries()) {
    prompts_.Inform(this, Information(), tr("错误: 库无法加载."));
    return;
  }
  if (files_.empty()) {
    prompts_.Inform(this, Information(), tr("请选择一个文件."));
    CCAVC->ClearTasks();
    cancelRequested_ = false;
    btnOpen->setFocus();
    return;
  }
  // Tasks are rebuilt when the last run finished or was stopped, or when none exist yet. Otherwise
  // the tasks made while adding files are used as they are.
  if (listFinished_ || cancelRequested_ || CCAVC->TaskCount() == 0) {
    const QString format = selFormat->currentText();
    // Converting a finished or stopped list again to the same format asks first. A No returns
    // before anything is cleared.
    if ((listFinished_ || cancelRequested_) && format == lastFormat_ &&
        !prompts_.AskYesNo(this, Information(),
                           tr("文件从列表里已经转换为这种格式\r\n") + lastFormat_ +
                               tr("\r\n你是否想再转换一次该文件?")))
      return;
    CCAVC->ClearTasks();
    ForgetTasks();
    cancelRequested_ = false;
    if (!DoLoadFromList()) return;
  }
  if (selFormat->currentIndex() <= 0) {
    prompts_.Inform(this, Information(), tr("请选择一个输出格式."));
    selFormat->setFocus();
    return;
  }

  // Records which files had a task before setup. A file that had one and lost it was set aside by
  // SetUpRunOutputs, either because its result is up to date or because setup failed, with the
  // reason in ErrorText.
  std::vector<bool> hadTask(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) hadTask[i] = files_[i].TaskIndex >= 0;
  SetUpRunOutputs(*CCAVC, files_, RunSettings());
  WatchTaskOf(lvFiles->currentRow());
  bool setUpFailed = false;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!hadTask[i] || files_[i].TaskIndex >= 0) continue;
    if (files_[i].UpToDate) {
      SetStatus(static_cast<int>(i), UpToDate(), Q(files_[i].ResultPath));
      continue;
    }
    SetStatus(static_cast<int>(i), Failed(), FailureReason(Q(files_[i].ErrorText)));
    setUpFailed = true;
  }
  if (setUpFailed) prompts_.Inform(this, Information(), tr("发现错误"));

  if (CCAVC->TaskCount() == 0) {
    // Nothing can run; the rows say why.
    listFinished_ = true;
    SetCaption({});
    return;
  }

  std::map<int, int64_t> totals;
  // Each task's total duration goes to runProgress_, which yields the overall percentage and the
  // remaining time.
  for (int i = 0; i < CCAVC->TaskCount(); ++i) totals[i] = CCAVC->TaskTotalDuration(i);
  runProgress_.Start(totals, NowMs());
  // A new serial. Events still queued from an earlier run now fail the serial check and are
  // dropped.
  ++runSerial_;
  paused_ = false;
  reachedMs_.clear();
  runActive_ = true;
  // The run has the processors; a preview still decoding is dropped.
  ++previewSerial_;
  // Without this, the previewer's own decoding would keep running alongside the conversion.
  if (previewer_) previewer_->ClearTasks();
  livePictures_ = 0;
  lblStatus->hide();
  SetRunControls(true);
  cancelRequested_ = false;
  SetCaption(tr(" [转换ing...]"));
  ShowProgressLine();
  btnConvert->setFocus();
  // The engine starts last, after the serial and the controls are set, so its first events find
  // the window already in the running state.
  CCAVC->Start(spinJobs->value());
}

// The pause and resume times also go to runProgress_, which uses them for the remaining-time
// figure.
void TfrmMain::btnPauseClick() {
  if (!running_) return;
  if (!paused_) {
    CCAVC->Pause();
    runProgress_.Pause(NowMs());
    paused_ = true;
    SetCaption(tr(" [暂停]"));
  } else {
    CCAVC->Resume();
    runProgress_.Resume(NowMs());
    paused_ = false;
    SetCaption(tr(" [转换ing...]"));
  }
  ShowProgressLine();
}

void TfrmMain::ShowProgressLine() {
  const int64_t left = runProgress_.RemainingMs(NowMs());
  lblProgress->setText(tr("总进度: %1%    剩余时间: %2")
                           .arg(runProgress_.Percent())
                           .arg(Q(FormatClock(left))));
  lblProgress->show();
}

void TfrmMain::CCAVCProgress(int index, int currentDurationMs, int totalOutputDurationMs) {
  // Recorded even after a stop, so PartialStatus can show how far a stopped file got.
  reachedMs_[index] = {currentDurationMs, totalOutputDurationMs};
  // After a stop the rows already read "取消"; a late report must not draw
  // a bar over them.
  if (!running_) return;
  // FileOfTask maps an engine index to a row. An event for a task with no row changes nothing
  // else.
  const int row = FileOfTask(files_, index);
  if (row < 0) return;
  runProgress_.Progress(index, currentDurationMs, totalOutputDurationMs);
  if (totalOutputDurationMs > 0) {
    const int percent = ProgressPercent(currentDurationMs, totalOutputDurationMs);
    SetProgress(row, percent, QString::number(percent) + QLatin1Char('%'));
  } else {
    // Unknown length: the time converted so far, without a bar.
    SetStatus(row, Q(FormatClock(currentDurationMs)));
  }
  ShowProgressLine();
}

void TfrmMain::CCAVCTerminate(int index, bool finished, bool exception, const QString &message) {
  const int row = FileOfTask(files_, index);
  // An exception, or an unfinished file without a stop, is a failure. A finished file with a
  // message counts as warned and shows the message as its tip. An unfinished file after a stop is
  // marked here only when the engine kept a partial output; otherwise the sweep below marks it.
  if (row >= 0) {
    runProgress_.Ended(index);
    // A failure is shown as one, with the engine's reason; a file stopped
    // by the user is left to the cancelled-run rule below.
    if (exception || (!finished && !cancelRequested_))
      SetStatus(row, Failed(),
                FailureReason(message.isEmpty() ? QStringLiteral("The conversion did not finish") : message));
    else if (finished)
      SetStatus(row, message.isEmpty() ? Done() : Warned(), message);
    else if (const QString kept = Q(CCAVC->OutputFile(index)); IsPartialOutputName(kept.toStdString()))
      SetStatus(row, PartialStatus(reachedMs_[index]), QDir::toNativeSeparators(kept));
  }
  // A stopped run is over at its own end event: with several files at
  // once, the first stopped file's event comes while others still write.
  if (cancelRequested_ && index == -1) {
    SetCaption(QStringLiteral(" [Job Canceled]"));
    paused_ = false;
    SetRunControls(false);
    // Every row not converted, failed or already partial becomes plain Cancelled, including files
    // that never started.
    for (int i = 0; i < lvFiles->rowCount(); ++i)
      if (!IsConverted(StatusText(i)) && StatusText(i) != Failed() && !StatusText(i).startsWith(Cancelled()))
        SetStatus(i, Cancelled());
    lblProgress->hide();
  } else if (index == -1) {
    SetCaption(tr(" [完成]"));
    paused_ = false;
    SetRunControls(false);
    // The tasks go once a run finishes. With listFinished_ set, the next Convert rebuilds them
    // through DoLoadFromList.
    CCAVC->ClearTasks();
    ForgetTasks();
    listFinished_ = true;
    // Remembered for the repeat question in btnConvertClick.
    lastFormat_ = selFormat->currentText();
    ShowProgressLine();
  } else if (running_) {
    ShowProgressLine();
  }
  // Refreshes the Options button after any change to running_.
  selFormatChange();
  // Runs last, once the rows and controls are final, because RunEnded counts the statuses and may
  // close the window.
  if (index == -1) RunEnded();
}

}  // namespace kelvaro
