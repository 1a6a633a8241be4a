/*
 * Fits the connect picture into a box and computes the glowing circles of a signal crossing it at
 * time t. paintConnectSignal maps design coordinates into a rectangle such as fitConnectPicture
 * returns and hands back circles in paint order, keeping no state between calls.
 */
#include "internal/ui/stage/connect_scene.h"

#include <algorithm>
#include <cmath>

namespace workspace {

PictureRect fitConnectPicture(float bx, float by, float bw, float bh) {
  float scale = std::min(bw / kConnectPictureW, bh / kConnectPictureH);
  // The negated test catches a NaN scale as well as zero or negative ones.
  if (!(scale > 0)) return {};
  float w = kConnectPictureW * scale, h = kConnectPictureH * scale;
  return {bx + (bw - w) / 2, by + (bh - h) / 2, w, h};
}

theme::Color colorAtOpacity(theme::Color c, float f) {
  double v = 255.0 * (double(c.A) / 255.0) * double(f);
  // Clamping comes before the cast, since converting an out-of-range double is undefined; alpha
  // 128 at 0.5 gives 64.
  std::uint8_t a = v <= 0 ? 0 : v >= 255 ? 255 : std::uint8_t(v + 0.5);
  return theme::Color{c.R, c.G, c.B, a};
}

theme::Color signalHeadColor(theme::Color c) {
  auto mix = [](std::uint8_t a, std::uint8_t b) { return std::uint8_t(std::lround(a * 0.44 + b * 0.56)); };
  return theme::Color{mix(c.R, 0xD7), mix(c.G, 0xFF), mix(c.B, 0xF5), mix(c.A, 0xFF)};
}

std::vector<SignalCircle> paintConnectSignal(const PictureRect& pic, float t, theme::Color c) {
  std::vector<SignalCircle> out;
  if (pic.w <= 0 || pic.h <= 0) return out;
  const float s = pic.w / 320;
  const theme::Color head = signalHeadColor(c);
  auto at = [&](double X, double Y) {
    return std::pair<float, float>{float(pic.x + pic.w * X / kConnectDesignW),
                                   float(pic.y + pic.h * Y / kConnectDesignH)};
  };
  auto circle = [&](std::pair<float, float> p, float d, theme::Color col, float f) {
    out.push_back({p.first, p.second, d, colorAtOpacity(col, f)});
  };
  const double u = double(t) - 0.04;
  // The trailing dot (k = 1) goes first so the leading one paints over it; it runs 0.055 behind,
  // from t = 0.095 to 0.755.
  for (int k = 1; k >= 0; --k) {
    double b = (u - 0.055 * k) / 0.66;
    if (!(b > 0 && b < 1)) continue;
    // Fades in and out over the first and last tenth of the path.
    double fade = std::min({1.0, 10 * b, 10 * (1 - b)});
    double a = (1 - 0.55 * k) * fade;
    double m = 1 - b;
    double X = m * m * m * 924 + 3 * m * m * b * 1115 + 3 * m * b * b * 1420 + b * b * b * 1526;
    double Y = m * m * m * 745 + 3 * m * m * b * 812 + 3 * m * b * b * 787 + b * b * b * 692;
    circle(at(X, Y), 8 * s, c, float(0.23 * a));
    circle(at(X, Y), float(3.5 - 0.8 * k) * s, head, float(a));
  }
  // The arrival glow rises from t = 0.67, peaks at 0.75 where both ramps reach 1, and ends at
  // 0.94.
  double p = std::max(0.0, std::min((double(t) - 0.67) / 0.08, (0.94 - double(t)) / 0.19));
  if (p > 0) {
    auto pt = at(1736, 617);
    circle(pt, 13 * s, c, float(0.22 * p));
    circle(pt, 5.5f * s, c, float(0.55 * p));
    circle(pt, 3 * s, head, float(0.88 * p));
  }
  return out;
}

}  // namespace workspace
