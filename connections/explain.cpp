/*
 * Turns one remote of a running app into a question for the model and the model's reply into a
 * cleaned explanation. On the way out, the snapshot is searched for the app and the address, the
 * remote becomes JSON facts, and these become a system and a user message with identifying strings
 * redacted. The preview store holds such messages under a random id until they are taken once,
 * discarded or too old. On the way back, the reply is parsed, its texts are cleaned and its
 * verdict is forced into a fixed list.
 */
#include "connections/explain.h"

#include <cmath>

#include <fmt/format.h>

#include "ai/redaction.h"
#include "core/crypto.h"
#include "core/random.h"
#include "core/unicode.h"

namespace talvick::connections {

namespace {

constexpr std::string_view kSystemText =
    "You are Talvick, a desktop app that shows what this computer is doing. You explain to a "
    "non-technical user who an app on their computer is talking to over the network.\n"
    "Rules:\n"
    "- Use only the facts given and general knowledge of well-known companies, networks and "
    "services.\n"
    "- Say who most likely runs the server and what the app probably uses it for (updates, sync, "
    "content delivery, ads/analytics, push notifications, the app's own service, \u2026).\n"
    "- An IP address alone rarely proves who is behind it: cloud and CDN networks (Amazon, "
    "Google, Cloudflare, Akamai, Microsoft, Fastly) host many companies. Say so when that "
    "applies.\n"
    "- Say whether it looks expected for this app. If you can't tell, say \"unclear\" rather "
    "than guessing.\n"
    "- The processes are what actually talk. When one is a script interpreter or shell (python, "
    "node, ruby, perl, bash, \u2026) inside an app such as a terminal, the app's name says "
    "little: judge by what a script would be doing with this server.\n"
    "- Be brief: one or two short sentences per field.";

// The schema offers these as the allowed values and the reader checks against the same list, so a
// change here reaches both.
constexpr std::string_view kVerdicts[] = {"expected", "probably expected", "unclear", "unusual"};

// The file name of a process path, trimmed and cut to 64 characters.
std::string process_name(std::string_view text) {
  // Both separators count, so "/usr/lib/firefox/firefox" gives "firefox". A path that ends in a
  // separator gives an empty name, which the facts leave out.
  if (auto cut = text.find_last_of("/\\"); cut != std::string_view::npos) text.remove_prefix(cut + 1);
  text = core::trim_white_space(text);
  std::string out;
  std::size_t chars = 0;
  // Counts characters, not bytes: the lead byte tells how long each UTF-8 sequence is, so the cut
  // at 64 never splits a complete one.
  for (std::size_t i = 0; i < text.size() && chars < 64; ++chars) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string size_text(std::uint64_t bytes) {
  const double n = static_cast<double>(bytes);
  const auto even = [](double v) { return std::nearbyint(v); };  // the default mode: ties to even
  // The unit follows from the exact byte count before rounding, so 999,999 bytes become "1000 KB"
  // and not "1 MB".
  if (bytes < 1'000'000) return fmt::format("{} KB", even(n / 1e3));
  if (bytes < 1'000'000'000) return fmt::format("{} MB", even(n / 1e6));
  return fmt::format("{:.1f} GB", n / 1e9);
}

core::Json explain_facts(std::string_view app_name, const monitor::RemoteEndpoint& remote,
                         bool with_bytes) {
  core::Json facts = core::Json::object();
  facts["app"] = app_name;
  facts["autonomous_system"] =
      remote.asn ? core::Json(fmt::format("AS{}", *remote.asn)) : core::Json(nullptr);
  // A country name that is present wins even when it is empty; the code is used only when there is
  // no name at all.
  facts["country"] = remote.country_name ? core::Json(*remote.country_name)
                     : remote.country    ? core::Json(*remote.country)
                                         : core::Json(nullptr);
  facts["network"] = remote.local ? "local network (not the internet)" : "internet";
  facts["network_owner"] = remote.org ? core::Json(*remote.org) : core::Json(nullptr);
  facts["open_connections"] = remote.connections;
  facts["ports"] = remote.endpoints;
  core::Json names = core::Json::array();
  for (const auto& p : remote.processes) {
    // The limit counts names already kept, so blank and repeated ones don't use up a place.
    if (names.size() >= 5) break;
    std::string name = process_name(p);
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  facts["processes"] = std::move(names);
  if (with_bytes) {
    facts["received_so_far"] = size_text(remote.bytes_in);
    facts["sent_so_far"] = size_text(remote.bytes_out);
  }
  facts["remote_address"] = remote.ip;
  facts["reverse_dns_name"] = remote.host ? core::Json(*remote.host) : core::Json(nullptr);
  return facts;
}

std::vector<ExplainMessage> explain_messages(const core::Json& facts) {
  // What identifies the user (their name, home folder, the computer's name) never reaches the
  // model, even the local one: a process path or a reverse name can hold it.
  std::vector<std::string> redactions;
  // Redaction runs over the finished text, question and facts together, so a new fact is covered
  // without further work here.
  const std::string user = ai::redact_identifiers(
      fmt::format("{}\n\n{}", kExplainQuestion, core::to_pretty_json_text(facts)),
      ai::identifying_strings(), redactions);
  return {{"system", std::string(kSystemText)}, {"user", user}};
}

std::string clean_answer_text(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut short at the end is taken as far as it goes, which also keeps the read of the
    // second byte below inside the text.
    len = std::min(len, text.size() - i);
    char32_t cp = c;
    // Only two-byte sequences need decoding, because the control characters above 0x7F are encoded
    // in two bytes: C2 85 gives 0x85 and is dropped. For longer sequences `cp` stays the lead
    // byte, 0xE0 or more, which is never a control character.
    if (len == 2) cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
    if (!is_control(cp)) kept.append(text.substr(i, len));
    i += len;
  }
  const std::string_view trimmed = core::trim_white_space(kept);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size() && chars < 400; ++chars) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    const std::size_t len = std::min<std::size_t>(c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1,
                                                  trimmed.size() - i);
    out.append(trimmed.substr(i, len));
    i += len;
  }
  return out;
}

core::Json explanation_schema() {
  core::Json verdicts = core::Json::array();
  for (auto v : kVerdicts) verdicts.push_back(v);
  // "note" is a property but not required, which matches the reader, where it may be absent.
  return core::Json{
      {"type", "object"},
      {"properties",
       {{"who", {{"type", "string"}}},
        {"why", {{"type", "string"}}},
        {"verdict", {{"type", "string"}, {"enum", verdicts}}},
        {"note", {{"type", "string"}}}}},
      {"required", {"who", "why", "verdict"}}};
}

std::expected<Explanation, std::string> read_explanation(std::string_view answer,
                                                         const std::string& model) {
  Explanation e;
  std::optional<std::string> answered_model;
  // A "model" in the reply is accepted but ends in a local that is dropped; the name that counts
  // is the caller's.
  auto read = core::read_json_text_with(answer, [&](const core::JsonIn& in) {
    return core::read_record(in, "Explanation",
                             {core::field("who", e.who), core::field("why", e.why),
                              core::field("verdict", e.verdict), core::field("note", e.note, core::Absent::KeepsDefault),
                              core::field("model", answered_model, core::Absent::KeepsDefault)});
  });
  if (!read) return std::unexpected(fmt::format("the model's answer wasn't usable: {}", read.error().message));
  e.who = clean_answer_text(e.who);
  e.why = clean_answer_text(e.why);
  // A note with nothing left after cleaning becomes absent, so it is shown as null and not as an
  // empty text.
  if (e.note) {
    e.note = clean_answer_text(*e.note);
    if (e.note->empty()) e.note.reset();
  }
  // The comparison is exact, so even "Expected" with a capital letter becomes "unclear".
  if (std::find(std::begin(kVerdicts), std::end(kVerdicts), e.verdict) == std::end(kVerdicts))
    e.verdict = "unclear";
  e.model = model;
  return e;
}

core::OrderedJson explanation_json(const Explanation& e) {
  core::OrderedJson o = core::OrderedJson::object();
  o["who"] = e.who;
  o["why"] = e.why;
  o["verdict"] = e.verdict;
  o["note"] = e.note ? core::OrderedJson(*e.note) : core::OrderedJson(nullptr);
  o["model"] = e.model;
  return o;
}

ExplainPreviews::ExplainPreviews(Monotonic monotonic) : monotonic_(std::move(monotonic)) {}

// The steady clock isn't moved by changes to the system time, so a preview's age stays right; a
// clock passed to the constructor replaces it.
double ExplainPreviews::now() const {
  if (monotonic_) return monotonic_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ExplainPreviews::store(std::vector<ExplainMessage> messages) {
  // 12 random bytes as 16 characters of URL-safe base64.
  std::string id = core::base64_encode(core::random_bytes(12));
  // Twelve bytes are a multiple of three, so the base64 text has no "=" padding and only these two
  // characters need replacing.
  for (char& c : id) c = c == '+' ? '-' : c == '/' ? '_' : c;
  const double at = now();
  if (auto previews = previews_.lock()) {
    std::erase_if(**previews, [&](const auto& e) {
      // A clock that reads earlier than the creation time counts as age 0, so the preview is kept.
      return std::max(0.0, at - e.second.created) >= kPreviewLifetimeSeconds;
    });
    (**previews)[id] = Preview{std::move(messages), at};
  }
  // The id is returned even when the lock couldn't be had; nothing is stored then, and taking it
  // gives none.
  return id;
}

std::optional<std::vector<ExplainMessage>> ExplainPreviews::take(const std::string& id) {
  auto previews = previews_.lock();
  if (!previews) return std::nullopt;
  auto it = (*previews)->find(id);
  if (it == (*previews)->end()) return std::nullopt;
  // The preview leaves the map before its age is checked, so an expired one is gone as well and a
  // second call with the same id finds nothing.
  Preview p = std::move(it->second);
  (*previews)->erase(it);
  if (now() - p.created >= kPreviewLifetimeSeconds) return std::nullopt;
  return std::move(p.messages);
}

void ExplainPreviews::discard(const std::string& id) {
  if (auto previews = previews_.lock()) (*previews)->erase(id);
}

std::expected<std::vector<ExplainMessage>, std::string> explain_connection_messages(
    const monitor::Snapshot& snapshot, std::string_view app_id, std::string_view ip) {
  const monitor::AppUsage* app = nullptr;
  for (const auto& a : snapshot.apps)
    if (a.id == app_id) {
      app = &a;
      break;
    }
  if (!app) return std::unexpected(std::string("the app isn't running any more"));
  const std::string gone = "that connection isn't listed any more";
  auto entry = snapshot.connections.find(std::string(app_id));
  // An entry with a reason counts as not listed, even when it holds remotes.
  if (entry == snapshot.connections.end() || entry->second.reason) return std::unexpected(gone);
  // Addresses are compared as text, and the first match is used. Byte counts go into the facts
  // only when the entry isn't limited to TCP.
  for (const auto& remote : entry->second.remotes)
    if (remote.ip == ip)
      return explain_messages(explain_facts(app->name, remote, !entry->second.tcp_only));
  return std::unexpected(gone);
}

}  // namespace talvick::connections
