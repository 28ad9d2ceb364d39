#include "LabelColour.h"

#include <cmath>

namespace velmora {

namespace {

// WCAG 2 relative luminance of an sRGB colour.
double luminance(const QColor& c) {
    const auto linear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

constexpr double kMinimumContrast = 4.5;
// Below this luminance white text stands out more than black: the background is dark.
const double kDarkBelow = std::sqrt(1.05 * 0.05) - 0.05;

}  // namespace

QColor labelBlue(const QColor& background) {
    const QColor blue(0, 0, 255);
    const double back = luminance(background);
    if (back >= kDarkBelow) return blue;
    // The tint grows with t; 256 steps find the least one that is enough (white always is
    // on a dark background).
    for (int step = 0; step <= 255; ++step) {
        const QColor tint(step, step, 255);
        if (contrast(luminance(tint), back) >= kMinimumContrast) return tint;
    }
    return QColor(255, 255, 255);
}

}  // namespace velmora
