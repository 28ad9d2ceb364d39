#include <mlang.h>
#include <objbase.h>
#include <windows.h>

#include "platform/CharsetDecoder.h"

namespace velmora {

namespace {

// The code page the system's charset database gives the name, or 0.
UINT codePageOf(const QByteArray& charsetName) {
    // The probe's worker calls this on a thread of its own: COM is set up for the call only.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    UINT codePage = 0;
    IMultiLanguage2* mlang = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_CMultiLanguage, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IMultiLanguage2, reinterpret_cast<void**>(&mlang)))) {
        MIMECSETINFO info{};
        std::wstring name = QString::fromLatin1(charsetName).toStdWString();
        BSTR bstr = SysAllocString(name.c_str());
        if (bstr && SUCCEEDED(mlang->GetCharsetInfo(bstr, &info)))
            codePage = info.uiInternetEncoding;
        SysFreeString(bstr);
        mlang->Release();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return codePage;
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
