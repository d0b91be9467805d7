// libcurl, opened at its first use instead of by the dynamic loader before main: with the
// libraries it brings (LDAP, SASL, RTMP, SSH, GnuTLS and theirs) it cost the program's start some
// 17 ms of relocations before the window could start loading its page; opened from the first
// HTTP client instead, that happens while the page's web process starts. The functions the
// program calls are defined here and forward to the library's own; while it can't be opened, each
// fails as libcurl fails for a missing handle, and nothing is sent.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct Curl {
  Curl() : handle(dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL)) {
    if (!handle) return;
    get(global_init, "curl_global_init");
    get(easy_init, "curl_easy_init");
    get(easy_setopt, "curl_easy_setopt");
    get(easy_perform, "curl_easy_perform");
    get(easy_cleanup, "curl_easy_cleanup");
    get(easy_getinfo, "curl_easy_getinfo");
    get(easy_reset, "curl_easy_reset");
    get(easy_strerror, "curl_easy_strerror");
    get(slist_append, "curl_slist_append");
    get(slist_free_all, "curl_slist_free_all");
    get(multi_init, "curl_multi_init");
    get(multi_add_handle, "curl_multi_add_handle");
    get(multi_remove_handle, "curl_multi_remove_handle");
    get(multi_perform, "curl_multi_perform");
    get(multi_poll, "curl_multi_poll");
    get(multi_wakeup, "curl_multi_wakeup");
    get(multi_cleanup, "curl_multi_cleanup");
    get(multi_info_read, "curl_multi_info_read");
    get(multi_setopt, "curl_multi_setopt");
    get(multi_socket_action, "curl_multi_socket_action");
    get(version_info, "curl_version_info");
  }

  template <class F>
  void get(F*& f, const char* name) {
    f = reinterpret_cast<F*>(dlsym(handle, name));
  }

  void* handle;
  decltype(::curl_global_init)* global_init = nullptr;
  decltype(::curl_easy_init)* easy_init = nullptr;
  decltype(::curl_easy_setopt)* easy_setopt = nullptr;
  decltype(::curl_easy_perform)* easy_perform = nullptr;
  decltype(::curl_easy_cleanup)* easy_cleanup = nullptr;
  decltype(::curl_easy_getinfo)* easy_getinfo = nullptr;
  decltype(::curl_easy_reset)* easy_reset = nullptr;
  decltype(::curl_easy_strerror)* easy_strerror = nullptr;
  decltype(::curl_slist_append)* slist_append = nullptr;
  decltype(::curl_slist_free_all)* slist_free_all = nullptr;
  decltype(::curl_multi_init)* multi_init = nullptr;
  decltype(::curl_multi_add_handle)* multi_add_handle = nullptr;
  decltype(::curl_multi_remove_handle)* multi_remove_handle = nullptr;
  decltype(::curl_multi_perform)* multi_perform = nullptr;
  decltype(::curl_multi_poll)* multi_poll = nullptr;
  decltype(::curl_multi_wakeup)* multi_wakeup = nullptr;
  decltype(::curl_multi_cleanup)* multi_cleanup = nullptr;
  decltype(::curl_multi_info_read)* multi_info_read = nullptr;
  decltype(::curl_multi_setopt)* multi_setopt = nullptr;
  decltype(::curl_multi_socket_action)* multi_socket_action = nullptr;
  decltype(::curl_version_info)* version_info = nullptr;
};

// Opened once, by whichever thread calls first; never closed (handles live until the end).
const Curl& curl() {
  static const Curl* const loaded = new Curl;
  return *loaded;
}

// The one argument after the option of curl_easy_setopt, curl_easy_getinfo and
// curl_multi_setopt: a long, a curl_off_t, an object pointer or a function pointer, each of
// which travels as one 64-bit word, read and passed on as one.
static_assert(sizeof(long) == 8 && sizeof(curl_off_t) == 8 && sizeof(void*) == 8,
              "the option argument is passed on as one 64-bit word");

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl& c = curl();
  return c.global_init ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const Curl& c = curl();
  return c.easy_init ? c.easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  void* value = va_arg(args, void*);
  va_end(args);
  const Curl& c = curl();
  if (!c.easy_setopt || !handle) return CURLE_BAD_FUNCTION_ARGUMENT;
  return c.easy_setopt(handle, option, value);
}

CURLcode curl_easy_perform(CURL* handle) {
  const Curl& c = curl();
  if (!c.easy_perform || !handle) return CURLE_BAD_FUNCTION_ARGUMENT;
  return c.easy_perform(handle);
}

void curl_easy_cleanup(CURL* handle) {
  const Curl& c = curl();
  if (c.easy_cleanup && handle) c.easy_cleanup(handle);
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  const Curl& c = curl();
  if (!c.easy_getinfo || !handle) return CURLE_BAD_FUNCTION_ARGUMENT;
  return c.easy_getinfo(handle, info, out);
}

void curl_easy_reset(CURL* handle) {
  const Curl& c = curl();
  if (c.easy_reset && handle) c.easy_reset(handle);
}

curl_version_info_data* curl_version_info(CURLversion age) {
  const Curl& c = curl();
  return c.version_info ? c.version_info(age) : nullptr;
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl& c = curl();
  return c.easy_strerror ? c.easy_strerror(code) : "Failed initialization";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl& c = curl();
  return c.slist_append ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const Curl& c = curl();
  if (c.slist_free_all && list) c.slist_free_all(list);
}

CURLM* curl_multi_init(void) {
  const Curl& c = curl();
  return c.multi_init ? c.multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const Curl& c = curl();
  if (!c.multi_add_handle || !multi) return CURLM_BAD_HANDLE;
  return c.multi_add_handle(multi, handle);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const Curl& c = curl();
  if (!c.multi_remove_handle || !multi) return CURLM_BAD_HANDLE;
  return c.multi_remove_handle(multi, handle);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const Curl& c = curl();
  if (!c.multi_perform || !multi) return CURLM_BAD_HANDLE;
  return c.multi_perform(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count,
                          int timeout_ms, int* ready) {
  const Curl& c = curl();
  if (!c.multi_poll || !multi) return CURLM_BAD_HANDLE;
  return c.multi_poll(multi, extra, extra_count, timeout_ms, ready);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const Curl& c = curl();
  if (!c.multi_wakeup || !multi) return CURLM_BAD_HANDLE;
  return c.multi_wakeup(multi);
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Curl& c = curl();
  if (!c.multi_cleanup || !multi) return CURLM_BAD_HANDLE;
  return c.multi_cleanup(multi);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const Curl& c = curl();
  if (!c.multi_info_read || !multi) {
    if (left) *left = 0;
    return nullptr;
  }
  return c.multi_info_read(multi, left);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  void* value = va_arg(args, void*);
  va_end(args);
  const Curl& c = curl();
  if (!c.multi_setopt || !multi) return CURLM_BAD_HANDLE;
  return c.multi_setopt(multi, option, value);
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int mask, int* running) {
  const Curl& c = curl();
  if (!c.multi_socket_action || !multi) return CURLM_BAD_HANDLE;
  return c.multi_socket_action(multi, socket, mask, running);
}

}  // extern "C"
