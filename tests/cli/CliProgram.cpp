// The real velmora-cli, run from outside as a shell, a script or a monitoring system runs it:
// against the loopback peer (exact bytes, any answer) and the simulator (one module, a fleet).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUrl>
#include <chrono>
#include <csignal>
#include <cstring>

#include "ClosedPort.h"
#include "HttpClient.h"
#include "LoopbackPeer.h"
#include "ScriptedDialogs.h"
#include "SettingsCommands.h"

using velmora::test::closedLoopbackUrl;
using velmora::test::LoopbackPeer;

namespace {

struct Result {
    int code = -1;
    QString out, err;
    QStringList errLines() const { return err.split(u'\n', Qt::SkipEmptyParts); }
    QStringList outLines() const { return out.split(u'\n', Qt::SkipEmptyParts); }
};

// Standard input is a pipe, never a terminal: what a script or cron gives the program.
Result cli(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(QStringLiteral(VELMORA_CLI_PROGRAM), arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    process.write(input);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(60000)) << arguments.join(u' ').toStdString();
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

bool hasCyrillic(const QString& text) {
    return text.contains(QRegularExpression(QStringLiteral("[А-Яа-яЁё]")));
}

// velmora-lm-sim on ephemeral loopback ports: one module, or a fleet with its hosts file and
// its manifest (what each module answers at the start).
class Simulator {
  public:
    explicit Simulator(const QStringList& arguments) {
        hosts_ = dir_.filePath(QStringLiteral("hosts.txt"));
        manifest_ = dir_.filePath(QStringLiteral("manifest.jsonl"));
        QStringList all = arguments;
        all << QStringLiteral("--profile") << QStringLiteral("sim-profile")
            << QStringLiteral("--password") << QStringLiteral("sim-password")
            << QStringLiteral("--init-seconds") << QStringLiteral("3600");
        if (arguments.contains(QStringLiteral("--fleet"))) {
            all << QStringLiteral("--fleet-hosts") << hosts_ << QStringLiteral("--fleet-manifest")
                << manifest_ << QStringLiteral("--listen") << QStringLiteral("127.0.0.1:0");
        } else if (!arguments.contains(QStringLiteral("--listen"))) {
            all << QStringLiteral("--listen") << QStringLiteral("127.0.0.1:0");
        }
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(VELMORA_SIM_PROGRAM), all);
        QByteArray out;
        while (!out.contains("state:") && process_.waitForReadyRead(10000))
            out += process_.readAllStandardOutput();
        const QRegularExpressionMatch m =
            QRegularExpression(
                QStringLiteral("listening on (?:\\d+ addresses, )?(http://[^\\s,]+)"))
                .match(QString::fromUtf8(out));
        if (m.hasMatch()) url_ = m.captured(1);
    }
    ~Simulator() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    bool started() const { return !url_.isEmpty(); }
    QString url() const { return url_; }
    QString hostsFile() const { return hosts_; }
    QList<QJsonObject> manifest() const {
        QList<QJsonObject> modules;
        QFile file(manifest_);
        if (!file.open(QIODevice::ReadOnly)) return modules;
        while (!file.atEnd()) modules << QJsonDocument::fromJson(file.readLine()).object();
        return modules;
    }

  private:
    QTemporaryDir dir_;
    QString hosts_, manifest_, url_;
    QProcess process_;
};

QString write(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes,
              QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    file.setPermissions(permissions);
    return path;
}

// The window's texts as a terminal shows them: the lines of its boxes as lines.
QString plain(const char* windowText) {
    return QString::fromUtf8(windowText).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// check from outside: one row for each exit code (the verdict's every row: CheckVerdictTest).

struct CheckRow {
    const char* name;
    QByteArray status;                 // the status member's JSON, empty: no status object at all
    std::optional<qint64> ageSeconds;  // of lastSync; nothing: no lastSync member
    QStringList options;
    int exitCode;
    const char* line;  // the output's line, up to " | " (a regular expression)
    bool ageInPerformance;
};

void PrintTo(const CheckRow& row, std::ostream* os) { *os << row.name; }

class CheckStates : public testing::TestWithParam<CheckRow> {};

TEST_P(CheckStates, OneLineAndTheExitCode) {
    const CheckRow& row = GetParam();
    LoopbackPeer peer;
    if (row.status.isEmpty()) {
        peer.enqueue(LoopbackPeer::http(404, "Not Found", "<html>no</html>", "text/html"));
    } else {
        QByteArray body = "{\"version\":\"2.1.0\",\"status\":" + row.status + ",\"inn\":\"7700\"";
        if (row.ageSeconds)
            body += ",\"lastSync\":" + QByteArray::number(QDateTime::currentMSecsSinceEpoch() -
                                                          *row.ageSeconds * 1000);
        peer.enqueue(LoopbackPeer::json200(body + "}"));
    }
    const Result run =
        cli(QStringList{QStringLiteral("check"), QStringLiteral("-H"), peer.url()} + row.options);
    EXPECT_EQ(run.code, row.exitCode) << run.out.toStdString();
    ASSERT_EQ(run.outLines().size(), 1) << run.out.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    const QString line = run.outLines().front();
    const QStringList parts = line.split(QStringLiteral(" | "));
    ASSERT_EQ(parts.size(), 2) << line.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1$").arg(QString::fromUtf8(row.line)))
                    .match(parts[0])
                    .hasMatch())
        << line.toStdString();
    // The guidelines' syntax: 'label'=value[UOM];[warn];[crit];[min];[max]
    const QString performance = parts[1];
    EXPECT_TRUE(QRegularExpression(QStringLiteral("(^| )time=\\d+\\.\\d{3}s;;;0;$"))
                    .match(performance)
                    .hasMatch())
        << performance.toStdString();
    const QRegularExpressionMatch age =
        QRegularExpression(QStringLiteral("^last_sync_age=(\\d+)s;(\\d+);(\\d+);0; "))
            .match(performance);
    EXPECT_EQ(age.hasMatch(), row.ageInPerformance) << performance.toStdString();
    if (age.hasMatch()) {
        EXPECT_NEAR(age.captured(1).toLongLong(), *row.ageSeconds, 5);
    }
}

const qint64 kHour = 3600;

INSTANTIATE_TEST_SUITE_P(
    Cli, CheckStates,
    testing::Values(CheckRow{"ready_fresh",
                             "\"ready\"",
                             120,
                             {},
                             0,
                             "LM OK - ready, версия 2\\.1\\.0, синхронизация 2 мин назад",
                             true},
                    CheckRow{"ready_older_than_w",
                             "\"ready\"",
                             25 * kHour,
                             {},
                             1,
                             "LM WARNING - ready, версия 2\\.1\\.0, синхронизация 1 дн 1 ч назад "
                             "\\(порог 1 дн\\)",
                             true},
                    CheckRow{"sync_error_older_than_c",
                             "\"sync_error\"",
                             80 * kHour,
                             {},
                             2,
                             "LM CRITICAL - sync_error, .*: ошибка синхронизации",
                             true},
                    CheckRow{"not_a_status_object",
                             "",
                             std::nullopt,
                             {},
                             3,
                             "LM UNKNOWN - Некорректный ответ сервера",
                             false}),
    [](const testing::TestParamInfo<CheckRow>& info) { return std::string(info.param.name); });

TEST(Cli, CheckOfAModuleThatCannotBeReachedOrNeverAnswers) {
    const QString refused = closedLoopbackUrl();
    Result run = cli({QStringLiteral("check"), QStringLiteral("-H"), refused});
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.out.startsWith(
        QStringLiteral("LM CRITICAL - Не удалось подключиться к ЛМ по адресу %1. Проверьте, что "
                       "ЛМ запущен и что адрес и порт указаны верно. | time=")
            .arg(refused)))
        << run.out.toStdString();

