#include <curl/curl.h>

#include <QIcon>
#include <QTranslator>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "DefaultError.h"
#include "LocalModuleApi.h"
#include "ProcessGuard.h"
#include "QtDialogs.h"
#include "QtTranslation.h"
#include "TThread.h"
#include "VelmoraApplication.h"
#include "VelmoraVersion.h"
#include "platform/DialogState.h"
#include "platform/RunningMark.h"
#include "uVelmora.h"

namespace {

#ifdef Q_OS_WIN
#define VELMORA_PROGRAM_FILE "velmora.exe"
#else
#define VELMORA_PROGRAM_FILE "velmora"
#endif

const char kHelp[] =
    "Использование: " VELMORA_PROGRAM_FILE
    " [--help | --version]\n"
    "Велмора: состояние и инициализация локального модуля (ЛМ) магазина, в одном окне.\n"
    "Программа не принимает аргументов: все прочие аргументы не учитываются.\n"
    "\n"
    "  --help     показать эту справку и выйти\n"
    "  --version  показать версию и выйти\n";

#ifdef Q_OS_LINUX
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}
#endif

// Qt aborts with a core dump when its platform plugin finds no display, so the environment is
// checked first. A display that is named but cannot be reached still ends in Qt's own abort.
bool displayMissing() {
#ifdef Q_OS_LINUX
    const bool x11 = isSet("DISPLAY"), wayland = isSet("WAYLAND_DISPLAY");
    const char* requested = std::getenv("QT_QPA_PLATFORM");
    if (requested == nullptr || *requested == '\0') return !x11 && !wayland;
    // Qt tries a list such as "wayland;xcb" in order; an entry may carry ":options".
    std::string_view list(requested);
    while (!list.empty()) {
        std::string_view entry = list.substr(0, list.find(';'));
        list.remove_prefix(std::min(list.size(), entry.size() + 1));
        const std::string_view name = entry.substr(0, entry.find(':'));
        if (name == "xcb") {
            if (x11) return false;
        } else if (name.starts_with("wayland")) {
            if (wayland) return false;
        } else if (!name.empty()) {
            return false;  // offscreen, vnc, eglfs...: not a display this check knows
        }
    }
    return true;
#else
    return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything holds a secret: no core dump, no other process of the user reading it.
    velmora::keepMemoryPrivate();
    for (int i = 1; i < argc; ++i) {
        const bool help = std::strcmp(argv[i], "--help") == 0
#ifdef Q_OS_WIN
                          || std::strcmp(argv[i], "/?") == 0
#endif
            ;
        if (help) {
            velmora::writeConsoleText(kHelp);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            velmora::writeConsoleText("Велмора " VELMORA_VERSION "\n");
            return 0;
        }
    }
    if (displayMissing()) {
        std::fputs(
            "Велмора: нет графического дисплея (не заданы DISPLAY и WAYLAND_DISPLAY), "
            "запустите программу в графическом сеансе\n",
            stderr);
        return 1;
    }

    velmora::holdRunningMark();  // the installer replaces no file while it is held
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int code;
    {
        // The program takes no arguments: Qt's own (-platform, -style...) are not passed on.
        int appArgc = 1;
        velmora::VelmoraApplication app(appArgc, argv);
        QIcon icon;
        for (int size : {16, 24, 32, 48, 64, 128})
            icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
        app.setWindowIcon(icon);
        // Lets a Wayland shell find the desktop entry, and with it the icon, for the taskbar.
        app.setDesktopFileName(QStringLiteral("org.velmora.Velmora"));
        // The interface is Russian whatever the system's locale: Qt's own buttons too. Without
        // the translation file Qt's texts stay English.
        QTranslator qtTranslator;
        if (!velmora::loadQtTranslation(qtTranslator, velmora::qtTranslationFolders(
                                                          QCoreApplication::applicationDirPath()))
                 .isEmpty())
            app.installTranslator(&qtTranslator);
        // Before the dialogs: what they leave in the user's settings goes with them.
        const velmora::DialogState dialogState;
        velmora::QtDialogs dialogs;
        velmora::setDefaultErrorDialogs(&dialogs);
        auto* window = new TfmVelmora(dialogs, QLatin1String(velmora::kDefaultHostText));
        dialogs.setOwner(window);
        window->show();
        code = app.exec();
        delete window;
        // No worker may wait for the UI thread from here on; a cancelled request ends at once.
        velmora::TThread::shutdownHandOffs();
        velmora::TThread::waitForAll(2000);
        velmora::setDefaultErrorDialogs(nullptr);
    }
    if (velmora::TThread::running() == 0) curl_global_cleanup();
    return code;
}
