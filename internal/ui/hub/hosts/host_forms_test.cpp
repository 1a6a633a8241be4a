#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/ui/hub/hosts/host_views.h"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

#include "tests/support/ui_pump.h"

#include "internal/storage/store.h"
#include "internal/vault/vault.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  testsupport::TempDir dir{"velmora-hosts"};
  std::shared_ptr<Controller> c;

  Fixture() {
    auto r = NewController(core::Context::Background(), (dir.path() / "data").string());
    if (!r) throw std::runtime_error(r.error().Message());
    c = *r;
  }
  ~Fixture() { c->Close(); }
  // Runs posted closures until `pred` holds.
  bool pumpUntil(const std::function<bool()>& pred) { return testsupport::PumpUntil(c->UI, pred); }
  HostFormState& form() { return hostsState(*c).HostForm; }
};

core::Connection host(std::string id, std::string name, std::string hostName, std::string user, std::string group,
                      std::vector<std::string> tags, bool fav, std::string folder) {
  core::Connection c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Host = std::move(hostName);
  c.Port = 22;
  c.Username = std::move(user);
  c.GroupName = std::move(group);
  if (!tags.empty()) c.Tags = std::move(tags);
  c.Favorite = fav;
  c.FolderID = std::move(folder);
  c.AuthType = "agent";
  return c;
}

TEST(HostDirectory, FiltersInTheirOrder) {
  Fixture fx;
  auto& c = *fx.c;
  c.Connections = {
      host("c0", "web-01", "192.0.2.1", "ops", "生产", {"prod"}, true, "fA"),
      host("c1", "db", "192.0.2.2", "Webmaster", "生产", {"Prod"}, false, "fA"),
      host("c2", "cache", "192.0.2.3", "root", "测试", {"web"}, true, "fB"),
      host("c3", "api", "192.0.2.4", "root", "WebTeam", {}, false, ""),
  };
  struct Case {
    const char* name;
    std::string home, folder, tag, query;
    bool favs;
    std::vector<int> want;
  } cases[] = {
      {"all hosts in catalogue order", "全部主机", "", "", "", false, {0, 1, 2, 3}},
      {"group exactly", "生产", "", "", "", false, {0, 1}},
      {"a folder overrides the group", "生产", "fB", "", "", false, {2}},
      {"favourites ignore the group", "测试", "", "", "", true, {0, 2}},
      {"favourites of a folder", "全部主机", "fA", "", "", true, {0}},
      {"tag is case-sensitive", "全部主机", "", "prod", "", false, {0}},
      {"query matches name, user, group and tags in any case", "全部主机", "", "", "  WEB ", false, {0, 1, 2, 3}},
      {"query on the address", "全部主机", "", "", "192.0.2.3", false, {2}},
      {"blank query filters nothing", "全部主机", "", "", "   ", false, {0, 1, 2, 3}},
      {"nothing passes", "全部主机", "", "", "nope", false, {}},
  };
  for (const auto& tc : cases) {
    c.HomeFilter = tc.home;
    c.ActiveFolderID = tc.folder;
    hostsState(c).ActiveTagFilter = tc.tag;
    hostsState(c).SearchQuery = tc.query;
    c.OnlyFavorites = tc.favs;
    EXPECT_EQ(visibleHostIndexes(c), tc.want) << tc.name;
  }
}

