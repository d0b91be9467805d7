/*
 * Checks email records against a trigger's filters and fills in the body members of a message too
 * big to read. Settings become a MailFilter once, and mail_filter_accepts then runs the sender,
 * subject and unread checks on each record, stopping at the first that fails. Lower-casing is
 * split: the subject is lowered when the filter is read, the sender patterns at each check, before
 * sender_matches sees them. A member that is missing or not a string is read as empty text.
 */
#include "pipelines/email/record.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/email/addresses.h"
#include "pipelines/email/text_util.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::email {
namespace {

std::string text_member(const core::Json& record, std::string_view key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool domain_matches(std::string_view address, std::string_view domain) {
  const std::string at = "@" + std::string(domain);
  const std::string dot = "." + std::string(domain);
  return address.ends_with(at) || address.ends_with(dot);
}

}  // namespace

MailFilter read_mail_filter(const core::Json& settings) {
  MailFilter f;
  auto text = [&](std::string_view key) { return text_member(settings, key); };
  auto flag = [&](std::string_view key) {
    if (!settings.is_object()) return false;
    auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() && it->get<bool>();
  };
  f.from = text("from");
  f.ignore = text("ignore");
  f.subject = core::to_lower(trim_unicode(text("subject")));
  f.has_attachment = flag("hasAttachment");
  f.unread_only = flag("unreadOnly");
  return f;
}

bool sender_matches(std::string_view patterns, const core::Json& record) {
  const std::string sender = core::to_lower(text_member(record, "from"));
  const std::string address = core::to_lower(text_member(record, "fromAddress"));
  std::size_t start = 0;
  // "<=" lets the last entry run; it sets end to the size and start to size + 1, which ends the
  // loop. Empty patterns give one empty entry, which is skipped, so the result is false.
  while (start <= patterns.size()) {
    auto end = patterns.find_first_of(",;", start);
    if (end == std::string_view::npos) end = patterns.size();
    const auto entry = trim_unicode(patterns.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    bool match = false;
    // The order of these tests decides how an entry is read: wildcards go first so that
    // *@gmail.com isn't compared as a plain address, and a dotted entry without spaces counts as a
    // domain, not as part of a name.
    if (entry.find_first_of("*?") != std::string_view::npos) {
      match = registry::wildcard_match(entry, address);
    } else if (entry.front() == '@') {
      match = domain_matches(address, entry.substr(1));
    } else if (entry.find('@') != std::string_view::npos) {
      match = address == entry;
    } else if (entry.find('.') != std::string_view::npos && entry.find(' ') == std::string_view::npos) {
      match = domain_matches(address, entry);
    } else {
      match = sender.find(entry) != std::string::npos;
    }
    if (match) return true;
  }
  return false;
}

bool sender_filters_accept(std::string_view from, std::string_view ignore,
                           const core::Json& record) {
  const std::string f = core::to_lower(trim_unicode(from));
  const std::string i = core::to_lower(trim_unicode(ignore));
  return (f.empty() || sender_matches(f, record)) && (i.empty() || !sender_matches(i, record));
}

bool mail_filter_accepts(const MailFilter& filter, const core::Json& record) {
  if (!sender_filters_accept(filter.from, filter.ignore, record)) return false;
  if (!filter.subject.empty() &&
      core::to_lower(text_member(record, "subject")).find(filter.subject) == std::string::npos)
    return false;
  if (filter.unread_only) {
    auto it = record.is_object() ? record.find("unread") : record.end();
    // A missing or non-boolean "unread" counts as read, so the record is turned down.
    if (!record.is_object() || it == record.end() || !it->is_boolean() || !it->get<bool>())
      return false;
  }
  return true;
}

std::string too_big_text(std::uint64_t size) {
  // Whole-number division rounds down: 41'943'041 bytes give 40.
  return fmt::format("[This email is too big to read here ({} MB).]", size / 1'048'576);
}

void mark_header_only(core::Json& record, std::uint64_t size) {
  record["text"] = too_big_text(size);
  record["snippet"] = "";
  record["attachments"] = core::Json::array();
  record["hasAttachments"] = false;
}

bool sent_to_matches(const core::Json& record, std::string_view address) {
  const std::string_view wanted = core::trim(address);
  if (wanted.empty()) return false;
  for (const char* field : {"to", "cc", "deliveredTo"}) {
    for (const std::string& a : parse_address_list(text_member(record, field))) {
      if (core::iequals_ascii(a, wanted)) return true;
    }
  }
  return false;
}

}  // namespace talvick::pipelines::email
