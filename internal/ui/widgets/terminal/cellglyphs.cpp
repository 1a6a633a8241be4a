#include "internal/ui/widgets/terminal/cellglyphs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace widgets {

namespace {

// Arms of U+2500-257F: left, right, up, down; 0 none, 1 light, 2 heavy,
// 3 double. Arcs (U+256D-2570) are drawn as light corners.
constexpr const char* kBoxArms[0x80] = {
    "1100", "2200", "0011", "0022", "1100", "2200", "0011", "0022",  // 2500
    "1100", "2200", "0011", "0022", "0101", "0201", "0102", "0202",  // 2508
    "1001", "2001", "1002", "2002", "0110", "0210", "0120", "0220",  // 2510
    "1010", "2010", "1020", "2020", "0111", "0211", "0121", "0112",  // 2518
    "0122", "0221", "0212", "0222", "1011", "2011", "1021", "1012",  // 2520
    "1022", "2021", "2012", "2022", "1101", "2101", "1201", "2201",  // 2528
    "1102", "2102", "1202", "2202", "1110", "2110", "1210", "2210",  // 2530
    "1120", "2120", "1220", "2220", "1111", "2111", "1211", "2211",  // 2538
    "1121", "1112", "1122", "2121", "1221", "2112", "1212", "2221",  // 2540
    "2212", "2122", "1222", "2222", "1100", "2200", "0011", "0022",  // 2548
    "3300", "0033", "0301", "0103", "0303", "3001", "1003", "3003",  // 2550
    "0310", "0130", "0330", "3010", "1030", "3030", "0311", "0133",  // 2558
    "0333", "3011", "1033", "3033", "3301", "1103", "3303", "3310",  // 2560
    "1130", "3330", "3311", "1133", "3333", "0101", "1001", "1010",  // 2568
    "0110", "",     "",     "",     "1000", "0010", "0100", "0001",  // 2570
    "2000", "0020", "0200", "0002", "1200", "0012", "2100", "0021",  // 2578
};

// Dashed lines and their dash counts.
int dashes(char32_t cp) {
  switch (cp) {
    case 0x2504:
    case 0x2505:
    case 0x2506:
    case 0x2507: return 3;
    case 0x2508:
    case 0x2509:
    case 0x250A:
    case 0x250B: return 4;
    case 0x254C:
    case 0x254D:
    case 0x254E:
    case 0x254F: return 2;
    default: return 0;
  }
}

void rect(ImDrawList* dl, float x0, float y0, float x1, float y1, ImU32 col) {
  if (x1 > x0 && y1 > y0) dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), col);
}

void drawBox(ImDrawList* dl, char32_t cp, ImVec2 a, ImVec2 b, ImU32 col) {
  const float w = b.x - a.x, h = b.y - a.y;
  const float light = std::max(1.0f, std::round(std::min(w, h) / 9));
  const float heavy = light * 2;
  const float gap = light;  // between the strokes of a double line
  // The centre lines sit on whole pixels so strokes stay crisp.
  const float cx = std::floor(a.x + w / 2), cy = std::floor(a.y + h / 2);
  if (cp >= 0x2571 && cp <= 0x2573) {
    if (cp != 0x2572) dl->AddLine(ImVec2(b.x, a.y), ImVec2(a.x, b.y), col, light);
    if (cp != 0x2571) dl->AddLine(a, b, col, light);
    return;
  }
  const char* arms = kBoxArms[cp - 0x2500];
  const int L = arms[0] - '0', R = arms[1] - '0', U = arms[2] - '0', D = arms[3] - '0';
  auto thick = [&](int k) { return k == 2 ? heavy : light; };
  if (int n = dashes(cp); n > 0) {
    const bool horiz = L > 0;
    const float t = thick(horiz ? L : U);
    const float len = horiz ? w : h, step = len / float(n), dash = step * 0.6f;
    for (int i = 0; i < n; i++) {
      const float s = (horiz ? a.x : a.y) + step * float(i) + (step - dash) / 2;
      if (horiz)
        rect(dl, s, cy - std::floor(t / 2), s + dash, cy - std::floor(t / 2) + t, col);
      else
        rect(dl, cx - std::floor(t / 2), s, cx - std::floor(t / 2) + t, s + dash, col);
    }
    return;
  }
  // The extent of the strokes through the centre: arms of the other axis
  // reach across them so corners and junctions close.
  const int vmax = std::max(U, D), hmax = std::max(L, R);
  auto extent = [&](int k, float c, float& lo, float& hi) {
    if (k == 0) {
      lo = hi = c;
    } else if (k == 3) {
      lo = c - gap - light;
      hi = c + gap + light;
    } else {
      lo = c - std::floor(thick(k) / 2);
      hi = lo + thick(k);
    }
  };
  float vl, vr, ht, hb;
  extent(vmax, cx, vl, vr);
  extent(hmax, cy, ht, hb);
  auto hArm = [&](int k, float x0, float x1) {
    if (k == 0) return;
    if (k == 3) {
      rect(dl, x0, cy - gap - light, x1, cy - gap, col);
      rect(dl, x0, cy + gap, x1, cy + gap + light, col);
      return;
    }
    const float t = thick(k), top = cy - std::floor(t / 2);
    rect(dl, x0, top, x1, top + t, col);
  };
  auto vArm = [&](int k, float y0, float y1) {
    if (k == 0) return;
    if (k == 3) {
      rect(dl, cx - gap - light, y0, cx - gap, y1, col);
      rect(dl, cx + gap, y0, cx + gap + light, y1, col);
      return;
    }
    const float t = thick(k), left = cx - std::floor(t / 2);
    rect(dl, left, y0, left + t, y1, col);
  };
  hArm(L, a.x, R ? cx : vr);
  hArm(R, L ? cx : vl, b.x);
  vArm(U, a.y, D ? cy : hb);
  vArm(D, U ? cy : ht, b.y);
}

