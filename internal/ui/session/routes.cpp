/*
 * Works out the chain of hosts to dial for a connection and loads the secrets each one needs. A
 * depth-first walk resolves every jump entry to a saved host or an address typed in place, and
 * puts a host behind its own jumps, so the target comes last. The same walk serves three uses:
 * listing a route, picking the saved hosts a route needs for a smaller catalogue, and resolving
 * hops with passwords, keys and proxies. Resolving walks first and opens secrets afterwards, so a
 * broken route fails before any secret is read.
 */
#include "internal/ui/session/routes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "internal/core/hostport.h"
#include "internal/core/quickconnect.h"
#include "internal/core/secret.h"
#include "internal/storage/store.h"
#include "internal/ui/kit/textfold.h"

namespace workspace {
namespace {

// Identifies a host for the loop check: by id when saved, else by user, address and port in lower
// case, so "Ops@Web:22" and "ops@web:22" are the same node.
std::string routeKey(const core::Connection& c) {
  if (!c.ID.empty()) return c.ID;
  return lower(c.Username + "@" + c.Host + ":" + std::to_string(c.Port));
}

// State of one walk; a new route needs a new walker, because result keeps the hops of the last
// one.
struct walker {
  // Held by reference, so the catalogue must outlive the walker. The indexes in picked refer to
  // its connection list.
  const catalogView& cat;
  // The hosts whose visit is still open, from the target down to the current jump; meeting one of
  // them again is a loop.
  std::set<std::string> visiting;
  // Finished hosts in dialling order.
  std::vector<core::Connection> result;
  // Where the saved hosts the walk picked are noted, when asked.
  std::set<std::size_t>* picked = nullptr;
  // What the route could not decide alone, for the user, when asked.
  std::vector<std::string>* notes = nullptr;

  // The saved host a jump entry names: its id; else the host named exactly
  // so; else the one host whose name differs only in case; then the same by
  // address. Two or more hosts left that differ only in case are none of
  // them: the entry is dialled as written, and the user is told.
  const core::Connection* lookup(const std::string& entry, int n) {
    for (const auto& c : cat.connections) {
      if (c.ID == entry) return &c;
    }
    // Tries one field of all hosts, exact matches first and then ignoring case. For the entry
    // "WEB", a single "web" is taken, "Web" and "web" together give none, and several hosts all
    // named "web" count as one name, of which the first is taken.
    auto field = [&](auto get, const char* what) -> const core::Connection* {
      for (const auto& c : cat.connections) {
        if (get(c) == entry) return &c;
      }
      const core::Connection* found = nullptr;
      std::vector<std::string> names;
      for (const auto& c : cat.connections) {
        if (!equalFold(get(c), entry)) continue;
        if (found == nullptr) found = &c;
        if (std::find(names.begin(), names.end(), c.Name) == names.end()) names.push_back(c.Name);
      }
      if (found == nullptr || names.size() < 2) return names.size() < 2 ? found : nullptr;
      if (notes != nullptr) {
        std::string list;
        for (const auto& name : names) list += (list.empty() ? "" : "、") + name;
        char head[64];
        std::snprintf(head, sizeof head, "第 %d 个跳板", n);
        notes->push_back(std::string(head) + "「" + entry + "」与多台仅大小写不同的已保存主机" + what + "相同（" +
                         list + "），未选用其中任何一台，按所写地址连接");
      }
      return nullptr;
    };
    if (auto* c = field([](const core::Connection& c) -> const std::string& { return c.Name; }, "名称")) return c;
    return field([](const core::Connection& c) -> const std::string& { return c.Host; }, "地址");
  }

  // Open and finished hosts together are measured against the limit. With a limit of 8, a target
  // with seven direct jumps passes: at the seventh, one is open and six are done. An eighth jump
  // would meet 1 + 7 and fail.
  core::Status visit(const core::Connection& conn) {
    std::string key = routeKey(conn);
    if (visiting.contains(key)) return core::Fail("检测到循环 ProxyJump 跳板配置");
    if (visiting.size() + result.size() >= ssh::kMaxHops) return core::Fail("SSH 连接链最多支持 8 个节点");
    visiting.insert(key);
    auto st = visitMarked(conn);
    // Removed once the visit is over, so two jumps may share a host further down; just a host that
    // leads back to itself is a loop.
    visiting.erase(key);
    return st;
  }

