#pragma once

#include <QTextEdit>

#include "LocalModuleApi.h"

namespace velmora {

enum class ReportVariant { Startup, StatusCommand };

// Appends the four headed sections built from a status answer; never clears the area.
// A section whose member is missing or cannot be converted shows "     Unknown".
void renderStatusReport(QTextEdit* area, const JsonValue& answer, ReportVariant variant);

// Empties the area so that it holds one empty line in its own font.
void clearReport(QTextEdit* area);

}  // namespace velmora
