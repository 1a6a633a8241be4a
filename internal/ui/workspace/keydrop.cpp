/*
 * Imports private-key files into the key store on a background task and reports through the
 * Controller's status line and toasts. Each file is read under a size limit, checked, parsed
 * without a passphrase and stored; a bad file is noted and passed over, while a
 * passphrase-protected one ends the batch and goes to the openKeyImport hook. The task itself
 * leaves the Controller's fields alone: it posts closures to the UI, and ImportingKeyBusy keeps a
 * second batch out until one of them clears it.
 */
#include "internal/ui/workspace/keydrop.h"

#include "internal/ui/workspace/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "internal/core/secret.h"
#include "internal/ssh/keyfile.h"
#include "internal/ssh/keys.h"
#include "internal/storage/store.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

std::string errText(const core::Error& e) { return vault::SanitizeLogText(e.Message()); }
std::string errnoText(int err) { return vault::SanitizeLogText(std::strerror(err)); }

// Reads a regular key file of at most the key size limit. The file is
// checked with lstat before it is opened and again on the open descriptor,
// so a FIFO, a device or a file that grew is refused without reading it.
// On failure `msg` holds the user's message.
std::optional<core::SecretBytes> readKeyFile(const std::string& path, const std::string& name, std::string& msg) {
  // lstat does not follow a symbolic link, so a link fails the regular-file test below even when
  // it points at a key.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    msg = "读取 " + name + " 失败: " + errnoText(errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    msg = "不支持导入文件夹 (" + name + ")，请拖入私钥文件";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    msg = name + " 不是普通文件，请拖入私钥文件";
    return std::nullopt;
  }
  if (st.st_size <= 0 || std::uint64_t(st.st_size) > ssh::kMaxPrivateKeyFileBytes) {
    msg = name + " 体积异常，不是有效的 SSH 私钥";
    return std::nullopt;
  }
  // The path may have changed since lstat: O_NOFOLLOW refuses a link put there meanwhile, and
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    msg = "读取 " + name + " 失败: " + errnoText(errno);
    return std::nullopt;
  }
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_size <= 0 ||
      std::uint64_t(fst.st_size) > ssh::kMaxPrivateKeyFileBytes) {
    ::close(fd);
    msg = name + " 体积异常，不是有效的 SSH 私钥";
    return std::nullopt;
  }
  // The one byte beyond the limit reveals a file that grew after fstat: filling it makes `got`
  // exceed the limit, and the file is refused instead of being cut short.
  core::SecretBytes buf(ssh::kMaxPrivateKeyFileBytes + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      msg = "读取 " + name + " 失败: " + errnoText(err);
      return std::nullopt;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  if (got == 0 || got > ssh::kMaxPrivateKeyFileBytes) {
    msg = name + " 体积异常，不是有效的 SSH 私钥";
    return std::nullopt;
  }
  buf.resize(got);
  return buf;
}

std::string algorithmLabel(const std::string& publicLine) {
  if (publicLine.starts_with("ssh-rsa")) return "RSA";
  if (publicLine.starts_with("ecdsa-")) return "ECDSA";
  return "Ed25519";
}

// Several keys came in: the lists are read again in the background and the
// last key is selected once they are installed.
void reloadAndSelect(Controller& c, const std::string& keyID) {
  c.ReloadCatalog([weak = c.weak_from_this(), keyID](const std::optional<core::Error>& err) {
    auto self = weak.lock();
    if (!self) return;
    // Selection runs even when the reload reported an error; the error only adds a toast.
    selectManagedKey(*self, keyID);
    if (err) self->PushToast(ToastKind::Error, "列表刷新失败：" + vault::SanitizeLogText(err->Message()));
  });
}

}  // namespace

// Drops only the last extension: "id_rsa.pem" gives "id_rsa" and "a.b.key" gives "a.b". For ".pem"
// nothing would remain, so the whole name is kept.
std::string keyNameFromFile(const std::string& fileName) {
  auto dot = fileName.rfind('.');
  std::string stem = dot == std::string::npos ? fileName : fileName.substr(0, dot);
  return stem.empty() ? fileName : stem;
}

