// The display texts of the sync side: failed actions, dates, entity labels,
// the masking of sync texts under the privacy mask, and the summaries of a
// conflict's two versions.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "internal/ai/safety/redact.h"
#include "internal/core/hostport.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/sync/http.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/sync/sync.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Replaces every match of `re` in `text` by what `fn` makes of its groups
// (group 0 first). The text before a match stays context for "\b".
template <int N, typename Fn>
std::string replaceEach(const std::string& text, const RE2& re, Fn fn) {
  std::string out;
  re2::StringPiece groups[N];
  std::size_t pos = 0, copied = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, N)) {
    const std::size_t start = std::size_t(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    out.append(text, copied, start - copied);
    out += fn(groups);
    copied = end;
    pos = end > start ? end : end + 1;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// A matched URL: scheme, "://", the masked host and the port; "•••" when
// it has no host or does not parse.
std::string maskURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(kMaskGlyph);
  std::string scheme = lower(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  auto authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::string(kMaskGlyph);
    host = std::string(authority.substr(1, close - 1));
    auto tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::string(kMaskGlyph);
      port = std::string(tail.substr(1));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
    if (host.find(':') != std::string::npos) return std::string(kMaskGlyph);
  } else {
    host = std::string(authority);
  }
  for (char ch : port)
    if (ch < '0' || ch > '9') return std::string(kMaskGlyph);
  if (host.empty()) return std::string(kMaskGlyph);
  std::string out = scheme + "://" + syncMaskedHost(host);
  if (!port.empty()) out += ":" + port;
  return out;
}

// A bare status answer of a storage server ("sync: S3 HTTP 503"), said as
// its cause and the way out, with the status in brackets; empty for any
// other error (one that already says more keeps its own words).
std::string httpRefusalText(const core::Error& err) {
  auto h = velsync::AsHTTPError(err);
  if (!h) return {};
  const std::string status = h->operation + " HTTP " + std::to_string(h->StatusCode);
  if (err.Message() != "sync: " + status) return {};
  if (!h->operation.starts_with("S3") && !h->operation.starts_with("WebDAV")) return {};
  const int code = h->StatusCode;
  std::string text;
  if (code >= 300 && code <= 399) {
    text = "服务器把请求转到了别的地址，请在同步设置中填写转到后的最终地址";
  } else if (code == 404) {
    text = "远端找不到同步所需的文件或目录，请检查地址、存储桶和目录前缀";
  } else if (code == 409 && !err.Is(velsync::ErrVersionChanged())) {
    text = "WebDAV 同步目录的上级目录不存在，请先在服务器上创建同步目录，或检查地址和目录前缀";
  } else if (code == 409 || code == 412) {
    text = "远端版本已变更（另一台设备刚刚写入），请重新同步";
  } else if (code == 423) {
    text = "另一台设备正在同步，请稍后重试";
  } else if (code == 413) {
    text = "存储端拒绝了过大的上传，请提高服务器的上传大小限制";
  } else if (code == 429) {
    text = "存储端请求过于频繁，请稍后重试";
  } else if (code >= 500 && code <= 599) {
    text = "存储服务暂时出错，请稍后重试；若一直如此，请检查服务器";
  } else {
    text = "存储端拒绝了请求，请检查同步设置";
  }
  return text + "（" + status + "）";
}

}  // namespace

std::string syncActionError(const core::Error& err) {
  if (err.Is(vault::ErrVaultLocked())) return "请先解锁保险箱";
  // A refused login names the remote that refused it: only the cloud
  // service's answers ask for a new sign-in.
  if (auto h = velsync::AsHTTPError(err); h && (h->StatusCode == 401 || h->StatusCode == 403)) {
    if (h->operation.starts_with("WebDAV"))
      return h->StatusCode == 401 ? "WebDAV 服务器拒绝了用户名或密码，请检查 WebDAV 设置"
                                  : "WebDAV 服务器拒绝访问，请检查此账号对同步目录的权限";
    if (h->operation.starts_with("S3")) return "S3 存储拒绝了访问凭据，请检查 Access Key ID、Secret Access Key 和桶的权限";
  }
  if (err.Is(velsync::ErrAuthExpired())) return "DodiRuvaz 登录已失效，请重新登录";
  if (err.Is(core::ErrDeadlineExceeded())) return "同步请求超时，请重试";
  if (auto text = httpRefusalText(err); !text.empty()) return text;
  // Two bare answers of a remote, said with their cause and the way out.
  if (err.Message() == velsync::ErrVersionChanged().Message())
    return "远端版本已变更：另一台设备在本次同步的同时写入了同步清单，本次推送未生效，请再同步一次；"
           "若一直如此，请检查是否有其他程序或代理在改写同步目录";
  if (err.Message() == velsync::ErrInvalidResponse().Message())
    return "远端响应格式或版本无效：存储端或中间的代理送回了无法识别的内容，本机数据未改动，请稍后再同步；"
           "若一直如此，请检查同步地址是否直达存储服务（而非网页或代理的错误页），以及同步目录里的文件是否被其他程序改动";
  constexpr std::string_view prefix = "sync: ";
  const auto& text = err.Message();
  if (text.starts_with(prefix)) {
    // A remote's own words the window cannot say better are quoted.
    const ShownError e = ExplainError(text);
    return e.Unknown ? vault::SanitizeLogText(std::string_view(text).substr(prefix.size())) : e.Sentence;
  }
  return "同步操作失败，请重试";
}

