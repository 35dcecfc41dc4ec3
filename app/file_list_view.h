// The window's file list: a report list whose status cell draws as a
// progress bar while its file converts, and which takes dropped files and
// folders. The file-name column takes the room the window gives; long
// names lose their middle, so that the end of the name stays visible.
#pragma once

#include <QStyledItemDelegate>
#include <QTableWidget>

namespace kelvaro {

// Item data of the status cell: the percentage (0..100) while the file
// converts; absent otherwise, when the cell shows its text.
inline constexpr int kProgressRole = Qt::UserRole + 1;

// The list's columns.
enum TFileColumn : int {
  kNameColumn,
  kStatusColumn,
  kFolderColumn,
  kDurationColumn,
  kSizeColumn,
  kStreamsColumn,
  kEstimateColumn,
  kFileColumnCount
};

// Paints the progress cell with the style's own progress bar, inset in the
// cell, filled from the left, the percentage and "%" centred.
class TProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

class TFileListView : public QTableWidget {
  Q_OBJECT
 public:
  explicit TFileListView(QWidget *parent = nullptr);

 signals:
  // Local paths of what was dropped, folders included, in drop order.
  void PathsDropped(const QStringList &paths);
  void DeletePressed();
  // Enter or Return on the list: convert it.
  void ConvertPressed();

 protected:
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dragMoveEvent(QDragMoveEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
};

}  // namespace kelvaro
