#include "app/main_window.h"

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
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

#include "app/file_list_view.h"
#include "planning/format_box.h"
#include "app/options_dialog.h"
#include "platform/system.h"

namespace kelvaro {

namespace {

const QString kReady = QStringLiteral("准备");
const QString kDone = QStringLiteral("完成");
const QString kCancelled = QStringLiteral("取消");
const QString kFailed = QStringLiteral("失败");
const QString kUpToDate = QStringLiteral("已是最新");  // its result is newer than the source
const QString kInformation = QStringLiteral("信息");
const QString kConvertText = QStringLiteral("转换!");
const QString kStopText = QStringLiteral("停止");

QString Q(const std::string &text) { return QString::fromStdString(text); }

int MaxJobs() { return std::max(1, QThread::idealThreadCount()); }

}  // namespace

const QString TfrmMain::BaseCaption = QStringLiteral("Kelvaro转换器OGG转MP3");

bool TfrmMain::FormCanResize(int width, int height) { return width > kRefusedWidth && height > kRefusedHeight; }

TfrmMain::TfrmMain(TSettingsFile settingsFile, TWindowPrompts prompts, QWidget *parent)
    : QWidget(parent), settingsFile_(std::move(settingsFile)), prompts_(std::move(prompts)) {
  clock_.start();
  CCAVC = std::make_unique<VARUDAradivaze>();
  CCAVC->SetLogLevel(llQuiet);
  CCAVC->SetProgressInterval(100);
  CCAVC->Probe.Enable();
  // Raised on worker threads under the component's lock: copy what they
  // carry and apply it on the interface thread, in arrival order.
  CCAVC->OnProgress = [this](int index, int, int, int currentMs, float, float, int64_t, int totalMs) {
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
    const QString text = Q(message);
    QMetaObject::invokeMethod(
        this,
        [this, serial, index, finished, exception, text] {
          if (serial == runSerial_.load()) CCAVCTerminate(index, finished, exception, text);
        },
        Qt::QueuedConnection);
  };

  BuildControls();
  frmOptions = new TfrmOptions(dialogChoices_, prompts_, this);
  FormCreate();
}

TfrmMain::~TfrmMain() {
  // Stop the run and join its threads before anything they post to goes.
  CCAVC.reset();
}

void TfrmMain::BuildControls() {
  setObjectName(QStringLiteral("frmMain"));
  btnOpen = new QPushButton(QStringLiteral("添加文件"), this);
  btnOpen->setToolTip(QStringLiteral("Open one or more videos to the list"));
  btnRemove = new QPushButton(QStringLiteral("移除文件"), this);
  btnRemove->setToolTip(QStringLiteral("Remove selected video from the list"));
  btnClear = new QPushButton(QStringLiteral("移除所有文件"), this);
  btnClear->setToolTip(QStringLiteral("Remove selected video from the list"));
  btnPause = new QPushButton(QStringLiteral("暂停"), this);
  btnPause->setToolTip(QStringLiteral("Suspend the conversion job temporarily"));
  btnPause->hide();
  btnConvert = new QPushButton(kConvertText, this);
  btnConvert->setToolTip(QStringLiteral("Convert all the videos from the list"));

  lvFiles = new TFileListView(this);
  lvFiles->setAccessibleName(QStringLiteral("lvFiles"));
  lblMessage = new QLabel(this);
  lblMessage->setWordWrap(false);
  lblMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblMessage->hide();
  lblProgress = new QLabel(this);
  lblProgress->hide();

  auto *formatLabel = new QLabel(QStringLiteral("输出格式:"), this);
  selFormat = new QComboBox(this);
  selFormat->setEditable(false);
  selFormat->setAccessibleName(QStringLiteral("输出格式:"));
  formatLabel->setBuddy(selFormat);
  FillFormatBox();
  btnOptions = new QPushButton(QStringLiteral("Options"), this);

  auto *folderLabel = new QLabel(QStringLiteral("文件保存地址:"), this);
  txtOutput = new QLineEdit(this);
  txtOutput->setReadOnly(true);
  txtOutput->setAccessibleName(QStringLiteral("文件保存地址:"));
  txtOutput->installEventFilter(this);
  folderLabel->setBuddy(txtOutput);
  btnFolderChange = new QPushButton(QStringLiteral("更改目录"), this);
  btnBrowse = new QPushButton(QStringLiteral("浏览"), this);
  chkSameFolder = new QCheckBox(QStringLiteral("把转换好的文件存到源文件目录下"), this);

  auto *jobsLabel = new QLabel(QStringLiteral("同时转换文件数:"), this);
  spinJobs = new QSpinBox(this);
  spinJobs->setRange(1, MaxJobs());
  spinJobs->setAccessibleName(QStringLiteral("同时转换文件数:"));
  jobsLabel->setBuddy(spinJobs);

  popFiles = new QMenu(this);
  QAction *addAction = popFiles->addAction(QStringLiteral("Add File(s)"));
  popFiles->addSeparator();
  QAction *removeAction = popFiles->addAction(QStringLiteral("Remove"));
  QAction *clearAction = popFiles->addAction(QStringLiteral("Clear All"));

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
  choices->addWidget(btnOptions, 0, 2);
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

  auto *layout = new QVBoxLayout(this);
  layout->addLayout(buttons);
  layout->addWidget(lvFiles, 1);
  layout->addWidget(lblMessage);
  layout->addWidget(lblProgress);
  layout->addLayout(choices);

  setMinimumSize(kRefusedWidth + 1, kRefusedHeight + 1);
  resize(730, 555);

  connect(btnOpen, &QPushButton::clicked, this, &TfrmMain::btnOpenClick);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmMain::btnRemoveClick);
  connect(btnClear, &QPushButton::clicked, this, &TfrmMain::btnClearClick);
  connect(btnPause, &QPushButton::clicked, this, &TfrmMain::btnPauseClick);
  connect(btnConvert, &QPushButton::clicked, this, &TfrmMain::btnConvertClick);
  connect(btnFolderChange, &QPushButton::clicked, this, &TfrmMain::btnFolderChangeClick);
  connect(btnOptions, &QPushButton::clicked, this, &TfrmMain::btnOptionsClick);
  connect(btnBrowse, &QPushButton::clicked, this, &TfrmMain::btnBrowseClick);
  connect(chkSameFolder, &QCheckBox::toggled, this, &TfrmMain::chkSameFolderClick);
  connect(selFormat, &QComboBox::currentIndexChanged, this, &TfrmMain::selFormatChange);
  connect(addAction, &QAction::triggered, this, &TfrmMain::btnOpenClick);
  connect(removeAction, &QAction::triggered, this, &TfrmMain::btnRemoveClick);
  connect(clearAction, &QAction::triggered, this, &TfrmMain::btnClearClick);
  connect(lvFiles, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
    if (!running_) popFiles->popup(lvFiles->viewport()->mapToGlobal(at));
  });
  connect(lvFiles, &TFileListView::PathsDropped, this, [this](const QStringList &paths) {
    if (!running_) AddFiles(paths);
  });
  connect(lvFiles, &TFileListView::DeletePressed, this, [this] {
    if (!running_ && !files_.empty()) btnRemoveClick();
  });
}