// The listing is kept between frames: it must follow every change of the
// host list and of the query, whichever way the query moves.
TEST(HostDirectory, ListingFollowsTheCatalogueAndTheQuery) {
  Fixture fx;
  auto& c = *fx.c;
  c.HomeFilter = "全部主机";
  c.PutConnection(host("a", "web-01", "192.0.2.1", "ops", "g", {}, false, ""));
  c.PutConnection(host("b", "web-02", "192.0.2.2", "ops", "g", {}, false, ""));
  c.PutConnection(host("c", "db-01", "192.0.2.3", "ops", "g", {}, false, ""));
  auto names = [&] {
    std::vector<std::string> out;
    for (int i : visibleHostIndexes(c)) out.push_back(c.Connections[std::size_t(i)].Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto& query = hostsState(c).SearchQuery;
  using V = std::vector<std::string>;
  EXPECT_EQ(names(), (V{"db-01", "web-01", "web-02"}));
  query = "web";
  EXPECT_EQ(names(), (V{"web-01", "web-02"}));
  query = "web-0";  // narrows: searched within the last result
  EXPECT_EQ(names(), (V{"web-01", "web-02"}));
  // A host added, renamed or dropped shows at once under the same query.
  c.PutConnection(host("d", "web-03", "192.0.2.4", "ops", "g", {}, false, ""));
  EXPECT_EQ(names(), (V{"web-01", "web-02", "web-03"}));
  c.PutConnection(host("a", "api-01", "192.0.2.1", "ops", "g", {}, false, ""));
  EXPECT_EQ(names(), (V{"web-02", "web-03"}));
  c.DropConnection("b");
  EXPECT_EQ(names(), (V{"web-03"}));
  query = "web-03";
  EXPECT_EQ(names(), (V{"web-03"}));
  query = "01";  // neither narrows nor widens the last one
  EXPECT_EQ(names(), (V{"api-01", "db-01"}));
  query = "";  // widens back to everything
  EXPECT_EQ(names(), (V{"api-01", "db-01", "web-03"}));
  c.OnlyFavorites = true;
  EXPECT_EQ(names(), V{});
}

TEST(HostDirectory, StateTextsAndCells) {
  EXPECT_EQ(hostStateText(2, false), "已连接 · 2");
  EXPECT_EQ(hostStateText(1, true), "已连接");
  EXPECT_EQ(hostStateText(0, true), "连接中");
  EXPECT_EQ(hostStateText(0, false), "待连接");
  core::Connection conn;
  conn.AuthType = "password";
  conn.TOTPSecretID = "sec_1";
  EXPECT_EQ(hostAuthText(conn), "密码 · TOTP");
  conn.AuthType = "agent";
  conn.TOTPSecretID.clear();
  EXPECT_EQ(hostAuthText(conn), "SSH Agent");
  conn.AuthType = "other";
  EXPECT_EQ(hostAuthText(conn), "other");
  conn.Tags = std::vector<std::string>{"k8s", "db"};
  EXPECT_EQ(hostGroupText(conn), " · #k8s");
  conn.Host = "2001:db8::1";
  conn.Port = 2222;
  conn.Username = "ops";
  EXPECT_EQ(sshCommandLine(conn).value(), "ssh ops@2001:db8::1 -p 2222");
}

TEST(HostDirectory, SSHCommandQuotesHostileNamesAndRefusesOptions) {
  struct Case {
    const char *user, *host;
    int port;
    const char* want;  // null: refused
  } cases[] = {
      {"ops", "192.0.2.10", 22, "ssh ops@192.0.2.10 -p 22"},
      {"deploy_1", "web-01.example.test", 2222, "ssh deploy_1@web-01.example.test -p 2222"},
      {"", "db.example.test", 22, "ssh db.example.test -p 22"},
      {"a;b", "h", 22, "ssh 'a;b'@h -p 22"},
      {"u", "$(x)", 22, "ssh u@'$(x)' -p 22"},
      {"u", "a\nb", 22, "ssh u@'a\nb' -p 22"},
      {"o'k", "h", 22, "ssh 'o'\\''k'@h -p 22"},
      {"-oProxyCommand=x", "h", 22, nullptr},
      {"u", "-oProxyCommand=x", 22, nullptr},
  };
  for (auto k : cases) {
    core::Connection conn;
    conn.Username = k.user;
    conn.Host = k.host;
    conn.Port = k.port;
    auto got = sshCommandLine(conn);
    if (k.want) {
      ASSERT_TRUE(got) << k.user << "@" << k.host;
      EXPECT_EQ(*got, k.want);
    } else {
      EXPECT_FALSE(got) << *got;
    }
  }
}

TEST(HostEditor, OpeningValuesAndChoosers) {
  Fixture fx;
  auto& c = *fx.c;
  auto& f = fx.form();
  // No keys: password authentication; the key chooser opens the key dialog.
  c.ActiveFolderID = "fld_x";
  OpenNewHostModal(c);
  EXPECT_TRUE(c.HostModalOpen);
  EXPECT_EQ(f.Group, "默认分组");
  EXPECT_EQ(f.Port, "22");
  EXPECT_EQ(f.User, "root");
  EXPECT_TRUE(f.KeepAlive);
  EXPECT_EQ(f.FolderID, "fld_x");
  EXPECT_EQ(f.Auth, HostAuthChoice::Password);
  f.Auth = HostAuthChoice::Key;
  EXPECT_EQ(hostFormKeyLabel(c), "未选择密钥（点击创建或导入）");
  cycleHostFormKey(c);
  EXPECT_TRUE(c.KeyModal.Open);
  EXPECT_EQ(f.SelectedKeyID, "");

  // Keys: the first is preselected; cycling wraps; an unknown id picks the first.
  core::SSHKeyRecord k1, k2;
  k1.ID = "key_1";
  k1.Name = "ops";
  k1.Algorithm = "ed25519";
  k2.ID = "key_2";
  k2.Name = "ci";
  k2.Algorithm = "rsa";
  c.SSHKeys = {k1};
  f.SelectedKeyID = "key_gone";
  cycleHostFormKey(c);
  EXPECT_EQ(f.SelectedKeyID, "key_1");
  cycleHostFormKey(c);
  EXPECT_EQ(f.SelectedKeyID, "key_1");  // one key stays selected
  c.SSHKeys = {k1, k2};
  OpenNewHostModal(c);
  EXPECT_EQ(f.Auth, HostAuthChoice::Key);
  EXPECT_EQ(f.SelectedKeyID, "key_1");
  EXPECT_EQ(hostFormKeyLabel(c), "ops (ed25519)");
  cycleHostFormKey(c);
  cycleHostFormKey(c);
  EXPECT_EQ(f.SelectedKeyID, "key_1");

  // Proxies: none opens the proxy dialog with its defaults; two cycle through direct.
  cycleHostFormProxy(c);
  auto& pd = hostsState(c).ProxyModal;
  EXPECT_TRUE(pd.Open);
  EXPECT_EQ(pd.Name, "Local-SOCKS5");
  EXPECT_EQ(pd.ProtoIdx, 0);
  EXPECT_EQ(pd.Host, "127.0.0.1");
  EXPECT_EQ(pd.Port, "7890");
  core::ProxyConfig p1, p2;
  p1.ID = "prx_1";
  p1.Name = "corp";
  p1.Protocol = "socks5";
  p1.Host = "10.0.0.1";
  p1.Port = 1080;
  p2.ID = "prx_2";
  c.Proxies = {p1, p2};
  EXPECT_EQ(hostFormProxyLabel(c), "直连（无前置代理）");
  std::vector<std::string> seen;
  for (int i = 0; i < 4; i++) {
    cycleHostFormProxy(c);
    seen.push_back(f.ProxyID);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"prx_1", "prx_2", "", "prx_1"}));
  EXPECT_EQ(hostFormProxyLabel(c), "corp (socks5://10.0.0.1:1080)");

  // Editing: values from the record, secrets never loaded, placeholder keeps the stored password.
  core::Connection conn = host("conn_1", "web", "192.0.2.9", "ops", "g", {"a", "b"}, true, "fld_1");
  conn.AuthType = "password";
  conn.CredentialSecretID = "sec_pw";
  conn.JumpChain = std::vector<std::string>{"bastion", "ops@relay:22"};
  conn.KeepAliveSec = 0;
  conn.Port = 2200;
  c.Connections = {conn};
  f.PasswordInput = "typed-before";
  OpenEditHostModal(c, conn);
  EXPECT_EQ(f.EditingID, "conn_1");
  EXPECT_EQ(f.TagsInput, "a, b");
  EXPECT_EQ(f.JumpHost, "bastion,ops@relay:22");
  EXPECT_EQ(f.Port, "2200");
  EXPECT_EQ(f.Auth, HostAuthChoice::Password);
  EXPECT_FALSE(f.KeepAlive);
  EXPECT_TRUE(f.PasswordInput.empty());
  EXPECT_EQ(hostFormPasswordPlaceholder(c), "留空保留已保存密码");
  c.Connections[0].CredentialSecretID.clear();
  EXPECT_EQ(hostFormPasswordPlaceholder(c), "输入登录密码");

  // Reopening for a new host never shows what was typed before.
  f.PasswordInput = "typed";
  f.TOTPSeedInput = "JBSWY3DPEHPK3PXP";
  f.TestMsg = "连接成功 · 3 ms";
  OpenNewHostModal(c);
  EXPECT_TRUE(f.PasswordInput.empty());
  EXPECT_TRUE(f.TOTPSeedInput.empty());
  EXPECT_TRUE(f.TestMsg.empty());
  EXPECT_TRUE(f.EditingID.empty());
}