void HandleDroppedKeyFiles(Controller& c, const std::vector<std::string>& paths) {
  if (paths.empty() || c.ImportingKeyBusy) return;
  if (c.Vault) c.Vault->TouchActivity();
  if (!c.Vault || c.Vault->IsLocked() || !c.Store) {
    c.KeyDropIsError = true;
    c.KeyDropStatus = "请先解锁凭据保险箱后再导入密钥";
    c.PushToast(ToastKind::Error, c.KeyDropStatus);
    return;
  }
  c.ImportingKeyBusy = true;
  c.KeyDropIsError = false;
  c.KeyDropStatus = "正在校验并导入密钥...";
  // Fixed before the task starts, so the whole batch lands in one group even if the user moves to
  // another meanwhile.
  const std::string groupID = keyGroupForNewKey(c);
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // A bare pointer: the store must outlive the task, which holds the Controller only weakly. The
  // vault is kept alive by its shared pointer.
  storage::Store* store = c.Store.get();
  std::shared_ptr<vault::EnvelopeVault> vlt = c.Vault;
  bool started = c.Tasks.Go([weak, store, vlt, groupID, paths](const core::Context&) {
    // `failure` holds only the latest failure, and a later success does not clear it. `lastID` is
    // the newest key stored, the one selected at the end.
    std::string failure, lastID;
    std::vector<std::string> imported;
    // Closed is tested twice because the Controller can close between the posting and the moment
    // the closure runs.
    auto post = [&weak](std::function<void(Controller&)> fn) {
      auto self = weak.lock();
      if (!self || self->Closed()) return;
      self->PostUI([weak, fn = std::move(fn)] {
        auto c = weak.lock();
        if (c && !c->Closed()) fn(*c);
      });
    };
    for (std::size_t i = 0; i < paths.size(); i++) {
      const std::string name = std::filesystem::path(paths[i]).filename().string();
      auto bytes = readKeyFile(paths[i], name, failure);
      if (!bytes) continue;
      if (auto v = ssh::ValidatePrivateKeyCandidate(bytes->span()); !v) {
        failure = name + "：" + v.error().Message();
        continue;
      }
      const std::string keyName = keyNameFromFile(name);
      auto parsed = ssh::ParsePrivateKeyAny(bytes->span(), {});
      if (!parsed && core::Is(parsed.error(), ssh::ErrKeyPassphraseRequired())) {
        // The key dialog asks for the passphrase; the files after this one
        // are not processed, which the status line says.
        auto keyBytes = std::make_shared<core::SecretBytes>(bytes->Clone());
        bytes->Reset();
        // With five files and the protected one at index 1, 5 - 1 - 1 = 3 files are left out.
        const int skipped = int(paths.size() - i - 1);
        // The bytes sit behind a shared pointer because std::function needs a copyable closure; it
        // also lets this closure move them out, although its own captures are const.
        post([keyName, groupID, keyBytes, lastID, failure, skipped](Controller& c) {
          // Keys stored before the protected file stay imported, so the lists still need a reload.
          if (!lastID.empty()) reloadAndSelect(c, lastID);
          c.ImportingKeyBusy = false;
          c.KeyDropIsError = false;
          c.KeyDropStatus = "检测到受口令保护的私钥，请输入解密口令";
          if (!failure.empty()) c.PushToast(ToastKind::Error, failure);
          if (skipped > 0) c.PushToast(ToastKind::Info, "其余 " + std::to_string(skipped) + " 个文件未导入");
          if (c.Hooks.openKeyImport) c.Hooks.openKeyImport(keyName, groupID, std::move(*keyBytes));
        });
        return;
      }
      if (!parsed) {
        failure = "解析 " + name + " 失败: " + errText(parsed.error());
        bytes->Reset();
        continue;
      }
      core::SSHKeyRecord rec;
      rec.GroupID = groupID;
      rec.Name = keyName;
      rec.Algorithm = algorithmLabel(parsed->publicLine);
      rec.Bits = parsed->bits;
      rec.FingerprintSHA256 = parsed->fingerprint;
      rec.PublicKey = parsed->publicLine;
      // Runs under a background context, not the task's own, so cancelling the task group does not
      // cancel this write.
      auto stored = store->CreateSSHKey(core::Context::Background(), vlt.get(), bytes->span(), rec, {});
      bytes->Reset();
      if (!stored) {
        failure = "写入密钥库失败: " + errText(stored.error());
        continue;
      }
      imported.push_back(stored->Name + " (" + stored->Algorithm + ")");
      lastID = stored->ID;
    }
    post([imported, failure, lastID](Controller& c) {
      c.ImportingKeyBusy = false;
      if (!imported.empty()) {
        reloadAndSelect(c, lastID);
        std::string list;
        for (const auto& e : imported) list += (list.empty() ? "" : "、") + e;
        c.KeyDropStatus = "已导入密钥：" + list;
        c.KeyDropIsError = false;
        c.PushToast(ToastKind::Success, c.KeyDropStatus);
      }
      // Comes after the success branch on purpose: in a mixed batch both toasts appear, but the
      // status line ends on the failure.
      if (!failure.empty()) {
        c.KeyDropStatus = failure;
        c.KeyDropIsError = true;
        c.PushToast(ToastKind::Error, failure);
      }
    });
  });
  // When the task never started, no closure will clear the flag, and later drops would be ignored.
  if (!started) c.ImportingKeyBusy = false;
}

}  // namespace workspace
