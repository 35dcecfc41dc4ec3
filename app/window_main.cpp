// kelvaro: the desktop converter window. Files named on the command line
// are added to the list at start, as the add button would.
#include <QApplication>
#include <QScreen>
#include <QStringList>

#include "app/main_window.h"
#include "app/translations.h"
#include "platform/system.h"

int main(int argc, char **argv) {
  // Large lists convert whole: each running task holds its input and output open.
  kelvaro::RaiseOpenFileLimit();
  kelvaro::QuietEncoderLibraryBanners();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kelvaro"));
  QApplication::setDesktopFileName(QStringLiteral("kelvaro"));
  const auto translation = kelvaro::InstallWindowTranslation(QLocale::system());

  kelvaro::TfrmMain window(kelvaro::TSettingsFile::ForThisProgram(), kelvaro::TWindowPrompts::Interactive());
  if (const QScreen *screen = window.screen()) {
    QRect frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
  }
  window.show();

  const QStringList files = application.arguments().mid(1);
  if (!files.isEmpty()) window.AddFiles(files);
  return application.exec();
}
