/*
 * Maps a module's state between its status word, the enum and a Russian meaning, and computes the
 * age of a synchronisation. Parsing tries the entries of kModuleStates against moduleStateName, so
 * a new state needs adding to the enum, that array and both switches.
 */
#include "ModuleState.h"

#include "platform/LocaleText.h"

namespace velmora {

const char* moduleStateName(ModuleState state) {
    switch (state) {
        case ModuleState::NotConfigured:
            return "not_configured";
        case ModuleState::Initialization:
            return "initialization";
        case ModuleState::Ready:
            return "ready";
        case ModuleState::SyncError:
            return "sync_error";
        case ModuleState::Failure:
            // Leaving the switch lets the final return serve Failure and any value outside the
            // enum alike.
            break;
    }
    return "failure";
}

std::optional<ModuleState> parseModuleState(const QString& status) {
    for (const ModuleState state : kModuleStates) {
        if (equalIgnoringCaseInUserLocale(status, QLatin1String(moduleStateName(state))))
            return state;
    }
    return std::nullopt;
}

QString moduleStateMeaning(ModuleState state) {
    switch (state) {
        case ModuleState::NotConfigured:
            return QStringLiteral("ЛМ не инициализирован");
        case ModuleState::Initialization:
            return QStringLiteral("идёт инициализация ЛМ");
        case ModuleState::Ready:
            return {};
        case ModuleState::SyncError:
            return QStringLiteral("ошибка синхронизации");
        case ModuleState::Failure:
            break;
    }
    return QStringLiteral("внутренняя ошибка ЛМ, работа невозможна");
}

// With nowMs at 5000, a lastSyncMs of 5999 gives 0 and one of 6000 gives -1.
qint64 lastSyncAgeSeconds(qint64 lastSyncMs, qint64 nowMs) {
    // Truncated toward zero: less than a second ahead is a clock's usual difference, age 0.
    return (nowMs - lastSyncMs) / 1000;
}

}  // namespace velmora
