// The keys and vault page: the locked card, or the keys with their groups,
// the trusted host keys and the vault's protection.
#include <ctime>
#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <imgui.h>

#include "internal/platform/dataprotect.h"
#include "internal/storage/store.h"
#include "internal/ui/hub/keys/keys.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/workspace/store_task.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// The input is in milliseconds and the division drops the rest, so 60999 counts as second 60. The
// output is local time to the minute; a four-digit year makes 16 characters, which fits buf with
// its terminator. localtime_r fills the caller's own tm rather than a static one shared between
// threads.
std::string localDateTime(std::int64_t unixMs) {
  std::time_t t = std::time_t(unixMs / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// A bordered button with an optional icon and a label; returns the hit.
Frame::Hit outlineButton(Frame& f, const std::string& key, const theme::Icon* icon, std::string_view label, float size,
                         int weight, Color fg, Color fill, Color border, Color hoverFill, ImVec2 a, ImVec2 b,
                         bool enabled = true) {
  // The hit area is fixed first and everything visible is placed from it. Icon and label are
  // centred as one block: in a 100 px button with a 40 px label at size 12, the icon takes 12 + 6,
  // so the block starts at (100 - 40 - 18) / 2 = 21 and leaves 21 on the right as well. A disabled
  // button only fades its foreground here; the refusal to click comes from passing enabled to
  // f.Button.
  auto hit = f.Button(key, a, b, {}, enabled);  // labelled: no tooltip
  pressBox(f, key, hit, a, b, 7, hit.hovered ? hoverFill : fill, border);
  const float iconW = icon ? size + 6 : 0;
  const float tw = f.Measure(label, size).x;
  const float mid = (a.y + b.y) / 2;
  float x = (a.x + b.x - tw - iconW) / 2;
  const Color c = enabled ? fg : theme::WithAlpha(fg, std::uint8_t(fg.A * kBusyOpacity));
  if (icon) {
    f.Icon(*icon, ImVec2(x + size / 2, mid), size, c);
    x += iconW;
  }
  f.Text(ImVec2(x, textTop(f, mid, size)), label, size, c, false, weight);
  return hit;
}

// Goes through the same renderShownError, with the same key, size and colour, that
// renderLockedCard uses for measuring; a change to the font size here must be made there too, or
// the card's height no longer fits its text.
float errorText(Frame& f, const Palette& p, const std::string& err, ImVec2 pos, float w) {
  return renderShownError(f, p, "keys-error", err, pos, w, 11.5f, p.Vermilion);
}

// Suffix for the element keys of the password inputs. When secretGen goes from 3 to 4,
// "vault-unlock-pw#3" becomes "vault-unlock-pw#4", which the toolkit sees as a new, empty input
// instead of one that still buffers the old text.
std::string gen(Controller& c) { return "#" + std::to_string(keysState(c).secretGen); }

// Shown while there is no open vault. Only a mode other than the device one gets a password field;
// with the device key the card offers the unlock button alone. Both paths end in unlockVault, and
// its typed input is st.VaultPassInput.
void renderLockedCard(Controller& c, Frame& f, const Palette& p, ImVec2 a, ImVec2 b, float side) {
  auto& st = keysState(c);
  const float width = std::min(400.0f, b.x - a.x - 2 * side);
  const bool password = c.VaultCfg.Mode != vault::ModeDevice;
  // Measure first so the card sits in the middle.
  const float bh = controlSize(f, 30);
  // Sums the same blocks that are drawn below: the 34 px title row with its gap, the optional
  // password field, the optional error and the button. With a 30 px button and neither option,
  // inner is 34 + 15 + 30 = 79 and the card is 79 + 52 = 131 high, the 52 being 26 of padding at
  // the top and bottom. A block added to the drawing has to be added here too.
  float inner = 34 + 15 + bh;
  if (password) inner += f.Measure("主密码", 11.5f).y + 5 + controlSize(f, 36) + 15;
  const float iw = width - 56;
  if (!c.VaultErrorMsg.empty()) inner += renderShownError(f, p, "keys-error", c.VaultErrorMsg, ImVec2(0, 0), iw, 11.5f, p.Vermilion, 1.4f, false) + 15;
  const float h = inner + 52;
  // Centred in the area, but never closer than 32 to its top: when the card is taller than the
  // space, it runs over the bottom edge and the title stays in view.
  ImVec2 ca((a.x + b.x - width) / 2, std::max(a.y + 32, (a.y + b.y - h) / 2)), cb(ca.x + width, ca.y + h);
  ImDrawList* dl = f.DL();
  dl->AddRectFilled(ca, cb, Col(p.SubSheet), 14);
  dl->AddRect(ca, cb, Col(p.BorderStrong), 14);
  float x = ca.x + 28, y = ca.y + 26;
  dl->AddRectFilled(ImVec2(x, y), ImVec2(x + 34, y + 34), Col(p.VermilionSoft), 9);
  f.Icon(theme::IconLock, ImVec2(x + 17, y + 17), 16, p.Vermilion);
  f.Text(ImVec2(x + 44, textTop(f, y + 17, 15)), "保险箱已锁定", 15, p.TextPrimary, false, 600);
  y += 34 + 15;
  if (password) {
    y +=
        renderVaultPasswordInput(f, "vault-unlock-pw" + gen(c), "主密码", &st.VaultPassInput, p, ImVec2(x, y), iw) + 15;
  }
  if (!c.VaultErrorMsg.empty()) y += errorText(f, p, c.VaultErrorMsg, ImVec2(x, y), iw) + 13;
  const float w = assetActionWidth(f, "解锁", st.VaultBusy);
  if (assetAction(f, "vault-do-unlock", "解锁", true, false, st.VaultBusy, p, ImVec2(x + iw - w, y)).clicked)
    unlockVault(c);
}

// The header: title with help, and the lock, paste and generate buttons.
float renderHeader(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width, bool narrow) {
  auto& st = keysState(c);
  const float bh = controlSize(f, 32);
  ImDrawList* dl = f.DL();
  struct button {
    std::string key;
    std::string label;
    float w;
  };
  // The position in this list is the contract with the code below: at[0] is lock, at[1] paste,
  // at[2] generate. The widths repeat the paddings and icon sizes used when each button is drawn,
  // so the two have to change together.
  std::vector<button> btns = {{"vault-lock-now", "锁定", 12 + 12.5f + 6 + f.Measure("锁定", 12).x + 12},
                              {"key-paste-open", "粘贴导入", 24 + f.Measure("粘贴导入", 12).x},
                              {"key-gen-open", "生成密钥", 28 + 13 + 6 + f.Measure("生成密钥", 12).x}};
  float total = 0;
  for (auto& b : btns) total += b.w + 8;
  std::vector<ImVec2> at;
  float height = bh;
  // The page's title with its help button, centred on `mid`.
  auto title = [&](float mid) {
    f.Text(ImVec2(pos.x, textTop(f, mid, 17)), "密钥与凭据", 17, p.TextPrimary, false, 600);
    const float tw = f.Measure("密钥与凭据", 17).x;
    renderHelpPopoverBtn(f, "help-keys", ImVec2(pos.x + tw + 8, mid - 13), &st.HelpPopoverKeys, "密钥与加密说明",
                         {"支持直接拖入 OpenSSH、PEM 或加密 PuTTY .ppk 私钥文件",
                          "私钥与口令均经 AES-256-GCM 加密存储于本地 Vault", "已被主机引用的密钥受防误删保护"},
                         p);
  };
  if (narrow) {
    // The title keeps its own row, as on the other pages; the buttons wrap
    // under it.
    const float titleH = 26;
    title(pos.y + titleH / 2);
    // Wraps like text: a button that would pass the right edge starts a new row, except the first
    // of a row, which stays even if it is too wide. With a width of 200 and buttons of 70, 72 and
    // 110, the first two sit at 0 and 78; the third would end at 268 and moves down. The height
    // then covers the title, both rows and the gaps.
    float x = pos.x, y = pos.y + titleH + 10;
    for (auto& b : btns) {
      if (x > pos.x && x + b.w > pos.x + width) {
        x = pos.x;
        y += bh + 8;
      }
      at.emplace_back(x, y);
      x += b.w + 8;
    }
    height = y + bh - pos.y;
  } else {
    title(pos.y + bh / 2);
    // total counts a gap of 8 after each button, the last one included, so 8 is added back to make
    // the last button end flush right. Widths of 70, 72 and 110 give a total of 276; in a 600 px
    // header they start at 332, 410 and 490, and the last ends at 600.
    float x = pos.x + width - total + 8;
    for (auto& b : btns) {
      at.emplace_back(x, pos.y);
      x += b.w + 8;
    }
  }
  // Lock.
  {
    ImVec2 a = at[0], b(a.x + btns[0].w, a.y + bh);
    // Disabled while a vault action runs, so that the vault is not locked from here in the middle
    // of an unlock or a change of protection.
    auto hit = outlineButton(f, "vault-lock-now", &theme::IconLock, "锁定", 12, 400, p.TextSecondary, Color{},
                             p.BorderStrong, p.Hover, a, b, !st.VaultBusy);
    if (hit.clicked) lockVaultNow(c);
  }
  // Paste import.
  {
    ImVec2 a = at[1], b(a.x + btns[1].w, a.y + bh);
    auto hit = outlineButton(f, "key-paste-open", nullptr, "粘贴导入", 12, 400, p.TextSecondary, Color{},
                             p.BorderSubtle, p.Hover, a, b);
    if (hit.clicked) {
      KeyModalState m;
      m.ModeIdx = 1;
      m.Name = "imported-key";
      m.GroupID = keyGroupForNewKey(c);
      OpenKeyModal(c, std::move(m));
    }
  }
  // Generate.
  {
    ImVec2 a = at[2], b(a.x + btns[2].w, a.y + bh);
    auto hit = f.Button("key-gen-open", a, b, {});  // labelled: no tooltip
    f.KeepClearOfToasts(a, b);
    // The press effect scales the box about its centre m by s, while icon and label keep their
    // places. The hit area a to b is not scaled, so a press near the edge does not slip off the
    // button.
    const float s = applyPressMicro(f, "key-gen-open", hit.pressed);
    const ImVec2 m((a.x + b.x) / 2, (a.y + b.y) / 2);
    dl->AddRectFilled(ImVec2(m.x - (b.x - a.x) / 2 * s, m.y - bh / 2 * s),
                      ImVec2(m.x + (b.x - a.x) / 2 * s, m.y + bh / 2 * s), Col(p.InvertBg), 7);
    f.Icon(theme::IconPlus, ImVec2(a.x + 14 + 6.5f, m.y), 13, p.InvertFg);
    f.Text(ImVec2(a.x + 14 + 13 + 6, textTop(f, m.y, 12)), "生成密钥", 12, p.InvertFg, false, 600);
    if (hit.clicked) {
      KeyModalState km;
      km.ModeIdx = 0;
      km.Name = "velmora-ed25519";
      km.GroupID = keyGroupForNewKey(c);
      OpenKeyModal(c, std::move(km));
    }
  }
  return height;
}

// Draws the drop zone, the group bar, then the list with the detail card beside it, or under it
// when narrow. Returns the height used, which the caller adds to the scroll content.
float renderKeysTab(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width, bool narrow) {
  float y = pos.y;
  y += renderKeyDropZone(c, f, "vault-key-drop", p, ImVec2(pos.x, y), width) + 14;
  float barH = 0;
  renderKeyGroupBar(c, f, p, ImVec2(pos.x, y), width, &barH);
  y += barH + 14;
  // Runs after the group bar, so that it works on the group view the bar leaves behind. Together
  // with the return on an empty list below, it guarantees that SelectedKey is a valid index into
  // SSHKeys when the detail card reads it.
  fixKeySelection(c);
  const auto visible = visibleKeyIndexes(c);
  ImDrawList* dl = f.DL();
  if (visible.empty()) {
    const float h = 20 * 2 + 12.5f * f.Zoom;
    dl->AddRectFilled(ImVec2(pos.x, y), ImVec2(pos.x + width, y + h), Col(p.SubSheet), 10);
    const float tw = f.Measure("暂无已托管密钥", 12.5f).x;
    f.Text(ImVec2(pos.x + (width - tw) / 2, textTop(f, y + h / 2, 12.5f)), "暂无已托管密钥", 12.5f, p.TextMuted);
    return y + h - pos.y;
  }
  const float detailW = narrow ? width : 350;
  const float listW = narrow ? width : width - 20 - detailW;
  // List.
  float ly = y;
  // Padding of 11 above and below, the name line, a gap of 3, the fingerprint line and 4 spare: 22
  // + 13 + 3 + 11 + 4 = 53 at zoom 1. Only the text parts scale with the zoom.
  const float rowH = 11 * 2 + 13 * f.Zoom + 3 + 11 * f.Zoom + 4;
  for (int i : visible) {
    const auto& k = c.SSHKeys[i];
    // Keyed by the key's ID and not by its index, so that the element stays tied to the same key
    // when the list is filtered or an entry is dropped.
    const std::string key = "krow-" + k.ID;
    ImVec2 a(pos.x, ly), b(pos.x + listW, ly + rowH);
    auto hit = f.Button(key, a, b, {});
    const bool sel = i == c.SelectedKey;
    if (sel || hit.hovered) dl->AddRectFilled(a, b, Col(sel ? p.RowSelect : p.Hover), 9);
    const float mid = (a.y + b.y) / 2;
    f.Icon(theme::IconKey, ImVec2(a.x + 14 + 7, mid), 14, p.TextSecondary);
    float x = a.x + 14 + 14 + 12;
    const float line1 = a.y + 11;
    char meta[64];
    std::snprintf(meta, sizeof meta, "%s · %lld", k.Algorithm.c_str(), static_cast<long long>(k.Bits));
    const float metaW = f.Measure(meta, 11, true).x;
    auto refs = c.KeyRefCounts.find(k.ID);
    const int refCount = refs == c.KeyRefCounts.end() ? 0 : int(refs->second.size());
    std::string badge = refCount > 0 ? std::to_string(refCount) + " 台绑定" : "";
    const float badgeW = badge.empty() ? 0 : f.Measure(badge, 10.5f).x + 8;
    // Algorithm and badge are reserved first and the name gets what is left, with a floor of 20.
    // With 260 px of room, 80 for the algorithm and 50 for the badge and its gap, the name may
    // take 260 - 80 - 8 - 50 = 122. A 90 px name uses only its 90, so the algorithm follows at 98
    // and the badge at 186.
    const float nameMax = std::max(20.0f, b.x - 14 - x - metaW - 8 - badgeW);
    const float nameW = std::min(nameMax, f.Measure(k.Name, 13).x);
    f.TextClipped(ImVec2(x, line1), k.Name, 13, p.TextPrimary, nameMax, false, 600);
    f.Text(ImVec2(x + nameW + 8, line1 + 1.5f), meta, 11, p.TextSecondary, true);
    if (!badge.empty()) f.Text(ImVec2(x + nameW + 8 + metaW + 8, line1 + 1.5f), badge, 10.5f, p.Live);
    f.TextClipped(ImVec2(x, line1 + 13 * f.Zoom + 3), k.FingerprintSHA256, 11, p.TextMuted, b.x - 14 - x, true);
    if (hit.clicked) c.SelectedKey = i;
    ly = b.y + 4;
  }
  // Detail.
  const auto& k = c.SSHKeys[c.SelectedKey];
  ImVec2 da = narrow ? ImVec2(pos.x, ly + 16) : ImVec2(pos.x + listW + 20, y);
  const float dw = detailW, ix = da.x + 18, iw = dw - 36;
  // Height first: the public key wraps.
  const auto pkLines = wrapLines(f, k.PublicKey, 11, iw - 24, true);
  const float lineH = 11 * f.Zoom + 3;
  // The background is painted before the content, so its height is added up in advance, term by
  // term in the order of the dy steps below. At zoom 1 with a 30 px move button and three public
  // key lines of 14 each it comes to 300. A new row needs its term here as well, or it runs out of
  // the card.
  float dh = 18 + 13 * f.Zoom + 12 + 14 + 12 + controlSize(f, 30) + 12 + 14 + 12 + 14 + 12 + 11 * f.Zoom + 4 + 20 +
             pkLines.size() * lineH + 12 + 30 + 18;
  ImVec2 db(da.x + dw, da.y + dh);
  dl->AddRectFilled(da, db, Col(p.SubSheet), 11);
  float dy = da.y + 18;
  f.TextClipped(ImVec2(ix, dy), k.Name, 13, p.TextPrimary, iw, true, 600);
  dy += 13 * f.Zoom + 12;
  char algo[64];
  std::snprintf(algo, sizeof algo, "%s (%lld-bit)", k.Algorithm.c_str(), static_cast<long long>(k.Bits));
  renderQuietKeyVal(f, ImVec2(ix, dy), iw, "算法", algo, p);
  dy += 14 + 12;
  {
    const float bh = controlSize(f, 30);
    const float mid = dy + bh / 2;
    f.Text(ImVec2(ix, textTop(f, mid, 12)), "分组", 12, p.TextSecondary);
    const float mw = assetActionWidth(f, "移动", false);
    const float gx = ix + f.Measure("分组", 12).x + 8;
    f.TextClipped(ImVec2(gx, textTop(f, mid, 11.5f)), keyGroupName(c, k.GroupID), 11.5f, p.TextPrimary,
                  ix + iw - mw - 8 - gx);
    if (assetAction(f, "key-move-" + k.ID, "移动", false, false, false, p, ImVec2(ix + iw - mw, dy)).clicked)
      openKeyGroupMove(c, k);
    dy += bh + 12;
  }
  auto refs = c.KeyRefCounts.find(k.ID);
  const int refCount = refs == c.KeyRefCounts.end() ? 0 : int(refs->second.size());
  renderQuietKeyVal(f, ImVec2(ix, dy), iw, "绑定主机", std::to_string(refCount), p);
  dy += 14 + 12;
  renderQuietKeyVal(f, ImVec2(ix, dy), iw, "创建于", localDateTime(k.CreatedAt), p);
  dy += 14 + 12;
  f.Text(ImVec2(ix, dy), "公钥", 11, p.TextMuted, false, 500);
  dy += 11 * f.Zoom + 4;
  {
    const float bh = 20 + pkLines.size() * lineH;
    dl->AddRectFilled(ImVec2(ix, dy), ImVec2(ix + iw, dy + bh), Col(p.Island), 8);
    float ty = dy + 10;
    for (const auto& line : pkLines) {
      f.Text(ImVec2(ix + 12, ty), line, 11, p.TextSecondary, true);
      ty += lineH;
    }
    dy += bh + 12;
  }
  {
    const float delW = 10 + 12 + 5 + f.Measure("移除", 11.5f).x + 10;
    ImVec2 ca(ix, dy), cb(ix + iw - delW - 8, dy + 30);
    if (outlineButton(f, "copy-pk", &theme::IconCopy, "复制公钥", 12, 500, p.TextPrimary, Color{}, p.BorderStrong,
                      p.Hover, ca, cb)
            .clicked) {
      ImGui::SetClipboardText(k.PublicKey.c_str());
      c.PushToast(ToastKind::Success, "已复制公钥");
    }
    ImVec2 xa(cb.x + 8, dy), xb(ix + iw, dy + 30);
    auto hit = f.Button("del-pk", xa, xb, "移除");
    pressBox(f, "del-pk", hit, xa, xb, 7, hit.hovered ? p.VermilionSoft : Color{}, p.BorderSubtle);
    f.Icon(theme::IconTrash, ImVec2(xa.x + 10 + 6, dy + 15), 12, p.TextMuted);
    f.Text(ImVec2(xa.x + 10 + 12 + 5, textTop(f, dy + 15, 11.5f)), "移除", 11.5f, p.TextSecondary);
    if (hit.clicked) {
      // Passes a copy, because k refers into SSHKeys and the deletion ends in DropKey, which takes
      // the record out of the controller's data.
      const core::SSHKeyRecord copy = k;
      deleteManagedKey(c, copy);
    }
  }
  // In the wide layout the list and the card stand side by side, so the taller one decides; in the
  // narrow one the card lies under the list and its bottom is the end.
  const float end = std::max(narrow ? db.y : std::max(ly, db.y), ly);
  return end - pos.y;
}

// Draws one row per trusted host key and returns the height used. The masked name is only for
// display: element keys and the removal use the real HostPort, so they work the same with the
// privacy mask on.
float renderKnownHostsTab(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width) {
  ImDrawList* dl = f.DL();
  if (c.KnownHosts.empty()) {
    const float h = 22 * 2 + 12.5f * f.Zoom;
    dl->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + h), Col(p.SubSheet), 10);
    const float tw = f.Measure("暂无已知主机指纹", 12.5f).x;
    f.Text(ImVec2(pos.x + (width - tw) / 2, textTop(f, pos.y + h / 2, 12.5f)), "暂无已知主机指纹", 12.5f, p.TextMuted);
    return h;
  }
  float y = pos.y;
  // Only remembers the clicked row; the removal starts after the loop, so that nothing can change
  // KnownHosts while it is being iterated. An empty string means no click.
  std::string remove;
  // One set of columns for every row, so that the fields line up: the host
  // as wide as the widest (up to 260), the key type whole.
  float hostCol = 0, typeCol = 0;
  // Measures the text as it will be drawn, masked if the mask is on; the width of the real name
  // would misalign the columns.
  for (const auto& kh : c.KnownHosts) {
    hostCol = std::max(hostCol, f.Measure(vault::RedactDisplay(kh.HostPort, c.PrivacyMask), 12, true).x);
    typeCol = std::max(typeCol, f.Measure(kh.KeyType, 11, true).x);
  }
  hostCol = std::min(hostCol, 260.0f);
  typeCol = std::min(typeCol, 220.0f);
  for (const auto& kh : c.KnownHosts) {
    const float btnW = 16 + f.Measure("移除", 11).x;
    const float avail = width - 28 - btnW - 12;
    // The host keeps its width; as the row narrows the key type and the
    // fingerprint leave its line for one of their own under it, the
    // fingerprint cut in its middle (its start and end are what a key is
    // checked by), never dropped.
    const std::string host = vault::RedactDisplay(kh.HostPort, c.PrivacyMask);
    const float gap = 12;
    const float hostW = hostCol;
    const float typeW = typeCol;
    // shown[0] is the key type and shown[1] the fingerprint. The fingerprint decides the layout:
    // without room for it the row is stacked, and both flags are cleared so that the key type is
    // not drawn on the first line and again on the second. The key type alone may be missing; the
    // fingerprint then moves up next to the host.
    auto shown = fitColumns(avail, hostW, gap, {{typeW, 1}, {120, 2}});
    const bool stacked = !shown[1];
    if (stacked) shown = {false, false};
    const float lineH = 11.5f * f.Zoom + 6;
    const float h = std::max(42.0f, controlSize(f, 24) + 12) + (stacked ? lineH : 0);
    ImVec2 a(pos.x, y), b(pos.x + width, y + h);
    auto row = f.Button("kh-" + kh.HostPort, a, b, {});
    if (row.hovered) dl->AddRectFilled(a, b, Col(p.Hover), 8);
    // A stacked row is lineH taller, and the host is centred in the part above that extra line. At
    // zoom 1 with a base height of 42, lineH is 17.5 and h is 59.5, so the host's centre is at 42
    // / 2 - 1 = 20 and the second line's at 37.5. The remove button stays centred on the whole
    // row.
    const float mid = stacked ? a.y + (h - lineH) / 2 - 1 : (a.y + b.y) / 2;
    float x = a.x + 14;
    const float hostRoom = shown[1] ? hostW : avail;
    f.TextClipped(ImVec2(x, textTop(f, mid, 12)), host, 12, p.TextPrimary, hostRoom, true);
    if (stacked) {
      const std::string key = kh.KeyType + "  " + kh.FingerprintSHA256;
      textMiddleCut(f, ImVec2(x, textTop(f, mid + lineH, 11)), key, 11, p.TextMuted, avail, true);
      // The drawn text may be cut in its middle, so the element's record is given the full key
      // type and fingerprint.
      if (auto* rec = f.Recorded("kh-" + kh.HostPort)) rec->Text = key;
    }
    x += hostW + gap;
    if (shown[0]) {
      f.TextClipped(ImVec2(x, textTop(f, mid, 11)), kh.KeyType, 11, p.TextSecondary, typeW, true);
      x += typeW + gap;
    }
    if (shown[1]) {
      f.TextClipped(ImVec2(x, textTop(f, mid, 11.5f)), kh.FingerprintSHA256, 11.5f, p.TextMuted,
                    b.x - 14 - btnW - 12 - x, true);
    }
    const float bh = controlSize(f, 24);
    const float rowMid = (a.y + b.y) / 2;
    ImVec2 ba(b.x - 14 - btnW, rowMid - bh / 2), bb(b.x - 14, rowMid + bh / 2);
    auto hit = f.Button("kh-rm-" + kh.HostPort, ba, bb, {});  // labelled: no tooltip
    pressBox(f, "kh-rm-" + kh.HostPort, hit, ba, bb, 5, hit.hovered ? p.Hover : Color{}, p.BorderSubtle);
    f.Text(ImVec2(ba.x + 8, textTop(f, rowMid, 11)), "移除", 11, p.TextSecondary);
    if (hit.clicked) remove = kh.HostPort;
    y = b.y + 3;
  }
  if (!remove.empty()) removeKnownHost(c, remove);
  return y - pos.y;
}

}  // namespace

