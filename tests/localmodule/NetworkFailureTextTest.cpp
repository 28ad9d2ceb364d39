// The words of every network failure, from the failure's data alone: no socket, no libcurl.
#include <gtest/gtest.h>

#include "NetworkFailureText.h"

using velmora::FailureCause;
using velmora::FailureLimit;
using velmora::NetworkFailureData;

namespace {

// The expectations write the word joiners that keep an address on one line as "¦".
QString wj(QString text) { return text.replace(u'¦', QChar(0x2060)); }

// The address as the failure carries it, without word joiners. The expected texts have one after
// the scheme's slashes, so the tests also show that the function puts it there itself.
const QString kAddress = QStringLiteral("http://127.0.0.1:5995");
const QString kShown = QStringLiteral("http://¦127.0.0.1:5995");
// Ends right after the word that introduces the details, so a row adds only its own details. Three
// rows share this opening and differ in what they say was too large.
const QString kTooLarge = QStringLiteral(
    "ЛМ по адресу http://¦127.0.0.1:5995 прислал слишком большой ответ. Вероятно, по этому "
    "адресу работает другая программа: проверьте адрес и порт.\r\nПодробности: ");
// Shared by two causes, NotHttp and UnaskedEncoding: the user gets the same advice for both, and
// only the details tell them apart.
const QString kNotHttp = QStringLiteral(
    "По адресу http://¦127.0.0.1:5995 отвечает не ЛМ: ответ пришёл не по протоколу HTTP. "
    "Проверьте адрес и порт.\r\nПодробности: ");
// Shared by the time-outs that happen after a connection was made. A time-out before that has a
// text of its own, because the advice is then to check the network and not to restart the module.
const QString kSilent = QStringLiteral(
    "ЛМ по адресу http://¦127.0.0.1:5995 не прислал ответ вовремя. Возможно, ЛМ занят или "
    "завис: повторите запрос позже, а если не поможет, перезапустите ЛМ.\r\nПодробности: ");

// One failure and the whole text expected for it. The text is compared in full, so a change of one
// word or of the line break before the details has to be made here too.
struct Row {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters and digits.
    const char* name;
    NetworkFailureData failure;
    QString text;  // "¦" for each word joiner
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// row would be shown as a dump of its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// For causes whose text needs nothing but the usual address. Fields not named here keep the
// defaults of NetworkFailureData, so a row that depends on the limit or on connected has to set
// them afterwards.
NetworkFailureData at(FailureCause cause, const QString& detail = {}) {
    return {.cause = cause, .detail = detail, .address = kAddress, .host = "127.0.0.1"};
}

// The text of a time-out depends on more than its cause. With connected false and the ConnectTime
// limit the module did not answer the connection; with connected true and the same limit, as in a
// TLS handshake, it counts as silent. The seconds appear in the details of the IdleTime and
// TotalTime rows, which pass no detail of their own.
NetworkFailureData timedOut(bool connected, FailureLimit limit, long seconds,
                            const QString& detail = {}) {
    NetworkFailureData f = at(FailureCause::TimedOut, detail);
    f.connected = connected;
    f.limit = limit;
    f.limitSeconds = seconds;
    return f;
}

// Built at start-up from the constants above, which are ready in time because objects in one
// source file are initialised in the order they are defined; keep the table below them. The test
// of the thrown failure takes kRows[1] by its index, so a row put before that one changes what it
// checks. Rows without a detail show either that the text ends without a details part or that the
// function words the details itself from the limit.
const Row kRows[] = {
    {"Cancelled", {.cause = FailureCause::Cancelled}, QStringLiteral("Запрос отменён.")},
    {"NoSchemeWithTheAdminsOwnHost",
     {.cause = FailureCause::NoScheme, .address = QStringLiteral("http://lm-kassa1:5995")},
     QStringLiteral("В адресе ЛМ не хватает http://. Укажите адрес в виде http://адрес:порт, "
                    "например http://¦lm-¦kassa1:5995.")},
    {"NoSchemeAndNothingLikeAHost",
     {.cause = FailureCause::NoScheme},
     QStringLiteral("В адресе ЛМ не хватает http://. Укажите адрес в виде http://адрес:порт, "
                    "например http://¦127.0.0.1:5995.")},
    {"UnsupportedScheme",
     {.cause = FailureCause::UnsupportedScheme, .detail = QStringLiteral("ftp")},
     QStringLiteral("Адрес ЛМ должен начинаться с http:// (или https://). Укажите адрес в виде "
                    "http://адрес:порт.\r\nПодробности: схема «ftp» не поддерживается.")},
    {"UnsupportedSchemeShownUpTo32Characters",
     {.cause = FailureCause::UnsupportedScheme, .detail = QString(40, u's')},
     QStringLiteral("Адрес ЛМ должен начинаться с http:// (или https://). Укажите адрес в виде "
                    "http://адрес:порт.\r\nПодробности: схема «%1» не поддерживается.")
         .arg(QString(32, u's'))},
    {"MalformedUrl",
     {.cause = FailureCause::MalformedUrl, .detail = QStringLiteral("No host part in the URL")},
     QStringLiteral("Адрес ЛМ записан с ошибкой. Проверьте его: нужен вид http://адрес:порт, без "
                    "пробелов и лишних знаков.\r\nПодробности: No host part in the URL")},
    {"CredentialsInHost", at(FailureCause::CredentialsInHost),
     QStringLiteral("В адресе ЛМ не должно быть имени пользователя и пароля. Укажите адрес в виде "
                    "http://¦127.0.0.1:5995, а учётные данные ЛМ — в полях ПРОФИЛЬ и ПАРОЛЬ.")},
    {"UnknownHost",
     {.cause = FailureCause::UnknownHost,
      .detail = QStringLiteral("Could not resolve host: lm-kassa1.local"),
      .address = QStringLiteral("http://lm-kassa1.local:5995"),
      .host = QStringLiteral("lm-kassa1.local")},
     QStringLiteral("Компьютер «lm-¦kassa1.local» не найден в сети. Проверьте имя компьютера в "
                    "адресе ЛМ или укажите вместо имени его числовой адрес, например "
                    "192.168.1.10.\r\nПодробности: Could not resolve host: lm-¦kassa1.local")},
    {"NotListening",
     at(FailureCause::NotListening,
        QStringLiteral("Failed to connect to 127.0.0.1 port 5995 after 0 ms: Couldn't connect to "
                       "server")),
     QStringLiteral("Не удалось подключиться к ЛМ по адресу http://¦127.0.0.1:5995. Проверьте, что "
                    "ЛМ запущен и что адрес и порт указаны верно.\r\nПодробности: Failed to "
                    "connect to 127.0.0.1 port 5995 after 0 ms: Couldn't connect to server")},
    {"NoConnectionWithinTheConnectLimit",
     timedOut(false, FailureLimit::ConnectTime, 60,
              QStringLiteral("Connection timed out after 60001 milliseconds")),
     QStringLiteral("ЛМ по адресу http://¦127.0.0.1:5995 не ответил на подключение вовремя. "
                    "Проверьте адрес и что компьютер с ЛМ включён и доступен по сети.\r\n"
                    "Подробности: Connection timed out after 60001 milliseconds")},
    {"TlsHandshakeWithinTheConnectLimit",
     timedOut(true, FailureLimit::ConnectTime, 60, QStringLiteral("SSL connection timeout")),
     kSilent + QStringLiteral("SSL connection timeout")},
    {"SilentForTheIdleLimit", timedOut(true, FailureLimit::IdleTime, 60),
     kSilent + QStringLiteral("60 с подряд по соединению не прошло ни одного байта.")},
    {"SlowerThanTheTotalDeadline", timedOut(true, FailureLimit::TotalTime, 180),
     kSilent + QStringLiteral("запрос не уложился в 180 с, отведённые на весь запрос.")},
    {"ConnectionCut", at(FailureCause::ConnectionCut, QStringLiteral("Empty reply from server")),
     QStringLiteral("Соединение с ЛМ по адресу http://¦127.0.0.1:5995 прервалось до конца ответа. "
                    "Повторите запрос; если ошибка повторится, перезапустите ЛМ.\r\nПодробности: "
                    "Empty reply from server")},
    {"NotHttp", at(FailureCause::NotHttp, QStringLiteral("Received HTTP/0.9 when not allowed")),
     kNotHttp + QStringLiteral("Received HTTP/0.9 when not allowed")},
    {"UnaskedEncoding", at(FailureCause::UnaskedEncoding),
     kNotHttp + QStringLiteral("ответ пришёл сжатым (Transfer-Encoding), хотя программа сжатия "
                               "не запрашивала.")},
    {"BodyOverItsBound",
     [] {
         // The helper has no parameter for the limit, so a lambda called on the spot sets it.
         // BodyBytes makes the details name the bound of 1048576 bytes, although the failure
         // carries no detail text.
         NetworkFailureData f = at(FailureCause::TooLarge);
         f.limit = FailureLimit::BodyBytes;
         return f;
     }(),
     kTooLarge + QStringLiteral("ответ длиннее 1048576 байт.")},
    {"HeadersOverTheirBound",
     [] {
         // The same cause with another limit: only the details change, to the bound on header
         // lines and bytes. The row after this one sets no limit, and there the transport's own
         // message is shown instead.
         NetworkFailureData f = at(FailureCause::TooLarge);
         f.limit = FailureLimit::HeaderBlock;
         return f;
     }(),
     kTooLarge + QStringLiteral("заголовки ответа длиннее 100 строк или 65536 байт.")},
    {"OneHeaderLineOverTheTransportsBound",
     at(FailureCause::TooLarge, QStringLiteral("Out of memory")),
     kTooLarge + QStringLiteral("Out of memory")},
    {"OutOfMemory", at(FailureCause::OutOfMemory),
     QStringLiteral("Не хватило памяти, чтобы принять ответ ЛМ по адресу http://¦127.0.0.1:5995. "
                    "Закройте лишние программы и повторите запрос.")},
    {"HttpsAskedOfAPlainHttpModule",
     {.cause = FailureCause::HttpsToPlainHttp,
      .detail = QStringLiteral("error:0A00010B:SSL routines::wrong version number"),
      .address = QStringLiteral("https://127.0.0.1:5995"),
      .host = QStringLiteral("127.0.0.1")},
     QStringLiteral("ЛМ по адресу https://¦127.0.0.1:5995 не отвечает по https: вероятно, он "
                    "работает по http. Укажите адрес, начиная с http:// вместо https://.\r\n"
                    "Подробности: error:0A00010B:SSL routines::wrong version number")},
    {"Tls",
     {.cause = FailureCause::Tls,
      .detail = QStringLiteral("SSL certificate problem: self-signed certificate"),
      .address = QStringLiteral("https://127.0.0.1:5995"),
      .host = QStringLiteral("127.0.0.1")},
     QStringLiteral("Не удалось установить защищённое соединение с ЛМ по адресу "
                    "https://¦127.0.0.1:5995. Если ЛМ работает по http, укажите адрес с http://, "
                    "иначе проверьте сертификат ЛМ.\r\nПодробности: SSL certificate problem: "
                    "self-signed certificate")},
    {"Other", at(FailureCause::Other, QStringLiteral("Failed initialization")),
     QStringLiteral("Не удалось выполнить запрос к ЛМ по адресу http://¦127.0.0.1:5995. Проверьте "
                    "адрес и что ЛМ запущен, затем повторите запрос.\r\nПодробности: Failed "
                    "initialization")},
};

// Adds nothing to the fixture: the function under test works from the data alone, so there is no
// state to set up between rows.
class NetworkFailureText : public ::testing::TestWithParam<Row> {};

TEST_P(NetworkFailureText, IsWordedForTheUser) {
    const Row& row = GetParam();
    // Both sides are turned into UTF-8 strings so that a mismatch is printed as readable Russian
    // text. The marks in the expected text become real word joiners first; a joiner missing in the
    // result makes the comparison fail even though both texts look alike on screen.
    EXPECT_EQ(velmora::networkFailureText(row.failure).toStdString(), wj(row.text).toStdString());
}

INSTANTIATE_TEST_SUITE_P(EveryCause, NetworkFailureText, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // Names the test after its row instead of its index, so a failure can
                             // be found in the table and a single row can be run with a filter.
                             return std::string(info.param.name);
                         });

// The failure as thrown words the same as its data.
TEST(NetworkFailureTextOf, TheExceptionAndItsData) {
    // Goes through the overload that takes the exception. The row has an address of the admin's
    // own, so the comparison also shows that the address survives being carried by the exception.
    const velmora::NetworkFailure failure(kRows[1].failure);
    EXPECT_EQ(velmora::networkFailureText(failure), wj(kRows[1].text));
}

// A host of any length (a settings file brings up to 1 MiB) still makes a box of a few lines.
TEST(NetworkFailureTextOf, AHugeHostIsShownCut) {
    // 61440 characters, far more than is shown. The host goes into the address and into the detail
    // as well, so each place that could print it has to cut it.
    const QString host(60 * 1024, u'a');
    const QString text = velmora::networkFailureText(
        {.cause = FailureCause::UnknownHost,
         .detail = QStringLiteral("Could not resolve host: ") + host,
         .address = QStringLiteral("http://") + host + QStringLiteral(":5995"),
         .host = host});
    // The first 1024 characters and an ellipsis. No word joiner is expected inside, as a run of
    // one letter has neither slashes nor hyphens.
    const QString shown = QString(1024, u'a') + QChar(0x2026);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Компьютер «") + shown + QStringLiteral("» не")));
    // 2448 characters in all: room for the host cut twice, once in the sentence and once in the
    // details, and 400 for the words around it. A detail left uncut would add over 60000.
    EXPECT_LT(text.size(), 2 * 1024 + 400);
}

}  // namespace
