// The output options dialog: overrides parts of the chosen profile. It keeps
// nothing itself; OK stores its values into the window's choices and each
// showing loads them back.
#pragma once

#include <QDialog>

#include "planning/option_choices.h"
#include "app/window_prompts.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kelvaro {

// A framed group of radio buttons laid out in columns; its index is the
// checked button's position.
class TRadioGroup : public QWidget {
  Q_OBJECT
 public:
  TRadioGroup(const QString &caption, const QStringList &items, int columns, QWidget *parent = nullptr);
  int ItemIndex() const;
  void SetItemIndex(int index);
  QString ItemText(int index) const;
  int Count() const;

 private:
  QGroupBox *box_;
  QButtonGroup *buttons_;
};

class TfrmOptions : public QDialog {
  Q_OBJECT
 public:
  // `choices` belong to the main window and outlive the dialog.
  TfrmOptions(TDialogChoices &choices, TWindowPrompts &prompts, QWidget *parent = nullptr);

  TRadioGroup *rdgAudioChannel;
  TRadioGroup *rdgAudioSampleRate;
  TRadioGroup *rdgVideoAspectRatio;
  TRadioGroup *rdgVideoFrameRate;
  QLineEdit *txtVideoBitRate;
  QCheckBox *chkVideoBitRateSame;
  QLineEdit *txtAudioBitRate;
  QCheckBox *chkAudioBitRateSame;
  QComboBox *txtResolutionWidth;
  QComboBox *txtResolutionHeight;
  QCheckBox *chkResolutionSame;
  TRadioGroup *rdgQuality;
  TRadioGroup *rdgLargestPicture;
  QCheckBox *chkSkipUpToDate;
  QPushButton *btnOK;
  QPushButton *btnCancel;

  // What the controls hold now.
  TDialogChoices ControlValues() const;

 public slots:
  void btnOKClick();

 protected:
  void showEvent(QShowEvent *event) override;

 private:
  void FormShow();
  void ApplyEnablingRules();

  TDialogChoices &choices_;
  TWindowPrompts &prompts_;
  QList<QWidget *> resolutionControls_;
};

}  // namespace kelvaro
