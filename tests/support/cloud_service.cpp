/*
 * Serves an HTTP account and sync API on a free loopback port and keeps its data in memory.
 * Registering, logging in or exchanging a sign-in code makes a device and a pair of tokens; the
 * access token then leads a handler to its account. An accepted push also adds an event, which
 * wakes the open event streams. Handlers run on the HTTP library's threads and share one State,
 * whose maps are guarded by its mutex. The constructor returns once the server runs, and the
 * destructor wakes the streams before joining the server thread.
 */
#include "tests/support/cloud_service.h"

#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

using nlohmann::json;

// Gives two digits per random byte, so randomHex(24) is a token of 48 characters. Ids and tokens
// are stored without looking for a duplicate, which random values of this length make practically
// impossible.
std::string randomHex(int bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// UTC to the second. gmtime_r fills the local `tm`, where gmtime would share one buffer among the
// handler threads.
std::string now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Uses the URL alphabet without "=" padding, the form a PKCE challenge has, so the result can be
// compared directly with the client's text. A 32-byte digest gives ten full groups, 40 characters,
// and 3 more for the last two bytes.
std::string base64url(const unsigned char* data, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < n because n - 2 would wrap around for an n below 2.
  for (; i + 2 < n; i += 3) {
    // Three bytes make a 24-bit value, cut from the top into four 6-bit indexes: "Man" gives 19,
    // 22, 5 and 46, which is "TWFu".
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
  }
  if (n - i == 1) {
    unsigned v = data[i] << 16;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
  } else if (n - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
  }
  return out;
}

struct Account {
  std::string id, email, password, displayName, createdAt;
  // The key envelope as stored, and its version (0: none).
  json envelope;
  std::int64_t envelopeVersion = 0;
  // One counter for the whole account, raised for each accepted record, so revisions order changes
  // across all its entities.
  std::int64_t serverRev = 0;
  std::map<std::pair<std::string, std::string>, json> records;  // latest version per entity
  std::vector<json> snapshots;                                  // payloads, in creation order
};

struct Device {
  std::string id, userID, name, os, createdAt, lastSeenAt;
};

// The account and device a token was issued to. Tokens are erased by device, which ends one
// device's sign-in and leaves the user's other devices alone.
struct Grant {
  std::string userID, deviceID;
};

}  // namespace

// Everything the handlers share. The helper methods here take no lock: callers of byEmail, session
// and newDevice already hold `mu`, and std::mutex must not be locked twice by one thread.
struct CloudTestService::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Faults faults;

  std::mutex mu;
  // Notified after a push with accepted records and when the service shuts down.
  std::condition_variable eventsChanged;
  bool stopping = false;
  std::map<std::string, Account> accounts;  // by user id
  std::map<std::string, Device> devices;    // by device id
  std::map<std::string, Grant> access, refresh;
  std::map<std::string, json> codes;  // desktop sign-in codes
  // While empty, the sign-in page finds no account and answers 400, because registration refuses
  // an empty email.
  std::string agreeEmail;
  int refreshes = 0;
  std::string scripted;
  // Events per user: (server_rev, origin device), in order.
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> events;

  // A JSON reply; GET replies are padded while that fault is on.
  void send(const httplib::Request& req, httplib::Response& res, int status, const json& body) {
    std::string text = body.dump();
    long pad = faults.oversized;
    // The object stays valid JSON: its closing brace comes off, a string member is added and the
    // brace goes back on.
    if (pad > 0 && req.method == "GET" && text.size() > 1 && text.back() == '}') {
      text.pop_back();
      text += ",\"padding\":\"";
      // The 2 keeps room for the closing quote and brace. With a limit of 1000 and the 7-byte body
      // {"a":1}, the text stands at 18 bytes here, 980 are filled in and the reply has exactly
      // 1000.
      if (static_cast<long>(text.size()) + 2 < pad) text.append(pad - text.size() - 2, 'x');
      text += "\"}";
    }
    res.status = status;
    res.set_content(text, "application/json");
  }

  // A linear search with an exact match, since the map is keyed by id. The pointer stays valid
  // after other accounts are added, because map nodes do not move.
  Account* byEmail(const std::string& email) {
    for (auto& [id, a] : accounts) {
      if (a.email == email) return &a;
    }
    return nullptr;
  }

  json userJSON(const Account& a) {
    return {{"id", a.id}, {"email", a.email}, {"display_name", a.displayName}, {"created_at", a.createdAt}};
  }

  // A new session for a (possibly new) device of the account.
  json session(const Account& a, const std::string& deviceID) {
    // Earlier tokens of the device stay valid here; a caller that rotates them has to erase them
    // first.
    std::string at = randomHex(24), rt = randomHex(24);
    access[at] = {a.id, deviceID};
    refresh[rt] = {a.id, deviceID};
    return {{"access_token", at},
            {"refresh_token", rt},
            {"expires_in_sec", 900},
            {"device_id", deviceID},
            {"user", userJSON(a)}};
  }

  // Every sign-in makes another device, even with the same name. Fields missing from the body
  // become empty texts.
  std::string newDevice(const Account& a, const json& body) {
    Device d{"dev_" + randomHex(8), a.id, body.value("device_name", ""), body.value("os", ""), now(), now()};
    devices[d.id] = d;
    return d.id;
  }
};

