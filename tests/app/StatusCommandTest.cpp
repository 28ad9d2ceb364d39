#include <gtest/gtest.h>

#include <QTest>

#include "LoopbackPeer.h"
#include "ScriptedDialogs.h"
#include "uVelmora.h"

using velmora::test::LoopbackPeer;
using velmora::test::ScriptedDialogs;

namespace {

TEST(StatusCommand, RendersTheNineLineReport) {
    LoopbackPeer peer;
    ScriptedDialogs dialogs;
    TfmVelmora window(dialogs, peer.url());
    window.edLMHost->setText(peer.url());
    peer.enqueue(LoopbackPeer::json200(
        R"({"version":"1.2.3","status":"ready","lastSync":1700000012345,"inn":"7700000000"})"));
    QTest::mouseClick(window.btnStatus, Qt::LeftButton);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(window.RichEdit1->toPlainText(),
              QStringLiteral(" Версия ЛМ\n     1.2.3\n Статус\n     ready\n Дата и время\n"
                             "   последней синхронизации (UTC)\n     14.11.2023  22:13:32.345\n"
                             " ИНН УОТ\n     7700000000"));
}

}  // namespace
