#include "internal/sync/objectstore.h"

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/core/encoding.h"
#include "internal/core/id.h"
#include "internal/sync/http.h"
#include "internal/sync/record_fields.h"

namespace velsync {

namespace {

constexpr std::int64_t kSnapshotLifetimeSec = 720 * 3600;
constexpr int kMaxPage = 200;
constexpr std::size_t kPageBytes = 8 * 1024 * 1024;

std::string recordKey(std::string_view id) { return "records/" + std::string(id) + ".json"; }
std::string snapshotKey(std::string_view id) { return "snapshots/" + std::string(id) + ".json"; }

std::string newObjectID() { return core::HexEncode(core::RandomBytes(16)); }

// Reads one object and decodes it; a missing object stays ErrRemoteNotFound,
// text that does not decode (or is null) is ErrInvalidResponse.
template <typename T>
core::Result<std::pair<T, std::string>> getObjectJSON(ObjectStore& store, const core::Context& ctx,
                                                      std::string_view key) {
  auto obj = store.Get(ctx, key);
  if (!obj) return core::Fail(obj.error());
  auto v = DecodeReply<T>(obj->bytes);
  if (!v) return core::Fail(v.error());
  return std::make_pair(std::move(*v), std::move(obj->etag));
}

// An empty manifest or envelope is no object any device wrote: it is the
// placeholder a WebDAV server creates when the first writer locks the name
// (a lock-null resource), and it counts as missing until that write lands.
core::Result<ObjectStore::Object> sharedObject(core::Result<ObjectStore::Object> obj) {
  if (obj && obj->bytes.empty()) return core::Fail(ErrRemoteNotFound());
  return obj;
}

core::Status checkManifest(const ObjectManifest& m) {
  if (m.ServerRev < 0) return core::Fail(ErrInvalidResponse());
  std::set<std::pair<std::string, std::string>> keys;
  std::set<std::int64_t> revs;
  for (const auto& h : m.Records) {
    if (h.EntityType.empty() || h.EntityID.empty() || h.Rev < 1 || h.Rev > m.ServerRev || !ValidObjectID(h.Blob)) {
      return core::Fail(ErrInvalidResponse());
    }
    if (!keys.emplace(h.EntityType, h.EntityID).second || !revs.insert(h.Rev).second) {
      return core::Fail(ErrInvalidResponse());
    }
  }
  return core::Ok();
}

}  // namespace

WriteCondition ObjectCondition(std::string_view expectedETag) {
  if (expectedETag.empty()) return {"If-None-Match", "*"};
  return {"If-Match", std::string(expectedETag)};
}

std::string ObjectPath(std::string_view prefix, std::string_view key) {
  std::string p = prefix.empty() ? std::string(key) : std::string(prefix) + "/" + std::string(key);
  std::size_t lead = p.find_first_not_of('/');
  return lead == std::string::npos ? std::string() : p.substr(lead);
}

void SetPutHeaders(HttpRequest& req, std::string_view expectedETag) {
  req.Set("Content-Type", "application/json");
  WriteCondition cond = ObjectCondition(expectedETag);
  req.Set(cond.header, cond.value);
}

core::Result<ObjectStore::Object> ObjectFromResponse(const core::Context& ctx, core::Result<HttpResponse> resp,
                                                     std::string_view downloadOperation, std::string_view key) {
  if (!resp) return core::Fail(resp.error());
  auto body = ReadBody(ctx, *resp, downloadOperation, ObjectLimit(key));
  if (!body) return core::Fail(body.error());
  return ObjectStore::Object{std::move(*body), resp->Header("ETag")};
}

bool StrongETag(std::string_view etag) {
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
  return etag.substr(1, etag.size() - 2).find_first_of("\"\r\n") == std::string_view::npos;
}

bool ValidObjectID(std::string_view id) { return id.size() == 32 && core::HexDecode(id).has_value(); }

template <Record<ManifestHead> V, typename F>
void fields(V& v, F&& f) {
  f("entity_type", v.EntityType);
  f("entity_id", v.EntityID);
  f("rev", v.Rev);
  f("blob", v.Blob);
}

template <Record<ObjectManifest> V, typename F>
void fields(V& v, F&& f) {
  f("server_rev", v.ServerRev);
  f("records", v.Records);
  f("snapshots", v.Snapshots);
}


VELSYNC_WIRE_RECORD(ManifestHead, false)
VELSYNC_WIRE_RECORD(ObjectManifest, false)

ObjectProvider::ObjectProvider(std::shared_ptr<ObjectStore> objects, std::string deviceID)
    : objects_(std::move(objects)), deviceID_(std::move(deviceID)) {}

core::Result<ObjectStore::Object> ObjectProvider::getStrong(const core::Context& ctx, std::string_view key) {
  for (int waited = 0;; ++waited) {
    auto obj = objects_->Get(ctx, key);
    if (!obj) return core::Fail(obj.error());
    // Only a weak ETag can turn strong by waiting; a store that sends none
    // never will.
    if (StrongETag(obj->etag) || !obj->etag.starts_with("W/") || waited >= weakETagRetries_) return obj;
    if (ctx.WaitFor(weakETagInterval_)) return core::Fail(ctx.Err());
  }
}

core::Result<ObjectProvider::ManifestRead> ObjectProvider::readManifest(const core::Context& ctx, bool requireStrong) {
  // A WebDAV server may rewrite the file in place: a read that meets
  // another device's write half done does not decode, and is read again
  // within the same bounds as a weak ETag.
  // An empty body, or a manifest older than one this provider has read
  // (a cache that serves an old copy, maybe under the current ETag), is a
  // bad answer: read again within the same bounds, then refused, so that
  // no write is ever built on it. An empty body before any manifest was
  // seen is the placeholder of a first write (WebDAV) and counts as none.
  for (int reread = 0;; ++reread) {
    auto obj = requireStrong ? getStrong(ctx, kManifestKey) : objects_->Get(ctx, kManifestKey);
    if (!obj) {
      if (obj.error().Is(ErrRemoteNotFound())) return ManifestRead{};
      return core::Fail(obj.error());
    }
    const bool again = reread < weakETagRetries_;
    if (obj->bytes.empty()) {
      const std::int64_t seen = seenRev_;
      if (again) {
        if (ctx.WaitFor(weakETagInterval_)) return core::Fail(ctx.Err());
        continue;
      }
      if (seen <= 0) return ManifestRead{};
      return core::Fail(core::WrapText(
          ErrInvalidResponse(), "sync: 远端送回了空的同步清单（manifest.json），而本设备已读到过修订号 " +
                                    std::to_string(seen) +
                                    " 的清单：这是存储端或中间代理的错误回答。本次同步已停止，本机数据未改动；"
                                    "请稍后再同步，若一直如此，请检查存储端和同步地址"));
    }
    auto m = DecodeReply<ObjectManifest>(obj->bytes);
    if (!m) {
      if (!again) return core::Fail(m.error());
      if (ctx.WaitFor(weakETagInterval_)) return core::Fail(ctx.Err());
      continue;
    }
    if (requireStrong && !StrongETag(obj->etag)) return core::Fail(ErrWeakETag());
    if (auto st = checkManifest(*m); !st) return core::Fail(st.error());
    if (const std::int64_t seen = seenRev_; m->ServerRev < seen && m->ServerRev > 0) {
      if (again) {
        if (ctx.WaitFor(weakETagInterval_)) return core::Fail(ctx.Err());
        continue;
      }
      return core::Fail(core::WrapText(
          ErrInvalidResponse(), "sync: 远端送回了比本设备刚读到的更旧的同步清单（修订号 " +
                                    std::to_string(m->ServerRev) + "，已读到 " + std::to_string(seen) +
                                    "）：可能是缓存或代理送回了旧内容。本次同步已停止，以免覆盖其他设备已被接受的写入，"
                                    "本机数据未改动；请稍后再同步，若一直如此，请让同步地址绕过缓存直达存储服务"));
    }
    if (auto st = checkPushed(*m); !st) return core::Fail(st.error());
    // Only a manifest a write is built on counts as seen: one that a pull
    // reads may yet be refused by the engine (an old one served again with
    // its revision raised).
    if (requireStrong) raiseSeen(m->ServerRev);
    return ManifestRead{std::move(*m), std::move(obj->etag)};
  }
}

void ObjectProvider::rememberPushed(const ObjectManifest& m, const std::vector<PushRecord>& records,
                                    const PushResponse& out) {
  std::map<std::pair<std::string, std::string>, std::int64_t> base;
  for (const auto& r : records) base[{r.EntityType, r.EntityID}] = r.BaseRev;
  std::map<std::pair<std::string, std::string>, const ManifestHead*> heads;
  for (const auto& h : m.Records) heads[{h.EntityType, h.EntityID}] = &h;
  std::lock_guard g(pushedMu_);
  for (const auto& a : out.Accepted) {
    const std::pair<std::string, std::string> k{a.EntityType, a.EntityID};
    pushed_[k] = pushedHead{base[k], a.NewRev, heads.at(k)->Blob};
  }
}

core::Status ObjectProvider::checkPushed(const ObjectManifest& m) {
  std::lock_guard g(pushedMu_);
  if (pushed_.empty()) return core::Ok();
  // A manifest that is gone, or holds nothing at all, is a remote set up
  // anew or rolled back: the engine judges that by its revision.
  if (m.ServerRev == 0 && m.Records.empty()) return core::Ok();
  std::map<std::pair<std::string, std::string>, const ManifestHead*> heads;
  for (const auto& h : m.Records) heads[{h.EntityType, h.EntityID}] = &h;
  std::vector<LostWrite> lost;
  for (auto it = pushed_.begin(); it != pushed_.end();) {
    auto h = heads.find(it->first);
    if (h != heads.end() && h->second->Rev > it->second.rev) {
      it = pushed_.erase(it);  // a later version replaced it
      continue;
    }
    // An older version in its place is left to the engine's rollback
    // checks: an old manifest served again looks just the same.
    if (h == heads.end() || (h->second->Rev == it->second.rev && h->second->Blob != it->second.blob)) {
      lost.push_back({it->first.first, it->first.second, it->second.baseRev});
      it = pushed_.erase(it);
      continue;
    }
    ++it;
  }
  if (lost.empty()) return core::Ok();
  // Whatever wrote over this device's manifest ignored its condition: no
  // write of this provider goes out before the store has shown again that
  // it refuses a write whose condition fails.
  lost_.insert(lost_.end(), lost.begin(), lost.end());
  verified_ = false;
  return core::Fail(ErrWritesLost());
}

void ObjectProvider::raiseSeen(std::int64_t rev) {
  for (std::int64_t seen = seenRev_; rev > seen && !seenRev_.compare_exchange_weak(seen, rev);) {
  }
}

std::vector<RemoteProvider::LostWrite> ObjectProvider::TakeLostWrites() {
  std::lock_guard g(pushedMu_);
  return std::exchange(lost_, {});
}

core::Status ObjectProvider::VerifyConditionalWrites(const core::Context& ctx) {
  std::lock_guard lock(probeMu_);
  if (verified_) return core::Ok();
  const std::string key = "conditional-write-probe-" + newObjectID() + ".json";
  core::Status result = probe(ctx, key);
  // The probe leaves nothing behind, also when the caller gave up meanwhile.
  auto [cleanup, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  (void)objects_->Delete(cleanup, key);
  cancel();
  if (result) verified_ = true;
  return result;
}

core::Status ObjectProvider::probe(const core::Context& ctx, const std::string& key) {
  const std::string body = R"({"probe":"conditional-write"})";
  if (auto st = objects_->Put(ctx, key, body, ""); !st) {
    // The very first write of a new destination: a missing folder or bucket
    // shows here first.
    if (auto h = AsHTTPError(st.error()); h && (h->StatusCode == 404 || h->StatusCode == 409)) {
      return core::Fail("sync: 同步目录或存储桶不存在，请先在服务器上创建它，或检查地址和目录前缀（" + h->operation +
                        " HTTP " + std::to_string(h->StatusCode) + "）");
    }
    return st;
  }
  auto ignored = [](std::string_view what) {
    return core::Fail(core::WrapText(ErrNoConditionalWrite(), "sync: 存储端忽略了条件写入（" + std::string(what) +
                                                                  "），请使用支持 If-Match 和 If-None-Match 的服务"));
  };
  // Each refusal must be a lost race, nothing else.
  auto refused = [](const core::Status& st) -> std::optional<core::Status> {
    if (st) return std::nullopt;
    if (st.error().Is(ErrVersionChanged())) return core::Ok();
    return st;
  };
  auto again = refused(objects_->Put(ctx, key, body, ""));
  if (!again) return ignored("If-None-Match: *");
  if (!*again) return *again;
  auto stale = refused(objects_->Put(ctx, key, body, "\"" + newObjectID() + "\""));
  if (!stale) return ignored("If-Match");
  if (!*stale) return *stale;
  auto current = getStrong(ctx, key);
  if (!current) return core::Fail(current.error());
  if (!StrongETag(current->etag)) return core::Fail(ErrWeakETag());
  auto quoted = objects_->Put(ctx, key, body, current->etag);
  if (quoted) {
    unquoted_ = false;
    return core::Ok();
  }
  if (!quoted.error().Is(ErrVersionChanged())) return quoted;
  // Refused although current: some stores take the ETag only without its
  // quotes. That form counts only if a stale one in it is refused as well.
  const std::string bare = current->etag.substr(1, current->etag.size() - 2);
  auto staleBare = refused(objects_->Put(ctx, key, body, newObjectID()));
  if (!staleBare) return ignored("If-Match");
  if (!*staleBare) return *staleBare;
  auto plain = objects_->Put(ctx, key, body, bare);
  if (plain) {
    unquoted_ = true;
    return core::Ok();
  }
  if (!plain.error().Is(ErrVersionChanged())) return plain;
  return core::Fail(core::WrapText(ErrNoConditionalWrite(),
                                   "sync: 存储端拒绝了带当前 ETag 的替换写入（If-Match），同步无法更新清单，"
                                   "请使用支持 If-Match 和 If-None-Match 的服务"));
}

std::string ObjectProvider::ConditionalETagForm() const {
  return std::string(unquoted_ ? kETagUnquoted : kETagAsReceived);
}

std::string ObjectProvider::conditionETag(std::string_view etag) const {
  if (unquoted_ && StrongETag(etag)) return std::string(etag.substr(1, etag.size() - 2));
  return std::string(etag);
}

core::Status ObjectProvider::requireConditionalWrites(const core::Context& ctx) {
  if (verified_) return core::Ok();
  return VerifyConditionalWrites(ctx);
}

bool ObjectProvider::tryAgain(const core::Context& ctx, const core::Error& err, int attempt,
                              std::optional<core::Error>& last) {
  if (err.Is(ErrVersionChanged())) return true;
  if (!err.Is(ErrRemoteBusy())) return false;
  // Another device holds the lock for the moment of its write: wait a
  // little, more each time, and try again; a lock that stays (its holder
  // died) is reported with its wait.
  last = err;
  return !ctx.WaitFor(kBusyWait * (attempt + 1));
}

core::Result<SyncRecord> ObjectProvider::readRecord(const core::Context& ctx, const ManifestHead& head) {
  auto got = getObjectJSON<SyncRecord>(*objects_, ctx, recordKey(head.Blob));
  if (!got) return core::Fail(got.error());
  SyncRecord& r = got->first;
  if (r.EntityType != head.EntityType || r.EntityID != head.EntityID || r.Rev != head.Rev) {
    return core::Fail(ErrInvalidResponse());
  }
  return std::move(r);
}

core::Result<KeyEnvelope> ObjectProvider::GetKeyEnvelope(const core::Context& ctx) {
  auto got = sharedObject(objects_->Get(ctx, kEnvelopeKey));
  if (!got) return core::Fail(got.error());
  return DecodeReply<KeyEnvelope>(got->bytes);
}

core::Result<KeyEnvelope> ObjectProvider::PutKeyEnvelope(const core::Context& ctx, const KeyEnvelope& env,
                                                         std::int64_t expectedVersion) {
  std::int64_t stored = 0;
  std::string etag;
  bool exists = false;
  auto got = sharedObject(getStrong(ctx, kEnvelopeKey));
  if (got) {
    auto current = DecodeReply<KeyEnvelope>(got->bytes);
    if (!current) return core::Fail(current.error());
    exists = true;
    stored = current->KeyVersion;
    etag = std::move(got->etag);
  } else if (!got.error().Is(ErrRemoteNotFound())) {
    return core::Fail(got.error());
  }
  if (expectedVersion != stored || env.KeyVersion <= expectedVersion) return core::Fail(ErrVersionChanged());
  if (exists && !StrongETag(etag)) return core::Fail(ErrWeakETag());
  if (auto st = requireConditionalWrites(ctx); !st) return core::Fail(st.error());
  KeyEnvelope out = env;
  out.UpdatedAt = Time::Now();
  const std::string bytes = EncodeJSON(out);
  if (bytes.size() > ObjectLimit(kEnvelopeKey)) return core::Fail(ErrResponseTooLarge());
  auto st = objects_->Put(ctx, kEnvelopeKey, bytes, conditionETag(exists ? std::string_view(etag) : std::string_view()));
  if (st) return out;
  // An error is no proof that the write was not stored (a proxy that sent
  // it again answers the repeat's 412): the envelope now stored decides,
  // so that the recovery key shown is always that of the stored envelope.
  if (!ctx.Done()) {
    if (auto now = sharedObject(objects_->Get(ctx, kEnvelopeKey)); now && now->bytes == bytes) return out;
  }
  return core::Fail(st.error());
}

core::Result<PullResponse> ObjectProvider::Pull(const core::Context& ctx, std::int64_t since, int limit) {
  auto read = readManifest(ctx, false);
  if (!read) return core::Fail(read.error());
  std::vector<ManifestHead> heads = std::move(read->manifest.Records);
  std::sort(heads.begin(), heads.end(), [](const ManifestHead& a, const ManifestHead& b) { return a.Rev < b.Rev; });
  const std::size_t page = limit >= 1 && limit <= kMaxPage ? static_cast<std::size_t>(limit) : kMaxPage;
  PullResponse out;
  out.ServerRev = read->manifest.ServerRev;
  std::vector<const ManifestHead*> todo;
  for (const auto& h : heads) {
    if (h.Rev > since) todo.push_back(&h);
  }
  // Record objects are read a window at a time, at once where the store
  // allows it (a gateway that answers each GET after tens of milliseconds
  // would otherwise set the pace of a pull); they are taken in order, and
  // what lies past the page's end is dropped unread.
  const std::size_t window = objects_->ConcurrentReads() ? kReadAhead : 1;
  std::size_t total = 0;
  for (std::size_t i = 0; i < todo.size();) {
    if (out.Records.size() >= page || total >= kPageBytes) {
      out.HasMore = true;
      break;
    }
    const std::size_t n = std::min({window, todo.size() - i, std::max<std::size_t>(page - out.Records.size(), 1)});
    std::vector<core::Result<SyncRecord>> got;
    got.reserve(n);
    if (n == 1) {
      got.push_back(readRecord(ctx, *todo[i]));
    } else {
      std::vector<std::future<core::Result<SyncRecord>>> pending;
      pending.reserve(n);
      for (std::size_t k = 0; k < n; ++k) {
        pending.push_back(std::async(std::launch::async, [&, h = todo[i + k]] { return readRecord(ctx, *h); }));
      }
      for (auto& f : pending) got.push_back(f.get());
    }
    for (auto& rec : got) {
      if (out.Records.size() >= page || total >= kPageBytes) {
        out.HasMore = true;
        return out;
      }
      if (!rec) return core::Fail(rec.error());
      total += rec->EntityID.size() + rec->NonceB64.size() + rec->CiphertextB64.size() + 256;
      if (total > kPageBytes && !out.Records.empty()) {
        out.HasMore = true;
        return out;
      }
      out.Records.push_back(std::move(*rec));
    }
    i += n;
  }
  return out;
}

core::Result<PushResponse> ObjectProvider::Push(const core::Context& ctx, const std::vector<PushRecord>& records) {
  // Every record is checked before anything is written.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : records) {
    if (r.EntityType.empty() || r.EntityID.empty() || r.BaseRev < 0 || !seen.emplace(r.EntityType, r.EntityID).second) {
      return core::Fail("sync: 推送记录标识或版本无效");
    }
  }
  if (auto st = requireConditionalWrites(ctx); !st) return core::Fail(st.error());
  std::optional<core::Error> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto read = readManifest(ctx, true);
    if (!read) return core::Fail(read.error());
    ObjectManifest& m = read->manifest;
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (std::size_t i = 0; i < m.Records.size(); ++i) index[{m.Records[i].EntityType, m.Records[i].EntityID}] = i;
    PushResponse out;
    // The record objects of this attempt: until the manifest names them
    // nobody reaches them, so an attempt that the store refused takes them
    // away again instead of leaving them behind at every retry.
    std::vector<std::string> written;
    auto fail = [&](const core::Error& err) {
      discard(written, err);
      return core::Fail(err);
    };
    for (const auto& r : records) {
      auto it = index.find({r.EntityType, r.EntityID});
      std::int64_t current = it == index.end() ? 0 : m.Records[it->second].Rev;
      if (r.BaseRev != current) {
        PushConflict c{r.EntityType, r.EntityID, r.BaseRev, std::nullopt};
        if (it != index.end()) {
          auto server = readRecord(ctx, m.Records[it->second]);
          if (!server) return fail(server.error());
          c.ServerRecord = std::move(*server);
        }
        out.Conflicts.push_back(std::move(c));
        continue;
      }
      if (m.ServerRev == std::numeric_limits<std::int64_t>::max()) return fail(ErrInvalidResponse());
      std::int64_t rev = m.ServerRev + 1;
      std::string id = newObjectID();
      SyncRecord rec{r.EntityType, r.EntityID,      rev,          r.Deleted, r.UpdatedAtMS, deviceID_,
                     r.NonceB64,   r.CiphertextB64, r.ContentHash};
      if (auto st = putFresh(ctx, recordKey(id), EncodeJSON(rec)); !st) return fail(st.error());
      written.push_back(recordKey(id));
      m.ServerRev = rev;
      ManifestHead head{r.EntityType, r.EntityID, rev, id};
      if (it != index.end()) {
        m.Records[it->second] = head;
      } else {
        index[{r.EntityType, r.EntityID}] = m.Records.size();
        m.Records.push_back(head);
      }
      out.Accepted.push_back({r.EntityType, r.EntityID, rev});
    }
    out.ServerRev = m.ServerRev;
    if (out.Accepted.empty()) return out;
    std::set<std::string> blobs;
    for (const auto& a : out.Accepted) blobs.insert(m.Records[index.at({a.EntityType, a.EntityID})].Blob);
    bool notStored = false;
    auto st = writeManifest(ctx, m, read->etag, blobs, &notStored);
    if (st) {
      rememberPushed(m, records, out);
      raiseSeen(m.ServerRev);
      return out;
    }
    // Only a manifest that was certainly not stored, and that no stored
    // manifest names, lets this attempt's record objects go: a write whose
    // answer was lost, or came as an error after the store had kept it
    // (a proxy that sent it twice, a gateway that failed late), may be the
    // manifest every device reads now.
    if (notStored) discard(written, std::nullopt);
    last.reset();
    if (!tryAgain(ctx, st.error(), attempt, last)) return core::Fail(last ? *last : st.error());
  }
  return core::Fail(last ? *last : ErrVersionChanged());
}