std::string deviceKeyKeeperText(Controller& c) {
  auto& st = keysState(c);
  // The flag is set before the task starts, so later frames do not start another one. It is not
  // cleared here: if the file cannot be opened or its marker is not recognised, the keeper stays 0
  // and the neutral text remains.
  if (!st.deviceKeyKeeperAsked) {
    st.deviceKeyKeeperAsked = true;
    const std::string path = (std::filesystem::path(c.DataDir) / vault::kDeviceKeyFile).string();
    std::weak_ptr<Controller> weak = c.weak_from_this();
    c.Tasks.Go([weak, path](const core::Context&) {
      // The marker first; only a keyring reference is read past it, never
      // the key bytes a file-only key holds.
      std::array<std::uint8_t, 7 + 32> head{};
      std::optional<platform::Protection> kind;
      if (std::FILE* fp = std::fopen(path.c_str(), "rb")) {
        // n is the count really read, and only that many bytes are handed on. A file shorter than
        // 7 bytes therefore skips the second read and is judged by what it has.
        std::size_t n = std::fread(head.data(), 1, 7, fp);
        kind = platform::ProtectionOf(std::span<const std::uint8_t>(head.data(), n));
        if (!kind && n == 7) {
          n += std::fread(head.data() + 7, 1, 32, fp);
          kind = platform::ProtectionOf(std::span<const std::uint8_t>(head.data(), n));
        }
        std::fclose(fp);
      }
      const int keeper = !kind ? 0 : *kind == platform::Protection::SecretService ? 1 : 2;
      // The task holds only a weak reference, so a pending read does not keep a closed window's
      // controller alive. The result is written inside PostUI because KeysState belongs to the UI
      // thread, and the pointer is locked again there, since the controller may be gone by the
      // time the posted call runs.
      auto self = weak.lock();
      if (!self || self->Closed()) return;
      self->PostUI([weak, keeper] {
        if (auto s = weak.lock()) keysState(*s).deviceKeyKeeper = keeper;
      });
    });
  }
  switch (st.deviceKeyKeeper) {
    case 1: return "系统密钥环 (Secret Service)";
    case 2: return "本机密钥文件 (仅 0600 权限)";
    default: return "本机设备密钥";
  }
}

