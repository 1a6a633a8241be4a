// Key groups: the navigation, the group bar, the group and move dialogs and
// their background saves.
#include <map>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <imgui.h>

#include "internal/core/snippets.h"
#include "internal/storage/store.h"
#include "internal/storage/text.h"
#include "internal/ui/hub/keys/keys.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"
#include "internal/ui/workspace/post_to.h"

namespace workspace {

using theme::Palette;

namespace {

const core::SSHKeyGroup* viewedGroup(const Controller& c) {
  for (const auto& g : c.SSHKeyGroups)
    if (!c.KeyGroupView.empty() && c.KeyGroupView != "*" && g.ID == c.KeyGroupView) return &g;
  return nullptr;
}

// The body and footer of a 400-wide group dialog; `fields` draws the body
// from y and returns the new y.
void groupDialog(Frame& f, const Palette& p, bool* open, bool busy, std::string_view closeKey, std::string_view title,
                 const std::function<float(float x, float y, float w)>& fields,
                 const std::function<void(EndRow&, float y)>& buttons, std::string_view label) {
  bool keepOpen = true;
  renderModalShell(
      f, busy ? &keepOpen : open, 400, p,
      [&](float width) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        float y = o.y;
        y += renderAssetDialogHeader(
            f, closeKey, title, busy, [&] { *open = false; }, p, o, width);
        y = fields(o.x + 20, y + 16, width - 40) + 16;
        const float bh = controlSize(f, 30);
        EndRow row{o.x + width - 20, 8};
        buttons(row, y);
        y += bh + 16;
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y));
      },
      label);
}

float errorLine(Frame& f, const Palette& p, const std::string& err, float x, float y, float w) {
  if (err.empty()) return y;
  for (const auto& line : wrapLines(f, err, 11.5f, w)) {
    f.Text(ImVec2(x, y + 8), line, 11.5f, p.Vermilion);
    y += f.Measure(line, 11.5f).y + 2;
  }
  return y + 8;
}

}  // namespace

void openKeyGroupCreate(Controller& c) {
  auto& st = keysState(c);
  st.KeyGroupEdit = keyGroupDraft{};
  st.KeyGroupEdit.Open = true;
}

void openKeyGroupRename(Controller& c) {
  const auto* g = viewedGroup(c);
  if (!g) return;
  auto& st = keysState(c);
  st.KeyGroupEdit = keyGroupDraft{};
  st.KeyGroupEdit.Open = true;
  st.KeyGroupEdit.ID = g->ID;
  st.KeyGroupEdit.Name = g->Name;
}

void openKeyGroupRemove(Controller& c) {
  const auto* g = viewedGroup(c);
  if (!g) return;
  auto& st = keysState(c);
  st.KeyGroupEdit = keyGroupDraft{};
  st.KeyGroupEdit.Open = true;
  st.KeyGroupEdit.Removing = true;
  st.KeyGroupEdit.ID = g->ID;
  st.KeyGroupEdit.Name = g->Name;
}

void openKeyGroupMove(Controller& c, const core::SSHKeyRecord& key) {
  auto& st = keysState(c);
  st.KeyGroupMove = keyGroupMove{};
  st.KeyGroupMove.Open = true;
  st.KeyGroupMove.KeyID = key.ID;
  st.KeyGroupMove.GroupID = key.GroupID;
}

