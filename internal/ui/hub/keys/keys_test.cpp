#include "internal/ui/hub/keys/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/core/encoding.h"
#include "internal/platform/dataprotect.h"

#include "internal/storage/store.h"
#include "internal/vault/vault.h"
#include "tests/support/headless_ui.h"
#include "tests/support/tempdir.h"
#include "tests/support/ui_pump.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

fs::path testdata(const std::string& name) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  const fs::path root = src != nullptr
                            ? fs::path(src)
                            : fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path();
  return root / "internal" / "ssh" / "testdata" / name;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

core::Bytes bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

struct Fixture {
  testsupport::TempDir dir{"velmora-keys"};
  std::shared_ptr<Controller> c;

  Fixture() {
    auto r = NewController(core::Context::Background(), (dir.path() / "data").string());
    if (!r) throw std::runtime_error(r.error().Message());
    c = *r;
  }
  ~Fixture() { c->Close(); }
  bool pumpUntil(const std::function<bool()>& pred) { return testsupport::PumpUntil(c->UI, pred); }
  std::string lastToast() const { return c->Toasts.empty() ? "" : c->Toasts.front().Text; }
  bool hasToast(std::string_view text) const {
    for (const auto& t : c->Toasts)
      if (t.Text == text) return true;
    return false;
  }
  // Runs the dialog's action and waits until it has reported.
  void runDialog() {
    runKeyModalAction(*c);
    ASSERT_TRUE(pumpUntil([&] { return !c->KeyModal.Busy; }));
  }
  void openImport(const std::string& text, const std::string& pass, const std::string& name = "imported-key") {
    KeyModalState st;
    st.ModeIdx = 1;
    st.Name = name;
    st.RawKeyText = text;
    st.Passphrase = pass;
    OpenKeyModal(*c, std::move(st));
  }
  // Waits for a vault action.
  void waitVault() {
    ASSERT_TRUE(pumpUntil([&] { return !keysState(*c).VaultBusy; }));
  }
};

TEST(KeyFiles, CandidateChecksInTheirOrder) {
  struct Case {
    std::string data;
    const char* want;  // null: accepted
  };
  std::string nul = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  nul.push_back('\0');
  const std::vector<Case> cases = {
      {"", "密钥文件为空"},
      {" \n\t ", "密钥文件为空"},
      {std::string(262145, 'A'), "文件体积超过 256 KB，不是有效的 SSH 私钥"},
      {"  " + std::string(262144, 'A') + "\n\n", "不支持的文件格式：仅支持 OpenSSH、PEM 或 PuTTY .ppk 私钥"},
      {nul, "不支持二进制格式，请拖入 OpenSSH、PEM 或 PuTTY .ppk 私钥文件"},
      {readFile(testdata("ed25519_openssh.pub")), "检测到公钥文件 (.pub)，请拖入对应的私钥文件"},
      {readFile(testdata("ecdsa521_openssh.pub")), "检测到公钥文件 (.pub)，请拖入对应的私钥文件"},
      {readFile(testdata("rsa2048_pem.pub")), "检测到公钥文件 (.pub)，请拖入对应的私钥文件"},
      {readFile(testdata("ed25519_v3_none.ppk")), nullptr},
      {readFile(testdata("rsa2048_pem")), nullptr},
      {readFile(testdata("ecdsa256_pkcs8")), nullptr},
      {"\n" + readFile(testdata("ed25519_openssh")), nullptr},
      {"hello world", "不支持的文件格式：仅支持 OpenSSH、PEM 或 PuTTY .ppk 私钥"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.data.substr(0, 30));
    auto got = ValidatePrivateKeyCandidate(bytes(tc.data));
    if (tc.want == nullptr)
      EXPECT_FALSE(got.has_value()) << *got;
    else
      EXPECT_EQ(got.value_or("accepted"), tc.want);
  }
}

