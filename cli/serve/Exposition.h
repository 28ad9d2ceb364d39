#pragma once

#include <QString>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The Prometheus text exposition format, version 0.0.4: what Prometheus, promtool and every
// scraper that speaks it read.
namespace velmora::cli::serve {

inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A label value from outside (a module's version or INN) is cut after this many
// characters and gets "…": a hostile module must not make a megabyte label, and a value
// this long is no longer one a person compares by eye.
inline constexpr qsizetype kMaxLabelValueChars = 256;

struct Label {
    const char* name;
    QString value;
    // A value the exporter bounded itself (a target from its own list) is written whole:
    // cut, two targets that agree in their first characters would share a series.
    bool whole = false;
};
using Labels = std::vector<Label>;

// A label value as the format writes it between its quotes: capped (kMaxLabelValueChars)
// unless `whole`, UTF-8, with backslash, double quote and line feed escaped.
std::string labelValue(const QString& value, bool whole = false);

// A sample value: Prometheus' float syntax, the shortest text that reads back the same.
std::string sampleValue(double value);

// One exposition, family by family. Every sample of a family follows its HELP and TYPE
// lines before the next family starts, as the format requires.
class Exposition {
  public:
    // HELP and TYPE ("gauge", "counter", "histogram"); the help text is ours, plain ASCII.
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, const Labels& labels, double value);

    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

}  // namespace velmora::cli::serve
