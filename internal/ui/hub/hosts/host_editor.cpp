// The host editor, proxy and folder dialogs, and the controls they share.
#include <algorithm>
#include <cmath>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "internal/ui/session/connect_dialogs.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/ui/hub/hosts/host_views.h"
#include "internal/ui/kit/primitives.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// Draws the dialogs anew each frame from drafts kept in the controller's HostsState, and writes
// the user's edits straight back into those drafts. The helpers take a top-left position and a
// width and hand back a height or the next y, so a dialog is built by stacking these results
// downwards, and the last y gives the size reported to ImGui. Clicks go to the form operations,
// whose results turn up in the draft in a later frame; until then the draft's busy state locks its
// fields. renderHostDialogs decides which dialogs show and clears drafts that hold secrets after a
// close, so it has to run in frames with no dialog open too.
bool asciiOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// An input row in the monospace face as asked, unless its text or placeholder
// holds characters the monospace face lacks (CJK): those rows use the UI face.
float formRow(Frame& f, std::string_view key, std::string_view label, std::string_view placeholder, std::string* value,
              bool monospace, const Palette& p, ImVec2 pos, float width) {
  // The test runs on the current value each frame, so typing one CJK character changes the face at
  // once and deleting it changes it back. An empty value counts as ASCII, which leaves the choice
  // to the placeholder.
  monospace = monospace && asciiOnly(*value) && asciiOnly(placeholder);
  return renderFormInputRow(f, key, label, placeholder, value, monospace, p, pos, width);
}

// Works on a copy, so the palette keeps its colour. An alpha of 255 becomes 148 when disabled (255
// * 0.58 = 147.9, rounded).
Color faded(Color c, bool disabled) {
  if (disabled) c.A = std::uint8_t(std::lround(c.A * 0.58));
  return c;
}

void hline(ImDrawList* dl, float x0, float x1, float y, const Palette& p) {
  dl->AddLine(ImVec2(x0, y), ImVec2(x1, y), Col(p.BorderSubtle));
}