namespace {

// Shows one of two forms by the stored mode: under the device key, the fields for setting a master
// password; under a master password, the idle lock and the way back to the device key. Both share
// the error line and the card drawn at the end.
float renderProtectionTab(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width) {
  auto& st = keysState(c);
  const float w = std::min(540.0f, width);
  const float ix = pos.x + 22, iw = w - 44;
  ImDrawList* dl = f.DL();
  // Draw into a split so the card's background lies below its content.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  float y = pos.y + 20;
  const bool device = c.VaultCfg.Mode == vault::ModeDevice;
  const std::string g = gen(c);
  if (device) {
    renderQuietKeyVal(f, ImVec2(ix, y), iw, "保护模式", deviceKeyKeeperText(c), p);
    y += 14 + 14;
    y += renderVaultPasswordInput(f, "set-master-pw" + g, "设置主密码", &st.VaultNewPassInput, p, ImVec2(ix, y), iw) +
         14;
    y += renderVaultPasswordInput(f, "set-master-pw-again" + g, "再次输入主密码", &st.VaultNewPassConfirm, p,
                                  ImVec2(ix, y), iw) +
         14;
    // Nothing typed: nothing to apply, and the button says so.
    const ButtonResult apply =
        st.VaultBusy || !st.VaultNewPassInput.empty()
            ? assetAction(f, "apply-master-pw", "启用主密码", true, false, st.VaultBusy, p, ImVec2(ix, y))
            : assetActionUnless(f, "apply-master-pw", "启用主密码", true, false, "请先输入新的主密码", p, ImVec2(ix, y));
    if (apply.clicked) switchVaultMode(c, vault::ModePassword);
    y += controlSize(f, 30);
  } else {
    renderQuietKeyVal(f, ImVec2(ix, y), iw, "保护模式", "主密码保护 (Argon2id)", p);
    y += 14 + 14;
    const float ph = controlSize(f, 25) + 4;
    f.Text(ImVec2(ix, textTop(f, y + ph / 2, 12.5f)), "闲置自动锁定", 12.5f, p.TextSecondary);
    // The order must match kIdleChoices, since the index of the clicked pill picks the seconds:
    // the third label, 15 minutes, is index 2 and saves 900.
    const std::vector<std::string> labels = {"关闭", "5 分钟", "15 分钟", "30 分钟"};
    // Works out the width in advance to align the pills with the right edge: 4 for the frame plus,
    // for each label, its text with 22 of padding or the control minimum if that is larger.
    float pillsW = 4;
    for (const auto& l : labels) pillsW += std::max(controlSize(f, 0), f.Measure(l, 11.5f).x + 22);
    ImVec2 ps = renderSegmentedPills(
        f, "vault-idle-sec", labels, idleChoiceIndex(c.VaultCfg.LockTimeoutSec),
        [&](int i) { saveVaultIdleTimeout(c, kIdleChoices[i]); }, p, ImVec2(ix + iw - pillsW, y), pillsW);
    y += ps.y + 14;
    y += renderVaultPasswordInput(f, "cur-master-pw" + g, "当前主密码", &st.VaultCurPassInput, p, ImVec2(ix, y), iw) +
         14;
    const ButtonResult revert =
        st.VaultBusy || !st.VaultCurPassInput.empty()
            ? assetAction(f, "revert-device-kek", "恢复静默加密", true, false, st.VaultBusy, p, ImVec2(ix, y))
            : assetActionUnless(f, "revert-device-kek", "恢复静默加密", true, false, "请先输入当前主密码", p,
                                ImVec2(ix, y));
    if (revert.clicked) switchVaultMode(c, vault::ModeDevice);
    y += controlSize(f, 30);
  }
  if (!c.VaultErrorMsg.empty()) y += 14 + errorText(f, p, c.VaultErrorMsg, ImVec2(ix, y + 14), iw);
  y += 20;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(pos, ImVec2(pos.x + w, y), Col(p.SubSheet), 11);
  dl->ChannelsMerge();
  return y - pos.y;
}

}  // namespace

