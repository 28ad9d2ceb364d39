// Which modules the exporter may ask (--allow-targets): ranges decided on the address actually
// connected, names as listed; against a real loopback peer.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "HttpClient.h"
#include "LoopbackPeer.h"
#include "ModuleProbe.h"
#include "TargetRule.h"

using namespace velmora::cli;
using velmora::FailureCause;
using velmora::HttpClient;
using velmora::test::LoopbackPeer;

namespace {

// A list that does not parse records a test failure with the parser's message, but the null
// pointer is still returned because EXPECT_TRUE does not stop the caller. Pass only lists that are
// meant to be accepted; rejected input is tested through load() below.
std::shared_ptr<const TargetRule> rule(const QStringList& lines) {
    QString error;
    std::shared_ptr<const TargetRule> r = TargetRule::fromLines(lines, &error);
    EXPECT_TRUE(r) << error.toStdString();
    return r;
}

// Takes ints so that values above 127, such as 0xfd, can be listed without a narrowing error; the
// cast keeps the low eight bits, giving one byte per value.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray b;
    for (const int v : values) b.append(static_cast<char>(v));
    return b;
}

// The process-wide rule, put back whatever the test does.
struct ProbeRuleGuard {
    // Must be held in a named local: a temporary would clear the rule at the end of its own
    // statement, before any probe ran. The destructor sets null and does not restore an earlier
    // rule, so guards are used one after another, not nested.
    explicit ProbeRuleGuard(std::shared_ptr<const TargetRule> r) { setProbeRule(std::move(r)); }
    ~ProbeRuleGuard() { setProbeRule(nullptr); }
};

}  // namespace

TEST(TargetRule, AddressesInTheirTextForms) {
    struct Row {
        const char* text;
        // Network byte order, 4 bytes for IPv4 and 16 for IPv6. An IPv4-mapped text keeps its
        // 16-byte form here; that it also matches IPv4 ranges is checked through refusal() in the
        // next test.
        std::optional<QByteArray> address;
    };
    const Row rows[] = {
        {"10.1.0.15", bytes({10, 1, 0, 15})},
        {"255.255.255.255", bytes({255, 255, 255, 255})},
        {"::1", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"fd00::a:1", bytes({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 1})},
        {"::ffff:10.0.0.1", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1})},
        {"1:2:3:4:5:6:7:8", bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
        {"010.0.0.1", std::nullopt},  // octal to some readers, decimal to others
        {"10.0.0", std::nullopt},
        {"10.0.0.256", std::nullopt},
        {"2130706433", std::nullopt},
        {"1::2::3", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"lm-kassa1.shop.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Compares optionals, so a rejected text must give nullopt; an empty byte array would not
        // pass for it.
        EXPECT_EQ(parseIpAddress(QString::fromUtf8(row.text)), row.address);
    }
}

