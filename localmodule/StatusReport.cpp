/*
 * Turns a parsed status answer into headed text sections, one label block and one value line each.
 * Two lambdas read the members and fall back to the same placeholder line, so one bad member
 * leaves the other sections intact.
 */
#include "StatusReport.h"

namespace velmora {

namespace {

// Carries the same five spaces as kIndent because it replaces a whole value line.
const QString kUnknown = QStringLiteral("     Unknown");
const QString kIndent = QStringLiteral("     ");

}  // namespace

StatusReport buildStatusReport(const JsonValue& answer, ReportVariant variant) {
    auto textValue = [&](const char* name) -> QString {
        const auto text = memberAsText(answer, name);
        return text ? kIndent + *text : kUnknown;
    };
    // Reading the number and formatting it can each fail; either failure gives kUnknown.
    auto dateValue = [&]() -> QString {
        const auto ms = memberAsInt64(answer, "lastSync");
        if (!ms) return kUnknown;
        const auto text = formatLastSync(*ms);
        return text ? kIndent + *text : kUnknown;
    };
    const QString statusHeading = variant == ReportVariant::Startup ? QStringLiteral(" Статус ЛМ")
                                                                    : QStringLiteral(" Статус");
    return {{
        {{QStringLiteral(" Версия ЛМ")}, textValue("version")},
        {{statusHeading}, textValue("status")},
        {{QStringLiteral(" Дата и время"), QStringLiteral("   последней синхронизации (UTC)")},
         dateValue()},
        {{QStringLiteral(" ИНН УОТ")}, textValue("inn")},
    }};
}

}  // namespace velmora
