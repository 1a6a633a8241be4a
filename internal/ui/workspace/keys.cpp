/*
 * Reads, checks and stores SSH private keys and keeps the key dialog's state in step with the
 * outcome. An import runs a fixed chain: check the bytes, parse them, store them, then queue the
 * result for the UI thread through PostTo. The dialog, the selection and the status text change
 * inside those queued callbacks, so the import itself can run on a background thread. Secrets held
 * by the dialog are wiped before its state is replaced.
 */
#include "internal/ui/workspace/keys.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "internal/core/encoding.h"
#include "internal/ssh/keyfile.h"
#include "internal/ssh/keys.h"
#include "internal/storage/store.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"
#include "internal/ui/workspace/post_to.h"

namespace workspace {

namespace {

// A head longer than s gives false: substr then returns the shorter s, which can't equal it.
bool startsWith(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// Runs `fn` on the UI thread unless the Controller is gone or closed.
// The dialog's busy flag and error after a failed import (when it is open).
void failImport(Controller& c, const std::string& msg, const std::string& toast) {
  // Busy is cleared even if the dialog was closed meanwhile; the message is set only while it is
  // open, and the toast is shown either way.
  c.KeyModal.Busy = false;
  if (c.KeyModal.Open) c.KeyModal.ErrorMsg = msg;
  c.PushToast(ToastKind::Error, toast);
}

}  // namespace

void WipeText(std::string& s) {
  // Growing to the capacity first brings the unused tail of the buffer into range, where bytes of
  // an earlier, longer text may remain.
  s.resize(s.capacity());
  core::Wipe(s);
}

void ResetKeyModal(Controller& c) {
  auto& m = c.KeyModal;
  // The wipes come before the assignment below, which by itself gives no promise to overwrite the
  // old text.
  WipeText(m.Passphrase);
  WipeText(m.RawKeyText);
  m.PendingFileBytes.Reset();
  m = KeyModalState{};
}

// Taking `st` by value keeps the new state apart from the one being reset, and Open is set here
// whatever the caller left in it.
void OpenKeyModal(Controller& c, KeyModalState st) {
  ResetKeyModal(c);
  st.Open = true;
  c.KeyModal = std::move(st);
}

std::optional<std::string> ValidatePrivateKeyCandidate(std::span<const std::uint8_t> data) {
  auto st = ssh::ValidatePrivateKeyCandidate(data);
  if (st) return std::nullopt;
  return st.error().Message();
}

core::Result<core::SecretBytes> ReadKeyFile(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  struct stat st {};
  // lstat describes a link itself, not its target, so a symbolic link fails the regular-file test
  // below.
  if (::lstat(path.c_str(), &st) != 0) return core::Fail("读取 " + name + " 失败: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return core::Fail("不支持导入文件夹 (" + name + ")，请拖入私钥文件");
  // The sign is tested before the cast to unsigned, where a negative size would turn into a huge
  // one.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || std::uintmax_t(st.st_size) > kMaxKeyFileBytes)
    return core::Fail(name + " 体积异常，不是有效的 SSH 私钥");
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail("读取 " + name + " 失败: " + std::strerror(errno));
  // Read at most one byte past the limit: the file may have grown meanwhile.
  core::SecretBytes out(std::size_t(kMaxKeyFileBytes) + 1);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
  // With the extra byte, a count of kMaxKeyFileBytes + 1 shows the file is over the limit.
  // Reaching end of file early sets failbit and eofbit but not badbit, so a short read is normal
  // here.
  const auto got = std::size_t(in.gcount());
  if (in.bad()) return core::Fail("读取 " + name + " 失败：读写错误");
  if (got == 0 || got > kMaxKeyFileBytes) return core::Fail(name + " 体积异常，不是有效的 SSH 私钥");
  out.resize(got);
  return out;
}

std::string KeyAlgorithmLabel(std::string_view publicLine) {
  // Without a space, find gives npos and the whole line is the type. "ssh-ed25519 AAAA" gives
  // "ssh-ed25519", hence the label "Ed25519".
  std::string_view type = publicLine.substr(0, publicLine.find(' '));
  if (type == "ssh-rsa") return "RSA";
  if (startsWith(type, "ecdsa-") || startsWith(type, "sk-ecdsa-")) return "ECDSA";
  if (type == "ssh-ed25519" || startsWith(type, "sk-ssh-ed25519")) return "Ed25519";
  if (type == "ssh-dss") return "DSA";
  return std::string(type);
}

std::vector<assetChoice> keyGroupChoices(const Controller& c, bool withAll) {
  std::vector<assetChoice> out;
  if (withAll) out.push_back({"*", "全部分组"});
  out.push_back({"", "未分组"});
  for (const auto& g : c.SSHKeyGroups) out.push_back({g.ID, g.Name});
  return out;
}

std::string keyGroupName(const Controller& c, std::string_view id) {
  if (!id.empty()) {
    for (const auto& g : c.SSHKeyGroups)
      if (g.ID == id) return g.Name;
  }
  return "未分组";
}

// An unknown id leaves both the selection and the group view as they are.
void selectManagedKey(Controller& c, std::string_view keyID) {
  for (std::size_t i = 0; i < c.SSHKeys.size(); i++) {
    if (c.SSHKeys[i].ID != keyID) continue;
    c.SelectedKey = int(i);
    if (c.KeyGroupView != "*") c.KeyGroupView = c.SSHKeys[i].GroupID;
    return;
  }
}

std::string keyGroupForNewKey(const Controller& c) {
  if (c.KeyGroupView == "*") return "";
  // The viewed id is looked up rather than returned directly, so an id that matches no group
  // leaves the new key ungrouped.
  for (const auto& g : c.SSHKeyGroups)
    if (g.ID == c.KeyGroupView) return g.ID;
  return "";
}

std::string importPrivateKeyInGroup(Controller& c, const std::string& name, const std::string& group,
                                    std::span<const std::uint8_t> key, std::span<const std::uint8_t> passphrase) {
  std::weak_ptr<Controller> weak = c.weak_from_this();
  if (auto msg = ValidatePrivateKeyCandidate(key)) {
    PostTo(weak, [m = *msg](Controller& c) { failImport(c, m, m); });
    return "";
  }
  auto parsed = ssh::ParsePrivateKeyAny(key, passphrase);
  if (!parsed && parsed.error().Is(ssh::ErrKeyPassphraseRequired())) {
    // The callback may run after this call has returned and the caller has wiped its bytes, so it
    // needs its own copy. std::function requires a copyable callable; through the shared pointer
    // its copies refer to one secret buffer.
    auto copy = std::make_shared<core::SecretBytes>(key);
    PostTo(weak, [copy, name, group](Controller& c) {
      KeyModalState st;
      st.ModeIdx = 1;
      st.Name = name;
      st.GroupID = group;
      st.PendingFileBytes = std::move(*copy);
      st.ErrorMsg = "请输入私钥解密口令";
      OpenKeyModal(c, std::move(st));
    });
    return "";
  }
  if (!parsed) {
    const std::string msg = parsed.error().Message();
    PostTo(weak, [msg](Controller& c) { failImport(c, msg, "导入失败: " + msg); });
    return "";
  }
  core::SSHKeyRecord rec;
  rec.Name = name;
  rec.GroupID = group;
  rec.Algorithm = KeyAlgorithmLabel(parsed->publicLine);
  rec.Bits = parsed->bits;
  rec.FingerprintSHA256 = parsed->fingerprint;
  rec.PublicKey = parsed->publicLine;
  if (!c.Store) return "";
  // The store gets the bytes as they came in plus the passphrase; the parsed key only supplies the
  // record's descriptive fields.
  auto stored = c.Store->CreateSSHKey(core::Context::Background(), c.Vault.get(), key, rec, passphrase);
  if (!stored) {
    const std::string msg = "保存私钥失败：" + vault::SanitizeLogText(stored.error().Message());
    PostTo(weak, [msg](Controller& c) { failImport(c, msg, msg); });
    return "";
  }
  const std::string id = stored->ID, label = rec.Algorithm;
  PostTo(weak, [key = *stored, name, label](Controller& c) {
    ResetKeyModal(c);
    // PutKey comes first because selectManagedKey looks the id up among the Controller's keys.
    c.PutKey(key);
    selectManagedKey(c, key.ID);
    c.KeyDropStatus = "已导入密钥：" + name + " (" + label + ")";
    c.KeyDropIsError = false;
    c.PushToast(ToastKind::Success, c.KeyDropStatus);
  });
  return id;
}

}  // namespace workspace
