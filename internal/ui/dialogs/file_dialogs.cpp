// The file panes' name prompt and the permissions dialog of a remote entry.
#include <imgui.h>

#include "internal/ui/dialogs/dialogs.h"
#include "internal/ui/kit/question_layout.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/textfold.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Color;
using theme::Palette;

// The state is created on the first call and belongs to the Controller. The returned reference
// stays valid as long as c.Dialogs is not replaced, and renderChmodModal relies on that for a
// whole frame.
DialogsState& dialogsState(Controller& c) {
  if (!c.Dialogs) c.Dialogs = std::make_shared<DialogsState>();
  return *c.Dialogs;
}

// ---- name prompt ----

PromptKindText promptKindText(std::string_view kind) {
  if (kind == "touch") return {"新建文件", "创建", true};
  if (kind == "rename") return {"重命名", "保存", true};
  if (kind == "delete") return {"删除远端项目", "删除", false};
  // "mkdir" has no case of its own, so an unknown kind is also presented as a new folder. The
  // third value decides whether the prompt shows a name field; it is false for a deletion, whose
  // name is fixed.
  return {"新建文件夹", "创建", true};
}

// Used both to dim the confirm button and to guard submitPrompt, so the two cannot disagree. A
// name of blanks trims to nothing and is refused, while a deletion passes without looking at the
// name.
bool promptCanSubmit(const SFTPPromptState& st) {
  if (st.Busy) return false;
  return st.Kind == "delete" || !trimWS(st.InputName).empty();
}

namespace {

const theme::Icon& promptIcon(std::string_view kind) {
  if (kind == "mkdir") return theme::IconFolderPlus;
  if (kind == "delete") return theme::IconTrash;
  return theme::IconFile;
}

void submitPrompt(Controller& c, const std::shared_ptr<SFTPPromptState>& st) {
  // The check is repeated here because Enter in the name field sets the submit flag without asking
  // canSubmit. Enter on "   " therefore ends here and the dialog stays open.
  if (!promptCanSubmit(*st)) return;
  if (c.Hooks.submitSFTPPrompt) c.Hooks.submitSFTPPrompt(st);
}

}  // namespace

