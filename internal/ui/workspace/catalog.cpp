// The Controller's catalogue: reading it in the task group, installing a read
// on the UI thread without losing what a failed query could not read, and
// taking single stored records in place.
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "internal/core/strings.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/post_to.h"
#include "internal/vault/masking.h"

namespace workspace {

namespace {

// The store's list orders (see the List* queries).
bool connectionBefore(const core::Connection& a, const core::Connection& b) {
  if (a.Favorite != b.Favorite) return a.Favorite;
  if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
  if (a.LastConnectedAt != b.LastConnectedAt) return a.LastConnectedAt > b.LastConnectedAt;
  return a.UpdatedAt > b.UpdatedAt;
}
bool folderBefore(const core::Folder& a, const core::Folder& b) {
  if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
  return a.CreatedAt < b.CreatedAt;
}
bool keyBefore(const core::SSHKeyRecord& a, const core::SSHKeyRecord& b) {
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
  return a.ID < b.ID;
}
// Names without regard to ASCII letter case (the store's NOCASE), then ids.
bool keyGroupBefore(const core::SSHKeyGroup& a, const core::SSHKeyGroup& b) {
  auto lower = [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : int(ch); };
  std::size_t n = std::min(a.Name.size(), b.Name.size());
  for (std::size_t i = 0; i < n; ++i) {
    int x = lower(a.Name[i]), y = lower(b.Name[i]);
    if (x != y) return x < y;
  }
  if (a.Name.size() != b.Name.size()) return a.Name.size() < b.Name.size();
  return a.ID < b.ID;
}
template <class T>
bool newerFirst(const T& a, const T& b) {
  return a.UpdatedAt > b.UpdatedAt;
}

// Removes the record with `id`; returns its index, or -1.
template <class T>
std::ptrdiff_t eraseByID(std::vector<T>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& x) { return x.ID == id; });
  if (it == list.end()) return -1;
  std::ptrdiff_t at = it - list.begin();
  list.erase(it);
  return at;
}

// Replaces or adds `rec` where the store's order puts it (after its equals);
// returns the index it was at before (-1: new) and the index it is at now.
template <class T, class Less>
std::pair<std::ptrdiff_t, std::ptrdiff_t> putInOrder(std::vector<T>& list, T rec, Less less) {
  std::ptrdiff_t was = eraseByID(list, rec.ID);
  auto at = std::upper_bound(list.begin(), list.end(), rec, less);
  std::ptrdiff_t now = at - list.begin();
  list.insert(at, std::move(rec));
  return {was, now};
}

}  // namespace

// ---- Reads ----

workspaceCatalog Controller::readWorkspaceCatalog(const core::Context& ctx, std::optional<core::Error>* joined,
                                                  std::size_t hostLimit) {
  workspaceCatalog cat;
  std::optional<core::Error> first;
  // The first failed query ends the read: the store is locked by another
  // writer or unreadable, and every further query would wait and fail the
  // same way. The lists not read keep what they showed.
  auto take = [&](auto read, auto& dst, unsigned bit) {
    if (first) {
      cat.failed |= bit;
      return;
    }
    auto result = read();
    if (result) {
      dst = std::move(*result);
      return;
    }
    cat.failed |= bit;
    first = result.error();
  };
  if (!Store) {
    cat.failed = ~0u;
    if (joined) *joined = core::Error("storage: 数据库未打开");
    return cat;
  }
  storage::Store& st = *Store;
  take([&] { return st.ListFolders(ctx); }, cat.folders, workspaceCatalog::kFolders);
  take([&] { return st.ListConnections(ctx, hostLimit); }, cat.connections, workspaceCatalog::kConnections);
  if ((cat.failed & workspaceCatalog::kConnections) == 0) cat.keyRefs = KeyRefsOf(cat.connections);
  take([&] { return st.ListSSHKeys(ctx); }, cat.keys, workspaceCatalog::kKeys);
  take([&] { return st.ListSSHKeyGroups(ctx); }, cat.keyGroups, workspaceCatalog::kKeyGroups);
  take([&] { return st.ListKnownHosts(ctx); }, cat.knownHosts, workspaceCatalog::kKnownHosts);
  take([&] { return st.ListPortForwards(ctx); }, cat.forwards, workspaceCatalog::kForwards);
  take([&] { return st.ListProxies(ctx); }, cat.proxies, workspaceCatalog::kProxies);
  take([&] { return st.ListSnippets(ctx); }, cat.snippets, workspaceCatalog::kSnippets);
  if (joined != nullptr && first) *joined = *first;
  return cat;
}

