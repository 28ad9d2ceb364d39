#include <gtest/gtest.h>

#include <QLocale>
#include <QRegularExpression>

#include "ClosedPort.h"
#include "HttpClient.h"
#include "InitCommand.h"
#include "LocalModuleApi.h"
#include "LoopbackPeer.h"
#include "NetworkFailureText.h"
#include "ScriptedDialogs.h"

using velmora::HttpClient;
using velmora::NetworkFailure;
using velmora::test::LoopbackPeer;
using velmora::test::ScriptedDialogs;

namespace {

const QString kNoHost = QStringLiteral("Не указан адрес хоста.   ");
const QString kNoToken = QStringLiteral("Не указан токен.   ");
const QString kNoCredentials = QStringLiteral("Не указан профиль или пароль.   ");
const QString kStatusUnreachable = QStringLiteral("Не могу получить текущий статус ЛМ.   \r\n");
const QString kStatusCode =
    QStringLiteral("При выполнении запроса текущего статуса ЛМ   \r\nвозникла ошибка ");
const QString kIncorrect = QStringLiteral(
    "Не могу выполнить операцию инициализации ЛМ.   \r\nНекорректный ответ на запрос текущего "
    "статуса ЛМ.   ");
const QString kNoStatusKey = QStringLiteral(
    "Не могу выполнить операцию инициализации ЛМ.   \r\nНекорректный ответ на запрос текущего "
    "статуса ЛМ:   \r\nотсутствует ключ 'status'.   ");
const QString kRunning = QStringLiteral(
    "Текущий статус ЛМ 'initialization'.   \r\nПроцесс инициализации ЛМ уже запущен.   \r\n"
    "Дождитесь окончания процесса.   ");
const QString kFailure = QStringLiteral(
    "Текущий статус ЛМ 'failure':   \r\n'произошла внутренняя ошибка, при которой штатное и   "
    "\r\nкорректное функционирование невозможно'.   \r\n\r\nИнициализация ЛМ НЕ будет запущена."
    "   ");
const QString kAskReady = QStringLiteral(
    "Текущий статус ЛМ 'ready'.   \r\nЛМ уже инициализирован и готов к работе.    \r\n\r\n"
    "Желаете инициализировать ЛМ повторно?   ");
const QString kAskSyncError = QStringLiteral(
    "Текущий статус ЛМ 'sync_error' - ошибка синхронизации.    \r\nЛМ был ранее "
    "инициализирован.   \r\nЕсли желаете запустить инициализацию повторно, проверьте наличие и "
    "качество интернета.  \r\n\r\nЗапустить инициализацию ЛМ?   ");
const QString kStarted = QStringLiteral(
    "Процесс инициализации Локального Модуля запущен.  \r\nВыполнение займет некоторое время.   "
    "\r\nПроверить текущее состояние ЛМ можно по кнопке 'СТАТУС'.   ");
const QString kInitCode =
    QStringLiteral("При запуске процесса инициализации ЛМ   \r\nвозникла ошибка ");

// Boxes as readable strings, so that a failing comparison prints what was shown.
std::string box(ScriptedDialogs::Shown::Kind kind, const QString& text) {
    static const char* const names[] = {"error", "warning", "information", "question"};
    return std::string(names[kind]) + ": " + text.toStdString();
}
std::string error(const QString& t) { return box(ScriptedDialogs::Shown::Error, t); }
std::string warning(const QString& t) { return box(ScriptedDialogs::Shown::Warning, t); }
std::string information(const QString& t) { return box(ScriptedDialogs::Shown::Information, t); }
std::string question(const QString& t) { return box(ScriptedDialogs::Shown::Question, t); }

// One run of the command against a peer of its own, with fake settings.
struct Session {
    LoopbackPeer peer;
    ScriptedDialogs dialogs;
    HttpClient client;
    QString host = peer.url();
    QString token = QStringLiteral("test-token");
    QString profile = QStringLiteral("test-profile");
    QString password = QStringLiteral("test-password");