void TfrmMain::FillFormatBox() {
  selFormat->addItem(QString::fromUtf8(kFormatPrompt));
  bool first = true;
  for (const TFormatBoxGroup &group : FormatBoxGroups()) {
    if (!first) selFormat->insertSeparator(selFormat->count());
    first = false;
    for (const TOutputProfile *profile : group.Profiles) selFormat->addItem(QString::fromUtf8(profile->DisplayText));
  }
}

void TfrmMain::FormCreate() {
  selFormat->setCurrentIndex(0);
  dialogChoices_ = TDialogChoices();
  SetCaption({});
  const TWindowSettings settings = settingsFile_.Read();
  txtOutput->setText(settings.OutputFolder);
  chkSameFolder->setChecked(settings.SameFolder);
  if (!settings.FormatText.isEmpty()) {
    const int index = selFormat->findText(settings.FormatText, Qt::MatchExactly);
    if (index > 0) selFormat->setCurrentIndex(index);
  }
  spinJobs->setValue(std::clamp(settings.Jobs, 1, MaxJobs()));
  dialogChoices_.SkipUpToDate = settings.SkipUpToDate;
  ApplyFolderRule();
  selFormatChange();
}

void TfrmMain::showEvent(QShowEvent *event) {
  if (!running_ && files_.empty()) SetCaption({});
  QWidget::showEvent(event);
}

void TfrmMain::closeEvent(QCloseEvent *event) {
  FormClose();
  QWidget::closeEvent(event);
}

void TfrmMain::FormClose() {
  TWindowSettings settings;
  settings.OutputFolder = txtOutput->text();
  settings.SameFolder = chkSameFolder->isChecked();
  settings.FormatText = selFormat->currentIndex() > 0 ? selFormat->currentText() : QString();
  settings.Jobs = spinJobs->value();
  settings.SkipUpToDate = dialogChoices_.SkipUpToDate;
  settingsFile_.Write(settings);
}