TEST(KeyFiles, ReadOnlyRegularFilesOfSaneSize) {
  testsupport::TempDir dir{"velmora-keyfiles"};
  const fs::path ok = dir.path() / "id_ed25519", empty = dir.path() / "empty.key", big = dir.path() / "big.key";
  std::ofstream(ok) << readFile(testdata("ed25519_openssh"));
  std::ofstream(empty).close();
  {
    std::ofstream out(big);
    out << std::string(kMaxKeyFileBytes + 1, 'A');
  }
  const fs::path fifo = dir.path() / "pipe.key", link = dir.path() / "link.key", sub = dir.path() / "folder";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(ok, link);
  fs::create_directory(sub);

  auto r = ReadKeyFile(ok);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->view(), readFile(testdata("ed25519_openssh")));
  // A FIFO would block a reader forever; a link may point anywhere.
  for (const auto& p : {empty, big, fifo, link})
    EXPECT_EQ(ReadKeyFile(p).error().Message(), p.filename().string() + " 体积异常，不是有效的 SSH 私钥");
  EXPECT_EQ(ReadKeyFile(sub).error().Message(), "不支持导入文件夹 (folder)，请拖入私钥文件");
  EXPECT_TRUE(ReadKeyFile(dir.path() / "missing").error().Message().starts_with("读取 missing 失败: "));
}

TEST(KeyFiles, AlgorithmLabelsByType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ssh-rsa AAAA", "RSA"},
      {"ecdsa-sha2-nistp256 AAAA", "ECDSA"},
      {"sk-ecdsa-sha2-nistp256@openssh.com AAAA", "ECDSA"},
      {"ssh-ed25519 AAAA", "Ed25519"},
      {"sk-ssh-ed25519@openssh.com AAAA", "Ed25519"},
      {"ssh-dss AAAA", "DSA"},
      {"ssh-xmss@openssh.com AAAA", "ssh-xmss@openssh.com"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(KeyAlgorithmLabel(line), want) << line;
}

// Every supported file made by ssh-keygen and puttygen, imported through the
// dialog; protected ones first come back asking for their passphrase.
TEST(KeyDialog, ImportsOpenSSHPEMAndPuTTYFilesWithThePassphraseReAsk) {
  Fixture fx;
  auto& c = *fx.c;
  struct Case {
    const char* file;
    const char* pass;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"ed25519_openssh", "", "Ed25519"},
      {"ed25519_openssh_enc", "fixture-pass", "Ed25519"},
      {"rsa3072_openssh", "", "RSA"},
      {"rsa2048_pem", "", "RSA"},
      {"rsa2048_pem_enc", "fixture-pass", "RSA"},
      {"ecdsa256_pkcs8_enc", "fixture-pass", "ECDSA"},
      {"ecdsa384_openssh_enc", "fixture-pass", "ECDSA"},
      {"ecdsa256_v2_none.ppk", "", "ECDSA"},
      {"rsa2048_v2_enc.ppk", "fixture-pass", "RSA"},
      {"ed25519_v3_argon2id.ppk", "fixture-pass", "Ed25519"},
      {"ed25519_v3_none.ppk", "", "Ed25519"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    const std::string text = readFile(testdata(tc.file));
    fx.openImport(text, "", std::string("  ") + tc.file + " ");
    fx.runDialog();
    if (*tc.pass) {
      // Re-asked: pending bytes, an empty passphrase field, the hint.
      ASSERT_TRUE(c.KeyModal.Open);
      EXPECT_EQ(c.KeyModal.ModeIdx, 1);
      EXPECT_EQ(c.KeyModal.PendingFileBytes.view(), text);
      EXPECT_EQ(c.KeyModal.ErrorMsg, "请输入私钥解密口令");
      EXPECT_EQ(c.KeyModal.Passphrase, "");
      EXPECT_EQ(c.KeyModal.Name, tc.file);
      // A wrong passphrase keeps everything for a retry.
      c.KeyModal.Passphrase = "not-it";
      c.KeyModal.RawKeyText = "ignored while a file is pending";
      fx.runDialog();
      ASSERT_TRUE(c.KeyModal.Open);
      EXPECT_FALSE(c.KeyModal.PendingFileBytes.empty());
      EXPECT_TRUE(fx.lastToast().starts_with("导入失败: ")) << fx.lastToast();
      c.KeyModal.Passphrase = tc.pass;
      fx.runDialog();
    }
    ASSERT_FALSE(c.KeyModal.Open) << c.KeyModal.ErrorMsg;
    ASSERT_TRUE(fx.pumpUntil([&] { return !c.SSHKeys.empty() && c.SSHKeys[c.SelectedKey].Name == tc.file; }));
    const auto& k = c.SSHKeys[c.SelectedKey];
    EXPECT_EQ(k.Algorithm, tc.label);
    EXPECT_EQ(c.KeyDropStatus, std::string("已导入密钥：") + tc.file + " (" + tc.label + ")");
    EXPECT_EQ(fx.lastToast(), c.KeyDropStatus);
    // The stored private key is the file as given; the passphrase its own secret.
    auto priv = c.Store->GetSecret(core::Context::Background(), c.Vault.get(), k.PrivateKeySecretID,
                                   core::SecretKind::PrivateKey);
    ASSERT_TRUE(priv.has_value()) << priv.error().Message();
    EXPECT_EQ(priv->view(), text);
    if (*tc.pass) {
      auto pp = c.Store->GetSecret(core::Context::Background(), c.Vault.get(), k.PassphraseSecretID,
                                   core::SecretKind::KeyPassphrase);
      ASSERT_TRUE(pp.has_value()) << pp.error().Message();
      EXPECT_EQ(pp->view(), tc.pass);
    } else {
      EXPECT_EQ(k.PassphraseSecretID, "");
    }
  }
}

TEST(KeyDialog, RefusedInputKeepsTheDialogOpen) {
  Fixture fx;
  auto& c = *fx.c;
  fx.openImport(readFile(testdata("ed25519_openssh.pub")), "");
  fx.runDialog();
  EXPECT_TRUE(c.KeyModal.Open);
  EXPECT_EQ(c.KeyModal.ErrorMsg, "检测到公钥文件 (.pub)，请拖入对应的私钥文件");
  EXPECT_EQ(fx.lastToast(), c.KeyModal.ErrorMsg);
  // A locked vault refuses to store; nothing is written.
  c.Vault->Lock();
  c.KeyModal.RawKeyText = readFile(testdata("ed25519_openssh"));
  fx.runDialog();
  EXPECT_TRUE(c.KeyModal.Open);
  EXPECT_TRUE(c.KeyModal.ErrorMsg.starts_with("保存私钥失败：")) << c.KeyModal.ErrorMsg;
  auto keys = c.Store->ListSSHKeys(core::Context::Background());
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());
}

