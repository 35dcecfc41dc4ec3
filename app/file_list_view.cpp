/*
 * Implements the window's file table and the delegate that paints its status column. The delegate
 * draws a style progress bar whenever the cell holds kProgressRole data and otherwise paints the
 * cell's plain text, so callers switch a cell between text and bar by setting or clearing that
 * role. The constructor sets up the headers, column widths, row height, drop acceptance and the
 * context-menu policy. Drags that carry local files are accepted and their paths are emitted as
 * PathsDropped. Delete, bare Enter and Return become signals, Ctrl+Tab moves focus out of the
 * table, and every other key gets the table's own handling.
 */
#include "app/file_list_view.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <QUrl>

namespace kelvaro {

namespace {

// Keeps only the URLs that name local files, in the order the mime data lists them. A null mime,
// one without URLs, or one whose URLs are all remote gives an empty list, and every drag handler
// treats an empty list as a refusal.
QStringList LocalPaths(const QMimeData *mime) {
  QStringList paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl &url : mime->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  return paths;
}

}  // namespace

void TProgressDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const {
  const QVariant progress = index.data(kProgressRole);
  if (!progress.isValid()) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // Values outside the bar's range are pinned to it: 130 draws as 100% and -5 draws as 0%.
  const int percent = std::clamp(progress.toInt(), 0, 100);
  QStyleOptionProgressBar bar;
  // Two pixels in on every side, so the bar stays clear of the grid lines.
  bar.rect = option.rect.adjusted(2, 2, -2, -2);
  bar.state = option.state | QStyle::State_Horizontal;
  bar.direction = option.direction;
  bar.fontMetrics = option.fontMetrics;
  bar.palette = option.palette;
  // Sky-blue fill on white, whatever the selection colour of the row.
  bar.palette.setColor(QPalette::Highlight, QColor(0x87, 0xce, 0xeb));
  // Each style decides how it uses these roles. Together they fix the percentage text's colour
  // whether it lies over the filled part or the empty part of the bar.
  bar.palette.setColor(QPalette::HighlightedText, Qt::black);
  bar.palette.setColor(QPalette::Base, Qt::white);
  bar.palette.setColor(QPalette::Window, Qt::white);
  bar.palette.setColor(QPalette::Text, QColor(0, 0, 0x80));
  bar.palette.setColor(QPalette::WindowText, QColor(0, 0, 0x80));
  bar.minimum = 0;
  bar.maximum = 100;
  bar.progress = percent;
  bar.text = QString::number(percent) + QLatin1Char('%');
  bar.textAlignment = Qt::AlignCenter;
  bar.textVisible = true;
  const QWidget *widget = option.widget;
  QStyle *style = widget ? widget->style() : QApplication::style();
  // Saving and restoring the painter keeps any pen, brush or clip changes the style makes from
  // carrying over to later cells painted with the same painter.
  painter->save();
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
  painter->restore();
}

// Starts with no rows and one column per TFileColumn value before kFileColumnCount; the window
// adds the rows.
TFileListView::TFileListView(QWidget *parent) : QTableWidget(0, kFileColumnCount, parent) {
  // The context is spelled out: the translation tools do not see the namespace here.
  setHorizontalHeaderLabels({QCoreApplication::translate("kelvaro::TFileListView", "文件名"),
                             QCoreApplication::translate("kelvaro::TFileListView", "状态"),
                             QCoreApplication::translate("kelvaro::TFileListView", "源文件地址"),
                             QCoreApplication::translate("kelvaro::TFileListView", "时长"),
                             QCoreApplication::translate("kelvaro::TFileListView", "大小"),
                             QCoreApplication::translate("kelvaro::TFileListView", "内容"),
                             QCoreApplication::translate("kelvaro::TFileListView", "预计大小")});
  // The estimate header gets a tooltip, because its values are guesses that depend on the chosen
  // format.
  horizontalHeaderItem(kEstimateColumn)
      ->setToolTip(QCoreApplication::translate("kelvaro::TFileListView", "转换为所选格式后的大约大小"));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(true);
  setWordWrap(false);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Fixed 22-pixel rows keep every row the same height, whatever a cell holds.
  verticalHeader()->setDefaultSectionSize(22);
  verticalHeader()->setMinimumSectionSize(22);
  horizontalHeader()->setStretchLastSection(false);
  horizontalHeader()->setHighlightSections(false);
  // The name takes what the others leave; they keep their widths, which
  // the user may change.
  horizontalHeader()->setMinimumSectionSize(40);
  // Lists every column except the name column. These columns keep a width the user can drag, and
  // the name column alone stretches to fill what is left.
  const std::pair<int, int> widths[] = {{kStatusColumn, 130}, {kFolderColumn, 100}, {kDurationColumn, 44},
                                        {kSizeColumn, 64},     {kStreamsColumn, 120}, {kEstimateColumn, 76}};
  for (const auto &[column, width] : widths) {
    horizontalHeader()->setSectionResizeMode(column, QHeaderView::Interactive);
    setColumnWidth(column, width);
  }
  horizontalHeader()->setSectionResizeMode(kNameColumn, QHeaderView::Stretch);
  setTextElideMode(Qt::ElideMiddle);
  // Tab leaves the list for the next control instead of walking its cells.
  setTabKeyNavigation(false);
  // Column 1 is kStatusColumn in the enum. Only that column gets the progress painting.
  setItemDelegateForColumn(1, new TProgressDelegate(this));
  setDragDropMode(QAbstractItemView::DropOnly);
  // The viewport is what lies under the pointer during a drag.
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setContextMenuPolicy(Qt::CustomContextMenu);
}

// Accepting on enter and again on every move shows the drop cursor only while the drag carries at
// least one local file.
void TFileListView::dragEnterEvent(QDragEnterEvent *event) {
  if (!LocalPaths(event->mimeData()).isEmpty())
    event->acceptProposedAction();
  else
    event->ignore();
}

void TFileListView::dragMoveEvent(QDragMoveEvent *event) {
  if (!LocalPaths(event->mimeData()).isEmpty())
    event->acceptProposedAction();
  else
    event->ignore();
}

// If the drop holds any local file, the drop is accepted and only the local paths are emitted.
// Remote URLs in the same drop are left out without notice.
void TFileListView::dropEvent(QDropEvent *event) {
  const QStringList paths = LocalPaths(event->mimeData());
  if (paths.isEmpty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  emit PathsDropped(paths);
}

void TFileListView::keyPressEvent(QKeyEvent *event) {
  // Delete is taken whatever the modifiers, and the table never sees it.
  if (event->key() == Qt::Key_Delete) {
    emit DeletePressed();
    return;
  }
  // Ctrl+Tab leaves the list as it leaves a text box.
  if ((event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) && (event->modifiers() & Qt::ControlModifier)) {
    // Shift+Tab can arrive as Key_Backtab or as Key_Tab with Shift held, and either form moves
    // backwards.
    if (event->key() == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier))
      focusPreviousChild();
    else
      focusNextChild();
    return;
  }
  // Only a bare Enter or Return converts. With any modifier the key falls through to the table.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    emit ConvertPressed();
    return;
  }
  QTableWidget::keyPressEvent(event);
}

}  // namespace kelvaro
