// The host catalogue's operations: filter, host editor draft and actions,
// proxy and folder saves.
#include "internal/ui/hub/hosts/host_forms.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/core/hostport.h"
#include "internal/core/secret.h"
#include "internal/sftp/service.h"
#include "internal/ssh/totp.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/textfold.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"
#include "internal/ui/workspace/post_to.h"

namespace workspace {

// Fills the drafts the dialogs edit, turns them into stored records or connection tests, and works
// out which hosts the list shows. A save or test checks the draft first, raises a busy flag and
// hands copies to a controller task. The task does the store or network work and posts the outcome
// back, where the flag drops and the controller's lists and drafts change. Task code holds the
// controller only weakly and must touch it in the posted callback alone. Typed secrets are
// overwritten rather than just released, which dictates the order of several steps.
void InstallHostHooks(Controller& c) {
  // The lambdas hold the controller by reference. They are stored in its own Hooks, so they must
  // not be copied to a place that outlives it.
  c.Hooks.newHost = [&c] { OpenNewHostModal(c); };
  c.Hooks.editHost = [&c](const core::Connection& conn) { OpenEditHostModal(c, conn); };
  c.Hooks.newFolder = [&c] { OpenFolderModal(c); };
  c.Hooks.newProxy = [&c] { OpenNewProxyModal(c); };
  c.Hooks.editProxy = [&c](const core::ProxyConfig& proxy) { OpenEditProxyModal(c, proxy); };
}

// Creates the state on first use, so callers never have to check for null.
HostsState& hostsState(Controller& c) {
  if (!c.Hosts) c.Hosts = std::make_shared<HostsState>();
  return *c.Hosts;
}

// A const controller cannot be given a state, so reads before the first use see one shared default
// instance.
const HostsState& hostsState(const Controller& c) {
  static const HostsState empty;
  return c.Hosts ? *c.Hosts : empty;
}

namespace {

// Overwrites the whole buffer of a string (bytes past its length may still
// hold earlier input) and empties it.
void wipeText(std::string& s) {
  // Growing to the capacity does not reallocate, so the wipe covers the very buffer that held the
  // text. A string of 5 in a buffer of 15 has all 15 bytes overwritten.
  s.resize(s.capacity());
  core::Wipe(s);
  s.clear();
}

// A missing list and an empty one both give an empty string; {"a", "b"} with ", " gives "a, b".
std::string joined(const std::optional<std::vector<std::string>>& list, std::string_view sep) {
  std::string out;
  if (!list) return out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) out += sep;
    out += (*list)[i];
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". Empty text gives
// one empty piece. The callers trim the pieces and drop the blank ones.
std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Returns a pointer into the list, good only until the list changes. An empty id matches nothing,
// so a draft for a new record finds no existing one.
template <typename List>
auto findByID(const List& list, std::string_view id) -> decltype(&*std::begin(list)) {
  if (id.empty()) return nullptr;
  for (const auto& x : list) {
    if (x.ID == id) return &x;
  }
  return nullptr;
}

// Posts `fn` to the UI thread unless the Controller is gone or closed.
std::span<const std::uint8_t> bytesOf(const core::SecretBytes& b) { return b.span(); }

}  // namespace

// ---- host directory ----

const std::vector<int>& visibleHostIndexes(Controller& c) {
  HostsState& st = hostsState(c);
  HostListing& l = st.listing;
  // The cached result holds indexes into Connections, which mean nothing after the list changes. A
  // new version therefore drops the filter, forcing a full scan, and rebuilds the search texts,
  // which must stay parallel to Connections.
  if (l.hosts != c.HostListVersion()) {
    l.hosts = c.HostListVersion();
    l.filter.reset();
    l.measuredWith.reset();
    l.haystacks.clear();
    l.haystacks.reserve(c.Connections.size());
    for (const auto& conn : c.Connections) {
      l.haystacks.push_back(lower(conn.Name + " " + conn.Host + " " + conn.GroupName + " " + conn.Username + " " +
                                  joined(conn.Tags, " ")));
    }
  }
  // The query is trimmed and lowered like the search texts, so " Web " equals "web" and does not
  // cause a new scan.
  HostListing::Filter want{lower(trimWS(st.SearchQuery)), st.ActiveTagFilter, c.HomeFilter, c.ActiveFolderID,
                           c.OnlyFavorites};
  if (l.filter == want) return l.visible;
  // A longer query holding the last one finds a part of what that one found.
  const bool narrows = l.filter && l.filter->tag == want.tag && l.filter->home == want.home &&
                       l.filter->folder == want.folder && l.filter->favourites == want.favourites &&
                       want.query.find(l.filter->query) != std::string::npos;
  auto passes = [&](std::size_t i) {
    const auto& conn = c.Connections[i];
    if (want.favourites && !conn.Favorite) return false;
    if (!want.folder.empty() && want.folder != conn.FolderID) return false;
    // The group counts only when neither a folder nor the favourites view is active. The literal
    // is the entry for all hosts and restricts nothing.
    if (want.folder.empty() && !want.favourites && want.home != "全部主机" && want.home != conn.GroupName) return false;
    // Tags are compared whole and with case, unlike the query; a host without tags fails any tag
    // filter.
    if (!want.tag.empty() &&
        (!conn.Tags || std::find(conn.Tags->begin(), conn.Tags->end(), want.tag) == conn.Tags->end())) {
      return false;
    }
    return want.query.empty() || l.haystacks[i].find(want.query) != std::string::npos;
  };
  std::vector<int> out;
  // Going from "web" to "web1" tests only the hosts already shown, since a text holding the longer
  // query holds the shorter one too. Going back to "web", or changing any other part of the
  // filter, scans the full list.
  if (narrows) {
    for (int i : l.visible)
      if (passes(std::size_t(i))) out.push_back(i);
  } else {
    for (std::size_t i = 0; i < c.Connections.size(); ++i)
      if (passes(i)) out.push_back(int(i));
  }
  l.visible = std::move(out);
  // Belongs to the previous list, so it is dropped together with it.
  l.visibleNeeds.reset();
  // `passes` reads `want` by reference, so it may be moved away only after the scan.
  l.filter = std::move(want);
  return l.visible;
}

// Hosts without a connected session have no entry at all, so a reader must take a missing id as
// zero. Local tabs and tabs without a connection id are skipped.
std::map<std::string, int> connectedCounts(const Controller& c) {
  std::map<std::string, int> out;
  for (const auto& t : c.Sessions) {
    if (!t->IsLocal && !t->ConnCfg.ID.empty() && t->State == SessionState::Connected) out[t->ConnCfg.ID]++;
  }
  return out;
}

// An existing connection wins over dialing: a host with one session up and another on its way
// shows as connected. The number appears from two sessions on.
std::string hostStateText(int connected, bool dialing) {
  if (connected >= 2) return "已连接 · " + std::to_string(connected);
  if (connected == 1) return "已连接";
  return dialing ? "连接中" : "待连接";
}

// A type that is none of the three known ones is shown as stored.
std::string hostAuthText(const core::Connection& conn) {
  std::string s;
  if (conn.AuthType == core::AuthKey)
    s = "密钥";
  else if (conn.AuthType == core::AuthPassword)
    s = "密码";
  else if (conn.AuthType == core::AuthAgent)
    s = "SSH Agent";
  else
    s = conn.AuthType;
  if (!conn.TOTPSecretID.empty()) s += " · TOTP";
  return s;
}

// Shows the first tag only: the group "prod" with the tags k8s and gateway reads "prod · #k8s".
std::string hostGroupText(const core::Connection& conn) {
  std::string s = conn.GroupName;
  if (conn.Tags && !conn.Tags->empty()) s += " · #" + conn.Tags->front();
  return s;
}

namespace {

// A word of the copied command: plain addresses and names as they are,
// anything else quoted for a POSIX shell.
std::string sshWord(std::string_view word) {
  // An empty word is not plain, because unquoted it would vanish from the command line.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == ':' || c == '/';
  });
  return plain ? std::string(word) : sftp::ShellQuotePOSIX(word);
}

}  // namespace