// The view "*" takes every key; any other value must equal the key's GroupID, so an empty view
// lists the ungrouped ones. With the groups "a", "" and "b", the view "*" gives 0, 1, 2, the view
// "" gives 1 and the view "a" gives 0. The indexes hold only until SSHKeys changes.
std::vector<int> visibleKeyIndexes(const Controller& c) {
  std::vector<int> out;
  for (std::size_t i = 0; i < c.SSHKeys.size(); i++)
    if (c.KeyGroupView == "*" || c.KeyGroupView == c.SSHKeys[i].GroupID) out.push_back(int(i));
  return out;
}

// With nothing visible SelectedKey is left as it is and may not be a valid index, so callers have
// to rule out an empty list before they use it. A selection that is still visible is kept.
void fixKeySelection(Controller& c) {
  const auto visible = visibleKeyIndexes(c);
  if (visible.empty()) return;
  if (std::find(visible.begin(), visible.end(), c.SelectedKey) == visible.end()) c.SelectedKey = visible.front();
}

void deleteManagedKey(Controller& c, const core::SSHKeyRecord& key) {
  // A key without an entry, or with an empty one, counts as unused. Otherwise the toast names the
  // first host and the total, and the store is not touched; a long host name is cut to the buffer
  // by snprintf.
  auto refs = c.KeyRefCounts.find(key.ID);
  if (refs != c.KeyRefCounts.end() && !refs->second.empty()) {
    char msg[512];
    std::snprintf(msg, sizeof msg, "正被 %s 等 %d 台主机引用，无法删除", refs->second.front().c_str(),
                  int(refs->second.size()));
    c.PushToast(ToastKind::Error, msg);
    return;
  }
  // ID and name are captured by value, because the caller's record may be gone when the callback
  // runs. The list in memory changes only after the store has succeeded, so a failed deletion
  // leaves the key on the page. Index 0 is just a start: fixKeySelection moves it to a visible key
  // when the list is next drawn.
  StoreTask(
      c, [id = key.ID](storage::Store& s, const core::Context& ctx) { return s.DeleteSSHKey(ctx, id); },
      [id = key.ID, name = key.Name](Controller& c, core::Status st) {
        if (!st) {
          c.PushToast(ToastKind::Error, "移除密钥失败：" + vault::SanitizeLogText(st.error().Message()));
          return;
        }
        c.DropKey(id);
        c.SelectedKey = 0;
        c.PushToast(ToastKind::Success, "已移除密钥：" + name);
      });
}