void renderSFTPPromptModal(Controller& c, Frame& f, const Palette& p) {
  const auto st = c.SFTPPromptModal;  // held for the frame: a submit may replace the field
  if (!st || !st->Open) return;
  const PromptKindText kt = promptKindText(st->Kind);
  const bool input = kt.hasInput;
  // Set by Enter in the field or by the confirm button, and acted on after the shell has returned,
  // so the hook does not run in the middle of the drawing.
  bool submit = false;
  renderModalShell(
      f, &st->Open, 420, p,
      [&](float width) {
        // All parts are placed by absolute coordinates from this origin, with y as the running
        // lower edge. The Dummy at the end tells ImGui how much room they took.
        ImVec2 o = ImGui::GetCursorScreenPos();
        // Header.
        const float hh = questionHeaderHeight(f), mid = o.y + hh / 2, side = controlSize(f, 28);
        f.Icon(promptIcon(st->Kind), ImVec2(o.x + 18 + 8, mid), 16, p.Accent);
        f.TextClipped(ImVec2(o.x + 18 + 16 + 9, textTop(f, mid, 14)), kt.title, 14, p.TextPrimary,
                      width - 18 - 16 - 9 - 16 - side - 9, false, 600);
        if (closeButton(f, "sftp-prompt-close", "关闭", 28, p, ImVec2(o.x + width - 16 - side, mid - side / 2))
                .clicked) {
          st->Open = false;
        }
        f.DL()->AddLine(ImVec2(o.x, o.y + hh - 0.5f), ImVec2(o.x + width, o.y + hh - 0.5f), Col(p.BorderSubtle));
        // Body.
        const float x0 = o.x + 18, inner = width - 36;
        float y = o.y + hh + 15;
        const char* where = st->IsRemote ? "远端" : "本机";
        f.Text(ImVec2(x0, y), where, 11, p.Accent, false, 600);
        const float ww = f.Measure(where, 11).x + 7;
        // Masking applies to the shown copy; st->Dir keeps the real path for the operation.
        const std::string dir = vault::RedactDisplay(st->Dir, c.PrivacyMask);
        textMiddleCut(f, ImVec2(x0 + ww, y), dir, 11, p.TextSecondary, inner - ww, true);
        f.Button("sftp-pr-dir", ImVec2(x0 + ww, y), ImVec2(x0 + inner, y + 15));
        y += 15 + 8;
        if (!input) {
          const std::string sentence = "确认删除「" + vault::RedactDisplay(st->InputName, c.PrivacyMask) + "」？";
          for (const auto& line : wrapLines(f, sentence, 12.5f, inner)) {
            f.Text(ImVec2(x0, y), line, 12.5f, p.TextPrimary, false, 500);
            y += f.Measure("Ag", 12.5f).y + 4;
          }
        } else {
          f.Text(ImVec2(x0, y), "名称", 11.5f, p.TextSecondary, false, 500);
          y += f.Measure("Ag", 11.5f).y + 8;
          const float h = controlSize(f, 35);
          ImVec2 a(x0, y), b(x0 + inner, y + h);
          f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
          f.DL()->AddRect(a, b, Col(st->Error.empty() ? p.BorderStrong : p.Vermilion), 8);
          // The focus is requested in the window's first frame only; asking in later frames would
          // pull it back from the buttons. The call applies to the next widget, so it must stay
          // ahead of the input.
          if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
          // BeginDisabled and EndDisabled must pair up. Both tests read st->Busy, so nothing drawn
          // between them may change it.
          if (st->Busy) ImGui::BeginDisabled();
          // With EnterReturnsTrue the result means that Enter was pressed, not that the text was
          // edited.
          if (renderBareInput(f, "sftp-pr-in", "输入名称", &st->InputName, true, 12, a.x + 10, (a.y + b.y) / 2,
                              inner - 20, p, ImGuiInputTextFlags_EnterReturnsTrue)) {
            submit = true;
          }
          if (st->Busy) ImGui::EndDisabled();
          y = b.y + 8;
        }
        if (!st->Error.empty()) {
          // A refusal the file actions explained carries the raw text as its
          // details; any other error is explained here.
          const ShownError shown = st->ErrorDetail.empty() ? ExplainError(st->Error)
                                                           : ShownError{st->Error, st->ErrorDetail};
          y += renderShownError(f, p, "sftp-pr-error", shown, ImVec2(x0, y), inner, 11.5f, p.Vermilion) + 8;
        }
        // The field and the error text leave a gap of 8 below them, so 7 more give the same 15 as
        // under the header.
        y += 15 - 8;
        // Footer.
        const float fh = controlSize(f, 30) + 18, bh = controlSize(f, 30);
        f.DL()->AddLine(ImVec2(o.x, y + 0.5f), ImVec2(o.x + width, y + 0.5f), Col(p.BorderSubtle));
        const float by = y + (fh - bh) / 2;
        // Read after the input was drawn, so a character typed in this frame already counts.
        const bool canSubmit = promptCanSubmit(*st);
        // 26 is the padding of 13 on both sides; a busy prompt adds a spinner of 12 and a gap of
        // 6. A label 24 wide needs 50 and gets the minimum of 65, but 68 while busy.
        const float okW = std::max(65.0f, 26 + f.Measure(kt.confirm, 12).x + (st->Busy ? 12 + 6 : 0));
        const float cancelW = 26 + f.Measure("取消", 12).x;
        EndRow row{o.x + width - 18, 8};
        const float okX = row.place(okW), cancelX = row.place(cancelW);
        // A deletion answers "取消" to Enter until the focus moves; a name is
        // submitted by Enter in its field.
        const bool danger = st->Kind == "delete";
        const DialogButtonKeys cancelKeys = dialogButtonKeys(danger);
        auto ch = f.Button("sftp-pr-cancel", ImVec2(cancelX, by), ImVec2(cancelX + cancelW, by + bh), {});
        pressBox(f, "sftp-pr-cancel", ch, ImVec2(cancelX, by), ImVec2(cancelX + cancelW, by + bh), 7,
                 ch.hovered ? p.Hover : Color{}, p.BorderStrong);
        f.Text(ImVec2(cancelX + 13, textTop(f, by + bh / 2, 12)), "取消", 12, p.TextSecondary);
        renderFocusRing(f, p, "sftp-pr-cancel", cancelKeys.focused, ImVec2(cancelX, by), ImVec2(cancelX + cancelW, by + bh));
        // Closing comes before the confirm button is handled, and the st->Open tests further down
        // then drop a submit from the same frame.
        if (ch.clicked || cancelKeys.activated) st->Open = false;
        // The flag is the opposite of the one given for the cancel button, so exactly one of the
        // two gets true for any kind.
        const DialogButtonKeys okKeys = dialogButtonKeys(!danger);
        auto ok = f.Button("sftp-pr-ok", ImVec2(okX, by), ImVec2(okX + okW, by + bh), {}, canSubmit);
        if (auto* rec = f.Recorded("sftp-pr-ok")) {
          rec->Spinner = st->Busy;
          rec->Text = kt.confirm;
        }
        if (canSubmit) renderFocusRing(f, p, "sftp-pr-ok", okKeys.focused, ImVec2(okX, by), ImVec2(okX + okW, by + bh));
        const bool hot = canSubmit && (ok.hovered || ok.pressed);
        Color bg = danger ? (hot ? p.Vermilion : p.VermilionSoft) : (hot ? p.Accent : p.InvertBg);
        Color fg = danger ? (hot ? p.Chassis : p.Vermilion) : (hot ? p.Island : p.InvertFg);
        if (!canSubmit) {
          // Dimmed like every control that cannot act yet.
          bg = theme::WithAlpha(bg, std::uint8_t(bg.A * kControlDisabledOpacity));
          fg = theme::WithAlpha(fg, std::uint8_t(fg.A * kControlDisabledOpacity));
        }
        pressBox(f, "sftp-pr-ok", ok, ImVec2(okX, by), ImVec2(okX + okW, by + bh), 7, bg);
        // The same sum as in okW without padding and minimum, used to centre spinner and label as
        // one group. With okW 65 and a label of 24 the text starts 20.5 from the button's left
        // edge.
        const float lw = f.Measure(kt.confirm, 12).x + (st->Busy ? 12 + 6 : 0);
        float lx = okX + (okW - lw) / 2;
        if (st->Busy) {
          f.Spinner(ImVec2(lx + 6, by + bh / 2), 12, p.Accent);
          lx += 12 + 6;
        }
        f.Text(ImVec2(lx, textTop(f, by + bh / 2, 12)), kt.confirm, 12, fg, false, 600);
        if (ok.clicked || (okKeys.activated && canSubmit && st->Open)) submit = true;
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y + fh - o.y));
      },
      "sftp-prompt");
  // Uses the shared pointer taken at the start, so the prompt stays alive even if the hook
  // replaces c.SFTPPromptModal.
  if (submit && st->Open) submitPrompt(c, st);
}

