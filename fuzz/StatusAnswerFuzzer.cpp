// Feeds arbitrary bytes to the status answer's whole way: the first line is the answer's
// Content-Type, the rest its body. Both text conversions, the parse, and what the report
// takes from the result: the member readers and the date.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "LocalModuleApi.h"

namespace {

void readAsTheReportDoes(const QString& text) {
    const std::unique_ptr<velmora::JsonDocument> doc = velmora::parseStatusAnswer(text);
    // JSON allows a NUL nowhere: such text is never a value.
    if (doc && text.contains(QChar(0))) ::abort();
    if (!doc || !doc->IsObject()) return;
    for (const char* name : {"version", "status", "inn", "lastSync"}) {
        const std::optional<QString> asText = velmora::memberAsText(*doc, name);
        const std::optional<qint64> asInt = velmora::memberAsInt64(*doc, name);
        // Where Qt reads the same text as a decimal number, it finds the same integer.
        if (asInt && asText) {
            bool ok = false;
            const qint64 byQt = asText->toLongLong(&ok);
            if (ok && byQt != *asInt) ::abort();
        }
        if (!asInt) continue;
        const std::optional<QString> date = velmora::formatLastSync(*asInt);
        if (date && date->size() != 24) ::abort();  // "dd.mm.yyyy  hh:nn:ss.zzz"
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype newline = input.indexOf('\n');
    velmora::HttpResponse response;
    response.body = newline < 0 ? input : input.mid(newline + 1);
    if (newline >= 0) response.headers.append({"Content-Type", input.left(newline)});

    readAsTheReportDoes(velmora::decodeUtf8OrAnsi(response.body));
    try {
        readAsTheReportDoes(velmora::decodeInDeclaredCharset(response));
    } catch (const velmora::NetworkFailure&) {
        throw;  // never from a conversion: that would be a fault
    } catch (const std::runtime_error&) {
        // The probe's conversion meets a name the system does not know: its caller's case.
    }
    return 0;
}
