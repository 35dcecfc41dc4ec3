#include "app/translations.h"

#include <QCoreApplication>

namespace kelvaro {

std::unique_ptr<QTranslator> InstallWindowTranslation(const QLocale &locale) {
  if (locale.language() == QLocale::Chinese || locale.language() == QLocale::C) return nullptr;
  auto translator = std::make_unique<QTranslator>();
  // English is the one other language the window speaks.
  if (!translator->load(QStringLiteral(":/i18n/kelvaro_en.qm"))) return nullptr;
  QCoreApplication::installTranslator(translator.get());
  return translator;
}

}  // namespace kelvaro