TEST(KeyDialog, GeneratesIntoTheViewedGroupWithTheBlankNameDefault) {
  Fixture fx;
  auto& c = *fx.c;
  auto g = c.Store->SaveSSHKeyGroup(core::Context::Background(), "", "生产");
  ASSERT_TRUE(g.has_value());
  c.LoadCatalogNow(core::Context::Background());
  c.KeyGroupView = g->ID;
  KeyModalState st;
  st.Name = "   ";
  st.GroupID = keyGroupForNewKey(c);
  st.AlgoIdx = 7;  // above 2: RSA 4096
  OpenKeyModal(c, std::move(st));
  fx.runDialog();
  ASSERT_FALSE(c.KeyModal.Open) << c.KeyModal.ErrorMsg;
  ASSERT_EQ(c.SSHKeys.size(), 1u);
  const auto& k = c.SSHKeys[0];
  EXPECT_EQ(k.Name, "velmora-key");
  EXPECT_EQ(k.GroupID, g->ID);
  EXPECT_EQ(k.Algorithm, "RSA");
  EXPECT_EQ(k.Bits, 4096);
  EXPECT_TRUE(k.PublicKey.starts_with("ssh-rsa ") && k.PublicKey.ends_with(" velmora-key")) << k.PublicKey;
  EXPECT_EQ(k.PassphraseSecretID, "");
  EXPECT_EQ(fx.lastToast(), "已生成密钥：velmora-key");
  EXPECT_EQ(c.KeyGroupView, g->ID);
  // A closed dialog keeps nothing that was typed.
  KeyModalState again;
  again.Passphrase = "typed";
  again.RawKeyText = "typed";
  OpenKeyModal(c, std::move(again));
  c.KeyModal.Open = false;
  ResetKeyModal(c);
  EXPECT_EQ(c.KeyModal.Passphrase, "");
  EXPECT_EQ(c.KeyModal.RawKeyText, "");
}