// ---- permissions dialog ----

std::array<bool, 9> chmodBits(int mode) {
  std::array<bool, 9> bits{};
  // Index 0 is the owner's read bit (0400) and index 8 the others' execute bit (0001). 0640 sets
  // indices 0, 1 and 3; bits above 0777 are dropped and must be kept separately.
  for (int i = 0; i < 9; i++) bits[i] = (mode >> (8 - i)) & 1;
  return bits;
}

int chmodMode(const std::array<bool, 9>& bits, int special) {
  // The inverse of chmodBits, with setuid, setgid and sticky added from `special`. The bits of
  // 0755 with special 04000 give 04755.
  int mode = special & 07000;
  for (int i = 0; i < 9; i++)
    if (bits[i]) mode |= 1 << (8 - i);
  return mode;
}

std::string chmodSymbolic(bool isDir, const std::array<bool, 9>& bits, int special) {
  std::string s = isDir ? "d" : "-";
  // Position 0 holds the type, so bit i lands at position i + 1, and i % 3 picks its letter.
  for (int i = 0; i < 9; i++) s += bits[i] ? "rwx"[i % 3] : '-';
  const struct {
    int bit, at;
    char on, off;
  } marks[] = {{04000, 3, 's', 'S'}, {02000, 6, 's', 'S'}, {01000, 9, 't', 'T'}};
  for (const auto& m : marks) {
    // The special bits share the execute positions 3, 6 and 9. A lower-case letter means execute
    // is set too: 04755 gives "-rwsr-xr-x", 04644 gives "-rwSr--r--". The index is one less in
    // `bits`, which has no type character.
    if (special & m.bit) s[std::size_t(m.at)] = bits[std::size_t(m.at - 1)] ? m.on : m.off;
  }
  return s;
}

