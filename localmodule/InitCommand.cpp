/*
 * Runs the module's initialization as two requests in a fixed order: it checks the input fields,
 * asks for the current status, lets that status and possibly the user decide, and only then sends
 * the init request. A step that fails or is declined ends the run, so nothing is started on a
 * module whose state could not be read. One InitOutcome is filled along the way, and its stage is
 * set ahead of each request so that an early return already carries the right result. Messages go
 * through the Dialogs in the context, and both requests use the same client.
 */
#include "InitCommand.h"

#include <optional>

#include "CommandRequest.h"
#include "LocalModuleApi.h"
#include "ModuleState.h"
#include "Text.h"

namespace velmora {

namespace {

const QString kNoHost = QStringLiteral("Не указан адрес хоста.   ");
const QString kNoToken = QStringLiteral("Не указан токен.   ");
const QString kNoCredentials = QStringLiteral("Не указан профиль или пароль.   ");

const QString kStatusUnreachable = QStringLiteral("Не могу получить текущий статус ЛМ.   \r\n");
// Ends in a space because the status code is appended directly: 503 gives "ошибка 503", then a
// line break and the reason phrase.
const QString kStatusCodePrefix =
    QStringLiteral("При выполнении запроса текущего статуса ЛМ   \r\nвозникла ошибка ");
const QString kIncorrectAnswer = QStringLiteral(
    "Не могу выполнить операцию инициализации ЛМ.   \r\n"
    "Некорректный ответ на запрос текущего статуса ЛМ.   ");
const QString kMissingStatus = QStringLiteral(
    "Не могу выполнить операцию инициализации ЛМ.   \r\n"
    "Некорректный ответ на запрос текущего статуса ЛМ:   \r\n"
    "отсутствует ключ 'status'.   ");

const QString kAlreadyRunning = QStringLiteral(
    "Текущий статус ЛМ 'initialization'.   \r\n"
    "Процесс инициализации ЛМ уже запущен.   \r\n"
    "Дождитесь окончания процесса.   ");
const QString kFailure = QStringLiteral(
    "Текущий статус ЛМ 'failure':   \r\n"
    "'произошла внутренняя ошибка, при которой штатное и   \r\n"
    "корректное функционирование невозможно'.   \r\n"
    "\r\n"
    "Инициализация ЛМ НЕ будет запущена.   ");
const QString kAskReady = QStringLiteral(
    "Текущий статус ЛМ 'ready'.   \r\n"
    "ЛМ уже инициализирован и готов к работе.    \r\n"
    "\r\n"
    "Желаете инициализировать ЛМ повторно?   ");
const QString kAskSyncError = QStringLiteral(
    "Текущий статус ЛМ 'sync_error' - ошибка синхронизации.    \r\n"
    "ЛМ был ранее инициализирован.   \r\n"
    "Если желаете запустить инициализацию повторно, проверьте наличие и качество "
    "интернета.  \r\n"
    "\r\n"
    "Запустить инициализацию ЛМ?   ");

const QString kStarted = QStringLiteral(
    "Процесс инициализации Локального Модуля запущен.  \r\n"
    "Выполнение займет некоторое время.   \r\n"
    "Проверить текущее состояние ЛМ можно по кнопке 'СТАТУС'.   ");
const QString kInitCodePrefix =
    QStringLiteral("При запуске процесса инициализации ЛМ   \r\nвозникла ошибка ");

// Refuse means the state itself forbids a start, NotConfirmed that the user answered no. They stay
// apart because the outcome reports them as different stages.
enum class Decision { Refuse, NotConfirmed, Proceed };

// The state decides; not_configured and any value outside the five go on.
Decision decide(const QString& status, Dialogs& dialogs) {
    // A text that does not parse is treated as NotConfigured, so an unknown status leads to a
    // start without a question. The switch has no default: a state added to the enum without a
    // case here would also end in Proceed.
    switch (parseModuleState(status).value_or(ModuleState::NotConfigured)) {
        case ModuleState::Initialization:
            dialogs.showMessage(MessageKind::Warning, kAlreadyRunning);
            return Decision::Refuse;
        case ModuleState::Failure:
            dialogs.showMessage(MessageKind::Error, kFailure);
            return Decision::Refuse;
        case ModuleState::Ready:
            return dialogs.askYesNo(kAskReady) ? Decision::Proceed : Decision::NotConfirmed;
        case ModuleState::SyncError:
            return dialogs.askYesNo(kAskSyncError) ? Decision::Proceed : Decision::NotConfirmed;
        case ModuleState::NotConfigured:
            break;
    }
    return Decision::Proceed;
}

// Fetches the current status value; shows why and returns nothing when there is none.
std::optional<QString> currentStatus(const InitCommandContext& ctx, InitOutcome& outcome) {
    // The answer's body is collected here rather than in the response, whose own body stays empty
    // when a sink is given, so the parsing below must read this variable.
    QByteArray body;
    const std::optional<HttpResponse> response = requestShowingFailure(
        ctx.client, ctx.dialogs, ctx.showBusy, kStatusUnreachable,
        [&](HttpClient& c) { return sendStatusRequest(c, trimmedText(ctx.hostText()), &body); },
        &outcome.failure);
    if (!response) return std::nullopt;
    // Recorded before the code is judged, so the outcome also carries the code and phrase of an
    // answer that is turned down.
    outcome.statusCode = response->statusCode;
    outcome.reasonPhrase = response->reasonPhrase;
    // Only 200 counts as success; a 204 or a redirect, which the client does not follow, is shown
    // as an error with its code.
    if (response->statusCode != 200) {
        ctx.dialogs.showMessage(MessageKind::Error, kStatusCodePrefix +
                                                        QString::number(response->statusCode) +
                                                        QStringLiteral("   \r\n") +
                                                        cappedForShow(response->reasonPhrase));
        return std::nullopt;
    }
    const std::unique_ptr<JsonDocument> answer = parseStatusAnswer(decodeUtf8OrAnsi(body));
    // Valid JSON that is not an object, such as [1], is refused here, before a member is looked up
    // in it.
    if (!answer || !answer->IsObject()) {
        ctx.dialogs.showMessage(MessageKind::Error, kIncorrectAnswer);
        return std::nullopt;
    }
    std::optional<QString> status;
    try {
        status = memberAsText(*answer, "status");
    } catch (const std::exception&) {
        // Whatever goes wrong while reading it, the user learns the same: no usable status.
        status.reset();
    }
    // An absent member and one whose reading threw both arrive here empty and give the same
    // message.
    if (!status) ctx.dialogs.showMessage(MessageKind::Error, kMissingStatus);
    return status;
}

}  // namespace

InitOutcome runInitCommand(const InitCommandContext& ctx) {
    using Stage = InitOutcome::Stage;
    InitOutcome outcome;
    // Texts are trimmed before the test, so a field holding only spaces counts as empty. The
    // checks stop at the first gap, which gives one message at a time and sends nothing.
    if (trimmedText(ctx.hostText()).isEmpty()) {
        ctx.dialogs.showMessage(MessageKind::Error, kNoHost);
        return outcome;
    }
    if (trimmedText(ctx.tokenText()).isEmpty()) {
        ctx.dialogs.showMessage(MessageKind::Error, kNoToken);
        return outcome;
    }
    if (trimmedText(ctx.profileText()).isEmpty() || trimmedText(ctx.passwordText()).isEmpty()) {
        ctx.dialogs.showMessage(MessageKind::Error, kNoCredentials);
        return outcome;
    }

    // Set before the call because currentStatus fills in the failure, code and phrase but not the
    // stage.
    outcome.stage = Stage::StatusUnavailable;
    const std::optional<QString> status = currentStatus(ctx, outcome);
    if (!status) return outcome;
    const Decision decision = decide(*status, ctx.dialogs);
    if (decision != Decision::Proceed) {
        outcome.stage = decision == Decision::Refuse ? Stage::Declined : Stage::NotConfirmed;
        return outcome;
    }

    // Starts the outcome afresh: without this, an init request that gets no answer would still
    // report the 200 of the status request.
    outcome = {.stage = Stage::InitFailed};
    const QByteArray authorization =
        basicCredentials(trimmedText(ctx.profileText()), trimmedText(ctx.passwordText()));
    const std::optional<HttpResponse> response = requestShowingFailure(
        ctx.client, ctx.dialogs, ctx.showBusy, {},
        [&](HttpClient& c) {
            // The header set is emptied by prepareRequest, so this must follow any preparation and
            // precede the send.
            c.setHeader("Authorization", authorization);
            return sendInitRequest(c, trimmedText(ctx.hostText()),
                                   initBody(trimmedText(ctx.tokenText())));
        },
        &outcome.failure);
    if (!response) return outcome;
    outcome.statusCode = response->statusCode;
    outcome.reasonPhrase = response->reasonPhrase;
    if (response->statusCode == 200) {
        ctx.dialogs.showMessage(MessageKind::Information, kStarted);
        outcome.stage = Stage::Started;
        return outcome;
    }
    ctx.dialogs.showMessage(MessageKind::Error,
                            kInitCodePrefix + QString::number(response->statusCode) +
                                QStringLiteral(":   \r\n") + cappedForShow(response->reasonPhrase));
    // An answer came but was not 200, unlike InitFailed, which remains when there was no answer at
    // all.
    outcome.stage = Stage::InitRejected;
    return outcome;
}

}  // namespace velmora
