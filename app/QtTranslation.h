#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;
class QTranslator;

namespace velmora {

// Qt's own Russian texts (standard buttons, file dialogs) ship as a separate file that the
// user may replace: beside the program in translations/ (Windows, an unpacked zip, a build
// folder), in the package's data folder (<prefix>/share/velmora/translations), or in Qt's own
// translations folder. The first of these folders that holds it wins.
QStringList qtTranslationFolders(const QString& programFolder);

// Loads qtbase_ru.qm from the first folder that has it; the path loaded, or empty.
QString loadQtTranslation(QTranslator& translator, const QStringList& folders);

}  // namespace velmora