void drawBlock(ImDrawList* dl, char32_t cp, ImVec2 a, ImVec2 b, ImU32 col) {
  const float w = b.x - a.x, h = b.y - a.y;
  const float mx = std::round(a.x + w / 2), my = std::round(a.y + h / 2);
  auto eighthsDown = [&](int n) { return std::round(b.y - h * float(n) / 8); };
  auto eighthsRight = [&](int n) { return std::round(a.x + w * float(n) / 8); };
  switch (cp) {
    case 0x2580: return rect(dl, a.x, a.y, b.x, my, col);
    case 0x2590: return rect(dl, mx, a.y, b.x, b.y, col);
    case 0x2594: return rect(dl, a.x, a.y, b.x, std::round(a.y + h / 8), col);
    case 0x2595: return rect(dl, std::round(b.x - w / 8), a.y, b.x, b.y, col);
    case 0x2591:
    case 0x2592:
    case 0x2593: {
      // Shades as the colour at a quarter, half and three quarters.
      const int alpha = int((col >> IM_COL32_A_SHIFT) & 0xFF) * int(cp - 0x2590) / 4;
      return rect(dl, a.x, a.y, b.x, b.y, (col & ~IM_COL32_A_MASK) | (ImU32(alpha) << IM_COL32_A_SHIFT));
    }
    default: break;
  }
  if (cp >= 0x2581 && cp <= 0x2588) return rect(dl, a.x, eighthsDown(int(cp - 0x2580)), b.x, b.y, col);
  if (cp >= 0x2589 && cp <= 0x258F) return rect(dl, a.x, a.y, eighthsRight(8 - int(cp - 0x2588)), b.y, col);
  // Quadrants: upper left, upper right, lower left, lower right.
  static constexpr unsigned char kQuads[10] = {0b0100, 0b1000, 0b0001, 0b1101, 0b1001,
                                               0b0111, 0b1011, 0b0010, 0b0110, 0b1110};
  if (cp >= 0x2596 && cp <= 0x259F) {
    const unsigned q = kQuads[cp - 0x2596];
    if (q & 0b0001) rect(dl, a.x, a.y, mx, my, col);
    if (q & 0b0010) rect(dl, mx, a.y, b.x, my, col);
    if (q & 0b0100) rect(dl, a.x, my, mx, b.y, col);
    if (q & 0b1000) rect(dl, mx, my, b.x, b.y, col);
  }
}

// The scan lines of the DEC special graphics (U+23BA-23BD: scan lines 1,
// 3, 7 and 9 of the nine; the horizontal line, 5, is U+2500): scan 1 at the
// top of the cell, 9 at its bottom, the others an eighth of the cell apart
// from their neighbours, as a VT100 drew them.
void drawScanLine(ImDrawList* dl, char32_t cp, ImVec2 a, ImVec2 b, ImU32 col) {
  static constexpr int kScan[4] = {1, 3, 7, 9};
  const float h = b.y - a.y;
  const float t = std::max(1.0f, std::round(std::min(b.x - a.x, h) / 9));
  const float y = std::round(a.y + (h - t) * float(kScan[cp - 0x23BA] - 1) / 8);
  rect(dl, a.x, y, b.x, y + t, col);
}