void OpenChmodForEntry(Controller& c, const SessionTabPtr& tab, int index, const sftp::FileEntry& entry) {
  ChmodModalState st;
  st.Open = true;
  st.Tab = tab;
  st.FileIdx = index;
  st.Name = entry.Name;
  st.IsDir = entry.IsDir;
  st.Path = entry.FullPath;
  // A listing without the entry's permissions shows the usual file mode; a
  // known mode is shown as it is, 0000 included.
  st.Bits = chmodBits(entry.ModeKnown ? entry.Octal & 0777 : kUnknownModeShownAs);
  // The dialog has no boxes for these bits, so they are carried along and sent back unchanged.
  // Clearing the others' read box of 02775 sends 02771, not 0771.
  st.Special = entry.ModeKnown ? entry.Special & 07000 : 0;
  // Replaces the whole state, so boxes changed in an earlier dialog do not carry over.
  dialogsState(c).ChmodModal = std::move(st);
}

void applyChmod(Controller& c) {
  auto& m = dialogsState(c).ChmodModal;
  // Everything the task needs is copied out first, because the dialog state can be overwritten by
  // another opening while the task runs.
  const SessionTabPtr tab = m.Tab;
  const std::string path = m.Path;
  const int mode = chmodMode(m.Bits, m.Special);
  m.Open = false;
  // Without a file service the dialog just closes, before any loading toast exists that would have
  // to be finished.
  if (!tab || !tab->Dial || !tab->Dial->SFTPSvc) return;
  const std::shared_ptr<sftp::Service> svc = tab->Dial->SFTPSvc;
  const std::string toast = c.PushToast(ToastKind::Loading, "正在更新权限…");
  // The task holds the Controller weakly, so it does not prolong its life, but holds the service
  // strongly so that it outlives the remote call.
  c.Tasks.Go([weak = c.weak_from_this(), tab, svc, path, mode, toast](const core::Context& ctx) {
    core::Status st = svc->ChmodRemote(ctx, path, std::uint32_t(mode));
    auto self = weak.lock();
    if (!self) return;
    std::optional<core::Error> err;
    if (!st) err = st.error();
    // The toast and the listing are touched in the posted function, not in the task. It locks the
    // weak pointer again, since the Controller may go away between posting and running.
    self->PostTabUI(tab, [weak, tab, path, mode, toast, err] {
      auto c = weak.lock();
      if (!c) return;
      if (err) {
        c->FinishToast(toast, ToastKind::Error,
                       "权限更新失败：" + vault::RedactDisplay(err->Message(), c->PrivacyMask));
        return;
      }
      char text[64];
      // Four octal digits at least: 0644 is shown as "0644" and 04755 as "4755".
      std::snprintf(text, sizeof text, "权限已更新为 %04o", mode);
      c->FinishToast(toast, ToastKind::Success, text);
      // The tab may have moved to another directory during the call; the listing is read again
      // only if it still shows the entry's parent.
      if (sftp::RemoteParent(path) == tab->RemoteCWD && c->Hooks.rereadRemoteDir) c->Hooks.rereadRemoteDir(tab);
    });
  });
}

