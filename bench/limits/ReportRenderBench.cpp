// The largest status answer under the body cap, rendered the way the Status command does
// it: fetched from a loopback peer, turned into text, parsed, rendered into a report area
// set up like the window's, then laid out and painted. Prints the median of each step over
// several runs (the first argument, 3 by default); the figures are printed, never judged.
// A single word of 1 MiB is left out: it takes minutes (see the rows of one word).
#include <curl/curl.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QTextEdit>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "HttpClient.h"
#include "LocalModuleApi.h"
#include "LoopbackPeer.h"
#include "ReportView.h"
#include "StatusReport.h"

using velmora::test::LoopbackPeer;

namespace {

// A body of that size: {"version":"<units>","status":"ready",...}.
QByteArray answerOfSize(const QByteArray& unit, qsizetype size) {
    const QByteArray before = R"({"version":")";
    const QByteArray after = R"(","status":"ready","lastSync":1700000012345,"inn":"7700000000"})";
    QByteArray filler;
    const qsizetype room = size - before.size() - after.size();
    while (filler.size() + unit.size() <= room) filler += unit;
    filler += QByteArray(room - filler.size(), 'x');
    return before + filler + after;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // As the window sets up RichEdit1.
    QTextEdit area;
    area.setGeometry(456, 152, 281, 193);
    area.setFont(QFont(QStringLiteral("Times New Roman"), 16));
    area.setFrameShape(QFrame::NoFrame);
    area.setReadOnly(true);
    area.setAcceptRichText(false);
    area.show();
    QApplication::processEvents();

    struct Case {
        const char* name;
        QByteArray body;
    };
    const qsizetype cap = velmora::kMaxAnswerBodyBytes;
    const Case cases[] = {
        {"words and blanks", answerOfSize("lorem ipsum ", cap)},
        {"Cyrillic words, UTF-8", answerOfSize(QStringLiteral("версия модуля ").toUtf8(), cap)},
        {"lines of 80", answerOfSize(QByteArray(79, 'v') + "\\n", cap)},
        // One word wider than the area is broken anywhere: the layout's cost grows with the
        // square of its length.
        {"one word of 16 KiB", answerOfSize("x", 16 * 1024)},
        {"one word of 64 KiB", answerOfSize("x", 64 * 1024)},
        {"one word of 256 KiB", answerOfSize("x", 256 * 1024)},
    };
    std::printf("platform %s; median of %d runs, ms\n", qPrintable(QApplication::platformName()),
                runs);
    std::printf("%-24s %8s %8s %8s %8s %8s %10s %8s\n", "version", "bytes", "fetch", "text",
                "parse", "render", "lay+paint", "total");
    LoopbackPeer peer;
    velmora::HttpClient client;
    for (const Case& c : cases) {
        std::vector<double> fetch, text, parse, render, paint, total;
        for (int i = 0; i < runs; ++i) {
            peer.enqueue(LoopbackPeer::json200(c.body));
            QElapsedTimer t;
            t.start();
            QByteArray body;
            client.prepareRequest();
            velmora::sendStatusRequest(client, peer.url(), &body);
            const double t1 = t.nsecsElapsed() / 1e6;
            const QString answerText = velmora::decodeUtf8OrAnsi(body);
            const double t2 = t.nsecsElapsed() / 1e6;
            const auto answer = velmora::parseStatusAnswer(answerText);
            if (!answer || !answer->IsObject()) return 3;
            const double t3 = t.nsecsElapsed() / 1e6;
            velmora::clearReport(&area);
            velmora::renderStatusReport(
                &area, velmora::buildStatusReport(*answer, velmora::ReportVariant::StatusCommand));
            const double t4 = t.nsecsElapsed() / 1e6;
            // What the window does next: lay the document out and paint it.
            area.document()->documentLayout()->documentSize();
            area.viewport()->repaint();
            QApplication::processEvents();
            const double t5 = t.nsecsElapsed() / 1e6;
            fetch.push_back(t1);
            text.push_back(t2 - t1);
            parse.push_back(t3 - t2);
            render.push_back(t4 - t3);
            paint.push_back(t5 - t4);
            total.push_back(t5);
        }
        std::printf("%-24s %8lld %8.1f %8.1f %8.1f %8.1f %10.1f %8.1f\n", c.name,
                    static_cast<long long>(c.body.size()), median(fetch), median(text),
                    median(parse), median(render), median(paint), median(total));
    }
    curl_global_cleanup();
    return 0;
}