bool TfrmMain::eventFilter(QObject *watched, QEvent *event) {
  if (watched == txtOutput && event->type() == QEvent::MouseButtonDblClick && txtOutput->isEnabled()) {
    btnFolderChangeClick();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmMain::SetCaption(const QString &suffix) { setWindowTitle(BaseCaption + suffix); }

bool TfrmMain::LoadLibraries() {
  return CCAVC->LoadLibraries(DefaultLibraryFolder(), true) &&
         CCAVC->Probe.LoadLibraries(DefaultLibraryFolder(), true);
}

QStringList TfrmMain::OpenFilters() const {
  QStringList patterns;
  for (const std::string &extension : MediaFileExtensions()) patterns << QStringLiteral("*.") + Q(extension);
  return {QStringLiteral("所有支持的文件格式 (*.ogg)"),
          QStringLiteral("所有媒体文件 (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'),
          QStringLiteral("所有文件 (*)")};
}

void TfrmMain::btnOpenClick() {
  if (running_) return;
  if (!LoadLibraries()) {
    prompts_.Inform(this, kInformation, QStringLiteral("错误: 库无法加载."));
    return;
  }
  const QStringList chosen = prompts_.ChooseFiles(this, OpenFilters());
  if (chosen.isEmpty()) return;
  AddFiles(chosen);
}

std::vector<TRunSource> TfrmMain::ExpandFolders(const QStringList &paths, QStringList &problems) const {
  const std::vector<std::string> extensions = MediaFileExtensions();
  std::vector<std::string> named;
  for (const QString &path : paths) named.push_back(path.toStdString());
  const TSourceCollection collection = CollectRunSources(
      named, [&extensions](const std::string &file) { return HasMediaExtension(file, extensions); });
  for (const std::string &problem : collection.Problems) problems << Q(problem);
  return collection.Sources;
}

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
    prompts_.Inform(this, kInformation, QStringLiteral("错误: 库无法加载."));
    return;
  }
  if (listFinished_ || cancelRequested_) StartNewList();
  QStringList unreadable, problems;
  int counter = 0;
  for (const TRunSource &source : ExpandFolders(paths, problems)) {
    const QString path = Q(source.Path);
    const std::string file = QFileInfo(path).absoluteFilePath().toStdString();
    if (!CCAVC->Probe.LoadFile(file)) {
      unreadable << QFileInfo(path).fileName();
      continue;
    }
    SetCaption(QStringLiteral(" [读取文件 %1...]").arg(++counter));
    AddRow(Q(file));
    // A dropped folder's tree is mirrored in the output folder.
    files_.back().RelativeFolder = source.RelativeFolder;
    if (!AddRunInput(*CCAVC, files_.back()))
      SetStatus(lvFiles->rowCount() - 1, kFailed, Q(files_.back().ErrorText));
    CCAVC->Probe.CloseFile();
  }
  unreadable << problems;
  if (unreadable.isEmpty()) {
    lblMessage->hide();
  } else {
    lblMessage->setText(QStringLiteral("无法读取，未加入列表: ") + unreadable.join(QStringLiteral(", ")));
    lblMessage->setToolTip(unreadable.join(QLatin1Char('\n')));
    lblMessage->show();
  }
  SetCaption(files_.empty() ? QString() : QStringLiteral(" [准备]"));
  selFormat->setFocus();
}

void TfrmMain::AddRow(const QString &path) {
  const QFileInfo info(path);
  const int row = lvFiles->rowCount();
  lvFiles->insertRow(row);
  lvFiles->setItem(row, 0, new QTableWidgetItem(info.fileName()));
  lvFiles->setItem(row, 1, new QTableWidgetItem(kReady));
  lvFiles->setItem(row, 2, new QTableWidgetItem(QDir::toNativeSeparators(info.absolutePath() + QLatin1Char('/'))));
  lvFiles->item(row, 0)->setToolTip(path);
  TRunFile file;
  file.InputPath = path.toStdString();
  files_.push_back(std::move(file));
}

void TfrmMain::SetStatus(int row, const QString &text, const QString &hint) {
  QTableWidgetItem *item = lvFiles->item(row, 1);
  if (!item) return;
  item->setData(kProgressRole, QVariant());
  item->setText(text);
  item->setToolTip(hint);
}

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

int TfrmMain::ProgressOf(int row) const {
  const QTableWidgetItem *item = lvFiles->item(row, 1);
  const QVariant progress = item ? item->data(kProgressRole) : QVariant();
  return progress.isValid() ? progress.toInt() : -1;
}

int TfrmMain::RowTaskIndex(int row) const {
  return row >= 0 && row < static_cast<int>(files_.size()) ? files_[static_cast<size_t>(row)].TaskIndex : -1;
}

void TfrmMain::ForgetTasks() {
  for (TRunFile &file : files_) file.TaskIndex = -1;
}

void TfrmMain::btnRemoveClick() {
  if (running_) return;
  const QList<QTableWidgetItem *> selected = lvFiles->selectedItems();
  if (selected.isEmpty()) {
    prompts_.Inform(this, kInformation, QStringLiteral("请在列表中选择一个要清除的文件"));
    return;
  }
  const int row = selected.front()->row();
  const int task = files_[static_cast<size_t>(row)].TaskIndex;
  if (task >= 0 && task < CCAVC->TaskCount()) {
    CCAVC->DeleteTask(task);
    for (TRunFile &file : files_)
      if (file.TaskIndex > task) --file.TaskIndex;
  }
  files_.erase(files_.begin() + row);
  lvFiles->removeRow(row);
  if (files_.empty()) SetCaption({});
}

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
  const QString folder = prompts_.ChooseFolder(this, QStringLiteral("请选择要转换的格式:"));
  if (!folder.isEmpty()) txtOutput->setText(QDir::toNativeSeparators(folder));
}