// A scrolling dialog body: a child window at `pos` that shows up to the
// body's maximum height of the content drawn into it. `contentH` keeps the
// content height of the last frame.
template <typename Fn>
void dialogBody(Frame& f, std::string_view key, float reserved, ImVec2 pos, float width, float* contentH, bool disabled,
                Fn&& body, float* shownH, float fixedH = 0) {
  float maxH = dialogBodyMaxHeight(f, reserved);
  // A fixed height wins. Otherwise the height is what the content took last frame, cut at maxH:
  // with a maximum of 500, content of 320 is shown at 320 and content of 700 at 500 with
  // scrolling. Before the first measurement contentH is 0, so the body opens at maxH and settles a
  // frame later.
  float h = fixedH > 0 ? fixedH : std::min(*contentH > 0 ? *contentH : maxH, maxH);
  ImGui::SetCursorScreenPos(pos);
  // BeginChild wants a null-terminated name, which a string_view does not promise.
  std::string id(key);
  // The bodies add their own margins; window padding on top would shift them and narrow the usable
  // width.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // BeginChild returns false when the child is clipped away. The body is then skipped and contentH
  // keeps its last value instead of dropping to zero.
  if (ImGui::BeginChild(id.c_str(), ImVec2(width, h), false, ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::BeginDisabled(disabled);
    ImVec2 o = ImGui::GetCursorScreenPos();
    // Once the content overflows, the scrollbar takes its share of the width, so the body is laid
    // out narrower to keep fields from running under it.
    float used = body(o, width - (ImGui::GetScrollMaxY() > 0 ? ImGui::GetStyle().ScrollbarSize : 0));
    // The body draws at absolute positions. Going back to the origin and submitting a dummy of the
    // full height tells ImGui how far the content reaches, bottom margin included, and the scroll
    // range follows from that.
    ImGui::SetCursorScreenPos(o);
    ImGui::Dummy(ImVec2(1, used));
    *contentH = used;
    ImGui::EndDisabled();
  }
  // Needed whatever BeginChild returned, which is why it stands outside the branch, as do the two
  // pops that match the pushes above.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  *shownH = h;
}

// One cycling chooser (key or proxy); returns whether it was clicked.
bool cycleButton(Frame& f, std::string_view key, const theme::Icon& icon, std::string_view text, const Palette& p,
                 ImVec2 pos, float width) {
  // The callers add the same literal 36 to their y after this button, so the numbers have to
  // change together.
  const float h = 36;
  ImVec2 a = pos, b(pos.x + width, pos.y + h);
  auto hit = f.Button(key, a, b, {});
  float s = applyPressMicro(f, key, hit.pressed);
  // The drawn box is scaled about its centre while the clickable area stays a to b. With a width
  // of 200 and a scale of 0.98, each side moves in by 2 and the pointer cannot fall off the edge
  // by pressing.
  ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  ImVec2 sa(c.x + (a.x - c.x) * s, c.y + (a.y - c.y) * s), sb(c.x + (b.x - c.x) * s, c.y + (b.y - c.y) * s);
  f.DL()->AddRectFilled(sa, sb, Col(hit.hovered ? p.Hover : p.SubSheet), 8);
  f.DL()->AddRect(sa, sb, Col(p.BorderStrong), 8);
  float mid = c.y;
  f.Icon(icon, ImVec2(a.x + 12 + 6.5f, mid), 13, p.TextSecondary);
  // "切换 ▾": the triangle is drawn (not every UI face has the glyph).
  const char* hint = "切换";
  const float tri = 7 * f.Zoom;
  // The hint block is laid out from the right edge: its text, a gap of 4, then the triangle. Its
  // width is needed first, because the main text gets only what remains.
  float hw = f.Measure(hint, 11.5f).x + 4 + tri;
  float tx = a.x + 12 + 13 + 8;
  // The text starts 33 in (12 margin, 13 icon, 8 gap) and stops 8 before the hint. On a button 300
  // wide with a hint block of 34, that leaves 300 - 12 - 34 - 8 - 33 = 213 before clipping.
  f.TextClipped(ImVec2(tx, mid - 11.5f * f.Zoom / 2 - 1), text, 11.5f, p.TextPrimary, b.x - 12 - hw - 8 - tx,
                asciiOnly(text));
  f.Text(ImVec2(b.x - 12 - hw, mid - 11.5f * f.Zoom / 2 - 1), hint, 11.5f, p.TextSecondary);
  float tx0 = b.x - 12 - tri;
  f.DL()->AddTriangleFilled(ImVec2(tx0, mid - tri / 4), ImVec2(tx0 + tri, mid - tri / 4),
                            ImVec2(tx0 + tri / 2, mid + tri / 3), Col(p.TextSecondary));
  return hit.clicked;
}

}  // namespace

// Leaves 14 on either side of the centred label. Footers place their buttons from the right with
// this width, and hostAction sizes itself with it, so the two cannot drift apart.
float hostActionWidth(Frame& f, std::string_view label) { return f.Measure(label, 12).x + 28; }

