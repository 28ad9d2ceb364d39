#pragma once

#include <QTextEdit>

#include "StatusReport.h"

namespace velmora {

// Empties RichEdit1 so that it holds one empty line in its own font.
void clearReport(QTextEdit* area);

// Appends the report's sections to RichEdit1: headings blue and bold, values in the area's
// own regular font. Never clears the area.
void renderStatusReport(QTextEdit* area, const StatusReport& report);

}  // namespace velmora