    LoopbackPeer silent;
    silent.enqueue({.bytes = {}, .hang = true});
    run = cli({QStringLiteral("check"), QStringLiteral("-H"), silent.url(), QStringLiteral("-t"),
               QStringLiteral("1")});
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(
        run.out.startsWith(QStringLiteral("LM CRITICAL - ЛМ по адресу %1 не прислал ответ вовремя.")
                               .arg(silent.url())))
        << run.out.toStdString();
}

TEST(Cli, CheckAgainstTheSimulatorInEachState) {
    const std::pair<const char*, int> states[] = {{"not_configured", 2},
                                                  {"initialization", 1},
                                                  {"ready", 0},
                                                  {"sync_error", 1},
                                                  {"failure", 2}};
    for (const auto& [state, code] : states) {
        SCOPED_TRACE(state);
        Simulator sim({QStringLiteral("--state"), QString::fromUtf8(state)});
        ASSERT_TRUE(sim.started());
        const Result run = cli({QStringLiteral("check"), QStringLiteral("-H"), sim.url()});
        EXPECT_EQ(run.code, code) << run.out.toStdString();
        EXPECT_TRUE(run.out.startsWith(QStringLiteral("LM ")));
        EXPECT_TRUE(run.out.contains(QStringLiteral(" - %1, версия 1.0.0-sim").arg(state)))
            << run.out.toStdString();
    }
}

// The host as monitoring systems hand it over ($HOSTADDRESS$, $address$) with the port
// apart: an IPv4 address, a name, an IPv6 address with and without brackets; the module's URL
// still accepted. Each reaches the module it names, and only that one.
TEST(Cli, CheckOfAHostAndPort) {
    LoopbackPeer v4;
    v4.setDefaultReply(LoopbackPeer::json200(R"({"status":"failure","version":"4"})"));
    const QString v4Port = QString::number(v4.port());
    Simulator v6({QStringLiteral("--state"), QStringLiteral("ready"), QStringLiteral("--listen"),
                  QStringLiteral("[::1]:0")});
    const QString v6Port = v6.url().section(u':', -1);
    struct Row {
        bool ipv6;
        QStringList arguments;
        int code;
        const char* text;
    };
    const Row rows[] = {
        {false,
         {QStringLiteral("-H"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), v4Port},
         2,
         "LM CRITICAL - failure, версия 4"},
        {false,
         {QStringLiteral("-H"), QStringLiteral("localhost"), QStringLiteral("--port=") + v4Port},
         2,
         "LM CRITICAL - failure, версия 4"},
        {false, {QStringLiteral("-H"), v4.url()}, 2, "LM CRITICAL - failure, версия 4"},
        {true,
         {QStringLiteral("-H"), QStringLiteral("::1"), QStringLiteral("-p"), v6Port},
         0,
         "LM OK - ready, версия 1.0.0-sim"},
        {true,
         {QStringLiteral("--hostname"), QStringLiteral("[::1]"), QStringLiteral("-p"), v6Port},
         0,
         "LM OK - ready, версия 1.0.0-sim"},
        {true, {QStringLiteral("-H"), v6.url()}, 0, "LM OK - ready, версия 1.0.0-sim"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.join(u' ').toStdString());
        if (row.ipv6 && !v6.started()) continue;  // no IPv6 loopback here
        const Result run = cli(QStringList{QStringLiteral("check")} + row.arguments);
        EXPECT_EQ(run.code, row.code) << run.out.toStdString();
        EXPECT_TRUE(run.out.startsWith(QString::fromUtf8(row.text))) << run.out.toStdString();
    }
    EXPECT_EQ(v4.requestCount(), 3);
    if (!v6.started()) GTEST_SKIP() << "no IPv6 loopback here: only the IPv4 rows ran";
}

// A plugin's version, as the guidelines ask; no module asked.
TEST(Cli, CheckVersion) {
    for (const char* option : {"-V", "--version"}) {
        const Result run = cli({QStringLiteral("check"), QString::fromUtf8(option)});
        EXPECT_EQ(run.code, 0);
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^velmora-cli check \\d+\\.\\d+\\.\\d+\\S*\n$"))
                .match(run.out)
                .hasMatch())
            << run.out.toStdString();
    }
}

// ---------------------------------------------------------------------------------------------
// status: many modules, in different states, silent ones and a refused connection among them.