core::Result<std::string> sshCommandLine(const core::Connection& conn) {
  // A user or host that starts with "-" would be read by ssh as an option
  // (-oProxyCommand=...), quoted or not.
  if (conn.Username.starts_with("-") || conn.Host.starts_with("-")) {
    return core::Fail(std::string("主机或用户名以 - 开头，无法复制 ssh 命令"));
  }
  std::string s = "ssh ";
  if (!conn.Username.empty()) s += sshWord(conn.Username) + "@";
  return s + sshWord(conn.Host) + " -p " + std::to_string(conn.Port);
}

// ---- host editor ----

void resetHostForm(HostFormState& form) {
  // Wiped before the assignment, which could otherwise free or reuse the buffers with the typed
  // text still in them.
  wipeText(form.PasswordInput);
  wipeText(form.TOTPSeedInput);
  form = HostFormState{};
}

void OpenNewHostModal(Controller& c) {
  auto& st = hostsState(c);
  resetHostForm(st.HostForm);
  auto& f = st.HostForm;
  f.Group = "默认分组";
  f.Port = "22";
  f.User = "root";
  f.KeepAlive = true;
  f.FolderID = c.ActiveFolderID;
  f.SelectedKeyID = c.SSHKeys.empty() ? "" : c.SSHKeys.front().ID;
  // Starts on a method that can work: with no key on file, the key choice would be rejected by
  // parseHostDraft.
  f.Auth = c.SSHKeys.empty() ? HostAuthChoice::Password : HostAuthChoice::Key;
  // Tells renderHostDialogs that the draft is ready. Without it the next frame would take the
  // raised flag for a bare request and fill the form again.
  st.hostFormFilled = true;
  c.HostModalOpen = true;
}