ButtonResult hostAction(Frame& f, std::string_view key, std::string_view label, bool primary, bool danger,
                        bool disabled, const Palette& p, ImVec2 pos) {
  const float h = controlSize(f, 30), w = hostActionWidth(f, label);
  ButtonResult r;
  r.min = pos;
  r.max = ImVec2(pos.x + w, pos.y + h);
  // The label is on the button: no tooltip repeats it.
  auto hit = f.Button(key, r.min, r.max, {});
  // The main action is the one whose rectangle is reported, so that a toast does not cover it.
  if (primary) f.KeepClearOfToasts(r.min, r.max);
  // The raw hit is masked here, so callers can test `clicked` alone and need no busy check of
  // their own.
  r.hovered = hit.hovered && !disabled;
  r.pressed = hit.pressed && !disabled;
  r.clicked = hit.clicked && !disabled;
  // A primary button keeps its inverted fill under the pointer; the hover colour is for the
  // others. Primary also wins over danger for the label colour below.
  Color bg = primary ? p.InvertBg : (r.hovered ? p.Hover : p.SubSheet);
  Color border = primary ? p.InvertBg : p.BorderStrong;
  Color fg = primary ? p.InvertFg : danger ? p.Vermilion : p.TextPrimary;
  float s = applyPressMicro(f, key, r.pressed);
  ImVec2 c((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
  ImVec2 a(c.x + (r.min.x - c.x) * s, c.y + (r.min.y - c.y) * s),
      b(c.x + (r.max.x - c.x) * s, c.y + (r.max.y - c.y) * s);
  f.DL()->AddRectFilled(a, b, Col(faded(bg, disabled)), 7);
  f.DL()->AddRect(a, b, Col(faded(border, disabled)), 7);
  ImVec2 ts = f.Measure(label, 12);
  f.Text(ImVec2(c.x - ts.x / 2, c.y - ts.y / 2), label, 12, faded(fg, disabled), false, primary ? 600 : 500);
  // The focus ring follows the unscaled rectangle, so it stays put while the button shrinks under
  // a press.
  if (hit.focused) f.DL()->AddRect(r.min, r.max, Col(p.Accent), 7, 0, 1.5f);
  return r;
}

// Stacks the label, a gap of 5 and the input box, and returns their total height for the caller to
// add to its y. Only the display is masked: the typed text lands in `value` as it is, so whoever
// owns that string has to wipe it.
float renderCredentialInput(Frame& f, std::string_view key, std::string_view label, std::string_view placeholder,
                            std::string* value, const Palette& p, ImVec2 pos, float width) {
  f.Text(pos, label, 11.5f, p.TextSecondary);
  float capH = f.Measure(label, 11.5f).y;
  const float h = controlSize(f, 36);
  ImVec2 a(pos.x, pos.y + capH + 5), b(pos.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderStrong), 8);
  renderBareInput(f, key, placeholder, value, false, 13.0f, a.x + 11, (a.y + b.y) / 2, width - 22, p,
                  ImGuiInputTextFlags_Password);
  return capH + 5 + h;
}

// Draws the state it is given and reports a click, but leaves the setting alone; the caller flips
// it. The whole row is the click target, and the switch borrows the row's hover and press.
bool renderPrefSwitchCompact(Frame& f, std::string_view key, std::string_view label, bool checked, const Palette& p,
                             ImVec2 pos, float width) {
  const float h = controlSize(f, 38);
  ImVec2 a = pos, b(pos.x + width, pos.y + h);
  auto hit = f.Button(key, a, b, {});
  if (hit.hovered) f.DL()->AddRectFilled(a, b, Col(p.Hover), 8);
  float mid = (a.y + b.y) / 2;
  // The label starts 4 in and may run to width - 52. The switch begins at width - 42, so at least
  // 10 stays free between them.
  f.TextClipped(ImVec2(a.x + 4, mid - 12.5f * f.Zoom / 2 - 1), label, 12.5f, p.TextPrimary, width - 56);
  renderToggleSwitch(f, std::string(key) + "/switch", ImVec2(b.x - 4 - 38, mid - 10.5f), checked, hit.hovered,
                     hit.pressed, p);
  return hit.clicked;
}

// ---- host editor ----

namespace {

// The title, the close button and the tab pills. Returns where the body starts.
float renderHostFormHeader(Controller& c, Frame& f, const Palette& p, HostFormState& form, const char* title, bool busy,
                           ImVec2 o, float width) {
  f.Text(ImVec2(o.x + 20, o.y + 24 - 14.5f * f.Zoom / 2 - 1), title, 14.5f, p.TextPrimary, false, 600);
  float cs = controlSize(f, 28);
  ImGui::BeginDisabled(busy);
  // The click is checked against `busy` as well as being drawn disabled, so closing does not hinge
  // on how the button reports a click in a disabled block.
  if (closeButton(f, "hf-x", "关闭主机设置", 28, p, ImVec2(o.x + width - 20 - cs, o.y + 24 - cs / 2)).clicked &&
      !busy) {
    // Lowering the flag is all that closing takes here. renderHostDialogs sees it down later in
    // the same frame and clears the draft.
    c.HostModalOpen = false;
  }
  ImGui::EndDisabled();
  // Grows with the control size: a close button of 28 keeps the header at 48, one of 44 makes it
  // 56.
  float headerH = std::max(48.0f, cs + 12);
  hline(f.DL(), o.x, o.x + width, o.y + headerH, p);
  float y = o.y + headerH + 12;
  ImVec2 pills = renderSegmentedPills(
      f, "ws-hf-tab", {"连接", "跳板与代理", "高级"}, form.Tab,
      [&](int i) {
        // The pills are drawn outside the disabled block, so the callback itself has to refuse a
        // tab change during a test or save.
        if (!busy) form.Tab = i;
      },
      p, ImVec2(o.x + 20, y), width - 40);
  return y + pills.y + 4;
}

constexpr float kHostFieldGap = 12;

// The connection tab: name and group, address, port and user, and how to log in.
float renderHostConnectionFields(Controller& c, Frame& f, const Palette& p, HostFormState& form, float x, float yy,
                                 float w) {
  const float gap = kHostFieldGap;
  // Name and group share the row two to one. At a width of 500 the name gets (500 - 12) * 2 / 3,
  // about 325, and the group the remaining 163.
  float wn = (w - gap) * 2 / 3;
  float h1 = formRow(f, "hf-name", "名称", "prod-api-01", &form.Name, true, p, ImVec2(x, yy), wn);
  formRow(f, "hf-grp", "分组", "默认分组", &form.Group, false, p, ImVec2(x + wn + gap, yy), w - wn - gap);
  yy += h1 + gap;
  float wp = 88, wu = 120;
  // Port and user shrink on a narrow body so that the address keeps room. A width of 500 leaves it
  // 500 - 88 - 120 - 24 = 268, and a width of 400 leaves 400 - 72 - 96 - 24 = 208.
  if (w < 420) {
    wp = 72;
    wu = 96;
  }
  float wh = w - wp - wu - 2 * gap;
  formRow(f, "hf-host", "主机地址", "192.168.1.10", &form.Host, true, p, ImVec2(x, yy), wh);
  formRow(f, "hf-port", "端口", "22", &form.Port, true, p, ImVec2(x + wh + gap, yy), wp);
  yy += formRow(f, "hf-user", "用户名", "root", &form.User, true, p, ImVec2(x + wh + wp + 2 * gap, yy), wu) + gap;
  f.Text(ImVec2(x, yy), "认证方式", 11.5f, p.TextSecondary, false, 500);
  yy += f.Measure("认证方式", 11.5f).y + 5;
  // The pill index is cast straight to HostAuthChoice, so the order of the labels has to follow
  // the enum's values.
  ImVec2 ap = renderSegmentedPills(
      f, "hf-auth", {"SSH 密钥", "密码", "SSH Agent"}, int(form.Auth), [&](int i) { form.Auth = HostAuthChoice(i); }, p,
      ImVec2(x, yy), w);
  yy += ap.y + gap;
  // Only the row of the chosen method is drawn, but the others keep their draft values, so
  // switching away and back loses nothing. parseHostDraft later picks the values that belong to
  // the choice.
  if (form.Auth == HostAuthChoice::Key) {
    if (cycleButton(f, "hf-key-cycle", theme::IconKey, hostFormKeyLabel(c), p, ImVec2(x, yy), w)) {
      cycleHostFormKey(c);
    }
    yy += 36;
  } else if (form.Auth == HostAuthChoice::Password) {
    yy += renderCredentialInput(f, "hf-pw", "密码", hostFormPasswordPlaceholder(c), &form.PasswordInput, p,
                                ImVec2(x, yy), w);
  } else {
    // The agent needs no row of its own, so the gap added after the pills is taken back.
    yy -= gap;
  }
  return yy;
}

// The jump and proxy tab.
float renderHostJumpFields(Controller& c, Frame& f, const Palette& p, HostFormState& form, float x, float yy, float w) {
  // Several jumps go into the one field separated by commas; parseHostDraft splits and trims them.
  yy += formRow(f, "hf-jump", "跳板链 ProxyJump", "bastion 或 user@ip:22", &form.JumpHost, true, p, ImVec2(x, yy), w) +
        kHostFieldGap;
  if (cycleButton(f, "hf-proxy-cycle", theme::IconRoute, hostFormProxyLabel(c), p, ImVec2(x, yy), w)) {
    cycleHostFormProxy(c);
  }
  return yy + 36;
}

// The advanced tab: starting folder, tags, the TOTP seed and the switches.
float renderHostAdvancedFields(Frame& f, const Palette& p, HostFormState& form, float x, float yy, float w) {
  const float gap = kHostFieldGap;
  float half = (w - gap) / 2;
  formRow(f, "hf-dir", "初始目录", "/etc/nginx", &form.InitialDir, true, p, ImVec2(x, yy), half);
  yy += formRow(f, "hf-tags", "标签", "k8s, gateway", &form.TagsInput, true, p, ImVec2(x + half + gap, yy),
                w - half - gap) +
        gap;
  // Opens empty even for a host with a stored seed, because OpenEditHostModal does not load it.
  yy += renderCredentialInput(f, "hf-totp", "TOTP 密钥", "Base32 或 otpauth://", &form.TOTPSeedInput, p, ImVec2(x, yy),
                              w) +
        gap;
  // The pointers lead into the form, so a flip in the loop changes the draft directly. The table
  // is rebuilt on each call and must not outlive it.
  struct Sw {
    const char* key;
    const char* label;
    bool* value;
  } sws[] = {{"hf-fav", "置顶收藏", &form.Favorite},
             {"hf-keepalive", "SSH 保活", &form.KeepAlive},
             {"hf-legacy", "兼容旧版加密算法 (ssh-rsa)", &form.LegacyCrypto},
             {"hf-allow-mcp", "允许 MCP 访问此会话", &form.AllowMCP}};
  for (auto& s : sws) {
    if (renderPrefSwitchCompact(f, s.key, s.label, *s.value, p, ImVec2(x, yy), w)) *s.value = !*s.value;
    yy += controlSize(f, 38);
  }
  return yy - gap;
}

// The fields of the tab on show. The body is as tall on every tab (less the
// message line under it), so that switching tabs moves neither the header nor
// the footer. Returns the height it takes.
float renderHostFormBody(Controller& c, Frame& f, const Palette& p, HostsState& st, bool busy, ImVec2 pos,
                         float width) {
  auto& form = st.HostForm;
  float shown = 0;
  // The tab indexes bodyHeight, so a value out of range is pulled in before it is used.
  const int tab = std::clamp(form.Tab, 0, 2);
  // Works out the message's height before it is drawn. The text width, the font size and the 2, 16
  // and 8 repeat those in renderHostFormMessage; if one side changes alone, the footer moves when
  // a message appears. Text 30 high takes 2 + 30 + 8 = 40.
  const float msgH = form.TestMsg.empty()
                         ? 0
                         : 2 +
                               std::max(16.0f, renderShownError(f, p, "hf-msg-text", form.TestMsg, ImVec2(0, 0),
                                                                width - 36, 11.5f, p.Live, 1.4f, false)) +
                               8;
  const float frameH = tabbedBodyHeight(f, "host-editor", st.bodyHeight[tab], 330 * f.Zoom, 162);
  // The message's space comes out of the body: a frame of 400 with a message of 40 leaves 360. The
  // floor of 60 keeps some of the fields in view under a very long message, at the price of a
  // taller dialog.
  const float bodyH = std::max(60.0f, frameH - msgH);
  dialogBody(
      f, "host-fields", 162, pos, width, &st.bodyHeight[tab], busy,
      [&](ImVec2 bo, float bw) {
        // Each tab has its own key, so each has its own entry animation and state.
        std::string key = "hf-body-" + std::to_string(tab);
        float enter = f.Animate(key + "/enter", 1.0f, 200, theme::Easing::EaseOut, 0.0f);
        // The fields start 6 lower and slide up into place as `enter` goes from 0 to 1.
        float x = bo.x + 20, w = bw - 40, yy = bo.y + 14 + 6 * (1 - enter);
        if (tab == 0) {
          yy = renderHostConnectionFields(c, f, p, form, x, yy, w);
        } else if (tab == 1) {
          yy = renderHostJumpFields(c, f, p, form, x, yy, w);
        } else {
          yy = renderHostAdvancedFields(f, p, form, x, yy, w);
        }
        return yy - bo.y + 14;
      },
      &shown, bodyH);
  return shown;
}

// The last test's or save's message under the body. Returns where the footer starts.
float renderHostFormMessage(Frame& f, const Palette& p, const HostFormState& form, ImVec2 o, float width, float y) {
  // Takes no height when empty, in step with the zero that renderHostFormBody reserves in that
  // case.
  if (form.TestMsg.empty()) return y;
  y += 2;
  ImVec2 tp(o.x + 18, y);
  // Validation errors and failed saves come through the same text with TestOK false, and so take
  // the error colour.
  const float mh =
      renderShownError(f, p, "hf-msg-text", form.TestMsg, tp, width - 36, 11.5f, form.TestOK ? p.Live : p.Vermilion);
  // A button one pixel wide registers the message under a key of its own. The recorded entry, if
  // there is one, then gets the full text.
  f.Button("hf-msg", tp, ImVec2(tp.x + 1, y + mh));
  if (auto* rec = f.Recorded("hf-msg")) rec->Text = form.TestMsg;
  return y + std::max(16.0f, mh) + 8;
}

// Save, save and connect, and test. Returns where the footer ends.
float renderHostFormFooter(Controller& c, Frame& f, const Palette& p, const HostFormState& form, bool busy,
                           ImDrawList* dl, ImVec2 o, float width, float y) {
  const float footerH = std::max(60.0f, controlSize(f, 30) + 24);
  hline(dl, o.x, o.x + width, y, p);
  float bh = controlSize(f, 30);
  float by = y + (footerH - bh) / 2;
  std::string saveLabel = form.Saving ? "保存中…" : "保存";
  std::string testLabel = form.Testing ? "测试中…" : "测试连接";
  // Buttons are placed from the right edge, each moving x left by 6 plus its own width. Widths
  // follow the current labels, so a longer busy label on save shifts the two buttons before it.
  float x = o.x + width - 14 - hostActionWidth(f, saveLabel);
  if (hostAction(f, "hf-save", saveLabel, true, false, busy, p, ImVec2(x, by)).clicked) {
    // The flags are `test` and `connectAfter`: saving passes false, false, saving and connecting
    // false, true, and testing true, false.
    runHostFormAction(c, false, false);
  }
  x -= 6 + hostActionWidth(f, "保存并连接");
  if (hostAction(f, "hf-save-conn", "保存并连接", false, false, busy, p, ImVec2(x, by)).clicked) {
    runHostFormAction(c, false, true);
  }
  x -= 6 + hostActionWidth(f, testLabel);
  if (hostAction(f, "hf-test", testLabel, false, false, busy, p, ImVec2(x, by)).clicked) {
    runHostFormAction(c, true, false);
  }
  return y + footerH;
}

}  // namespace

void renderHostFormModal(Controller& c, Frame& f, const Palette& p, bool shown) {
  auto& st = hostsState(c);
  auto& form = st.HostForm;
  const bool busy = form.Busy();
  bool localOpen = shown;
  // The shell may clear the flag it is given. Idle and shown, that is the real one. While busy it
  // is a local true, so an attempt to close has no effect. When the editor steps aside it is a
  // local false, which hides the dialog yet leaves HostModalOpen up and the draft alive.
  bool* open = (busy || !shown) ? &localOpen : &c.HostModalOpen;
  const char* title = form.EditingID.empty() ? "新建主机" : "编辑主机";
  renderModalShell(
      f, open, 540, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        ImDrawList* dl = f.DL();  // the dialog's own, for the lines across it
        float y = renderHostFormHeader(c, f, p, form, title, busy, o, width);
        y += renderHostFormBody(c, f, p, st, busy, ImVec2(o.x, y), width);
        y = renderHostFormMessage(f, p, form, o, width, y);
        y = renderHostFormFooter(c, f, p, form, busy, dl, o, width, y);
        // Everything above was placed by absolute position, so the dialog's size is claimed here
        // with one dummy over the whole area.
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y));
      },
      "host-editor");
}

