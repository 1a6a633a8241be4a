#include "internal/ui/shell/damage.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace workspace {

bool EmptyRect(const ImVec4& r) { return r.z <= r.x || r.w <= r.y; }

ImVec4 Unite(const ImVec4& a, const ImVec4& b) {
  if (EmptyRect(a)) return b;
  if (EmptyRect(b)) return a;
  return ImVec4(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.z, b.z), std::max(a.w, b.w));
}

ImVec4 Intersect(const ImVec4& a, const ImVec4& b) {
  return ImVec4(std::max(a.x, b.x), std::max(a.y, b.y), std::min(a.z, b.z), std::min(a.w, b.w));
}

std::vector<DrawnCommand> DrawnCommands(const ImDrawData* d) {
  std::vector<DrawnCommand> out;
  if (d == nullptr) return out;
  for (int i = 0; i < d->CmdListsCount; i++) {
    const ImDrawList* l = d->CmdLists[i];
    for (const ImDrawCmd& c : l->CmdBuffer) {
      std::uint64_t h = 1469598103934665603ull;
      auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
      auto mixFloat = [&mix](float f) {
        std::uint32_t u;
        std::memcpy(&u, &f, sizeof u);
        mix(u);
      };
      mix(reinterpret_cast<std::uintptr_t>(c.TextureId));
      mix(reinterpret_cast<std::uintptr_t>(c.UserCallback));
      mixFloat(c.ClipRect.x);
      mixFloat(c.ClipRect.y);
      mixFloat(c.ClipRect.z);
      mixFloat(c.ClipRect.w);
      mix(c.ElemCount);
      if (c.UserCallback != nullptr || c.ElemCount == 0) {
        out.push_back({h, c.UserCallback != nullptr ? c.ClipRect : ImVec4(0, 0, 0, 0)});
        continue;
      }
      const ImDrawIdx* idx = l->IdxBuffer.Data + c.IdxOffset;
      unsigned lo = ~0u, hi = 0;
      for (unsigned k = 0; k < c.ElemCount; k++) {
        lo = std::min<unsigned>(lo, idx[k]);
        hi = std::max<unsigned>(hi, idx[k]);
      }
      for (unsigned k = 0; k < c.ElemCount; k++) mix(idx[k] - lo);
      const ImDrawVert* v = l->VtxBuffer.Data + c.VtxOffset;
      ImVec4 bounds(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
      for (unsigned k = lo; k <= hi; k++) {
        const ImDrawVert& x = v[k];
        bounds = ImVec4(std::min(bounds.x, x.pos.x), std::min(bounds.y, x.pos.y), std::max(bounds.z, x.pos.x),
                        std::max(bounds.w, x.pos.y));
        std::uint32_t w[5];
        static_assert(sizeof(ImDrawVert) == sizeof w);
        std::memcpy(w, &x, sizeof w);
        mix((std::uint64_t(w[0]) << 32) | w[1]);
        mix((std::uint64_t(w[2]) << 32) | w[3]);
        mix(w[4]);
      }
      // Whole pixels around the geometry (a quad's edge may cover part of one).
      bounds = ImVec4(std::floor(bounds.x) - 1, std::floor(bounds.y) - 1, std::ceil(bounds.z) + 1, std::ceil(bounds.w) + 1);
      out.push_back({h, Intersect(bounds, c.ClipRect)});
    }
  }
  return out;
}

namespace {

bool same(const DrawnCommand& a, const DrawnCommand& b) {
  return a.digest == b.digest && a.rect.x == b.rect.x && a.rect.y == b.rect.y && a.rect.z == b.rect.z &&
         a.rect.w == b.rect.w;
}

}  // namespace

std::size_t CommonHead(const std::vector<DrawnCommand>& before, const std::vector<DrawnCommand>& now) {
  const std::size_t n = std::min(before.size(), now.size());
  std::size_t head = 0;
  while (head < n && same(before[head], now[head])) head++;
  return head;
}

ImVec4 DamageBetween(const std::vector<DrawnCommand>& before, const std::vector<DrawnCommand>& now) {
  return DamageBetween(before, now, CommonHead(before, now));
}

ImVec4 DamageBetween(const std::vector<DrawnCommand>& before, const std::vector<DrawnCommand>& now, std::size_t head) {
  const std::size_t n = std::min(before.size(), now.size());
  std::size_t tail = 0;
  while (tail < n - head && same(before[before.size() - 1 - tail], now[now.size() - 1 - tail])) tail++;
  // Between the common head and tail, the commands are paired in their
  // order: a pixel that only paired commands touch is drawn by the same
  // commands in the same order on both sides, so only the unpaired ones are
  // damage. Unchanged commands between two changes (a window's bars
  // between its scrollbar and a scrolled list) are not redrawn. Each
  // unpaired command looks a few commands ahead on the other side for its
  // match (something added or gone).
  constexpr std::size_t kLookAhead = 32;
  const std::size_t beforeEnd = before.size() - tail, nowEnd = now.size() - tail;
  auto ahead = [](const std::vector<DrawnCommand>& list, std::size_t from, std::size_t end, const DrawnCommand& c) {
    for (std::size_t k = from; k < end && k < from + kLookAhead; k++)
      if (same(list[k], c)) return k - from + 1;
    return std::size_t(0);  // none
  };
  ImVec4 damage(0, 0, 0, 0);
  std::size_t i = head, j = head;
  while (i < beforeEnd && j < nowEnd) {
    if (same(before[i], now[j])) {
      i++;
      j++;
      continue;
    }
    const std::size_t gone = ahead(before, i + 1, beforeEnd, now[j]);  // before[i, i + gone) went
    const std::size_t added = ahead(now, j + 1, nowEnd, before[i]);    // now[j, j + added) came
    if (gone != 0 && (added == 0 || gone <= added)) {
      for (std::size_t k = i; k < i + gone; k++) damage = Unite(damage, before[k].rect);
      i += gone;
    } else if (added != 0) {
      for (std::size_t k = j; k < j + added; k++) damage = Unite(damage, now[k].rect);
      j += added;
    } else {
      damage = Unite(Unite(damage, before[i].rect), now[j].rect);
      i++;
      j++;
    }
  }
  for (; i < beforeEnd; i++) damage = Unite(damage, before[i].rect);
  for (; j < nowEnd; j++) damage = Unite(damage, now[j].rect);
  return damage;
}

}  // namespace workspace
