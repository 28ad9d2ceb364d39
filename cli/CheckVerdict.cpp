/*
 * Turns a module's status answer into a plugin state, a text and performance data, without
 * printing or asking anything. The current time comes in with the input, so equal clock readings
 * can be replayed. The text grows step by step: status, version, age, then the threshold passed
 * and the meaning of the state. The age is worked out first, because both the state and the text
 * depend on it.
 */
#include "CheckVerdict.h"

#include "Duration.h"
#include "LocalModuleApi.h"
#include "ModuleState.h"
#include "ShownValue.h"

namespace velmora::cli {

namespace {

// A value in the one line of a monitoring overview.
constexpr qsizetype kShownChars = 64;

// A module's value there, short enough for a monitoring overview.
QString pluginValue(const QString& text) {
    return pluginText(text.size() > kShownChars ? text.left(kShownChars) + QChar(0x2026) : text);
}

// Compares the exit codes, so Unknown, 3, ranks above Critical.
PluginState worse(PluginState a, PluginState b) {
    return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

}  // namespace

QString pluginText(const QString& text) {
    QString shown = shownValue(text);
    shown.replace(u'|', QChar(0x00A6));
    return shown;
}

CheckVerdict checkVerdict(const CheckInput& in) {
    CheckVerdict v;
    const QString status = in.status.value_or(QString());
    v.text = !in.status         ? QStringLiteral("статус не указан")
             : status.isEmpty() ? QStringLiteral("статус пуст")
                                : pluginValue(status);
    if (in.version) v.text += QStringLiteral(", версия ") + pluginValue(*in.version);

    std::optional<qint64> age;
    if (in.lastSyncMs && formatLastSync(*in.lastSyncMs)) {
        // A negative age means the module's clock is ahead. The text gets it with the sign turned,
        // since ageText shows negatives as 0, while the performance data keeps the sign: -90 reads
        // "1 мин" and "last_sync_age=-90s".
        age = lastSyncAgeSeconds(*in.lastSyncMs, in.nowMs);
        v.text += *age < 0 ? QStringLiteral(", время ЛМ впереди на %1").arg(ageText(-*age))
                           : QStringLiteral(", синхронизация %1 назад").arg(ageText(*age));
        v.performance = QStringLiteral("last_sync_age=%1s;%2;%3;0;")
                            .arg(*age)
                            .arg(in.warningAge)
                            .arg(in.criticalAge);
    } else {
        v.text += QStringLiteral(", синхронизации не было");
    }
    const bool ahead = age && *age < 0;
    const bool pastWarning = age && *age > in.warningAge;
    const bool pastCritical = age && *age > in.criticalAge;

    const std::optional<ModuleState> state =
        in.status ? parseModuleState(status) : std::optional<ModuleState>();
    // Returns before the clock and meaning steps below, so an unknown status stays UNKNOWN
    // whatever the age.
    if (!state) {
        v.state = PluginState::Unknown;
        v.text = QStringLiteral("неизвестный статус ЛМ: ") + v.text;
        return v;
    }
    switch (*state) {
        case ModuleState::Ready:
            v.state = pastCritical  ? PluginState::Critical
                      : pastWarning ? PluginState::Warning
                                    : PluginState::Ok;
            // Relies on warningAge not being above criticalAge; then this covers the critical case
            // too, and the inner choice names the higher threshold passed.
            if (pastWarning)
                v.text += QStringLiteral(" (порог %1)")
                              .arg(ageText(pastCritical ? in.criticalAge : in.warningAge));
            break;
        case ModuleState::Initialization:
            v.state = PluginState::Warning;
            break;
        case ModuleState::SyncError:
            v.state = pastCritical ? PluginState::Critical : PluginState::Warning;
            break;
        case ModuleState::NotConfigured:
        case ModuleState::Failure:
            v.state = PluginState::Critical;
            break;
    }
    // After the switch, so that it can only raise the state: OK becomes WARNING, while CRITICAL
    // stays.
    if (ahead) v.state = worse(v.state, PluginState::Warning);
    if (const QString meaning = moduleStateMeaning(*state); !meaning.isEmpty())
        v.text += QStringLiteral(": ") + meaning;
    return v;
}

}  // namespace velmora::cli
