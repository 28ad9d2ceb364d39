#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "LocalModuleApi.h"

namespace velmora {

enum class ReportVariant { Startup, StatusCommand };

// One headed section of the status report: its heading lines (blue, bold) and its value
// line (the area's own font).
struct ReportSection {
    QStringList headings;
    QString value;

    bool operator==(const ReportSection&) const = default;
};

// The four sections built from a status answer, in the order they are shown.
struct StatusReport {
    QList<ReportSection> sections;

    bool operator==(const StatusReport&) const = default;
};

// A section whose member is missing or cannot be converted shows "     Unknown".
StatusReport buildStatusReport(const JsonValue& answer, ReportVariant variant);

}  // namespace velmora
