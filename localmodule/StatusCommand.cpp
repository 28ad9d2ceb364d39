#include "StatusCommand.h"

#include "CommandRequest.h"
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
    if (!requestShowingFailure(ctx.client, ctx.dialogs, ctx.showBusy, {},
                               [&](HttpClient& c) { return sendStatusRequest(c, host, &body); }))
        return;
    // The status code and reason phrase are not looked at: the body counts whatever the code.
    const auto answer = parseStatusAnswer(decodeUtf8OrAnsi(body));
    if (!answer || !answer->IsObject()) {
        ctx.dialogs.showMessage(MessageKind::Error, QString::fromUtf8(kIncorrectServerAnswer));
        return;
    }
    ctx.showReport(buildStatusReport(*answer, ReportVariant::StatusCommand));
}

}  // namespace velmora