TEST(HostEditor, DraftRules) {
  dialCatalog cat;
  core::Connection old = host("conn_1", "old", "192.0.2.1", "ops", "", {}, false, "");
  old.KeepAliveSec = 30;
  old.CredentialSecretID = "sec_keep";
  cat.connections = {old};
  HostFormState f;
  f.Host = " [2001:db8::5] ";
  f.Port = " 2222 ";
  f.Auth = HostAuthChoice::Password;
  f.PasswordInput = " pw ";
  f.TagsInput = "#prod, db ,,";
  f.JumpHost = " a , ,b";
  f.KeepAlive = true;
  auto d = parseHostDraft(cat, f);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->conn.Name, "2001:db8::5");
  EXPECT_EQ(d->conn.Host, "2001:db8::5");
  EXPECT_EQ(d->conn.Port, 2222);
  EXPECT_EQ(d->conn.Username, "root");
  EXPECT_EQ(d->conn.AuthType, "password");
  EXPECT_EQ(d->password, " pw ");
  EXPECT_EQ(d->conn.Tags, (std::vector<std::string>{"prod", "db"}));
  EXPECT_EQ(d->conn.JumpChain, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->conn.KeepAliveSec, 15);

  f.EditingID = "conn_1";
  f.Host = "192.0.2.1";
  f.Port = "22";
  f.PasswordInput.clear();
  f.JumpHost.clear();
  auto e = parseHostDraft(cat, f);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->conn.KeepAliveSec, 30);
  EXPECT_EQ(e->conn.CredentialSecretID, "sec_keep");  // an empty input keeps the stored secret
  f.KeepAlive = false;
  EXPECT_EQ(parseHostDraft(cat, f)->conn.KeepAliveSec, 0);

  struct Bad {
    std::function<void(HostFormState&)> edit;
    std::string want;
  } bad[] = {
      {[](HostFormState& s) { s.Host = "bad host!"; }, "请输入有效的主机名或 IP 地址"},
      {[](HostFormState& s) { s.Port = "0"; }, "端口应为 1–65535"},
      {[](HostFormState& s) { s.Port = "65536"; }, "端口应为 1–65535"},
      {[](HostFormState& s) { s.Port = "22a"; }, "端口应为 1–65535"},
      {[](HostFormState& s) { s.EditingID = "conn_gone"; }, "该主机已移除"},
      {[](HostFormState& s) { s.Auth = HostAuthChoice::Key; }, "请选择可用的 SSH 密钥"},
      {[](HostFormState& s) { s.Auth = HostAuthChoice(7); }, "请选择认证方式"},
      {[](HostFormState& s) { s.TOTPSeedInput = "not base32 !!"; }, "TOTP 密钥格式无效"},
      {[](HostFormState& s) { s.JumpHost = "conn_1"; }, "检测到循环 ProxyJump 跳板配置"},
      {[](HostFormState& s) { s.ProxyID = "prx_gone"; }, "连接使用的出站代理已移除，请重新选择"},
  };
  for (const auto& b : bad) {
    HostFormState s = f;
    b.edit(s);
    auto r = parseHostDraft(cat, s);
    ASSERT_FALSE(r) << b.want;
    EXPECT_EQ(r.error().Message(), b.want);
  }
}

