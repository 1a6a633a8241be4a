// The assistant's widgets: action buttons, disclosure rows, inputs, the check
// box, code blocks, badges, progress, error lines, the session and model
// labels, and the settings pages' heading, pill, input and switch.
#include <algorithm>

#include <imgui.h>

#include "internal/ui/assistant/assistant.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// Alpha factor for the disabled or not-enabled look here; aiMCPSettingsSwitch takes ImGui's
// DisabledAlpha instead.
constexpr float kDisabledOpacity = 0.54f;

// Scales the colour's own alpha instead of replacing it, so a translucent colour stays
// proportionally translucent. The clamp keeps the cast within a byte and the fraction is dropped:
// alpha 255 at 0.54 is 137.7, stored as 137.
Color faded(Color c, float opacity) {
  return theme::WithAlpha(c, static_cast<std::uint8_t>(std::clamp(c.A * opacity, 0.0f, 255.0f)));
}

// True when aiAction draws the button itself instead of handing it to taskAction. aiActionWidth
// asks the same question, so the measured width and the drawn button follow the same path.
bool ownButton(const theme::Icon* icon, int variant) { return icon != nullptr || variant == kAIActionDanger; }

// A bordered one-line input box with the bare input inside.
aiInputResult inputBox(Frame& f, std::string_view key, std::string_view placeholder, std::string* text, bool mono,
                       float textSize, const Palette& p, ImVec2 pos, float width, aiInputOptions opts, bool dim) {
  aiInputResult r;
  const float h = controlSize(f, 36);
  r.min = pos;
  r.max = ImVec2(pos.x + width, pos.y + h);
  // Dimming needs both a disabled input and a caller that wants it: aiPromptInput does,
  // aiMCPSettingsInput does not.
  const float opacity = opts.disabled && dim ? kDisabledOpacity : 1.0f;
  f.DL()->AddRectFilled(r.min, r.max, Col(faded(p.SubSheet, opacity)), 8);
  f.DL()->AddRect(r.min, r.max, Col(faded(p.BorderStrong, opacity)), 8);
  int flags = 0;
  if (opts.password) flags |= ImGuiInputTextFlags_Password;
  if (opts.readOnly) flags |= ImGuiInputTextFlags_ReadOnly;
  // Opened before the input is submitted and closed by the matching EndDisabled below; ImGui
  // requires the two calls to pair up, so both test the same flag.
  if (opts.disabled) ImGui::BeginDisabled();
  // The text starts 11 px inside the box and gives up 22 px in total; the floor of zero covers a
  // box narrower than that.
  r.changed = renderBareInput(f, key, placeholder, text, mono, textSize, r.min.x + 11, (r.min.y + r.max.y) / 2,
                              std::max(0.0f, width - 22), p, flags);
  // ImGui's item queries refer to the last submitted item, so this must directly follow the input.
  // The value is kept for the accent border drawn further down.
  const bool active = ImGui::IsItemActive();
  // Enter ends the edit of a one-line input: the item lets go of the
  // keyboard in the frame the key went down.
  auto pressed = [](ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), false); };
  // The item test keeps out an Enter meant for another widget, and with key repeat off a held
  // Enter submits once. A read-only input can still submit; a disabled one cannot.
  r.submitted = !opts.disabled && (ImGui::IsItemActive() || ImGui::IsItemDeactivated()) &&
                (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter));
  if (opts.disabled) ImGui::EndDisabled();
  if (active && !opts.disabled) f.DL()->AddRect(r.min, r.max, Col(p.Accent), 8, 0, 1.5f);
  // The record is made after the edit, so it holds the text as changed in this frame.
  if (f.Registry) {
    ElementRecord rec;
    rec.Key = std::string(key);
    rec.Min = r.min;
    rec.Max = r.max;
    rec.Disabled = opts.disabled;
    rec.Opacity = opacity;
    // A password field records no text: the registry is read by tests, never
    // by anything that should see a typed secret.
    rec.Text = opts.password ? std::string() : *text;
    f.Registry->Elements.push_back(std::move(rec));
  }
  return r;
}

}  // namespace

// ---- action button ----

float aiActionWidth(Frame& f, std::string_view label, const theme::Icon* icon, int variant) {
  if (!ownButton(icon, variant)) return assetActionWidth(f, label, false);
  // 11 px of padding on both sides, then a 13 px icon and a 6 px gap when there is one. A label 40
  // px wide takes 62 px alone and 81 px with an icon; aiAction lays out its content with the same
  // numbers.
  return 2 * 11 + (icon ? 13 + 6 : 0) + f.Measure(label, 12, false).x;
}

