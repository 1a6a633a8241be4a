/*
 * Builds the timing records for elements that enter, leave or change, and evaluates the easing
 * curves. A preset sets its own fields and leaves the rest at their defaults, which the Effective
 * methods of Transition resolve: a record in Anim replaces duration, curve and delay, and a
 * missing exit duration falls back to the enter one. Each preset call allocates fresh Motion and
 * Animation records, but copies of one returned Transition share them.
 */
#include "internal/ui/theme/motion.h"

#include <algorithm>

namespace theme {

float Ease(Easing e, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  switch (e) {
    case Easing::Linear: return t;
    case Easing::EaseIn: return t * t * t;
    case Easing::EaseOut: {
      float u = 1 - t;
      return 1 - u * u * u;
    }
    case Easing::EaseInOut:
      // The halves meet at 0.5: 4 * 0.125 on one side, 1 - 1 / 2 on the other. At 0.75, u is 0.5
      // and the result 0.9375.
      if (t < 0.5f) return 4 * t * t * t;
      {
        float u = 2 - 2 * t;
        return 1 - u * u * u / 2;
      }
  }
  return t;
}

namespace {

std::shared_ptr<Motion> fade() { return std::make_shared<Motion>(); }
std::shared_ptr<Motion> motion(float x, float y, float scale, bool collapse, bool flip) {
  auto m = std::make_shared<Motion>();
  m->X = x;
  m->Y = y;
  m->Scale = scale;
  m->Collapse = collapse;
  m->Flip = flip;
  return m;
}

}  // namespace

Transition TransModalBackdrop() {
  Transition t;
  t.DurationMs = 180;
  t.Curve = Easing::EaseOut;
  t.ExitDurationMs = 130;
  t.Enter = fade();
  t.Exit = fade();
  return t;
}

Transition TransModalPanel() {
  Transition t;
  t.DurationMs = 190;
  t.Curve = Easing::EaseOut;
  t.ExitDurationMs = 135;
  t.AnimColors = t.AnimShadows = true;
  t.Enter = motion(0, 8, 0.95f, false, false);
  t.Exit = motion(0, 5, 0.97f, false, false);
  return t;
}

Transition TransSurface() {
  Transition t;
  t.DurationMs = 240;
  t.Curve = Easing::EaseInOut;
  t.AnimColors = t.AnimShadows = true;
  // This record governs the enter timing, so a new duration or curve has to be entered here; the
  // plain fields above do not reach the Effective methods while it is present.
  t.Anim = std::make_shared<Animation>(Animation{240, Easing::EaseInOut, 0, true, true});
  return t;
}

Transition TransMicro() {
  Transition t;
  t.DurationMs = 130;
  t.Curve = Easing::EaseOut;
  t.AnimPosition = t.AnimSize = t.AnimColors = t.AnimShadows = true;
  t.Anim = std::make_shared<Animation>(Animation{130, Easing::EaseOut, 0, true, false});
  return t;
}

Transition TransPage(float direction) {
  Transition t;
  t.DurationMs = 190;
  t.Curve = Easing::EaseOut;
  t.ExitDurationMs = 130;
  t.AnimColors = true;
  // Only the sign counts: -3 gives an offset of -10, and 0 leaves just the vertical offset of 4.
  float x = direction < 0 ? -10.0f : (direction > 0 ? 10.0f : 0.0f);
  t.Enter = motion(x, 4, 0, false, false);
  t.Exit = fade();
  return t;
}

Transition TransPopover() {
  Transition t;
  t.DurationMs = 165;
  t.Curve = Easing::EaseOut;
  t.ExitDurationMs = 120;
  t.AnimColors = t.AnimShadows = true;
  t.Enter = motion(0, -6, 0.95f, false, true);
  t.Exit = motion(0, -4, 0.97f, false, true);
  return t;
}

Transition TransListItem(int index) {
  Transition t;
  t.ExitDurationMs = 125;
  t.ExitCurve = Easing::EaseIn;
  t.ExitDelayMs = -1;
  t.AnimPosition = t.AnimColors = true;
  // The stagger grows by 12 ms an item and then stops: index 3 waits 36 ms, index 8 and later ones
  // 96 ms, a negative index not at all.
  int delay = std::min(std::max(index, 0), 8) * 12;
  t.Anim = std::make_shared<Animation>(Animation{165, Easing::EaseOut, delay, true, false});
  t.Enter = motion(0, 6, 0, false, false);
  t.Exit = motion(0, 0, 0, true, false);
  return t;
}

Transition TransCollapseVertical() {
  Transition t;
  t.DurationMs = 170;
  t.Curve = Easing::EaseOut;
  t.ExitDurationMs = 130;
  t.AnimColors = t.AnimHeight = true;
  t.Enter = motion(0, -6, 0, true, false);
  t.Exit = motion(0, -4, 0, true, false);
  return t;
}

Transition TransSidebarWidth() {
  Transition t;
  t.DurationMs = 200;
  t.Curve = Easing::EaseOut;
  t.ExitDurationMs = 155;
  t.AnimColors = t.AnimWidth = true;
  t.Enter = motion(-12, 0, 0, true, false);
  t.Exit = motion(-12, 0, 0, true, false);
  return t;
}

}  // namespace theme