TEST(Cli, StatusOfAFleetAsJsonLinesInInputOrder) {
    Simulator fleet({QStringLiteral("--fleet"), QStringLiteral("20"),
                     QStringLiteral("--fleet-base"), QStringLiteral("127.61.0.1"),
                     QStringLiteral("--fleet-silent"), QStringLiteral("10"),
                     QStringLiteral("--fleet-seed"), QStringLiteral("7")});
    ASSERT_TRUE(fleet.started());
    const QList<QJsonObject> manifest = fleet.manifest();
    ASSERT_EQ(manifest.size(), 20);
    const QString refused = closedLoopbackUrl();

    const Result run =
        cli({QStringLiteral("status"), QStringLiteral("--json"), QStringLiteral("--timeout"),
             QStringLiteral("2"), refused, QStringLiteral("--hosts"), fleet.hostsFile()});
    EXPECT_EQ(run.code, 2);  // some could not be asked
    const QStringList lines = run.outLines();
    ASSERT_EQ(lines.size(), 21) << run.out.toStdString();

    const QJsonObject first = QJsonDocument::fromJson(lines[0].toUtf8()).object();
    EXPECT_EQ(first.value(QStringLiteral("host")).toString(), refused);
    EXPECT_FALSE(first.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(first.value(QStringLiteral("error"))
                    .toString()
                    .startsWith(QStringLiteral("Не удалось подключиться к ЛМ по адресу ")));

    QSet<QString> states;
    int silent = 0;
    for (int i = 0; i < manifest.size(); ++i) {
        const QJsonObject& expected = manifest[i];
        SCOPED_TRACE(expected.value(QStringLiteral("url")).toString().toStdString());
        const QJsonObject got = QJsonDocument::fromJson(lines[i + 1].toUtf8()).object();
        EXPECT_EQ(got.keys(), (QStringList{"durationMs", "error", "host", "inn", "lastSync",
                                           "lastSyncUtc", "ok", "status", "version"}));
        EXPECT_EQ(got.value(QStringLiteral("host")), expected.value(QStringLiteral("url")));
        if (expected.value(QStringLiteral("silent")).toBool()) {
            ++silent;
            EXPECT_FALSE(got.value(QStringLiteral("ok")).toBool());
            EXPECT_TRUE(got.value(QStringLiteral("status")).isNull());
            EXPECT_TRUE(got.value(QStringLiteral("error"))
                            .toString()
                            .contains(QStringLiteral("не прислал ответ вовремя")));
            continue;
        }
        states << expected.value(QStringLiteral("state")).toString();
        EXPECT_TRUE(got.value(QStringLiteral("ok")).toBool());
        EXPECT_TRUE(got.value(QStringLiteral("error")).isNull());
        EXPECT_EQ(got.value(QStringLiteral("status")), expected.value(QStringLiteral("state")));
        EXPECT_EQ(got.value(QStringLiteral("version")), expected.value(QStringLiteral("version")));
        EXPECT_EQ(got.value(QStringLiteral("inn")), expected.value(QStringLiteral("inn")));
        const QJsonValue lastSync = expected.value(QStringLiteral("lastSync"));
        EXPECT_EQ(got.value(QStringLiteral("lastSync")).toVariant().toLongLong(),
                  lastSync.toVariant().toLongLong());
        if (lastSync.isNull()) {
            EXPECT_TRUE(got.value(QStringLiteral("lastSyncUtc")).isNull());
        } else {
            EXPECT_EQ(got.value(QStringLiteral("lastSyncUtc")).toString(),
                      QDateTime::fromMSecsSinceEpoch(lastSync.toVariant().toLongLong(), Qt::UTC)
                          .toString(Qt::ISODateWithMs));
        }
        EXPECT_GE(got.value(QStringLiteral("durationMs")).toInt(-1), 0);
    }
    EXPECT_EQ(silent, 2);
    EXPECT_EQ(states.size(), 5) << "the fleet spreads its states over the five";
}

TEST(Cli, StatusTableAndExitCodes) {
    Simulator ready({QStringLiteral("--fleet"), QStringLiteral("3"), QStringLiteral("--fleet-base"),
                     QStringLiteral("127.62.0.1"), QStringLiteral("--state"),
                     QStringLiteral("ready")});
    ASSERT_TRUE(ready.started());
    Result run = cli({QStringLiteral("status"), QStringLiteral("--hosts"), ready.hostsFile()});
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    QStringList lines = run.outLines();
    ASSERT_EQ(lines.size(), 4) << run.out.toStdString();
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("^ЛМ +СТАТУС +ВЕРСИЯ +СИНХРОНИЗАЦИЯ \\(UTC\\) +ДАВНОСТЬ +ИНН$"))
                    .match(lines[0])
                    .hasMatch())
        << lines[0].toStdString();
    for (const QString& line : lines.mid(1)) {
        // The report's date (dd.mm.yyyy  hh:nn:ss.zzz) and an age in words.
        EXPECT_TRUE(QRegularExpression(
                        QStringLiteral("^http://127\\.62\\.0\\.\\d:\\d+ +ready +1\\.0\\.0-sim +"
                                       "\\d\\d\\.\\d\\d\\.\\d{4}  \\d\\d:\\d\\d:\\d\\d\\.\\d{3} +"
                                       "\\d+ (с|мин|ч|дн).* +\\d{10}$"))
                        .match(line)
                        .hasMatch())
            << line.toStdString();
    }

    // Another state somewhere: 1; the default module when no URL is given is 127.0.0.1:5995.
    Simulator syncError({QStringLiteral("--state"), QStringLiteral("sync_error")});
    ASSERT_TRUE(syncError.started());
    run = cli(
        {QStringLiteral("status"), syncError.url(), QStringLiteral("--hosts"), ready.hostsFile()});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.outLines().size(), 5);
    EXPECT_TRUE(run.outLines()[1].startsWith(syncError.url()));

    // A failed module's row: the first line of the window's text.
    const QString refused = closedLoopbackUrl();
    run = cli({QStringLiteral("status"), refused});
    EXPECT_EQ(run.code, 2);
    ASSERT_EQ(run.outLines().size(), 2);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1 +Не удалось подключиться к ЛМ по адресу "
                                                  "%1\\. Проверьте, что ЛМ запущен и что адрес и "
                                                  "порт указаны верно\\.$")
                                       .arg(QRegularExpression::escape(refused)))
                    .match(run.outLines()[1])
                    .hasMatch())
        << run.out.toStdString();
}

TEST(Cli, StatusHostsFileWithBadLinesFromStandardInput) {
    LoopbackPeer peer;
    peer.setDefaultReply(LoopbackPeer::json200(R"({"status":"ready"})"));
    const QByteArray hosts = "# shops of the north\n\n" + peer.url().toUtf8() +
                             "\nftp://127.0.0.1/\n127.0.0.1:5995\n" + peer.url().toUtf8() + "\n";
    const Result run = cli({QStringLiteral("status"), QStringLiteral("--json"),
                            QStringLiteral("--hosts"), QStringLiteral("-")},
                           hosts);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.outLines().size(), 2);
    EXPECT_EQ(peer.requestCount(), 2);
    const QStringList err = run.errLines();
    ASSERT_EQ(err.size(), 2) << run.err.toStdString();
    EXPECT_TRUE(err[0].startsWith(
        QStringLiteral("-, строка 4: Адрес ЛМ должен начинаться с http:// (или https://).")))
        << err[0].toStdString();
    EXPECT_TRUE(err[1].startsWith(
        QStringLiteral("-, строка 5: В адресе ЛМ не хватает http://. Укажите адрес в виде "
                       "http://адрес:порт, например http://127.0.0.1:5995.")))
        << err[1].toStdString();
}

// ---------------------------------------------------------------------------------------------
// init: the window's command, its bytes, its question, its outcomes.

namespace {

// What the window's own test expects for these settings (tests/localmodule/InitCommandTest.cpp,
// InitRequestWireForm), without the line breaks that a one-line file cannot hold.
const QString kToken = QStringLiteral("fake\"tok\\en/\b\t\f\x01\x1f\x7f~Жё") + QChar(0xD83D) +
                       QChar(0xDE00) + QStringLiteral("end");
const QByteArray kTokenBody = R"({"token":"fake\"tok\\en\/\b\t\f\u0001\u001F)"
                              "\x7f"
                              R"(~\u0416\u0451\uD83D\uDE00end"})";
const QByteArray kStatusRequest =
    "GET /api/v2/status HTTP/1.1\r\n"
    "Host: 127.0.0.1:PORT\r\n"
    "Content-Type: application/json\r\n"
    "\r\n";
const QByteArray kInitRequest =
    "POST /api/v2/init HTTP/1.1\r\n"
    "Host: 127.0.0.1:PORT\r\n"
    "Content-Type: application/json\r\n"
    "Authorization: Basic 0J/RgNC+0YTQuNC70Yw60L/QsNGA0L7Qu9GM\r\n"
    "Content-Length: " +
    QByteArray::number(kTokenBody.size()) + "\r\n\r\n" + kTokenBody;

const char kStarted[] =
    "Процесс инициализации Локального Модуля запущен.  \r\nВыполнение займет некоторое время.   "
    "\r\nПроверить текущее состояние ЛМ можно по кнопке 'СТАТУС'.   ";
const char kAskReady[] =
    "Текущий статус ЛМ 'ready'.   \r\nЛМ уже инициализирован и готов к работе.    \r\n\r\n"
    "Желаете инициализировать ЛМ повторно?   ";

struct InitFiles {
    explicit InitFiles(const QString& passwordText = QStringLiteral("пароль"))
        : password(write(dir, QStringLiteral("password"), passwordText.toUtf8() + "\r\n")) {}
    QTemporaryDir dir;
    QString token = write(dir, QStringLiteral("token"), kToken.toUtf8() + "\n");
    QString password;
};

QStringList initArguments(const QString& host, const InitFiles& files,
                          const QString& profile = QStringLiteral("Профиль")) {
    return {QStringLiteral("init"),
            QStringLiteral("--host"),
            host,
            QStringLiteral("--profile"),
            profile,
            QStringLiteral("--token-file"),
            files.token,
            QStringLiteral("--password-file"),
            files.password};
}

