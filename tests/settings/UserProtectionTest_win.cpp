// The token and the password under the system's per-user data protection.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

#include "DataProtection.h"

using velmora::protectText;
using velmora::unprotectText;

namespace {

TEST(UserProtection, RoundTripsAndHoldsNoClearText) {
    const QString texts[] = {QStringLiteral("fake-token"), QStringLiteral("пароль ¤ 日😀"),
                             QString(5000, u'x'), QStringLiteral("\uFEFFbom first")};
    for (const QString& text : texts) {
        const QString sealed = protectText(text);
        SCOPED_TRACE(sealed.left(40).toStdString());
        const QByteArray blob = QByteArray::fromBase64(sealed.toLatin1());
        // The system's protected form: a blob of its own format, version 1 first.
        EXPECT_TRUE(blob.startsWith(QByteArray("\x01\x00\x00\x00", 4)));
        EXPECT_FALSE(blob.contains(text.left(8).toUtf8()));
        EXPECT_EQ(unprotectText(sealed), text);
        EXPECT_NE(protectText(text), sealed) << "two protections of one text look alike";
    }
    EXPECT_EQ(protectText(QString()), QString());
}

TEST(UserProtection, TamperedOrForeignValuesComeBackAsNothing) {
    QByteArray blob = QByteArray::fromBase64(protectText(QStringLiteral("fake-pass")).toLatin1());
    blob[blob.size() - 5] = static_cast<char>(blob[blob.size() - 5] ^ 0x01);
    const QString values[] = {QString::fromLatin1(blob.toBase64()), QStringLiteral("QUJDRA=="),
                              QStringLiteral("fake-pass"), QStringLiteral("не base64")};
    for (const QString& value : values) EXPECT_EQ(unprotectText(value), std::nullopt);
}

// Another Windows user's value: the test script protects a text as one user, writes the value
// to the file VELMORA_FOREIGN_VALUE names, and runs this case as a second user.
TEST(UserProtection, AnotherUsersValueDoesNotUnprotect) {
    const QString path = qEnvironmentVariable("VELMORA_FOREIGN_VALUE");
    if (path.isEmpty()) GTEST_SKIP() << "run by the Windows test script as a second user";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString value = QString::fromLatin1(file.readAll().trimmed());
    ASSERT_FALSE(value.isEmpty());
    EXPECT_EQ(unprotectText(value), std::nullopt);
}

// The first half of the above, as the first user.
TEST(UserProtection, ProtectForAnotherUser) {
    const QString path = qEnvironmentVariable("VELMORA_PROTECT_TO");
    if (path.isEmpty()) GTEST_SKIP() << "run by the Windows test script as the first user";
    const QString sealed = protectText(QStringLiteral("fake-secret"));
    ASSERT_EQ(unprotectText(sealed), QStringLiteral("fake-secret"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(sealed.toLatin1());
}

}  // namespace