TEST(KeyGroups, SaveRenameRemoveAndMoveTexts) {
  Fixture fx;
  auto& c = *fx.c;
  auto& st = keysState(c);
  EXPECT_EQ(keyGroupName(c, ""), "未分组");
  openKeyGroupCreate(c);
  st.KeyGroupEdit.Name = "  ";
  saveKeyGroup(c);
  EXPECT_EQ(st.KeyGroupEdit.Err, "请输入分组名称");
  st.KeyGroupEdit.Name = " Prod ";
  saveKeyGroup(c);
  ASSERT_TRUE(fx.pumpUntil([&] { return !st.KeyGroupEdit.Busy; }));
  EXPECT_FALSE(st.KeyGroupEdit.Open);
  EXPECT_EQ(fx.lastToast(), "已更新密钥分组");
  ASSERT_EQ(c.SSHKeyGroups.size(), 1u);
  const std::string prod = c.SSHKeyGroups[0].ID;
  EXPECT_EQ(c.SSHKeyGroups[0].Name, "Prod");
  EXPECT_EQ(c.KeyGroupView, prod);
  EXPECT_EQ(keyGroupForNewKey(c), prod);

  openKeyGroupCreate(c);
  st.KeyGroupEdit.Name = "PROD";
  saveKeyGroup(c);
  EXPECT_EQ(st.KeyGroupEdit.Err, "已有同名分组");
  EXPECT_FALSE(st.KeyGroupEdit.Busy);
  // Renaming a group to its own name in another case is fine.
  openKeyGroupRename(c);
  EXPECT_EQ(st.KeyGroupEdit.Name, "Prod");
  st.KeyGroupEdit.Name = "PROD";
  saveKeyGroup(c);
  ASSERT_TRUE(fx.pumpUntil([&] { return !st.KeyGroupEdit.Busy; }));
  EXPECT_EQ(keyGroupName(c, prod), "PROD");

  // Move a key there and back.
  KeyModalState gen;
  gen.Name = "k1";
  OpenKeyModal(c, std::move(gen));
  fx.runDialog();
  ASSERT_EQ(c.SSHKeys.size(), 1u);
  openKeyGroupMove(c, c.SSHKeys[0]);
  st.KeyGroupMove.GroupID = prod;
  saveKeyGroupMove(c);
  ASSERT_TRUE(fx.pumpUntil([&] { return !st.KeyGroupMove.Busy; }));
  EXPECT_EQ(fx.lastToast(), "已移到「PROD」");
  EXPECT_EQ(c.SSHKeys[0].GroupID, prod);
  openKeyGroupMove(c, c.SSHKeys[0]);
  st.KeyGroupMove.GroupID = "";
  saveKeyGroupMove(c);
  ASSERT_TRUE(fx.pumpUntil([&] { return !st.KeyGroupMove.Busy; }));
  EXPECT_EQ(fx.lastToast(), "已移到「未分组」");
  EXPECT_EQ(c.KeyGroupView, "");  // the view follows the key

  // Removing the group leaves its keys ungrouped.
  c.KeyGroupView = prod;
  openKeyGroupMove(c, c.SSHKeys[0]);
  st.KeyGroupMove.GroupID = prod;
  saveKeyGroupMove(c);
  ASSERT_TRUE(fx.pumpUntil([&] { return !st.KeyGroupMove.Busy; }));
  // The removal is a question answered from the keyboard: Enter answers
  // "取消" until Tab moves the focus to "删除分组".
  testsupport::HeadlessUI ui;
  const auto pal = c.workspacePalette(true);
  auto draw = [&](Frame& f) { renderKeyGroupModals(c, f, pal); };
  openKeyGroupRemove(c);
  EXPECT_TRUE(st.KeyGroupEdit.Removing);
  ui.Frames(2, draw);
  ASSERT_NE(ui.registry.Find("key-group-cancel"), nullptr);
  EXPECT_TRUE(ui.registry.Find("key-group-cancel")->Focused);
  ui.Press(ImGuiKey_Enter, draw);
  EXPECT_FALSE(st.KeyGroupEdit.Open);
  EXPECT_FALSE(st.KeyGroupEdit.Busy);
  EXPECT_EQ(c.SSHKeyGroups.size(), 1u);
  openKeyGroupRemove(c);
  ui.Frames(2, draw);
  ui.Press(ImGuiKey_Tab, draw);
  ui.Frame(draw);
  EXPECT_TRUE(ui.registry.Find("key-group-save")->Focused);
  ui.Press(ImGuiKey_Enter, draw);
  ASSERT_TRUE(fx.pumpUntil([&] { return !st.KeyGroupEdit.Busy; }));
  EXPECT_EQ(c.KeyGroupView, "");
  EXPECT_TRUE(c.SSHKeyGroups.empty());
  ASSERT_EQ(c.SSHKeys.size(), 1u);
  EXPECT_EQ(c.SSHKeys[0].GroupID, "");

  // A key removed meanwhile.
  openKeyGroupMove(c, c.SSHKeys[0]);
  ASSERT_TRUE(c.Store->DeleteSSHKey(core::Context::Background(), c.SSHKeys[0].ID));
  saveKeyGroupMove(c);
  ASSERT_TRUE(fx.pumpUntil([&] { return !st.KeyGroupMove.Busy; }));
  EXPECT_TRUE(st.KeyGroupMove.Open);
  EXPECT_EQ(st.KeyGroupMove.Err, "密钥已移除");
}