// The typed secrets stay blank after the reset, since the record carries only ids for stored ones;
// the password placeholder tells the user when one is kept.
void OpenEditHostModal(Controller& c, core::Connection conn) {
  auto& st = hostsState(c);
  resetHostForm(st.HostForm);
  auto& f = st.HostForm;
  f.EditingID = conn.ID;
  f.FolderID = conn.FolderID;
  f.Name = conn.Name;
  f.Group = conn.GroupName;
  f.TagsInput = joined(conn.Tags, ", ");
  f.Favorite = conn.Favorite;
  f.Host = conn.Host;
  f.Port = std::to_string(conn.Port);
  f.User = conn.Username;
  // A stored type other than password or agent falls to the key choice.
  f.Auth = conn.AuthType == core::AuthPassword ? HostAuthChoice::Password
           : conn.AuthType == core::AuthAgent  ? HostAuthChoice::Agent
                                               : HostAuthChoice::Key;
  f.SelectedKeyID = conn.KeyID;
  f.JumpHost = joined(conn.JumpChain, ",");
  f.ProxyID = conn.ProxyID;
  f.InitialDir = conn.InitialDir;
  // The form knows only on and off. The interval itself stays in the stored record, where
  // parseHostDraft picks it up again.
  f.KeepAlive = conn.KeepAliveSec > 0;
  f.LegacyCrypto = conn.AllowLegacyCrypto;
  f.AllowMCP = conn.AllowMCP;
  // Without this mark renderHostDialogs would replace the loaded record with an empty new host.
  st.hostFormFilled = true;
  c.HostModalOpen = true;
}

// Covers each way a draft ends, including the early returns of parseHostDraft.
hostDraft::~hostDraft() {
  wipeText(password);
  wipeText(totpSeed);
}