void removeKnownHost(Controller& c, const std::string& hostPort) {
  // Follows the same order as deleteManagedKey: first the stored record, then the one in memory,
  // so a failure leaves the row in place and only raises the error toast.
  StoreTask(
      c, [hostPort](storage::Store& s, const core::Context& ctx) { return s.DeleteKnownHost(ctx, hostPort); },
      [hostPort](Controller& c, core::Status st) {
        if (!st) {
          c.PushToast(ToastKind::Error, "移除指纹记录失败：" + vault::SanitizeLogText(st.error().Message()));
          return;
        }
        c.DropKnownHost(hostPort);
        c.PushToast(ToastKind::Info, "已移除指纹记录");
      });
}

void ImportPrivateKeyFileDialog(Controller& c) {
  // Without a file chooser hook the button does nothing. The chosen paths go to the same handler
  // as dropped files, so both ways of importing share one set of checks. If HOME is unset or
  // empty, StartDir keeps its default.
  if (!c.Hooks.chooseFiles) return;
  FileChooserRequest req;
  req.Title = "选择私钥文件";
  req.Multiple = true;
  if (const char* home = std::getenv("HOME"); home && *home) req.StartDir = std::string(home) + "/.ssh";
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Hooks.chooseFiles(req, [weak](FileChooserResult r) {
    auto self = weak.lock();
    // The chooser can outlive the window, hence the weak pointer and the Closed test. A failed or
    // empty result ends here without a message.
    if (!self || self->Closed() || !r || r->empty()) return;
    if (self->Hooks.handleDroppedKeyFiles) self->Hooks.handleDroppedKeyFiles(*r);
  });
}