std::string syncActionError(const syncErrors& errs) {
  if (errs.empty()) return "同步操作失败，请重试";
  return syncActionError(errs.front());
}

std::string syncMaskedHost(std::string_view host) {
  std::string redacted = vault::RedactDisplay(host, true);
  if (redacted != host) return redacted;
  return displayConnectionEndpoint(host, 0, true);
}

std::string syncMaskedAccount(std::string_view account) {
  const std::string t = core::TrimmedCopy(account);
  auto at = t.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= t.size()) return std::string(kMaskGlyph);
  const std::string user = core::TrimmedCopy(t.substr(0, at));
  if (user.empty()) return std::string(kMaskGlyph);
  return vault::RedactDisplay(user + "@", true, {user}) + syncMaskedHost(t.substr(at + 1));
}

std::string syncDisplayText(std::string_view text, bool mask) {
  std::string out(text);
  if (mask) {
    static const RE2 url(R"((?i)\b[a-z][a-z0-9+.-]*://[^\s"'<>，；）]+)");
    static const RE2 account(R"(([\pL\pN._%+\-]+@(?:[\pL\pN._-]+|\[[^\]\s]+\])))");
    static const RE2 hostField(
        R"(((?:(?i:\b(?:target_host|bind_addr|hostname|host|ip)\b)|主机地址|监听地址|主机名|主机)["']?\s*[:=：]\s*["']?)([\pL\pN._:\[\]%-]+)(//)?)");
    static const RE2 hostName(R"((?i)\b(?:[a-z0-9_-]+\.)+[a-z][a-z0-9_-]*\b)");
    static const RE2 ipv4(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
    out = replaceEach<1>(out, url,
                         [](const re2::StringPiece* g) { return maskURL(std::string_view(g[0].data(), g[0].size())); });
    out = replaceEach<1>(out, account, [](const re2::StringPiece* g) {
      return syncMaskedAccount(std::string_view(g[0].data(), g[0].size()));
    });
    out = replaceEach<4>(out, hostField, [](const re2::StringPiece* g) {
      const std::string whole(g[0].data(), g[0].size());
      if (g[3].data() != nullptr) return whole;
      const std::string key(g[1].data(), g[1].size()), value(g[2].data(), g[2].size());
      if (auto hp = core::SplitHostPort(value)) {
        return key + syncMaskedHost(hp->first) + ":" + std::string(hp->second);
      }
      return key + syncMaskedHost(value);
    });
    out = replaceEach<1>(out, hostName, [](const re2::StringPiece*) { return std::string(kMaskGlyph); });
    out = replaceEach<1>(out, ipv4, [](const re2::StringPiece* g) {
      return syncMaskedHost(std::string_view(g[0].data(), g[0].size()));
    });
  }
  return vault::RedactDisplay(safety::SanitizeContext(out, mask), mask);
}

std::string syncDate(std::int64_t unixMillis) {
  if (unixMillis == 0) return {};
  return ShortLocalTime(unixMillis);
}

std::string syncEntityLabel(std::string_view t) {
  if (t == "connection" || t == "host") return "主机";
  if (t == "ssh_key" || t == "key") return "密钥";
  if (t == "ssh_key_group" || t == "key_group") return "密钥分组";
  if (t == "known_host") return "已知主机";
  if (t == "port_forward" || t == "forward") return "端口转发";
  if (t == "proxy") return "代理";
  if (t == "snippet") return "命令片段";
  if (t == "folder") return "文件夹";
  if (t == "secret") return "凭据";
  if (t == "preference" || t == "preferences") return "偏好设置";
  return "记录";
}

syncVersionView syncConflictVersion(std::string_view entityType, std::string_view previewJSON) {
  syncVersionView v;
  auto entity = core::ParseJSON(previewJSON);
  if (!entity || !entity->is_object()) return v;
  const auto& e = *entity;
  if (auto t = e.find("updated_at_ms"); t != e.end() && t->is_number() && t->get<double>() > 0)
    v.updatedAt = syncDate(t->get<std::int64_t>());
  if (auto d = e.find("deleted"); d != e.end() && d->is_boolean() && d->get<bool>()) {
    v.summary = "已删除";
    return v;
  }
  nlohmann::json payload;
  if (auto p = e.find("payload"); p != e.end()) {
    payload = *p;
    if (payload.is_string()) {
      auto parsed = core::ParseJSON(payload.get<std::string>());
      payload = parsed ? *parsed : nlohmann::json();
    }
  }
  if (!payload.is_object()) return v;
  auto member = [&](const char* k) -> std::string {
    auto it = payload.find(k);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto port = [&](const char* k) -> std::int64_t {
    auto it = payload.find(k);
    if (it == payload.end() || !it->is_number()) return 0;
    return it->is_number_float() ? std::int64_t(it->get<double>()) : it->get<std::int64_t>();
  };
  auto address = [&](const std::string& h, const char* k) -> std::string {
    const auto pt = port(k);
    if (pt <= 0) return h;
    auto b = h.find_first_not_of("[]");
    auto en = h.find_last_not_of("[]");
    std::string bare = b == std::string::npos ? std::string() : h.substr(b, en - b + 1);
    if (bare.find(':') != std::string::npos) bare = "[" + bare + "]";
    return bare + ":" + std::to_string(pt);
  };
  auto userAddress = [&]() {
    std::string line = "主机地址：";
    if (!member("username").empty()) line += member("username") + "@";
    return line + address(member("host"), "port");
  };
  std::string name = member("name");
  const std::string type(entityType);
  if (type == "connection") {
    v.summary = userAddress() + "\n认证：" + member("auth_type");
    v.host = member("host");
    v.user = member("username");
  } else if (type == "proxy") {
    v.summary = userAddress() + "\n协议：" + member("protocol");
    v.host = member("host");
    v.user = member("username");
  } else if (type == "secret") {
    v.summary = "凭据类型：" + member("kind");
  } else if (type == "snippet") {
    name = member("title");
    v.summary = member("template");
  } else if (type == "ssh_key") {
    v.summary = member("algorithm") + "  " + member("fingerprint_sha256");
  } else if (type == "known_host") {
    v.summary = "主机地址：" + member("host_port") + "\n" + member("fingerprint_sha256");
  } else if (type == "port_forward") {
    v.summary = member("kind") + "  ·  监听地址：" + address(member("bind_addr"), "bind_port") + "\n主机地址：" +
                address(member("target_host"), "target_port");
    const std::string bind = member("bind_addr");
    if (!bind.empty() && lower(name).find(lower(bind)) != std::string::npos)
      v.host = bind;
    else
      v.host = member("target_host");
  } else {
    v.summary = name;
  }
  if (!name.empty() && name != v.summary) {
    if (!v.host.empty() && lower(v.host) == lower(name)) {
      v.summary = "主机：" + name + "\n" + v.summary;
    } else if (v.host.empty() && v.user.empty()) {
      v.summary = name + "\n" + v.summary;
    }
  }
  v.label = name;
  return v;
}

SyncConflictViewItem syncConflictPreview(const storage::SyncConflict& k) {
  SyncConflictViewItem item;
  item.ID = k.ID;
  item.EntityType = k.EntityType;
  item.RemoteRev = k.RemoteRev;
  auto local = syncConflictVersion(k.EntityType, k.LocalJSON);
  auto remote = syncConflictVersion(k.EntityType, k.RemoteJSON);
  const auto& from = !local.label.empty() ? local : remote;
  item.EntityLabel = from.label;
  item.labelHost = from.host;
  item.labelUser = from.user;
  if (item.EntityLabel.empty()) item.EntityLabel = syncEntityLabel(k.EntityType);
  item.LocalSummary = std::move(local.summary);
  item.RemoteSummary = std::move(remote.summary);
  item.LocalUpdatedAt = std::move(local.updatedAt);
  item.RemoteUpdatedAt = std::move(remote.updatedAt);
  return item;
}

}  // namespace workspace