TEST(HostEditor, InvalidDraftStaysOpenAndStartsNothing) {
  Fixture fx;
  auto& c = *fx.c;
  OpenNewHostModal(c);
  fx.form().Host = "";
  runHostFormAction(c, false, false);
  EXPECT_EQ(fx.form().TestMsg, "请输入有效的主机名或 IP 地址");
  EXPECT_FALSE(fx.form().Busy());
  EXPECT_TRUE(c.HostModalOpen);
}

TEST(HostEditor, SaveTwiceStartsOneSaveAndStoresSealedSecrets) {
  Fixture fx;
  auto& c = *fx.c;
  OpenNewHostModal(c);
  auto& f = fx.form();
  f.Name = "web";
  f.Host = "192.0.2.7";
  f.PasswordInput = "s3cret";
  f.TOTPSeedInput = "JBSWY3DPEHPK3PXP";
  runHostFormAction(c, false, false);
  EXPECT_TRUE(f.Saving);
  runHostFormAction(c, false, false);  // refused while busy
  ASSERT_TRUE(fx.pumpUntil([&] { return !c.HostModalOpen; }));
  ASSERT_EQ(c.Connections.size(), 1u);
  const auto& conn = c.Connections[0];
  EXPECT_EQ(conn.Name, "web");
  EXPECT_FALSE(conn.CredentialSecretID.empty());
  EXPECT_FALSE(conn.TOTPSecretID.empty());
  auto pw = c.Store->GetSecret(core::Context::Background(), c.Vault.get(), conn.CredentialSecretID,
                               core::SecretKind::Password);
  ASSERT_TRUE(pw) << pw.error().Message();
  EXPECT_EQ(std::string(pw->span().begin(), pw->span().end()), "s3cret");
  EXPECT_TRUE(f.PasswordInput.empty());
  EXPECT_FALSE(hostsState(c).hostFormFilled);
  ASSERT_FALSE(c.Toasts.empty());
  EXPECT_EQ(c.Toasts.front().Text, "已保存主机：web");
}

