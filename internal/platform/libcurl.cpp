#include "internal/platform/libcurl.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/core/secret.h"
#include "internal/platform/sharedlib.h"

namespace platform {

namespace detail {

void wipingFree(void* p, void (*release)(void*)) {
  if (p == nullptr) return;
  core::Wipe(p, ::malloc_usable_size(p));
  release(p);
}

void* wipingRealloc(void* p, std::size_t n, void (*release)(void*)) {
  if (p == nullptr) return std::malloc(n);
  void* q = std::malloc(n == 0 ? 1 : n);
  if (q == nullptr) return nullptr;  // p stays as it was, as realloc leaves it
  std::memcpy(q, p, std::min(n, ::malloc_usable_size(p)));
  wipingFree(p, release);
  return q;
}

}  // namespace detail

namespace {

void* curlMalloc(std::size_t n) { return std::malloc(n); }
void curlFree(void* p) { detail::wipingFree(p, std::free); }
void* curlRealloc(void* p, std::size_t n) { return detail::wipingRealloc(p, n, std::free); }
char* curlStrdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(std::malloc(n));
  if (d != nullptr) std::memcpy(d, s, n);
  return d;
}
void* curlCalloc(std::size_t n, std::size_t size) { return std::calloc(n, size); }

struct Loaded {
  CurlAPI api{};
  core::Status status = core::Ok();
};

Loaded load() {
  static SharedLibrary lib("libcurl.so.4");
  Loaded l;
  if (auto st = lib.Open(); !st) {
    l.status = st;
    return l;
  }
  CurlAPI& a = l.api;
  const bool all = lib.Bind(a.global_init_mem, "curl_global_init_mem") && lib.Bind(a.easy_init, "curl_easy_init") &&
                   lib.Bind(a.easy_setopt, "curl_easy_setopt") && lib.Bind(a.easy_cleanup, "curl_easy_cleanup") &&
                   lib.Bind(a.easy_strerror, "curl_easy_strerror") && lib.Bind(a.easy_pause, "curl_easy_pause") &&
                   lib.Bind(a.slist_append, "curl_slist_append") && lib.Bind(a.slist_free_all, "curl_slist_free_all") &&
                   lib.Bind(a.multi_init, "curl_multi_init") && lib.Bind(a.multi_cleanup, "curl_multi_cleanup") &&
                   lib.Bind(a.multi_add_handle, "curl_multi_add_handle") &&
                   lib.Bind(a.multi_remove_handle, "curl_multi_remove_handle") &&
                   lib.Bind(a.multi_perform, "curl_multi_perform") && lib.Bind(a.multi_poll, "curl_multi_poll") &&
                   lib.Bind(a.multi_info_read, "curl_multi_info_read") &&
                   lib.Bind(a.multi_strerror, "curl_multi_strerror") && lib.Bind(a.multi_wakeup, "curl_multi_wakeup") &&
                   lib.Bind(a.share_init, "curl_share_init") && lib.Bind(a.share_setopt, "curl_share_setopt") &&
                   lib.Bind(a.share_cleanup, "curl_share_cleanup") && lib.Bind(a.url, "curl_url") &&
                   lib.Bind(a.url_set, "curl_url_set") && lib.Bind(a.url_get, "curl_url_get") &&
                   lib.Bind(a.url_cleanup, "curl_url_cleanup") && lib.Bind(a.free, "curl_free");
  if (!all) {
    l.status = core::Fail(std::string("libcurl.so.4 is too old: a function this program calls is missing"));
    return l;
  }
  if (a.global_init_mem(CURL_GLOBAL_DEFAULT, curlMalloc, curlFree, curlRealloc, curlStrdup, curlCalloc) != CURLE_OK)
    l.status = core::Fail(std::string("libcurl: set-up failed"));
  return l;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

core::Status LoadCurl() { return loaded().status; }

const CurlAPI& curl() { return loaded().api; }

}  // namespace platform