// Neither secret, nor the credentials made of them, in anything the program wrote.
void expectNoSecret(const Result& run, const QString& password) {
    for (const QString& text : {run.out, run.err}) {
        EXPECT_FALSE(text.contains(QStringLiteral("tok\\en"))) << text.toStdString();
        EXPECT_FALSE(text.contains(password)) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("Basic "))) << text.toStdString();
    }
}

}  // namespace

TEST(Cli, InitWithFilesSendsTheWindowsBytes) {
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::json200(R"({"status":"not_configured"})"));
    peer.enqueue(LoopbackPeer::http(200, "OK", ""));
    InitFiles files;
    const Result run = cli(initArguments(peer.url(), files));
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    ASSERT_EQ(peer.requestCount(), 2);
    EXPECT_EQ(peer.normalizedRequest(0), kStatusRequest);
    EXPECT_EQ(peer.normalizedRequest(1), kInitRequest);
    EXPECT_EQ(run.out, plain(kStarted) + u'\n');
    // One log line for the initialisation sent: time, module, profile, outcome.
    ASSERT_EQ(run.errLines().size(), 1) << run.err.toStdString();
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ velmora-cli init: ЛМ "
                           "%1, профиль Профиль: инициализация запущена \\(200 OK\\)$")
                .arg(QRegularExpression::escape(peer.url())))
            .match(run.errLines()[0])
            .hasMatch())
        << run.err.toStdString();
    expectNoSecret(run, QStringLiteral("пароль"));
}

// Secret files as Windows editors save them send the same bytes as UTF-8 ones.
TEST(Cli, InitWithFilesFromWindowsEditorsSendsTheSameBytes) {
    struct Row {
        const char* name;
        QStringConverter::Encoding encoding;
        QByteArray mark;
        QByteArray lineEnd;  // in the file's encoding
    };
    const Row rows[] = {
        {"Out-File, UTF-16 LE", QStringConverter::Utf16LE, "\xFF\xFE", QByteArray("\r\0\n\0", 4)},
        {"Notepad Unicode big endian, no line end", QStringConverter::Utf16BE, "\xFE\xFF", ""},
        {"Notepad UTF-8 with BOM", QStringConverter::Utf8, "\xEF\xBB\xBF", "\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackPeer peer;
        peer.enqueue(LoopbackPeer::json200(R"({"status":"not_configured"})"));
        peer.enqueue(LoopbackPeer::http(200, "OK", ""));
        InitFiles files;
        QStringEncoder encoder(row.encoding);
        write(files.dir, QStringLiteral("token"),
              row.mark + QByteArray(encoder(kToken)) + row.lineEnd);
        write(files.dir, QStringLiteral("password"),
              row.mark + QByteArray(encoder(QStringLiteral("пароль"))) + row.lineEnd);
        const Result run = cli(initArguments(peer.url(), files));
        EXPECT_EQ(run.code, 0) << run.err.toStdString();
        ASSERT_EQ(peer.requestCount(), 2);
        EXPECT_EQ(peer.normalizedRequest(1), kInitRequest);
        expectNoSecret(run, QStringLiteral("пароль"));
    }
}

TEST(Cli, InitWithTheSettingsFileTheWindowSavedSendsTheSameBytes) {
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::json200(R"({"status":"not_configured"})"));
    peer.enqueue(LoopbackPeer::http(200, "OK", ""));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shop.txt"));
    // The window's СОХРАНИТЬ: the token and the password protected for this user (the test's
    // XDG_CONFIG_HOME, which the program inherits).
    velmora::test::ScriptedDialogs dialogs;
    dialogs.saveChoices.push_back(path);
    velmora::saveSettings({{QStringLiteral("edLMHost"), QStringLiteral("  ") + peer.url()},
                           {QStringLiteral("edToken"), kToken},
                           {QStringLiteral("edProfile"), QStringLiteral("Профиль")},
                           {QStringLiteral("edPassword"), QStringLiteral("пароль")}},
                          dialogs);
    ASSERT_TRUE(dialogs.shown.empty());
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    ASSERT_FALSE(saved.readAll().contains("fake")) << "the token is saved protected";

    const Result run = cli({QStringLiteral("init"), QStringLiteral("--settings"), path});
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    ASSERT_EQ(peer.requestCount(), 2);
    EXPECT_EQ(peer.normalizedRequest(0), kStatusRequest);
    EXPECT_EQ(peer.normalizedRequest(1), kInitRequest);
    expectNoSecret(run, QStringLiteral("пароль"));
}

TEST(Cli, InitSecretFromStandardInput) {
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::json200(R"({"status":"not_configured"})"));
    peer.enqueue(LoopbackPeer::http(200, "OK", ""));
    InitFiles files;
    QStringList arguments = initArguments(peer.url(), files);
    arguments[arguments.indexOf(files.password)] = QStringLiteral("-");
    const Result run = cli(arguments, "пароль\n");
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_EQ(peer.normalizedRequest(1), kInitRequest);
}

TEST(Cli, InitQuestionWithoutATerminalIsNotAskedAndNothingIsSent) {
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::json200(R"({"status":"ready"})"));
    InitFiles files;
    Result run = cli(initArguments(peer.url(), files));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(peer.requestCount(), 1);  // the status request only
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.startsWith(plain(kAskReady) + u'\n')) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("ответ «да» на этот вопрос даёт ключ --yes")));
    EXPECT_FALSE(run.err.contains(QStringLiteral("velmora-cli init: ЛМ")));  // nothing sent

    // --yes answers it.
    peer.enqueue(LoopbackPeer::json200(R"({"status":"ready"})"));
    peer.enqueue(LoopbackPeer::http(200, "OK", ""));
    run = cli(initArguments(peer.url(), files) << QStringLiteral("--yes"));
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_EQ(peer.requestCount(), 3);
    EXPECT_EQ(run.out, plain(kStarted) + u'\n');
}

TEST(Cli, InitStoppedByTheStateOrRefusedByTheModule) {
    struct Row {
        const char* name;
        LoopbackPeer::Reply status, init;
        int code;
        const char* says;  // on standard error
    };
    const auto ok = [](const char* status) {
        return LoopbackPeer::json200(QByteArray("{\"status\":\"") + status + "\"}");
    };
    const Row rows[] = {
        {"initialization",
         ok("initialization"),
         {},
         1,
         "Текущий статус ЛМ 'initialization'.   \nПроцесс инициализации ЛМ уже запущен.   \n"},
        {"failure", ok("failure"), {}, 1, "Текущий статус ЛМ 'failure':   \n"},
        {"401", ok("not_configured"), LoopbackPeer::http(401, "Unauthorized", ""), 4,
         "При запуске процесса инициализации ЛМ   \nвозникла ошибка 401:   \nUnauthorized\n"
         "ЛМ не принял профиль и пароль (401): проверьте учётные данные ЛМ.\n"},
        {"403", ok("not_configured"), LoopbackPeer::http(403, "Token Refused", ""), 4,
         "ЛМ отказал в инициализации (403): токен участника не принят. Проверьте токен.\n"},
        {"409", ok("not_configured"), LoopbackPeer::http(409, "Conflict", ""), 4,
         "ЛМ уже выполняет инициализацию (409): дождитесь её окончания"},
        {"503", ok("not_configured"), LoopbackPeer::http(503, "Service Unavailable", ""), 4,
         "ЛМ сейчас не может начать инициализацию (503)"},
        {"418", ok("not_configured"), LoopbackPeer::http(418, "Teapot", ""), 4,
         "возникла ошибка 418:   \nTeapot\n"},
        {"status 500",
         LoopbackPeer::http(500, "Internal", "{}"),
         {},
         2,
         "При выполнении запроса текущего статуса ЛМ   \nвозникла ошибка 500   \nInternal\n"},
        {"no status key", LoopbackPeer::json200("{}"), {}, 2, "отсутствует ключ 'status'.   \n"},
    };
    const QString password = QStringLiteral("Zq-секрет-42");
    InitFiles files(password);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackPeer peer;
        peer.enqueue(row.status);
        if (!row.init.bytes.isEmpty()) peer.enqueue(row.init);
        const Result run = cli(initArguments(peer.url(), files));
        EXPECT_EQ(run.code, row.code) << run.err.toStdString();
        EXPECT_EQ(peer.requestCount(), row.init.bytes.isEmpty() ? 1 : 2);
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(row.says))) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
        // Each initialisation sent is logged, with its outcome.
        EXPECT_EQ(run.err.contains(QStringLiteral(": инициализация отклонена (")),
                  !row.init.bytes.isEmpty());
        expectNoSecret(run, password);
    }
}

