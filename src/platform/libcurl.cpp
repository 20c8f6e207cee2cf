// libcurl, bound on first use.
//
// Only workers that forward plain requests through an upstream proxy and the
// MCP bridge use libcurl, and linking it means loading some thirty libraries
// (TLS stacks, Kerberos, LDAP, ...) and running their constructors in every
// process at start: tens of milliseconds and several hundred KiB of private
// memory per worker. So the program does not link it; the functions it calls
// are jump slots that open the library on the first call
// (common/lazy_library.hpp). The list names every libcurl function the
// program calls.

#include <curl/curl.h>

#include "common/lazy_library.hpp"

static_assert(LIBCURL_VERSION_MAJOR == 7 || LIBCURL_VERSION_MAJOR == 8, "the library name below is libcurl 7's and 8's");

#define PELKO_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)          \
  X(curl_easy_getinfo)          \
  X(curl_easy_init)             \
  X(curl_easy_pause)            \
  X(curl_easy_perform)          \
  X(curl_easy_setopt)           \
  X(curl_easy_strerror)         \
  X(curl_free)                  \
  X(curl_global_init)           \
  X(curl_multi_add_handle)      \
  X(curl_multi_info_read)       \
  X(curl_multi_init)            \
  X(curl_multi_perform)         \
  X(curl_multi_poll)            \
  X(curl_multi_remove_handle)   \
  X(curl_multi_wakeup)          \
  X(curl_slist_append)          \
  X(curl_slist_free_all)        \
  X(curl_url)                   \
  X(curl_url_cleanup)           \
  X(curl_url_get)               \
  X(curl_url_set)               \
  X(curl_url_strerror)

#define PELKO_CURL_FUNCTION(name) PELKO_LAZY_FUNCTION(curl, name)

PELKO_LAZY_LIBRARY(curl, "libcurl.so.4", PELKO_CURL_FUNCTIONS, PELKO_CURL_FUNCTION)