// ---- proxy dialog ----

void renderProxyModal(Controller& c, Frame& f, const Palette& p) {
  auto& d = hostsState(c).ProxyModal;
  const bool busy = d.Busy;
  bool localOpen = true;
  // While a save runs, the shell gets a throwaway flag, so the draft stays open for the result.
  bool* open = busy ? &localOpen : &d.Open;
  // Outlives the call because dialogBody sizes this frame from the last one's content. One
  // variable is enough as there is a single proxy draft.
  static float contentH = 0;
  renderModalShell(
      f, open, 440, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        ImDrawList* dl = f.DL();
        float cs = controlSize(f, 28);
        float headerH = std::max(46.0f, cs + 12);
        f.Text(ImVec2(o.x + 20, o.y + headerH / 2 - 14.5f * f.Zoom / 2 - 1), "出站代理", 14.5f, p.TextPrimary, false,
               600);
        ImGui::BeginDisabled(busy);
        if (closeButton(f, "prx-x", "关闭代理设置", 28, p, ImVec2(o.x + width - 20 - cs, o.y + headerH / 2 - cs / 2))
                .clicked &&
            !busy) {
          d.Open = false;
        }
        ImGui::EndDisabled();
        hline(dl, o.x, o.x + width, o.y + headerH, p);
        float y = o.y + headerH;
        float shown = 0;
        dialogBody(
            f, "proxy-fields", 104, ImVec2(o.x, y), width, &contentH, busy,
            [&](ImVec2 bo, float bw) {
              float x = bo.x + 20, w = bw - 40, yy = bo.y + 14;
              const float gap = 11;
              yy += formRow(f, "prx-name", "名称", "Corp-SOCKS5", &d.Name, true, p, ImVec2(x, yy), w) + gap;
              // saveProxyDraft reads index 1 as "http" and any other as "socks5", so the order of
              // these labels matters.
              yy += renderSegmentedPills(
                        f, "prx-proto", {"SOCKS5", "HTTP CONNECT"}, d.ProtoIdx, [&](int i) { d.ProtoIdx = i; }, p,
                        ImVec2(x, yy), w)
                        .y +
                    gap;
              // At the dialog's 440 the fields have 400 without a scrollbar: the address takes 400
              // - 96 - 10 = 294 and the port the last 96.
              float wp = 96, wh = w - wp - 10;
              formRow(f, "prx-host", "代理地址", "127.0.0.1", &d.Host, true, p, ImVec2(x, yy), wh);
              yy += formRow(f, "prx-port", "端口", "7890", &d.Port, true, p, ImVec2(x + wh + 10, yy), wp) + gap;
              float half = (w - 10) / 2;
              formRow(f, "prx-user", "用户名 (可选)", "", &d.Username, true, p, ImVec2(x, yy), half);
              yy += renderCredentialInput(f, "prx-pass", "密码（可选）", proxyPasswordPlaceholder(c), &d.Password, p,
                                          ImVec2(x + half + 10, yy), w - half - 10);
              return yy - bo.y + 14;
            },
            &shown);
        y += shown;
        if (!d.Error.empty()) {
          // Unlike in the host editor, an error here makes the dialog taller; the body does not
          // give up space for it.
          y += renderShownError(f, p, "prx-error", d.Error, ImVec2(o.x + 20, y), width - 40, 11.5f, p.Vermilion) + 8;
        }
        const float footerH = std::max(55.0f, controlSize(f, 30) + 20);
        hline(dl, o.x, o.x + width, y, p);
        std::string label = busy ? "保存中…" : "保存";
        float bh = controlSize(f, 30);
        if (hostAction(f, "prx-save", label, true, false, busy, p,
                       ImVec2(o.x + width - 16 - hostActionWidth(f, label), y + (footerH - bh) / 2))
                .clicked) {
          saveProxyDraft(c);
        }
        y += footerH;
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y));
      },
      "出站代理");
}