TEST(Cli, InitOfAModuleThatCannotBeReached) {
    InitFiles files;
    const Result run = cli(initArguments(closedLoopbackUrl(), files));
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.err.startsWith(QStringLiteral(
        "Не могу получить текущий статус ЛМ.   \nНе удалось подключиться к ЛМ по адресу ")))
        << run.err.toStdString();
}

TEST(Cli, InitAgainstTheSimulator) {
    Simulator sim({QStringLiteral("--state"), QStringLiteral("not_configured")});
    ASSERT_TRUE(sim.started());
    QTemporaryDir dir;
    const QString token = write(dir, QStringLiteral("token"), "demo-token\n");
    const QString password = write(dir, QStringLiteral("password"), "sim-password\n");
    const QString wrong = write(dir, QStringLiteral("wrong"), "not-the-password\n");
    const QStringList base{QStringLiteral("init"),
                           QStringLiteral("--host"),
                           sim.url(),
                           QStringLiteral("--profile"),
                           QStringLiteral("sim-profile"),
                           QStringLiteral("--token-file"),
                           token,
                           QStringLiteral("--password-file")};
    Result run = cli(base + QStringList{wrong});
    EXPECT_EQ(run.code, 4);
    EXPECT_TRUE(run.err.contains(QStringLiteral("(401)"))) << run.err.toStdString();
    run = cli(base + QStringList{password});
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    run = cli({QStringLiteral("status"), QStringLiteral("--json"), sim.url()});
    EXPECT_TRUE(run.out.contains(QStringLiteral("\"status\":\"initialization\"")))
        << run.out.toStdString();
    // Under way: the window's warning, nothing sent.
    run = cli(base + QStringList{password});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("Текущий статус ЛМ 'initialization'.")));
}

// ---------------------------------------------------------------------------------------------
// Bad input: one clear Russian line, the documented code, nothing sent.

struct BadInputRow {
    const char* name;
    QStringList arguments;  // PEER: the peer's URL; DIR, EMPTY, BIG, TWO, TOKEN: files
    int code;
    bool plugin;  // check: "LM UNKNOWN - …" and a usage line on standard output
    const char* windowText = nullptr;  // the line is the window's own message
};

void PrintTo(const BadInputRow& row, std::ostream* os) { *os << row.name; }

class BadInput : public testing::TestWithParam<BadInputRow> {};

TEST_P(BadInput, OneRussianLineAndNothingSent) {
    const BadInputRow& row = GetParam();
    LoopbackPeer peer;
    peer.setDefaultReply(LoopbackPeer::json200(R"({"status":"not_configured"})"));
    QTemporaryDir dir;
    const QMap<QString, QString> files{
        {QStringLiteral("PEER"), peer.url()},
        {QStringLiteral("DIR"), dir.path()},
        {QStringLiteral("MISSING"), dir.filePath(QStringLiteral("missing"))},
        {QStringLiteral("EMPTY"), write(dir, QStringLiteral("empty"), "")},
        {QStringLiteral("COMMENTS"), write(dir, QStringLiteral("comments"), "# none yet\n\n")},
        {QStringLiteral("BIG"), write(dir, QStringLiteral("big"), QByteArray(70000, 'x'))},
        {QStringLiteral("TWO"), write(dir, QStringLiteral("two"), "one\ntwo\n")},
        {QStringLiteral("TOKEN"), write(dir, QStringLiteral("token"), "fake-token\n")},
        // UTF-16 LE with its mark, cut in the middle of a character.
        {QStringLiteral("CUT16"), write(dir, QStringLiteral("cut16"), "\xFF\xFEt\0o\0k")},
        // UTF-16 LE without a mark: text with zero bytes.
        {QStringLiteral("BARE16"),
         write(dir, QStringLiteral("bare16"), QByteArray("t\0o\0k\0\r\0\n\0", 10))},
        // What would redirect the module's path elsewhere on the peer.
        {QStringLiteral("PEER_PATH"), peer.url() + QStringLiteral("/admin/delete?id=7#")},
        {QStringLiteral("PEER_QUERY"), peer.url() + QStringLiteral("?x=")},
        {QStringLiteral("PEER_FRAGMENT"), peer.url() + QStringLiteral("#")},
        {QStringLiteral("BAD_RANGE"), write(dir, QStringLiteral("range"), "10.0.0.0/33\n")},
    };
    QStringList arguments;
    for (const QString& a : row.arguments) arguments << files.value(a, a);
    const Result run = cli(arguments);
    EXPECT_EQ(run.code, row.code);
    EXPECT_EQ(peer.requestCount(), 0);
    if (row.plugin) {
        EXPECT_TRUE(run.err.isEmpty());
        ASSERT_EQ(run.outLines().size(), 2) << run.out.toStdString();
        EXPECT_TRUE(run.outLines()[0].startsWith(QStringLiteral("LM UNKNOWN - ")));
        EXPECT_TRUE(hasCyrillic(run.outLines()[0]));
        EXPECT_TRUE(
            run.outLines()[1].startsWith(QStringLiteral("Использование: velmora-cli check")));
    } else if (row.windowText) {
        EXPECT_EQ(run.err, QString::fromUtf8(row.windowText) + u'\n');
    } else {
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        ASSERT_EQ(run.errLines().size(), 1) << run.err.toStdString();
        EXPECT_TRUE(run.errLines()[0].startsWith(QStringLiteral("velmora-cli")));
        EXPECT_TRUE(hasCyrillic(run.errLines()[0])) << run.err.toStdString();
        EXPECT_TRUE(run.errLines()[0].endsWith(QStringLiteral("--help")));
    }
}

#define ARGS(...) \
    QStringList { __VA_ARGS__ }

