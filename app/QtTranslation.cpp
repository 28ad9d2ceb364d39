#include "QtTranslation.h"

#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace velmora {

QStringList qtTranslationFolders(const QString& programFolder) {
    const QDir program(programFolder);
    return {program.filePath(QStringLiteral("translations")),
            QDir::cleanPath(program.filePath(QStringLiteral("../share/velmora/translations"))),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

QString loadQtTranslation(QTranslator& translator, const QStringList& folders) {
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    for (const QString& folder : folders) {
        // A file that is there but cannot be read as a translation is passed over: the next
        // folder may hold a good one.
        if (translator.load(russian, QStringLiteral("qtbase"), QStringLiteral("_"), folder))
            return translator.filePath();
    }
    return {};
}

}  // namespace velmora