void TfrmMain::ApplyFolderRule() {
  const bool own = !chkSameFolder->isChecked();
  txtOutput->setEnabled(own && !running_);
  btnFolderChange->setEnabled(own && !running_);
  btnBrowse->setEnabled(own);
}

void TfrmMain::chkSameFolderClick() { ApplyFolderRule(); }

void TfrmMain::selFormatChange() {
  // The 3GP profiles fix every value the dialog could change.
  btnOptions->setEnabled(!running_ && !selFormat->currentText().contains(QStringLiteral("3gp")));
}

void TfrmMain::btnOptionsClick() { frmOptions->exec(); }

void TfrmMain::btnBrowseClick() {
  const QString folder = txtOutput->text();
  if (!QFileInfo(folder).isDir()) {
    // The folder is made by the first run that writes into it.
    prompts_.Inform(this, kInformation, QStringLiteral("目录不存在: ") + folder);
    return;
  }
  prompts_.OpenFolder(folder);
}

TRunSettings TfrmMain::RunSettings() const {
  TRunSettings settings;
  settings.FormatText = selFormat->currentText().toStdString();
  settings.SameFolder = chkSameFolder->isChecked();
  settings.OutputFolder = QDir::fromNativeSeparators(txtOutput->text()).toStdString();
  settings.Choices = OptionChoicesFromDialog(dialogChoices_);
  settings.SkipUpToDate = dialogChoices_.SkipUpToDate;
  return settings;
}

bool TfrmMain::DoLoadFromList() {
  if (!LoadLibraries()) {
    prompts_.Inform(this, kInformation, QStringLiteral("错误: 库加载失败."));
    return false;
  }
  int counter = 0;
  for (size_t row = 0; row < files_.size(); ++row) {
    SetCaption(QStringLiteral(" [读取文件 %1...]").arg(++counter));
    TRunFile &file = files_[row];
    file.OutputPath.clear();
    file.ResultPath.clear();
    file.UpToDate = false;
    // A file that no longer opens is not converted; saying so beats leaving
    // the last run's "完成" on it.
    if (!AddRunInput(*CCAVC, file))
      SetStatus(static_cast<int>(row), kFailed, Q(file.ErrorText));
    else
      SetStatus(static_cast<int>(row), kReady);
  }
  listFinished_ = false;
  SetCaption(QStringLiteral(" [准备]"));
  return true;
}

void TfrmMain::SetRunControls(bool running) {
  running_ = running;
  for (QWidget *control : std::initializer_list<QWidget *>{btnOpen, btnClear, btnRemove, selFormat, chkSameFolder,
                                                           spinJobs})
    control->setEnabled(!running);
  for (QAction *action : popFiles->actions()) action->setEnabled(!running);
  ApplyFolderRule();
  selFormatChange();
  btnConvert->setText(running ? kStopText : kConvertText);
  btnPause->setVisible(running);
}

