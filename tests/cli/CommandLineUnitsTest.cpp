// The pieces of velmora-cli's command line: durations, options, the URL check, the hosts
// file read as a stream, secret files, values shown on a terminal.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>

#include "Duration.h"
#include "HostUrl.h"
#include "HostsFile.h"
#include "ModuleAddress.h"
#include "Options.h"
#include "SecretFile.h"
#include "ShownValue.h"
#include "TextFileDecoding.h"
#include "WindowsCommandLine.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

using namespace velmora::cli;

namespace {

QString write(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

}  // namespace

TEST(Duration, AgesAsMonitoringPluginsWriteThem) {
    struct Row {
        const char* text;
        std::optional<qint64> seconds;
    };
    const Row rows[] = {
        {"0", 0},
        {"90", 90},
        {"90s", 90},
        {"15m", 900},
        {"24h", 86400},
        {"3d", 259200},
        {"", {}},
        {"h", {}},
        {"-5", {}},
        {"+5", {}},
        {"1.5h", 5400},
        {"1d12h", 129600},
        {"1h30m15s", 5415},
        {"90m", 5400},
        {"5M", 300},
        {"24H", 86400},
        {"2D", 172800},
        {"0.5m", 30},
        {"1.000001s", 1},    // rounded to whole seconds
        {"0.0000001s", {}},  // beyond a millionth
        {"1h30", {}},        // a bare number after a unit: minutes or seconds?
        {"h", {}},
        {"1.h", {}},
        {".5h", {}},
        {"1..5h", {}},
        {"1hh", {}},
        {"5 m", {}},
        {" 5", {}},
        {"5w", {}},
        {"5x", {}},
        {"5м", {}},                // Cyrillic
        {"36600d", 3162240000LL},  // 100 years of 366 days: the bound itself
        {"36601d", {}},
        {"36599d24h", 3162240000LL},
        {"36599d25h", {}},
        {"999999999999999999d", {}},
        {"99999999999999999999", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseDuration(QString::fromUtf8(row.text)), row.seconds);
    }
}

TEST(ModuleAddress, HostAndPortMadeAUrlOrRefusedWithTheReason) {
    struct Row {
        const char* host;
        std::optional<qint64> port;
        const char* url;  // nullptr: refused
    };
    const Row rows[] = {
        {"192.168.1.10", {}, "http://192.168.1.10:5995"},
        {"192.168.1.10", 8080, "http://192.168.1.10:8080"},
        {"shop-017.example.net", {}, "http://shop-017.example.net:5995"},
        {"localhost", 1, "http://localhost:1"},
        {"::1", {}, "http://[::1]:5995"},
        {"[::1]", 6000, "http://[::1]:6000"},
        {"2001:db8::17", {}, "http://[2001:db8::17]:5995"},
        {"::ffff:127.0.0.1", {}, "http://[::ffff:127.0.0.1]:5995"},
        {"fe80::1%eth0", {}, "http://[fe80::1%25eth0]:5995"},
        // A URL stays as written, its own port with it.
        {"http://127.0.0.1:5995", {}, "http://127.0.0.1:5995"},
        {"https://[::1]:6000/", {}, "https://[::1]:6000/"},
        {"http://127.0.0.1:5995", 5995, nullptr},
        {"", {}, nullptr},
        {"127.0.0.1:5995", {}, nullptr},  // the port belongs in -p
        {"[::1]:5995", {}, nullptr},
        {"[::1", {}, nullptr},
        {"[shop]", {}, nullptr},
        {"::g", {}, nullptr},
        {"fe80::1%eth0/x", {}, nullptr},
        // Nothing that would add a user, a path, a query or another host to the URL.
        {"user@shop", {}, nullptr},
        {"shop/api", {}, nullptr},
        {"shop?x", {}, nullptr},
        {"shop#x", {}, nullptr},
        {"shop 2", {}, nullptr},
        {"-w", {}, nullptr},  // an option in place of an empty host macro
        {"магазин.рф", {}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        const ModuleAddress a = moduleAddress(QString::fromUtf8(row.host), row.port, 5995);
        EXPECT_NE(a.url.isEmpty(), a.problem.isEmpty());
        if (row.url) {
            EXPECT_EQ(a.url, QString::fromUtf8(row.url));
            EXPECT_EQ(urlProblem(a.url), std::nullopt) << a.url.toStdString();
        } else {
            EXPECT_TRUE(a.url.isEmpty()) << a.url.toStdString();
        }
    }
}

// The command line a Windows service is registered with: every argument comes back as it was
// (on Windows also through the system's own parsing).
TEST(WindowsCommandLine, EachArgumentComesBackWhole) {
    struct Row {
        QString argument, quoted;
    };
    const Row rows[] = {
        {"serve", "serve"},
        {"C:\\Program Files\\Velmora\\velmora-cli.exe",
         "\"C:\\Program Files\\Velmora\\velmora-cli.exe\""},
        {"C:\\Магазины\\список ЛМ.txt", "\"C:\\Магазины\\список ЛМ.txt\""},
        {"C:\\no-blanks\\", "C:\\no-blanks\\"},
        // A trailing backslash would otherwise escape the closing quote.
        {"C:\\with blanks\\", "\"C:\\with blanks\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"", "\"\""},
        {"tab\there", "\"tab\there\""},
    };
    QStringList arguments;
    for (const Row& row : rows) {
        EXPECT_EQ(windowsCommandLine({row.argument}), row.quoted) << row.argument.toStdString();
        arguments << row.argument;
    }
#ifdef _WIN32
    const QString line = windowsCommandLine(arguments);
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(reinterpret_cast<LPCWSTR>(line.utf16()), &count);
    ASSERT_NE(parsed, nullptr);
    QStringList back;
    for (int i = 0; i < count; ++i) back << QString::fromWCharArray(parsed[i]);
    LocalFree(parsed);
    EXPECT_EQ(back, arguments) << line.toStdString();
#endif
}

TEST(Duration, AgeInPlainWords) {
    EXPECT_EQ(ageText(0), QStringLiteral("0 с"));
    EXPECT_EQ(ageText(59), QStringLiteral("59 с"));
    EXPECT_EQ(ageText(60), QStringLiteral("1 мин"));
    EXPECT_EQ(ageText(3599), QStringLiteral("59 мин"));
    EXPECT_EQ(ageText(3600), QStringLiteral("1 ч"));
    EXPECT_EQ(ageText(3 * 3600 + 20 * 60 + 5), QStringLiteral("3 ч 20 мин"));
    EXPECT_EQ(ageText(86400), QStringLiteral("1 дн"));
    EXPECT_EQ(ageText(2 * 86400 + 4 * 3600 + 59), QStringLiteral("2 дн 4 ч"));
    EXPECT_EQ(ageText(-5), QStringLiteral("0 с"));
}

TEST(Options, ValuesFlagsAndWhatIsRefused) {
    const QList<KnownOption> known{{{QStringLiteral("-t"), QStringLiteral("--timeout")}, true},
                                   {{QStringLiteral("--json")}}};
    const Options parsed(
        known, {QStringLiteral("a"), QStringLiteral("--timeout=7"), QStringLiteral("--json"),
                QStringLiteral("-"), QStringLiteral("--"), QStringLiteral("--json")});
    EXPECT_EQ(parsed.value(QStringLiteral("-t")), QStringLiteral("7"));
    EXPECT_TRUE(parsed.has(QStringLiteral("--json")));
    EXPECT_EQ(parsed.positional(),
              (QStringList{QStringLiteral("a"), QStringLiteral("-"), QStringLiteral("--json")}));
    // A value is the next argument whatever it looks like: "-" is standard input.
    EXPECT_EQ(
        Options(known, {QStringLiteral("-t"), QStringLiteral("-5")}).value(QStringLiteral("-t")),
        QStringLiteral("-5"));

    struct Row {
        const char* name;
        QStringList arguments;
        const char* message;
    };
    const Row rows[] = {
        {"unknown", {QStringLiteral("--jsn")}, "неизвестный ключ «--jsn»."},
        {"missing value", {QStringLiteral("-t")}, "после ключа «-t» не указано значение."},
        {"twice",
         {QStringLiteral("-t"), QStringLiteral("1"), QStringLiteral("--timeout=2")},
         "ключ «--timeout» указан дважды."},
        {"flag with a value",
         {QStringLiteral("--json=yes")},
         "ключ «--json» не принимает значения."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            Options(known, row.arguments);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.text(), QString::fromUtf8(row.message));
        }
    }
    const Options numbers(known, {QStringLiteral("-t"), QStringLiteral("0")});
    EXPECT_THROW(numbers.number(QStringLiteral("-t"), 1, 180, 10), UsageError);
    EXPECT_EQ(Options(known, {}).number(QStringLiteral("-t"), 1, 180, 10), 10);
}

TEST(HostUrl, OnlyHttpAndHttpsWithTheWindowsWords) {
    EXPECT_EQ(urlProblem(QStringLiteral("http://127.0.0.1:5995")), std::nullopt);
    EXPECT_EQ(urlProblem(QStringLiteral("HTTPS://lm.example:443")), std::nullopt);
    struct Row {
        const char* url;
        const char* starts;
    };
    const Row rows[] = {
        {"", "Не указан хост."},
        {"ftp://127.0.0.1/", "Адрес ЛМ должен начинаться с http:// (или https://)."},
        {"file:///etc/passwd", "Адрес ЛМ должен начинаться с http:// (или https://)."},
        // The window's hint: the admin's own host with http:// in front.
        {"lm-kassa1:5995",
         "В адресе ЛМ не хватает http://. Укажите адрес в виде http://адрес:порт, например "
         "http://lm-kassa1:5995."},
        {"http://user:secret@127.0.0.1:5995", "В адресе ЛМ не должно быть имени пользователя"},
        {"http://127.0.0.1:5995 /x", "Адрес ЛМ записан с ошибкой."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const std::optional<QString> problem = urlProblem(QString::fromUtf8(row.url));
        ASSERT_TRUE(problem.has_value());
        EXPECT_TRUE(problem->startsWith(QString::fromUtf8(row.starts))) << problem->toStdString();
        // A terminal's text: no invisible joiners inside the address, no CR.
        EXPECT_FALSE(problem->contains(QChar(0x2060)));
        EXPECT_FALSE(problem->contains(u'\r'));
        EXPECT_FALSE(problem->contains(QStringLiteral("secret")));
    }
}

// A module's address is scheme, host and port: anything after it would redirect the module's
// own path (a "?" or "#" neutralises what is appended), and a NUL would cut the text libcurl
// reads after it was checked.
TEST(HostUrl, OnlySchemeHostAndPortWithAnOptionalSlash) {
    for (const char* good : {"http://127.0.0.1:5995/", "https://lm.example/", "http://[::1]:5995",
                             "http://[::1]:5995/", "http://lm-kassa1"}) {
        SCOPED_TRACE(good);
        EXPECT_EQ(urlProblem(QString::fromUtf8(good)), std::nullopt);
    }
    struct Row {
        QString url;
        const char* says;
    };
    const Row rows[] = {
        {QStringLiteral("http://127.0.0.1:8080/admin/delete?id=7#"), "пути"},
        {QStringLiteral("http://127.0.0.1:8080/api/v2/status"), "пути"},
        {QStringLiteral("http://127.0.0.1:8080//"), "пути"},
        {QStringLiteral("http://127.0.0.1:8080?x="), "параметров запроса (после «?»)"},
        {QStringLiteral("http://127.0.0.1:8080/?x=1#y"), "параметров запроса (после «?»)"},
        {QStringLiteral("http://127.0.0.1:8080#"), "фрагмента (после «#»)"},
        {QStringLiteral("http://127.0.0.1:8080/#?x"), "фрагмента (после «#»)"},
        {QStringLiteral("http://127.0.0.1:8080") + QChar(0) + QStringLiteral("/admin"),
         "управляющий символ U+0000"},
        {QStringLiteral("http://127.0.0.1\x01:8080"), "управляющий символ U+0001"},
        {QStringLiteral("http://127.0.0.1:8080\x7F"), "управляющий символ U+007F"},
        {QStringLiteral("http://lm") + QChar(0x85) + QStringLiteral(".example"),
         "управляющий символ U+0085"},
        {QStringLiteral("http://u@127.0.0.1:8080"), "имени пользователя"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url.toStdString());
        const std::optional<QString> problem = urlProblem(row.url);
        ASSERT_TRUE(problem.has_value());
        EXPECT_TRUE(problem->contains(QString::fromUtf8(row.says))) << problem->toStdString();
        EXPECT_TRUE(problem->startsWith(QStringLiteral("В адресе ЛМ ")));
        // The way out is named: the address without what was refused.
        if (row.url.startsWith(QStringLiteral("http://127.0.0.1:8080")) &&
            !problem->contains(QStringLiteral("управляющий"))) {
            EXPECT_TRUE(problem->endsWith(QStringLiteral("в виде http://127.0.0.1:8080.")))
                << problem->toStdString();
        }
    }
    EXPECT_EQ(moduleBase(QStringLiteral("http://h:1/")), QStringLiteral("http://h:1"));
    EXPECT_EQ(moduleBase(QStringLiteral("http://h:1")), QStringLiteral("http://h:1"));
}

TEST(HostsFile, LinesCommentsAndBadLinesWithTheirNumbers) {
    QTemporaryDir dir;
    const QString path = write(dir, QStringLiteral("hosts"),
                               "\xEF\xBB\xBFhttp://127.0.0.1:1\r\n"
                               "\n"
                               "   # a comment\n"
                               "#http://127.0.0.1:2\n"
                               "  http://127.0.0.1:3  \n"
                               "ftp://127.0.0.1:4\n"
                               "127.0.0.1:5\n"
                               "http://127.0.0.1:7 # shop 7\n"
                               "http://127.0.0.1:8/\t# shop 8, a slash and a tab\n"
                               "http://127.0.0.1:9#9\n"
                               "https://127.0.0.1:6");  // no line end at the end
    QString error;
    const std::unique_ptr<HostsFile> hosts = HostsFile::open(path, &error);
    ASSERT_TRUE(hosts) << error.toStdString();
    std::vector<std::pair<qint64, QString>> good, bad;
    while (const std::optional<HostsEntry> entry = hosts->next())
        (entry->problem ? bad : good).emplace_back(entry->line, entry->url);
    EXPECT_EQ(good, (std::vector<std::pair<qint64, QString>>{
                        {1, QStringLiteral("http://127.0.0.1:1")},
                        {5, QStringLiteral("http://127.0.0.1:3")},
                        {8, QStringLiteral("http://127.0.0.1:7")},
                        {9, QStringLiteral("http://127.0.0.1:8/")},
                        {11, QStringLiteral("https://127.0.0.1:6")}}));
    // A "#" without a blank before it is part of the address, and refused there.
    EXPECT_EQ(bad, (std::vector<std::pair<qint64, QString>>{
                       {6, QStringLiteral("ftp://127.0.0.1:4")},
                       {7, QStringLiteral("127.0.0.1:5")},
                       {10, QStringLiteral("http://127.0.0.1:9#9")}}));
    EXPECT_TRUE(hosts->readError().isEmpty());
}

TEST(HostsFile, AHugeLineIsReportedWithoutBeingHeldAndTheNextIsRead) {
    QTemporaryDir dir;
    QByteArray bytes = "http://127.0.0.1:1\n";
    bytes += QByteArray(kMaxHostsSkipBytes, 'a') + "\n";      // the longest line still skipped
    bytes += QByteArray(kMaxHostsLineBytes - 1, 'b') + "\n";  // long, but within the bound
    bytes += "http://127.0.0.1:4\n";
    bytes += QByteArray(kMaxHostsLineBytes + 10, 'c');  // too long, and the file's end
    const QString path = write(dir, QStringLiteral("hosts"), bytes);
    QString error;
    const std::unique_ptr<HostsFile> hosts = HostsFile::open(path, &error);
    ASSERT_TRUE(hosts);
    std::vector<qint64> lines;
    std::vector<bool> tooLong;
    while (const std::optional<HostsEntry> entry = hosts->next()) {
        lines.push_back(entry->line);
        tooLong.push_back(entry->problem && entry->problem->contains(QStringLiteral("длиннее")));
    }
    EXPECT_EQ(lines, (std::vector<qint64>{1, 2, 3, 4, 5}));
    EXPECT_EQ(tooLong, (std::vector<bool>{false, true, false, false, true}));
}

// A device or an endless stream is no list: refused at once, or after a bounded read, never
// read for ever.
TEST(HostsFile, EndlessInputIsRefusedPromptly) {
    QTemporaryDir dir;
    QString error;
    const QString device = QStringLiteral("/dev/zero");
    if (QFile::exists(device)) {
        EXPECT_FALSE(HostsFile::open(device, &error));
        EXPECT_EQ(error, QStringLiteral("«/dev/zero» — устройство, а не файл списка ЛМ."));
    }
    // What a pipe from /dev/zero gives: no line end, ever (here a file past the bound).
    const QString endless =
        write(dir, QStringLiteral("endless"),
              "http://127.0.0.1:1\n" + QByteArray(kMaxHostsSkipBytes + 200'000, '\0'));
    const std::unique_ptr<HostsFile> hosts = HostsFile::open(endless, &error);
    ASSERT_TRUE(hosts) << error.toStdString();
    std::vector<qint64> lines;
    while (const std::optional<HostsEntry> entry = hosts->next()) lines.push_back(entry->line);
    EXPECT_EQ(lines, std::vector<qint64>{1});
    EXPECT_TRUE(hosts->readError().contains(
        QStringLiteral("остановлено: в строке 2 больше 1048576 байт без конца строки")))
        << hosts->readError().toStdString();
}

TEST(HostsFile, WhatCannotBeOpenedIsSaidInOneLine) {
    QTemporaryDir dir;
    QString error;
    EXPECT_FALSE(HostsFile::open(dir.filePath(QStringLiteral("none")), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("файл списка ЛМ «"))) << error.toStdString();
    EXPECT_TRUE(error.endsWith(QStringLiteral("» не найден.")));
    EXPECT_FALSE(HostsFile::open(dir.path(), &error));
    EXPECT_TRUE(error.endsWith(QStringLiteral("» — папка, а не файл списка ЛМ.")))
        << error.toStdString();
}

TEST(SecretFile, OneLineAndWhatIsRefused) {
    QTemporaryDir dir;
    struct Row {
        const char* name;
        QByteArray bytes;
        std::optional<QString> value;
        const char* error;
    };
    const Row rows[] = {
        {"line end dropped", "tok en\n", QStringLiteral("tok en"), ""},
        {"CR LF dropped", "pass\r\n", QStringLiteral("pass"), ""},
        {"no line end", "pass", QStringLiteral("pass"), ""},
        // Blanks around stay: the command trims them as the window's edits are trimmed.
        {"blanks kept", "  p a s s  \n", QStringLiteral("  p a s s  "), ""},
        {"byte-order mark dropped", "\xEF\xBB\xBFпароль\n", QStringLiteral("пароль"), ""},
        {"ANSI code page where not UTF-8", "\xEF\xF0\xEE\xF4\n", QStringLiteral("проф"), ""},
        {"empty", "", std::nullopt, "» пуст."},
        {"a line end alone", "\n", std::nullopt, "» пуст."},
        {"two lines", "one\ntwo\n", std::nullopt, "» больше одной строки, а нужна одна."},
        {"too large", QByteArray(kMaxSecretFileBytes + 1, 'x'), std::nullopt,
         "» больше 64 КиБ: это не файл токена."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = write(dir, QStringLiteral("secret"), row.bytes);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        const SecretRead read = readSecretFile(path, kToken);
        EXPECT_EQ(read.value, row.value);
        if (row.value) {
            EXPECT_TRUE(read.error.isEmpty()) << read.error.toStdString();
        } else {
            EXPECT_TRUE(read.error.endsWith(QString::fromUtf8(row.error)))
                << read.error.toStdString();
        }
        EXPECT_TRUE(read.warning.isEmpty());
        // The message names the file, never what is in it.
        EXPECT_FALSE(read.error.contains(QStringLiteral("two")));
    }
    EXPECT_TRUE(readSecretFile(dir.filePath(QStringLiteral("none")), kPassword)
                    .error.endsWith(QStringLiteral("» не найден.")));
    EXPECT_TRUE(readSecretFile(dir.path(), kPassword)
                    .error.endsWith(QStringLiteral("» — папка, а не файл пароля.")));
}

TEST(SecretFile, OpenToOthersGetsAWarningLikeSsh) {
    QTemporaryDir dir;
    const QString path = write(dir, QStringLiteral("password"), "secret-value\n");
    QFile::setPermissions(
        path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    const SecretRead read = readSecretFile(path, kPassword);
    EXPECT_EQ(read.value, QStringLiteral("secret-value"));
#ifdef _WIN32
    EXPECT_TRUE(read.warning.isEmpty());  // an ACL, not mode bits
#else
    EXPECT_TRUE(read.warning.startsWith(QStringLiteral("Внимание: файл пароля «")));
    EXPECT_TRUE(read.warning.contains(QStringLiteral("(права 0644)")));
    EXPECT_TRUE(read.warning.contains(QStringLiteral("chmod 600 ")));
    EXPECT_FALSE(read.warning.contains(QStringLiteral("secret-value")));
#endif
}

// Files as Windows editors save them: Notepad offers ANSI, UTF-8, UTF-8 with BOM, UTF-16 LE
// and UTF-16 BE (both with a mark); PowerShell 5.1's Out-File and ">" write UTF-16 LE with a
// mark; all of them end lines with CR LF. Lines hold Cyrillic and a character beyond the BMP.
struct EditorFile {
    const char* name;
    QStringConverter::Encoding encoding;  // System: the ANSI code page (Windows-1251 here)
    QByteArray mark;
};

const EditorFile kEditorFiles[] = {
    {"Notepad ANSI", QStringConverter::System, ""},
    {"Notepad UTF-8", QStringConverter::Utf8, ""},
    {"Notepad UTF-8 with BOM", QStringConverter::Utf8, "\xEF\xBB\xBF"},
    {"Notepad UTF-16 LE / Out-File", QStringConverter::Utf16LE, "\xFF\xFE"},
    {"Notepad UTF-16 BE", QStringConverter::Utf16BE, "\xFE\xFF"},
};

QByteArray editorBytes(const EditorFile& file, const QString& text) {
    if (file.encoding == QStringConverter::System) {
        QByteArray bytes;  // Windows-1251 by hand: the test's locale is not the shop's
        for (const QChar c : text)
            bytes += c.unicode() >= 0x0430 && c.unicode() <= 0x044F
                         ? char(0xE0 + (c.unicode() - 0x0430))
                         : c.toLatin1();
        return bytes;
    }
    QStringEncoder encoder(file.encoding);
    return file.mark + QByteArray(encoder(text));
}

TEST(TextFileDecoding, EditorsFilesReadRight) {
    QTemporaryDir dir;
    for (const EditorFile& file : kEditorFiles) {
        SCOPED_TRACE(file.name);
        const bool ansi = file.encoding == QStringConverter::System;
        const QString secret =
            ansi ? QStringLiteral("пароль-P1") : QStringLiteral("пароль-P1 \U0001F511");
        for (const char* end : {"\r\n", ""}) {
            const QString path = write(dir, QStringLiteral("secret"),
                                       editorBytes(file, secret + QString::fromLatin1(end)));
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
            const SecretRead read = readSecretFile(path, kPassword);
            EXPECT_EQ(read.value, secret) << read.error.toStdString();
        }
        const QString two =
            write(dir, QStringLiteral("two"), editorBytes(file, QStringLiteral("один\r\nдва\r\n")));
        QFile::setPermissions(two, QFile::ReadOwner | QFile::WriteOwner);
        EXPECT_TRUE(readSecretFile(two, kToken)
                        .error.endsWith(QStringLiteral("» больше одной строки, а нужна одна.")));

        // A hosts file big enough to be read in several pieces, so that characters are cut
        // by the pieces' ends.
        QString list = QStringLiteral("# ЛМ магазинов\r\n");
        const QString comment = ansi ? QStringLiteral("# ряд") : QStringLiteral("# ряд \U0001F3EA");
        for (int i = 0; i < 3000; ++i)
            list += QStringLiteral("http://127.0.0.1:%1/\r\n%2 %1\r\n").arg(1000 + i).arg(comment);
        list += QStringLiteral("магазин-1\r\nhttp://127.0.0.1:9/");
        const QString hostsPath = write(dir, QStringLiteral("hosts"), editorBytes(file, list));
        QString error;
        const std::unique_ptr<HostsFile> hosts = HostsFile::open(hostsPath, &error);
        ASSERT_TRUE(hosts) << error.toStdString();
        std::vector<QString> urls;
        std::vector<qint64> bad;
        while (const std::optional<HostsEntry> entry = hosts->next()) {
            if (entry->problem)
                bad.push_back(entry->line);
            else
                urls.push_back(entry->url);
        }
        EXPECT_TRUE(hosts->readError().isEmpty()) << hosts->readError().toStdString();
        ASSERT_EQ(urls.size(), 3001u);
        EXPECT_EQ(urls.front(), QStringLiteral("http://127.0.0.1:1000/"));
        EXPECT_EQ(urls[2999], QStringLiteral("http://127.0.0.1:3999/"));
        EXPECT_EQ(urls.back(), QStringLiteral("http://127.0.0.1:9/"));
        EXPECT_EQ(bad, std::vector<qint64>{6002});
    }
}

TEST(TextFileDecoding, AMarkedFileThatIsNotCleanIsRefusedAndNamesItsEncoding) {
    QTemporaryDir dir;
    struct Row {
        const char* name;
        QByteArray bytes;
        const char* encoding;
    };
    const Row rows[] = {
        {"UTF-16 LE cut in a character", QByteArray("\xFF\xFEt\0o\0k", 7), "UTF-16 LE"},
        {"UTF-16 LE lone high surrogate", QByteArray("\xFF\xFEt\0\x3D\xD8o\0", 8), "UTF-16 LE"},
        {"UTF-16 BE lone low surrogate", QByteArray("\xFE\xFF\0t\xDC\x00\0o", 8), "UTF-16 BE"},
        {"UTF-16 LE ends in a high surrogate", QByteArray("\xFF\xFEt\0\x3D\xD8", 6), "UTF-16 LE"},
        {"UTF-8 with BOM and ANSI bytes", "\xEF\xBB\xBF\xEF\xF0\xEE\xF4", "UTF-8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = write(dir, QStringLiteral("file"), row.bytes);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        const SecretRead read = readSecretFile(path, kToken);
        EXPECT_FALSE(read.value);
        EXPECT_TRUE(read.error.contains(
            QStringLiteral("помечен как текст в %1, но не читается").arg(row.encoding)))
            << read.error.toStdString();
        QString error;
        EXPECT_FALSE(HostsFile::open(path, &error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(row.encoding))) << error.toStdString();
        // Fed a byte at a time, the decoder finds the same fault.
        TextFileDecoder decoder;
        for (const char byte : row.bytes) decoder.feed(QByteArrayView(&byte, 1));
        decoder.finish();
        EXPECT_FALSE(decoder.clean());
    }
    // UTF-16 without a mark (some tools write it) is not taken for a secret.
    const QString bare = write(dir, QStringLiteral("bare"), QByteArray("t\0o\0k\0", 6));
    QFile::setPermissions(bare, QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_TRUE(readSecretFile(bare, kToken).error.contains(QStringLiteral("нулевые байты")));
}

TEST(TextFileDecoding, PiecesOfAnySizeGiveTheSameText) {
    const QString text = QStringLiteral("http://пример.рф/\r\n# \U0001F3EA ряд\r\n\uFEFFконец");
    for (const EditorFile& file : kEditorFiles) {
        if (file.encoding == QStringConverter::System) continue;
        SCOPED_TRACE(file.name);
        const QByteArray bytes = editorBytes(file, text);
        for (const qsizetype piece : {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(5)}) {
            TextFileDecoder decoder;
            QByteArray utf8;
            for (qsizetype at = 0; at < bytes.size(); at += piece)
                utf8 += decoder.feed(
                    QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
            utf8 += decoder.finish();
            EXPECT_TRUE(decoder.clean());
            EXPECT_EQ(QString::fromUtf8(utf8), text);
        }
    }
}

TEST(ShownValue, ControlCharactersNeverReachTheTerminal) {
    EXPECT_EQ(shownValue(QStringLiteral("1.0\x1b[2J\r\nx\x7f\u0085")),
              QStringLiteral("1.0\uFFFD[2J\uFFFD\uFFFDx\uFFFD\uFFFD"));
    // A row that reads as something else: a bidi override, a line separator.
    EXPECT_EQ(shownValue(QString::fromUtf16(u"ready\u202Eydaer\u2028x")),
              QString::fromUtf16(u"ready\uFFFDydaer\uFFFDx"));
    EXPECT_EQ(shownValue(QString(5000, u'v')).size(), 1025);  // the report's cap, then "…"
    EXPECT_EQ(oneLine(QStringLiteral("first   \nsecond\n\nthird   ")),
              QStringLiteral("first second third"));
}
