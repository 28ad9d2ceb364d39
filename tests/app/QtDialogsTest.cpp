// The real dialogs (QMessageBox, QFileDialog) as the window's commands use them, driven like
// a user would drive them on the offscreen platform.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "ClosedPort.h"
#include "DefaultError.h"
#include "ModalDriver.h"
#include "QtDialogs.h"
#include "WindowEdits.h"
#include "platform/DialogFolder.h"
#include "uVelmora.h"

using velmora::QtDialogs;
using velmora::test::ModalDriver;

namespace {

// What Qt's file dialog keeps between runs when it is let: QSettings of "QtProject" (a file in
// the configuration folder on Linux, the registry on Windows).
QMap<QString, QVariant> qtProjectSettings() {
    QSettings settings(QSettings::UserScope, QStringLiteral("QtProject"));
    QMap<QString, QVariant> all;
    for (const QString& key : settings.allKeys()) all.insert(key, settings.value(key));
    return all;
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The window with the real dialogs, as main makes it; never shown, so no probe runs.
struct RealDialogs : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<QtDialogs> dialogs = std::make_unique<QtDialogs>();
    std::unique_ptr<TfmVelmora> window =
        std::make_unique<TfmVelmora>(*dialogs, velmora::test::closedLoopbackUrl());
    ModalDriver driver;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        dialogs->setOwner(window.get());
        velmora::setDefaultErrorDialogs(dialogs.get());
    }
    void TearDown() override {
        velmora::setDefaultErrorDialogs(nullptr);
        EXPECT_TRUE(driver.unexpected().isEmpty())
            << "boxes or dialogs no step expected: "
            << driver.unexpected().join(QStringLiteral(" | ")).toStdString();
    }

    void setHost(const QString& host) {
        velmora::test::setEdits(*window, host, QStringLiteral("t"), QStringLiteral("p"),
                                QStringLiteral("w"));
    }
    QString path(const char* name) const { return dir.filePath(QLatin1String(name)); }

    // What the file dialog offers when it is shown: its folder and the name in its field.
    static ModalDriver::Step expectOffer(const QString& folder, const QString& name,
                                         ModalDriver::Step then) {
        return [=](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            auto* edit = w->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!dialog || !edit) {
                const auto* box = qobject_cast<QMessageBox*>(w);
                ADD_FAILURE() << "a file dialog was expected, this showed: "
                              << (box ? box->text() : w->windowTitle()).toStdString();
                if (auto* other = qobject_cast<QDialog*>(w)) other->reject();
                return;
            }
            EXPECT_EQ(dialog->directory().absolutePath(), QDir(folder).absolutePath());
            EXPECT_EQ(edit->text(), name);
            then(w);
        };
    }
};

TEST_F(RealDialogs, ASecondSaveAcceptedAsOfferedAsksAndUpdatesTheFirstFile) {
    // A name of this run only: a file of that name in the start folder can only be a wrong one.
    const QString name = QFileInfo(dir.path()).fileName() + QStringLiteral(".txt");
    const QString file = dir.filePath(name);
    const QString start = velmora::settingsDialogFolder();
    bool asked = false;
    driver.then(expectOffer(start, QString(), ModalDriver::type(file)))
        .then(expectOffer(dir.path(), name, ModalDriver::accept))
        .then([&](QWidget* w) {
            // The dialog's own overwrite question, about that file.
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            EXPECT_TRUE(box->text().contains(name));
            asked = true;
            ModalDriver::answer(w, QMessageBox::Yes);
        });

    setHost(QStringLiteral("http://first:1"));
    window->btnSave->click();
    ASSERT_TRUE(fileBytes(file).startsWith("edLMHost\xA4http://first:1\r\n"));
    setHost(QStringLiteral("http://second:2"));
    window->btnSave->click();

    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(asked);
    EXPECT_TRUE(fileBytes(file).startsWith("edLMHost\xA4http://second:2\r\n"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{name});
    EXPECT_FALSE(QFile::exists(start + QLatin1Char('/') + name));
}

TEST_F(RealDialogs, ASecondLoadAcceptedAsOfferedLoadsTheSameFile) {
    const QString file = path("shop.txt");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("edLMHost\xA4http://shop:5995\r\nedProfile\xA4kassa\r\n");
    }
    driver.then(expectOffer(velmora::settingsDialogFolder(), QString(), ModalDriver::type(file)))
        .then(expectOffer(dir.path(), QStringLiteral("shop.txt"), ModalDriver::accept));

    window->btnLoad->click();
    EXPECT_EQ(window->edLMHost->text(), QStringLiteral("http://shop:5995"));
    window->edLMHost->setText(QStringLiteral("changed"));
    window->edProfile->setText(QStringLiteral("changed"));
    window->btnLoad->click();

    EXPECT_TRUE(driver.done());
    EXPECT_EQ(window->edLMHost->text(), QStringLiteral("http://shop:5995"));
    EXPECT_EQ(window->edProfile->text(), QStringLiteral("kassa"));
}

