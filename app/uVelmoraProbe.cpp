// The start-up status probe's side of the window.
#include <QCoreApplication>
#include <QPointer>

#include "ReportView.h"
#include "StatusReport.h"
#include "Text.h"
#include "uThreads.h"
#include "uVelmora.h"

using namespace velmora;

void TfmVelmora::startStatusProbe() {
    GroupBox1->setEnabled(false);
    btnInit->setEnabled(false);
    btnStatus->setEnabled(false);
    // The window still answers; the cursor tells that work goes on behind it.
    setCursor(Qt::BusyCursor);

    // The worker keeps its own share of this window's client (the one the global window
    // reference leads to), so a window destroyed mid-request leaves it a live client. Its
    // outcome reaches Answer on the UI thread, before its end handler runs.
    auto* worker = new TThreadGetStatusLM(NetHTTPClient1, [](qint32 code, const QString& text) {
        Answer.Code = code;
        Answer.Description = text;
    });
    GetStatusThread = worker;
    worker->setFreeOnTerminate(true);
    worker->setOnTerminate([self = QPointer<TfmVelmora>(this), worker] {
        if (self) {
            self->ThreadGetStatusLMEnd();
        } else if (GetStatusThread == worker) {
            // The window is gone: nobody to tell, only the reference to drop.
            GetStatusThread = nullptr;
        }
    });
    worker->v_HostLM = trimmedText(edLMHost->text());
    Answer.Code = 0;
    Answer.Description.clear();
    worker->Start();
}

void TfmVelmora::ThreadGetStatusLMEnd() {
    GetStatusThread = nullptr;
    // Only while the window is there: Qt would drop an event for a deleted object, but a
    // dangling pointer must not even be handed to it.
    if (fmVelmora)
        QCoreApplication::postEvent(fmVelmora, new WMStatusAnswerEvent(Answer.Code == 200 ? 0 : 1));
}

void TfmVelmora::WMStatusAnswer(const WMStatusAnswerEvent& message) {
    // This is the only way out of the probing state: the controls come back even if
    // something below throws, or the window would stay locked for the rest of the run.
    struct EnableControls {
        TfmVelmora* w;
        ~EnableControls() {
            w->GroupBox1->setEnabled(true);
            w->btnInit->setEnabled(true);
            w->btnStatus->setEnabled(true);
            w->unsetCursor();
        }
    } enableControls{this};

    clearReport(RichEdit1);
    if (message.WParam != 0) return;
    // A 200 answer that is not a JSON object ends like a failed probe: empty report, no box.
    const std::unique_ptr<JsonDocument> parsed = parseStatusAnswer(Answer.Description);
    if (parsed && parsed->IsObject())
        renderStatusReport(RichEdit1, buildStatusReport(*parsed, ReportVariant::Startup));
}