INSTANTIATE_TEST_SUITE_P(
    Cli, BadInput,
    testing::Values(
        BadInputRow{"no_command", {}, 3, false},
        BadInputRow{"unknown_command", ARGS("stats", "PEER"), 3, false},
        BadInputRow{"status_unknown_option", ARGS("status", "--jsn", "PEER"), 3, false},
        BadInputRow{"status_missing_value", ARGS("status", "PEER", "--jobs"), 3, false},
        BadInputRow{"status_jobs_zero", ARGS("status", "--jobs", "0", "PEER"), 3, false},
        BadInputRow{"status_jobs_huge", ARGS("status", "--jobs", "100000", "PEER"), 3, false},
        BadInputRow{"status_timeout_zero", ARGS("status", "--timeout", "0", "PEER"), 3, false},
        BadInputRow{"status_ftp", ARGS("status", "PEER", "ftp://127.0.0.1/"), 3, false},
        BadInputRow{"status_file", ARGS("status", "PEER", "file:///etc/passwd"), 3, false},
        BadInputRow{"status_no_scheme", ARGS("status", "PEER", "127.0.0.1:5995"), 3, false},
        BadInputRow{"status_empty_hosts", ARGS("status", "--hosts", "EMPTY"), 3, false},
        BadInputRow{"status_hosts_of_comments", ARGS("status", "--hosts", "COMMENTS"), 3, false},
        BadInputRow{"status_hosts_folder", ARGS("status", "PEER", "--hosts", "DIR"), 3, false},
        BadInputRow{"status_hosts_missing", ARGS("status", "PEER", "--hosts", "MISSING"), 3, false},
        BadInputRow{"status_path", ARGS("status", "PEER_PATH"), 3, false},
        BadInputRow{"status_query", ARGS("status", "PEER", "PEER_QUERY"), 3, false},
        BadInputRow{"status_fragment", ARGS("status", "PEER_FRAGMENT"), 3, false},
        // A device never ends: refused at once, not read for ever.
        BadInputRow{"status_hosts_device", ARGS("status", "--hosts", "/dev/zero"), 3, false},
        BadInputRow{"serve_targets_device",
                    ARGS("serve", "--listen", "127.0.0.1:0", "--targets", "/dev/zero"), 3, false},
        BadInputRow{"serve_allow_targets_bad_range",
                    ARGS("serve", "--listen", "127.0.0.1:0", "--allow-targets", "BAD_RANGE"), 3,
                    false},
        BadInputRow{"serve_allow_targets_missing",
                    ARGS("serve", "--listen", "127.0.0.1:0", "--allow-targets", "MISSING"), 3,
                    false},
        BadInputRow{"check_path", ARGS("check", "-H", "PEER_PATH"), 3, true},
        BadInputRow{"check_query", ARGS("check", "-H", "PEER_QUERY"), 3, true},
        BadInputRow{"check_unknown_option", ARGS("check", "-H", "PEER", "-x"), 3, true},
        BadInputRow{"check_missing_value", ARGS("check", "-H", "PEER", "-w"), 3, true},
        BadInputRow{"check_w_above_c", ARGS("check", "-H", "PEER", "-w", "3d", "-c", "1d"), 3,
                    true},
        BadInputRow{"check_bad_age", ARGS("check", "-H", "PEER", "-w", "5x"), 3, true},
        BadInputRow{"check_ftp", ARGS("check", "-H", "ftp://127.0.0.1/"), 3, true},
        BadInputRow{"check_positional", ARGS("check", "PEER"), 3, true},
        // Never a default module: without -H nothing is asked, not even 127.0.0.1:5995.
        BadInputRow{"check_without_host", ARGS("check"), 3, true},
        BadInputRow{"check_without_host_with_thresholds", ARGS("check", "-w", "1d", "-c", "2d"), 3,
                    true},
        BadInputRow{"check_empty_host", ARGS("check", "-H", ""), 3, true},
        BadInputRow{"check_empty_host_macro", ARGS("check", "-H", "-w", "24h", "-c", "72h"), 3,
                    true},
        BadInputRow{"check_url_and_port", ARGS("check", "-H", "PEER", "-p", "5995"), 3, true},
        BadInputRow{"check_port_in_host", ARGS("check", "-H", "127.0.0.1:5995"), 3, true},
        BadInputRow{"check_port_zero", ARGS("check", "-H", "127.0.0.1", "-p", "0"), 3, true},
        BadInputRow{"check_port_too_large", ARGS("check", "-H", "127.0.0.1", "-p", "65536"), 3,
                    true},
        BadInputRow{"check_host_with_a_user", ARGS("check", "-H", "user@127.0.0.1"), 3, true},
        BadInputRow{"check_w_above_c_compound",
                    ARGS("check", "-H", "PEER", "-w", "1d12h", "-c", "1.25d"), 3, true},
        BadInputRow{"init_unknown_option",
                    ARGS("init", "--host", "PEER", "--profile", "p", "--token-file", "TOKEN",
                         "--password-file", "TOKEN", "--force"),
                    3, false},
        BadInputRow{"init_secret_missing",
                    ARGS("init", "--host", "PEER", "--profile", "p", "--token-file", "MISSING",
                         "--password-file", "TOKEN"),
                    3, false},
        BadInputRow{"init_secret_empty",
                    ARGS("init", "--host", "PEER", "--profile", "p", "--token-file", "TOKEN",
                         "--password-file", "EMPTY"),
                    3, false},
        BadInputRow{"init_secret_too_large",
                    ARGS("init", "--host", "PEER", "--profile", "p", "--token-file", "BIG",
                         "--password-file", "TOKEN"),
                    3, false},
        BadInputRow{"init_secret_folder",
                    ARGS("init", "--host", "PEER", "--profile", "p", "--token-file", "DIR",
                         "--password-file", "TOKEN"),
                    3, false},
        BadInputRow{"init_secret_two_lines",
                    ARGS("init", "--host", "PEER", "--profile", "p", "--token-file", "TWO",
                         "--password-file", "TOKEN"),
                    3, false},
        BadInputRow{"init_secret_marked_utf16_cut",
                    ARGS("init", "--host", "PEER", "--profile", "p", "--token-file", "TOKEN",
                         "--password-file", "CUT16"),
                    3, false},
        BadInputRow{"init_secret_utf16_without_mark",
                    ARGS("init", "--host", "PEER", "--profile", "p", "--token-file", "BARE16",
                         "--password-file", "TOKEN"),
                    3, false},
        BadInputRow{"status_hosts_marked_utf16_cut", ARGS("status", "--hosts", "CUT16"), 3, false},
        BadInputRow{"init_both_secrets_from_standard_input",
                    ARGS("init", "--host", "PEER", "--profile", "p", "--token-file", "-",
                         "--password-file", "-"),
                    3, false},
        BadInputRow{"init_ftp_host",
                    ARGS("init", "--host", "ftp://127.0.0.1/", "--profile", "p", "--token-file",
                         "TOKEN", "--password-file", "TOKEN"),
                    3, false},
        BadInputRow{"init_path_host",
                    ARGS("init", "--host", "PEER_PATH", "--profile", "p", "--token-file", "TOKEN",
                         "--password-file", "TOKEN"),
                    3, false},
        BadInputRow{"init_settings_and_host", ARGS("init", "--settings", "TOKEN", "--host", "PEER"),
                    3, false},
        BadInputRow{"init_settings_missing", ARGS("init", "--settings", "MISSING"), 3, false},
        BadInputRow{"init_settings_folder", ARGS("init", "--settings", "DIR"), 3, false},
        // The window's own check, its own words.
        BadInputRow{
            "init_no_profile",
            ARGS("init", "--host", "PEER", "--token-file", "TOKEN", "--password-file", "TOKEN"), 3,
            false, "Не указан профиль или пароль.   "}),
    [](const testing::TestParamInfo<BadInputRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// What a module sends reaches the terminal without its controls; output that cannot be written
// is a failure.

TEST(Cli, AModulesReasonPhraseReachesTheTerminalWithoutItsControls) {
    const QByteArray hostile = "\x1b]0;PWNED-TITLE\x07\x1b[2J\xe2\x80\xae\xe2\x80\xa8x";
    struct Row {
        const char* name;
        LoopbackPeer::Reply status, init;
    };
    const Row rows[] = {
        {"status request", LoopbackPeer::http(500, hostile, "{}"), {}},
        {"init refused", LoopbackPeer::json200(R"({"status":"not_configured"})"),
         LoopbackPeer::http(403, hostile, "")},
        {"init failed", LoopbackPeer::json200(R"({"status":"not_configured"})"),
         LoopbackPeer::http(500, hostile, "")},
    };
    InitFiles files;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackPeer peer;
        peer.enqueue(row.status);
        if (!row.init.bytes.isEmpty()) peer.enqueue(row.init);
        const Result run = cli(initArguments(peer.url(), files));
        EXPECT_NE(run.code, 0);
        for (const QChar c : {QChar(0x1b), QChar(0x07), QChar(0x202E), QChar(0x2028)})
            EXPECT_FALSE(run.err.contains(c)) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("\uFFFD]0;PWNED-TITLE\uFFFD\uFFFD[2J")))
            << run.err.toStdString();
    }
}