void renderChmodModal(Controller& c, Frame& f, const Palette& p) {
  auto& m = dialogsState(c).ChmodModal;
  if (!m.Open) return;
  // Computed before the boxes are drawn, so a click reaches the preview in the next frame.
  // applyChmod computes the mode anew from the current bits.
  const int mode = chmodMode(m.Bits, m.Special);
  const std::string symbolic = chmodSymbolic(m.IsDir, m.Bits, m.Special);
  bool apply = false;
  renderModalShell(
      f, &m.Open, 420, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        const float hh = questionHeaderHeight(f), mid = o.y + hh / 2, side = controlSize(f, 28);
        f.TextClipped(ImVec2(o.x + 20, textTop(f, mid, 13.5f)), "权限 · " + m.Name, 13.5f, p.TextPrimary,
                      width - 40 - side - 8, true, 600);
        if (closeButton(f, "ws-chm-x", "关闭文件权限设置", 28, p, ImVec2(o.x + width - 20 - side, mid - side / 2))
                .clicked) {
          m.Open = false;
        }
        f.DL()->AddLine(ImVec2(o.x, o.y + hh - 0.5f), ImVec2(o.x + width, o.y + hh - 0.5f), Col(p.BorderSubtle));
        const float x0 = o.x + 20, inner = width - 40;
        float y = o.y + hh + 14;
        const char* classes[] = {"所有者", "所属组", "其他"};
        for (int cls = 0; cls < 3; cls++) {
          ImVec2 a(x0, y), b(x0 + inner, y + 34);
          f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
          f.Text(ImVec2(a.x + 12, textTop(f, y + 17, 12)), classes[cls], 12, p.TextPrimary);
          // Padding 7, box 14, gap 5, letter, padding 7. Measuring "w" for all three letters keeps
          // the cells equally wide and the columns aligned.
          const float tw = 7 + 14 + 5 + f.Measure("w", 11.5f, true).x + 7;
          // Three cells and two gaps of 12 end 12 before the right edge. With cells 40 wide the
          // first starts 156 left of that edge.
          float tx = b.x - 12 - 3 * tw - 2 * 12;
          for (int r = 0; r < 3; r++) {
            // The same order as in chmodBits: the group's write box is 3 * 1 + 1 = 4, which stands
            // for 0020.
            const int idx = 3 * cls + r;
            char key[16];
            std::snprintf(key, sizeof key, "ws-chm-%d", idx);
            ImVec2 ta(tx, y + 17 - 11), tb(tx + tw, y + 17 + 11);
            auto hit = f.Button(key, ta, tb, {});
            if (auto* rec = f.Recorded(key)) rec->Text = m.Bits[idx] ? "on" : "off";
            pressBox(f, key, hit, ta, tb, 5, hit.hovered ? p.Hover : Color{});
            renderCheckSquare(f, ImVec2(tx + 7, y + 17 - 7), m.Bits[idx], p, p.Live);
            const char letter[2] = {"rwx"[r], 0};
            f.Text(ImVec2(tx + 7 + 14 + 5, textTop(f, y + 17, 11.5f)), letter, 11.5f, p.TextSecondary, true);
            // Toggled after the box was drawn, so the new tick appears in the next frame.
            if (hit.clicked) m.Bits[idx] = !m.Bits[idx];
            tx += tw + 12;
          }
          y += 34 + 9;
        }
        ImVec2 a(x0, y), b(x0 + inner, y + 36);
        f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
        f.Text(ImVec2(a.x + 12, textTop(f, y + 18, 11.5f)), "预览", 11.5f, p.TextMuted);
        char preview[48];
        std::snprintf(preview, sizeof preview, "%04o · %s", mode, symbolic.c_str());
        const float pw = f.Measure(preview, 12.5f, true).x;
        f.Text(ImVec2(b.x - 12 - pw, textTop(f, y + 18, 12.5f)), preview, 12.5f, p.Live, true, 600);
        // The preview is plain drawing without a button, so its record is added by hand, and only
        // when a registry is present.
        if (f.Registry) {
          ElementRecord rec;
          rec.Key = "ws-chm-preview";
          rec.Min = a;
          rec.Max = b;
          rec.Text = preview;
          f.Registry->Elements.push_back(std::move(rec));
        }
        y += 36 + 14;
        questionFooterLine(f, p, o, width, y);
        const QuestionButton ok{"ws-chm-apply", "应用", p.InvertBg, {}, p.InvertFg, 600, 16};
        const QuestionButton no{"ws-chm-cancel", "取消", {}, p.BorderStrong, p.TextPrimary, 500, 14};
        const float okX = o.x + width - 20 - questionButtonWidth(f, ok);
        const float noX = okX - 8 - questionButtonWidth(f, no);
        // Centres a height of 31 in the footer of 50, which leaves 9.5 above and below.
        if (questionButton(f, p, no, ImVec2(noX, y + (50 - 31) / 2.0f), false)) m.Open = false;
        if (questionButton(f, p, ok, ImVec2(okX, y + (50 - 31) / 2.0f), true)) apply = true;
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y + 50 - o.y));
      },
      "chmod");
  // Applying waits until the shell has returned, because applyChmod closes the dialog. If it was
  // already closed in this frame, nothing is sent.
  if (apply && m.Open) applyChmod(c);
}

}  // namespace workspace