// `height` and `tooltip` count only for the assistant's own button; the taskAction path ignores
// both.
ButtonResult aiAction(Frame& f, std::string_view key, std::string_view label, const theme::Icon* icon, int variant,
                      bool disabled, const Palette& p, ImVec2 pos, float height, std::string_view tooltip) {
  if (!ownButton(icon, variant))
    return taskAction(f, key, label, variant == kAIActionPrimary, false, false, disabled, p, pos);
  const float h = height > 0 ? controlSize(f, height) : controlSize(f, 30);
  ButtonResult r;
  r.min = pos;
  r.max = ImVec2(pos.x + aiActionWidth(f, label, icon, variant), pos.y + h);
  auto hit = f.Button(key, r.min, r.max, tooltip, !disabled);
  r.clicked = hit.clicked;
  r.hovered = hit.hovered;
  r.pressed = hit.pressed;
  Color bg = p.SubSheet, fg = p.TextPrimary;
  if (variant == kAIActionPrimary) {
    bg = p.InvertBg;
    fg = p.InvertFg;
  } else if (variant == kAIActionDanger) {
    bg = p.VermilionSoft;
    fg = p.Vermilion;
  }
  const float opacity = disabled ? kDisabledOpacity : 1.0f;
  // Hover and keyboard focus tint the background with 9% of the variant's own text colour, so one
  // rule serves all three variants.
  if (!disabled && (hit.hovered || hit.focused)) bg = theme::Mix(bg, fg, 0.09f);
  if (auto* rec = f.Recorded(key)) {
    rec->Opacity = opacity;
    rec->Text = std::string(label);
  }
  pressBox(f, key, hit, r.min, r.max, 7, faded(bg, opacity), faded(p.BorderSubtle, opacity));
  if (hit.focused) f.DL()->AddRect(r.min, r.max, Col(p.Accent), 7, 0, 1.5f);
  const float mid = (r.min.y + r.max.y) / 2;
  float x = r.min.x + 11;
  if (icon) {
    f.Icon(*icon, ImVec2(x + 6.5f, mid), 13, faded(fg, opacity));
    x += 13 + 6;
  }
  f.Text(ImVec2(x, textTop(f, mid, 12)), label, 12, faded(fg, opacity), false, 500);
  return r;
}

// ---- disclosure ----

bool aiDisclosure(Frame& f, std::string_view key, std::string_view label, bool open, const Palette& p, ImVec2 pos,
                  float* height) {
  // No open state is kept here: the row is drawn with the `open` it was given, and the caller must
  // store the returned value and pass it in next frame for a click to show.
  const float h = controlSize(f, 26);
  // Left inset 8, chevron 12, gap 6, label, right inset 10: a label 50 px wide makes an 86 px row.
  // The icon and text positions below repeat these offsets.
  const float w = 8 + 12 + 6 + f.Measure(label, 12).x + 10;
  ImVec2 a = pos, b(pos.x + w, pos.y + h);
  auto hit = f.Button(key, a, b, {});
  if (auto* rec = f.Recorded(key)) rec->Text = open ? "expanded" : "collapsed";
  // The background stays on while the row is open, not just under the pointer.
  pressBox(f, key, hit, a, b, 6, hit.hovered || open ? p.Hover : Color{});
  if (hit.focused) f.DL()->AddRect(a, b, Col(p.Accent), 6, 0, 1.5f);
  const float mid = (a.y + b.y) / 2;
  f.Icon(open ? theme::IconChevronDown : theme::IconChevronRight, ImVec2(a.x + 8 + 6, mid), 12, p.TextSecondary);
  f.Text(ImVec2(a.x + 8 + 12 + 6, textTop(f, mid, 12)), label, 12, p.TextSecondary);
  if (height) *height = h;
  return hit.clicked ? !open : open;
}

// ---- inputs ----

aiInputResult aiPromptInput(Frame& f, std::string_view key, std::string_view label, std::string_view placeholder,
                            std::string* text, const Palette& p, ImVec2 pos, float width, aiInputOptions opts) {
  (void)label;  // the toolkit's inputs carry no accessible name of their own
  return inputBox(f, key, placeholder, text, false, 13, p, pos, width, opts, true);
}