TEST(HostActions, CloneOwnsItsSecretsAndFavouriteToggles) {
  Fixture fx;
  auto& c = *fx.c;
  core::Connection h = host("", "web", "192.0.2.7", "ops", "", {}, false, "");
  h.AuthType = "password";
  h.LastConnectedAt = 1234;
  auto saved =
      c.Store->SaveConnectionWithCredentials(core::Context::Background(), c.Vault.get(), core::AsBytes("pw1"), h, {});
  ASSERT_TRUE(saved);
  c.LoadCatalogNow(core::Context::Background());

  auto named = [&](const std::string& name) -> const core::Connection* {
    for (const auto& x : c.Connections)
      if (x.Name == name) return &x;
    return nullptr;
  };
  CloneConnection(c, *saved);
  ASSERT_TRUE(fx.pumpUntil([&] { return named("web (副本)") != nullptr; }));
  EXPECT_EQ(c.Toasts.front().Text, "已克隆主机：web (副本)");
  core::Connection clone = *named("web (副本)");
  EXPECT_EQ(clone.LastConnectedAt, 0);
  EXPECT_NE(clone.CredentialSecretID, saved->CredentialSecretID);
  auto pw = c.Store->GetSecret(core::Context::Background(), c.Vault.get(), clone.CredentialSecretID,
                               core::SecretKind::Password);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->view(), "pw1");

  // A clone of the clone appends the mark once more.
  CloneConnection(c, clone);
  ASSERT_TRUE(fx.pumpUntil([&] { return named("web (副本) (副本)") != nullptr; }));

  ToggleFavoriteConnection(c, clone);
  ASSERT_TRUE(fx.pumpUntil([&] { return named("web (副本)")->Favorite; }));
  EXPECT_EQ(c.Toasts.front().Text, "已置顶收藏：web (副本)");
  ToggleFavoriteConnection(c, *named("web (副本)"));
  ASSERT_TRUE(fx.pumpUntil([&] { return !named("web (副本)")->Favorite; }));
  EXPECT_EQ(c.Toasts.front().Text, "已取消收藏：web (副本)");
  EXPECT_EQ(c.Toasts.front().Kind, ToastKind::Info);

  // A locked vault: the clone fails with the save message and adds nothing.
  c.Vault->Lock();
  const std::size_t before = c.Connections.size();
  CloneConnection(c, *saved);
  ASSERT_TRUE(fx.pumpUntil([&] { return c.Toasts.front().Text.starts_with("保存失败："); }));
  EXPECT_EQ(c.Toasts.front().Kind, ToastKind::Error);
  c.LoadCatalogNow(core::Context::Background());
  EXPECT_EQ(c.Connections.size(), before);
}