TEST(KeysPage, SelectionFollowsTheViewAndReferencedKeysStay) {
  Fixture fx;
  auto& c = *fx.c;
  core::SSHKeyRecord a, b;
  a.ID = "ka";
  a.Name = "a";
  a.GroupID = "g1";
  b.ID = "kb";
  b.Name = "b";
  c.SSHKeys = {a, b};
  c.SelectedKey = 0;
  c.KeyGroupView = "";
  fixKeySelection(c);
  EXPECT_EQ(c.SelectedKey, 1);
  c.KeyGroupView = "g-missing";
  EXPECT_TRUE(visibleKeyIndexes(c).empty());
  c.KeyGroupView = "*";
  EXPECT_EQ(visibleKeyIndexes(c).size(), 2u);
  c.SelectedKey = 9;
  fixKeySelection(c);
  EXPECT_EQ(c.SelectedKey, 0);

  c.KeyRefCounts["ka"] = {"web-01", "db-01", "cache"};
  deleteManagedKey(c, a);
  EXPECT_EQ(fx.lastToast(), "正被 web-01 等 3 台主机引用，无法删除");
  EXPECT_EQ(c.SSHKeys.size(), 2u);

  EXPECT_EQ(idleChoiceIndex(900), 2);
  EXPECT_EQ(idleChoiceIndex(600), 0);
}

TEST(KeysPage, KnownHostRemoval) {
  Fixture fx;
  auto& c = *fx.c;
  ASSERT_TRUE(c.Store->UpsertKnownHost(core::Context::Background(),
                                       core::KnownHostRecord{"10.0.0.5:22", "ssh-ed25519", "SHA256:x", "AAAA", 1, 1}));
  c.LoadCatalogNow(core::Context::Background());
  ASSERT_EQ(c.KnownHosts.size(), 1u);
  removeKnownHost(c, "10.0.0.5:22");
  ASSERT_TRUE(fx.pumpUntil([&] { return c.KnownHosts.empty(); }));
  EXPECT_EQ(fx.lastToast(), "已移除指纹记录");
}

