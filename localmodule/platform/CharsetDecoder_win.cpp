// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include <mlang.h>
#include <objbase.h>

#include <QRegularExpression>

#include "platform/CharsetDecoder.h"

namespace velmora {

namespace {

// IMultiLanguage2's interface id; MinGW's uuid library lacks it.
const IID kIMultiLanguage2 = {
    0xDCCFC164, 0x2B38, 0x11D2, {0xB7, 0xEC, 0x00, 0xC0, 0x4F, 0x8F, 0x5D, 0x9A}};

// The code page the system's charset database gives the name, or 0.
UINT codePageOf(const QByteArray& charsetName) {
    // The probe's worker calls this on a thread of its own: COM is set up for the call only.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    UINT codePage = 0;
    IMultiLanguage2* mlang = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_CMultiLanguage, nullptr, CLSCTX_INPROC_SERVER,
                                   kIMultiLanguage2, reinterpret_cast<void**>(&mlang)))) {
        MIMECSETINFO info{};
        std::wstring name = QString::fromLatin1(charsetName).toStdWString();
        BSTR bstr = SysAllocString(name.c_str());
        if (bstr && SUCCEEDED(mlang->GetCharsetInfo(bstr, &info)))
            codePage = info.uiInternetEncoding;
        SysFreeString(bstr);
        mlang->Release();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    if (codePage != 0) return codePage;
    // Names that carry the code page's number ("cp1251", "windows-1251", "ibm866"), which
    // the database may not list under that spelling.
    static const QRegularExpression numbered(QStringLiteral("^(?:cp|windows-|ibm|x-cp)(\\d{3,5})$"),
                                             QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = numbered.match(QString::fromLatin1(charsetName));
    if (!match.hasMatch()) return 0;
    const UINT number = match.captured(1).toUInt();
    CPINFO info;
    return GetCPInfo(number, &info) ? number : 0;
}

}  // namespace

// Qt on Windows is built without ICU: the system's own charset database names the code
// page, and the system converts.
std::optional<QString> decodeNamedCharset(const QByteArray& charsetName, const QByteArray& bytes) {
    const UINT codePage = codePageOf(charsetName);
    if (codePage == 0) return std::nullopt;
    if (bytes.isEmpty()) return QString();
    // UTF-16 is not a multi-byte code page for MultiByteToWideChar.
    if (codePage == 1200 || codePage == 1201) {
        QString text(bytes.size() / 2, Qt::Uninitialized);
        for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
            const auto b0 = static_cast<unsigned char>(bytes[i]);
            const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
            text[i / 2] = QChar(codePage == 1200 ? (b1 << 8 | b0) : (b0 << 8 | b1));
        }
        return text;
    }
    const int size = MultiByteToWideChar(codePage, 0, bytes.constData(),
                                         static_cast<int>(bytes.size()), nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.constData(), static_cast<int>(bytes.size()), wide.data(),
                        size);
    return QString::fromWCharArray(wide.data(), size);
}

}  // namespace velmora
