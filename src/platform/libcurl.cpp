// libcurl, loaded when it is first used.
//
// Only workers that forward plain requests through an upstream proxy and the
// MCP bridge use libcurl, and linking it means loading some thirty libraries
// (TLS stacks, Kerberos, LDAP, ...) and running their constructors in every
// process at start: tens of milliseconds and several hundred KiB of private
// memory per worker. So the program does not link it: the libcurl functions
// it calls are defined here, and the first call opens the library and binds
// them. When the library cannot be opened, the first call logs why once, the
// functions that create something return nothing and the others fail with
// CURLE_FAILED_INIT (or its multi and URL equivalents).

#include "platform/libcurl.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "common/log.hpp"

namespace pelko::platform {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

struct Loaded {
  Api api;
  std::string error;  // empty when every function was bound
};

template <typename F>
bool bind(void* handle, const char* name, F& into, std::string& error) {
  into = reinterpret_cast<F>(::dlsym(handle, name));
  if (into == nullptr && error.empty()) error = std::string(kLibrary) + " has no " + name;
  return into != nullptr;
}

Loaded load() {
  Loaded l;
  // Never closed: handles and callbacks of the library live until the process ends.
  void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    l.error = why != nullptr ? why : std::string("cannot open ") + kLibrary;
    return l;
  }
  Api& a = l.api;
  std::string& e = l.error;
  bind(h, "curl_global_init", a.global_init, e);
  bind(h, "curl_easy_init", a.easy_init, e);
  bind(h, "curl_easy_cleanup", a.easy_cleanup, e);
  bind(h, "curl_easy_setopt", a.easy_setopt, e);
  bind(h, "curl_easy_getinfo", a.easy_getinfo, e);
  bind(h, "curl_easy_perform", a.easy_perform, e);
  bind(h, "curl_easy_pause", a.easy_pause, e);
  bind(h, "curl_easy_strerror", a.easy_strerror, e);
  bind(h, "curl_free", a.free, e);
  bind(h, "curl_slist_append", a.slist_append, e);
  bind(h, "curl_slist_free_all", a.slist_free_all, e);
  bind(h, "curl_multi_init", a.multi_init, e);
  bind(h, "curl_multi_add_handle", a.multi_add_handle, e);
  bind(h, "curl_multi_remove_handle", a.multi_remove_handle, e);
  bind(h, "curl_multi_perform", a.multi_perform, e);
  bind(h, "curl_multi_poll", a.multi_poll, e);
  bind(h, "curl_multi_wakeup", a.multi_wakeup, e);
  bind(h, "curl_multi_info_read", a.multi_info_read, e);
  bind(h, "curl_url", a.url, e);
  bind(h, "curl_url_cleanup", a.url_cleanup, e);
  bind(h, "curl_url_get", a.url_get, e);
  bind(h, "curl_url_set", a.url_set, e);
  bind(h, "curl_url_strerror", a.url_strerror, e);
  if (!e.empty()) l.api = Api{};  // all or nothing
  return l;
}

const Loaded& loaded() {
  static const Loaded* l = [] {
    auto* made = new Loaded(load());  // leaked like the library itself
    if (!made->error.empty()) {
      LOG_ERROR(log::target::app, "The HTTP client library could not be loaded: {}", made->error);
    }
    return made;
  }();
  return *l;
}

const Api& api() { return loaded().api; }

}  // namespace

bool libcurl_loaded() { return loaded().error.empty(); }
std::string libcurl_load_error() { return loaded().error; }

}  // namespace pelko::platform

using pelko::platform::api;

extern "C" {

CURLcode curl_global_init(long flags) {
  return api().global_init ? api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return api().easy_init ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl) {
  if (api().easy_cleanup) api().easy_cleanup(curl);
}

// The one argument after the option is read as the type the option's number
// says it takes (libcurl numbers its options by argument type).
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!api().easy_setopt) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  const int kind = static_cast<int>(option) / 10000 * 10000;
  if (kind == CURLOPTTYPE_LONG) {
    rc = api().easy_setopt(curl, option, va_arg(ap, long));
  } else if (kind == CURLOPTTYPE_OFF_T) {
    rc = api().easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else if (kind == CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api().easy_setopt(curl, option, va_arg(ap, void (*)()));
  } else {
    rc = api().easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!api().easy_getinfo) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* into = va_arg(ap, void*);
  va_end(ap);
  return api().easy_getinfo(curl, info, into);
}

CURLcode curl_easy_perform(CURL* curl) { return api().easy_perform ? api().easy_perform(curl) : CURLE_FAILED_INIT; }

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
  return api().easy_pause ? api().easy_pause(curl, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  return api().easy_strerror ? api().easy_strerror(code) : "the HTTP client library could not be loaded";
}

void curl_free(void* p) {
  if (api().free) api().free(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return api().slist_append ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (api().slist_free_all) api().slist_free_all(list);
}

CURLM* curl_multi_init(void) { return api().multi_init ? api().multi_init() : nullptr; }

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return api().multi_add_handle ? api().multi_add_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return api().multi_remove_handle ? api().multi_remove_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return api().multi_perform ? api().multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeout_ms, int* ret) {
  return api().multi_poll ? api().multi_poll(multi, extra, count, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return api().multi_wakeup ? api().multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  if (!api().multi_info_read) {
    *left = 0;
    return nullptr;
  }
  return api().multi_info_read(multi, left);
}

CURLU* curl_url(void) { return api().url ? api().url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
  if (api().url_cleanup) api().url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  return api().url_get ? api().url_get(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return api().url_set ? api().url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  return api().url_strerror ? api().url_strerror(code) : "the HTTP client library could not be loaded";
}

}  // extern "C"