core::Result<hostDraft> parseHostDraft(const catalogView& cat, const HostFormState& form) {
  auto host = core::forwardHost(form.Host);
  if (!host) return core::Fail("请输入有效的主机名或 IP 地址");
  auto port = core::inputPort(form.Port);
  if (!port) return core::Fail(port.error());
  hostDraft d;
  core::Connection& c = d.conn;
  if (!form.EditingID.empty()) {
    const auto* existing = findByID(cat.connections, form.EditingID);
    if (existing == nullptr) return core::Fail("该主机已移除");
    // An edit starts from the stored record, so fields the form does not show, such as the ids of
    // stored secrets, survive the save.
    c = *existing;
  }
  std::string name(trimWS(form.Name));
  // A blank name falls back to the host, and a blank user below to root.
  c.Name = name.empty() ? *host : name;
  c.FolderID = form.FolderID;
  c.GroupName = std::string(trimWS(form.Group));
  c.Favorite = form.Favorite;
  c.Host = *host;
  c.Port = *port;
  std::string user(trimWS(form.User));
  c.Username = user.empty() ? "root" : user;
  switch (form.Auth) {
    case HostAuthChoice::Key:
      // The chosen key may have been removed since the form was filled, so it is looked up again.
      if (findByID(cat.keys, form.SelectedKeyID) == nullptr) return core::Fail("请选择可用的 SSH 密钥");
      c.AuthType = std::string(core::AuthKey);
      c.KeyID = form.SelectedKeyID;
      break;
    case HostAuthChoice::Password:
      c.AuthType = std::string(core::AuthPassword);
      // Cleared so that the record does not keep pointing at a key it no longer uses.
      c.KeyID.clear();
      // Taken as typed, without trimming. A password left in the form under another method is not
      // copied.
      d.password = form.PasswordInput;
      break;
    case HostAuthChoice::Agent:
      c.AuthType = std::string(core::AuthAgent);
      c.KeyID.clear();
      break;
    // The choice comes from a cast pill index, so a value outside the enum is possible and stops
    // here.
    default: return core::Fail("请选择认证方式");
  }
  d.totpSeed = std::string(trimWS(form.TOTPSeedInput));
  if (!d.totpSeed.empty()) {
    // Generating one code is the format check for the seed. The code itself is not needed and is
    // wiped straight away.
    auto code = ssh::GenerateTOTP(d.totpSeed, std::chrono::system_clock::now());
    if (!code) return core::Fail("TOTP 密钥格式无效");
    wipeText(*code);
  }
  c.ProxyID = form.ProxyID;
  std::vector<std::string> jumps;
  // " a, ,b" gives the jumps "a" and "b". If nothing remains, the chain is absent rather than an
  // empty list.
  for (const auto& piece : splitComma(form.JumpHost)) {
    auto t = trimWS(piece);
    if (!t.empty()) jumps.emplace_back(t);
  }
  c.JumpChain = jumps.empty() ? std::nullopt : std::optional(std::move(jumps));
  std::vector<std::string> tags;
  for (const auto& piece : splitComma(form.TagsInput)) {
    auto t = trimWS(piece);
    // Drops one leading "#", so "#k8s, gateway" and "k8s, gateway" give the same tags. A lone "#"
    // becomes empty and is left out.
    if (!t.empty() && t.front() == '#') t.remove_prefix(1);
    if (!t.empty()) tags.emplace_back(t);
  }
  c.Tags = tags.empty() ? std::nullopt : std::optional(std::move(tags));
  c.InitialDir = std::string(trimWS(form.InitialDir));
  // Off stores 0. On keeps an interval already set, so 60 stays 60, and turns 0 into 15.
  if (!form.KeepAlive)
    c.KeepAliveSec = 0;
  else if (c.KeepAliveSec == 0)
    c.KeepAliveSec = 15;
  c.AllowLegacyCrypto = form.LegacyCrypto;
  c.AllowMCP = form.AllowMCP;
  // Checks the finished record, so it has to come after the proxy and jump chain are set.
  if (auto r = cat.route(c); !r) return core::Fail(r.error());
  return d;
}

