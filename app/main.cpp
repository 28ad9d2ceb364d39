#include <curl/curl.h>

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