core::Status ObjectProvider::writeManifest(const core::Context& ctx, const ObjectManifest& m,
                                           std::string_view expectedETag, const std::set<std::string>& blobs,
                                           bool* notStored) {
  const std::string bytes = EncodeJSON(m);
  if (bytes.size() > ObjectLimit(kManifestKey)) return core::Fail(ErrResponseTooLarge());
  auto st = objects_->Put(ctx, kManifestKey, bytes, conditionETag(expectedETag));
  if (st) return st;
  if (ctx.Done()) return st;
  // No answer to a write proves that it was not stored: a reverse proxy
  // that lost the first reply sends the PUT again and passes on the 412
  // the repeat earned, and Ceph's gateway answers a conditional write that
  // lost a race with 500. Reading the manifest again settles it: these
  // very bytes, or a manifest that names a record object of this write
  // (their ids are random, so only a manifest built on this one has them),
  // mean it was stored; another ETag means another device's write came
  // first, a lost race; an unchanged one means nothing happened, and the
  // error stands.
  auto now = sharedObject(objects_->Get(ctx, kManifestKey));
  if (!now) {
    if (!now.error().Is(ErrRemoteNotFound())) return st;
    if (!expectedETag.empty()) {
      // The manifest read just before is gone: not this write's doing.
      if (notStored != nullptr) *notStored = definitelyRefused(st.error());
      return core::Fail(core::WrapText(ErrVersionChanged(), st.error().Message()));
    }
    if (notStored != nullptr) *notStored = definitelyRefused(st.error());
    return st;
  }
  if (now->bytes == bytes) return core::Ok();
  if (!blobs.empty()) {
    ObjectManifest stored;
    if (DecodeJSONInto(now->bytes, stored)) {
      for (const auto& h : stored.Records) {
        if (blobs.contains(h.Blob)) return core::Ok();
      }
    }
  }
  if (now->etag != expectedETag) {
    // A write that failed late (5xx, no answer) keeps its objects all the
    // same: it cannot land over the other write, but nothing is lost by
    // leaving them unreferenced.
    if (notStored != nullptr) *notStored = definitelyRefused(st.error());
    return core::Fail(core::WrapText(ErrVersionChanged(), st.error().Message()));
  }
  if (notStored != nullptr) *notStored = definitelyRefused(st.error());
  return st;
}