aiInputResult aiMCPSettingsInput(Frame& f, std::string_view key, std::string_view label, std::string_view placeholder,
                                 std::string* text, bool monospace, const Palette& p, bool masked, ImVec2 pos,
                                 float width, bool disabled) {
  (void)label;
  aiInputOptions opts;
  opts.password = masked;
  opts.disabled = disabled;
  // The settings pages disable their fields while busy without dimming them.
  return inputBox(f, key, placeholder, text, monospace, monospace ? 12.0f : 13.0f, p, pos, width, opts, false);
}

// ---- check box ----

ImVec2 aiCheck(Frame& f, std::string_view key, std::string_view label, bool* flag, bool enabled, bool disabled,
               const Palette& p, Color tint, ImVec2 pos) {
  const float h = controlSize(f, 25);
  const float w = 6 + 14 + 7 + f.Measure(label, 12).x + 8;
  ImVec2 a = pos, b(pos.x + w, pos.y + h);
  // The two switches differ: `enabled` false dims the row and shows it unchecked, while `disabled`
  // only blocks the click and leaves the look alone.
  const bool live = enabled && !disabled;
  auto hit = f.Button(key, a, b, {}, live);
  // `*flag` itself is not cleared when the row is not enabled, so the user's choice shows again
  // once it is.
  const bool shown = enabled && *flag;
  if (auto* rec = f.Recorded(key)) {
    rec->Text = shown ? "checked" : "unchecked";
    rec->Opacity = enabled ? 1.0f : kDisabledOpacity;
  }
  const float opacity = enabled ? 1.0f : kDisabledOpacity;
  pressBox(f, key, hit, a, b, 6, enabled && hit.hovered ? p.Hover : Color{});
  if (hit.focused) f.DL()->AddRect(a, b, Col(tint), 6, 0, 1.5f);
  const float mid = (a.y + b.y) / 2;
  // renderCheckSquare takes its border colour from a palette, so the fading is done on a local
  // copy.
  Palette dim = p;
  dim.BorderStrong = faded(p.BorderStrong, opacity);
  renderCheckSquare(f, ImVec2(a.x + 6, mid - 7), shown, dim, faded(tint, opacity));
  f.Text(ImVec2(a.x + 6 + 14 + 7, textTop(f, mid, 12)), label, 12, faded(p.TextPrimary, opacity));
  // Flipped after drawing, so the new state is seen from the next frame on.
  if (hit.clicked && live) *flag = !*flag;
  return ImVec2(w, h);
}

// ---- blocks and lines ----

float renderAICodeBlock(Frame& f, std::string_view text, const Palette& p, ImVec2 pos, float width) {
  const float pad = 10, size = 12;
  // Wraps in the monospace font to the width inside the padding, with at least 1 px left for a
  // very narrow block.
  const auto lines = wrapLines(f, text, size, std::max(1.0f, width - 2 * pad), true);
  const float lh = size * f.Zoom * 1.35f;
  // Counts at least one line, so an empty text still gets a visible block. At zoom 1 a line is
  // 16.2 px: one line gives 36.2 px, three give 68.6. The line height follows the zoom, the
  // padding does not.
  const float h = 2 * pad + lh * float(std::max<std::size_t>(1, lines.size()));
  f.DL()->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + h), Col(p.SubSheet), 8);
  float y = pos.y + pad;
  for (const auto& l : lines) {
    f.Text(ImVec2(pos.x + pad, y), l, size, p.TextPrimary, true);
    y += lh;
  }
  return h;
}

ImVec2 renderAIRiskBadge(Frame& f, const Palette& p, const safety::RiskAssessment& risk, ImVec2 pos) {
  const aiRiskStyle st = aiRiskPresentation(risk, p);
  return renderTaskBadge(f, st.text, st.bg, st.fg, pos);
}

ImVec2 renderAIProgress(Frame& f, std::string_view key, std::string_view text, const Palette& p, ImVec2 pos) {
  // At least 16 px, so the 12 px spinner fits even beside a lower text.
  const float h = std::max(16.0f, f.Measure(text, 12).y);
  const float mid = pos.y + h / 2;
  f.Spinner(ImVec2(pos.x + 6, mid), 12, p.Accent);
  // The spinner is no button, so its record is added by hand. Its box covers the 12 px spinner
  // alone, not the text beside it.
  if (f.Registry) {
    ElementRecord rec;
    rec.Key = std::string(key);
    rec.Min = pos;
    rec.Max = ImVec2(pos.x + 12, pos.y + h);
    rec.Spinner = true;
    rec.Text = std::string(text);
    f.Registry->Elements.push_back(std::move(rec));
  }
  f.Text(ImVec2(pos.x + 12 + 7, textTop(f, mid, 12)), text, 12, p.TextSecondary);
  return ImVec2(12 + 7 + f.Measure(text, 12).x, h);
}