void Controller::applyWorkspaceCatalog(workspaceCatalog cat) {
  auto keep = [&](unsigned bit) { return (cat.failed & bit) != 0; };
  if (!keep(workspaceCatalog::kFolders)) Folders = std::move(cat.folders);
  if (!keep(workspaceCatalog::kConnections) || !keep(workspaceCatalog::kKeys)) {
    if (keep(workspaceCatalog::kConnections)) {
      applyHostCatalog(std::move(Connections), std::move(cat.keys), std::move(KeyRefCounts));
    } else {
      applyHostCatalog(std::move(cat.connections),
                       keep(workspaceCatalog::kKeys) ? std::move(SSHKeys) : std::move(cat.keys),
                       std::move(cat.keyRefs));
    }
  }
  if (!keep(workspaceCatalog::kKeyGroups)) SSHKeyGroups = std::move(cat.keyGroups);
  if (!keep(workspaceCatalog::kKnownHosts)) KnownHosts = std::move(cat.knownHosts);
  if (!keep(workspaceCatalog::kForwards)) ForwardRules = std::move(cat.forwards);
  if (!keep(workspaceCatalog::kProxies)) Proxies = std::move(cat.proxies);
  if (!keep(workspaceCatalog::kSnippets)) Snippets = std::move(cat.snippets);
}

KeyRefMap Controller::KeyRefsOf(const std::vector<core::Connection>& conns) {
  KeyRefMap refs;
  for (const auto& c : conns) {
    if (!c.KeyID.empty()) refs[c.KeyID].push_back(c.Name);
  }
  return refs;
}

void Controller::applyHostCatalog(std::vector<core::Connection> conns, std::vector<core::SSHKeyRecord> keys,
                                  std::optional<KeyRefMap> refs) {
  ++hostCatalogGen_;
  if (!refs) refs = KeyRefsOf(conns);
  // What the lists held before goes to a task to be freed (the same lists
  // handed back in are moved from, so nothing of theirs is lost).
  auto retired =
      std::make_shared<std::tuple<std::vector<core::Connection>, std::vector<core::SSHKeyRecord>, KeyRefMap>>(
          std::move(Connections), std::move(SSHKeys), std::move(KeyRefCounts));
  Connections = std::move(conns);
  ConnMenus.assign(Connections.size(), false);
  SSHKeys = std::move(keys);
  KeyRefCounts = std::move(*refs);
  if (!std::get<0>(*retired).empty() && !Closed())
    Tasks.Go([retired](const core::Context&) mutable { retired.reset(); });
}

void Controller::LoadCatalogNow(const core::Context& ctx) {
  applyWorkspaceCatalog(readWorkspaceCatalog(ctx));
  catalogInstalled();
}

void Controller::catalogInstalled() {
  if (catalogComplete_) return;
  catalogComplete_ = true;
  for (auto& fn : std::exchange(afterCatalog_, {})) fn();
}