float renderKeyDropZone(Controller& c, Frame& f, std::string_view key, const Palette& p, ImVec2 pos, float width) {
  ImDrawList* dl = f.DL();
  // Taken before the drop is handled, so the frame that receives the files is still drawn in its
  // earlier state even if the handler sets the flag at once.
  const bool busy = c.ImportingKeyBusy;
  // Files dropped on the window while the zone is shown are imported (SDL
  // reports no drop position).
  if (!f.DroppedFiles.empty() && !busy && c.Hooks.handleDroppedKeyFiles) {
    // Taking the paths out of the frame keeps them from being imported a second time by other code
    // that looks at DroppedFiles later. The explicit clear is needed because a moved-from vector
    // has no guaranteed content. During a running import the files are not taken here.
    std::vector<std::string> paths = std::move(f.DroppedFiles);
    f.DroppedFiles.clear();
    c.Hooks.handleDroppedKeyFiles(paths);
  }
  const float rowH = std::max(14.0f * f.Zoom, controlSize(f, 24));
  const bool status = !c.KeyDropStatus.empty() && !busy;
  // The status line adds to the height only when it is shown. At zoom 1 with a 24 px row, the zone
  // is 28 + 24 = 52 high, and 71.5 with the status.
  const float h = 14 * 2 + rowH + (status ? 6 + 11.5f * f.Zoom + 2 : 0);
  ImVec2 a = pos, b(pos.x + width, pos.y + h);
  dl->AddRectFilled(a, b, Col(p.SubSheet), 10);
  dl->AddRect(a, b, Col(p.BorderStrong), 10);
  const float mid = a.y + 14 + rowH / 2;
  if (busy) {
    const float tw = f.Measure("正在校验并导入密钥...", 12.5f).x;
    float x = (a.x + b.x - 14 - 8 - tw) / 2;
    f.Spinner(ImVec2(x + 7, mid), 14, p.Live);
    f.Text(ImVec2(x + 22, textTop(f, mid, 12.5f)), "正在校验并导入密钥...", 12.5f, p.Live, false, 500);
  } else {
    const std::string text = "拖拽私钥文件至此导入 (OpenSSH / PEM / .ppk)";
    const float bw = 18 + f.Measure("选择文件", 11.5f).x;
    const float tw = f.Measure(text, 12.5f).x;
    // The button keeps its full width and the text is clipped to what remains. With a zone of 300
    // and a button of 66, avail is 300 - 36 - 14 - 8 - 8 - 66 = 168; a 260 px text is cut to that,
    // the block is 264 wide and starts at 18.
    const float avail = width - 36 - 14 - 8 - 8 - bw;
    const float shown = std::min(tw, avail);
    float x = (a.x + b.x - (14 + 8 + shown + 8 + bw)) / 2;
    f.Icon(theme::IconKey, ImVec2(x + 7, mid), 14, p.TextSecondary);
    f.TextClipped(ImVec2(x + 22, textTop(f, mid, 12.5f)), text, 12.5f, p.TextPrimary, avail, false, 500);
    const std::string pick = std::string(key) + "-pick";
    const float bh = controlSize(f, 24);
    ImVec2 ba(x + 22 + shown + 8, mid - bh / 2), bb(ba.x + bw, mid + bh / 2);
    auto hit = f.Button(pick, ba, bb, "选择文件");
    pressBox(f, pick, hit, ba, bb, 5, hit.hovered ? p.Hover : Color{}, p.BorderStrong);
    f.Text(ImVec2(ba.x + 9, textTop(f, mid, 11.5f)), "选择文件", 11.5f, p.TextSecondary);
    if (hit.clicked) ImportPrivateKeyFileDialog(c);
  }
  if (status) {
    f.TextClipped(ImVec2(a.x + 18, a.y + 14 + rowH + 6), c.KeyDropStatus, 11.5f,
                  c.KeyDropIsError ? p.Vermilion : p.Live, width - 36);
  }
  return h;
}

