// How a message box lays out a network failure: at every width, from narrow to wide, no line
// begins inside the address. The texts come from the failure's data alone, no socket.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTextLayout>

#include "NetworkFailureText.h"

using velmora::FailureCause;
using velmora::FailureLimit;
using velmora::NetworkFailureData;

namespace {

struct Row {
    const char* name;
    NetworkFailureData failure;
    QString address;  // as the text shows it, word joiners left out
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

NetworkFailureData at(FailureCause cause, const QString& address, const QString& host) {
    return {.cause = cause, .detail = QStringLiteral("details"), .address = address, .host = host};
}

const QString kLong = QStringLiteral("http://lm-kassa1.magazin-na-uglu.local:5995");
const QString kLongHost = QStringLiteral("lm-kassa1.magazin-na-uglu.local");
const QString kV6 = QStringLiteral("http://[fd00:1234:5678::1]:5995");

NetworkFailureData timedOut(const QString& address, const QString& host) {
    NetworkFailureData f = at(FailureCause::TimedOut, address, host);
    f.connected = true;
    f.limit = FailureLimit::IdleTime;
    f.limitSeconds = 60;
    return f;
}

const Row kRows[] = {
    {"NotListening", at(FailureCause::NotListening, kLong, kLongHost), kLong},
    {"NotListeningIPv6", at(FailureCause::NotListening, kV6, "fd00:1234:5678::1"), kV6},
    {"Silent", timedOut(kLong, kLongHost), kLong},
    {"ConnectionCut", at(FailureCause::ConnectionCut, kLong, kLongHost), kLong},
    {"NotHttp", at(FailureCause::NotHttp, kV6, "fd00:1234:5678::1"), kV6},
    {"TooLarge", at(FailureCause::TooLarge, kLong, kLongHost), kLong},
    {"HttpsToPlainHttp",
     at(FailureCause::HttpsToPlainHttp, "https://lm-kassa1.magazin-na-uglu.local:5995", kLongHost),
     "https://lm-kassa1.magazin-na-uglu.local:5995"},
    {"UnknownHost", at(FailureCause::UnknownHost, kLong, kLongHost), kLongHost},
    {"NoScheme", {.cause = FailureCause::NoScheme, .address = kLong}, kLong},
    {"CredentialsInHost", at(FailureCause::CredentialsInHost, kLong, kLongHost), kLong},
};

class FailureTextLayout : public ::testing::TestWithParam<Row> {};

TEST_P(FailureTextLayout, TheAddressIsNeverBrokenAcrossLines) {
    const Row& row = GetParam();
    const QString text = velmora::networkFailureText(row.failure).split("\r\n").first();
    // Where the address stands in the text, word joiners skipped.
    qsizetype at = -1, end = -1;
    for (qsizetype i = 0; i < text.size() && at < 0; ++i) {
        qsizetype j = i, k = 0;
        for (; j < text.size() && k < row.address.size(); ++j)
            if (text[j] == row.address[k])
                ++k;
            else if (text[j] != QChar(0x2060) || k == 0)
                break;
        if (k == row.address.size()) at = i, end = j;
    }
    ASSERT_GE(at, 0) << text.toStdString();
    const QFont font = QApplication::font("QMessageBox");
    for (int width = 20; width <= 800; width += 4) {
        QTextLayout layout(text, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            EXPECT_FALSE(line.textStart() > at && line.textStart() < end)
                << "width " << width << ": " << text.mid(line.textStart()).toStdString();
        }
        layout.endLayout();
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureTextLayout, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
