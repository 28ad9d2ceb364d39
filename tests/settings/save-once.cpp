// One Save of the four settings to the file named by the argument, as СОХРАНИТЬ does it, for
// save-killed.py. The Save runs between two marker calls that a trace shows:
// access("/velmora-save-begin") and access("/velmora-save-end"). Exit 0 when it saved.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "SettingsCommands.h"

namespace {

struct ChosenFile : velmora::Dialogs {
    QString path;
    bool failed = false;
    void showMessage(velmora::MessageKind, const QString&, const QString&) override {
        failed = true;
    }
    bool askYesNo(const QString&) override { return false; }
    std::optional<QString> chooseSaveFile(const velmora::FileDialogSetup&) override { return path; }
    std::optional<QString> chooseOpenFile(const velmora::FileDialogSetup&) override {
        return std::nullopt;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ChosenFile dialogs;
    dialogs.path = QString::fromLocal8Bit(argv[1]);
    const QList<velmora::SettingValue> settings = {
        {QStringLiteral("edLMHost"), QStringLiteral("http://127.0.0.1:5995")},
        {QStringLiteral("edToken"), QStringLiteral("save-once-token")},
        {QStringLiteral("edProfile"), QStringLiteral("save-once-profile")},
        {QStringLiteral("edPassword"), QStringLiteral("save-once-password")},
    };
    ::access("/velmora-save-begin", F_OK);
    try {
        velmora::saveSettings(settings, dialogs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "save-once: %s\n", e.what());
        return 1;
    }
    ::access("/velmora-save-end", F_OK);
    return dialogs.failed ? 1 : 0;
}
