#include "internal/ui/workspace/session.h"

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

}  // namespace workspace
