#include "internal/ui/chooser/chooser.h"

#include <filesystem>

#include <imgui.h>

#include "internal/core/strings.h"
#include "internal/sftp/service.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/theme/icons.h"

namespace workspace {

ChooserState& chooserState(Controller& c) {
  if (!c.Chooser) c.Chooser = std::make_shared<ChooserState>();
  return *c.Chooser;
}

namespace {

void answer(Controller& c, FileChooserResult r) {
  ChooserState& st = chooserState(c);
  FileChooserDone done = std::move(st.done);
  st.done = nullptr;
  if (st.dialog) st.lastDir = st.dialog->Dir();
  st.dialog.reset();
  st.typedFor.clear();
  st.replacing.clear();
  if (done) done(std::move(r));
}

}  // namespace

void InstallFileChooser(Controller& c, PortalFn portal) {
  chooserState(c).portal = std::move(portal);
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Hooks.chooseFiles = [weak](const FileChooserRequest& req, FileChooserDone done) {
    auto self = weak.lock();
    if (!self) return;
    ChooserState& st = chooserState(*self);
    if (st.asking || st.dialog) {
      done(std::vector<std::string>{});  // one chooser at a time
      return;
    }
    st.done = std::move(done);
    if (!st.portal) {
      st.dialog.emplace(req, st.lastDir);
      if (self->Win) self->Win->Invalidate();
      return;
    }
    st.asking = true;
    self->Tasks.Go([weak, req, portal = st.portal](const core::Context& ctx) {
      auto r = portal(ctx, req);
      auto self = weak.lock();
      if (!self || self->Closed()) return;
      self->PostUI([weak, req, r = std::move(r)]() mutable {
        auto s = weak.lock();
        if (!s) return;
        ChooserState& st = chooserState(*s);
        st.asking = false;
        if (r && !r->has_value()) {  // no portal here: our own dialog
          st.dialog.emplace(req, st.lastDir);
          if (s->Win) s->Win->Invalidate();
          return;
        }
        answer(*s, r ? FileChooserResult(std::move(**r)) : FileChooserResult(core::Fail(r.error())));
      });
    });
  };
}

void AcceptFileDialog(Controller& c) {
  ChooserState& st = chooserState(c);
  if (!st.dialog || !st.dialog->CanAccept()) return;
  answer(c, st.dialog->Chosen());
}

void CancelFileDialog(Controller& c) {
  if (chooserState(c).dialog) answer(c, std::vector<std::string>{});
}

namespace {

// Where the dialog's body lies: its top left, its width and the side margin.
struct ChooserBox {
  ImVec2 o;
  float width;
  float pad;
};

// The title and the close button.
void renderChooserHeader(Frame& f, const theme::Palette& p, const FileDialog& d, const ChooserBox& b, bool& open) {
  const bool save = d.Request().Save;
  const std::string title = !d.Request().Title.empty() ? d.Request().Title : save ? "保存文件" : "选择文件";
  f.Text(ImVec2(b.o.x + b.pad, b.o.y + 18), title, 15, p.TextPrimary, false, 600);
  if (closeButton(f, "chooser-close", "关闭", 28, p, ImVec2(b.o.x + b.width - b.pad - controlSize(f, 28), b.o.y + 14))
          .clicked) {
    open = false;
  }
}

// The way up, and the folder on show as a path that can be typed (Enter goes
// there, or chooses the file it names). Returns where the next row starts.
float renderChooserPathRow(Frame& f, const theme::Palette& p, ChooserState& st, FileDialog& d, const ChooserBox& b,
                           float y, bool& accept) {
  const float upW = buttonWidth(f, "上一级", 12);
  ImVec2 ua(b.o.x + b.pad, y), ub(ua.x + upW, y + 30);
  auto up = f.Button("chooser-up", ua, ub, "上一级");
  f.DL()->AddRectFilled(ua, ub, Col(up.hovered ? p.RowSelect : p.SubSheet), 7);
  f.Text(ImVec2(ua.x + 12, textTop(f, (ua.y + ub.y) / 2, 12)), "上一级", 12, p.TextPrimary);
  if (up.clicked) d.Up();
  ImVec2 pa(ub.x + 8, y), pb(b.o.x + b.width - b.pad, y + 30);
  f.DL()->AddRectFilled(pa, pb, Col(p.SubSheet), 7);
  f.DL()->AddRect(pa, pb, Col(p.BorderSubtle), 7);
  if (st.typedFor != d.Dir()) {
    st.typed = d.Dir();
    st.typedFor = d.Dir();
  }
  if (renderBareInput(f, "chooser-path", "输入路径后按回车", &st.typed, true, 12, pa.x + 10, (pa.y + pb.y) / 2,
                      pb.x - pa.x - 20, p, ImGuiInputTextFlags_EnterReturnsTrue)) {
    accept = d.GoTo(st.typed);
    if (d.Error().empty()) st.typedFor.clear();  // show where it went
  }
  return y + 40;
}

// The filter pills when there is a choice of them, and the last error.
float renderChooserNotices(Frame& f, const theme::Palette& p, FileDialog& d, const ChooserBox& b, float y) {
  if (d.Request().Filters.size() > 1) {
    std::vector<std::string> names;
    for (const auto& flt : d.Request().Filters) names.push_back(flt.Name);
    y += renderSegmentedPills(
             f, "chooser-filters", names, d.Filter(), [&](int i) { d.SetFilter(i); }, p, ImVec2(b.o.x + b.pad, y),
             b.width - b.pad * 2)
             .y +
         8;
  }
  if (!d.Error().empty()) {
    y += renderShownError(f, p, "chooser-error", d.Error(), ImVec2(b.o.x + b.pad, y), b.width - b.pad * 2, 12,
                          p.Vermilion) +
         8;
  }
  return y;
}

// The entries of the folder on show; a click selects, a double click opens.
// nameH is the room the save dialog's name field needs below the list.
float renderChooserEntries(Frame& f, const theme::Palette& p, ChooserState& st, FileDialog& d, const ChooserBox& b,
                           float y, float nameH, bool& accept) {
  const bool save = d.Request().Save;
  const float listH = std::max(160.0f, dialogBodyMaxHeight(f, 0) - (y - b.o.y) - 70 - nameH);
  ImGui::SetCursorScreenPos(ImVec2(b.o.x + b.pad, y));
  ImGui::BeginChild("chooser-list", ImVec2(b.width - b.pad * 2, listH), false);
  const ImVec2 lo = ImGui::GetCursorScreenPos();
  const float rowH = 30, rowW = b.width - b.pad * 2 - 12;
  std::string activated, clicked;
  for (std::size_t i = 0; i < d.Entries().size(); i++) {
    const FileEntry& e = d.Entries()[i];
    ImVec2 a(lo.x, lo.y + float(i) * rowH), z(a.x + rowW, a.y + rowH - 2);
    auto hit = f.Button("chooser-row-" + e.Name, a, z);
    const bool selected = save ? (!e.Dir && e.Name == d.Name()) : d.Selection().contains(e.Name);
    if (selected || hit.hovered) f.DL()->AddRectFilled(a, z, Col(selected ? p.RowSelect : p.SubSheet), 6);
    // A folder or file icon as in the file panes, and sizes in the same units.
    const float mid = (a.y + z.y) / 2;
    f.Icon(e.Dir ? theme::IconFolder : theme::IconFile, ImVec2(a.x + 10 + 8, mid), 16,
           e.Dir ? p.Accent : p.TextSecondary);
    f.TextClipped(ImVec2(a.x + 34, textTop(f, mid, 13)), e.Name, 13, p.TextPrimary, rowW - 134);
    if (!e.Dir)
      f.Text(ImVec2(z.x - 90, textTop(f, mid, 11)), sftp::FormatIECBytes(std::int64_t(e.Size)), 11, p.TextMuted);
    if (hit.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
      activated = e.Name;
    else if (hit.clicked)
      clicked = e.Name;
  }
  if (d.Entries().empty()) f.Text(ImVec2(lo.x + 10, lo.y + 8), "此文件夹中没有可选的项目", 12, p.TextMuted);
  ImGui::Dummy(ImVec2(rowW, float(d.Entries().size()) * rowH));
  ImGui::EndChild();
  if (!activated.empty())
    accept = d.Activate(activated);
  else if (!clicked.empty())
    d.Click(clicked);
  if (!activated.empty() || !clicked.empty()) st.replacing.clear();
  return y + listH + 14;
}

// A save dialog's name field, proposing the file's own name.
float renderChooserNameField(Frame& f, const theme::Palette& p, ChooserState& st, FileDialog& d, const ChooserBox& b,
                             float y, float nameH, bool& accept) {
  const float labelW = f.Measure("文件名", 12).x;
  f.Text(ImVec2(b.o.x + b.pad, textTop(f, y + 15, 12)), "文件名", 12, p.TextSecondary, false, 500);
  ImVec2 na(b.o.x + b.pad + labelW + 10, y), nb(b.o.x + b.width - b.pad, y + 30);
  f.DL()->AddRectFilled(na, nb, Col(p.SubSheet), 7);
  f.DL()->AddRect(na, nb, Col(p.BorderStrong), 7);
  const std::string before = d.Name();
  if (renderBareInput(f, "chooser-name", "文件名", &d.Name(), false, 12, na.x + 10, (na.y + nb.y) / 2, nb.x - na.x - 20,
                      p, ImGuiInputTextFlags_EnterReturnsTrue))
    accept = d.CanAccept();
  if (d.Name() != before) st.replacing.clear();
  return y + nameH;
}

constexpr float kChooserButtonW = 76;

// The question before a file is replaced: "替换" or back to the dialog.
// Answering it closes the dialog, so nothing may use it afterwards.
void renderChooserReplaceQuestion(Controller& c, Frame& f, const theme::Palette& p, ChooserState& st, FileDialog& d,
                                  const ChooserBox& b, float y) {
  const float bw = kChooserButtonW;
  ImVec2 oa(b.o.x + b.width - b.pad - bw, y), ob(oa.x + bw, y + 32);
  const std::string name = std::filesystem::path(st.replacing).filename().string();
  const float room = std::max(40.0f, oa.x - 10 - bw - 12 - (b.o.x + b.pad));
  f.TextClipped(ImVec2(b.o.x + b.pad, textTop(f, y + 16, 12)), "「" + name + "」已存在，要替换它吗？", 12,
                p.TextPrimary, room, false, 500);
  ImVec2 ka(oa.x - 10 - bw, y), kb(ka.x + bw, y + 32);
  auto keep = f.Button("chooser-replace-cancel", ka, kb);
  f.DL()->AddRectFilled(ka, kb, Col(keep.hovered ? p.RowSelect : p.SubSheet), 7);
  f.Text(ImVec2(ka.x + (bw - f.Measure("取消", 12).x) / 2, ka.y + 8), "取消", 12, p.TextPrimary);
  auto rep = f.Button("chooser-replace", oa, ob);
  f.DL()->AddRectFilled(oa, ob, Col(p.Vermilion), 7);
  f.Text(ImVec2(oa.x + (bw - f.Measure("替换", 12).x) / 2, oa.y + 8), "替换", 12, p.InvertFg, false, 600);
  if (keep.clicked) st.replacing.clear();
  if (rep.clicked && d.Chosen().size() == 1 && d.Chosen().front() == st.replacing) AcceptFileDialog(c);
}

// Cancel and open (or save, or choose).
void renderChooserButtons(Frame& f, const theme::Palette& p, ChooserState& st, FileDialog& d, const ChooserBox& b,
                          float y, bool& open, bool& accept) {
  const bool save = d.Request().Save;
  const float bw = kChooserButtonW;
  ImVec2 oa(b.o.x + b.width - b.pad - bw, y), ob(oa.x + bw, y + 32);
  ImVec2 ca(oa.x - 10 - bw, y), cb(ca.x + bw, y + 32);
  auto cancel = f.Button("chooser-cancel", ca, cb);
  f.DL()->AddRectFilled(ca, cb, Col(cancel.hovered ? p.RowSelect : p.SubSheet), 7);
  f.Text(ImVec2(ca.x + 24, ca.y + 8), "取消", 12, p.TextPrimary);
  if (cancel.clicked) open = false;
  // A path typed and not gone to yet is what the button acts on.
  const bool edited = st.typed != d.Dir() && !core::TrimmedCopy(st.typed).empty();
  const bool can = d.CanAccept() || edited;
  // Unavailable until a file is chosen: dimmed, no hover, and why.
  const std::string why = save ? d.NameProblem() : std::string("请先选择文件");
  auto ok = f.Button("chooser-open", oa, ob, can ? "" : why, can);
  f.DL()->AddRectFilled(oa, ob, Col(can ? p.InvertBg : p.SubSheet), 7);
  const char* okLabel = save ? "保存" : d.Request().Directories ? "选择" : "打开";
  f.Text(ImVec2(oa.x + (bw - f.Measure(okLabel, 12).x) / 2, oa.y + 8), okLabel, 12, can ? p.InvertFg : p.TextMuted,
         false, 600);
  if (ok.clicked && can) {
    if (edited) {
      // A file is chosen; a folder is chosen where folders are, else shown.
      const bool file = d.GoTo(st.typed);
      if (d.Error().empty()) {
        st.typedFor.clear();
        accept = file || (d.Request().Directories && !save);
      }
    } else {
      accept = true;
    }
  }
}

}  // namespace

void RenderFileChooser(Controller& c, Frame& f, const theme::Palette& p) {
  ChooserState& st = chooserState(c);
  if (!st.dialog) return;
  FileDialog& d = *st.dialog;
  bool open = true;
  bool accept = false;
  renderModalShell(
      f, &open, 640, p,
      [&](float width) {
        const ChooserBox b{ImGui::GetCursorScreenPos(), width, 22};
        renderChooserHeader(f, p, d, b, open);
        float y = renderChooserPathRow(f, p, st, d, b, b.o.y + 56, accept);
        y = renderChooserNotices(f, p, d, b, y);
        const bool save = d.Request().Save;
        const float nameH = save ? 30 + 10 : 0;
        y = renderChooserEntries(f, p, st, d, b, y, nameH, accept);
        if (save) y = renderChooserNameField(f, p, st, d, b, y, nameH, accept);
        if (!st.replacing.empty())
          renderChooserReplaceQuestion(c, f, p, st, d, b, y);  // may close the dialog: d is gone then
        else
          renderChooserButtons(f, p, st, d, b, y, open, accept);
        // The body's height from its top, not from the last button.
        ImGui::SetCursorScreenPos(b.o);
        ImGui::Dummy(ImVec2(width, (y + 50) - b.o.y));
      },
      d.Request().Title.empty() ? "选择文件" : d.Request().Title);
  if (accept && st.dialog && st.dialog->TargetExists()) {
    // Ask first; the question stands in the footer.
    st.replacing = st.dialog->Chosen().front();
  } else if (accept) {
    AcceptFileDialog(c);
  } else if (!open) {
    CancelFileDialog(c);
  }
}

}  // namespace workspace
