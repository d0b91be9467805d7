// The mail providers a user picks from instead of typing servers: their servers, login rule,
// folder names, instructions and app-password pages, and the Zoho regions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/auth/mail_records.h"

namespace talvick::pipelines::auth {

// The names to try for each special-use folder, in order; empty for none.
struct MailFolderNames {
  std::vector<std::string_view> sent, drafts, archive, trash, junk, all;
};

struct MailPreset {
  std::optional<std::string_view> password_url;
  std::string_view id;
  std::string_view name;
  std::string_view password_label;
  std::string help;
  MailFolderNames folders;
  MailServer imap;
  MailServer smtp;
  bool local_part_login_first = false;
  bool hidden = false;
};

struct ZohoRegion {
  std::string_view key;
  std::string_view place;
};

// The eleven presets in the order they are offered.
[[nodiscard]] std::span<const MailPreset> mail_presets();
// The row with exactly this id; none for "custom" and every other text.
[[nodiscard]] const MailPreset* mail_preset(std::string_view id);

[[nodiscard]] std::span<const ZohoRegion> zoho_regions();
// Zoho's mail domain of a region key ("zoho.eu", the Canadian cloud's for "ca").
[[nodiscard]] std::string zoho_mail_domain(std::string_view key);

// Providers' own names the sign-in recognises.
inline constexpr std::string_view kGmailImapHost = "imap.gmail.com";
[[nodiscard]] bool is_gmail_domain(std::string_view domain);
[[nodiscard]] bool is_gmx_domestic_domain(std::string_view domain);
inline constexpr std::string_view kGmxDomesticImap = "imap.gmx.net";
inline constexpr std::string_view kGmxDomesticSmtp = "mail.gmx.net";
// The domain begins with "outlook.", "hotmail.", "live." or "msn.".
[[nodiscard]] bool is_microsoft_consumer_domain(std::string_view domain);
[[nodiscard]] bool is_microsoft_imap_host(std::string_view host);

// The preset list of the provider list: the rows not hidden, then "custom".
[[nodiscard]] core::OrderedJson mail_preset_list_json();

}  // namespace talvick::pipelines::auth
