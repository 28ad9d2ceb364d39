#include "StatusCommand.h"

#include "BusyScope.h"
#include "LocalModuleApi.h"
#include "Text.h"

namespace velmora {

void runStatusCommand(const StatusCommandContext& ctx) {
    if (trimmedText(ctx.hostText()).isEmpty()) {
        ctx.dialogs.showMessage(MessageKind::Error, QStringLiteral("Не указан хост.   "));
        return;
    }
    ctx.clearReport();
    if (!ctx.pause()) return;

    // The host may have been typed or loaded during the pause: read it again.
    const QString host = trimmedText(ctx.hostText());
    QByteArray body;
    try {
        const BusyScope busy(ctx.showBusy);
        ctx.client.prepareRequest();
        sendStatusRequest(ctx.client, host, &body);
    } catch (const NetworkFailure& failure) {
        ctx.dialogs.showMessage(MessageKind::Error, failure.message());
        return;
    }
    // The status code and reason phrase are not looked at: the body counts whatever the code.
    const auto answer = parseStatusAnswer(decodeUtf8OrAnsi(body));
    if (!answer || !answer->IsObject()) {
        ctx.dialogs.showMessage(MessageKind::Error, QStringLiteral("Некорректный ответ сервера"));
        return;
    }
    ctx.showReport(buildStatusReport(*answer, ReportVariant::StatusCommand));
}

}  // namespace velmora