    void run() {
        velmora::runInitCommand({[this] { return host; },
                                 [this] { return token; },
                                 [this] { return profile; },
                                 [this] { return password; },
                                 {},
                                 dialogs,
                                 client});
    }
    // The peer answers the status request with that body, the init request with 200.
    void runWithStatus(const QByteArray& statusBody,
                       const LoopbackPeer::Reply& initReply = LoopbackPeer::http(200, "OK", "")) {
        peer.enqueue(LoopbackPeer::json200(statusBody));
        peer.enqueue(initReply);
        run();
    }
    std::vector<std::string> boxes() const {
        std::vector<std::string> out;
        for (const auto& s : dialogs.shown) out.push_back(box(s.kind, s.text));
        return out;
    }
    int initRequests() const {
        int n = 0;
        for (const QByteArray& r : peer.requests()) n += r.startsWith("POST /api/v2/init ") ? 1 : 0;
        return n;
    }
    QByteArray initRequest() const {
        for (int i = 0; i < peer.requestCount(); ++i)
            if (peer.requests()[i].startsWith("POST ")) return peer.normalizedRequest(i);
        return {};
    }
    QByteArray initBodySent() const {
        const QByteArray r = initRequest();
        return r.mid(r.indexOf("\r\n\r\n") + 4);
    }
    QByteArray authorizationSent() const {
        for (const QByteArray& line : initRequest().split('\n'))
            if (line.startsWith("Authorization: ")) return line.mid(15).chopped(1);
        return {};
    }
};

TEST(InitCommand, FirstFailingCheckOfTheSettingsIsShownAndNothingIsSent) {
    struct Case {
        const char* name;
        QString host, token, profile, password;
        QString message;
    };
    const QString ok = QStringLiteral("x");
    const QString url = QStringLiteral("<the peer>");
    const Case cases[] = {
        {"all empty", QString(), {}, {}, {}, kNoHost},
        {"host of control characters and blanks", QStringLiteral(" \t\r\n\x01 "), ok, ok, ok,
         kNoHost},
        {"token of blanks", url, QStringLiteral("   "), ok, ok, kNoToken},
        {"token and profile empty", url, {}, {}, ok, kNoToken},
        {"profile empty", url, ok, {}, ok, kNoCredentials},
        {"password of blanks", url, ok, ok, QStringLiteral(" \t "), kNoCredentials},
        {"profile and password empty", url, ok, QStringLiteral("\n"), {}, kNoCredentials},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.host = c.host == url ? s.peer.url() : c.host;
        s.token = c.token;
        s.profile = c.profile;
        s.password = c.password;
        s.run();
        EXPECT_EQ(s.boxes(), std::vector{error(c.message)});
        EXPECT_EQ(s.peer.requestCount(), 0);
    }
}

struct DecisionRow {
    const char* name;
    QByteArray statusBody;
    std::deque<bool> answers;  // the user's answers to the questions
    std::vector<std::string> boxes;
    bool initSent;
};

void PrintTo(const DecisionRow& row, std::ostream* os) { *os << row.name; }

const std::string started = information(kStarted);

// Every status value the module may answer, and what Initialisation then does.
const DecisionRow kDecisionRows[] = {
    {"InitializationWarns", R"({"status":"initialization"})", {}, {warning(kRunning)}, false},
    {"InitializationInCapitals", R"({"status":"INITIALIZATION"})", {}, {warning(kRunning)}, false},
    {"FailureIsAnError", R"({"status":"failure"})", {}, {error(kFailure)}, false},
    {"FailureCapitalised", R"({"status":"Failure"})", {}, {error(kFailure)}, false},
    {"ReadyAskedYes", R"({"status":"ready"})", {true}, {question(kAskReady), started}, true},
    {"ReadyAskedNo", R"({"status":"ready"})", {false}, {question(kAskReady)}, false},
    {"ReadyInCapitalsYes", R"({"status":"READY"})", {true}, {question(kAskReady), started}, true},
    {"ReadyMixedCaseNo", R"({"status":"rEaDy"})", {false}, {question(kAskReady)}, false},
    {"ReadyWrittenWithAnEscapeNo",
     R"({"status":"re\u0061dy"})",
     {false},
     {question(kAskReady)},
     false},
    {"ReadyWithALeadingBlankIsNotReady", R"({"status":" ready"})", {}, {started}, true},
    {"ReadyWithATrailingBlankIsNotReady", R"({"status":"ready "})", {}, {started}, true},
    {"SyncErrorAskedYes",
     R"({"status":"sync_error"})",
     {true},
     {question(kAskSyncError), started},
     true},
    {"SyncErrorAskedNo", R"({"status":"sync_error"})", {false}, {question(kAskSyncError)}, false},
    {"SyncErrorMixedCaseYes",
     R"({"status":"Sync_ERROR"})",
     {true},
     {question(kAskSyncError), started},
     true},
    {"NotConfiguredStarts", R"({"status":"not_configured"})", {}, {started}, true},
    {"AnUnknownValueStarts", R"({"status":"something_new"})", {}, {started}, true},
    {"AnEmptyValueStarts", R"({"status":""})", {}, {started}, true},
    {"NullStarts", R"({"status":null})", {}, {started}, true},
    {"ANumberStarts", R"({"status":42})", {}, {started}, true},
    {"TrueStarts", R"({"status":true})", {}, {started}, true},
    // The first of two members of that name counts.
    {"TheFirstOfTwoMembersCounts",
     R"({"status":"initialization","status":"not_configured"})",
     {},
     {warning(kRunning)},
     false},
    {"NoStatusMember",
     R"({"version":"1.0","lastSync":1,"inn":"7700000000"})",
     {},
     {error(kNoStatusKey)},
     false},
    {"StatusWithACapital", R"({"Status":"ready"})", {}, {error(kNoStatusKey)}, false},
    {"StatusAnObject", R"({"status":{"value":"ready"}})", {}, {error(kNoStatusKey)}, false},
    {"StatusAnArray", R"({"status":["ready"]})", {}, {error(kNoStatusKey)}, false},
    // Numbers beyond a double's range are well-formed JSON: the status reads as usual.
    {"NumbersBeyondADoubleAsked",
     R"({"version":"1","status":"ready","lastSync":1e400,"inn":1e309})",
     {true},
     {question(kAskReady), started},
     true},
    {"HugeLastSyncStarts",
     "{\"status\":\"not_configured\",\"lastSync\":" + QByteArray(400, '9') + "}",
     {},
     {started},
     true},
    {"StatusAHugeNumberStarts", R"({"status":1e400})", {}, {started}, true},
};

class InitDecision : public ::testing::TestWithParam<DecisionRow> {};

TEST_P(InitDecision, OverTheStatusValue) {
    const DecisionRow& c = GetParam();
    Session s;
    s.dialogs.answers = c.answers;
    s.runWithStatus(c.statusBody);
    EXPECT_EQ(s.boxes(), c.boxes);
    EXPECT_TRUE(s.dialogs.answers.empty());
    EXPECT_EQ(s.initRequests(), c.initSent ? 1 : 0);
    EXPECT_EQ(s.peer.requestCount(), c.initSent ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Statuses, InitDecision, ::testing::ValuesIn(kDecisionRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InitCommand, StatusBodyThatIsNoObjectIsAnIncorrectAnswer) {
    const QByteArray bodies[] = {
        "",
        "   ",
        "not json",
        R"(["ready"])",
        R"("ready")",
        "42",
        "null",
        "true",
        R"({"status":"ready"} trailing)",
        R"({"status":"ready")",
        "\xEF\xBB\xBF{\"status\":\"not_configured\"}",  // the mark becomes a character in front
        // A NUL byte is no white space: what follows it is trailing garbage.
        QByteArrayLiteral("{\"status\":\"x\"}\0junk"),
        QByteArrayLiteral("{\"status\":\"not_configured\"}\0"),
        R"({"status":"not_configured","lastSync":01})",
    };
    for (const QByteArray& body : bodies) {
        SCOPED_TRACE(body.toStdString());
        Session s;
        s.runWithStatus(body);
        EXPECT_EQ(s.boxes(), std::vector{error(kIncorrect)});
        EXPECT_EQ(s.peer.requestCount(), 1);
    }
}

// A reason phrase of 60 KB of words, as something that is not a Local Module may send: the
// message shows its first 1024 characters and "…", so that the box fits on the screen.
const QByteArray kHugeReason = [] {
    QByteArray words;
    while (words.size() < 60000) words += "lorem ipsum dolor sit amet ";
    return words.left(60000).trimmed();
}();
const QString kHugeReasonShown = QString::fromLatin1(kHugeReason.left(1024)) + QChar(0x2026);

struct CodeRow {
    const char* name;
    int code;
    QByteArray reason;
    QByteArray body;
    QString message;
};

void PrintTo(const CodeRow& row, std::ostream* os) { *os << row.name; }

const QByteArray kNotConfigured = R"({"status":"not_configured"})";

// The status request answered with anything but 200: code and reason, nothing further sent.
const CodeRow kStatusCodeRows[] = {
    {"NoContent", 204, "No Content", "", kStatusCode + QStringLiteral("204   \r\nNo Content")},
    {"ServerErrorWithAStatusBody", 500, "Internal Server Error", kNotConfigured,
     kStatusCode + QStringLiteral("500   \r\nInternal Server Error")},
    {"Created", 201, "Created", kNotConfigured, kStatusCode + QStringLiteral("201   \r\nCreated")},
    {"NotFoundWithHtml", 404, "Not Found", "<html>gone</html>",
     kStatusCode + QStringLiteral("404   \r\nNot Found")},
    {"EmptyReason", 503, "", kNotConfigured, kStatusCode + QStringLiteral("503   \r\n")},
    {"HugeReasonShownCut", 500, kHugeReason, kNotConfigured,
     kStatusCode + QStringLiteral("500   \r\n") + kHugeReasonShown},
};

class InitCommandStatusCode : public ::testing::TestWithParam<CodeRow> {};

TEST_P(InitCommandStatusCode, EndsWithCodeAndReason) {
    const CodeRow& c = GetParam();
    Session s;
    s.peer.enqueue(LoopbackPeer::http(c.code, c.reason, c.body));
    s.peer.enqueue(LoopbackPeer::http(200, "OK", ""));
    s.run();
    EXPECT_EQ(s.boxes(), std::vector{error(c.message)});
    EXPECT_EQ(s.peer.requestCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, InitCommandStatusCode, ::testing::ValuesIn(kStatusCodeRows),
                         [](const ::testing::TestParamInfo<CodeRow>& info) {
                             return std::string(info.param.name);
                         });

// The initialisation request's answer: 200 starts it, any other code is an error with the
// code and the reason.
const CodeRow kInitCodeRows[] = {
    {"Ok", 200, "OK", {}, {}},
    {"Unauthorized",
     401,
     "Unauthorized",
     {},
     kInitCode + QStringLiteral("401:   \r\nUnauthorized")},
    {"Accepted", 202, "Accepted", {}, kInitCode + QStringLiteral("202:   \r\nAccepted")},
    {"EmptyReason", 500, "", {}, kInitCode + QStringLiteral("500:   \r\n")},
    {"HugeReasonShownCut",
     500,
     kHugeReason,
     {},
     kInitCode + QStringLiteral("500:   \r\n") + kHugeReasonShown},
};

class InitCommandInitResult : public ::testing::TestWithParam<CodeRow> {};

TEST_P(InitCommandInitResult, IsToldInOneBox) {
    const CodeRow& c = GetParam();
    Session s;
    s.runWithStatus(kNotConfigured,
                    LoopbackPeer::http(c.code, c.reason, "{\"error\":\"ignored\"}"));
    EXPECT_EQ(s.boxes(), std::vector{c.code == 200 ? information(kStarted) : error(c.message)});
    EXPECT_EQ(s.peer.requestCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Rows, InitCommandInitResult, ::testing::ValuesIn(kInitCodeRows),
                         [](const ::testing::TestParamInfo<CodeRow>& info) {
                             return std::string(info.param.name);
                         });

TEST(InitCommand, InitRequestWireForm) {
    Session s;
    s.token = QStringLiteral("fake\"tok\\en/\b\t\n\f\r\x01\x1f\x7f~Жё") + QChar(0xD83D) +
              QChar(0xDE00) + QStringLiteral("end");
    s.profile = QStringLiteral("Профиль");
    s.password = QStringLiteral("пароль");
    s.runWithStatus(R"({"status":"not_configured"})");
    const QByteArray body = R"({"token":"fake\"tok\\en\/\b\t\n\f\r\u0001\u001F)"
                            "\x7f"
                            R"(~\u0416\u0451\uD83D\uDE00end"})";
    EXPECT_EQ(s.peer.normalizedRequest(0),
              "GET /api/v2/status HTTP/1.1\r\n"
              "Host: 127.0.0.1:PORT\r\n"
              "Content-Type: application/json\r\n"
              "\r\n");
    EXPECT_EQ(s.peer.normalizedRequest(1),
              "POST /api/v2/init HTTP/1.1\r\n"
              "Host: 127.0.0.1:PORT\r\n"
              "Content-Type: application/json\r\n"
              "Authorization: Basic 0J/RgNC+0YTQuNC70Yw60L/QsNGA0L7Qu9GM\r\n"
              "Content-Length: " +
                  QByteArray::number(body.size()) +
                  "\r\n"
                  "\r\n" +
                  body);
}

TEST(InitCommand, TrimmedSettingsInTheUrlTheBodyAndTheCredentials) {
    struct Case {
        const char* name;
        QString token, profile, password;
        QByteArray body, authorization;
    };
    const Case cases[] = {
        {"blanks and control characters around", QStringLiteral(" \t fake token \r\n"),
         QStringLiteral("\n user "), QStringLiteral("\tpass \x01"), R"({"token":"fake token"})",
         "Basic dXNlcjpwYXNz"},
        {"no-break spaces are no blanks", QStringLiteral("\u00A0tok\u00A0"), QStringLiteral("user"),
         QStringLiteral("pass"), R"({"token":"\u00A0tok\u00A0"})", "Basic dXNlcjpwYXNz"},
        {"credentials longer than 57 bytes stay on one line", QStringLiteral("t"),
         QStringLiteral("long-profile-name-for-testing-only"),
         QStringLiteral("a-very-long-password-0123456789abcdef"), R"({"token":"t"})",
         "Basic bG9uZy1wcm9maWxlLW5hbWUtZm9yLXRlc3Rpbmctb25seTphLXZlcnktbG9uZy1wYXNzd29yZC0wMTIz"
         "NDU2Nzg5YWJjZGVm"},
        {"long Cyrillic credentials", QStringLiteral("t"), QStringLiteral("Длинный-профиль-кассы"),
         QStringLiteral("очень-длинный-пароль-1"), R"({"token":"t"})",
         "Basic 0JTQu9C40L3QvdGL0Lkt0L/RgNC+0YTQuNC70Ywt0LrQsNGB0YHRizrQvtGH0LXQvdGMLdC00LvQuNC90L3"
         "Ri9C5LdC/0LDRgNC+0LvRjC0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.host = QStringLiteral(" \t") + s.peer.url() + QStringLiteral("\r\n ");
        s.token = c.token;
        s.profile = c.profile;
        s.password = c.password;
        s.runWithStatus(R"({"status":"not_configured"})");
        ASSERT_EQ(s.peer.requestCount(), 2);
        EXPECT_TRUE(s.peer.requests()[0].startsWith("GET /api/v2/status HTTP/1.1\r\n"));
        EXPECT_TRUE(s.initRequest().startsWith("POST /api/v2/init HTTP/1.1\r\n"));
        EXPECT_EQ(s.initBodySent(), c.body);
        EXPECT_EQ(s.authorizationSent(), c.authorization);
        EXPECT_EQ(s.boxes(), std::vector{information(kStarted)});
    }
}

TEST(InitCommand, StatusRequestAfterAnInitRequestCarriesNoAuthorization) {
    Session s;
    s.dialogs.answers = {true};
    s.runWithStatus(R"({"status":"ready"})");
    ASSERT_EQ(s.initRequests(), 1);
    ASSERT_TRUE(s.initRequest().contains("\r\nAuthorization: Basic "));

    s.peer.enqueue(LoopbackPeer::json200(R"({"status":"initialization"})"));
    s.client.prepareRequest();
    QByteArray sink;
    velmora::sendStatusRequest(s.client, s.peer.url(), &sink);
    const QByteArray plainStatusRequest =
        "GET /api/v2/status HTTP/1.1\r\n"
        "Host: 127.0.0.1:PORT\r\n"
        "Content-Type: application/json\r\n"
        "\r\n";
    EXPECT_EQ(s.peer.normalizedRequest(2), plainStatusRequest);

    // A second run on the same client: its own status request starts clean too.
    s.dialogs.shown.clear();
    s.peer.enqueue(LoopbackPeer::http(500, "Internal Server Error", ""));
    s.client.setHeader("Authorization", "Basic bGVmdDpvdmVy");
    s.run();
    ASSERT_EQ(s.peer.requestCount(), 4);
    EXPECT_EQ(s.peer.normalizedRequest(3), plainStatusRequest);
}

// libcurl's detail names the milliseconds a connection attempt took; they vary.
QString withoutTimings(QString text) {
    return text.replace(QRegularExpression(QStringLiteral("after \\d+ ms")),
                        QStringLiteral("after N ms"));
}
std::vector<std::string> withoutTimings(const std::vector<std::string>& boxes) {
    std::vector<std::string> out;
    for (const std::string& b : boxes)
        out.push_back(withoutTimings(QString::fromStdString(b)).toStdString());
    return out;
}

// What a failing request of this kind reports, as the client words it.
QString failureOf(const std::function<void(HttpClient&)>& request) {
    HttpClient client;
    try {
        client.prepareRequest();
        request(client);
    } catch (const NetworkFailure& failure) {
        return velmora::networkFailureText(failure);
    }
    return {};
}

TEST(InitCommand, NetworkFailureOfTheStatusRequest) {
    const QString port = QString::number(velmora::test::closedLoopbackPort());
    const QString closed = QStringLiteral("http://127.0.0.1:") + port;
    const QString noScheme = QStringLiteral("127.0.0.1:") + port;
    const QString wj(QChar(0x2060));  // keeps the address on one line
    const std::pair<QString, QString> cases[] = {
        {closed, QStringLiteral("Не удалось подключиться к ЛМ по адресу http://") + wj +
                     QStringLiteral("127.0.0.1:") + port +
                     QStringLiteral(". Проверьте, что ЛМ запущен и что адрес и порт указаны "
                                    "верно.\r\nПодробности: Failed to connect to 127.0.0.1 "
                                    "port ") +
                     port + QStringLiteral(" after N ms: Couldn't connect to server")},
        {noScheme, QStringLiteral("В адресе ЛМ не хватает http://. Укажите адрес в виде "
                                  "http://адрес:порт, например http://") +
                       wj + noScheme + u'.'},
    };
    for (const auto& [host, text] : cases) {
        SCOPED_TRACE(host.toStdString());
        const QString failure = failureOf([&](HttpClient& c) {
            QByteArray sink;
            velmora::sendStatusRequest(c, host, &sink);
        });
        EXPECT_EQ(withoutTimings(failure).toStdString(), text.toStdString());
        Session s;
        s.host = host;
        s.run();
        EXPECT_EQ(withoutTimings(s.boxes()), std::vector{error(kStatusUnreachable + text)});
    }
}

TEST(InitCommand, NetworkFailureOfTheInitRequestIsShownAlone) {
    Session s;  // the init request's connection is closed without a byte
    s.runWithStatus(R"({"status":"not_configured"})", {QByteArray()});
    EXPECT_EQ(
        s.boxes(),
        std::vector{error(QStringLiteral("Соединение с ЛМ по адресу http://") + QChar(0x2060) +
                          QStringLiteral("127.0.0.1:%1 прервалось до конца ответа. Повторите "
                                         "запрос; если ошибка повторится, перезапустите ЛМ."
                                         "\r\nПодробности: Empty reply from server")
                              .arg(s.peer.port()))});
    EXPECT_EQ(s.initRequests(), 1);
}

// A user name and password typed into the host text: refused before the status request, with
// a message that says where credentials belong and holds none of them. Only ПРОФИЛЬ and
// ПАРОЛЬ ever become credentials.
TEST(InitCommand, CredentialsInTheHostTextAreRefusedAndNothingIsSent) {
    Session s;
    s.host =
        QStringLiteral("http://FAKE-HOST-USER:FAKE-HOST-PASSWORD@127.0.0.1:%1").arg(s.peer.port());
    s.runWithStatus(kNotConfigured);
    EXPECT_EQ(s.boxes(),
              std::vector{error(kStatusUnreachable +
                                QStringLiteral("В адресе ЛМ не должно быть имени пользователя и "
                                               "пароля. Укажите адрес в виде http://") +
                                QChar(0x2060) +
                                QStringLiteral("127.0.0.1:%1, а учётные данные ЛМ — в полях "
                                               "ПРОФИЛЬ и ПАРОЛЬ.")
                                    .arg(s.peer.port()))});
    EXPECT_EQ(s.peer.requestCount(), 0);
    EXPECT_FALSE(s.dialogs.shown[0].text.contains(QStringLiteral("FAKE-HOST")));
}

// A peer that sends the request's secrets back in broken answers: whatever the user then
// sees holds none of them.
TEST(InitCommand, NoSecretReachesAMessageWhateverThePeerAnswers) {
    const QString token = QStringLiteral("FAKE-TOKEN-7f3a");
    const QString profile = QStringLiteral("FAKE-PROFILE-91c2");
    const QString password = QStringLiteral("FAKE-PASSWORD-5d8e");
    const QByteArray authorization = velmora::basicCredentials(profile, password);
    const QByteArray body = velmora::initBody(token);
    const QByteArray echo = "POST /api/v2/init HTTP/1.1\r\nAuthorization: " + authorization +
                            "\r\nContent-Type: application/json\r\n\r\n" + body;
    const QByteArray replies[] = {
        echo,
        "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + echo,
        "HTTP/1.1 200 OK\r\n" + authorization + " " + body + "\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-Echo: " + authorization + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
            body,
        "HTTP/1.1 200 OK\r\nX-Echo: " + authorization + "\r\n" + body,
        "HTTP/2.5 200 OK\r\nX-Echo: " + authorization + "\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: " + authorization + "\r\n\r\n" + body,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
    };
    int index = 0;
    for (const QByteArray& reply : replies) {
        SCOPED_TRACE(index++);
        Session s;
        s.token = token;
        s.profile = profile;
        s.password = password;
        s.runWithStatus(R"({"status":"not_configured"})", {reply});
        ASSERT_EQ(s.initRequests(), 1);
        ASSERT_EQ(s.dialogs.shown.size(), 1u);
        const QString shown = s.dialogs.shown[0].text;
        for (const QString& secret :
             {token, profile, password, QString::fromLatin1(authorization),
              QString::fromLatin1(authorization.mid(6)), QString::fromLatin1(body)})
            EXPECT_FALSE(shown.contains(secret)) << "a secret appears in the message box";
    }
}

// The comparison follows the locale's own case rules: in Turkish the capital of "i" is
// the dotted "İ", so that spelling names the known value there and nowhere else.
TEST(InitCommand, StatusValuesAreComparedByTheLocalesCaseRules) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows compares in the user's locale, which QLocale::setDefault does not set";
#endif
    struct LocaleGuard {
        QLocale saved;
        ~LocaleGuard() { QLocale::setDefault(saved); }
    } guard;
    const QByteArray dotted = R"({"status":"İNİTİALİZATİON"})";
    {
        Session s;
        s.runWithStatus(dotted);
        EXPECT_EQ(s.boxes(), std::vector{information(kStarted)});
    }
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
    {
        Session s;
        s.runWithStatus(dotted);
        EXPECT_EQ(s.boxes(), std::vector{warning(kRunning)});
    }
    {
        Session s;
        s.dialogs.answers = {false};
        s.runWithStatus(R"({"status":"READY"})");
        EXPECT_EQ(s.boxes(), std::vector{question(kAskReady)});
    }
}

}  // namespace