core::Status ObjectProvider::putFresh(const core::Context& ctx, std::string_view key, const std::string& bytes) {
  if (bytes.size() > ObjectLimit(key)) return core::Fail(ErrResponseTooLarge());
  auto st = objects_->Put(ctx, key, bytes, "");
  if (st || ctx.Done()) return st;
  const auto h = AsHTTPError(st.error());
  if (definitelyRefused(st.error()) && !(h && h->StatusCode == 412)) return st;
  // The name is new and random: an object already under it, holding these
  // bytes, is this very write, stored before its answer was lost.
  auto now = objects_->Get(ctx, key);
  if (now && now->bytes == bytes) return core::Ok();
  return st;
}

bool ObjectProvider::definitelyRefused(const core::Error& why) {
  // Only a write the store answered "no" (4xx) is certainly not in the
  // store; one whose answer never came, or came as a server error (5xx: the
  // gateway may have stored it before failing), may have landed.
  if (auto h = AsHTTPError(why)) return h->StatusCode >= 400 && h->StatusCode <= 499;
  return why.Is(ErrVersionChanged()) || why.Is(ErrRemoteBusy()) || why.Is(ErrWeakETag()) ||
         why.Is(ErrInvalidResponse()) || why.Is(ErrNoConditionalWrite()) || why.Is(ErrResponseTooLarge());
}