TEST(ProxyDialog, SaveSelectsTheProxyInTheHostEditor) {
  Fixture fx;
  auto& c = *fx.c;
  OpenNewHostModal(c);
  cycleHostFormProxy(c);  // no proxy yet: opens the dialog
  auto& d = hostsState(c).ProxyModal;
  ASSERT_TRUE(d.Open);
  d.Port = "70000";
  saveProxyDraft(c);
  EXPECT_EQ(d.Error, "端口应为 1–65535");
  EXPECT_FALSE(d.Busy);
  d.Port = "1080";
  d.Host = "";
  saveProxyDraft(c);
  EXPECT_EQ(d.Error, "请输入有效的代理主机名或 IP 地址");
  d.Host = "127.0.0.1";
  d.Password = "proxy-pw";
  saveProxyDraft(c);
  EXPECT_TRUE(d.Busy);
  ASSERT_TRUE(fx.pumpUntil([&] { return !d.Busy; }));
  EXPECT_FALSE(d.Open);
  EXPECT_TRUE(d.Password.empty());
  ASSERT_EQ(c.Proxies.size(), 1u);
  EXPECT_EQ(fx.form().ProxyID, c.Proxies[0].ID);
  EXPECT_EQ(c.Proxies[0].Name, "Local-SOCKS5");
  EXPECT_FALSE(c.Proxies[0].PasswordSecretID.empty());
  EXPECT_EQ(c.Toasts.front().Text, "已保存代理：Local-SOCKS5");

  // Editing keeps the stored password when none is typed.
  OpenEditProxyModal(c, c.Proxies[0]);
  EXPECT_EQ(proxyPasswordPlaceholder(c), "留空保留原密码");
  EXPECT_TRUE(d.Password.empty());
  std::string secretID = c.Proxies[0].PasswordSecretID;
  d.ProtoIdx = 1;
  saveProxyDraft(c);
  ASSERT_TRUE(fx.pumpUntil([&] { return !d.Busy; }));
  EXPECT_EQ(c.Proxies[0].Protocol, "http");
  EXPECT_EQ(c.Proxies[0].PasswordSecretID, secretID);
  // A proxy removed meanwhile.
  OpenEditProxyModal(c, c.Proxies[0]);
  c.Proxies.clear();
  saveProxyDraft(c);
  EXPECT_EQ(d.Error, "该代理已移除");
}

TEST(FolderDialog, CreatesAndSelectsAChildFolder) {
  Fixture fx;
  auto& c = *fx.c;
  c.ActiveFolderID = "fld_parent";
  OpenFolderModal(c);
  auto& d = hostsState(c).FolderModal;
  EXPECT_EQ(d.ParentID, "fld_parent");
  d.Name = "   ";
  saveFolderDraft(c);
  EXPECT_FALSE(d.Busy);  // blank names do nothing
  d.Name = "  生产集群 ";
  saveFolderDraft(c);
  ASSERT_TRUE(fx.pumpUntil([&] { return !d.Busy; }));
  EXPECT_FALSE(d.Open);
  ASSERT_EQ(c.Folders.size(), 1u);
  EXPECT_EQ(c.Folders[0].Name, "生产集群");
  EXPECT_EQ(c.Folders[0].ParentID, "fld_parent");
  EXPECT_EQ(c.ActiveFolderID, c.Folders[0].ID);
  EXPECT_EQ(c.Toasts.front().Text, "已创建文件夹：生产集群");
}

TEST(FolderDialog, FailedSaveIsToastedSanitisedAndKeepsTheInputs) {
  Fixture fx;
  auto& c = *fx.c;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((fx.dir / "data" / "velmora.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db,
                          "CREATE TRIGGER fail_folders BEFORE INSERT ON folders BEGIN "
                          "SELECT RAISE(ABORT, 'mirror https://admin:hunter2@backup.example.test down'); END;",
                          nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  OpenFolderModal(c);
  auto& d = hostsState(c).FolderModal;
  d.Name = "生产集群";
  saveFolderDraft(c);
  ASSERT_TRUE(fx.pumpUntil([&] { return !d.Busy; }));
  EXPECT_TRUE(d.Open);
  EXPECT_EQ(d.Name, "生产集群");
  ASSERT_FALSE(c.Toasts.empty());
  const auto& t = c.Toasts.front();
  EXPECT_EQ(t.Kind, ToastKind::Error);
  EXPECT_EQ(t.Text.rfind("创建文件夹失败：", 0), 0u) << t.Text;
  EXPECT_EQ(t.Text.find("hunter2"), std::string::npos) << t.Text;
  EXPECT_NE(t.Text.find("[REDACTED]"), std::string::npos) << t.Text;
  EXPECT_TRUE(c.ActiveFolderID.empty());
}

}  // namespace
}  // namespace workspace