void Controller::ReloadCatalog(std::function<void(const std::optional<core::Error>&)> done) {
  if (Closed()) return;
  const std::uint64_t seq = ++catalogReads_;
  const std::uint64_t edits = catalogEdits_;
  std::weak_ptr<Controller> weak = weak_from_this();
  auto job = [weak, seq, edits, done](const core::Context& ctx) mutable {
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    std::optional<core::Error> err;
    auto cat = std::make_shared<workspaceCatalog>(self->readWorkspaceCatalog(ctx, &err));
    if (ctx.Done()) return;
    self->PostUI([weak, seq, edits, cat, err, done = std::move(done)] {
      auto s = weak.lock();
      if (!s || s->Closed()) return;
      // A later read that already landed is newer than this one.
      if (seq > s->catalogApplied_) {
        s->catalogApplied_ = seq;
        const bool whole = cat->failed == 0;
        s->applyWorkspaceCatalog(std::move(*cat));
        if (whole) s->catalogInstalled();
        // A record taken in place meanwhile may be missing from this read:
        // read once more.
        if (s->catalogEdits_ != edits) s->ReloadCatalog([](const std::optional<core::Error>&) {});
      }
      if (done) {
        done(err);
      } else if (err) {
        s->PushToast(ToastKind::Error, "列表刷新失败：" + vault::SanitizeLogText(err->Message()));
      }
    });
  };
  Tasks.Go(std::move(job));
}

void Controller::TriggerHubRefresh() {
  if (RefreshingHub || Closed()) return;
  RefreshingHub = true;
  std::weak_ptr<Controller> weak = weak_from_this();
  bool started = Tasks.Go([weak](const core::Context& ctx) {
    // A short pause, so that the pull strip shows its spinner.
    if (ctx.WaitFor(std::chrono::milliseconds(240))) return;
    PostTo(weak, [](Controller& c) {
      c.ReloadCatalog([weak = c.weak_from_this()](const std::optional<core::Error>& err) {
        auto s = weak.lock();
        if (!s) return;
        s->RefreshingHub = false;
        if (err)
          s->PushToast(ToastKind::Error, "列表刷新失败：" + vault::SanitizeLogText(err->Message()));
        else
          s->PushToast(ToastKind::Success, "列表已刷新");
      });
    });
  });
  if (!started) RefreshingHub = false;
}

void Controller::WhenCatalogComplete(std::function<void()> fn) {
  if (catalogComplete_) {
    fn();
    return;
  }
  afterCatalog_.push_back(std::move(fn));
}

// Reads the whole host list on a background task and installs it, unless a
// reload installed a newer one meanwhile. A failed read keeps the first page
// (the next refresh reads everything again).
void Controller::ReadRestOfCatalog() {
  if (catalogComplete_ || restRequested_ || Closed()) return;
  restRequested_ = true;
  std::weak_ptr<Controller> weak = weak_from_this();
  const std::uint64_t gen = hostCatalogGen_;
  const std::uint64_t edits = catalogEdits_;
  storage::Store* store = Store.get();
  Tasks.Go([weak, gen, edits, store](const core::Context& ctx) {
    auto conns = store->ListConnections(ctx);
    std::optional<KeyRefMap> refs;
    if (conns) refs = KeyRefsOf(*conns);
    // The read brought the whole table into the database's cache.
    store->ReleaseMemory();
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostUI([weak, gen, edits, conns = std::move(conns), refs = std::move(refs)]() mutable {
      auto s = weak.lock();
      if (!s || s->Closed() || s->catalogComplete_) return;
      {
        auto read = std::move(conns);  // freed here when a reload got in first
        if (read && s->hostCatalogGen_ == gen)
          s->applyHostCatalog(std::move(*read), std::move(s->SSHKeys), std::move(refs));
      }
      // The read's temporary rows and the list's earlier buffers were freed
      // on the reading thread's heap: give those pages back.
      ::malloc_trim(0);
      s->catalogInstalled();
      if (s->catalogEdits_ != edits) s->ReloadCatalog([](const std::optional<core::Error>&) {});
    });
  });
}

// ---- Single records ----

void Controller::rebuildKeyRefs(const std::string& keyID) {
  if (keyID.empty()) return;
  std::vector<std::string> names;
  for (const auto& c : Connections) {
    if (c.KeyID == keyID) names.push_back(c.Name);
  }
  if (names.empty())
    KeyRefCounts.erase(keyID);
  else
    KeyRefCounts[keyID] = std::move(names);
}