void ObjectProvider::discard(const std::vector<std::string>& keys, const std::optional<core::Error>& why) {
  // Before the manifest write no manifest names these objects; still, a
  // failed write that may yet land leaves them (`why` is that failure).
  if (keys.empty() || (why && !definitelyRefused(*why))) return;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  for (const auto& k : keys) (void)objects_->Delete(ctx, k);
  cancel();
}

core::Result<std::vector<SnapshotMeta>> ObjectProvider::ListSnapshots(const core::Context& ctx) {
  auto read = readManifest(ctx, false);
  if (!read) return core::Fail(read.error());
  const Time now = Time::Now();
  std::vector<SnapshotMeta> out;
  for (auto& s : read->manifest.Snapshots) {
    if (s.ExpiresAt.After(now)) out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SnapshotMeta& a, const SnapshotMeta& b) { return a.CreatedAt.After(b.CreatedAt); });
  return out;
}

core::Result<SnapshotMeta> ObjectProvider::CreateSnapshot(const core::Context& ctx, const CreateSnapshotRequest& req) {
  if (auto st = requireConditionalWrites(ctx); !st) return core::Fail(st.error());
  std::string id = newObjectID();
  auto ciphertext = core::Base64Decode(req.CiphertextB64, core::B64::Std);
  if (!ciphertext) return core::Fail(ErrIntegrity());
  SnapshotMeta meta;
  meta.ID = id;
  meta.Label = req.Label;
  meta.ServerRev = req.ServerRev;
  meta.SizeBytes = static_cast<std::int64_t>(ciphertext->size());
  meta.EntityCount = req.EntityCount;
  meta.DeviceID = deviceID_;
  meta.CreatedAt = Time::Now();
  meta.ExpiresAt = meta.CreatedAt.AddSeconds(kSnapshotLifetimeSec);
  ciphertext->clear();
  SnapshotPayload payload{meta, req.NonceB64, req.CiphertextB64};
  if (auto st = putFresh(ctx, snapshotKey(id), EncodeJSON(payload)); !st) return core::Fail(st.error());
  std::optional<core::Error> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto read = readManifest(ctx, true);
    if (!read) return core::Fail(read.error());
    read->manifest.Snapshots.push_back(meta);
    auto st = writeManifest(ctx, read->manifest, read->etag);
    if (st) return meta;
    last.reset();
    if (!tryAgain(ctx, st.error(), attempt, last)) return core::Fail(last ? *last : st.error());
  }
  return core::Fail(last ? *last : ErrVersionChanged());
}

