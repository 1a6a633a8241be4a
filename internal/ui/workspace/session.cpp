/*
 * Walks split-pane trees recursively to list or count their leaves, and closes the terminal and
 * PTY that each leaf holds. A missing child contributes nothing.
 */
#include "internal/ui/workspace/session.h"

#include "internal/ssh/pty.h"
#include "internal/ui/workspace/window.h"

namespace workspace {

std::vector<PaneNode*> PaneNode::AllLeaves() {
  if (!IsSplit) return {this};
  std::vector<PaneNode*> out;
  if (Left) {
    auto l = Left->AllLeaves();
    out.insert(out.end(), l.begin(), l.end());
  }
  if (Right) {
    auto r = Right->AllLeaves();
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

int PaneNode::LeafCount() const {
  if (!IsSplit) return 1;
  return (Left ? Left->LeafCount() : 0) + (Right ? Right->LeafCount() : 0);
}

// A tab whose separate window has been destroyed counts as being in the main window again; a null
// tab does not.
bool inMainWindow(const SessionTabPtr& s) { return s && !(s->DetachedWin && !s->DetachedWin->Destroyed()); }

void closeLeafResources(PaneNode* leaf) {
  if (!leaf) return;
  if (leaf->Term) leaf->Term->Close();
  if (leaf->PTY) (void)leaf->PTY->Close();
}

void closeTreeResources(PaneNode* root) {
  if (!root) return;
  for (auto* l : root->AllLeaves()) closeLeafResources(l);
}

}  // namespace workspace