float renderAIAlertLine(Frame& f, std::string_view text, const Palette& p, ImVec2 pos, float width) {
  // The icon takes 13 px and the gap 7; wrapped lines all start in the column after them.
  const float textW = std::max(1.0f, width - 13 - 7);
  const auto lines = wrapLines(f, text, 12, textW);
  const float lh = 12 * f.Zoom * 1.35f;
  // Centred on the first line, not on the whole wrapped text.
  f.Icon(theme::IconWarning, ImVec2(pos.x + 6.5f, pos.y + lh / 2), 13, p.Vermilion);
  float y = pos.y;
  for (const auto& l : lines) {
    f.Text(ImVec2(pos.x + 13 + 7, y), l, 12, p.Vermilion);
    y += lh;
  }
  // One line at least, so the icon keeps its space when the text yields no lines.
  return std::max(lh, y - pos.y);
}

float renderAIError(Frame& f, std::string_view text, const Palette& p, ImVec2 pos, float width) {
  // Sanitized once up front, so the screen and the registry both get the cleaned text.
  const std::string safe = vault::SanitizeLogText(text);
  const float pad = 10;
  // Measure first (the box goes under the line), then draw.
  ImDrawList* dl = f.DL();
  // Inside a conversation message the draw list is already split into its
  // layers (message, cards, content): the box goes to the cards' layer, as
  // a draw list cannot be split twice.
  const bool own = dl->_Splitter._Count < 2;
  // With its own split the text goes to channel 1 and the box to 0. In a borrowed split the box
  // goes one below the current channel, so current 2 gives 1; the floor of zero keeps the index
  // valid.
  const int content = own ? 1 : dl->_Splitter._Current;
  const int under = own ? 0 : std::max(0, content - 1);
  if (own) dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(content);
  // The box height depends on how the text wraps, so the line is drawn first. Channels merge in
  // index order, which puts the later box underneath it.
  const float lineH = renderAIAlertLine(f, safe, p, ImVec2(pos.x + pad, pos.y + pad), width - 2 * pad);
  dl->ChannelsSetCurrent(under);
  const float h = lineH + 2 * pad;
  dl->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + h), Col(p.VermilionSoft), 8);
  // A borrowed split is left as it was found, with its channel current again; merging is up to
  // whoever split the list.
  if (own)
    dl->ChannelsMerge();
  else
    dl->ChannelsSetCurrent(content);
  if (f.Registry) {
    ElementRecord rec;
    rec.Key = "ai-error";
    rec.Min = pos;
    rec.Max = ImVec2(pos.x + width, pos.y + h);
    rec.Text = safe;
    f.Registry->Elements.push_back(std::move(rec));
  }
  return h;
}

float renderAISessionLabel(Frame& f, std::string_view title, bool hasSession, const Palette& p, ImVec2 pos,
                           float width) {
  const std::string text =
      hasSession ? (title.empty() ? std::string("当前会话") : std::string(title)) : std::string("未连接会话");
  const float h = 20, mid = pos.y + h / 2;
  f.Icon(theme::IconTerminal, ImVec2(pos.x + 6.5f, mid), 13, p.TextMuted);
  const float x = pos.x + 13 + 6, w = std::max(0.0f, width - 13 - 6);
  // Only the drawn text is shortened; the tooltip and the record below keep the full title.
  const std::string shown = ellipsizeMiddle(f, text, 11.5f, w, true);
  // The button is there for its tooltip and its record, and a click does nothing. The width floor
  // of 1 keeps the hit area from being empty.
  auto hit = f.Button("ai-session-title", ImVec2(x, pos.y), ImVec2(x + std::max(1.0f, w), pos.y + h), text);
  (void)hit;
  if (auto* rec = f.Recorded("ai-session-title")) rec->Text = text;
  f.Text(ImVec2(x, textTop(f, mid, 11.5f)), shown, 11.5f, p.TextSecondary, true);
  return h;
}

std::string aiModelBadgeText(const provider::ProviderProfile& profile) {
  return profile.Model.empty() ? profile.Name : profile.Model;
}

