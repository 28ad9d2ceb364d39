// check's verdict on a module's status answer, row by row: the state, the text and the
// performance data for each state, age and threshold.
#include <gtest/gtest.h>

#include "CheckVerdict.h"

using namespace velmora::cli;

namespace {

constexpr qint64 kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z
constexpr qint64 kHour = 3600;
constexpr qint64 kDay = 24 * kHour;

struct Row {
    const char* name;
    std::optional<QString> status;
    std::optional<qint64> ageMs;  // kNow minus lastSync; nothing: no lastSync
    PluginState state;
    QString text;
    QString performance;  // empty: no age in it
    qint64 warningAge = kDay, criticalAge = 3 * kDay;
    std::optional<QString> version = QStringLiteral("2.1.0");
};

QString defaultPerformance(qint64 age) {
    return QStringLiteral("last_sync_age=%1s;86400;259200;0;").arg(age);
}

TEST(CheckVerdict, EachStateAgeAndThreshold) {
    const QString r(QChar(QChar::ReplacementCharacter));
    const Row rows[] = {
        {"ready, fresh", QStringLiteral("ready"), 120'000, PluginState::Ok,
         QStringLiteral("ready, версия 2.1.0, синхронизация 2 мин назад"), defaultPerformance(120)},
        {"ready, never synchronised",
         QStringLiteral("ready"),
         std::nullopt,
         PluginState::Ok,
         QStringLiteral("ready, версия 2.1.0, синхронизации не было"),
         {}},
        {"ready in capitals", QStringLiteral("READY"), 60'000, PluginState::Ok,
         QStringLiteral("READY, версия 2.1.0, синхронизация 1 мин назад"), defaultPerformance(60)},
        {"ready, exactly -w old", QStringLiteral("ready"), kDay * 1000, PluginState::Ok,
         QStringLiteral("ready, версия 2.1.0, синхронизация 1 дн назад"), defaultPerformance(kDay)},
        {"ready, older than -w", QStringLiteral("ready"), 25 * kHour * 1000, PluginState::Warning,
         QStringLiteral("ready, версия 2.1.0, синхронизация 1 дн 1 ч назад (порог 1 дн)"),
         defaultPerformance(25 * kHour)},
        {"ready, older than -c", QStringLiteral("ready"), 73 * kHour * 1000, PluginState::Critical,
         QStringLiteral("ready, версия 2.1.0, синхронизация 3 дн 1 ч назад (порог 3 дн)"),
         defaultPerformance(73 * kHour)},
        {"ready, own thresholds", QStringLiteral("ready"), 30 * 60'000, PluginState::Warning,
         QStringLiteral("ready, версия 2.1.0, синхронизация 30 мин назад (порог 10 мин)"),
         QStringLiteral("last_sync_age=1800s;600;3600;0;"), 600, 3600},
        {"ready, the module's clock ahead", QStringLiteral("ready"), -300'000, PluginState::Warning,
         QStringLiteral("ready, версия 2.1.0, время ЛМ впереди на 5 мин"),
         defaultPerformance(-300)},
        {"ready, less than a second ahead", QStringLiteral("ready"), -400, PluginState::Ok,
         QStringLiteral("ready, версия 2.1.0, синхронизация 0 с назад"), defaultPerformance(0)},
        {"failure, the clock ahead stays critical", QStringLiteral("failure"), -2 * kDay * 1000,
         PluginState::Critical,
         QStringLiteral("failure, версия 2.1.0, время ЛМ впереди на 2 дн: внутренняя ошибка ЛМ, "
                        "работа невозможна"),
         defaultPerformance(-2 * kDay)},
        {"initialization",
         QStringLiteral("initialization"),
         std::nullopt,
         PluginState::Warning,
         QStringLiteral("initialization, версия 2.1.0, синхронизации не было: идёт "
                        "инициализация ЛМ"),
         {}},
        {"initialization, the clock ahead", QStringLiteral("initialization"), -60'000,
         PluginState::Warning,
         QStringLiteral("initialization, версия 2.1.0, время ЛМ впереди на 1 мин: идёт "
                        "инициализация ЛМ"),
         defaultPerformance(-60)},
        {"sync_error", QStringLiteral("sync_error"), 2 * kHour * 1000, PluginState::Warning,
         QStringLiteral("sync_error, версия 2.1.0, синхронизация 2 ч назад: ошибка синхронизации"),
         defaultPerformance(2 * kHour)},
        {"sync_error, older than -c", QStringLiteral("sync_error"), 80 * kHour * 1000,
         PluginState::Critical,
         QStringLiteral("sync_error, версия 2.1.0, синхронизация 3 дн 8 ч назад: ошибка "
                        "синхронизации"),
         defaultPerformance(80 * kHour)},
        {"not_configured",
         QStringLiteral("not_configured"),
         std::nullopt,
         PluginState::Critical,
         QStringLiteral("not_configured, версия 2.1.0, синхронизации не было: ЛМ не "
                        "инициализирован"),
         {}},
        {"failure",
         QStringLiteral("failure"),
         std::nullopt,
         PluginState::Critical,
         QStringLiteral("failure, версия 2.1.0, синхронизации не было: внутренняя ошибка ЛМ, "
                        "работа невозможна"),
         {}},
        {"a status outside the five", QStringLiteral("maintenance"), 60'000, PluginState::Unknown,
         QStringLiteral("неизвестный статус ЛМ: maintenance, версия 2.1.0, синхронизация 1 мин "
                        "назад"),
         defaultPerformance(60)},
        {"no status member",
         std::nullopt,
         std::nullopt,
         PluginState::Unknown,
         QStringLiteral("неизвестный статус ЛМ: статус не указан, версия 2.1.0, синхронизации "
                        "не было"),
         {}},
        {"an empty status",
         QString(),
         std::nullopt,
         PluginState::Unknown,
         QStringLiteral("неизвестный статус ЛМ: статус пуст, версия 2.1.0, синхронизации не было"),
         {}},
        {"a pipe never starts the performance data",
         QStringLiteral("a|b"),
         std::nullopt,
         PluginState::Unknown,
         QStringLiteral("неизвестный статус ЛМ: a¦b, версия 2.1.0, синхронизации не было"),
         {}},
        {"escapes, bidi and line separators shown",
         QString::fromUtf16(u"\x1b]0;X\x07\u202Eok\u2028"),
         std::nullopt,
         PluginState::Unknown,
         QStringLiteral("неизвестный статус ЛМ: ") + r + QStringLiteral("]0;X") + r + r +
             QStringLiteral("ok") + r + QStringLiteral(", версия 2.1.0, синхронизации не было"),
         {}},
        {"a last synchronisation the report cannot show",
         QStringLiteral("ready"),
         kNow - 300'000'000'000'000,
         PluginState::Ok,
         QStringLiteral("ready, версия 2.1.0, синхронизации не было"),
         {}},
        {"a long version cut for the overview",
         QStringLiteral("ready"),
         std::nullopt,
         PluginState::Ok,
         QStringLiteral("ready, версия ") + QString(64, u'v') + QChar(0x2026) +
             QStringLiteral(", синхронизации не было"),
         {},
         kDay,
         3 * kDay,
         QString(100, u'v')},
        {"no version",
         QStringLiteral("ready"),
         std::nullopt,
         PluginState::Ok,
         QStringLiteral("ready, синхронизации не было"),
         {},
         kDay,
         3 * kDay,
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CheckVerdict v =
            checkVerdict({row.status, row.version,
                          row.ageMs ? std::optional<qint64>(kNow - *row.ageMs) : std::nullopt, kNow,
                          row.warningAge, row.criticalAge});
        EXPECT_EQ(static_cast<int>(v.state), static_cast<int>(row.state));
        EXPECT_EQ(v.text, row.text);
        EXPECT_EQ(v.performance, row.performance);
    }
}

}  // namespace