namespace {

// What a test or save takes along to its task. The vault and the gate are shared, but `store` is a
// plain pointer into the controller's store, which has to outlive the task. The gate is set only
// for tests, and connectAfter is read only by saves.
struct formTask {
  std::weak_ptr<Controller> ctl;
  core::Context ctx;
  core::CancelFunc cancel;
  std::shared_ptr<hostDraft> draft;
  dialCatalog cat;
  bool connectAfter = false;
  storage::Store* store = nullptr;
  std::shared_ptr<vault::EnvelopeVault> vault;
  std::shared_ptr<QuestionGate> gate;
};

void runHostTest(formTask t) {
  std::string errText;
  long long ms = 0;
  auto hops = resolveRoute(t.ctx, *t.store, t.vault.get(), t.draft->password, t.draft->totpSeed, t.draft->conn, t.cat);
  if (!hops) {
    // Error text is cleaned of sensitive parts before it leaves this function, here and after the
    // dial.
    errText = vault::SanitizeLogText(hops.error().Message());
  } else {
    auto gate = t.gate;
    auto ctx = t.ctx;
    // Both prompts run inside this clock, and the time shown on success comes from it, so the wait
    // for the user's answer can be told apart from network time.
    auto clock = std::make_shared<QuestionClock>();
    auto trusted = std::make_shared<TrustedKeyNote>();
    // The prompt gets no tab, which makes mainWindowQuestion show it in the main window while the
    // editor steps aside.
    ssh::HostKeyVerifier verifier(t.store, [gate, clock, trusted](const core::Context& hctx,
                                                                  const ssh::HostKeyPrompt& q) {
      return clock->Time([&] { return trusted->Note(gate->promptHostKey(hctx, nullptr, q)); });
    });
    // A password typed at a prompt of a test is never kept (no connection id).
    ssh::QuestionFunc question = [gate, ctx, clock](const std::string& host, const std::string& q, bool echo) {
      return clock->Time([&] { return gate->promptInteractiveAuth(ctx, nullptr, "", host, q, echo); });
    };
    auto dialed = ssh::DialChain(t.ctx, *hops, &verifier, question);
    // Runs after a failed dial too. It cannot come earlier, because the dial reads the secrets
    // from these hops.
    clearRouteSecrets(*hops);
    trusted->ReloadIfSaved(t.ctl);
    if (!dialed) {
      errText = vault::SanitizeLogText(dialed.error().Message());
    } else {
      ms = clock->NetworkMillis(dialed->HandshakeRTT);
      (void)dialed->CloseAll();
    }
  }
  // Reached on every path, so the timeout's resources are released even when the route did not
  // resolve.
  t.cancel();
  std::string user = t.draft->conn.Username;
  // Captures plain values only: the draft and its secrets stay behind with the task.
  PostTo(t.ctl, [errText, ms, user](Controller& c) {
    auto& f = hostsState(c).HostForm;
    f.Testing = false;
    if (errText.empty()) {
      f.TestOK = true;
      f.TestMsg = "连接成功 · " + std::to_string(ms) + " ms";
    } else {
      f.TestOK = false;
      // Redacted here rather than in the task, because the privacy setting belongs to the
      // controller.
      f.TestMsg = vault::RedactDisplay(errText, c.PrivacyMask, {user});
    }
  });
}

}  // namespace