void TfrmMain::btnConvertClick() {
  if (running_) {
    cancelRequested_ = true;
    CCAVC->Stop();
    return;
  }
  if (!LoadLibraries()) {
    prompts_.Inform(this, kInformation, QStringLiteral("错误: 库无法加载."));
    return;
  }
  if (files_.empty()) {
    prompts_.Inform(this, kInformation, QStringLiteral("请选择一个文件."));
    CCAVC->ClearTasks();
    cancelRequested_ = false;
    btnOpen->setFocus();
    return;
  }
  if (listFinished_ || cancelRequested_ || CCAVC->TaskCount() == 0) {
    const QString format = selFormat->currentText();
    if ((listFinished_ || cancelRequested_) && format == lastFormat_ &&
        !prompts_.AskYesNo(this, kInformation,
                           QStringLiteral("文件从列表里已经转换为这种格式\r\n") + lastFormat_ +
                               QStringLiteral("\r\n你是否想再转换一次该文件?")))
      return;
    CCAVC->ClearTasks();
    ForgetTasks();
    cancelRequested_ = false;
    if (!DoLoadFromList()) return;
  }
  if (selFormat->currentIndex() <= 0) {
    prompts_.Inform(this, kInformation, QStringLiteral("请选择一个输出格式."));
    selFormat->setFocus();
    return;
  }

  std::vector<bool> hadTask(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) hadTask[i] = files_[i].TaskIndex >= 0;
  SetUpRunOutputs(*CCAVC, files_, RunSettings());
  bool setUpFailed = false;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!hadTask[i] || files_[i].TaskIndex >= 0) continue;
    if (files_[i].UpToDate) {
      SetStatus(static_cast<int>(i), kUpToDate, Q(files_[i].ResultPath));
      continue;
    }
    SetStatus(static_cast<int>(i), kFailed, Q(files_[i].ErrorText));
    setUpFailed = true;
  }
  if (setUpFailed) prompts_.Inform(this, kInformation, QStringLiteral("发现错误"));

  if (CCAVC->TaskCount() == 0) {
    // Nothing can run; the rows say why.
    listFinished_ = true;
    SetCaption({});
    return;
  }

  std::map<int, int64_t> totals;
  for (int i = 0; i < CCAVC->TaskCount(); ++i) totals[i] = CCAVC->TaskTotalDuration(i);
  runProgress_.Start(totals, NowMs());
  ++runSerial_;
  paused_ = false;
  SetRunControls(true);
  cancelRequested_ = false;
  SetCaption(QStringLiteral(" [转换ing...]"));
  ShowProgressLine();
  btnConvert->setFocus();
  CCAVC->Start(spinJobs->value());
}

void TfrmMain::btnPauseClick() {
  if (!running_) return;
  if (!paused_) {
    CCAVC->Pause();
    runProgress_.Pause(NowMs());
    paused_ = true;
    SetCaption(QStringLiteral(" [暂停]"));
  } else {
    CCAVC->Resume();
    runProgress_.Resume(NowMs());
    paused_ = false;
    SetCaption(QStringLiteral(" [转换ing...]"));
  }
  ShowProgressLine();
}

void TfrmMain::ShowProgressLine() {
  const int64_t left = runProgress_.RemainingMs(NowMs());
  lblProgress->setText(QStringLiteral("总进度: %1%    剩余时间: %2")
                           .arg(runProgress_.Percent())
                           .arg(Q(FormatClock(left))));
  lblProgress->show();
}

void TfrmMain::CCAVCProgress(int index, int currentDurationMs, int totalOutputDurationMs) {
  // After a stop the rows already read "取消"; a late report must not draw
  // a bar over them.
  if (!running_) return;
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
  if (row >= 0) {
    runProgress_.Ended(index);
    // A failure is shown as one, with the engine's reason; a file stopped
    // by the user is left to the cancelled-run rule below.
    if (exception || (!finished && !cancelRequested_))
      SetStatus(row, kFailed, message.isEmpty() ? QStringLiteral("The conversion did not finish") : message);
    else if (finished)
      SetStatus(row, kDone);
  }
  if (cancelRequested_) {
    SetCaption(QStringLiteral(" [Job Canceled]"));
    paused_ = false;
    SetRunControls(false);
    for (int i = 0; i < lvFiles->rowCount(); ++i)
      if (StatusText(i) != kDone && StatusText(i) != kFailed) SetStatus(i, kCancelled);
    lblProgress->hide();
  } else if (index == -1) {
    SetCaption(QStringLiteral(" [完成]"));
    paused_ = false;
    SetRunControls(false);
    CCAVC->ClearTasks();
    ForgetTasks();
    listFinished_ = true;
    lastFormat_ = selFormat->currentText();
    ShowProgressLine();
  } else if (running_) {
    ShowProgressLine();
  }
  selFormatChange();
}

}  // namespace kelvaro