TEST(Cli, StatusJsonEscapesInvisibleCharactersAndKeepsTheValue) {
    LoopbackPeer peer;
    peer.enqueue(
        LoopbackPeer::json200("{\"status\":\"re\xe2\x80\xae"
                              "ady\xc2\x85\x7f\"}"));
    const Result run = cli({QStringLiteral("status"), QStringLiteral("--json"), peer.url()});
    EXPECT_EQ(run.code, 1) << run.err.toStdString();
    for (const QChar c : {QChar(0x202E), QChar(0x85), QChar(0x7f)})
        EXPECT_FALSE(run.out.contains(c)) << run.out.toStdString();
    const QJsonObject line = QJsonDocument::fromJson(run.out.toUtf8()).object();
    EXPECT_EQ(line.value(QStringLiteral("status")).toString(),
              QString::fromUtf16(u"re\u202Eady\u0085\u007F"));
}

namespace {

// The program with one of its streams on a sink that refuses every write.
enum class Sink { Full, ClosedPipe };

Result cliWithBrokenStream(const QStringList& arguments, bool stdErr, Sink sink) {
    QProcess process;
    int pipeEnds[2] = {-1, -1};
    if (sink == Sink::Full) {
        if (stdErr) {
            process.setStandardErrorFile(QStringLiteral("/dev/full"));
        } else {
            process.setStandardOutputFile(QStringLiteral("/dev/full"));
        }
    } else {
        // Nobody will ever read: the read end is closed before the program starts.
        EXPECT_EQ(::pipe(pipeEnds), 0);
        ::close(pipeEnds[0]);
        const int writeEnd = pipeEnds[1], target = stdErr ? 2 : 1;
        process.setChildProcessModifier([writeEnd, target] { ::dup2(writeEnd, target); });
    }
    process.start(QStringLiteral(VELMORA_CLI_PROGRAM), arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(60000)) << arguments.join(u' ').toStdString();
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

}  // namespace

TEST(Cli, OutputThatCannotBeWrittenEndsInTheCommandsCouldNotCode) {
    const LoopbackPeer::Reply ready = LoopbackPeer::json200(R"({"status":"ready"})");
    struct Row {
        const char* name;
        QStringList arguments;  // the peer's URL appended
        QList<LoopbackPeer::Reply> replies;
        bool stdErr;
        int code;
    };
    const QString check = QStringLiteral("check"), status = QStringLiteral("status"),
                  hostOption = QStringLiteral("-H");
    InitFiles files;
    const Row rows[] = {
        {"check", {check, hostOption}, {ready}, false, 3},
        {"status", {status}, {ready}, false, 2},
        {"status --json", {status, QStringLiteral("--json")}, {ready}, false, 2},
        {"check, its usage line", {check, QStringLiteral("-w")}, {}, false, 3},
    };
    for (const Sink sink : {Sink::Full, Sink::ClosedPipe}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (sink == Sink::Full ? " /dev/full" : " pipe"));
            LoopbackPeer peer;
            for (const LoopbackPeer::Reply& reply : row.replies) peer.enqueue(reply);
            const QStringList arguments =
                row.replies.isEmpty() ? row.arguments : row.arguments + QStringList{peer.url()};
            const Result run = cliWithBrokenStream(arguments, row.stdErr, sink);
            EXPECT_EQ(run.code, row.code) << run.err.toStdString();
            if (!row.stdErr) {
                EXPECT_TRUE(run.err.contains(QStringLiteral("не удалось записать вывод")))
                    << run.err.toStdString();
            }
        }
        // init: the log line of the initialisation it sent cannot be written.
        SCOPED_TRACE(sink == Sink::Full ? "init /dev/full" : "init pipe");
        LoopbackPeer peer;
        peer.enqueue(LoopbackPeer::json200(R"({"status":"not_configured"})"));
        peer.enqueue(LoopbackPeer::http(200, "OK", ""));
        const Result run = cliWithBrokenStream(initArguments(peer.url(), files), true, sink);
        EXPECT_EQ(run.code, 5);
        EXPECT_EQ(peer.requestCount(), 2);
        // serve: a log nobody can read; it ends at once instead of serving unheard.
        const Result serve = cliWithBrokenStream(
            {QStringLiteral("serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")},
            true, sink);
        EXPECT_EQ(serve.code, 1);
    }
}

// serve: which targets it asks, and how it names them.

namespace {

// velmora-cli serve on an ephemeral loopback port, stopped when the test ends.
class Served {
  public:
    explicit Served(const QStringList& arguments) {
        process_.start(QStringLiteral(VELMORA_CLI_PROGRAM),
                       QStringList{QStringLiteral("serve"), QStringLiteral("--listen"),
                                   QStringLiteral("127.0.0.1:0")} +
                           arguments);
        const QRegularExpression listening(QStringLiteral("слушает (http://127\\.0\\.0\\.1:\\d+)"));
        for (int i = 0; i < 100 && url_.isEmpty(); ++i) {
            if (!process_.waitForReadyRead(100) && process_.state() != QProcess::Running) break;
            err_ += QString::fromUtf8(process_.readAllStandardError());
            if (const QRegularExpressionMatch m = listening.match(err_); m.hasMatch())
                url_ = m.captured(1);
        }
    }
    ~Served() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
    bool started() const { return !url_.isEmpty(); }
    // Sends the signal and gives serve's exit code (-1: it did not end by itself).
    int stopWith(int signal) {
        ::kill(static_cast<pid_t>(process_.processId()), signal);
        if (!process_.waitForFinished(10000) || process_.exitStatus() != QProcess::NormalExit)
            return -1;
        return process_.exitCode();
    }
    // What it wrote on standard error before it listened.
    const QString& startLines() const { return err_; }

    struct Answer {
        int status = 0;
        QString body;
    };
    Answer get(const QString& pathAndQuery) const {
        velmora::HttpClient client;
        client.setTimeouts(10, 10, 20);
        client.prepareRequest();
        const velmora::HttpResponse r = client.get(url_ + pathAndQuery);
        return {r.statusCode, QString::fromUtf8(r.body)};
    }
    Answer probe(const QString& target) const {
        return get(QStringLiteral("/probe?target=") +
                   QString::fromLatin1(QUrl::toPercentEncoding(target)));
    }

  private:
    QProcess process_;
    QString url_, err_;
};

}  // namespace

