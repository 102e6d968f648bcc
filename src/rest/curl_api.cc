/*
 * Opens libcurl at run time and fills a table of its functions, which curlApi hands out as a
 * pointer to static storage. Loading succeeds as a whole or not at all: one function not found, or
 * a failed global initialisation, gives null.
 */
#include "curl_api.h"

#include <dlfcn.h>

namespace mail {

namespace {

// F is deduced from the table's field, so the symbol is cast to that field's signature; the field
// must match the real function.
template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

const CurlApi* load() {
  // The library's own soname: the one a package of this ABI installs.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  static CurlApi api;
  const bool all = bind(lib, "curl_global_init", api.global_init) &&
                   bind(lib, "curl_easy_init", api.easy_init) &&
                   bind(lib, "curl_easy_setopt", api.easy_setopt) &&
                   bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
                   bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
                   bind(lib, "curl_multi_init", api.multi_init) &&
                   bind(lib, "curl_multi_setopt", api.multi_setopt) &&
                   bind(lib, "curl_multi_add_handle", api.multi_add_handle) &&
                   bind(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
                   bind(lib, "curl_multi_perform", api.multi_perform) &&
                   bind(lib, "curl_multi_poll", api.multi_poll) &&
                   bind(lib, "curl_multi_info_read", api.multi_info_read) &&
                   bind(lib, "curl_multi_cleanup", api.multi_cleanup) &&
                   bind(lib, "curl_slist_append", api.slist_append) &&
                   bind(lib, "curl_slist_free_all", api.slist_free_all);
  // The library stays loaded for the life of the process: nothing of it is ever unloaded.
  if (!all || api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &api;
}

}  // namespace

const CurlApi* curlApi() {
  // A static local is initialised once even when several threads arrive together. A null from load
  // is kept too: there is no second try.
  static const CurlApi* const api = load();
  return api;
}

}  // namespace mail
