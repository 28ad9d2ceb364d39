#include <gtest/gtest.h>

#include <QTest>

#include "ClosedPort.h"
#include "LoopbackPeer.h"
#include "ScriptedDialogs.h"
#include "WindowEdits.h"
#include "uVelmora.h"

using velmora::test::LoopbackPeer;
using velmora::test::ScriptedDialogs;

namespace {

// The window is never shown here, so no start-up probe runs; its default host is a port
// that nothing listens on all the same.
struct InitWindow : ::testing::Test {
    LoopbackPeer peer;
    ScriptedDialogs dialogs;
    TfmVelmora window{dialogs, velmora::test::closedLoopbackUrl()};

    void fill(const QString& host, const QString& token, const QString& profile,
              const QString& password) {
        velmora::test::setEdits(window, host, token, profile, password);
    }
    QStringList edits() const { return velmora::test::edits(window); }
};

TEST_F(InitWindow, ReadyAnsweredYesSendsOneInitRequestAndTellsItStarted) {
    fill(QStringLiteral("  ") + peer.url() + QStringLiteral(" "), QStringLiteral(" fake-token "),
         QStringLiteral("Профиль"), QStringLiteral("пароль"));
    window.RichEdit1->setPlainText(QStringLiteral("an earlier report"));
    const QStringList before = edits();
    peer.enqueue(
        LoopbackPeer::json200(R"({"version":"1","status":"ready","lastSync":0,"inn":"1"})"));
    peer.enqueue(LoopbackPeer::http(200, "OK", ""));
    dialogs.answers = {true};

    QTest::mouseClick(window.btnInit, Qt::LeftButton);

    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].kind, ScriptedDialogs::Shown::Question);
    EXPECT_EQ(dialogs.shown[0].text,
              QStringLiteral("Текущий статус ЛМ 'ready'.   \r\nЛМ уже инициализирован и готов к "
                             "работе.    \r\n\r\nЖелаете инициализировать ЛМ повторно?   "));
    EXPECT_EQ(dialogs.shown[1].kind, ScriptedDialogs::Shown::Information);
    EXPECT_EQ(dialogs.shown[1].text,
              QStringLiteral("Процесс инициализации Локального Модуля запущен.  \r\nВыполнение "
                             "займет некоторое время.   \r\nПроверить текущее состояние ЛМ можно "
                             "по кнопке 'СТАТУС'.   "));
    ASSERT_EQ(peer.requestCount(), 2);
    EXPECT_EQ(peer.normalizedRequest(1),
              "POST /api/v2/init HTTP/1.1\r\n"
              "Host: 127.0.0.1:PORT\r\n"
              "Content-Type: application/json\r\n"
              "Authorization: Basic 0J/RgNC+0YTQuNC70Yw60L/QsNGA0L7Qu9GM\r\n"
              "Content-Length: 22\r\n"
              "\r\n"
              "{\"token\":\"fake-token\"}");
    // The command changes nothing in the window.
    EXPECT_EQ(edits(), before);
    EXPECT_EQ(window.RichEdit1->toPlainText(), QStringLiteral("an earlier report"));
    EXPECT_TRUE(window.btnInit->isEnabled());
}

TEST_F(InitWindow, StatusCommandAfterwardsSendsNoAuthorization) {
    fill(peer.url(), QStringLiteral("fake-token"), QStringLiteral("user"), QStringLiteral("pass"));
    peer.enqueue(LoopbackPeer::json200(R"({"status":"not_configured"})"));
    peer.enqueue(LoopbackPeer::http(401, "Unauthorized", ""));
    QTest::mouseClick(window.btnInit, Qt::LeftButton);
    ASSERT_EQ(peer.requestCount(), 2);
    ASSERT_TRUE(peer.requests()[1].contains("\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"));
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text,
              QStringLiteral("При запуске процесса инициализации ЛМ   \r\nвозникла ошибка "
                             "401:   \r\nUnauthorized"));

    peer.enqueue(
        LoopbackPeer::json200(R"({"version":"1","status":"ready","lastSync":0,"inn":"1"})"));
    QTest::mouseClick(window.btnStatus, Qt::LeftButton);
    ASSERT_EQ(peer.requestCount(), 3);
    EXPECT_EQ(peer.normalizedRequest(2),
              "GET /api/v2/status HTTP/1.1\r\n"
              "Host: 127.0.0.1:PORT\r\n"
              "Content-Type: application/json\r\n"
              "\r\n");
}

TEST_F(InitWindow, EmptySettingsAreRefusedByTheButton) {
    fill(QString(), QString(), QString(), QString());
    QTest::mouseClick(window.btnInit, Qt::LeftButton);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, ScriptedDialogs::Shown::Error);
    EXPECT_EQ(dialogs.shown[0].text, QStringLiteral("Не указан адрес хоста.   "));
    EXPECT_EQ(peer.requestCount(), 0);
}

}  // namespace