// Cancel chooses nothing: the dialog opens where it did; the other dialog has its own file.
TEST_F(RealDialogs, UntilAFileIsChosenTheDialogOpensInTheStartFolder) {
    const QString start = velmora::settingsDialogFolder();
    const QString file = path("saved.txt");
    const auto reject = [](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); };
    driver.then(expectOffer(start, QString(), reject))
        .then(expectOffer(start, QString(), ModalDriver::type(file)))
        .then(expectOffer(start, QString(), reject));
    window->btnSave->click();
    window->btnSave->click();
    window->btnLoad->click();
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(QFile::exists(file));
}

// The dialogs keep their file and filter for the run only: nothing of them is written.
TEST_F(RealDialogs, NothingOfTheDialogsIsKeptAfterTheRun) {
    const QMap<QString, QVariant> before = qtProjectSettings();
    driver.then(ModalDriver::type(path("a.txt"))).then(ModalDriver::type(path("a.txt")));
    window->btnSave->click();
    window->btnLoad->click();
    ASSERT_TRUE(driver.done());
    // The end of the run: the window goes, then the dialogs.
    window.reset();
    dialogs.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(qtProjectSettings(), before);
#ifdef Q_OS_LINUX
    EXPECT_FALSE(
        QFile::exists(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/QtProject.conf")));
#endif
}

// The boxes: the title as given (empty unless one is given), the visible text as the
// message has it, and for a screen reader the text without its padding and word joiners.
TEST_F(RealDialogs, BoxesShowTheirTextAndGiveItCleanToScreenReaders) {
    const QString text = QStringLiteral(
        "Не удалось подключиться к ЛМ по адресу http://\u2060127.\u20600.\u20600.\u20601:5995.   "
        "\r\nПодробности: отказ   ");
    const QString spoken = QStringLiteral(
        "Не удалось подключиться к ЛМ по адресу http://127.0.0.1:5995.\nПодробности: отказ");
    struct Seen {
        QString title, labelText, name, labelName;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    };
    std::vector<Seen> seen;
    const auto look = [&](QMessageBox::StandardButton press) {
        return [&seen, press](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            ASSERT_NE(label, nullptr);
            seen.push_back({box->windowTitle(), label->text(), box->accessibleName(),
                            label->accessibleName(),
                            box->defaultButton() ? box->standardButton(box->defaultButton())
                                                 : QMessageBox::NoButton});
            ModalDriver::answer(w, press);
        };
    };
    driver.then(look(QMessageBox::Ok)).then(look(QMessageBox::Yes)).then(look(QMessageBox::Ok));
    dialogs->showMessage(velmora::MessageKind::Error, text, QString());
    EXPECT_TRUE(dialogs->askYesNo(text));
    velmora::showDefaultError(std::make_exception_ptr(std::runtime_error("Сбой")));

    ASSERT_EQ(seen.size(), 3u);
    for (const Seen& s : seen) EXPECT_EQ(s.name, s.labelName);
    EXPECT_EQ(seen[0].labelName, spoken);
    EXPECT_EQ(seen[1].labelName, spoken);
    EXPECT_EQ(seen[2].labelName, QStringLiteral("Сбой."));
    EXPECT_EQ(seen[0].title, QString());
    EXPECT_EQ(seen[0].labelText,
              QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    EXPECT_EQ(seen[1].title, QString());
    EXPECT_EQ(seen[1].defaultButton, QMessageBox::No);
    EXPECT_EQ(seen[2].title, QCoreApplication::applicationName());
}

}  // namespace
