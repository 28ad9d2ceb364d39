#include <QLocale>

#include "platform/LocaleText.h"

namespace velmora {

// QString::localeAwareCompare orders by locale but keeps case, so both sides are lower-cased
// instead. QLocale() is the system locale: the program never sets another default.
bool equalIgnoringCaseInUserLocale(const QString& a, const QString& b) {
    const QLocale locale;
    return locale.toLower(a) == locale.toLower(b);
}

}  // namespace velmora