// The control pictures of the DEC special graphics (HT, FF, CR, LF, NL, VT)
// as xterm draws them: the two letters of the name in thin strokes, the
// first in the upper left of the cell and the second in the lower right.
// A letter is a list of strokes in a box of 4 by 4 units.
struct Stroke {
  std::int8_t x0, y0, x1, y1;
};
struct Letter {
  Stroke s[5];
  int n;
};
constexpr Letter kLetterC{{{4, 0, 0, 0}, {0, 0, 0, 4}, {0, 4, 4, 4}}, 3};
constexpr Letter kLetterF{{{0, 0, 4, 0}, {0, 0, 0, 4}, {0, 2, 3, 2}}, 3};
constexpr Letter kLetterH{{{0, 0, 0, 4}, {4, 0, 4, 4}, {0, 2, 4, 2}}, 3};
constexpr Letter kLetterL{{{0, 0, 0, 4}, {0, 4, 4, 4}}, 2};
constexpr Letter kLetterN{{{0, 4, 0, 0}, {0, 0, 4, 4}, {4, 4, 4, 0}}, 3};
constexpr Letter kLetterR{{{0, 4, 0, 0}, {0, 0, 4, 0}, {4, 0, 4, 2}, {4, 2, 0, 2}, {0, 2, 4, 4}}, 5};
constexpr Letter kLetterT{{{0, 0, 4, 0}, {2, 0, 2, 4}}, 2};
constexpr Letter kLetterV{{{0, 0, 2, 4}, {2, 4, 4, 0}}, 2};

bool controlPicture(char32_t cp, const Letter*& first, const Letter*& second) {
  switch (cp) {
    case 0x2409: first = &kLetterH, second = &kLetterT; return true;  // HT
    case 0x240A: first = &kLetterL, second = &kLetterF; return true;  // LF
    case 0x240B: first = &kLetterV, second = &kLetterT; return true;  // VT
    case 0x240C: first = &kLetterF, second = &kLetterF; return true;  // FF
    case 0x240D: first = &kLetterC, second = &kLetterR; return true;  // CR
    case 0x2424: first = &kLetterN, second = &kLetterL; return true;  // NL
    default: return false;
  }
}

void drawControlPicture(ImDrawList* dl, const Letter& l1, const Letter& l2, ImVec2 a, ImVec2 b, ImU32 col) {
  const float w = b.x - a.x, h = b.y - a.y;
  const float t = std::max(1.0f, std::round(std::min(w, h) / 16));
  // Each letter in half the cell's width and a little under half its
  // height; the second starts where the first ends, one row below it.
  auto letter = [&](const Letter& l, float x0, float y0, float lw, float lh) {
    for (int i = 0; i < l.n; i++) {
      const Stroke& s = l.s[i];
      dl->AddLine(ImVec2(x0 + lw * float(s.x0) / 4, y0 + lh * float(s.y0) / 4),
                  ImVec2(x0 + lw * float(s.x1) / 4, y0 + lh * float(s.y1) / 4), col, t);
    }
  };
  const float lw = w * 0.45f, lh = h * 0.38f;
  letter(l1, a.x + w * 0.1f, a.y + h * 0.08f, lw, lh);
  letter(l2, a.x + w * 0.45f, a.y + h * 0.5f, lw, lh);
}

}  // namespace

bool IsCellGeometry(char32_t cp) {
  const Letter *l1, *l2;
  return (cp >= 0x2500 && cp <= 0x259F) || (cp >= 0x23BA && cp <= 0x23BD) || controlPicture(cp, l1, l2);
}

bool DrawCellGeometry(ImDrawList* dl, char32_t cp, ImVec2 min, ImVec2 max, ImU32 col) {
  const Letter *l1 = nullptr, *l2 = nullptr;
  if (cp >= 0x2500 && cp < 0x2580)
    drawBox(dl, cp, min, max, col);
  else if (cp >= 0x2580 && cp <= 0x259F)
    drawBlock(dl, cp, min, max, col);
  else if (cp >= 0x23BA && cp <= 0x23BD)
    drawScanLine(dl, cp, min, max, col);
  else if (controlPicture(cp, l1, l2))
    drawControlPicture(dl, *l1, *l2, min, max, col);
  else
    return false;
  return true;
}

}  // namespace widgets