TEST(VaultActions, PasswordModeAndBackWithTheChecks) {
  Fixture fx;
  auto& c = *fx.c;
  auto& st = keysState(c);
  const fs::path deviceKey = fs::path(c.DataDir) / vault::kDeviceKeyFile;
  ASSERT_EQ(c.VaultCfg.Mode, "device");
  ASSERT_TRUE(fs::exists(deviceKey));
  c.VaultCfg.LockTimeoutSec = 0;

  // The two entries must match; nothing starts otherwise.
  st.VaultNewPassInput = "correct horse";
  st.VaultNewPassConfirm = "correct hose";
  switchVaultMode(c, "password");
  EXPECT_FALSE(st.VaultBusy);
  EXPECT_EQ(c.VaultErrorMsg, "两次输入的主密码不一致");
  EXPECT_TRUE(fs::exists(deviceKey));
  // An empty password is the vault's own refusal.
  st.VaultNewPassInput.clear();
  st.VaultNewPassConfirm.clear();
  switchVaultMode(c, "password");
  fx.waitVault();
  EXPECT_EQ(c.VaultErrorMsg, "主密码不能为空");
  EXPECT_EQ(c.VaultCfg.Mode, "device");

  st.VaultNewPassInput = st.VaultNewPassConfirm = "correct horse";
  switchVaultMode(c, "password");
  switchVaultMode(c, "password");  // a second click while busy changes nothing
  const auto loading = std::count_if(c.Toasts.begin(), c.Toasts.end(),
                                     [](const ToastNotice& t) { return t.Text == "正在更新保险箱保护…"; });
  EXPECT_EQ(loading, 1);
  fx.waitVault();
  EXPECT_EQ(c.VaultErrorMsg, "");
  EXPECT_EQ(c.VaultCfg.Mode, "password");
  EXPECT_FALSE(fs::exists(deviceKey));
  EXPECT_EQ(st.VaultNewPassInput, "");
  EXPECT_EQ(st.VaultNewPassConfirm, "");
  EXPECT_TRUE(fx.hasToast("已更新保险箱保护"));
  auto stored = c.Store->LoadVaultMeta(core::Context::Background());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->Mode, "password");

  // Back to the device key: the current password is checked first.
  st.VaultCurPassInput = "wrong";
  switchVaultMode(c, "device");
  fx.waitVault();
  EXPECT_EQ(c.VaultErrorMsg, "vault: 主密码错误或密文已损坏");
  EXPECT_EQ(c.VaultCfg.Mode, "password");
  EXPECT_FALSE(fs::exists(deviceKey));
  EXPECT_EQ(st.VaultCurPassInput, "wrong");  // kept for a retry
  EXPECT_FALSE(c.Vault->IsLocked());

  st.VaultCurPassInput = "correct horse";
  switchVaultMode(c, "device");
  fx.waitVault();
  EXPECT_EQ(c.VaultErrorMsg, "");
  EXPECT_EQ(c.VaultCfg.Mode, "device");
  EXPECT_EQ(c.VaultCfg.LockTimeoutSec, 0);
  EXPECT_TRUE(fs::exists(deviceKey));
  EXPECT_EQ(st.VaultCurPassInput, "");

  // Unlock in device mode ignores the password field.
  c.Vault->Lock();
  st.VaultPassInput = "anything";
  unlockVault(c);
  fx.waitVault();
  EXPECT_FALSE(c.Vault->IsLocked()) << c.VaultErrorMsg;
  EXPECT_TRUE(fx.hasToast("保险箱已解锁"));
}

