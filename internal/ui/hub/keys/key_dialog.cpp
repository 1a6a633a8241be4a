// The SSH key dialog: generate a key pair or import a private key.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "internal/core/snippets.h"
#include "internal/core/strings.h"
#include "internal/ssh/keys.h"
#include "internal/storage/store.h"
#include "internal/ui/hub/keys/keys.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"
#include "internal/ui/workspace/post_to.h"

namespace workspace {

using theme::Palette;

namespace {

struct algoRow {
  const char* pill;
  const char* word;
};
constexpr algoRow kAlgos[3] = {{"Ed25519", "ed25519"}, {"ECDSA P-256", "ecdsa-p256"}, {"RSA 4096", "rsa-4096"}};

// The dialog's captioned passphrase field; returns its height.
float renderKeyPassphrase(Frame& f, const std::string& key, std::string_view caption, std::string* value,
                          const Palette& p, ImVec2 pos, float width) {
  f.Text(pos, caption, 11.5f, p.TextSecondary);
  const float capH = f.Measure(caption, 11.5f).y;
  const float h = controlSize(f, 36);
  ImVec2 a(pos.x, pos.y + capH + 5), b(pos.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderStrong), 8);
  renderBareInput(f, key, "无口令留空", value, false, 13.0f, a.x + 11, (a.y + b.y) / 2, width - 22, p,
                  ImGuiInputTextFlags_Password);
  return capH + 5 + h;
}

// The pasted private key text: a multi-line area in the monospace face.
float renderRawKeyArea(Frame& f, const std::string& key, std::string* value, const Palette& p, ImVec2 pos,
                       float width) {
  f.Text(pos, "私钥文本", 11.5f, p.TextSecondary);
  const float capH = f.Measure("私钥文本", 11.5f).y;
  const float h = 86;
  ImVec2 a(pos.x, pos.y + capH + 5), b(pos.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderStrong), 8);
  ImFont* font = f.MonoFont();
  ImGui::PushFont(font);
  ImGui::SetWindowFontScale(12 * f.Zoom / font->FontSize);
  ImGui::SetCursorScreenPos(ImVec2(a.x + 10, a.y + 8));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Col(p.TextPrimary)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  const std::string id = "##" + key;
  ImGui::InputTextMultiline(id.c_str(), value, ImVec2(width - 20, h - 16));
  const bool empty = value->empty() && !ImGui::IsItemActive();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  ImGui::SetWindowFontScale(1);
  ImGui::PopFont();
  if (empty) f.Text(ImVec2(a.x + 10, a.y + 8), "-----BEGIN OPENSSH PRIVATE KEY-----", 12, p.TextMuted, true);
  return capH + 5 + h;
}

}  // namespace

void runKeyModalAction(Controller& c) {
  auto& m = c.KeyModal;
  if (m.Busy || !c.Store) return;
  std::string name(core::TrimUnicodeSpace(m.Name));
  if (name.empty()) name = "velmora-key";
  const std::string group = m.GroupID;
  m.Busy = true;
  m.ErrorMsg.clear();
  auto pass = std::make_shared<core::SecretBytes>(std::string_view(m.Passphrase));
  std::weak_ptr<Controller> weak = c.weak_from_this();
  if (m.ModeIdx != 0) {
    auto key = std::make_shared<core::SecretBytes>(
        m.PendingFileBytes.empty() ? core::SecretBytes(std::string_view(m.RawKeyText)) : m.PendingFileBytes.Clone());
    c.Tasks.Go([weak, name, group, key, pass](const core::Context&) {
      auto self = weak.lock();
      if (!self) return;
      importPrivateKeyInGroup(*self, name, group, key->span(), pass->span());
      key->Reset();
      pass->Reset();
    });
    return;
  }
  const std::string word = kAlgos[std::clamp(m.AlgoIdx, 0, 2)].word;
  storage::Store* store = c.Store.get();
  auto vlt = c.Vault;
  c.Tasks.Go([weak, name, group, word, pass, store, vlt](const core::Context&) {
    auto g = ssh::GenerateKeyPair(word, name, pass->view());
    if (!g) {
      pass->Reset();
      PostTo(weak, [msg = g.error().Message()](Controller& c) {
        c.KeyModal.Busy = false;
        c.KeyModal.ErrorMsg = msg;
      });
      return;
    }
    core::SSHKeyRecord rec;
    rec.Name = name;
    rec.GroupID = group;
    rec.Algorithm = g->Algorithm;
    rec.Bits = g->Bits;
    rec.FingerprintSHA256 = g->FingerprintSHA256;
    rec.PublicKey = g->PublicKey;
    auto stored =
        store->CreateSSHKey(core::Context::Background(), vlt.get(), g->PrivateKeyPEM.span(), rec, pass->span());
    g->PrivateKeyPEM.Reset();
    pass->Reset();
    if (!stored) {
      PostTo(weak, [msg = "保存密钥失败：" + vault::SanitizeLogText(stored.error().Message())](Controller& c) {
        c.KeyModal.Busy = false;
        c.KeyModal.ErrorMsg = msg;
      });
      return;
    }
    PostTo(weak, [rec = *stored, name](Controller& c) {
      ResetKeyModal(c);
      keysState(c).secretGen++;
      c.PutKey(rec);
      selectManagedKey(c, rec.ID);
      c.PushToast(ToastKind::Success, "已生成密钥：" + name);
    });
  });
}

