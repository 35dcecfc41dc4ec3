/*
 * Builds the output-options dialog and keeps it in step with a TDialogChoices held by reference.
 * FormShow copies those choices into the controls, both when the dialog is built and each time it
 * is shown. ControlValues reads the controls back. btnOKClick writes them into the shared choices
 * only when CheckDialogChoices passes. ApplyEnablingRules greys out each bit-rate or resolution
 * entry while its "Default Value" box is checked; it runs on every toggle of those boxes and after
 * every load. TRadioGroup wraps a group box of radio buttons whose ids are their item positions,
 * so the choices store plain indexes.
 */
#include "app/options_dialog.h"

#include <algorithm>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kelvaro {

namespace {

// Turns a fixed array of UTF-8 strings into a QStringList, one entry per item in the same order; N
// is taken from the array, so any item table fits.
template <size_t N>
QStringList ItemList(const std::array<const char *, N> &items) {
  QStringList list;
  for (const char *item : items) list << QString::fromUtf8(item);
  return list;
}

}  // namespace

// Lays the items out row by row in `columns` columns: with 6 items in 5 columns, item 5 lands at
// row 1, column 0. Each button's id in the group is its position, so item indexes and button ids
// are the same numbers. `columns` must not be zero, since it divides.
TRadioGroup::TRadioGroup(const QString &caption, const QStringList &items, int columns, QWidget *parent)
    : QWidget(parent), box_(new QGroupBox(caption, this)), buttons_(new QButtonGroup(this)) {
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(box_);
  auto *grid = new QGridLayout(box_);
  for (int i = 0; i < items.size(); ++i) {
    auto *button = new QRadioButton(items[i], box_);
    buttons_->addButton(button, i);
    grid->addWidget(button, i / columns, i % columns);
  }
  // The captions carry padding spaces for the group-box frame, so they are trimmed for the
  // accessible name.
  setAccessibleName(caption.trimmed());
  // Checks the first item so that ItemIndex reports 0 rather than -1 for any non-empty list.
  SetItemIndex(0);
}

// Gives -1 only when no button is checked; after the constructor that happens only with an empty
// item list.
int TRadioGroup::ItemIndex() const { return buttons_->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
  // An index with no button, whether negative or past the end, is ignored and the current check
  // stays. A stored index that is out of range therefore leaves the previous selection showing.
  if (QAbstractButton *button = buttons_->button(index)) button->setChecked(true);
}

QString TRadioGroup::ItemText(int index) const {
  const QAbstractButton *button = buttons_->button(index);
  return button ? button->text() : QString();
}

int TRadioGroup::Count() const { return static_cast<int>(buttons_->buttons().size()); }

