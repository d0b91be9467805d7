/*
 * Logs in to an IMAP server and runs folder and message commands on the resulting session.
 * Connecting goes through the greeting, the capabilities, one login attempt and the capabilities
 * again, and yields a session only when the login succeeded. Folder and message commands go
 * through run_step, which limits their time and turns failures into user-facing errors; their
 * answers are then read into plain structures. The folder list is kept in the session after its
 * first successful read, and folder names other than INBOX are resolved against it. UID commands
 * act on the folder opened last, so select_folder must come before fetch_messages and store_flags.
 */
#include "pipelines/mailbox/imap_session.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "core/crypto.h"
#include "core/text.h"
#include "pipelines/auth/mail_presets.h"
#include "pipelines/engine/host_services.h"
#include "pipelines/mailbox/ascii.h"
#include "pipelines/mailbox/server_text.h"

namespace talvick::pipelines::mailbox {

namespace {

constexpr std::string_view kStoppedAnswering = "The mail server stopped answering.";
constexpr std::string_view kGmailHint =
    "Check that 2-Step Verification is on and that you pasted an app password, not your Google "
    "password.";

// The number must fill the whole text: "12" gives 12, while "12 ", "+12" and an empty text give
// nothing. A value too large for T, such as 4294967296 for 32 bits, gives nothing as well instead
// of wrapping.
template <class T>
std::optional<T> number_of(std::string_view text) {
  T n{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::string value_text(const ImapValue& v) { return v.type == ImapValue::Type::Nil ? "" : v.text; }

// A failure of the greeting or the first capabilities, read before any tagged command.
MailError early_failure(const ImapFailure& f, std::string_view unexpected) {
  switch (f.kind) {
    case ImapFailure::Kind::TimedOut:
      return mail_error(MailErrorKind::Connection, std::string(kStoppedAnswering));
    case ImapFailure::Kind::Closed:
      return mail_error(MailErrorKind::Connection, "The mail server hung up.");
    case ImapFailure::Kind::Io:
      return mail_error(MailErrorKind::Connection, fmt::format("The connection broke ({}).", f.text));
    // Here the connection itself didn't fail, so the caller's own words describe what went wrong.
    default:
      return mail_error(MailErrorKind::Other, std::string(unexpected));
  }
}

// Adds to the set, so several CAPABILITY lines merge. Only the untagged data line counts; a
// capability list inside a status line's response code is not read.
void add_capabilities(std::set<std::string>& set, const ImapResponse& r) {
  if (r.kind != ResponseKind::Untagged || r.name != "CAPABILITY") return;
  for (const auto& v : r.values) {
    if (v.type == ImapValue::Type::Atom) set.insert(normalise_capability(v.text));
  }
}

bool has_forbidden(std::string_view s) {
  // The explicit length keeps the NUL in the search set; a view made from the bare literal would
  // end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Refusal codes (RFC 5530) that say the login failed for a passing reason, not the password:
// the server or a part of it is down or in trouble, the mailbox is busy, or a limit such as the
// number of connections was reached. These, and the words every busy refusal is known by, keep
// the password.
bool transient_login_refusal(std::string_view code, std::string_view text) {
  if (code == "UNAVAILABLE" || code == "SERVERBUG" || code == "INUSE" || code == "LIMIT")
    return true;
  // Servers without these codes say so in words, as every other busy refusal is read.
  std::string low = lower_ascii(text);
  // Fragments are matched in lower-cased text, so "throttl" covers both "Throttled" and
  // "throttling".
  for (std::string_view w : {"too many", "try again", "throttl"})
    if (low.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// Stored names are upper-cased on insertion, so the query must be too or a lower-case name would
// never match.
bool has_capability(const ImapSession& session, std::string_view name) {
  return session.capabilities.contains(upper_ascii(name));
}

// Greeting, capabilities, login and the final refresh each take their own guard, so each gets a
// full `imap_step` instead of sharing one. An early return destroys the session along with its
// connection.
asio::awaitable<MailOutcome<std::unique_ptr<ImapSession>>> connect_imap(
    MailSettings settings, std::string password, std::optional<std::string> pinned_der,
    MailLimits limits, TrustSettings trust) {
  auto conn = co_await connect_mail_tls(settings.imap, std::move(pinned_der), MailProtocol::Imap,
                                        limits, trust);
  if (!conn) co_return std::unexpected(conn.error());
  // Read before the connection is moved from below. With STARTTLS the greeting has already been
  // consumed in plain text, and waiting for a second one would only run into the time limit.
  bool greeted = conn->via_starttls;
  auto session = std::make_unique<ImapSession>(ImapSession{ImapConnection(std::move(*conn)), {}, {}, {}, limits});
  // Stays valid when the unique_ptr is moved, because the session itself remains where it is on
  // the heap.
  auto& c = session->connection;

  // The greeting, unless the connector read it before encryption.
  if (!greeted) {
    auto guard = c.limit(limits.imap_step);
    auto r = co_await c.read_response();
    if (!r)
      co_return std::unexpected(
          early_failure(r.error(), "The mail server greeted in a way Talvick doesn't expect."));
    // Tested before the general check for OK, which would otherwise replace the server's stated
    // reason with a generic message.
    if (r->kind == ResponseKind::Untagged && r->status == "BYE")
      co_return std::unexpected(mail_error(
          MailErrorKind::Busy, "The mail server turned the connection away: " +
                                   server_text(r->text.value_or(""))));
    // PREAUTH, which announces an already authenticated connection, is refused here too; the steps
    // below assume a login is still to come.
    if (!(r->kind == ResponseKind::Untagged && r->status == "OK"))
      co_return std::unexpected(mail_error(
          MailErrorKind::Other, "The mail server greeted in a way Talvick doesn't expect."));
  }

  // Capabilities before login, on a tag of their own.
  std::set<std::string> caps;
  {
    constexpr std::string_view kUnsaid = "The mail server didn't say what it supports.";
    auto guard = c.limit(limits.imap_step);
    if (auto w = co_await c.write_raw("F1 CAPABILITY\r\n"); !w)
      co_return std::unexpected(early_failure(w.error(), kUnsaid));
    // The untagged data arrives before the tagged completion, so lines are collected until F1
    // comes back. Unrelated untagged lines are ignored by add_capabilities.
    for (;;) {
      auto r = co_await c.read_response();
      if (!r) co_return std::unexpected(early_failure(r.error(), kUnsaid));
      if (r->kind == ResponseKind::Tagged && r->tag == "F1") {
        if (r->status != "OK") co_return std::unexpected(mail_error(MailErrorKind::Other, std::string(kUnsaid)));
        break;
      }
      add_capabilities(caps, *r);
    }
  }

  bool plain = caps.contains("AUTH=PLAIN");
  // LOGINDISABLED rules out the LOGIN command but not AUTHENTICATE, so it is fatal only without
  // AUTH=PLAIN. Stopping here means the password is never sent.
  if (caps.contains("LOGINDISABLED") && !plain)
    co_return std::unexpected(
        mail_error(MailErrorKind::Other, "The mail server doesn't allow a password login here."));

  // Login, once.
  {
    auto guard = c.limit(limits.imap_step);
    ImapOutcome<std::vector<ImapResponse>> outcome;
    // Checked before anything is built: a line break would end the LOGIN line early, and a NUL
    // would pass for a separator in the PLAIN message. These characters also make `astring`
    // refuse, so after this check the LOGIN branch ignores its results.
    if (has_forbidden(settings.imap_login) || has_forbidden(password)) {
      outcome = std::unexpected(ImapFailure{ImapFailure::Kind::Protocol,
                                            "the name or password holds a line break or NUL", ""});
    } else if (plain) {
      std::string sasl;
      // PLAIN joins an empty authorization identity, the login and the password with NULs. Login
      // "al" and password "pw" give the bytes 00 61 6C 00 70 77, which is AGFsAHB3 in base64.
      sasl.push_back('\0');
      sasl += settings.imap_login;
      sasl.push_back('\0');
      sasl += password;
      outcome = co_await c.run(simple_command("AUTHENTICATE PLAIN"), kOtherLiteralMax,
                               core::base64_encode(sasl));
    } else {
      ImapCommand login;
      login.raw("LOGIN ");
      (void)login.astring(settings.imap_login);
      login.raw(" ");
      (void)login.astring(password);
      outcome = co_await c.run(login);
    }
    if (!outcome) {
      const auto& f = outcome.error();
      // Only a NO is the server's verdict on the login. BAD and connection failures go to
      // `imap_error` below, so they aren't reported as a wrong password.
      if (f.kind == ImapFailure::Kind::Refused && f.status == "NO") {
        // Must come before the Auth errors, or a busy server would make the user doubt a correct
        // password.
        if (transient_login_refusal(f.code, f.text))
          co_return std::unexpected(
              mail_error(MailErrorKind::Busy, "The mail server is busy: " + f.text));
        // The server's own words come first and the hint after them; without any words the hint
        // stands alone, with no leading space.
        if (settings.preset == "gmail") {
          const std::string& text = f.text;
          co_return std::unexpected(mail_error(
              MailErrorKind::Auth, text.empty() ? std::string(kGmailHint)
                                                : text + " " + std::string(kGmailHint)));
        }
        co_return std::unexpected(mail_error(
            MailErrorKind::Auth, "The mail server didn't accept the address and password."));
      }
      co_return std::unexpected(imap_error(f, "Logging in failed"));
    }
  }

  // Capabilities after login; a failure keeps the earlier ones.
  session->preset = settings.preset;
  session->capabilities = caps;
  {
    auto guard = c.limit(limits.imap_step);
    auto r = co_await c.run(simple_command("CAPABILITY"));
    if (r && !guard->fired()) {
      // Collected in a new set that replaces the old one, because a server may offer different
      // capabilities after login; merging would keep entries such as LOGINDISABLED that no longer
      // apply.
      std::set<std::string> after;
      for (const auto& resp : *r) add_capabilities(after, resp);
      session->capabilities = std::move(after);
    }
  }
  co_return std::move(session);
}

// Takes over the session, which is gone afterwards; null does nothing. A broken connection skips
// LOGOUT but is still closed, and the outcome of LOGOUT is ignored because the connection ends
// either way.
asio::awaitable<void> logout_imap_session(std::unique_ptr<ImapSession> session) {
  if (!session) co_return;
  auto& c = session->connection;
  if (!c.broken()) {
    auto guard = c.limit(session->limits.goodbye);
    (void)co_await c.run(simple_command("LOGOUT"));
  }
  co_await c.close(session->limits.goodbye);
}

asio::awaitable<MailOutcome<std::vector<ImapResponse>>> run_step(ImapSession& session,
                                                                 const ImapCommand& command,
                                                                 milliseconds limit,
                                                                 std::string_view context,
                                                                 std::size_t max_literal) {
  co_return co_await run_step(session, command, limit, context, context, max_literal);
}

asio::awaitable<MailOutcome<std::vector<ImapResponse>>> run_step(ImapSession& session,
                                                                 const ImapCommand& command,
                                                                 milliseconds limit,
                                                                 std::string_view unsent_context,
                                                                 std::string_view context,
                                                                 std::size_t max_literal) {
  auto guard = session.connection.limit(limit);
  auto r = co_await session.connection.run(command, max_literal);
  // Looked at before the result, so running out of time is reported as such whatever the
  // interrupted exchange returned. Even a success counts as a timeout once the guard has fired.
  if (guard->fired())
    co_return std::unexpected(mail_error(MailErrorKind::Connection, std::string(kStoppedAnswering)));
  if (!r) co_return std::unexpected(imap_error(r.error(), unsent_context, context));
  co_return std::move(*r);
}

// ---------------------------------------------------------------------------------------------
// Folders

std::optional<std::string> decode_mailbox_name(std::string_view raw) {
  // IMAP's modified base64 has a comma where the usual alphabet has a slash. A character's index
  // here is its 6-bit value.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  // Text outside "&…-" is copied byte for byte; inside are big-endian UTF-16 units, rewritten as
  // UTF-8. "Entw&APw-rfe" becomes "Entwürfe".
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    auto dash = raw.find('-', i + 1);
    // Malformed input fails the whole name instead of returning part of it; folder_from_list then
    // shows the raw name.
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view seg = raw.substr(i + 1, dash - i - 1);
    i = dash + 1;
    // "&-" is the escape for a plain ampersand, so "A&-B" gives "A&B".
    if (seg.empty()) {
      out.push_back('&');
      continue;
    }
    std::string bytes;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char s : seg) {
      auto pos = kAlphabet.find(s);
      if (pos == std::string_view::npos) return std::nullopt;
      // Adds 6 bits per character and takes a byte whenever 8 are ready. For "APw" the count runs
      // 6, 12 (byte 00, 4 left), 10 (byte FC, 2 left). Bits pushed out at the top of `acc` have
      // already been written.
      acc = (acc << 6) | static_cast<std::uint32_t>(pos);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
    // Leftover bits are padding and must be zero: "APw" passes, while "APx" leaves 01 and is
    // refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    // An odd byte count would leave half a UTF-16 unit, and the loop below reads bytes in pairs.
    if (bytes.size() % 2 != 0) return std::nullopt;
    for (std::size_t k = 0; k < bytes.size(); k += 2) {
      char32_t u = (static_cast<unsigned char>(bytes[k]) << 8) | static_cast<unsigned char>(bytes[k + 1]);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (k + 3 >= bytes.size()) return std::nullopt;
        char32_t lo = (static_cast<unsigned char>(bytes[k + 2]) << 8) | static_cast<unsigned char>(bytes[k + 3]);
        if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
        // step of `k` skips the low half, which on its own would be refused below.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        k += 2;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return std::nullopt;
      }
      // The ranges choose one to four UTF-8 bytes; U+00FC falls in the second and becomes C3 BC.
      if (u < 0x80) {
        out.push_back(static_cast<char>(u));
      } else if (u < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      } else if (u < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (u >> 12)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (u >> 18)));
        out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      }
    }
  }
  return out;
}

// Reads both the attributes of a LIST answer and the folder a caller asks for, ignoring case. The
// backslash is required, so a folder simply called "Sent" isn't taken for a role.
std::optional<FolderRole> special_use_role(std::string_view text) {
  std::string low = lower_ascii(text);
  if (low == "\\all") return FolderRole::All;
  if (low == "\\sent") return FolderRole::Sent;
  if (low == "\\junk") return FolderRole::Junk;
  if (low == "\\trash") return FolderRole::Trash;
  if (low == "\\inbox") return FolderRole::Inbox;
  if (low == "\\drafts") return FolderRole::Drafts;
  if (low == "\\archive") return FolderRole::Archive;
  if (low == "\\flagged") return FolderRole::Flagged;
  return std::nullopt;
}

std::string strip_leading_backslashes(std::string_view text) {
  while (!text.empty() && text.front() == '\\') text.remove_prefix(1);
  return std::string(text);
}

MailFolder folder_from_list(const std::vector<std::string>& attributes, std::string raw_name) {
  MailFolder f;
  for (const auto& a : attributes) {
    std::string low = lower_ascii(a);
    if (a == "\\Noselect" || low == "\\nonexistent") f.selectable = false;
    if (auto role = special_use_role(a)) {
      // If several attributes name a role, the last one wins.
      f.role = role;
    } else if (low == "\\spam") {
      f.role = FolderRole::Junk;
    }
  }
  // INBOX is case-insensitive in IMAP. Set after the attributes, so it overrides any role they
  // gave.
  if (raw_name.size() == 5 && lower_ascii(raw_name) == "inbox") f.role = FolderRole::Inbox;
  auto decoded = decode_mailbox_name(raw_name);
  f.name = decoded ? *decoded : raw_name;
  // Moved last, because the decoding and the fallback above still read it. Commands need the name
  // exactly as the server sent it; `name` is for display and comparison.
  f.raw_name = std::move(raw_name);
  return f;
}

// The pointer leads into the session, so it must not outlive the session or a change of its
// `folders`. An empty list is kept like any other, while a failed read keeps nothing and the next
// call asks again.
asio::awaitable<MailOutcome<const std::vector<MailFolder>*>> list_folders(ImapSession& session) {
  if (session.folders) co_return &*session.folders;
  auto r = co_await run_step(session, simple_command("LIST \"\" \"*\""), session.limits.imap_step,
                             "The mail server didn't list its folders", "Reading the folder list failed",
                             kOtherLiteralMax);
  if (!r) co_return std::unexpected(r.error());
  std::vector<MailFolder> folders;
  for (const auto& resp : *r) {
    // A LIST answer holds attributes, hierarchy delimiter and name, as in (\HasNoChildren) "/"
    // "Sent". The name is the third value, so shorter answers are skipped.
    if (resp.kind != ResponseKind::Untagged || resp.name != "LIST" || resp.values.size() < 3) continue;
    std::vector<std::string> attrs;
    if (resp.values[0].type == ImapValue::Type::List) {
      for (const auto& a : resp.values[0].items) attrs.push_back(a.text);
    }
    folders.push_back(folder_from_list(attrs, value_text(resp.values[2])));
  }
  session.folders = std::move(folders);
  co_return &*session.folders;
}

asio::awaitable<MailOutcome<std::vector<FolderEntry>>> list_account_folders(ImapSession& session) {
  auto folders = co_await list_folders(session);
  if (!folders) co_return std::unexpected(folders.error());
  std::vector<FolderEntry> out;
  // Copies the entries, so the result doesn't depend on the session afterwards.
  for (const auto& f : **folders) out.push_back(FolderEntry{f.name, f.selectable, f.role});
  co_return out;
}

namespace {

std::vector<std::string_view> role_names(const auth::MailFolderNames& t, FolderRole role) {
  switch (role) {
    case FolderRole::Sent: return t.sent;
    case FolderRole::Drafts: return t.drafts;
    case FolderRole::Archive: return t.archive;
    case FolderRole::Trash: return t.trash;
    case FolderRole::Junk: return t.junk;
    case FolderRole::All: return t.all;
    default: return {};
  }
}

// Fallback names, in order of preference, for servers that don't mark their special folders.
// Inbox, All and Flagged have none here and yield an empty list.
std::vector<std::string_view> general_names(FolderRole role) {
  switch (role) {
    case FolderRole::Sent:
      return {"Sent", "Sent Items", "Sent Messages", "Sent Mail", "INBOX.Sent", "INBOX/Sent"};
    case FolderRole::Drafts: return {"Drafts", "Draft", "INBOX.Drafts", "INBOX/Drafts"};
    case FolderRole::Archive: return {"Archive", "Archives", "INBOX.Archive", "INBOX/Archive"};
    case FolderRole::Trash:
      return {"Trash", "Deleted Items", "Deleted Messages", "INBOX.Trash", "INBOX/Trash"};
    case FolderRole::Junk: return {"Junk", "Spam", "Junk E-mail", "INBOX.Junk", "INBOX/Spam"};
    default: return {};
  }
}

constexpr std::string_view role_text(FolderRole role) {
  // Indexed by the enum's numeric value, so the order must follow the declaration of FolderRole,
  // and a new role needs an entry here.
  constexpr std::array<std::string_view, 8> kTexts = {"INBOX", "\\Sent", "\\Drafts", "\\Archive",
                                                      "\\Trash", "\\Junk", "\\All", "\\Flagged"};
  return kTexts[static_cast<std::size_t>(role)];
}

}  // namespace

// Returns the raw name to put into a command. A text with a leading backslash is tried as a role,
// anything else as a displayed folder name.
asio::awaitable<MailOutcome<std::string>> resolve_folder(ImapSession& session, std::string wanted) {
  std::string text(engine::trim_unicode_space(wanted));
  if (text.empty()) co_return std::unexpected(mail_error(MailErrorKind::NotFound, "No folder was given."));
  // Every IMAP account has INBOX under this name, so the folder list needn't be fetched.
  if (text.size() == 5 && lower_ascii(text) == "inbox") co_return std::string("INBOX");
  auto listed = co_await list_folders(session);
  if (!listed) co_return std::unexpected(listed.error());
  const auto& folders = **listed;

  std::optional<FolderRole> role;
  // A backslash text that names no known role leaves `role` empty and is looked up as an ordinary
  // name below.
  if (text.front() == '\\') role = special_use_role(text);
  if (role) {
    // Gmail has no archive folder of its own; archived messages stay in All Mail.
    if (session.preset == "gmail" && *role == FolderRole::Archive) role = FolderRole::All;
    // The roles found in the server's list come first; guessing by name is only for lists that
    // don't give this role.
    for (const auto& f : folders) {
      if (f.selectable && f.role == role) co_return f.raw_name;
    }
    std::vector<std::string_view> candidates;
    // Keeps the first occurrence, so a name that is in both lists holds its place among the
    // preset's names.
    auto add = [&](std::string_view n) {
      for (auto c : candidates) {
        if (c == n) return;
      }
      candidates.push_back(n);
    };
    if (const auto* preset = auth::mail_preset(session.preset)) {
      for (auto n : role_names(preset->folders, *role)) add(n);
    }
    for (auto n : general_names(*role)) add(n);
    // Candidates form the outer loop, so their order decides and not the server's: with "Sent
    // Items" listed before "Sent" and no preset, "Sent" is chosen.
    for (auto candidate : candidates) {
      for (const auto& f : folders) {
        if (f.selectable && core::iequals_ascii(f.name, candidate)) co_return f.raw_name;
      }
    }
    co_return std::unexpected(mail_error(
        MailErrorKind::NotFound,
        fmt::format("This mailbox has no {} folder Talvick can find. Choose the folder by name.",
                    strip_leading_backslashes(role_text(*role)))));
  }
  for (const auto& f : folders) {
    // Compared exactly, case included, since names other than INBOX may differ by case alone.
    if (f.name != text) continue;
    if (f.selectable) co_return f.raw_name;
    co_return std::unexpected(
        mail_error(MailErrorKind::NotFound, fmt::format("“{}” only holds other folders.", text)));
  }
  co_return std::unexpected(mail_error(
      MailErrorKind::NotFound, fmt::format("There's no folder “{}” in this mailbox any more.", text)));
}

// Opens the folder and gathers its status from the untagged answers. What the server doesn't
// report keeps its default in the result.
asio::awaitable<MailOutcome<FolderStatus>> select_folder(ImapSession& session, std::string folder,
                                                         bool writable) {
  auto name = co_await resolve_folder(session, std::move(folder));
  if (!name) co_return std::unexpected(name.error());
  constexpr std::string_view kContext = "The mail server didn't open the folder";
  ImapCommand cmd;
  // EXAMINE opens the folder read-only, so reading messages there doesn't mark them as seen.
  cmd.raw(writable ? "SELECT " : "EXAMINE ");
  if (!cmd.astring(*name))
    co_return std::unexpected(imap_error(
        ImapFailure{ImapFailure::Kind::Protocol, "the folder name holds a line break", ""}, kContext));
  // Servers that keep modification sequences report HIGHESTMODSEQ once it is asked for (RFC 7162).
  if (has_capability(session, "CONDSTORE")) cmd.raw(" (CONDSTORE)");
  auto r = co_await run_step(session, cmd, session.limits.imap_step, kContext);
  if (!r) co_return std::unexpected(r.error());
  FolderStatus st;
  auto flags_of = [](const ImapValue& list) {
    std::vector<std::string> out;
    for (const auto& v : list.items) out.push_back(v.text);
    return out;
  };
  for (const auto& resp : *r) {
    // The count comes before the name, as in "* 23 EXISTS".
    if (resp.number && resp.name == "EXISTS") st.exists = *resp.number;
    else if (resp.number && resp.name == "RECENT") st.recent = *resp.number;
    else if (resp.name == "FLAGS" && !resp.values.empty()) st.flags = flags_of(resp.values[0]);
    else if (resp.status == "OK" && resp.code) {
      std::string_view code = *resp.code;
      auto sp = code.find(' ');
      std::string key = upper_ascii(code.substr(0, sp));
      // "UIDNEXT 4392" splits into key and argument. Without a space the argument is empty, and
      // number_of then gives nothing.
      std::string_view arg = sp == std::string_view::npos ? std::string_view() : code.substr(sp + 1);
      if (key == "UIDVALIDITY") st.uid_validity = number_of<std::uint32_t>(arg);
      else if (key == "UIDNEXT") st.uid_next = number_of<std::uint32_t>(arg);
      else if (key == "UNSEEN") st.unseen = number_of<std::uint32_t>(arg);
      else if (key == "HIGHESTMODSEQ") st.highest_modseq = number_of<std::uint64_t>(arg);
      else if (key == "PERMANENTFLAGS") {
        // Wraps the argument, such as (\Seen \*), in a made-up data line so the response parser
        // can read the list. If that fails, the permanent flags stay as they were.
        auto parsed = parse_response("* X " + std::string(arg) + "\r\n", {});
        if (parsed.state == ParseOutcome::State::Done && !parsed.response.values.empty())
          st.permanent_flags = flags_of(parsed.response.values[0]);
      }
    }
  }
  co_return st;
}

// ---------------------------------------------------------------------------------------------
// Messages

std::optional<std::int64_t> parse_internal_date(std::string_view t) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly space-padded.
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  // The dash's position is also the number of day digits: 2 in "17-Jul-1996 02:44:25 -0700".
  auto dash1 = t.find('-');
  if (dash1 == std::string_view::npos || dash1 < 1 || dash1 > 2) return std::nullopt;
  auto day = number_of<int>(t.substr(0, dash1));
  // Makes sure that every cut below stays inside the text: 26 characters for a two-digit day, 25
  // for one digit.
  if (t.size() < dash1 + 1 + 3 + 1 + 4 + 1 + 8 + 1 + 5) return std::nullopt;
  std::string_view mon = t.substr(dash1 + 1, 3);
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (lower_ascii(mon) == kMonths[i]) month = i + 1;
  }
  // Starts at the dash after the month, so the offsets are the same for one- and two-digit days:
  // "-1996 02:44:25 -0700" is 20 characters.
  std::string_view rest = t.substr(dash1 + 4);
  if (month < 0 || rest.size() != 20 || rest[0] != '-' || rest[5] != ' ' || rest[8] != ':' ||
      rest[11] != ':' || rest[14] != ' ')
    return std::nullopt;
  auto year = number_of<int>(rest.substr(1, 4));
  auto hh = number_of<int>(rest.substr(6, 2));
  auto mm = number_of<int>(rest.substr(9, 2));
  auto ss = number_of<int>(rest.substr(12, 2));
  char sign = rest[15];
  auto zh = number_of<int>(rest.substr(16, 2));
  auto zm = number_of<int>(rest.substr(18, 2));
  if (!day || !year || !hh || !mm || !ss || !zh || !zm || (sign != '+' && sign != '-')) return std::nullopt;
  // A second of 60 is let through for leap seconds.
  if (*day < 1 || *day > 31 || *hh > 23 || *mm > 59 || *ss > 60 || *zm > 59) return std::nullopt;
  // Days from the civil date (Howard Hinnant's algorithm).
  int y = *year - (month <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  // Years are counted from March, which puts the leap day last. July is 4, and (153 * 4 + 2) / 5 =
  // 122 days lie before it; the 17th is then day 138.
  int mp = (month + 9) % 12;
  int doy = (153 * mp + 2) / 5 + *day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and the last number moves day zero to 1 January 1970. That
  // date has era 4 and `doe` 135080, and 584388 + 135080 - 719468 = 0.
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  std::int64_t secs = days * 86400 + *hh * 3600 + *mm * 60 + *ss;
  // Local time east of UTC is ahead, so the offset is subtracted: 02:44:25 -0700 becomes 09:44:25
  // UTC. The result is in milliseconds.
  std::int64_t offset = (*zh * 3600 + *zm * 60) * (sign == '+' ? 1 : -1);
  return (secs - offset) * 1000;
}

// Consumes the answers, since message bodies are moved out of them. Unrelated answers are skipped,
// and the messages keep the order in which the server sent them.
std::vector<FetchedMessage> fetched_messages(std::vector<ImapResponse> answers) {
  std::vector<FetchedMessage> out;
  for (auto& r : answers) {
    if (r.kind != ResponseKind::Untagged || r.name != "FETCH" || r.values.empty() ||
        r.values[0].type != ImapValue::Type::List)
      continue;
    auto& items = r.values[0].items;
    FetchedMessage m;
    std::optional<std::uint32_t> uid, size;
    std::string* whole = nullptr;
    std::string* header = nullptr;
    // Stands in for a NIL body. Declared outside the loop below because `whole` or `header` may
    // still point at it afterwards.
    std::string empty;
    // Items alternate between key and value, as in UID 9 FLAGS (\Seen). The bound drops a last key
    // that has no value.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      std::string key = upper_ascii(items[i].text);
      ImapValue& v = items[i + 1];
      if (key == "UID") uid = number_of<std::uint32_t>(v.text);
      else if (key == "RFC822.SIZE") size = number_of<std::uint32_t>(v.text);
      else if (key == "FLAGS") {
        for (const auto& f : v.items) m.flags.push_back(f.text);
      } else if (key == "INTERNALDATE") m.received = parse_internal_date(v.text);
      else if (key == "BODY[]" || key == "RFC822") whole = v.type == ImapValue::Type::Nil ? &empty : &v.text;
      else if (key == "BODY[HEADER]" || key == "RFC822.HEADER")
        header = v.type == ImapValue::Type::Nil ? &empty : &v.text;
    }
    // Servers may also send FETCH lines on their own, for instance when flags change elsewhere;
    // without a UID such a line can't be matched to a message.
    if (!uid) continue;
    m.uid = *uid;
    // Moved, not copied: a whole message may be 40 MiB.
    if (whole) m.raw = std::move(*whole);
    else if (header) m.raw = std::move(*header);
    // Read after the move above, since without a reported size the length of the bytes received is
    // used.
    m.size = size ? *size : static_cast<std::uint32_t>(m.raw.size());
    out.push_back(std::move(m));
  }
  return out;
}

// The arguments are joined into the command without quoting here, so they must already be valid
// IMAP syntax. `items` needn't ask for UID, because a UID FETCH answer includes it anyway. Runs
// under the long time limit, as bodies can be large.
asio::awaitable<MailOutcome<std::vector<FetchedMessage>>> fetch_messages(ImapSession& session,
                                                                         std::string uid_set,
                                                                         std::string items) {
  auto r = co_await run_step(session, simple_command("UID FETCH " + uid_set + " " + items),
                             session.limits.imap_long, "The mail server didn't send the messages",
                             "Reading messages failed", kMessageLiteralMax);
  if (!r) co_return std::unexpected(r.error());
  co_return fetched_messages(std::move(*r));
}

// `query` is the part after the UIDs, such as +FLAGS (\Seen). Flags the server sends back are
// dropped. Success means the command was accepted, not that each message still existed: IMAP
// ignores unknown UIDs.
asio::awaitable<MailOutcome<void>> store_flags(ImapSession& session, std::string uid_set,
                                               std::string query) {
  auto r = co_await run_step(session, simple_command("UID STORE " + uid_set + " " + query),
                             session.limits.imap_step, "The mail server didn't change the flags",
                             "Changing flags failed", kOtherLiteralMax);
  if (!r) co_return std::unexpected(r.error());
  co_return MailOutcome<void>{};
}

}  // namespace talvick::pipelines::mailbox