TEST(VaultActions, IdleLockWithAnInjectedClockAndSecretsWiped) {
  Fixture fx;
  auto& c = *fx.c;
  auto& st = keysState(c);
  InstallKeys(c);
  st.VaultNewPassInput = st.VaultNewPassConfirm = "pw-of-the-vault";
  switchVaultMode(c, "password");
  fx.waitVault();
  ASSERT_EQ(c.VaultCfg.Mode, "password");

  saveVaultIdleTimeout(c, 300);
  fx.waitVault();
  EXPECT_EQ(c.VaultCfg.LockTimeoutSec, 300);
  EXPECT_TRUE(fx.hasToast("已保存闲置锁定"));
  const auto before = c.Toasts.size();
  saveVaultIdleTimeout(c, 300);  // the stored value: nothing happens
  EXPECT_FALSE(st.VaultBusy);
  EXPECT_EQ(c.Toasts.size(), before);
  auto stored = c.Store->LoadVaultMeta(core::Context::Background());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->LockTimeoutSec, 300);

  auto fake = std::make_shared<std::atomic<std::int64_t>>(1000);
  c.Vault->SetClock([fake] { return vault::EnvelopeVault::TimePoint(std::chrono::seconds(fake->load())); });
  const auto idle = std::chrono::seconds(c.VaultCfg.LockTimeoutSec);
  *fake += 299;
  EXPECT_FALSE(c.Vault->CheckIdleTimeout(idle));
  EXPECT_FALSE(c.Vault->IsLocked());

  // Typed secrets are wiped once the vault locks.
  testsupport::HeadlessUI ui;
  const auto pal = c.workspacePalette(true);
  auto slot = c.Hooks.modalSlots[ModalSlot::KeyGroups];
  ui.Frame([&](Frame& f) { slot(f, pal); });
  c.KeyModal.Open = true;
  c.KeyModal.Passphrase = "typed-pass";
  st.VaultCurPassInput = "typed";
  const int genBefore = st.secretGen;
  *fake += 2;
  c.Vault->CheckIdleTimeout(idle);
  EXPECT_TRUE(c.Vault->IsLocked());
  ui.Frame([&](Frame& f) { slot(f, pal); });
  EXPECT_EQ(c.KeyModal.Passphrase, "");
  EXPECT_FALSE(c.KeyModal.Open);
  EXPECT_EQ(st.VaultCurPassInput, "");
  EXPECT_GT(st.secretGen, genBefore);

  // A wrong password keeps the typed text and the lock.
  st.VaultPassInput = "nope";
  unlockVault(c);
  fx.waitVault();
  EXPECT_TRUE(c.Vault->IsLocked());
  EXPECT_EQ(st.VaultPassInput, "nope");
  EXPECT_EQ(c.VaultErrorMsg, "vault: 主密码错误或密文已损坏");
  st.VaultPassInput = "pw-of-the-vault";
  unlockVault(c);
  fx.waitVault();
  EXPECT_FALSE(c.Vault->IsLocked()) << c.VaultErrorMsg;
  EXPECT_EQ(st.VaultPassInput, "");
}

TEST(KeysPage, LockedCardByMode) {
  Fixture fx;
  auto& c = *fx.c;
  InstallKeys(c);
  c.Vault->Lock();
  testsupport::HeadlessUI ui(1200, 800);
  const auto pal = c.workspacePalette(true);
  ui.Frame([&](Frame& f) { renderVaultKeysIsland(c, f, pal, ImVec2(0, 0), ImVec2(1200, 800)); });
  EXPECT_NE(ui.registry.Find("vault-do-unlock"), nullptr);
  for (const auto& e : ui.registry.Elements) EXPECT_FALSE(e.Key.starts_with("vault-unlock-pw")) << e.Key;
  EXPECT_EQ(ui.registry.Find("key-gen-open"), nullptr);
  c.VaultCfg.Mode = "password";
  ui.Frame([&](Frame& f) { renderVaultKeysIsland(c, f, pal, ImVec2(0, 0), ImVec2(1200, 800)); });
  EXPECT_NE(ui.registry.Find("vault-do-unlock"), nullptr);
}

TEST(KeysPage, DeviceProtectionNamesWhatKeepsTheKeyHere) {
  Fixture fx;
  ASSERT_EQ(fx.c->VaultCfg.Mode, vault::ModeDevice);
  EXPECT_EQ(deviceKeyKeeperText(*fx.c), "本机设备密钥");  // read in the background
  ASSERT_TRUE(fx.pumpUntil([&] { return keysState(*fx.c).deviceKeyKeeper != 0; }));
  const std::string blob = readFile(fx.dir.path() / "data" / std::string(vault::kDeviceKeyFile));
  const auto kind = platform::ProtectionOf(core::AsBytes(blob));
  ASSERT_TRUE(kind);
  EXPECT_EQ(deviceKeyKeeperText(*fx.c), *kind == platform::Protection::SecretService ? "系统密钥环 (Secret Service)"
                                                                                      : "本机密钥文件 (仅 0600 权限)");
  EXPECT_EQ(deviceKeyKeeperText(*fx.c).find("DPAPI"), std::string::npos);
}

}  // namespace
}  // namespace workspace