TfrmOptions::TfrmOptions(TDialogChoices &choices, TWindowPrompts &prompts, QWidget *parent)
    : QDialog(parent), choices_(choices), prompts_(prompts) {
  setObjectName(QStringLiteral("frmOptions"));
  setWindowTitle(QStringLiteral("Output Options"));
  setModal(true);

  rdgAudioChannel = new TRadioGroup(QStringLiteral(" Audio Channel "), ItemList(kAudioChannelItems), 3);
  rdgAudioSampleRate = new TRadioGroup(QStringLiteral(" Audio Sample Rate "), ItemList(kAudioSampleRateItems), 5);
  rdgVideoAspectRatio =
      new TRadioGroup(QStringLiteral(" Video Aspect Ratio "), ItemList(kVideoAspectRatioItems), 6);
  rdgVideoFrameRate = new TRadioGroup(QStringLiteral(" Video Frame Rate (Frames Per Second) "),
                                      ItemList(kVideoFrameRateItems), 6);

  // Builds one bit-rate group and hands its entry and checkbox back through the reference
  // parameters, which fills the members. The group has no parent until the page layout adopts it.
  auto bitRateGroup = [](const QString &caption, QLineEdit *&edit, QCheckBox *&same) {
    auto *group = new QGroupBox(caption);
    auto *row = new QHBoxLayout(group);
    edit = new QLineEdit(group);
    edit->setAccessibleName(caption.trimmed());
    same = new QCheckBox(QStringLiteral("Default Value"), group);
    row->addWidget(edit);
    row->addWidget(new QLabel(QStringLiteral("kbit/s"), group));
    row->addStretch(1);
    row->addWidget(same);
    return group;
  };
  QGroupBox *grpVideoBitRate = bitRateGroup(QStringLiteral(" Video Bit Rate "), txtVideoBitRate, chkVideoBitRateSame);
  QGroupBox *grpAudioBitRate = bitRateGroup(QStringLiteral(" Audio Bit Rate "), txtAudioBitRate, chkAudioBitRateSame);

  auto *grpResolution = new QGroupBox(QStringLiteral(" Video Resolution "));
  auto *resolution = new QGridLayout(grpResolution);
  // The editable combo boxes start with no current item (index -1), so their text stays empty
  // until FormShow sets it. Five characters of minimum width keep a typed number readable.
  auto suggestions = [grpResolution](const QStringList &items, const QString &name) {
    auto *box = new QComboBox(grpResolution);
    box->setEditable(true);
    box->addItems(items);
    box->setCurrentIndex(-1);
    box->setAccessibleName(name);
    box->setMinimumContentsLength(5);
    return box;
  };
  txtResolutionWidth = suggestions(ItemList(kResolutionWidthSuggestions), QStringLiteral("Width"));
  txtResolutionHeight = suggestions(ItemList(kResolutionHeightSuggestions), QStringLiteral("Height"));
  auto *widthLabel = new QLabel(QStringLiteral("Width:"), grpResolution);
  auto *heightLabel = new QLabel(QStringLiteral("Height:"), grpResolution);
  auto *widthPixels = new QLabel(QStringLiteral("Pixels"), grpResolution);
  auto *heightPixels = new QLabel(QStringLiteral("Pixels"), grpResolution);
  chkResolutionSame = new QCheckBox(QStringLiteral("Default Value"), grpResolution);
  resolution->addWidget(widthLabel, 0, 0);
  resolution->addWidget(txtResolutionWidth, 0, 1);
  resolution->addWidget(widthPixels, 0, 2);
  resolution->addWidget(heightLabel, 1, 0);
  resolution->addWidget(txtResolutionHeight, 1, 1);
  resolution->addWidget(heightPixels, 1, 2);
  resolution->addWidget(chkResolutionSame, 0, 3, 2, 1);
  resolution->setColumnStretch(3, 1);
  // These six are the controls the resolution default box disables. The checkbox itself is left
  // out, so it stays usable to enable them again.
  resolutionControls_ = {widthLabel, txtResolutionWidth, widthPixels, heightLabel, txtResolutionHeight, heightPixels};

  // Today's formats: one quality for sound and picture, the largest picture
  // of formats that keep the source's size, and re-runs over a library.
  rdgQuality = new TRadioGroup(QStringLiteral(" Quality (today's formats; a bit rate on the first page wins) "),
                               ItemList(kQualityItems), 4);
  rdgLargestPicture = new TRadioGroup(QStringLiteral(" Largest Picture (formats that keep the source's size) "),
                                      ItemList(kLargestPictureItems), 5);
  chkSkipUpToDate = new QCheckBox(QStringLiteral("Skip files whose result is up to date"));
  auto *libraryPage = new QWidget;
  auto *libraryLayout = new QVBoxLayout(libraryPage);
  libraryLayout->addWidget(rdgQuality);
  libraryLayout->addWidget(rdgLargestPicture);
  libraryLayout->addWidget(chkSkipUpToDate);
  libraryLayout->addStretch(1);

  btnOK = new QPushButton(QStringLiteral("&OK"));
  btnCancel = new QPushButton(QStringLiteral("&Cancel"));
  btnOK->setDefault(true);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);

  auto *page = new QWidget;
  auto *pageLayout = new QVBoxLayout(page);
  // This list sets the top-to-bottom order of the groups on the General page.
  for (QWidget *control : std::initializer_list<QWidget *>{rdgAudioChannel, rdgAudioSampleRate, rdgVideoAspectRatio,
                                                           rdgVideoFrameRate, grpVideoBitRate, grpAudioBitRate,
                                                           grpResolution})
    pageLayout->addWidget(control);
  pageLayout->addStretch(1);
  auto *pages = new QTabWidget;
  pages->addTab(page, QStringLiteral("General"));
  pages->addTab(libraryPage, QStringLiteral("Today's Formats"));

  auto *layout = new QVBoxLayout(this);
  layout->addWidget(pages);
  layout->addLayout(buttons);

  // Gives each control a fixed object name, so it can be looked up by name with findChild.
  const std::pair<QWidget *, const char *> names[] = {
      {rdgAudioChannel, "rdgAudioChannel"},       {rdgAudioSampleRate, "rdgAudioSampleRate"},
      {rdgVideoAspectRatio, "rdgVideoAspectRatio"}, {rdgVideoFrameRate, "rdgVideoFrameRate"},
      {txtVideoBitRate, "txtVideoBitRate"},       {chkVideoBitRateSame, "chkVideoBitRateSame"},
      {txtAudioBitRate, "txtAudioBitRate"},       {chkAudioBitRateSame, "chkAudioBitRateSame"},
      {txtResolutionWidth, "txtResolutionWidth"}, {txtResolutionHeight, "txtResolutionHeight"},
      {chkResolutionSame, "chkResolutionSame"},   {rdgQuality, "rdgQuality"},
      {rdgLargestPicture, "rdgLargestPicture"}, {chkSkipUpToDate, "chkSkipUpToDate"},       {btnOK, "btnOK"},
      {btnCancel, "btnCancel"}};
  for (const auto &[control, name] : names) control->setObjectName(QLatin1String(name));

  connect(chkVideoBitRateSame, &QCheckBox::toggled, this, &TfrmOptions::ApplyEnablingRules);
  connect(chkAudioBitRateSame, &QCheckBox::toggled, this, &TfrmOptions::ApplyEnablingRules);
  connect(chkResolutionSame, &QCheckBox::toggled, this, &TfrmOptions::ApplyEnablingRules);
  connect(btnOK, &QPushButton::clicked, this, &TfrmOptions::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  // A fixed dialog border, at least the classic size; the pages in tabs
  // need more height than the old single page had, so the layout's own
  // need wins where it is larger (else the last groups are cut off).
  const QSize needed = sizeHint();
  // Example: with a size hint of 540 by 520, the dialog is fixed at 563 by 520.
  setFixedSize(std::max(563, needed.width()), std::max(469, needed.height()));
  // Loads the current choices at once, so the controls reflect them even before the first show.
  FormShow();
}