TEST(TargetRule, RangesAndNamesDecideEachTarget) {
    const auto r = rule({QStringLiteral("10.1.0.0/16"), QStringLiteral("192.168.7.9"),
                         QStringLiteral("fd00:1::/32"), QStringLiteral("LM-Office.shop.example."),
                         QStringLiteral("10.200.3.4/8")});  // host bits past the prefix ignored
    struct Row {
        const char* url;
        bool allowed;
    };
    const Row rows[] = {
        {"http://10.1.0.15:5995", true},
        {"http://10.1.255.255:5995/", true},
        {"http://10.2.0.1:5995", true},  // inside 10.0.0.0/8
        {"http://11.0.0.1:5995", false},
        {"http://192.168.7.9:5995", true},
        {"http://192.168.7.10:5995", false},
        {"http://[fd00:1:ffff::1]:5995", true},
        {"http://[fd00:2::1]:5995", false},
        {"http://[::ffff:10.1.0.1]:5995", true},  // IPv4 written as IPv6
        {"http://127.0.0.1:5995", false},
        {"http://2130706433:5995", false},  // 127.0.0.1 spelt as a number
        {"http://lm-office.SHOP.example:5995", true},
        // Not listed: allowed here, and connected only where it resolves into a range.
        {"http://elsewhere.example:5995", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        // The result is the reason for refusing, so nullopt means allowed and the flag is inverted
        // below.
        const std::optional<QString> refusal = r->refusal(QString::fromUtf8(row.url));
        EXPECT_EQ(!refusal.has_value(), row.allowed);
        if (refusal) {
            EXPECT_TRUE(refusal->contains(QStringLiteral("--allow-targets")));
        }
    }
    // With names only, a name not listed is refused at once.
    const auto names = rule({QStringLiteral("lm-office.shop.example")});
    // No range is listed that the name could resolve into, so the URL alone is enough to decide.
    EXPECT_TRUE(names->refusal(QStringLiteral("http://elsewhere.example:5995")));
    EXPECT_FALSE(names->refusal(QStringLiteral("http://lm-office.shop.example:5995")));
}

TEST(TargetRule, WhatAFileMayNotSay) {
    QTemporaryDir dir;
    struct Row {
        const char* name;
        QByteArray bytes;
        const char* says;  // empty: accepted
    };
    // The accepted row mixes a comment line, a comment after a value, a blank line, a range and a
    // name. The last row is 2 MiB without a line feed, which must end in an error about the
    // missing line end.
    const Row rows[] = {
        {"comments", "# shops\n10.1.0.0/16   # north\n\nlm-office.shop.example\n", ""},
        {"prefix too long", "10.0.0.0/33\n", "длина префикса должна быть от 0 до 32"},
        {"prefix not a number", "10.0.0.0/x\n", "длина префикса"},
        {"url", "http://10.0.0.1:5995\n", "не сеть"},
        {"empty", "# nothing\n", "нет ни одной сети"},
        {"endless", QByteArray(2 * 1024 * 1024, 'a'), "без конца строки"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's name is also the file's name, so it has to be unique and free of slashes.
        const QString path = dir.filePath(QString::fromUtf8(row.name));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(row.bytes);
        // Closing flushes the buffered bytes; load() opens the same path on its own and could
        // otherwise read a shorter file.
        file.close();
        QString error;
        const std::shared_ptr<const TargetRule> r = TargetRule::load(path, &error);
        if (!*row.says) {
            ASSERT_TRUE(r) << error.toStdString();
            EXPECT_FALSE(r->refusal(QStringLiteral("http://10.1.2.3:5995")));
            EXPECT_TRUE(r->refusal(QStringLiteral("http://10.2.2.3:5995")));
        } else {
            EXPECT_FALSE(r);
            EXPECT_TRUE(error.contains(QString::fromUtf8(row.says))) << error.toStdString();
        }
    }
}

// A name that resolves outside the ranges gets no connection: the address is decided where
// libcurl connects, not by a look-up of our own that the name could answer differently.
TEST(TargetRule, ANameResolvingOutsideTheRangesIsNeverConnected) {
    LoopbackPeer module;
    // A default reply, not a queued one, since this peer answers in more than one of the blocks
    // below.
    module.setDefaultReply(LoopbackPeer::json200(R"({"status":"ready"})"));
    // The host is a name, so the URL check has no address to judge and the decision falls to the
    // connection.
    const QString byName = QStringLiteral("http://localhost:%1").arg(module.port());
    HttpClient client;
    {
        const ProbeRuleGuard guard(
            rule({QStringLiteral("10.0.0.0/8"), QStringLiteral("fd00::/8")}));
        // Passing here proves that the refusal below comes from the connecting stage, not from the
        // check of the URL.
        EXPECT_FALSE(probeRule()->refusal(byName));
        const ModuleProbeResult refused = probeModule(client, byName, std::chrono::seconds(5));
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.cause, FailureCause::AddressNotAllowed);
        EXPECT_TRUE(refused.error.contains(QStringLiteral("вне разрешённых сетей")))
            << refused.error.toStdString();
        // The error alone would not show that the module was left untouched; the peer's own count
        // does.
        EXPECT_EQ(module.requestCount(), 0);
    }
    {
        const ProbeRuleGuard guard(rule({QStringLiteral("127.0.0.0/8"), QStringLiteral("::1")}));
        const ModuleProbeResult asked = probeModule(client, byName, std::chrono::seconds(5));
        EXPECT_TRUE(asked.ok) << asked.error.toStdString();
        EXPECT_EQ(module.requestCount(), 1);
    }
    {
        // A listed name goes wherever it resolves.
        const ProbeRuleGuard guard(
            rule({QStringLiteral("10.0.0.0/8"), QStringLiteral("localhost")}));
        EXPECT_TRUE(probeModule(client, byName, std::chrono::seconds(5)).ok);
        EXPECT_EQ(module.requestCount(), 2);
    }
}
