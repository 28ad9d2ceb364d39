#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "ScriptedDialogs.h"
#include "uVelmora.h"

using velmora::test::ScriptedDialogs;

namespace {

struct WindowFixture : ::testing::Test {
    ScriptedDialogs dialogs;
    // Nothing listens on port 9 of the loopback: a probe, once there, fails at once.
    TfmVelmora window{dialogs, QStringLiteral("http://127.0.0.1:9")};
};

TEST_F(WindowFixture, ControlsHaveTheirNamesTextsAndPlaces) {
    struct Row {
        const char* name;
        QString text;
        QRect bounds;
    };
    const Row rows[] = {
        {"GroupBox1", QStringLiteral("   Настройки ЛМ     "), {16, 24, 417, 305}},
        {"edLMHost", {}, {16, 56, 361, 27}},
        {"edToken", {}, {16, 128, 361, 27}},
        {"edProfile", {}, {16, 192, 169, 27}},
        {"edPassword", {}, {216, 192, 161, 27}},
        {"btnSave", QStringLiteral("СОХРАНИТЬ"), {224, 248, 153, 33}},
        {"btnLoad", QStringLiteral("ЗАГРУЗИТЬ"), {24, 248, 161, 33}},
        {"btnClose", QStringLiteral("ЗАКРЫТЬ"), {536, 376, 145, 33}},
        {"btnInit", QStringLiteral("ИНИЦИАЛИЗАЦИЯ"), {496, 24, 193, 33}},
        {"btnStatus", QStringLiteral("СТАТУС"), {536, 80, 113, 33}},
        {"RichEdit1", {}, {456, 152, 281, 193}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto* w = window.findChild<QWidget*>(QLatin1String(row.name));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), row.bounds);
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            EXPECT_EQ(b->text(), row.text);
        }
        if (auto* g = qobject_cast<QGroupBox*>(w)) {
            EXPECT_EQ(g->title(), row.text);
        }
    }
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Велмора"));
    EXPECT_EQ(window.size(), QSize(753, 431));
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
}

}  // namespace

namespace {
TEST_F(WindowFixture, LabelsAreBlueAboveTheirEdits) {
    for (TLabeledEdit* edit : {window.edLMHost, window.edToken, window.edProfile, window.edPassword}) {
        SCOPED_TRACE(edit->objectName().toStdString());
        QLabel* label = edit->EditLabel();
        EXPECT_EQ(label->parentWidget(), window.GroupBox1);
        EXPECT_EQ(label->buddy(), edit);
        EXPECT_EQ(label->x(), edit->x());
        EXPECT_EQ(label->geometry().bottom() + 1 + 3, edit->y());
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        EXPECT_FALSE(label->font().bold());
    }
}
}  // namespace

namespace {
// The palette alone proves little: a background role inherited from the window once made
// the labels paint in the button-text colour.
TEST_F(WindowFixture, LabelsPaintInBlue) {
    window.show();
    QImage image = window.GroupBox1->grab().toImage();
    const QRect label = window.edLMHost->EditLabel()->geometry();
    int bluePixels = 0;
    for (int y = label.top(); y <= label.bottom(); ++y)
        for (int x = label.left(); x <= label.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.blue() > 150 && c.red() < 100 && c.green() < 100) ++bluePixels;
        }
    EXPECT_GT(bluePixels, 20);
}
}  // namespace