// Reads every control into a fresh value. The resolution entries are read through currentText, so
// a typed number counts even when it is not one of the suggestions.
TDialogChoices TfrmOptions::ControlValues() const {
  TDialogChoices values;
  values.AudioChannelIndex = rdgAudioChannel->ItemIndex();
  values.AudioSampleRateIndex = rdgAudioSampleRate->ItemIndex();
  values.VideoAspectRatioIndex = rdgVideoAspectRatio->ItemIndex();
  values.VideoFrameRateIndex = rdgVideoFrameRate->ItemIndex();
  values.VideoBitRateText = txtVideoBitRate->text().toStdString();
  values.AudioBitRateText = txtAudioBitRate->text().toStdString();
  values.VideoBitRateSame = chkVideoBitRateSame->isChecked();
  values.AudioBitRateSame = chkAudioBitRateSame->isChecked();
  values.ResolutionWidthText = txtResolutionWidth->currentText().toStdString();
  values.ResolutionHeightText = txtResolutionHeight->currentText().toStdString();
  values.ResolutionSame = chkResolutionSame->isChecked();
  values.QualityIndex = rdgQuality->ItemIndex();
  values.LargestPictureIndex = rdgLargestPicture->ItemIndex();
  values.SkipUpToDate = chkSkipUpToDate->isChecked();
  return values;
}

// When the check fails, the dialog informs the user, focuses the field at fault and stays open,
// and choices_ is left untouched. Only a passing check replaces the shared choices as a whole and
// accepts. Cancel goes straight to reject and never writes back.
void TfrmOptions::btnOKClick() {
  const TDialogChoices values = ControlValues();
  const TDialogCheck check = CheckDialogChoices(values);
  if (!check.Passed()) {
    prompts_.Inform(this, QStringLiteral("Information"), QString::fromStdString(check.Message));
    switch (check.Field) {
      case TDialogField::ResolutionSame: chkResolutionSame->setFocus(); break;
      case TDialogField::VideoBitRate: txtVideoBitRate->setFocus(); break;
      case TDialogField::AudioBitRate: txtAudioBitRate->setFocus(); break;
      case TDialogField::None: break;
    }
    return;
  }
  choices_ = values;
  accept();
}

// Reloading on every show discards edits left over from an earlier cancelled visit, because
// cancelling never stored them.
void TfrmOptions::showEvent(QShowEvent *event) {
  FormShow();
  QDialog::showEvent(event);
}

void TfrmOptions::FormShow() {
  rdgAudioChannel->SetItemIndex(choices_.AudioChannelIndex);
  rdgAudioSampleRate->SetItemIndex(choices_.AudioSampleRateIndex);
  rdgVideoAspectRatio->SetItemIndex(choices_.VideoAspectRatioIndex);
  rdgVideoFrameRate->SetItemIndex(choices_.VideoFrameRateIndex);
  txtVideoBitRate->setText(QString::fromStdString(choices_.VideoBitRateText));
  txtAudioBitRate->setText(QString::fromStdString(choices_.AudioBitRateText));
  chkVideoBitRateSame->setChecked(choices_.VideoBitRateSame);
  chkAudioBitRateSame->setChecked(choices_.AudioBitRateSame);
  txtResolutionWidth->setEditText(QString::fromStdString(choices_.ResolutionWidthText));
  txtResolutionHeight->setEditText(QString::fromStdString(choices_.ResolutionHeightText));
  chkResolutionSame->setChecked(choices_.ResolutionSame);
  rdgQuality->SetItemIndex(choices_.QualityIndex);
  rdgLargestPicture->SetItemIndex(choices_.LargestPictureIndex);
  chkSkipUpToDate->setChecked(choices_.SkipUpToDate);
  // Runs after all the checkboxes are set, because toggled fires only when a box's state actually
  // changes. Without this call, an unchanged box would leave its entries enabled or disabled from
  // before.
  ApplyEnablingRules();
  // These two controls are enabled on every show, whatever the choices hold.
  chkResolutionSame->setEnabled(true);
  rdgAudioChannel->setEnabled(true);
}

void TfrmOptions::ApplyEnablingRules() {
  txtVideoBitRate->setEnabled(!chkVideoBitRateSame->isChecked());
  txtAudioBitRate->setEnabled(!chkAudioBitRateSame->isChecked());
  // Every resolution control follows the one checkbox, so the width and height entries are always
  // both enabled or both disabled.
  for (QWidget *control : resolutionControls_) control->setEnabled(!chkResolutionSame->isChecked());
}

}  // namespace kelvaro
