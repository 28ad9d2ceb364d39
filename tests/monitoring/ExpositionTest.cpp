// The Prometheus text exposition writer: families, samples, label and sample values.
#include <gtest/gtest.h>

#include <QString>
#include <cmath>
#include <limits>

#include "serve/Exposition.h"

namespace {

// Samples must come out in the order they were added, and a family's two header lines are written
// once however many samples follow.
TEST(Exposition, EachFamilysHelpAndTypeBeforeItsSamples) {
    velmora::cli::serve::Exposition out;
    out.family("velmora_lm_up", "gauge", "1 when it answered.");
    out.sample("velmora_lm_up", {{"target", QStringLiteral("http://a:1")}}, 1);
    out.sample("velmora_lm_up", {{"target", QStringLiteral("http://b:2")}}, 0);
    out.family("velmora_probe_duration_seconds", "gauge", "How long.");
    // The quote inside q" must come out escaped as q\", and the labels keep the order given here,
    // target before status.
    out.sample("velmora_probe_duration_seconds",
               {{"target", QStringLiteral("q\"")}, {"status", QStringLiteral("ready")}}, 0.25);
    // An empty label list leaves out the braces altogether: name, space, value.
    out.sample("velmora_probe_duration_seconds", {}, 2);
    EXPECT_EQ(out.text(),
              "# HELP velmora_lm_up 1 when it answered.\n"
              "# TYPE velmora_lm_up gauge\n"
              "velmora_lm_up{target=\"http://a:1\"} 1\n"
              "velmora_lm_up{target=\"http://b:2\"} 0\n"
              "# HELP velmora_probe_duration_seconds How long.\n"
              "# TYPE velmora_probe_duration_seconds gauge\n"
              "velmora_probe_duration_seconds{target=\"q\\\"\",status=\"ready\"} 0.25\n"
              "velmora_probe_duration_seconds 2\n");
}

// Expected values are raw UTF-8 bytes; \xe2\x80\xa6 is the ellipsis that marks a cut. 300
// characters come back as the first 256 plus that mark.
TEST(Exposition, LabelValues) {
    using velmora::cli::serve::labelValue;
    const struct {
        QString value;
        std::string written;
    } rows[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"tab\tand\rcr", "tab\tand\rcr"},  // the format escapes only these three
        {QString::fromUtf8("ИНН"), "\xd0\x98\xd0\x9d\xd0\x9d"},
        {QString(300, u'x'), std::string(256, 'x') + "\xe2\x80\xa6"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.left(20).toStdString());
        EXPECT_EQ(labelValue(row.value), row.written);
    }
    // A cut never splits a character outside the Basic Multilingual Plane.
    const QString emoji = QString(255, u'x') + QString::fromUtf8("\xf0\x9f\x98\x80") + "tail";
    // The emoji takes UTF-16 units 255 and 256, so a cut after 256 units would keep half of it.
    // The whole character goes instead, leaving 255 x and the ellipsis.
    EXPECT_EQ(labelValue(emoji), std::string(255, 'x') + "\xe2\x80\xa6");
}

TEST(Exposition, SampleValues) {
    using velmora::cli::serve::sampleValue;
    EXPECT_EQ(sampleValue(1), "1");
    EXPECT_EQ(sampleValue(0.75), "0.75");
    // Timestamps need all their digits: the usual six significant ones would turn this into
    // 1.7e+09 and lose the milliseconds.
    EXPECT_EQ(sampleValue(1700000000.123), "1700000000.123");
    EXPECT_EQ(sampleValue(1600000000), "1600000000");
    EXPECT_EQ(sampleValue(1e300), "1e+300");
    // The text format has its own spellings for infinity and not-a-number, so what printf gives
    // (inf, nan) would not match.
    EXPECT_EQ(sampleValue(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(sampleValue(std::nan("")), "NaN");
}

}  // namespace