void saveKeyGroup(Controller& c) {
  auto& d = keysState(c).KeyGroupEdit;
  if (d.Busy || !c.Store) return;
  keyGroupDraft draft = d;
  draft.Name = std::string(core::TrimUnicodeSpace(draft.Name));
  if (!draft.Removing) {
    if (draft.Name.empty()) {
      d.Err = "请输入分组名称";
      return;
    }
    for (const auto& g : c.SSHKeyGroups) {
      if (g.ID != draft.ID && storage::EqualFold(g.Name, draft.Name)) {
        d.Err = "已有同名分组";
        return;
      }
    }
  }
  d.Busy = true;
  d.Err.clear();
  std::weak_ptr<Controller> weak = c.weak_from_this();
  storage::Store* store = c.Store.get();
  c.Tasks.Go([weak, draft, store](const core::Context&) {
    std::string err;
    core::SSHKeyGroup saved;
    if (draft.Removing) {
      if (auto s = store->DeleteSSHKeyGroup(core::Context::Background(), draft.ID); !s) err = s.error().Message();
    } else if (auto g = store->SaveSSHKeyGroup(core::Context::Background(), draft.ID, draft.Name); !g) {
      err = g.error().Message();
    } else {
      saved = std::move(*g);
    }
    PostTo(weak, [err, saved, removing = draft.Removing, removedID = draft.ID](Controller& c) {
      auto& d = keysState(c).KeyGroupEdit;
      d.Busy = false;
      if (!err.empty()) {
        d.Err = vault::SanitizeLogText(err);
        return;
      }
      d.Open = false;
      c.KeyGroupView = removing ? std::string() : saved.ID;
      if (removing)
        c.DropKeyGroup(removedID);
      else
        c.PutKeyGroup(saved);
      c.PushToast(ToastKind::Success, "已更新密钥分组");
    });
  });
}

void saveKeyGroupMove(Controller& c) {
  auto& d = keysState(c).KeyGroupMove;
  if (d.Busy || !c.Store) return;
  const keyGroupMove mv = d;
  d.Busy = true;
  d.Err.clear();
  std::weak_ptr<Controller> weak = c.weak_from_this();
  storage::Store* store = c.Store.get();
  c.Tasks.Go([weak, mv, store](const core::Context&) {
    auto s = store->MoveSSHKey(core::Context::Background(), mv.KeyID, mv.GroupID);
    std::string err = s ? std::string() : s.error().Message();
    PostTo(weak, [err, mv](Controller& c) {
      auto& d = keysState(c).KeyGroupMove;
      d.Busy = false;
      if (!err.empty()) {
        d.Err = vault::SanitizeLogText(err);
        return;
      }
      d.Open = false;
      c.MoveKey(mv.KeyID, mv.GroupID);
      selectManagedKey(c, mv.KeyID);
      c.PushToast(ToastKind::Success, "已移到「" + keyGroupName(c, mv.GroupID) + "」");
    });
  });
}

void renderKeyGroupBar(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width, float* height) {
  // Children aligned at their bottom edges; wrap when narrow.
  const float selectW = std::min(235.0f, width);
  const float selH = renderAssetSelect(f, "key-groups-filter", "筛选分组", "全部分组", &c.KeyGroupView, false, p,
                                       keyGroupChoices(c, true), pos, selectW);
  const float bh = controlSize(f, 30);
  float x = pos.x + selectW + 8, bottom = pos.y + selH;
  struct btn {
    const char* key;
    const char* label;
    bool danger;
    void (*open)(Controller&);
  };
  std::vector<btn> btns = {{"key-group-create", "新建分组", false, openKeyGroupCreate}};
  if (viewedGroup(c)) {
    btns.push_back({"key-group-rename", "重命名", false, openKeyGroupRename});
    btns.push_back({"key-group-remove", "删除分组", true, openKeyGroupRemove});
  }
  for (const auto& b : btns) {
    const float w = assetActionWidth(f, b.label, false);
    if (x + w > pos.x + width) {
      x = pos.x;
      bottom += 8 + bh;
    }
    if (assetAction(f, b.key, b.label, false, b.danger, false, p, ImVec2(x, bottom - bh)).clicked) b.open(c);
    x += w + 8;
  }
  *height = bottom - pos.y;
}