// ---- folder dialog ----

void renderFolderModal(Controller& c, Frame& f, const Palette& p) {
  auto& d = hostsState(c).FolderModal;
  const bool busy = d.Busy;
  bool localOpen = true;
  bool* open = busy ? &localOpen : &d.Open;
  renderModalShell(
      f, open, 380, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        ImDrawList* dl = f.DL();
        float cs = controlSize(f, 28);
        float headerH = std::max(44.0f, cs + 12);
        f.Text(ImVec2(o.x + 20, o.y + headerH / 2 - 14 * f.Zoom / 2 - 1), "新建文件夹", 14, p.TextPrimary, false, 600);
        // This button stands outside the disabled block below, so the busy test is what keeps the
        // dialog open during a save.
        if (closeButton(f, "folder-x", "取消新建文件夹", 28, p,
                        ImVec2(o.x + width - 20 - cs, o.y + headerH / 2 - cs / 2))
                .clicked &&
            !busy) {
          d.Open = false;
        }
        hline(dl, o.x, o.x + width, o.y + headerH, p);
        float y = o.y + headerH + 14;
        ImGui::BeginDisabled(busy);
        y += formRow(f, "fld-in-name", "名称", "生产集群", &d.Name, false, p, ImVec2(o.x + 20, y), width - 40);
        ImGui::EndDisabled();
        y += 14;
        hline(dl, o.x, o.x + width, y, p);
        const float footerH = std::max(48.0f, controlSize(f, 30) + 18);
        const float bh = controlSize(f, 30);
        float by = y + (footerH - bh) / 2;
        // "创建" (filled) at the end, "取消" before it.
        float okW = f.Measure("创建", 12).x + 30, cancelW = f.Measure("取消", 12).x + 24;
        // Laid out from the right: the confirm button ends 20 from the edge, and the cancel button
        // ends 10 before it.
        ImVec2 okA(o.x + width - 20 - okW, by), okB(okA.x + okW, by + bh);
        ImVec2 cA(okA.x - 10 - cancelW, by), cB(cA.x + cancelW, by + bh);
        auto ch = f.Button("fld-c", cA, cB, "取消");
        float s1 = applyPressMicro(f, "fld-c", ch.pressed);
        if (ch.hovered) dl->AddRectFilled(cA, cB, Col(p.Hover), 6);
        ImVec2 t1 = f.Measure("取消", 12);
        // The label shrinks through its font size, so the centring uses the scaled width t1.x *
        // s1.
        f.Text(ImVec2((cA.x + cB.x - t1.x * s1) / 2, (cA.y + cB.y - t1.y) / 2), "取消", 12 * s1, p.TextSecondary);
        if (ch.clicked && !busy) d.Open = false;
        auto ok = f.Button("fld-ok", okA, okB, "创建");
        float s2 = applyPressMicro(f, "fld-ok", ok.pressed);
        ImVec2 mc((okA.x + okB.x) / 2, (okA.y + okB.y) / 2);
        dl->AddRectFilled(ImVec2(mc.x - okW / 2 * s2, mc.y - bh / 2 * s2),
                          ImVec2(mc.x + okW / 2 * s2, mc.y + bh / 2 * s2), Col(faded(p.InvertBg, busy)), 6);
        ImVec2 t2 = f.Measure("创建", 12);
        f.Text(ImVec2(mc.x - t2.x / 2, mc.y - t2.y / 2), "创建", 12, faded(p.InvertFg, busy), false, 600);
        // Not masked by busy here: saveFolderDraft itself returns when a save is running or the
        // name is blank.
        if (ok.clicked) saveFolderDraft(c);
        y += footerH;
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y));
      },
      "folder-dialog");
}

