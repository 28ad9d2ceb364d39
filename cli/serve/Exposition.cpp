/*
 * Builds the exposition by appending to one string in call order, a family's two header lines
 * first and its sample lines after. Nothing here checks that order or remembers the current
 * family, so the caller must finish one family before it starts the next. Names and help texts go
 * in as given; only label values are capped and escaped.
 */
#include "Exposition.h"

#include <charconv>
#include <cmath>

namespace velmora::cli::serve {

std::string labelValue(const QString& value, bool whole) {
    QString capped = value;
    if (!whole && capped.size() > kMaxLabelValueChars) {
        qsizetype end = kMaxLabelValueChars;
        // A surrogate pair at indexes 255 and 256 straddles the cut: 255 units are kept, and the
        // ellipsis makes 256.
        if (capped.at(end - 1).isHighSurrogate()) --end;  // never half a character
        capped = capped.left(end) + QChar(0x2026);
    }
    const QByteArray utf8 = capped.toUtf8();
    std::string escaped;
    escaped.reserve(static_cast<std::size_t>(utf8.size()) + 8);
    // Going byte by byte is enough: in UTF-8 the bytes of a multi-byte character are all above the
    // ASCII range and never match these cases.
    for (const char c : utf8) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\n':
                escaped += "\\n";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string sampleValue(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Plain digits for the figures a person reads (timestamps, seconds), the shortest text
    // that reads back the same either way.
    char text[64];
    const auto format =
        std::fabs(value) < 1e15 ? std::chars_format::fixed : std::chars_format::general;
    // to_chars writes no terminating zero, so the string is built from the returned end.
    const auto end = std::to_chars(text, text + sizeof text, value, format).ptr;
    return std::string(text, end);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::sample(std::string_view name, const Labels& labels, double value) {
    text_.append(name);
    if (!labels.empty()) {
        // The first label is preceded by the opening brace and later ones by a comma, giving
        // {a="x",b="y"}; without labels no braces are written.
        char separator = '{';
        for (const Label& label : labels) {
            text_ += separator;
            text_.append(label.name)
                .append("=\"")
                .append(labelValue(label.value, label.whole))
                .append("\"");
            separator = ',';
        }
        text_ += '}';
    }
    text_.append(" ").append(sampleValue(value)).append("\n");
}

}  // namespace velmora::cli::serve
