// The window's language, chosen by the desktop's locale. The texts are
// written in Simplified Chinese (with the English of the options dialog and
// the tooltips); a Chinese or unset locale shows them as written, any other
// the English translation.
#pragma once

#include <QLocale>
#include <QTranslator>
#include <memory>

namespace kelvaro {

// Installs the translation `locale` asks for into the application and
// returns it (keep it while the application runs); null when the texts as
// written are the ones to show, or the translation could not be loaded.
std::unique_ptr<QTranslator> InstallWindowTranslation(const QLocale &locale);

}  // namespace kelvaro
