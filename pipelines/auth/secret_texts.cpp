/*
 * Gathers the secrets one request sends and hides them in whatever the service says back. The add
 * methods only append raw texts to a pending list; the first read works them up into searchable
 * forms. The hide methods for plain text, JSON and errors all draw on that one list.
 */
#include "pipelines/auth/secret_texts.h"

#include <algorithm>

#include "core/text.h"
#include "core/url.h"

namespace talvick::pipelines::auth {

// An encoding that changes nothing gives the raw text again and is dropped here as a duplicate.
void SecretTexts::add_one(std::string text) const {
  if (text.empty() || std::find(texts_.begin(), texts_.end(), text) != texts_.end()) return;
  // The first shorter text marks the place, so "abcd" goes in before "abc" and texts of equal
  // length keep their order of arrival.
  const auto at = std::find_if(texts_.begin(), texts_.end(),
                               [&](const std::string& t) { return t.size() < text.size(); });
  texts_.insert(at, std::move(text));
}

const std::vector<std::string>& SecretTexts::texts() const {
  // The forms are made only when a text is to be read without them: most requests succeed.
  for (; made_ < sent_.size(); ++made_) {
    // Since made_ moves on with each entry, a secret added after a read is worked up at the next
    // one.
    const auto& [secret, encoded] = sent_[made_];
    const auto forms = [&](std::string_view s) {
      add_one(std::string(s));
      if (!encoded) return;
      add_one(core::form_urlencode_component(s));
      add_one(core::percent_encode(s, core::PercentSet::Path));
      add_one(core::percent_encode(s, core::PercentSet::Userinfo));
    };
    forms(secret);
    // Only the first ":" splits: "12:ab:c" also gives "ab:c", while "12" alone stays readable.
    if (const auto colon = secret.find(':'); encoded && colon != std::string::npos)
      forms(std::string_view(secret).substr(colon + 1));
  }
  return texts_;
}

void SecretTexts::add(std::string_view secret) {
  if (!secret.empty()) sent_.emplace_back(std::string(secret), true);
}

void SecretTexts::add_paste(std::string_view provider, std::string_view stored) {
  add(stored);
  const auto colon = stored.find(':');
  if (provider == "trello" && colon != std::string_view::npos) add(stored.substr(0, colon));
}

void SecretTexts::add_authorization(std::string_view value) {
  if (!value.empty()) sent_.emplace_back(std::string(value), false);
  if (const auto space = value.find(' '); space != std::string_view::npos) add(core::trim(value.substr(space + 1)));
}

std::string SecretTexts::hide(std::string_view text) const { return core::hide_secrets(text, texts()); }

core::Json SecretTexts::hide_json(const core::Json& value) const {
  if (sent_.empty()) return value;
  if (value.is_string()) return hide(value.get_ref<const std::string&>());
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& item : value) out.push_back(hide_json(item));
    return out;
  }
  if (value.is_object()) {
    core::Json out = core::Json::object();
    // Two names that read the same once hidden share one member, and the later value stays.
    for (auto it = value.begin(); it != value.end(); ++it) out[hide(it.key())] = hide_json(it.value());
    return out;
  }
  return value;
}

core::Error SecretTexts::hide_error(core::Error error) const {
  error.message = hide(error.message);
  return error;
}

}  // namespace talvick::pipelines::auth
