/*
 * Turns what people type into Slack settings into channel ids, message links and recipients, and
 * builds links to channels. For a channel, slack_channel_needs_list tells whether the text must be
 * looked up, and pick_slack_channel then resolves it against the list it is given. For a message,
 * parse_slack_message_link splits the link and matching_message_link compares the parts with an
 * expected channel and thread. Nothing here calls Slack or keeps state; bad input comes back as an
 * empty optional or an error.
 */
#include "pipelines/nodes/slack/links.h"

#include <algorithm>
#include <cctype>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::slack {

namespace {

bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// The cast is needed because the <cctype> functions are undefined for negative values, which bytes
// of non-ASCII text can be.
bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Case decides between id and name: "C0123ABCD" has nine characters and passes, while "c0123abcd"
// is looked up as a name.
bool is_slack_channel_id(std::string_view text) {
  if (text.size() < 9 || text.size() > 20) return false;
  if (text[0] != 'C' && text[0] != 'G' && text[0] != 'U' && text[0] != 'D') return false;
  return std::all_of(text.begin(), text.end(), upper_or_digit);
}

// Blank text needs no list, because pick_slack_channel refuses it before looking at one.
bool slack_channel_needs_list(std::string_view text) {
  std::string_view t = core::trim(text);
  return !t.empty() && !is_slack_channel_id(t);
}

// An id is returned as it stands, without checking that the list contains it. A name loses its
// leading # signs and is compared without regard to case, so "#General" finds "general". The first
// entry with that name decides: if it has no string id, the search ends as not found.
core::Result<std::string> pick_slack_channel(std::string_view text, const core::Json& listed) {
  std::string_view t = core::trim(text);
  if (t.empty())
    return core::fail(core::ErrorKind::InvalidInput, "Choose a channel in this step's settings.");
  if (is_slack_channel_id(t)) return std::string(t);
  while (t.starts_with('#')) t.remove_prefix(1);
  const std::string wanted = core::to_lower(t);
  if (listed.is_array()) {
    for (const auto& channel : listed) {
      if (!channel.is_object()) continue;
      auto name = channel.find("name");
      if (name == channel.end() || !name->is_string() ||
          core::to_lower(name->get<std::string>()) != wanted)
        continue;
      auto id = channel.find("id");
      if (id != channel.end() && id->is_string()) return id->get<std::string>();
      break;
    }
  }
  return core::fail(core::ErrorKind::NotFound,
                    "Slack has no channel called #" + wanted + " that the Talvick app can see.");
}

std::optional<SlackMessageLink> parse_slack_message_link(std::string_view text) {
  auto url = core::parse_url(core::trim(text));
  if (!url || !url->host || url->scheme != "https" || url->port || !url->username.empty() ||
      !url->password.empty())
    return std::nullopt;
  const std::string host = lower_ascii(*url->host);
  // The leading dot makes the domain match on a label boundary, and the two checks below require
  // exactly one non-empty label, the workspace, in front of it.
  const std::string suffix = "." + std::string(kSlackWorkspaceDomain);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return std::nullopt;
  if (host.substr(0, host.size() - suffix.size()).find('.') != std::string::npos)
    return std::nullopt;
  std::string_view path = url->path;
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  auto first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  // The path must have exactly three parts, so a trailing slash or a further segment is refused.
  auto second = path.find('/', first + 1);
  if (second == std::string_view::npos || path.find('/', second + 1) != std::string_view::npos)
    return std::nullopt;
  std::string_view archives = path.substr(0, first);
  std::string_view channel = path.substr(first + 1, second - first - 1);
  std::string_view message = path.substr(second + 1);
  if (archives != "archives" || channel.empty() ||
      !std::all_of(channel.begin(), channel.end(), ascii_alnum))
    return std::nullopt;
  // Eight characters are the "p" and at least seven digits, which leaves one or more digits in
  // front of the six that follow the dot below. For example, "p1234567" becomes the ts "1.234567".
  if (message.size() < 8 || message[0] != 'p' ||
      !std::all_of(message.begin() + 1, message.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::string_view digits = message.substr(1);
  SlackMessageLink link;
  link.channel = std::string(channel);
  link.ts = std::string(digits.substr(0, digits.size() - 6)) + "." +
            std::string(digits.substr(digits.size() - 6));
  if (url->query) {
    for (const auto& [name, value] : core::form_urldecode(*url->query)) {
      if (name == "thread_ts") {
        link.thread_ts = value;
        break;
      }
    }
  }
  return link;
}

// With no thread given, a link that names one is refused. Otherwise the link's thread_ts must
// equal the thread, or its own ts when it has none, so a link to the thread's parent matches too.
// The result is the trimmed input, not a rebuilt link.
std::optional<std::string> matching_message_link(std::string_view text, std::string_view channel,
                                                 std::string_view thread) {
  auto link = parse_slack_message_link(text);
  if (!link || link->channel != channel) return std::nullopt;
  if (thread.empty()) {
    if (link->thread_ts) return std::nullopt;
  } else if (link->thread_ts.value_or(link->ts) != thread) {
    return std::nullopt;
  }
  return std::string(core::trim(text));
}

// Only ids starting with C or G get a link; the U and D ids that is_slack_channel_id also accepts
// give none, and neither does a missing team.
std::optional<std::string> slack_channel_link(const std::optional<std::string>& team_id,
                                              std::string_view channel) {
  if (!team_id || channel.size() < 2 || (channel[0] != 'C' && channel[0] != 'G') ||
      !std::all_of(channel.begin(), channel.end(), upper_or_digit))
    return std::nullopt;
  return core::endpoints()->slack_api + "/app_redirect?" +
         core::form_urlencode({{"channel", std::string(channel)}, {"team", *team_id}});
}

// The forms are tried in order, and blank text means "me". Nothing is looked up here: the kind
// tells the caller what the value still is, such as a name or an email address.
core::Result<DmRecipient> read_dm_recipient(std::string_view to) {
  using K = DmRecipient::Kind;
  std::string_view t = core::trim(to);
  if (t.empty() || lower_ascii(t) == "me") return DmRecipient{K::Me, {}};
  if (t.size() >= 3 && t.starts_with("<@") && t.ends_with('>')) {
    // Drops the two opening characters and the closing one, then any label after a bar:
    // "<@U123|ann>" gives "U123".
    std::string_view inner = t.substr(2, t.size() - 3);
    return DmRecipient{K::MemberId, std::string(inner.substr(0, inner.find('|')))};
  }
  // A lone "@" leaves this branch without a name and falls through to the error.
  if (t.starts_with('@')) {
    std::string_view name = core::trim(t.substr(1));
    if (!name.empty()) return DmRecipient{K::Name, std::string(name)};
  } else if (t.find('@') != std::string_view::npos && t.find('.') != std::string_view::npos) {
    return DmRecipient{K::Email, std::string(t)};
  } else if ((t[0] == 'U' || t[0] == 'W') && t.size() <= 20) {
    return DmRecipient{K::MemberId, std::string(t)};
  }
  return core::fail(
      core::ErrorKind::InvalidInput,
      "\u201cTo\u201d is me, @name, an email address, or a Slack member ID (U\u2026).");
}

core::Json pass_on_item(const core::Json& item) { return registry::item_as_object(item); }

// Anything but the exact string "me", including a missing setting, gives false.
bool posts_as_me(const core::Json& settings) {
  if (!settings.is_object()) return false;
  auto it = settings.find("postAs");
  return it != settings.end() && it->is_string() && it->get<std::string>() == "me";
}

}  // namespace talvick::pipelines::nodes::slack