// A target is a module's address: what follows it would choose another path on that host.
// A stop signal ends serve as asked (code 0), not by the signal's default action: the server's
// threads, started before the signal thread, must not take it.
TEST(Cli, ServeStopsOnEachStopSignalWithCodeZero) {
    for (const int stopSignal : {SIGTERM, SIGINT, SIGHUP}) {
        Served served({});
        ASSERT_TRUE(served.started()) << served.startLines().toStdString();
        EXPECT_EQ(served.stopWith(stopSignal), 0) << strsignal(stopSignal);
    }
}

TEST(Cli, ServeAsksOnlyAModulesAddress) {
    LoopbackPeer peer;
    peer.setDefaultReply(LoopbackPeer::json200(R"({"status":"ready"})"));
    Simulator module({QStringLiteral("--state"), QStringLiteral("ready")});
    ASSERT_TRUE(module.started());
    const Served serve({});
    ASSERT_TRUE(serve.started()) << serve.startLines().toStdString();
    struct Row {
        QString target;
        const char* says;
    };
    const Row rows[] = {
        {peer.url() + QStringLiteral("/admin/delete?id=7#"), "пути"},
        {peer.url() + QStringLiteral("/?x="), "параметров запроса"},
        {peer.url() + QStringLiteral("#"), "фрагмента"},
        {peer.url() + QChar(0) + QStringLiteral("/admin"), "управляющий символ U+0000"},
        {QStringLiteral("http://127.0.0.1") + QChar(0) +
             QStringLiteral(".elsewhere:%1").arg(peer.port()),
         "управляющий символ U+0000"},
        {QStringLiteral("http://u:p@") + peer.url().mid(7), "имени пользователя"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.says);
        const Served::Answer answer = serve.probe(row.target);
        EXPECT_EQ(answer.status, 400);
        EXPECT_TRUE(answer.body.contains(QString::fromUtf8(row.says))) << answer.body.toStdString();
    }
    EXPECT_EQ(peer.requestCount(), 0);
    // A trailing slash is the same module, asked at its own path.
    const Served::Answer slash = serve.probe(module.url() + u'/');
    EXPECT_EQ(slash.status, 200);
    EXPECT_TRUE(slash.body.contains(QStringLiteral("\nvelmora_lm_up 1\n")))
        << slash.body.toStdString();
    // status and check agree.
    EXPECT_EQ(cli({QStringLiteral("check"), QStringLiteral("-H"), module.url() + u'/'}).code, 0);
    const Result status =
        cli({QStringLiteral("status"), QStringLiteral("--json"), module.url() + u'/'});
    EXPECT_EQ(status.code, 0) << status.out.toStdString();
}

// --allow-targets: an address outside the ranges gets 403 and nothing is asked; a name that
// resolves outside them is never connected to.
TEST(Cli, ServeAllowTargetsConfinesTheProbes) {
    LoopbackPeer peer;
    peer.setDefaultReply(LoopbackPeer::json200(R"({"status":"ready"})"));
    QTemporaryDir dir;
    const QString elsewhere =
        write(dir, QStringLiteral("elsewhere"), "# the shops\n10.0.0.0/8  # north\nfd00::/8\n");
    const QString byName = QStringLiteral("http://localhost:%1").arg(peer.port());
    {
        const Served serve({QStringLiteral("--allow-targets"), elsewhere});
        ASSERT_TRUE(serve.started()) << serve.startLines().toStdString();
        const Served::Answer refused = serve.probe(peer.url());
        EXPECT_EQ(refused.status, 403);
        EXPECT_TRUE(refused.body.contains(QStringLiteral("--allow-targets")))
            << refused.body.toStdString();
        EXPECT_EQ(serve.probe(QStringLiteral("http://2130706433:%1").arg(peer.port())).status, 403);
        const Served::Answer resolved = serve.probe(byName);
        EXPECT_EQ(resolved.status, 200);
        EXPECT_TRUE(resolved.body.contains(QStringLiteral("\nvelmora_lm_up 0\n")))
            << resolved.body.toStdString();
        EXPECT_EQ(peer.requestCount(), 0);
        const Served::Answer own = serve.get(QStringLiteral("/metrics"));
        EXPECT_TRUE(own.body.contains(
            QStringLiteral("velmora_exporter_probes_total{outcome=\"invalid\"} 2")))
            << own.body.toStdString();
    }
    const QString loopback = write(dir, QStringLiteral("loopback"), "127.0.0.0/8\n");
    const Served serve({QStringLiteral("--allow-targets"), loopback});
    ASSERT_TRUE(serve.started());
    EXPECT_TRUE(serve.probe(peer.url()).body.contains(QStringLiteral("\nvelmora_lm_up 1\n")));
    EXPECT_EQ(peer.requestCount(), 1);
}

// --targets: every module once, each with its whole URL as its label; a comment after an
// address is a comment.
TEST(Cli, ServeTargetsAreWholeAndUnique) {
    Simulator module({QStringLiteral("--state"), QStringLiteral("ready")});
    ASSERT_TRUE(module.started());
    QTemporaryDir dir;
    // Two addresses that agree in their first 256 characters (names that do not resolve).
    const QString longName = QString(60, u'a') + u'.' + QString(60, u'b') + u'.' +
                             QString(60, u'c') + u'.' + QString(60, u'd') + u'.';
    const QString first = QStringLiteral("http://") + longName + QStringLiteral("x1.invalid:5995");
    const QString second = QStringLiteral("http://") + longName + QStringLiteral("x2.invalid:5995");
    ASSERT_GT(first.size(), 256);
    const QByteArray targets = module.url().toUtf8() + "/   # the simulator\n" + first.toUtf8() +
                               "\n" + second.toUtf8() + "\n" + module.url().toUtf8() +
                               "/\n"  // the same line again
                               "http://" +
                               QByteArray(2100, 'e') + ":5995\n";
    const Served serve({QStringLiteral("--targets"), write(dir, QStringLiteral("targets"), targets),
                        QStringLiteral("--timeout"), QStringLiteral("2")});
    ASSERT_TRUE(serve.started()) << serve.startLines().toStdString();
    EXPECT_TRUE(serve.startLines().contains(QStringLiteral("строка 4: ЛМ уже указан в строке 1.")))
        << serve.startLines().toStdString();
    EXPECT_TRUE(
        serve.startLines().contains(QStringLiteral("строка 5: адрес ЛМ длиннее 2048 байт.")))
        << serve.startLines().toStdString();
    const Served::Answer metrics = serve.get(QStringLiteral("/metrics"));
    ASSERT_EQ(metrics.status, 200);
    QStringList up;
    for (const QString& line : metrics.body.split(u'\n'))
        if (line.startsWith(QStringLiteral("velmora_lm_up{"))) up << line;
    EXPECT_EQ(up, (QStringList{
                      QStringLiteral("velmora_lm_up{target=\"%1/\"} 1").arg(module.url()),
                      QStringLiteral("velmora_lm_up{target=\"%1\"} 0").arg(first),
                      QStringLiteral("velmora_lm_up{target=\"%1\"} 0").arg(second),
                  }));
}

// What never ends is refused promptly, from a file or a pipe.
TEST(Cli, EndlessHostsAreRefusedPromptly) {
    const QByteArray zeros(2 * 1024 * 1024, '\0');
    const Result run =
        cli({QStringLiteral("status"), QStringLiteral("--hosts"), QStringLiteral("-")}, zeros);
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.err.contains(QStringLiteral("без конца строки"))) << run.err.toStdString();
}
