#pragma once

#include <QString>
#include <optional>

namespace velmora {

// The five states a Local Module reports in its status answer's "status" member.
enum class ModuleState { NotConfigured, Initialization, Ready, SyncError, Failure };

inline constexpr ModuleState kModuleStates[] = {ModuleState::NotConfigured,
                                                ModuleState::Initialization, ModuleState::Ready,
                                                ModuleState::SyncError, ModuleState::Failure};

// The module's own word for the state: "not_configured", "initialization", "ready",
// "sync_error", "failure".
const char* moduleStateName(ModuleState state);

// The state a status text names, compared as the window has always compared it: without case,
// by the user's locale. Nothing for any other text.
std::optional<ModuleState> parseModuleState(const QString& status);

// What the state means, in the words the command line shows ("ошибка синхронизации"); empty
// for ready, which needs none.
QString moduleStateMeaning(ModuleState state);

// How long ago, in whole seconds, the module last synchronised, both times in milliseconds
// since the epoch. Negative when the module's time is at least a second ahead of ours: its
// clock runs ahead, which is not a recent synchronisation.
qint64 lastSyncAgeSeconds(qint64 lastSyncMs, qint64 nowMs);

}  // namespace velmora
