// libcurl, opened on first use (see sharedlib.h): the HTTP client of sync and
// of the assistant's model services. Its functions are called through this
// table; LoadCurl must have succeeded before curl() is used.
#pragma once

#include <curl/curl.h>

#include "internal/core/error.h"

namespace platform {

struct CurlAPI {
  CURLcode (*global_init_mem)(long flags, curl_malloc_callback, curl_free_callback, curl_realloc_callback,
                              curl_strdup_callback, curl_calloc_callback);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLcode (*easy_pause)(CURL*, int bitmask);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int* running);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd extra[], unsigned extraCount, int timeoutMs, int* numfds);
  CURLMsg* (*multi_info_read)(CURLM*, int* queued);
  const char* (*multi_strerror)(CURLMcode);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned flags);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned flags);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
};

// Opens libcurl and runs its global set-up, once per process; the error says
// why it could not be loaded. libcurl allocates through curlMemory's
// functions, so every block it frees (request headers with credentials,
// passwords, bodies) is overwritten with zeros first.
core::Status LoadCurl();

// The table of an opened libcurl (only after LoadCurl succeeded).
const CurlAPI& curl();

namespace detail {
// The freeing half of libcurl's memory functions: the whole block (as large as
// the allocator made it) is zeroed, then handed to `release` (free(3) except
// in tests, which look at the block there). The reallocation never lets the C
// allocator move a block: it copies into a new one and wipes and releases the
// old.
void wipingFree(void* p, void (*release)(void*));
void* wipingRealloc(void* p, std::size_t n, void (*release)(void*));
}  // namespace detail

}  // namespace platform