void Controller::PutConnection(core::Connection rec) {
  catalogEdited();
  std::string oldKey;
  if (auto it = std::find_if(Connections.begin(), Connections.end(), [&](const auto& x) { return x.ID == rec.ID; });
      it != Connections.end()) {
    oldKey = it->KeyID;
  }
  const std::string newKey = rec.KeyID;
  auto [was, now] = putInOrder(Connections, std::move(rec), connectionBefore);
  if (was >= 0 && was < std::ptrdiff_t(ConnMenus.size())) ConnMenus.erase(ConnMenus.begin() + was);
  ConnMenus.insert(ConnMenus.begin() + std::min<std::ptrdiff_t>(now, ConnMenus.size()), false);
  rebuildKeyRefs(oldKey);
  if (newKey != oldKey) rebuildKeyRefs(newKey);
}

void Controller::DropConnection(std::string_view id) {
  catalogEdited();
  auto it = std::find_if(Connections.begin(), Connections.end(), [&](const auto& x) { return x.ID == id; });
  if (it == Connections.end()) return;
  const std::string key = it->KeyID;
  std::ptrdiff_t at = it - Connections.begin();
  Connections.erase(it);
  if (at < std::ptrdiff_t(ConnMenus.size())) ConnMenus.erase(ConnMenus.begin() + at);
  rebuildKeyRefs(key);
}

void Controller::StampConnected(std::string_view id, std::int64_t at) {
  auto it = std::find_if(Connections.begin(), Connections.end(), [&](const auto& x) { return x.ID == id; });
  if (it == Connections.end()) return;
  core::Connection rec = *it;
  rec.LastConnectedAt = at;
  rec.UpdatedAt = at;
  PutConnection(std::move(rec));
}

void Controller::PutFolder(core::Folder rec) {
  catalogEdited();
  putInOrder(Folders, std::move(rec), folderBefore);
}

void Controller::PutProxy(core::ProxyConfig rec) {
  catalogEdited();
  putInOrder(Proxies, std::move(rec), newerFirst<core::ProxyConfig>);
}

void Controller::DropProxy(std::string_view id) {
  catalogEdited();
  eraseByID(Proxies, id);
}

void Controller::PutForward(core::PortForwardRule rec) {
  catalogEdited();
  putInOrder(ForwardRules, std::move(rec), newerFirst<core::PortForwardRule>);
}

void Controller::DropForward(std::string_view id) {
  catalogEdited();
  eraseByID(ForwardRules, id);
}

void Controller::DropKnownHost(std::string_view hostPort) {
  catalogEdited();
  std::erase_if(KnownHosts, [&](const core::KnownHostRecord& k) { return k.HostPort == hostPort; });
}

void Controller::PutKey(core::SSHKeyRecord rec) {
  catalogEdited();
  putInOrder(SSHKeys, std::move(rec), keyBefore);
}

void Controller::DropKey(std::string_view id) {
  catalogEdited();
  eraseByID(SSHKeys, id);
}

void Controller::MoveKey(std::string_view keyID, std::string_view groupID) {
  catalogEdited();
  for (auto& k : SSHKeys) {
    if (k.ID == keyID) k.GroupID = std::string(groupID);
  }
}

void Controller::PutKeyGroup(core::SSHKeyGroup rec) {
  catalogEdited();
  putInOrder(SSHKeyGroups, std::move(rec), keyGroupBefore);
}

void Controller::DropKeyGroup(std::string_view id) {
  catalogEdited();
  eraseByID(SSHKeyGroups, id);
  for (auto& k : SSHKeys) {
    if (k.GroupID == id) k.GroupID.clear();
  }
}

const std::vector<std::string>& Controller::AllUniqueTags() const {
  if (tagsStamp_ == HostListVersion()) return tags_;
  tagsStamp_ = HostListVersion();
  std::vector<std::string>& out = tags_;
  out.clear();
  std::set<std::string> seen;
  for (const auto& c : Connections) {
    if (!c.Tags) continue;
    for (const auto& raw : *c.Tags) {
      std::string t = core::TrimmedCopy(raw);
      if (t.empty() || !seen.insert(t).second) continue;
      out.push_back(t);
    }
  }
  return out;
}

}  // namespace workspace
