// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include <QRegularExpression>

#include "platform/CharsetDecoder.h"

namespace velmora {

namespace {

// The code page the system's charset database (the MIME database in the registry, which
// Internet Explorer's MLang reads too) gives the name, or 0. Plain registry reads: the probe
// calls this on its worker thread, where COM would need an apartment of its own.
UINT codePageOf(const QByteArray& charsetName) {
    // The name comes from the answer: only the characters a charset name has, so that it
    // cannot lead the look-up to another registry key.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9._:+-]{1,64}$"));
    if (!plainName.match(QString::fromLatin1(charsetName)).hasMatch()) return 0;
    QString name = QString::fromLatin1(charsetName);
    UINT codePage = 0;
    // An alias names another entry; a few steps at most.
    for (int step = 0; step < 4 && codePage == 0 && !name.isEmpty(); ++step) {
        const std::wstring key =
            (QStringLiteral("MIME\\Database\\Charset\\") + name).toStdWString();
        DWORD value = 0;
        DWORD size = sizeof value;
        if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"InternetEncoding", RRF_RT_REG_DWORD,
                         nullptr, &value, &size) == ERROR_SUCCESS) {
            codePage = value;
            break;
        }
        wchar_t alias[128];
        DWORD aliasSize = sizeof alias;
        if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"AliasForCharset", RRF_RT_REG_SZ, nullptr,
                         alias, &aliasSize) != ERROR_SUCCESS)
            break;
        name = QString::fromWCharArray(alias);
    }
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