void runHostFormAction(Controller& c, bool test, bool connectAfter) {
  auto& f = hostsState(c).HostForm;
  if (f.Busy()) return;
  const catalogView all = catalogOf(c);
  auto draft = parseHostDraft(all, f);
  // The last outcome goes before a new one is known, so an old success cannot stand beside a new
  // error. A draft that fails its checks reports through the same message.
  f.TestOK = false;
  f.TestMsg.clear();
  if (!draft) {
    f.TestMsg = draft.error().Message();
    return;
  }
  // Leaves before a flag is raised; a form marked busy without a task would stay locked.
  if (!c.Store) return;
  // Just one of the two flags goes up, and the callback of the same task lowers it.
  f.Testing = test;
  f.Saving = !test;
  formTask t;
  t.ctl = c.weak_from_this();
  // The limit of 15 seconds runs for the whole task, and closing the controller ends it sooner.
  std::tie(t.ctx, t.cancel) = core::WithTimeout(c.ClosedSignal(), std::chrono::seconds(15));
  t.draft = std::make_shared<hostDraft>(std::move(*draft));
  // Reads the connection from t.draft, as `draft` was moved from just above.
  t.cat = routeCatalog(all, {&t.draft->conn});
  t.connectAfter = connectAfter;
  t.store = c.Store.get();
  t.vault = c.Vault;
  if (test) {
    t.gate = connectState(c).Gate;
    c.Tasks.Go([t = std::move(t)](const core::Context&) mutable { runHostTest(std::move(t)); });
    return;
  }
  // Mutable because the task drops its draft and resets its buffers while running.
  c.Tasks.Go([t = std::move(t)](const core::Context&) mutable {
    core::SecretBytes pw(std::string_view(t.draft->password));
    core::SecretBytes totp(std::string_view(t.draft->totpSeed));
    core::Connection rec = t.draft->conn;
    // Letting go of the draft here has its destructor wipe the plain strings before the save
    // starts, so just the two secret buffers remain during it.
    t.draft.reset();
    auto r = t.store->SaveConnectionWithCredentials(t.ctx, t.vault.get(), bytesOf(pw), rec, bytesOf(totp));
    pw.Reset();
    totp.Reset();
    t.cancel();
    std::optional<std::string> err;
    core::Connection stored;
    if (r)
      stored = *r;
    else
      err = vault::SanitizeLogText(r.error().Message());
    bool connectAfter = t.connectAfter;
    PostTo(t.ctl, [err, stored, connectAfter](Controller& c) {
      auto& st = hostsState(c);
      st.HostForm.Saving = false;
      // On failure the dialog stays open with its draft, so the user can correct it and try again.
      if (err) {
        st.HostForm.TestOK = false;
        st.HostForm.TestMsg = "保存主机失败：" + *err;
        return;
      }
      // The list gets the record as the store returned it, before a connection is opened with that
      // same record.
      c.PutConnection(stored);
      resetHostForm(st.HostForm);
      // Lowered along with the modal flag, so renderHostDialogs does not treat this as a close
      // still to be cleaned up.
      st.hostFormFilled = false;
      c.HostModalOpen = false;
      if (connectAfter) {
        connectSSH(c, stored, false);
      } else {
        c.PushToast(ToastKind::Success, "已保存主机：" + displayConnectionName(stored, c.PrivacyMask));
      }
    });
  });
}

void cycleHostFormKey(Controller& c) {
  auto& f = hostsState(c).HostForm;
  if (c.SSHKeys.empty()) {
    // With nothing to cycle through, the click leads to the key dialog, and the editor steps aside
    // with its draft kept.
    KeyModalState st;
    st.Name = "velmora-ed25519";
    OpenKeyModal(c, std::move(st));
    return;
  }
  auto it = std::find_if(c.SSHKeys.begin(), c.SSHKeys.end(), [&](const core::SSHKeyRecord& k) {
    return !f.SelectedKeyID.empty() && k.ID == f.SelectedKeyID;
  });
  // Moves to the next key and wraps: with A, B and C, B gives C and C gives A. A blank or removed
  // selection starts at A. The first test guards the increment, so the end iterator is never
  // advanced.
  if (it == c.SSHKeys.end() || ++it == c.SSHKeys.end()) it = c.SSHKeys.begin();
  f.SelectedKeyID = it->ID;
}

