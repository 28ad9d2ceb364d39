#include <curl/curl.h>

#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

#include "DefaultError.h"
#include "QtDialogs.h"
#include "TThread.h"
#include "VelmoraApplication.h"
#include "uVelmora.h"

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int code;
    {
        velmora::VelmoraApplication app(argc, argv);
        QIcon icon;
        for (int size : {16, 24, 32, 48, 64, 128})
            icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
        app.setWindowIcon(icon);
        // Lets a Wayland shell find the desktop entry, and with it the icon, for the taskbar.
        app.setDesktopFileName(QStringLiteral("org.velmora.Velmora"));
        // The interface is Russian whatever the system's locale: Qt's own buttons too.
        QTranslator qtTranslator;
        if (qtTranslator.load(QStringLiteral("qtbase_ru"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            app.installTranslator(&qtTranslator);
        velmora::QtDialogs dialogs;
        velmora::setDefaultErrorDialogs(&dialogs);
        auto* window = new TfmVelmora(dialogs, QStringLiteral("http://127.0.0.1:5995"));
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