// The designed body height of the key dialog's taller mode (the import:
// name, drop zone, pasted key and passphrase), and what the group row adds.
constexpr float kKeyDialogTallest = 324, kKeyDialogGroupRow = 66;

void renderKeyModal(Controller& c, Frame& f, const Palette& p) {
  auto& st = keysState(c);
  auto& m = c.KeyModal;
  const bool busy = m.Busy;
  bool keepOpen = true;
  bool* open = busy ? &keepOpen : &m.Open;
  const std::string gen = "#" + std::to_string(st.secretGen);
  renderModalShell(
      f, open, 480, p,
      [&](float width) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        ImDrawList* dl = f.DL();
        // Header.
        bool closed = false;
        const float headerH =
            renderDialogTitleRow(f, "ws-kg-x", "关闭密钥管理", "管理 SSH 密钥", busy, p, o, width, &closed);
        if (closed) m.Open = false;
        float y = o.y + headerH + 12;
        // Mode pills.
        ImVec2 ps = renderSegmentedPills(
            f, "km-mode", {"生成密钥", "导入私钥"}, m.ModeIdx,
            [&](int i) {
              if (busy) return;
              m.ModeIdx = i;
              m.ErrorMsg.clear();
            },
            p, ImVec2(o.x + 20, y), width - 40);
        y += ps.y + 4 + 14;
        // Body: as tall in both modes (the tallest is the import), so that
        // switching moves neither the header nor the footer.
        const float bx = o.x + 20, bw = width - 40;
        const float bodyTop = y;
        y += renderFormInputRow(f, "ws-kg-name", "名称", "velmora-ed25519", &m.Name, true, p, ImVec2(bx, y), bw) + 12;
        if (!c.SSHKeyGroups.empty()) {
          y += renderAssetSelect(f, "ws-kg-group", "分组", "未分组", &m.GroupID, busy, p, keyGroupChoices(c, false),
                                 ImVec2(bx, y), bw) +
               12;
        }
        if (m.ModeIdx == 0) {
          f.Text(ImVec2(bx, y), "算法", 11.5f, p.TextSecondary, false, 500);
          y += f.Measure("算法", 11.5f).y + 5;
          ImVec2 as = renderSegmentedPills(
              f, "ws-kg-algo", {kAlgos[0].pill, kAlgos[1].pill, kAlgos[2].pill}, std::clamp(m.AlgoIdx, 0, 2),
              [&](int i) { m.AlgoIdx = i; }, p, ImVec2(bx, y), bw);
          y += as.y + 12;
          y += renderKeyPassphrase(f, "ws-kg-pass" + gen, "保护口令（可选）", &m.Passphrase, p, ImVec2(bx, y), bw) + 12;
        } else {
          if (!m.PendingFileBytes.empty()) {
            char line[64];
            std::snprintf(line, sizeof line, "已选择私钥文件 (%zu B)", m.PendingFileBytes.size());
            f.Text(ImVec2(bx, y), line, 12, p.Live);
            y += f.Measure(line, 12).y + 12;
          } else {
            y += renderKeyDropZone(c, f, "modal-key-drop", p, ImVec2(bx, y), bw) + 12;
            y += renderRawKeyArea(f, "ws-kg-raw" + gen, &m.RawKeyText, p, ImVec2(bx, y), bw) + 12;
          }
          y += renderKeyPassphrase(f, "ws-kg-imppass" + gen, "解密口令", &m.Passphrase, p, ImVec2(bx, y), bw) + 12;
        }
        if (!m.ErrorMsg.empty()) {
          y += renderShownError(f, p, "key-dialog-error", m.ErrorMsg, ImVec2(bx, y), bw, 11.5f, p.Vermilion) + 10;
        }
        y += 2;
        y = bodyTop + std::max(y - bodyTop, tabbedBodyHeight(f, "key-dialog", y - bodyTop,
                                                    (kKeyDialogTallest + (c.SSHKeyGroups.empty() ? 0 : kKeyDialogGroupRow)) * f.Zoom,
                                                    200));
        // Footer.
        const float footerH = std::max(50.0f, controlSize(f, 31) + 18);
        dl->AddLine(ImVec2(o.x, y), ImVec2(o.x + width, y), Col(p.BorderSubtle));
        const std::string label = m.ModeIdx == 0 ? "生成" : "导入";
        // Import needs a key: pasted text or a chosen file.
        const bool noKey =
            m.ModeIdx != 0 && m.PendingFileBytes.empty() && core::TrimmedCopy(m.RawKeyText).empty();
        if (invertedFooterAction(f, "ws-kg-go", label, busy, p, o.x + width - 20, y + footerH / 2,
                                 noKey ? "请先粘贴私钥或选择私钥文件" : ""))
          runKeyModalAction(c);
        y += footerH;
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y));
      },
      "key-dialog");
  if (!m.Open) {
    ResetKeyModal(c);
    st.secretGen++;
    wipeImGuiInputState();
  }
}

}  // namespace workspace