core::Result<SnapshotPayload> ObjectProvider::GetSnapshot(const core::Context& ctx, std::string_view id) {
  if (!ValidObjectID(id)) return core::Fail(ErrRemoteNotFound());
  auto read = readManifest(ctx, false);
  if (!read) return core::Fail(read.error());
  const Time now = Time::Now();
  const SnapshotMeta* entry = nullptr;
  for (const auto& s : read->manifest.Snapshots) {
    if (s.ID == id && s.ExpiresAt.After(now)) {
      entry = &s;
      break;
    }
  }
  if (entry == nullptr) return core::Fail(ErrRemoteNotFound());
  auto got = getObjectJSON<SnapshotPayload>(*objects_, ctx, snapshotKey(id));
  if (!got) return core::Fail(got.error());
  if (!(got->first.Snapshot == *entry)) return core::Fail(ErrInvalidResponse());
  return std::move(got->first);
}

core::Status ObjectProvider::DeleteSnapshot(const core::Context& ctx, std::string_view id) {
  if (!ValidObjectID(id)) return core::Fail(ErrRemoteNotFound());
  if (auto st = requireConditionalWrites(ctx); !st) return st;
  std::optional<core::Error> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto read = readManifest(ctx, true);
    if (!read) return core::Fail(read.error());
    auto& list = read->manifest.Snapshots;
    std::size_t before = list.size();
    std::erase_if(list, [&](const SnapshotMeta& s) { return s.ID == id; });
    if (list.size() != before) {
      auto st = writeManifest(ctx, read->manifest, read->etag);
      if (!st) {
        last.reset();
        if (tryAgain(ctx, st.error(), attempt, last)) continue;
        return core::Fail(last ? *last : st.error());
      }
    }
    return objects_->Delete(ctx, snapshotKey(id));
  }
  return core::Fail(last ? *last : ErrVersionChanged());
}

}  // namespace velsync