void cycleHostFormProxy(Controller& c) {
  auto& f = hostsState(c).HostForm;
  if (c.Proxies.empty()) {
    OpenNewProxyModal(c);
    return;
  }
  // No proxy is a stop of its own in this cycle: with A and B the clicks give A, B, none, A.
  if (f.ProxyID.empty()) {
    f.ProxyID = c.Proxies.front().ID;
    return;
  }
  auto it =
      std::find_if(c.Proxies.begin(), c.Proxies.end(), [&](const core::ProxyConfig& p) { return p.ID == f.ProxyID; });
  // The last proxy and one that no longer exists both lead back to a direct connection.
  if (it == c.Proxies.end() || ++it == c.Proxies.end()) {
    f.ProxyID.clear();
  } else {
    f.ProxyID = it->ID;
  }
}

std::string hostFormKeyLabel(const Controller& c) {
  const auto* k = findByID(c.SSHKeys, hostsState(c).HostForm.SelectedKeyID);
  if (k == nullptr) return "未选择密钥（点击创建或导入）";
  return k->Name + " (" + k->Algorithm + ")";
}

std::string hostFormProxyLabel(const Controller& c) {
  const auto* p = findByID(c.Proxies, hostsState(c).HostForm.ProxyID);
  if (p == nullptr) return "直连（无前置代理）";
  return p->Name + " (" + p->Protocol + "://" + p->Host + ":" + std::to_string(p->Port) + ")";
}

std::string hostFormPasswordPlaceholder(const Controller& c) {
  // Asks the stored record, not the draft. A new host has no id, so it gets the prompt to enter a
  // password.
  const auto* conn = findByID(c.Connections, hostsState(c).HostForm.EditingID);
  return conn != nullptr && !conn->CredentialSecretID.empty() ? "留空保留已保存密码" : "输入登录密码";
}

// ---- proxy dialog ----

void resetProxyDraft(ProxyDraft& d) {
  wipeText(d.Password);
  d = ProxyDraft{};
}

void OpenNewProxyModal(Controller& c) {
  auto& d = hostsState(c).ProxyModal;
  resetProxyDraft(d);
  d.Open = true;
  d.Name = "Local-SOCKS5";
  d.ProtoIdx = 0;
  d.Host = "127.0.0.1";
  d.Port = "7890";
}

// The stored password is not loaded; the field stays blank and its placeholder says that one
// exists.
void OpenEditProxyModal(Controller& c, const core::ProxyConfig& proxy) {
  auto& d = hostsState(c).ProxyModal;
  resetProxyDraft(d);
  d.Open = true;
  d.EditingID = proxy.ID;
  d.Name = proxy.Name;
  // Compared without case, so "HTTP" selects the second pill; any other protocol selects SOCKS5.
  d.ProtoIdx = equalFold(proxy.Protocol, "http") ? 1 : 0;
  d.Host = proxy.Host;
  d.Port = std::to_string(proxy.Port);
  d.Username = proxy.Username;
}

std::string proxyPasswordPlaceholder(const Controller& c) {
  const auto* p = findByID(c.Proxies, hostsState(c).ProxyModal.EditingID);
  return p != nullptr && !p->PasswordSecretID.empty() ? "留空保留原密码" : "输入代理密码";
}

