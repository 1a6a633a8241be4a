// The connecting card's illustration: a signal that travels along a curve
// from the workstation to the server and lands with a pulse. The geometry is
// given in a 1900 × 828 design space stretched over the drawn picture.
#pragma once

#include <vector>

#include "internal/ui/theme/palette.h"

namespace workspace {

inline constexpr float kConnectDesignW = 1900, kConnectDesignH = 828;
// The picture's own size (its aspect ratio is what the box keeps).
inline constexpr float kConnectPictureW = 760, kConnectPictureH = 332;
inline constexpr double kConnectCycleSec = 2.6;

struct SignalCircle {
  float cx = 0, cy = 0, d = 0;  // centre and diameter in window pixels
  theme::Color color;
};

// The picture fitted into a box: x, y, w, h; w = 0 when nothing is drawn.
struct PictureRect {
  float x = 0, y = 0, w = 0, h = 0;
};
PictureRect fitConnectPicture(float bx, float by, float bw, float bh);

// The circles of one frame of the signal at phase t (0..1) over the picture,
// in painting order (trailing dot, leading dot, landing pulse).
std::vector<SignalCircle> paintConnectSignal(const PictureRect& pic, float t, theme::Color c);

// The colour at opacity f: alpha scaled and rounded as the painter does.
theme::Color colorAtOpacity(theme::Color c, float f);
// The head colour: `c` mixed 56 % toward #D7FFF5.
theme::Color signalHeadColor(theme::Color c);

}  // namespace workspace
