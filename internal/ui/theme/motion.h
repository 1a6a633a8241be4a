// Transition presets with which elements enter, leave and change, and the
// easing curves behind them. The kit's tweened values follow these timings.
#pragma once

#include <memory>
#include <optional>

namespace theme {

enum class Easing { EaseIn, EaseOut, EaseInOut, Linear };

// Progress t in [0, 1] through the curve.
float Ease(Easing e, float t);

// One state an element enters from or leaves to.
struct Motion {
  float X = 0, Y = 0;
  float Opacity = 0;
  float Scale = 0;  // 0: unscaled
  bool Collapse = false;
  bool Flip = false;
};

// Timing that, when present, governs the transition.
struct Animation {
  int DurationMs = 0;
  Easing Curve = Easing::EaseOut;
  int DelayMs = 0;
  bool Oklab = false;
  bool NonMotion = false;
};

struct Transition {
  int DurationMs = 0;
  Easing Curve = Easing::EaseOut;
  std::shared_ptr<Animation> Anim;
  std::optional<int> ExitDurationMs;
  std::optional<Easing> ExitCurve;
  int ExitDelayMs = 0;
  bool AnimPosition = false, AnimSize = false, AnimColors = false, AnimShadows = false, AnimWidth = false,
       AnimHeight = false;
  std::shared_ptr<Motion> Enter;
  std::shared_ptr<Motion> Exit;

  // The enter timing actually in force (the animation record when present).
  int EffectiveDurationMs() const { return Anim ? Anim->DurationMs : DurationMs; }
  Easing EffectiveCurve() const { return Anim ? Anim->Curve : Curve; }
  int EffectiveDelayMs() const { return Anim ? Anim->DelayMs : 0; }
  int EffectiveExitMs() const { return ExitDurationMs ? *ExitDurationMs : EffectiveDurationMs(); }
};

Transition TransModalBackdrop();
Transition TransModalPanel();
Transition TransSurface();
Transition TransMicro();
Transition TransPage(float direction);
Transition TransPopover();
Transition TransListItem(int index);
Transition TransCollapseVertical();
Transition TransSidebarWidth();

}  // namespace theme
