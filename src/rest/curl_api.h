// libcurl, loaded when first needed. Linking it would make every start of the program load it
// and the thirty-odd libraries it needs, whether or not a web service is ever called.
#pragma once

#include <curl/curl.h>

namespace mail {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* curl);
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* curl);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* curl);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd extra[], unsigned extraCount,
                          int timeoutMs, int* ready);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  struct curl_slist* (*slist_append)(struct curl_slist* list, const char* text);
  void (*slist_free_all)(struct curl_slist* list);
};

// The loaded library's functions, initialised once; null when libcurl cannot be loaded.
const CurlApi* curlApi();

}  // namespace mail
