/*
 * Keeps a session tab's terminals as a binary tree of panes: leaves hold a terminal and optionally
 * its PTY, split nodes hold two children and a percentage. SplitSessionPane starts a terminal,
 * directly for a local tab or in a background task for a remote one, and installSplitPane puts it
 * into the tree on the UI thread. renderPaneTree walks the tree, dividing the rectangle at each
 * split, and header clicks lead back to TogglePaneZoom and ClosePaneInTab. Focus lives in two tab
 * fields, ActivePaneID and Term, which installing, closing and clicking update together.
 */
#include "internal/ui/session/localshell.h"
#include "internal/ui/session/panes.h"

#include <algorithm>
#include <thread>

#include "internal/core/id.h"
#include "internal/ssh/pty.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/kit/frame.h"

namespace workspace {

std::unique_ptr<PaneNode> NewLeafPane(const std::string& id, std::shared_ptr<widgets::Terminal> term,
                                      std::shared_ptr<ssh::PTYConn> pty) {
  auto n = std::make_unique<PaneNode>();
  n->ID = id;
  n->Pct = 50;
  n->Term = std::move(term);
  n->PTY = std::move(pty);
  return n;
}

// Compares IDs on leaves only, so a split node's own "_branch" ID is never returned. The left side
// is searched first.
PaneNode* PaneNode::FindLeaf(const std::string& id) {
  if (!IsSplit) return ID == id ? this : nullptr;
  if (Left) {
    if (auto* l = Left->FindLeaf(id)) return l;
  }
  return Right ? Right->FindLeaf(id) : nullptr;
}

// Turns the leaf into a split node in place, so the parent's pointer to it, or the tab's root,
// stays valid. The old terminal and PTY move into a new left child that keeps the old ID. `leaf`
// is taken by value: when false is returned the node has been destroyed.
bool SplitLeaf(PaneNode* root, const std::string& id, SplitAxis axis, std::unique_ptr<PaneNode> leaf) {
  if (!root || !leaf) return false;
  PaneNode* n = root->FindLeaf(id);
  if (!n) return false;
  auto old = NewLeafPane(n->ID, std::move(n->Term), std::move(n->PTY));
  // `id` may be a reference to n->ID itself, as in addRestoredPane, so it must not be used as the
  // leaf's ID after this assignment.
  n->ID = id + "_branch";
  n->IsSplit = true;
  n->Axis = axis;
  n->Pct = 50;
  n->Left = std::move(old);
  n->Right = std::move(leaf);
  return true;
}

// Returns the remaining tree and the detached leaf. The parent split disappears and the sibling
// takes its place: removing B from A | (B / C) leaves A | C. Either part can be null: the tree
// when the only leaf was removed, the leaf when the ID was not found.
std::pair<std::unique_ptr<PaneNode>, std::unique_ptr<PaneNode>> removeLeafNode(std::unique_ptr<PaneNode> node,
                                                                               const std::string& id) {
  if (!node) return {nullptr, nullptr};
  if (!node->IsSplit) {
    if (node->ID == id) return {nullptr, std::move(node)};
    return {std::move(node), nullptr};
  }
  if (node->Left && !node->Left->IsSplit && node->Left->ID == id) {
    auto removed = std::move(node->Left);
    return {std::move(node->Right), std::move(removed)};
  }
  if (node->Right && !node->Right->IsSplit && node->Right->ID == id) {
    auto removed = std::move(node->Right);
    return {std::move(node->Left), std::move(removed)};
  }
  auto [l, removedL] = removeLeafNode(std::move(node->Left), id);
  // The subtree was moved out for the recursive call, so it must be put back even when nothing was
  // found there.
  node->Left = std::move(l);
  if (removedL) return {std::move(node), std::move(removedL)};
  auto [r, removedR] = removeLeafNode(std::move(node->Right), id);
  node->Right = std::move(r);
  return {std::move(node), std::move(removedR)};
}

// Builds a fixed layout as panes are added one by one: the second goes beside the first, the third
// under the left one, the fourth under the right one.
void addRestoredPane(PaneNode* root, std::unique_ptr<PaneNode> pane) {
  if (!root || !pane) return;
  if (!root->IsSplit) {
    SplitLeaf(root, root->ID, SplitAxis::SideBySide, std::move(pane));
  } else if (root->Left && !root->Left->IsSplit) {
    SplitLeaf(root->Left.get(), root->Left->ID, SplitAxis::Stacked, std::move(pane));
  } else if (root->Right && !root->Right->IsSplit) {
    SplitLeaf(root->Right.get(), root->Right->ID, SplitAxis::Stacked, std::move(pane));
  }
}

// May write as well as read: an empty or outdated ActivePaneID is replaced by the first leaf's ID.
PaneNode* SessionTab::ActiveLeaf() {
  if (!RootPane) return nullptr;
  if (!ActivePaneID.empty()) {
    if (auto* l = RootPane->FindLeaf(ActivePaneID)) return l;
  }
  auto leaves = RootPane->AllLeaves();
  if (leaves.empty()) return nullptr;
  ActivePaneID = leaves.front()->ID;
  return leaves.front();
}

std::shared_ptr<widgets::Terminal> SessionTab::PrimaryTerminal() {
  if (auto* l = ActiveLeaf(); l && l->Term) return l->Term;
  return Term;
}

// ---- Controller: split, zoom, close ----

void SplitSessionPane(Controller& c, const SessionTabPtr& tab, SplitAxis axis) {
  if (!tab || !tab->RootPane) return;
  if (tab->RootPane->LeafCount() >= kMaxPanes) {
    c.PushToast(ToastKind::Info, "单标签最多支持 " + std::to_string(kMaxPanes) + " 个分屏");
    return;
  }
  PaneNode* src = tab->ActiveLeaf();
  if (!src) return;
  // IDs are kept instead of the node pointer, because the tree can change before a remote split is
  // installed.
  const std::string newID = core::NewID("pane");
  const std::string srcID = src->ID;
  if (tab->IsLocal) {
    auto term = widgets::Terminal::Create(buildTerminalOptions(c, tab, nullptr, tab->LocalCWD));
    if (!term) {
      c.PushToast(ToastKind::Error, "开启分屏失败: " + term.error().Message());
      return;
    }
    installSplitPane(c, tab, srcID, axis, NewLeafPane(newID, *term, nullptr));
    return;
  }
  // Remote: a second PTY on the tab's connection, opened off the UI thread.
  if (!tab->OpenPTY) return;
  const std::string toastID = c.PushToast(ToastKind::Loading, "正在分配分屏终端...");
  // The options are built here, while the Controller is at hand. The task holds only a weak
  // reference, so it does not keep the Controller alive while the PTY opens.
  auto opts = buildTerminalOptions(c, tab, nullptr, "");
  auto openPTY = tab->OpenPTY;
  const std::string dir = tab->RemoteCWD;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Tasks.Go([weak, tab, openPTY, opts, dir, srcID, newID, axis, toastID](const core::Context&) mutable {
    auto fail = [&](const std::string& text) {
      if (auto c = weak.lock(); c && !c->Closed()) {
        c->PostUI([weak, toastID, text] {
          if (auto c2 = weak.lock()) c2->FinishToast(toastID, ToastKind::Error, "开启分屏失败: " + text);
        });
      }
    };
    auto pty = openPTY(90, 28, dir);
    if (!pty) return fail(pty.error().Message());
    // The terminal must start with the same 90 by 28 grid the PTY was opened with.
    opts.Conn = *pty;
    opts.Cols = 90;
    opts.Rows = 28;
    auto term = widgets::Terminal::Create(opts);
    if (!term) {
      (void)(*pty)->Close();
      return fail(term.error().Message());
    }
    // Until a leaf owns them, the terminal and PTY belong to this task, so each early exit has to
    // close what was already opened.
    auto c = weak.lock();
    if (!c || c->Closed()) {
      (*term)->Close();
      (void)(*pty)->Close();
      return;
    }
    c->PostUI([weak, tab, srcID, newID, axis, toastID, term = *term, pty = *pty] {
      auto c2 = weak.lock();
      if (!c2) {
        term->Close();
        (void)pty->Close();
        return;
      }
      c2->DismissToast(toastID);
      installSplitPane(*c2, tab, srcID, axis, NewLeafPane(newID, term, pty));
    });
  });
}

// Takes ownership of `leaf` and closes its resources on refusal. The checks are made at install
// time because the tab or the source pane may have been closed while a remote PTY was opening.
bool installSplitPane(Controller& c, const SessionTabPtr& tab, const std::string& sourceID, SplitAxis axis,
                      std::unique_ptr<PaneNode> leaf) {
  const bool open = tab && std::find(c.Sessions.begin(), c.Sessions.end(), tab) != c.Sessions.end();
  // Two quick splits must not make five panes: the limit is checked again here.
  if (!open || !tab->RootPane || tab->RootPane->LeafCount() >= kMaxPanes || !tab->RootPane->FindLeaf(sourceID)) {
    closeLeafResources(leaf.get());
    return false;
  }
  // Copied first, since `leaf` is empty after the move into SplitLeaf.
  const std::string id = leaf->ID;
  auto term = leaf->Term;
  if (!SplitLeaf(tab->RootPane.get(), sourceID, axis, std::move(leaf))) return false;
  c.applyTerminalAppearance({term});
  tab->ActivePaneID = id;
  // A zoomed pane would hide the new one.
  tab->ZoomedPaneID.clear();
  tab->Term = term;
  c.SaveWorkspaceSnapshotAsync();
  return true;
}

// Any zoom is undone first, whichever pane is active; otherwise the active pane is zoomed. A tab
// with a single pane has nothing to zoom.
void TogglePaneZoom(Controller& /*c*/, const SessionTabPtr& tab) {
  if (!tab || !tab->RootPane || tab->RootPane->LeafCount() <= 1) return;
  if (!tab->ZoomedPaneID.empty()) {
    tab->ZoomedPaneID.clear();
    return;
  }
  if (auto* l = tab->ActiveLeaf()) tab->ZoomedPaneID = l->ID;
}

// Refuses to close the last pane, so a tree with panes does not become empty here.
void ClosePaneInTab(Controller& /*c*/, const SessionTabPtr& tab, const std::string& paneID) {
  if (!tab || !tab->RootPane || tab->RootPane->LeafCount() <= 1) return;
  auto [rest, removed] = removeLeafNode(std::move(tab->RootPane), paneID);
  // Must come before the check below: the whole tree was moved out, and an unknown ID hands it
  // back complete with nothing removed.
  tab->RootPane = std::move(rest);
  if (!removed) return;
  closeLeafResources(removed.get());
  // `paneID` may refer to the removed node's own ID, which `removed` keeps alive until this
  // function returns.
  if (tab->ZoomedPaneID == paneID) tab->ZoomedPaneID.clear();
  // If the closed pane was the active one, ActiveLeaf moves the focus to the first remaining leaf.
  auto* active = tab->ActiveLeaf();
  tab->Term = active ? active->Term : nullptr;
}

// ---- Drawing ----

namespace {

// Holds references, so it must not outlive the renderPaneTree call that makes it.
struct PaneDraw {
  Controller& c;
  Frame& f;
  const SessionTabPtr& tab;
  const theme::Palette& p;
  int leafCount;
};

void drawTerminal(PaneDraw& d, PaneNode* leaf, ImVec2 a, ImVec2 b, bool focused) {
  if (!leaf->Term) return;
  widgets::RenderArgs ra;
  ra.DL = d.f.DL();
  ra.Min = a;
  ra.Max = b;
  ra.Font = d.f.MonoFont();
  ra.FallbackFont = d.f.UIFont();
  ra.Astral = d.f.Assets != nullptr ? d.f.Assets->Astral : nullptr;
  ra.Dark = d.c.isDark();
  // The cursor shows the keyboard's place: not while a dialog holds it.
  ra.Focused = focused && !d.f.KeyboardHeld();
  ra.Now = d.f.Now();
  ra.DL->PushClipRect(a, b, true);
  auto res = leaf->Term->Render(ra);
  ra.DL->PopClipRect();
  d.f.RedrawAt(res.RedrawAt);
  // Keys, text and wheel reach the terminal at the end of the frame, when
  // no dialog, drawer or popup of the window holds the keyboard.
  d.f.OfferKeyboard([term = leaf->Term, focused](bool free) { term->TakeInput(free, focused); });
  if (res.Clicked && d.leafCount > 1) {
    d.tab->ActivePaneID = leaf->ID;
    d.tab->Term = leaf->Term;
  }
}

// A lone pane gets the whole rectangle and no header. With more panes, a 24-pixel header holds the
// selector, label, zoom and close buttons.
void drawLeaf(PaneDraw& d, PaneNode* leaf, ImVec2 a, ImVec2 b, bool zoomed) {
  if (!leaf->Term) return;
  if (d.leafCount < 2) {
    drawTerminal(d, leaf, a, b, true);
    return;
  }
  // With no active ID set, every pane counts as active.
  const bool active = d.tab->ActivePaneID.empty() || d.tab->ActivePaneID == leaf->ID;
  auto* dl = d.f.DL();
  dl->AddRectFilled(a, b, Col(d.p.Island));
  const float hh = 24;
  dl->AddRectFilled(a, ImVec2(b.x, a.y + hh), Col(active ? d.p.Island : d.p.SubSheet));
  dl->AddLine(ImVec2(a.x, a.y + hh - 0.5f), ImVec2(b.x, a.y + hh - 0.5f), Col(d.p.BorderSubtle));
  // Selector: dot and label.
  float x = a.x + 10, mid = a.y + hh / 2;
  // The selector stops 60 pixels before the right edge, because the zoom button starts 55 pixels
  // from it (10 + 22 + 6 + 17); their click areas do not overlap.
  auto sel = d.f.Button("pane-sel-" + leaf->ID, ImVec2(a.x, a.y), ImVec2(std::max(a.x, b.x - 60), a.y + hh));
  dl->AddCircleFilled(ImVec2(x + 2.75f, mid), 2.75f, Col(active ? d.p.Live : d.p.BorderStrong));
  x += 5.5f + 6;
  std::string label = leaf->Term->WorkingDirectory();
  if (label.empty()) label = d.tab->Title;
  // The monospace face has Latin glyphs only: other labels use the UI face.
  const bool mono = std::all_of(label.begin(), label.end(), [](char ch) { return (unsigned char)ch < 0x80; });
  d.f.TextClipped(ImVec2(x, mid - 7), label, 10.5f, d.p.TextSecondary, std::max(0.0f, b.x - x - 200), mono);
  if (zoomed) {
    float lx = x + std::min(d.f.Measure(label, 10.5f, mono).x, std::max(0.0f, b.x - x - 200)) + 6;
    d.f.Text(ImVec2(lx, mid - 7), "· 已放大 (Ctrl+Shift+Enter 还原)", 10, d.p.Live);
  }
  if (sel.clicked) {
    d.tab->ActivePaneID = leaf->ID;
    d.tab->Term = leaf->Term;
  }
  // Zoom and close buttons at the right.
  ImVec2 za(b.x - 10 - 22 - 6 - 17, mid - 8.5f), zb(za.x + 17, za.y + 17);
  auto zh = d.f.Button("pane-zoom-" + leaf->ID, za, zb, "放大/还原此分屏 (Ctrl+Shift+Enter)");
  if (zh.hovered) dl->AddRectFilled(za, zb, Col(d.p.Hover), 4);
  d.f.Icon(theme::IconMaximize, ImVec2((za.x + zb.x) / 2, mid), 10.5f, d.p.TextMuted);
  ImVec2 ca(b.x - 10 - 22, mid - 11), cb(ca.x + 22, ca.y + 22);
  auto ch = d.f.Button("pane-close-" + leaf->ID, ca, cb, "关闭此分屏窗格");
  if (ch.hovered) dl->AddRectFilled(ca, cb, Col(d.p.Hover), 6);
  d.f.Icon(theme::IconClose, ImVec2((ca.x + cb.x) / 2, mid), 11, d.p.TextMuted);
  drawTerminal(d, leaf, ImVec2(a.x, a.y + hh), b, active);
  if (zh.clicked) {
    // TogglePaneZoom zooms the active pane, so this pane has to become active first.
    d.tab->ActivePaneID = leaf->ID;
    d.tab->Term = leaf->Term;
    TogglePaneZoom(d.c, d.tab);
  } else if (ch.clicked) {
    ClosePaneInTab(d.c, d.tab, leaf->ID);
  }
}

void drawNode(PaneDraw& d, PaneNode* n, ImVec2 a, ImVec2 b) {
  if (!n) return;
  if (!n->IsSplit) {
    drawLeaf(d, n, a, b, false);
    return;
  }
  // A percentage splitter: a thin draggable divider between the children.
  const bool stacked = n->Axis == SplitAxis::Stacked;
  const float total = stacked ? b.y - a.y : b.x - a.x;
  // With a.x = 100, b.x = 500 and Pct = 25, the divider is at 100 + 400 * 25 / 100 = 200.
  const float at = (stacked ? a.y : a.x) + total * std::clamp(n->Pct, 0.0f, 100.0f) / 100;
  ImVec2 a1 = a, b1 = stacked ? ImVec2(b.x, at) : ImVec2(at, b.y);
  ImVec2 a2 = stacked ? ImVec2(a.x, at) : ImVec2(at, a.y), b2 = b;
  // The grab area reaches 3 pixels to each side of the divider, making the thin line easier to
  // catch.
  ImVec2 ha = stacked ? ImVec2(a.x, at - 3) : ImVec2(at - 3, a.y),
         hb = stacked ? ImVec2(b.x, at + 3) : ImVec2(at + 3, b.y);
  auto h = d.f.Button("pane-split-" + n->ID, ha, hb);
  if (h.pressed && total > 0) {
    float pos = stacked ? ImGui::GetIO().MousePos.y - a.y : ImGui::GetIO().MousePos.x - a.x;
    // The inverse of the position formula: a mouse at x = 300 between 100 and 500 gives 200 / 400
    // * 100 = 50. The test for a positive total prevents a division by zero.
    n->Pct = std::clamp(pos / total * 100, 0.0f, 100.0f);
  }
  drawNode(d, n->Left.get(), a1, b1);
  drawNode(d, n->Right.get(), a2, b2);
  // Drawn after both children so that their backgrounds do not cover the line.
  d.f.DL()->AddLine(a2, stacked ? ImVec2(b.x, at) : ImVec2(at, b.y), Col(d.p.BorderSubtle));
}

}  // namespace

void renderPaneTree(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& p, ImVec2 a, ImVec2 b) {
  if (!tab) return;
  PaneDraw d{c, f, tab, p, tab->RootPane ? tab->RootPane->LeafCount() : 0};
  if (!tab->RootPane) {
    if (tab->Term) {
      // A tab without a tree borrows a temporary leaf for this frame. The keyboard callback
      // captures the terminal's shared pointer, not the node, so it can run after `tmp` is gone.
      PaneNode tmp;
      tmp.ID = tab->ID;
      tmp.Term = tab->Term;
      drawTerminal(d, &tmp, a, b, true);
    }
  } else {
    bool drawn = false;
    if (!tab->ZoomedPaneID.empty() && d.leafCount > 1) {
      if (auto* z = tab->RootPane->FindLeaf(tab->ZoomedPaneID)) {
        drawLeaf(d, z, a, b, true);
        drawn = true;
      } else {
        // The zoomed pane no longer exists; `drawn` stays false, so the full tree appears in this
        // same frame.
        tab->ZoomedPaneID.clear();
      }
    }
    if (!drawn) drawNode(d, tab->RootPane.get(), a, b);
  }
}

}  // namespace workspace