  core::Status visitMarked(const core::Connection& conn) {
    if (!conn.ProxyID.empty()) {
      bool found = false;
      for (const auto& p : cat.proxies) found = found || p.ID == conn.ProxyID;
      if (!found) return core::Fail("连接使用的出站代理已移除，请重新选择");
    }
    if (conn.JumpChain) {
      // Blank entries are counted although they are skipped, so the number in a message matches
      // the position in the configured list.
      int n = 0;
      for (const auto& raw : *conn.JumpChain) {
        ++n;
        std::string entry(trimWS(raw));
        if (entry.empty()) continue;
        const core::Connection* hop = lookup(entry, n);
        core::Connection adhoc;
        if (!hop) {
          auto parsed = parseJumpTarget(entry);
          if (!parsed) {
            char msg[64];
            std::snprintf(msg, sizeof msg, "第 %d 个跳板配置无效", n);
            return core::Fail(std::string(msg));
          }
          adhoc = std::move(*parsed);
          hop = &adhoc;
        }
        // Pointer arithmetic gives the index, which works because a looked-up hop points into the
        // catalogue's list; an address typed in place does not and is left out.
        if (picked != nullptr && hop != &adhoc) picked->insert(std::size_t(hop - cat.connections.data()));
        // Copy: the visit may not keep a reference into a local.
        core::Connection next = *hop;
        if (auto st = visit(next); !st) return st;
      }
    }
    // Added after its jumps. For a target T with jumps A and B, where A itself goes through X, the
    // result is X, A, B, T.
    result.push_back(conn);
    return core::Ok();
  }
};

// An empty id means that no secret is saved and gives an empty one without asking the store. A
// store failure is wrapped with the label, so the user sees which secret could not be read.
core::Result<core::SecretBytes> readSecret(const core::Context& ctx, storage::Store& store, core::SecretSealer* sealer,
                                           std::string_view id, core::SecretKind kind, const char* label) {
  if (id.empty()) return core::SecretBytes();
  auto r = store.GetSecret(ctx, sealer, id, kind);
  if (!r) {
    return core::Fail(core::WrapText(r.error(), std::string("读取已保存的") + label + "失败：" + r.error().Message()));
  }
  return r;
}

// Copies the opened bytes into a text and wipes them at once.
std::string takeText(core::SecretBytes& b) {
  std::string s(b.view());
  b.Reset();
  return s;
}

}  // namespace

core::Result<core::Connection> parseJumpTarget(std::string_view ref) {
  auto c = core::ParseQuickConnect(ref);
  if (!c) return core::Fail(c.error());
  auto host = core::forwardHost(c->Host);
  // Besides an invalid host this refuses text starting with "conn_", which is a saved host's id
  // that matched nothing and would otherwise be dialled as a host name, and an entry that brings
  // jumps of its own.
  if (!host || c->Host.starts_with("conn_") || (c->JumpChain && !c->JumpChain->empty())) {
    return core::Fail("跳板地址无效");
  }
  return c;
}

core::Result<std::vector<core::Connection>> catalogView::route(const core::Connection& target,
                                                               std::vector<std::string>* notes) const {
  walker w{*this, {}, {}, nullptr, notes};
  if (auto st = w.visit(target); !st) return core::Fail(st.error());
  return std::move(w.result);
}

core::Result<std::vector<core::Connection>> dialCatalog::route(const core::Connection& target,
                                                               std::vector<std::string>* notes) const {
  return catalogView(*this).route(target, notes);
}

// Copies just the saved hosts the targets' routes use. A target may differ from the saved
// connection with the same id, so both are walked and the saved one is included itself.
dialCatalog routeCatalog(const catalogView& all, std::initializer_list<const core::Connection*> targets) {
  // Ordered indexes keep the catalogue's order without duplicates. The order matters because a
  // lookup takes the first match.
  std::set<std::size_t> picked;
  auto walk = [&](const core::Connection& target) {
    // Notes are left out here; the later walk over the copy can report them to the user.
    walker w{all, {}, {}, &picked};
    (void)w.visit(target);  // a route that fails here fails the same way over the result
  };
  for (const core::Connection* t : targets) {
    if (t == nullptr) continue;
    walk(*t);
    if (t->ID.empty()) continue;
    for (std::size_t i = 0; i < all.connections.size(); i++) {
      if (all.connections[i].ID != t->ID) continue;
      picked.insert(i);
      walk(all.connections[i]);
    }
  }
  dialCatalog out;
  out.connections.reserve(picked.size());
  for (std::size_t i : picked) out.connections.push_back(all.connections[i]);
  out.keys.assign(all.keys.begin(), all.keys.end());
  out.proxies.assign(all.proxies.begin(), all.proxies.end());
  return out;
}

// Wipes the secrets in place; the hops and their connections stay in the list.
void clearRouteSecrets(std::vector<ssh::ResolvedHop>& hops) {
  for (auto& h : hops) {
    h.PrivateKey.Reset();
    h.Passphrase.Reset();
    core::Wipe(h.Password);
    core::Wipe(h.TOTPSeed);
    core::Wipe(h.ProxyPass);
  }
}

// Both overrides apply to the last hop, the target itself; jump hosts use what is saved for them.
// On success the caller owns the opened secrets and has to clear them.
core::Result<std::vector<ssh::ResolvedHop>> resolveRoute(const core::Context& ctx, storage::Store& store,
                                                         core::SecretSealer* sealer, std::string_view passwordOverride,
                                                         std::string_view totpOverride, const core::Connection& target,
                                                         const dialCatalog& cat, std::vector<std::string>* notes) {
  auto nodes = cat.route(target, notes);
  if (!nodes) return core::Fail(nodes.error());
  std::vector<ssh::ResolvedHop> hops;
  // Room for every hop up front keeps the list from reallocating, which would copy short passwords
  // to new storage and leave the old bytes behind, and would also break the references into it.
  hops.reserve(nodes->size());
  // Every failure after this point goes through here, so that secrets already opened for earlier
  // hops are wiped before the list is emptied.
  auto fail = [&](core::Error e) -> core::Result<std::vector<ssh::ResolvedHop>> {
    clearRouteSecrets(hops);
    hops.clear();
    return core::Fail(std::move(e));
  };
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const bool last = i + 1 == nodes->size();
    auto& hop = hops.emplace_back();
    hop.Conn = (*nodes)[i];
    const auto& c = hop.Conn;
    // With an override the saved password is not read at all, so a missing or unreadable one does
    // not matter.
    if (last && !passwordOverride.empty()) {
      hop.Password = std::string(passwordOverride);
    } else {
      auto s = readSecret(ctx, store, sealer, c.CredentialSecretID, core::SecretKind::Password, "登录密码");
      if (!s) return fail(s.error());
      hop.Password = takeText(*s);
    }
    if (!c.KeyID.empty()) {
      const core::SSHKeyRecord* key = nullptr;
      for (const auto& k : cat.keys) {
        if (k.ID == c.KeyID) key = &k;
      }
      if (!key) return fail(core::Error("连接使用的 SSH 密钥已移除，请重新选择"));
      auto pk = readSecret(ctx, store, sealer, key->PrivateKeySecretID, core::SecretKind::PrivateKey, "SSH 私钥");
      if (!pk) return fail(pk.error());
      hop.PrivateKey = std::move(*pk);
      auto pp = readSecret(ctx, store, sealer, key->PassphraseSecretID, core::SecretKind::KeyPassphrase, "私钥口令");
      if (!pp) return fail(pp.error());
      hop.Passphrase = std::move(*pp);
    }
    if (last && !totpOverride.empty()) {
      hop.TOTPSeed = std::string(totpOverride);
    } else {
      auto s = readSecret(ctx, store, sealer, c.TOTPSecretID, core::SecretKind::TOTPSeed, "TOTP 密钥");
      if (!s) return fail(s.error());
      hop.TOTPSeed = takeText(*s);
    }
    if (!c.ProxyID.empty()) {
      for (const auto& p : cat.proxies) {
        if (p.ID == c.ProxyID) hop.Proxy = p;
      }
      if (!hop.Proxy) return fail(core::Error("连接使用的出站代理已移除，请重新选择"));
      auto s = readSecret(ctx, store, sealer, hop.Proxy->PasswordSecretID, core::SecretKind::ProxyPassword, "代理密码");
      if (!s) return fail(s.error());
      hop.ProxyPass = takeText(*s);
    }
  }
  return hops;
}

// Host names need not be unique along a route. If two hops are both named "web" the result is
// empty rather than a guess, as it is when no hop matches or the matching one was not saved.
std::string authConnectionID(const std::vector<ssh::ResolvedHop>& hops, std::string_view hostName) {
  std::string id;
  int matches = 0;
  for (const auto& h : hops) {
    if (h.Conn.Name == hostName) {
      ++matches;
      id = h.Conn.ID;
    }
  }
  return matches == 1 ? id : std::string();
}

}  // namespace workspace
