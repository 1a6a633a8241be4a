#include "internal/ui/workspace/keydrop.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/vault/vault.h"
#include "tests/support/controller_fixture.h"

namespace workspace {
namespace {

// The source tree (set by the test main, also for a binary run by hand).
std::filesystem::path sourceDir() {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  return src ? std::filesystem::path(src) : std::filesystem::path(".");
}

namespace fs = std::filesystem;

fs::path keyFixture(const std::string& name) { return sourceDir() / "internal" / "ssh" / "testdata" / name; }

struct KeyDrop : ::testing::Test {
  testsupport::TempDir dir;
  testsupport::PostQueue posts;
  std::shared_ptr<Controller> c;
  fs::path drops;

  void SetUp() override {
    c = testsupport::NewTestController(dir, &posts);
    ASSERT_TRUE(c);
    drops = dir.path() / "drops";
    fs::create_directories(drops);
  }
  void TearDown() override {
    if (c) c->Close();
  }
  std::string copy(const std::string& fixture, const std::string& as) {
    fs::copy_file(keyFixture(fixture), drops / as);
    return (drops / as).string();
  }
  std::string write(const std::string& as, const std::string& bytes) {
    std::ofstream(drops / as, std::ios::binary) << bytes;
    return (drops / as).string();
  }
  void run(const std::vector<std::string>& paths) {
    HandleDroppedKeyFiles(*c, paths);
    ASSERT_TRUE(testsupport::PumpUntil(c->UI, [&] { return !c->ImportingKeyBusy; }));
    // The key list is read again in the background.
    c->Tasks.Wait();
    c->UI.Drain();
  }
  std::vector<std::string> toasts(ToastKind kind) {
    std::vector<std::string> out;
    for (auto it = c->Toasts.rbegin(); it != c->Toasts.rend(); ++it)
      if (it->Kind == kind) out.push_back(it->Text);
    return out;
  }
};

TEST(KeyDropNames, FileNameWithoutExtension) {
  EXPECT_EQ(keyNameFromFile("work.pem"), "work");
  EXPECT_EQ(keyNameFromFile(".pem"), ".pem");
  EXPECT_EQ(keyNameFromFile("id_ed25519"), "id_ed25519");
  EXPECT_EQ(keyNameFromFile("a.b.ppk"), "a.b");
}

TEST_F(KeyDrop, GoodBadGoodImportsBothAndReportsTheFailure) {
  run({copy("ed25519_openssh", "work.pem"), write("notes.txt", "hello"), copy("rsa2048_pem", "db")});
  ASSERT_EQ(c->SSHKeys.size(), 2u);
  EXPECT_EQ(toasts(ToastKind::Success), std::vector<std::string>{"已导入密钥：work (Ed25519)、db (RSA)"});
  EXPECT_EQ(toasts(ToastKind::Error),
            std::vector<std::string>{"notes.txt：不支持的文件格式：仅支持 OpenSSH、PEM 或 PuTTY .ppk 私钥"});
  EXPECT_TRUE(c->KeyDropIsError);
  EXPECT_EQ(c->KeyDropStatus, "notes.txt：不支持的文件格式：仅支持 OpenSSH、PEM 或 PuTTY .ppk 私钥");
  EXPECT_EQ(c->SSHKeys[std::size_t(c->SelectedKey)].Name, "db");
  EXPECT_EQ(c->KeyGroupView, "*");
  for (const auto& k : c->SSHKeys) EXPECT_TRUE(k.GroupID.empty());
}

TEST_F(KeyDrop, FileChecksBeforeReading) {
  ASSERT_EQ(::mkfifo((drops / "pipe").c_str(), 0600), 0);  // reading it would block
  fs::create_directories(drops / "folder");
  std::string big = write("big.pem", "-----BEGIN OPENSSH PRIVATE KEY-----" + std::string(300 * 1024, 'A'));
  struct Case {
    std::string path, want;
  } cases[] = {
      {(drops / "pipe").string(), "pipe 不是普通文件，请拖入私钥文件"},
      {(drops / "folder").string(), "不支持导入文件夹 (folder)，请拖入私钥文件"},
      {big, "big.pem 体积异常，不是有效的 SSH 私钥"},
      {write("empty", ""), "empty 体积异常，不是有效的 SSH 私钥"},
      {write("blank", "  \n\n "), "blank：密钥文件为空"},
      {copy("ed25519_openssh.pub", "id.pub"), "id.pub：检测到公钥文件 (.pub)，请拖入对应的私钥文件"},
      {(drops / "missing").string(), "读取 missing 失败: No such file or directory"},
  };
  for (const auto& tc : cases) {
    run({tc.path});
    EXPECT_EQ(c->KeyDropStatus, tc.want);
    EXPECT_TRUE(c->KeyDropIsError);
  }
  // Two bad files: only the second one's message is left.
  run({write("a.txt", "x"), copy("ed25519_openssh.pub", "b.pub")});
  EXPECT_EQ(c->KeyDropStatus, "b.pub：检测到公钥文件 (.pub)，请拖入对应的私钥文件");
  EXPECT_TRUE(c->SSHKeys.empty());
}

TEST_F(KeyDrop, PassphraseKeyInTheMiddleEndsTheBatch) {
  std::string handedName, handedGroup, handedBytes;
  c->Hooks.openKeyImport = [&](const std::string& name, const std::string& group, core::SecretBytes bytes) {
    handedName = name;
    handedGroup = group;
    handedBytes = std::string(bytes.view());
  };
  auto g = c->Store->SaveSSHKeyGroup(core::Context::Background(), "", "生产");
  ASSERT_TRUE(g);
  c->LoadCatalogNow(core::Context::Background());
  c->KeyGroupView = g->ID;
  run({write("bad.txt", "nope"), copy("ed25519_openssh", "first"), copy("ed25519_openssh_enc", "locked.key"),
       copy("rsa2048_pem", "after.pem"), write("later.txt", "nope")});
  ASSERT_EQ(c->SSHKeys.size(), 1u);
  EXPECT_EQ(c->SSHKeys[0].Name, "first");
  EXPECT_EQ(c->SSHKeys[0].GroupID, g->ID);
  EXPECT_EQ(c->SelectedKey, 0);
  EXPECT_EQ(c->KeyGroupView, g->ID);
  EXPECT_EQ(handedName, "locked");
  EXPECT_EQ(handedGroup, g->ID);
  EXPECT_EQ(handedBytes, testsupport::ReadFile(keyFixture("ed25519_openssh_enc")));
  EXPECT_FALSE(c->KeyDropIsError);
  EXPECT_EQ(c->KeyDropStatus, "检测到受口令保护的私钥，请输入解密口令");
  EXPECT_EQ(toasts(ToastKind::Error),
            std::vector<std::string>{"bad.txt：不支持的文件格式：仅支持 OpenSSH、PEM 或 PuTTY .ppk 私钥"});
  EXPECT_EQ(toasts(ToastKind::Info), std::vector<std::string>{"其余 2 个文件未导入"});
}

TEST_F(KeyDrop, LockedVaultReadsNothingAndBusyDropsAreIgnored) {
  c->Vault->Lock();
  HandleDroppedKeyFiles(*c, {copy("ed25519_openssh", "k")});
  EXPECT_FALSE(c->ImportingKeyBusy);
  EXPECT_TRUE(c->KeyDropIsError);
  EXPECT_EQ(c->KeyDropStatus, "请先解锁凭据保险箱后再导入密钥");
  EXPECT_EQ(toasts(ToastKind::Error), std::vector<std::string>{"请先解锁凭据保险箱后再导入密钥"});

  c->ImportingKeyBusy = true;
  c->KeyDropStatus.clear();
  HandleDroppedKeyFiles(*c, {(drops / "k").string()});
  EXPECT_TRUE(c->KeyDropStatus.empty());
}

}  // namespace
}  // namespace workspace