ImVec2 renderAIModelBadge(Frame& f, const provider::ProviderProfile* profile,
                          const std::function<void()>& onOpenSettings, const Palette& p, ImVec2 pos) {
  if (!profile) {
    // Passing an icon selects the assistant's own button, the path that honours the height of 24.
    // Without a handler the button is disabled.
    auto r = aiAction(f, "ai-configure-model", "未配置模型", &theme::IconSliders, kAIActionPlain, !onOpenSettings, p,
                      pos, 24);
    if (r.clicked && onOpenSettings) onOpenSettings();
    return ImVec2(r.max.x - r.min.x, r.max.y - r.min.y);
  }
  const std::string text = aiModelBadgeText(*profile);
  // Drawn first because its size sets the hit area of the button laid over it, which supplies the
  // tooltip and whose click is ignored.
  ImVec2 sz = renderTaskBadge(f, text, p.AccentSoft, p.Accent, pos, 11, true);
  f.Button("ai-model-badge", pos, ImVec2(pos.x + sz.x, pos.y + sz.y), text);
  if (auto* rec = f.Recorded("ai-model-badge")) rec->Text = text;
  return sz;
}

// ---- settings widgets ----

float aiMCPSettingsHeading(Frame& f, std::string_view text, const Palette& p, ImVec2 pos) {
  f.Text(pos, text, 13, p.TextPrimary, false, 600);
  return f.Measure(text, 13).y;
}

ImVec2 aiMCPSettingsPill(Frame& f, std::string_view text, Color fg, Color bg, ImVec2 pos, float maxWidth) {
  const ImVec2 ts = f.Measure(text, 11.5f);
  // 8 px of padding on each side within the cap: a text 40 px wide gives a 56 px pill, and with
  // `maxWidth` 50 the text is clipped to 34. Half the height as the radius makes the ends round.
  const float w = std::min(maxWidth, ts.x + 16), h = ts.y + 6;
  f.DL()->AddRectFilled(pos, ImVec2(pos.x + w, pos.y + h), Col(bg), h / 2);
  f.TextClipped(ImVec2(pos.x + 8, pos.y + 3), text, 11.5f, fg, std::max(0.0f, w - 16));
  return ImVec2(w, h);
}

// Draws `checked` as given and never changes it; the new value has to come back from the caller
// next frame.
ButtonResult aiMCPSettingsSwitch(Frame& f, std::string_view key, std::string_view label, bool checked, bool disabled,
                                 const Palette& p, Color labelColor, ImVec2 pos, float width) {
  const float h = controlSize(f, 38);
  ButtonResult r;
  r.min = pos;
  r.max = ImVec2(pos.x + width, pos.y + h);
  auto hit = f.Button(key, r.min, r.max, {}, !disabled);
  r.clicked = hit.clicked;
  r.hovered = hit.hovered;
  r.pressed = hit.pressed;
  const float opacity = disabled ? ImGui::GetStyle().DisabledAlpha : 1.0f;
  if (auto* rec = f.Recorded(key)) {
    rec->Text = checked ? "on" : "off";
    rec->Opacity = opacity;
  }
  // One animated value covers three states: 0 at rest, 1 hovered, 2 pressed. The key suffix keeps
  // it apart from the track's own animation.
  const float t = f.Animate(std::string(key) + "/switch-bg", hit.pressed ? 2.0f : hit.hovered ? 1.0f : 0.0f, 130);
  Color bg{};
  // Up to 1 the hover fill fades in, then holds until 1.5, where the press colour takes over: 0.4
  // is hover at 40%, 1.2 full hover, 1.6 AccentSoft. A disabled row gets no fill, even while the
  // value is still running down.
  if (!disabled && t > 0) bg = t >= 1.5f ? p.AccentSoft : faded(p.Hover, std::min(1.0f, t));
  if (bg.A) f.DL()->AddRectFilled(r.min, r.max, Col(bg), 8);
  const float mid = (r.min.y + r.max.y) / 2;
  f.TextClipped(ImVec2(r.min.x + kSettingsRowInset, textTop(f, mid, 12.5f)), label, 12.5f, faded(labelColor, opacity),
                std::max(0.0f, width - 2 * kSettingsRowInset - 38 - 10));
  // The 38 px track sits against the right inset; the label's clip width above leaves out this
  // track, a 10 px gap and both insets, so long labels never run under it.
  renderToggleSwitch(f, std::string(key) + "/switch-track", ImVec2(r.max.x - kSettingsRowInset - 38, mid - 10.5f),
                     checked, hit.hovered, hit.pressed, p, opacity);
  return r;
}

}  // namespace workspace