void renderKeyGroupModals(Controller& c, Frame& f, const Palette& p) {
  auto& st = keysState(c);
  auto& d = st.KeyGroupEdit;
  if (d.Open) {
    std::string title = d.Removing ? "删除分组 · " + d.Name : !d.ID.empty() ? "重命名分组" : "新建密钥分组";
    groupDialog(
        f, p, &d.Open, d.Busy, "key-group-edit-x", title,
        [&](float x, float y, float w) {
          if (d.Removing) {
            f.Text(ImVec2(x, y), "组内密钥将移到「未分组」，主机绑定保持不变。", 12, p.TextSecondary);
            y += f.Measure("组", 12).y;
          } else {
            y += renderFormInputRow(f, "key-group-name", "分组名称", "例如：生产环境", &d.Name, false, p, ImVec2(x, y),
                                    w);
          }
          return errorLine(f, p, d.Err, x, y, w);
        },
        [&](EndRow& row, float y) {
          const char* label = d.Removing ? "删除分组" : "保存";
          float w = assetActionWidth(f, label, d.Busy);
          // A removal is a question: Enter answers "取消" until the focus moves.
          auto save = assetAction(f, "key-group-save", label, !d.Removing, d.Removing, d.Busy, p, ImVec2(row.place(w), y));
          if (d.Removing) save = dialogKeyed(f, p, "key-group-save", save, false, !d.Busy);
          if (save.clicked && !d.Busy) saveKeyGroup(c);
          w = assetActionWidth(f, "取消", false);
          auto cancel = taskAction(f, "key-group-cancel", "取消", false, false, false, d.Busy, p, ImVec2(row.place(w), y));
          if (d.Removing) cancel = dialogKeyed(f, p, "key-group-cancel", cancel, true, !d.Busy);
          if (cancel.clicked && !d.Busy) d.Open = false;
        },
        "key-group-dialog");
  }
  auto& mv = st.KeyGroupMove;
  if (mv.Open) {
    groupDialog(
        f, p, &mv.Open, mv.Busy, "key-group-move-x", "移动密钥",
        [&](float x, float y, float w) {
          y += renderAssetSelect(f, "key-group-move-to", "目标分组", "未分组", &mv.GroupID, mv.Busy, p,
                                 keyGroupChoices(c, false), ImVec2(x, y), w);
          return errorLine(f, p, mv.Err, x, y, w);
        },
        [&](EndRow& row, float y) {
          float w = assetActionWidth(f, "确认移动", mv.Busy);
          if (assetAction(f, "key-group-move-save", "确认移动", true, false, mv.Busy, p, ImVec2(row.place(w), y))
                  .clicked)
            saveKeyGroupMove(c);
        },
        "key-group-move");
  }
}

float renderSidebarKeyGroups(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width,
                             const std::function<void()>& afterSelect) {
  if (!c.Vault || c.Vault->IsLocked()) return 0;
  std::map<std::string, int> counts;
  for (const auto& k : c.SSHKeys) counts[k.GroupID]++;
  counts["*"] = int(c.SSHKeys.size());
  float y = pos.y;
  // Header: "密钥分组" and the add button.
  const float bs = controlSize(f, 20);
  const float mid = y + bs / 2;
  f.Text(ImVec2(pos.x + 8, textTop(f, mid, 11)), "密钥分组", 11, p.TextMuted, false, 500);
  ImVec2 ba(pos.x + width - 8 - bs, y), bb(ba.x + bs, y + bs);
  auto hit = f.Button("sidebar-key-group-add", ba, bb, "新建密钥分组");
  pressBox(f, "sidebar-key-group-add", hit, ba, bb, 4,
           hit.pressed || hit.hovered || hit.focused ? p.Hover : theme::Color{});
  f.Icon(theme::IconFolderPlus, ImVec2((ba.x + bb.x) / 2, (ba.y + bb.y) / 2), 12, p.TextSecondary);
  if (hit.clicked) {
    keysState(c).SubTab = KeysTab::Keys;
    openKeyGroupCreate(c);
    if (afterSelect) afterSelect();
  }
  y += bs + 4;
  for (const auto& ch : keyGroupChoices(c, true)) {
    const bool real = ch.id != "*" && !ch.id.empty();
    const bool active = keysState(c).SubTab == KeysTab::Keys && c.KeyGroupView == ch.id;
    y += renderDizarTrayNavRow(
             f, "key-nav-" + ch.id, real ? &theme::IconFolder : nullptr, ch.label, std::to_string(counts[ch.id]),
             active, p,
             [&c, id = ch.id, afterSelect] {
               keysState(c).SubTab = KeysTab::Keys;
               c.KeyGroupView = id;
               if (afterSelect) afterSelect();
             },
             ImVec2(pos.x, y), width) +
         2;
  }
  return y - pos.y;
}

}  // namespace workspace