void saveProxyDraft(Controller& c) {
  auto& d = hostsState(c).ProxyModal;
  if (d.Busy) return;
  auto host = core::forwardHost(d.Host);
  if (!host) {
    d.Error = "请输入有效的代理主机名或 IP 地址";
    return;
  }
  auto port = core::inputPort(d.Port);
  if (!port) {
    d.Error = port.error().Message();
    return;
  }
  core::ProxyConfig rec;
  rec.ID = d.EditingID;
  std::string name(trimWS(d.Name));
  rec.Name = name.empty() ? *host : name;
  rec.Protocol = d.ProtoIdx == 1 ? "http" : "socks5";
  rec.Host = *host;
  rec.Port = *port;
  rec.Username = std::string(trimWS(d.Username));
  if (!d.EditingID.empty()) {
    const auto* existing = findByID(c.Proxies, d.EditingID);
    // The proxy may have been removed while its dialog was open.
    if (existing == nullptr) {
      d.Error = "该代理已移除";
      return;
    }
    // Carries the link to the stored password over, as the draft itself does not hold it.
    rec.PasswordSecretID = existing->PasswordSecretID;
  }
  if (!c.Store) return;
  d.Busy = true;
  d.Error.clear();
  // Shared so that the task, whose lambda is not mutable, can still reset the buffer after the
  // save.
  auto pw = std::make_shared<core::SecretBytes>(std::string_view(d.Password));
  std::weak_ptr<Controller> weak = c.weak_from_this();
  auto [ctx, cancel] = core::WithTimeout(c.ClosedSignal(), std::chrono::seconds(10));
  storage::Store* store = c.Store.get();
  c.Tasks.Go([weak, ctx, cancel, pw, rec, store, vlt = c.Vault](const core::Context&) {
    auto r = store->SaveProxyWithPassword(ctx, vlt.get(), pw->span(), rec);
    pw->Reset();
    cancel();
    std::optional<std::string> err;
    core::ProxyConfig stored;
    if (r)
      stored = *r;
    else
      err = vault::SanitizeLogText(r.error().Message());
    PostTo(weak, [err, stored](Controller& c) {
      auto& st = hostsState(c);
      st.ProxyModal.Busy = false;
      // Returns before the reset below, so the typed values are still there for another attempt.
      if (err) {
        st.ProxyModal.Error = "保存代理失败：" + *err;
        return;
      }
      c.PutProxy(stored);
      resetProxyDraft(st.ProxyModal);
      // With the host editor open behind this dialog, the saved proxy becomes that host's choice
      // at once.
      if (c.HostModalOpen) st.HostForm.ProxyID = stored.ID;
      c.PushToast(ToastKind::Success, "已保存代理：" + stored.Name);
    });
  });
}

// ---- folder dialog ----

void OpenFolderModal(Controller& c) {
  auto& d = hostsState(c).FolderModal;
  d = FolderDraft{};
  d.Open = true;
  // The parent is fixed at opening, so the folder lands where the user was then, even if the
  // active folder changes meanwhile.
  d.ParentID = c.ActiveFolderID;
}

void saveFolderDraft(Controller& c) {
  auto& d = hostsState(c).FolderModal;
  std::string name(trimWS(d.Name));
  // A blank name, a running save or an absent store makes the click do nothing, without a message.
  if (name.empty() || d.Busy || !c.Store) return;
  core::Folder rec;
  rec.ParentID = d.ParentID;
  rec.Name = name;
  d.Busy = true;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  storage::Store* store = c.Store.get();
  // No time limit of its own: only the closing of the controller cancels this save.
  core::Context ctx = c.ClosedSignal();
  c.Tasks.Go([weak, ctx, rec, store](const core::Context&) {
    auto r = store->SaveFolder(ctx, rec);
    std::optional<std::string> err;
    core::Folder stored;
    if (r)
      stored = *r;
    else
      err = vault::SanitizeLogText(r.error().Message());
    PostTo(weak, [err, stored](Controller& c) {
      auto& d = hostsState(c).FolderModal;
      d.Busy = false;
      if (err) {
        // The dialog has no error line, so the failure goes to a toast, and the dialog stays open
        // with the name.
        c.PushToast(ToastKind::Error, "创建文件夹失败：" + *err);
        return;
      }
      c.PutFolder(stored);
      // Moves the user into the new folder: visibleHostIndexes now filters by it, and a host
      // created next gets it as its folder.
      c.ActiveFolderID = stored.ID;
      d.Open = false;
      c.PushToast(ToastKind::Success, "已创建文件夹：" + stored.Name);
    });
  });
}

}  // namespace workspace