namespace {

// For replies that the padding fault leaves alone, unlike State::send.
void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Returns void so that a handler can write `return fail(...)` and leave in one statement.
void fail(httplib::Response& res, int status, const std::string& word) { reply(res, status, {{"error", word}}); }

// The `false` turns off exceptions, so broken text comes back as a discarded value. Arrays and
// scalars are refused too, because the handlers call value(), which throws on anything but an
// object.
std::optional<json> parse(const httplib::Request& req) {
  auto j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

CloudTestService::CloudTestService() : state_(std::make_unique<State>()) {
  // The handlers capture this reference. It stays good for as long as they can run, since the
  // server holding them is a member of the same State.
  State& s = *state_;
  auto& srv = s.server;

  // Every API call answers a redirect while that fault is on.
  srv.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    // A 307 keeps method and body, so a client that followed it would repeat the whole call. The
    // new path begins with /moved, which no route serves.
    if (s.faults.redirect && req.path.starts_with("/api/v1/")) {
      res.status = 307;
      res.set_header("Location", "/moved" + req.path);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The authenticated user and device, or a 401 already written.
  auto authed = [&s](const httplib::Request& req, httplib::Response& res) -> std::optional<Grant> {
    std::string h = req.get_header_value("Authorization");
    // A countdown: set to 2, the next two authenticated calls get a 401 whatever their token, and
    // the third is judged normally.
    if (s.faults.unauthorized > 0) {
      --s.faults.unauthorized;
      fail(res, 401, "unauthorized");
      return std::nullopt;
    }
    if (!h.starts_with("Bearer ")) {
      fail(res, 401, "unauthorized");
      return std::nullopt;
    }
    // Held just until this function returns. The handlers lock the same mutex afterwards, which
    // would deadlock if it were still held.
    std::lock_guard lock(s.mu);
    auto it = s.access.find(h.substr(7));
    if (it == s.access.end()) {
      fail(res, 401, "unauthorized");
      return std::nullopt;
    }
    if (auto d = s.devices.find(it->second.deviceID); d != s.devices.end()) d->second.lastSeenAt = now();
    // Returned as a copy, because a refresh or logout on another thread may erase the entry as
    // soon as the lock is gone.
    return it->second;
  };

  srv.Post("/api/v1/auth/register", [&s](const httplib::Request& req, httplib::Response& res) {
    auto b = parse(req);
    // A missing field reads as the empty text, so absent and empty are refused alike.
    if (!b || b->value("email", "").empty() || b->value("password", "").empty()) return fail(res, 400, "invalid");
    std::lock_guard lock(s.mu);
    if (s.byEmail(b->value("email", ""))) return fail(res, 409, "exists");
    Account a;
    a.id = "usr_" + randomHex(8);
    a.email = b->value("email", "");
    a.password = b->value("password", "");
    a.displayName = b->value("display_name", "");
    a.createdAt = now();
    s.accounts[a.id] = a;
    reply(res, 201, s.session(s.accounts[a.id], s.newDevice(a, *b)));
  });
  srv.Post("/api/v1/auth/login", [&s](const httplib::Request& req, httplib::Response& res) {
    auto b = parse(req);
    if (!b) return fail(res, 400, "invalid");
    std::lock_guard lock(s.mu);
    Account* a = s.byEmail(b->value("email", ""));
    // An unknown email and a wrong password give the same answer, so the client cannot tell them
    // apart.
    if (a == nullptr || a->password != b->value("password", "")) return fail(res, 401, "credentials");
    reply(res, 200, s.session(*a, s.newDevice(*a, *b)));
  });
  // The desktop sign-in page: the agreeing account consents at once and the
  // browser is sent back to the program's URL scheme.
  srv.Get("/auth/desktop", [&s](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s.mu);
    Account* a = s.byEmail(s.agreeEmail);
    std::string challenge = req.get_param_value("code_challenge"), state = req.get_param_value("state");
    if (a == nullptr || challenge.empty() || state.empty()) return fail(res, 400, "invalid");
    std::string code = randomHex(16);
    // The challenge is stored with the code and compared when the code is exchanged, which ties
    // the exchange to the program that opened the page.
    s.codes[code] = {{"user", a->id},
                     {"challenge", challenge},
                     {"device_name", req.get_param_value("device_name")},
                     {"os", req.get_param_value("os")}};
    res.status = 302;
    // The state goes back as it came but percent-encoded, since a character such as "&" would
    // split the query. The code is plain hex and needs no encoding.
    res.set_header("Location",
                   "velmora://auth/callback?code=" + code + "&state=" + httplib::detail::encode_query_param(state));
  });
  srv.Post("/api/v1/auth/desktop/exchange", [&s](const httplib::Request& req, httplib::Response& res) {
    auto b = parse(req);
    if (!b) return fail(res, 400, "invalid");
    std::lock_guard lock(s.mu);
    auto it = s.codes.find(b->value("code", ""));
    if (it == s.codes.end()) return fail(res, 400, "code");
    std::string verifier = b->value("code_verifier", "");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // Copied because the erase ends `it`. The code is gone even if the verifier then proves wrong,
    // so another try needs a new sign-in.
    json grant = it->second;
    s.codes.erase(it);  // a code is used once
    // The PKCE check: the challenge must equal the unpadded base64url form of the verifier's
    // SHA-256 digest.
    if (base64url(digest, sizeof digest) != grant["challenge"].get<std::string>()) return fail(res, 400, "verifier");
    Account& a = s.accounts[grant["user"].get<std::string>()];
    reply(res, 200, s.session(a, s.newDevice(a, *b)));
  });
  srv.Post("/api/v1/auth/refresh", [&s](const httplib::Request& req, httplib::Response& res) {
    {
      // Counted before any check, so refused refreshes count as well. The lock has its own block
      // so that the delay below runs without it and other calls, even a second refresh, can
      // overlap.
      std::lock_guard lock(s.mu);
      ++s.refreshes;
    }
    if (int d = s.faults.refreshDelayMs; d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    auto b = parse(req);
    if (!b) return fail(res, 400, "invalid");
    std::lock_guard lock(s.mu);
    auto it = s.refresh.find(b->value("refresh_token", ""));
    if (it == s.refresh.end()) return fail(res, 401, "unauthorized");
    Grant g = it->second;
    Account& a = s.accounts[g.userID];
    // Leaves before the rotation, so under this fault the reply names a new device and the old
    // tokens keep working.
    if (s.faults.refreshOtherDevice) return reply(res, 200, s.session(a, s.newDevice(a, json::object())));
    // Rotation: the old tokens of this device end.
    s.refresh.erase(it);
    // `g` is a copy, so it can still be used after the refresh entry is erased. Replaying the old
    // refresh token now gets a 401.
    std::erase_if(s.access, [&](const auto& kv) { return kv.second.deviceID == g.deviceID; });
    // Made after the erasing: a new access token carries the same device id and would be swept
    // away with the old ones.
    reply(res, 200, s.session(a, g.deviceID));
  });
  // `authed` is captured by value because it is a local of the constructor, while the handlers
  // live as long as the server.
  srv.Post("/api/v1/auth/logout", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    std::lock_guard lock(s.mu);
    // Only the tokens go; the device itself stays in the list.
    std::erase_if(s.access, [&](const auto& kv) { return kv.second.deviceID == g->deviceID; });
    std::erase_if(s.refresh, [&](const auto& kv) { return kv.second.deviceID == g->deviceID; });
    res.status = 204;
  });
  srv.Get("/api/v1/auth/me", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    std::lock_guard lock(s.mu);
    s.send(req, res, 200, {{"user", s.userJSON(s.accounts[g->userID])}, {"device_id", g->deviceID}});
  });
  srv.Get("/api/v1/devices", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    std::lock_guard lock(s.mu);
    json list = json::array();
    for (const auto& [id, d] : s.devices) {
      // The map holds the devices of all accounts, so other users' entries are passed over.
      if (d.userID != g->userID) continue;
      list.push_back({{"id", d.id},
                      {"name", d.name},
                      {"os", d.os},
                      {"last_seen_at", d.lastSeenAt},
                      {"created_at", d.createdAt},
                      {"current", d.id == g->deviceID}});
    }
    s.send(req, res, 200, {{"devices", list}});
  });
  srv.Delete(R"(/api/v1/devices/([^/]+))", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    std::lock_guard lock(s.mu);
    auto it = s.devices.find(req.matches[1]);
    // Another user's device gets the same 404 as an unknown id.
    if (it == s.devices.end() || it->second.userID != g->userID) return fail(res, 404, "not_found");
    // Kept because the erase ends `it` and both sweeps below need the id. A device may remove
    // itself, and then the token used for this call ends too.
    std::string id = it->first;
    s.devices.erase(it);
    std::erase_if(s.access, [&](const auto& kv) { return kv.second.deviceID == id; });
    std::erase_if(s.refresh, [&](const auto& kv) { return kv.second.deviceID == id; });
    res.status = 204;
  });
  srv.Get("/api/v1/vault/key-envelope", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    std::lock_guard lock(s.mu);
    Account& a = s.accounts[g->userID];
    if (a.envelopeVersion == 0) return fail(res, 404, "not_found");
    s.send(req, res, 200, {{"envelope", a.envelope}});
  });
  srv.Put("/api/v1/vault/key-envelope", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    auto b = parse(req);
    // On a non-const object, operator[] adds a missing member as null, so an absent envelope fails
    // is_object() just like one of the wrong type.
    if (!b || !(*b)["envelope"].is_object()) return fail(res, 400, "invalid");
    std::lock_guard lock(s.mu);
    Account& a = s.accounts[g->userID];
    std::int64_t version = (*b)["envelope"].value("key_version", std::int64_t{0});
    // The writer names the version it replaces and must bring a higher one. With 3 stored,
    // expected 3 and new 4 pass, while expected 2 or new 3 gets a 409. The first envelope needs
    // expected 0; a missing field reads as -1 and never matches.
    if (b->value("expected_version", std::int64_t{-1}) != a.envelopeVersion || version <= a.envelopeVersion) {
      return fail(res, 409, "version");
    }
    a.envelope = (*b)["envelope"];
    // The service's time replaces any value the client sent.
    a.envelope["updated_at"] = now();
    a.envelopeVersion = version;
    reply(res, 200, {{"envelope", a.envelope}});
  });
  srv.Post("/api/v1/sync/pull", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    auto b = parse(req);
    if (!b) return fail(res, 400, "invalid");
    std::int64_t since = b->value("since_rev", std::int64_t{0});
    int limit = b->value("limit", 200);
    // A limit out of range falls back to the default and is not clamped: 1000 gives 200, not 500.
    if (limit < 1 || limit > 500) limit = 200;
    std::lock_guard lock(s.mu);
    Account& a = s.accounts[g->userID];
    std::vector<json> newer;
    for (const auto& [k, r] : a.records) {
      if (r["rev"].get<std::int64_t>() > since) newer.push_back(r);
    }
    // The map is ordered by entity, so the records are sorted by revision before the cut. A page
    // then holds the lowest revisions, and the next pull can go on from its last one without a
    // gap.
    std::sort(newer.begin(), newer.end(), [](const json& x, const json& y) { return x["rev"] < y["rev"]; });
    bool more = newer.size() > static_cast<std::size_t>(limit);
    if (more) newer.resize(limit);
    // server_rev is the account's newest revision even on a cut page. With revisions 5 and 9 newer
    // than the request and a limit of 1, the reply holds 5, says has_more and gives 9; the next
    // pull must ask from 5.
    reply(res, 200, {{"server_rev", a.serverRev}, {"has_more", more}, {"records", newer}});
  });
  srv.Post("/api/v1/sync/push", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    auto b = parse(req);
    if (!b || !(*b)["records"].is_array()) return fail(res, 400, "invalid");
    std::lock_guard lock(s.mu);
    Account& a = s.accounts[g->userID];
    json accepted = json::array(), conflicts = json::array();
    // Each record is judged alone, so one push can be accepted in part.
    for (const auto& r : (*b)["records"]) {
      auto key = std::make_pair(r.value("entity_type", ""), r.value("entity_id", ""));
      auto it = a.records.find(key);
      std::int64_t current = it == a.records.end() ? 0 : (*it).second["rev"].get<std::int64_t>();
      std::int64_t base = r.value("base_rev", std::int64_t{0});
      // The client must have built on the current revision, or on 0 for a new entity. If revision
      // 7 is stored, base 7 passes and base 5 is a conflict that returns the stored record. The
      // same entity twice with one base conflicts the second time, as the first has raised the
      // revision.
      if (base != current) {
        conflicts.push_back({{"entity_type", key.first},
                             {"entity_id", key.second},
                             {"client_base_rev", base},
                             {"server_record", it == a.records.end() ? json(nullptr) : it->second}});
        continue;
      }
      std::int64_t rev = ++a.serverRev;
      // Replaces the older version. A deletion is stored as a record with its flag set, so later
      // pulls pass it on to other devices.
      a.records[key] = {{"entity_type", key.first},
                        {"entity_id", key.second},
                        {"rev", rev},
                        {"deleted", r.value("deleted", false)},
                        {"updated_at_ms", r.value("updated_at_ms", std::int64_t{0})},
                        {"device_id", g->deviceID},
                        {"nonce_b64", r.value("nonce_b64", "")},
                        {"ciphertext_b64", r.value("ciphertext_b64", "")},
                        {"content_hash", r.value("content_hash", "")}};
      accepted.push_back({{"entity_type", key.first}, {"entity_id", key.second}, {"new_rev", rev}});
    }
    if (!accepted.empty()) {
      // One event per push, not per record, with the highest revision given out. The device id
      // lets a listener recognise its own changes.
      s.events[g->userID].emplace_back(a.serverRev, g->deviceID);
      s.eventsChanged.notify_all();
    }
    reply(res, 200, {{"server_rev", a.serverRev}, {"accepted", accepted}, {"conflicts", conflicts}});
  });
  srv.Get("/api/v1/snapshots", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    std::lock_guard lock(s.mu);
    json list = json::array();
    const auto& snaps = s.accounts[g->userID].snapshots;
    // Newest first, and just the metadata: nonce and ciphertext lie beside the "snapshot" member
    // and are sent when a single snapshot is fetched.
    for (auto it = snaps.rbegin(); it != snaps.rend(); ++it) list.push_back((*it)["snapshot"]);
    s.send(req, res, 200, {{"snapshots", list}});
  });
  srv.Post("/api/v1/snapshots", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    auto b = parse(req);
    if (!b) return fail(res, 400, "invalid");
    std::lock_guard lock(s.mu);
    std::string ct = b->value("ciphertext_b64", "");
    // The size is worked out from the base64 length, three bytes for four characters, so 400
    // characters count as 300.
    json meta = {{"id", "snap_" + randomHex(8)},
                 {"label", b->value("label", "")},
                 {"server_rev", b->value("server_rev", std::int64_t{0})},
                 {"size_bytes", static_cast<std::int64_t>(ct.size() / 4 * 3)},
                 {"entity_count", b->value("entity_count", std::int64_t{0})},
                 {"device_id", g->deviceID},
                 {"created_at", now()},
                 {"expires_at", "2099-01-01T00:00:00Z"}};
    s.accounts[g->userID].snapshots.push_back(
        {{"snapshot", meta}, {"nonce_b64", b->value("nonce_b64", "")}, {"ciphertext_b64", ct}});
    reply(res, 201, {{"snapshot", meta}});
  });
  srv.Get(R"(/api/v1/snapshots/([^/]+))", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    std::lock_guard lock(s.mu);
    for (const auto& p : s.accounts[g->userID].snapshots) {
      if (p["snapshot"]["id"] == req.matches[1]) return s.send(req, res, 200, p);
    }
    fail(res, 404, "not_found");
  });
  srv.Delete(R"(/api/v1/snapshots/([^/]+))", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    std::lock_guard lock(s.mu);
    auto& snaps = s.accounts[g->userID].snapshots;
    std::size_t before = snaps.size();
    std::erase_if(snaps, [&](const json& p) { return p["snapshot"]["id"] == req.matches[1]; });
    // An unknown id removes nothing, and the unchanged size turns into a 404.
    res.status = snaps.size() == before ? 404 : 204;
  });
  srv.Get("/api/v1/sync/events", [&s, authed](const httplib::Request& req, httplib::Response& res) {
    auto g = authed(req, res);
    if (!g) return;
    std::string scripted;
    std::size_t seen = 0;
    {
      std::lock_guard lock(s.mu);
      // Taking the script also empties it, so one stream plays it and a client that reconnects
      // gets live events.
      scripted = std::exchange(s.scripted, "");
      // Starting at the present count means the stream reports pushes made after it opened;
      // earlier changes have to be pulled.
      seen = s.events[g->userID].size();
    }
    const char* type = s.faults.wrongEventType ? "text/plain" : "text/event-stream";
    std::string user = g->userID;
    // The library calls this provider repeatedly while it returns true, long after the handler has
    // returned. The values are therefore captured by copy, and `mutable` lets `seen` advance from
    // call to call.
    res.set_chunked_content_provider(type, [&s, scripted, seen, user](std::size_t, httplib::DataSink& sink) mutable {
      if (!scripted.empty()) {
        sink.write(scripted.data(), scripted.size());
        sink.done();
        return true;
      }
      std::unique_lock lock(s.mu);
      // The wait is capped at 200 ms so that a quiet stream still gets to the check whether its
      // client can be written to. The predicate also catches a push made before the wait began.
      s.eventsChanged.wait_for(lock, std::chrono::milliseconds(200),
                               [&] { return s.stopping || s.events[user].size() > seen; });
      if (s.stopping) return false;
      auto& list = s.events[user];
      while (seen < list.size()) {
        // Copied under the lock, because a push may move the vector's elements once the lock is
        // released for the write.
        auto [rev, origin] = list[seen++];
        std::string data = json{{"server_rev", rev}, {"origin_device_id", origin}}.dump();
        std::string ev = ": keep-alive\nid: " + std::to_string(rev) + "\nevent: sync_changed\ndata: " + data + "\n\n";
        if (s.faults.cutEvents) {
          // Half of the data and no blank line, so the event never becomes complete.
          ev = "event: sync_changed\ndata: " + data.substr(0, data.size() / 2);
          lock.unlock();
          sink.write(ev.data(), ev.size());
          return false;  // the connection breaks in the middle of the event
        }
        // Writing without the lock keeps a slow reader from holding up all the other handlers.
        lock.unlock();
        if (!sink.write(ev.data(), ev.size())) return false;
        lock.lock();
      }
      return sink.is_writable();
    });
  });

  s.port = srv.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("cloud test service: cannot listen on 127.0.0.1");
  // listen_after_bind blocks until stop(), hence the thread. The loop after it holds the
  // constructor back until the server runs, so url() can be used at once.
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CloudTestService::~CloudTestService() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the mutex so that a stream cannot test the flag, miss the notification and then go
    // to sleep.
    state_->stopping = true;
  }
  state_->eventsChanged.notify_all();
  // Comes after the wake-up, so the open streams are already ending when the server is told to
  // stop.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int CloudTestService::port() const { return state_->port; }
std::string CloudTestService::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
// The live object, not a copy: a change takes effect on the requests that read it afterwards.
CloudTestService::Faults& CloudTestService::faults() { return state_->faults; }

void CloudTestService::AgreeAs(const std::string& email) {
  std::lock_guard lock(state_->mu);
  state_->agreeEmail = email;
}

// Refresh tokens stay, so a client gets a 401 on its next call and can recover by refreshing.
void CloudTestService::ExpireAccessTokens() {
  std::lock_guard lock(state_->mu);
  state_->access.clear();
}

int CloudTestService::refreshCount() const {
  std::lock_guard lock(state_->mu);
  return state_->refreshes;
}

// Sent byte for byte on the next event stream to open. A second script set before that replaces
// the first.
void CloudTestService::ScriptEvents(const std::string& raw) {
  std::lock_guard lock(state_->mu);
  state_->scripted = raw;
}

}  // namespace testsupport
