// The secrets one request of an account sends, in every form a service can repeat them in its
// answer, and the service's texts with them hidden. Every text of a service's answer passes
// through it before it is stored, logged, shown or handed on: a service that repeats the request
// in its refusal (the Authorization header, the path, the query) must not have a secret kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace talvick::pipelines::auth {

// One request's (or one check's) own: it is not shared between threads.
class SecretTexts {
 public:
  // A secret as it is, its query and path encodings and, when it holds a ":", its part after the
  // first one (the secret half of a "key:token" or "id:token" text, such as a bot token).
  void add(std::string_view secret);
  // A pasted token as stored for `provider`: the whole, the token part, and the key part where
  // that is secret as well (Trello's API key, sent as an OAuth 1 parameter).
  void add_paste(std::string_view provider, std::string_view stored);
  // An Authorization value, and its credential after the scheme word.
  void add_authorization(std::string_view value);

  [[nodiscard]] std::string hide(std::string_view text) const;
  // Every text of the value (member names too) hidden.
  [[nodiscard]] core::Json hide_json(const core::Json& value) const;
  [[nodiscard]] core::Error hide_error(core::Error error) const;

 private:
  void add_one(std::string text) const;
  [[nodiscard]] const std::vector<std::string>& texts() const;

  // What was added: each text, and whether its encodings and its part after a ":" go too.
  std::vector<std::pair<std::string, bool>> sent_;
  // The forms of the first `made_` of them, longest first, so that a whole value goes before a
  // part of it.
  mutable std::vector<std::string> texts_;
  mutable std::size_t made_ = 0;
};

}  // namespace talvick::pipelines::auth
