#pragma once

#include <QString>

namespace velmora {

// True when the two texts are equal once both are lower-cased by the rules of the user's
// locale (the status value against the values the program knows).
bool equalIgnoringCaseInUserLocale(const QString& a, const QString& b);

}  // namespace velmora