void renderVaultKeysIsland(Controller& c, Frame& f, const Palette& p, ImVec2 a, ImVec2 b) {
  auto& st = keysState(c);
  // Set before the locked return, so that the locked card counts as the page too. watchKeySecrets
  // compares and clears this flag; without it, leaving the locked card would go unnoticed and a
  // typed unlock password would stay.
  st.pageShown = true;
  const bool narrow = (b.x - a.x) < kNarrowWidth;
  const float side = narrow ? 14 : 34;
  if (!c.Vault || c.Vault->IsLocked()) {
    renderLockedCard(c, f, p, a, b, side);
    return;
  }
  ImGui::SetCursorScreenPos(a);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // ImGui wants EndChild whatever BeginChild returns, so it stands outside the if, followed by the
  // pops that match the two pushes.
  if (ImGui::BeginChild("keys-page-scroll", ImVec2(b.x - a.x, b.y - a.y), false, ImGuiWindowFlags_NoSavedSettings)) {
    const ImVec2 o = ImGui::GetCursorScreenPos();
    // The scrollbar's width is taken off only when there is something to scroll, so the content is
    // centred in the space really visible. An area of 1400 without a scrollbar, with sides of 34,
    // leaves 1332; the column is capped at 1140 and starts 130 from the left.
    const float sb = ImGui::GetScrollMaxY() > 0 ? ImGui::GetStyle().ScrollbarSize : 0;
    const float full = b.x - a.x - sb;
    const float width = std::min(1140.0f, full - 2 * side);
    const float x = o.x + (full - width) / 2;
    float y = o.y + 26;
    y += renderPullRefreshBar(
        f, "keys", c.RefreshingHub, &st.HubPullOffset, [&c] { c.TriggerHubRefresh(); }, p, ImVec2(x, y), width);
    y += renderHeader(c, f, p, ImVec2(x, y), width, narrow) + 18;
    char l0[48], l1[48];
    std::snprintf(l0, sizeof l0, "SSH 密钥 (%zu)", c.SSHKeys.size());
    std::snprintf(l1, sizeof l1, "已知指纹 (%zu)", c.KnownHosts.size());
    ImVec2 ps = renderSegmentedPills(
        f, "keys-sub", {l0, l1, "主密码保护"}, int(st.SubTab), [&st](int i) { st.SubTab = KeysTab(i); }, p,
        ImVec2(x, y), width);
    y += ps.y + 18;
    const ImVec2 sub(x, y);
    float used = 0;
    switch (st.SubTab) {
      case KeysTab::Keys: used = renderKeysTab(c, f, p, sub, width, narrow); break;
      case KeysTab::KnownHosts: used = renderKnownHostsTab(c, f, p, sub, width); break;
      case KeysTab::Vault: used = renderProtectionTab(c, f, p, sub, width); break;
    }
    y += used + 26;
    // The content is placed at absolute positions, so its extent is declared by one dummy item
    // from the origin to the final y. The scroll range rests on it: a tab that returns too small a
    // height could not be scrolled to its end.
    ImGui::SetCursorScreenPos(o);
    ImGui::Dummy(ImVec2(1, y - o.y));
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

}  // namespace workspace
