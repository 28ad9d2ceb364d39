/*
 * Checks two pure functions from tables of input and expected result: reading the module's state
 * text, and turning the time of its last synchronisation into an age in seconds. Letter case is
 * ignored, but a space, a line break or an extra letter makes the text unknown and gives nullopt.
 */
#include <gtest/gtest.h>

#include "ModuleState.h"

using namespace velmora;

namespace {

TEST(ModuleState, ParsedFromTheModulesTextWithoutCaseAndNothingElse) {
    const std::pair<QString, std::optional<ModuleState>> cases[] = {
        {QStringLiteral("not_configured"), ModuleState::NotConfigured},
        {QStringLiteral("initialization"), ModuleState::Initialization},
        {QStringLiteral("ready"), ModuleState::Ready},
        {QStringLiteral("READY"), ModuleState::Ready},
        {QStringLiteral("Sync_Error"), ModuleState::SyncError},
        {QStringLiteral("failure"), ModuleState::Failure},
        {QStringLiteral(" ready"), std::nullopt},  // compared as sent, like the window
        {QStringLiteral("ready\n"), std::nullopt},
        {QStringLiteral("readyx"), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("maintenance"), std::nullopt},
    };
    for (const auto& [text, state] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(parseModuleState(text), state);
    }
    // The way back: the name of a state in kModuleStates has to parse to that same state, so a
    // state added there is checked without a row above.
    for (const ModuleState state : kModuleStates)
        EXPECT_EQ(parseModuleState(QLatin1String(moduleStateName(state))), state);
}

TEST(ModuleState, AgeOfTheLastSynchronisationInWholeSecondsNegativeWhenAhead) {
    const qint64 now = 1'700'000'000'000;
    // Milliseconds in, whole seconds out, with the fraction dropped toward zero on both sides:
    // 90'500 ms ago is 90, 999 ms ahead is 0 and 1000 ms ahead is -1.
    const std::pair<qint64, qint64> cases[] = {
        {now, 0},           {now - 999, 0},        {now - 1000, 1},
        {now - 90'500, 90}, {now + 999, 0},  // less than a second ahead: clocks differ that much
        {now + 1000, -1},   {now + 300'000, -300},
    };
    for (const auto& [lastSync, age] : cases) EXPECT_EQ(lastSyncAgeSeconds(lastSync, now), age);
}

}  // namespace