// ---- the dialogs' slot in the root view ----

namespace {

// A host-key or keyboard-interactive question drawn by the main window.
bool mainWindowQuestion(const Controller& c) {
  // Without a connect state or its gate no question can be pending.
  if (!c.Connect || !c.Connect->Gate) return false;
  const auto& g = *c.Connect->Gate;
  // A question without a tab, as a test from the host editor asks it, belongs to the main window.
  // So does one whose tab has no detached window, or whose detached window is already destroyed; a
  // live one keeps its own question.
  auto mine = [](const SessionTabPtr& t) { return !t || !t->DetachedWin || t->DetachedWin->Destroyed(); };
  return (g.PendingHostKey && mine(g.PendingHostKey->Tab)) || (g.PendingAuth && mine(g.PendingAuth->Tab));
}

}  // namespace

void renderHostDialogs(Controller& c, Frame& f, const Palette& p) {
  auto& st = hostsState(c);
  // Opened by setting the flag alone (shortcut, top bar): a new host.
  if (c.HostModalOpen && !st.hostFormFilled) OpenNewHostModal(c);
  // One modal at a time: the editor steps aside (keeping its draft) while a
  // dialog it opened (proxy, key) or a question of its test is shown.
  const bool stepAside = st.ProxyModal.Open || c.KeyModal.Open || mainWindowQuestion(c);
  // Hiding passes through the argument, not the flag, so the clean-up below does not take stepping
  // aside for a close.
  renderHostFormModal(c, f, p, c.HostModalOpen && !stepAside);
  if (!c.HostModalOpen && st.hostFormFilled) {
    // Typed passwords and seeds do not outlive the dialog.
    resetHostForm(st.HostForm);
    // Makes the clean-up run once per close, and lets the next opening by flag alone start with a
    // fresh host.
    st.hostFormFilled = false;
    // ImGui keeps its own copy of the text being edited, which clearing the draft does not reach.
    wipeImGuiInputState();
  }
  renderProxyModal(c, f, p);
  if (st.ProxyModal.Open) {
    // Remembers that the dialog was open, since a save closes it from a posted callback, outside
    // this function. The first frame that finds it closed then clears the draft once; a leftover
    // password triggers the same.
    st.proxyWasOpen = true;
  } else if (st.proxyWasOpen || !st.ProxyModal.Password.empty()) {
    resetProxyDraft(st.ProxyModal);
    st.proxyWasOpen = false;
    wipeImGuiInputState();
  }
  // This draft holds no secret, so nothing is wiped after a close; OpenFolderModal replaces it on
  // the next opening.
  renderFolderModal(c, f, p);
}

}  // namespace workspace
