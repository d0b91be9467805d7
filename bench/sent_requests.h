// What a check sent, noted by its stand-in, for libcurl's side to send the same.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_http.h"

namespace talvick::bench {

// The requests a check sent, as its stand-in received them: "GET /path" and every header line
// (names in lower case), Host left out, since libcurl writes it from the address. The stand-in's
// handler notes each request while a recording runs, so that libcurl's side can send the same
// bytes: each header is work for the stand-in, whose time both sides' figures hold. Outside a
// recording a note costs one load, the same for both sides.
class SentRequests {
 public:
  struct Request {
    std::string target;
    std::vector<std::string> header_lines;
  };

  // From the stand-in's threads.
  void note(const test::HttpExchange& x) {
    if (!recording_.load(std::memory_order_acquire)) return;
    Request r;
    r.target = x.method + " " + x.target;
    for (const auto& [name, value] : x.header_lines)
      if (name != "host") r.header_lines.push_back(name + ": " + value);
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  }
  // What `check()` sent, recorded while it ran; none when it returned false.
  template <typename Check>
  [[nodiscard]] std::optional<std::vector<Request>> during(Check&& check) {
    {
      std::lock_guard lock(mutex_);
      requests_.clear();
      recording_.store(true, std::memory_order_release);
    }
    const bool held = check();
    recording_.store(false, std::memory_order_release);
    std::lock_guard lock(mutex_);
    std::vector<Request> sent = std::move(requests_);
    requests_.clear();
    if (!held) return std::nullopt;
    return sent;
  }

 private:
  std::atomic<bool> recording_ = false;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// Each recorded request's header lines as the list libcurl takes, kept while it lives.
class CurlHeaderLists {
 public:
  explicit CurlHeaderLists(const std::vector<SentRequests::Request>& requests) {
    for (const auto& r : requests) {
      curl_slist* lines = nullptr;
      for (const std::string& h : r.header_lines) lines = curl_slist_append(lines, h.c_str());
      lists_.push_back(lines);
    }
  }
  ~CurlHeaderLists() {
    for (curl_slist* lines : lists_) curl_slist_free_all(lines);
  }
  CurlHeaderLists(const CurlHeaderLists&) = delete;
  CurlHeaderLists& operator=(const CurlHeaderLists&) = delete;

  [[nodiscard]] curl_slist* operator[](std::size_t i) const { return lists_[i]; }

 private:
  std::vector<curl_slist*> lists_;
};

}  // namespace talvick::bench
