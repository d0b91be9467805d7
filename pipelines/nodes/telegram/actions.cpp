/*
 * Carries out a Telegram bot's steps: sending text, uploading a photo or file, and saving a
 * received file. A send settles its target and content first, puts them on a card through
 * confirm_or_practice, and calls the Bot API only with the data that comes back. Both text steps
 * end in send_text_message, both uploads in send_telegram_upload. A download has no card: it asks
 * getFile where the file is, then streams the bytes into a new file. Text settings are templates
 * filled from the incoming item, and failures return as StepFailed.
 */
#include "pipelines/nodes/telegram/actions.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/email/actions.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/local_files.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::telegram {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

constexpr std::string_view kNoAccount =
    "Choose a Telegram bot in this step's settings, or put it after a Telegram trigger.";
constexpr std::string_view kNothingToSend = "There's nothing to send: the message is empty.";
constexpr std::string_view kBadTo = "\u201cTo\u201d is me, a chat ID (a number), or a channel's @username.";
constexpr std::size_t kPartLimit = 4096;
// One day: 24 * 3600 * 1000 = 86,400,000 ms. api_failure cuts longer waits to this.
constexpr std::uint64_t kWaitCapMs = 24ULL * 3600 * 1000;

// For failures that a second try with the same settings and input would not change, such as a
// missing account or an empty message.
StepOutcome plain(std::string_view message) { return StepFailed{registry::not_retryable(std::string(message))}; }

// A missing key, a null value and a parent that isn't an object all read as null, so lookups can
// be chained without checks between them. The reference points into the object passed in, so that
// object has to outlive it; don't pass a temporary and keep the result.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(std::string(key));
  return it == object.end() ? none : *it;
}
// A value of another type reads as empty: a setting holding the number 5 gives "", not "5".
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
// Only a JSON true counts. The string "true", the number 1 and a missing key are all false.
bool flag(const Json& settings, std::string_view key) {
  const Json& v = member_of(settings, key);
  return v.is_boolean() && v.get<bool>();
}

// An optional sign and digits only, within 64 signed bits.
std::optional<std::int64_t> chat_number(std::string_view t) {
  // The sign is taken off by hand because from_chars accepts no plus sign, and no minus sign for
  // an unsigned type. Group ids are negative, so "-1001234567890" has to come through whole.
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // A sign with nothing after it is not a number.
  if (t.empty()) return std::nullopt;
  // Turns away a second sign, inner spaces and decimals, so "--5" and "1.5" give nothing.
  for (char ch : t)
    if (ch < '0' || ch > '9') return std::nullopt;
  // Read as unsigned so that -9223372036854775808 fits and one more doesn't.
  std::uint64_t magnitude = 0;
  // Digits that don't fit even 64 unsigned bits fail here with an error code; the narrower signed
  // range is checked next.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  // top is 9223372036854775807. A negative number may have a magnitude one larger, since the
  // signed range reaches one further below zero.
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && magnitude > top) return std::nullopt;
  if (negative && magnitude > top + 1) return std::nullopt;
  // The lowest value is returned directly because its magnitude has no positive signed counterpart
  // to negate.
  if (negative) return magnitude == top + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// An "@" and at least one ASCII letter, digit or underscore, so "@" alone fails. A name that
// passes holds no slash, space or question mark, which lets telegram_chat_link append it to an
// address unencoded.
bool is_channel_name(std::string_view t) {
  if (t.size() < 2 || t[0] != '@') return false;
  for (char ch : t.substr(1))
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
bool is_lead_byte(unsigned char b) { return (b & 0xC0) != 0x80; }

// Telegram's own waits are kept to a day, as the other services' are.
registry::StepError api_failure(engine::ApiError error) {
  // An error without a wait keeps none; a wait of 90,000,000 ms becomes 86,400,000.
  registry::StepError e = engine::step_error_from_api(std::move(error));
  if (e.wait_ms && *e.wait_ms > kWaitCapMs) e.wait_ms = kWaitCapMs;
  return e;
}

registry::GateContext gate_of(const registry::StepContext& context) {
  return registry::GateContext{engine::pipeline_host(context), context.run, context.node_id, context.testing, {}};
}

// The shared end of both text steps. The chat and text come by value because the card's answer can
// replace them. bold_title is empty when nothing should be bold; otherwise the caller must have
// put it at the very start of the text.
StepOutcome send_text_message(const registry::StepContext& context, const Json& settings, const Json& input,
                              Json chat, std::string text, std::string_view confirm_title,
                              const std::string& bold_title) {
  // The account and the text are checked before the card, so nobody is asked to approve a send
  // that can't go out.
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  if (core::trim_white_space(text).empty()) return plain(kNothingToSend);
  const bool silent = flag(settings, "silent");

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = std::string(confirm_title);
  // The card's sentence quotes at most 200 characters; the full text travels in the data below.
  ask.message = fmt::format("Telegram message to {}: \u201c{}\u201d", chat_display_text(chat),
                            core::truncate_chars(text, 200));
  ask.data = {{"to", chat}, {"text", text}, {"silent", silent}};
  // The link is worked out from the data handed to it and captures nothing, so it follows a
  // changed target. Targets that aren't channel names give an empty link.
  ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
      [](const Json& data) { return telegram_chat_link(data).value_or(""); });
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  // Finished already holds the step's outcome, so the step ends here without calling Telegram.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // A reference into decided, which therefore has to stay in scope while data is used.
  const Json& data = std::get<registry::Proceed>(decided).data();
  if (const Json& t = member_of(data, "text"); t.is_string()) text = t.get<std::string>();
  // contains comes first because indexing a const Json with a missing key is undefined and adds
  // nothing.
  if (data.is_object() && data.contains("to")) chat = data["to"];
  // Checked again because the text may have come back blank from the card.
  if (core::trim_white_space(text).empty()) return plain(kNothingToSend);

  // An empty or non-numeric setting gives no reply target, and the message goes out as a new one.
  // "512" replies to message 512.
  std::optional<std::int64_t> reply_to =
      chat_number(core::trim_white_space(store::render_template(text_of(settings, "replyTo"), input)));
  const bool no_preview = flag(settings, "noPreview");

  engine::PipelineHost& host = engine::pipeline_host(context);
  // The limit counts code points. A text of 9,000 without line breaks becomes parts of 4,096,
  // 4,096 and 808.
  const auto parts = split_message_parts(text, kPartLimit);
  Json ids = Json::array();
  // Parts go out one after another, each waiting for the answer to the one before, so they arrive
  // in reading order. The first failure ends the step.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Json body = {{"chat_id", chat},
                 {"text", parts[i]},
                 {"disable_notification", silent},
                 {"link_preview_options", {{"is_disabled", no_preview}}}};
    // Only the first part is tied to the replied-to message. allow_sending_without_reply lets
    // Telegram deliver it even when that message is gone.
    if (i == 0 && reply_to)
      body["reply_parameters"] = {{"message_id", *reply_to}, {"allow_sending_without_reply", true}};
    // The title may have been edited on the card or cut by the split, so it is made bold only if
    // the first part still begins with it; otherwise the range would cover other words. The length
    // is in UTF-16 units, not bytes.
    if (i == 0 && !bold_title.empty() && parts[i].starts_with(bold_title))
      body["entities"] = Json::array({{{"type", "bold"}, {"offset", 0}, {"length", utf16_length(bold_title)}}});
    engine::ApiRequest request;
    request.method = "POST";
    request.path = "sendMessage";
    request.body = engine::JsonBody{std::move(body)};
    auto answer = engine::call_service_json(host, *context.account, std::move(request));
    if (!answer) return StepFailed{api_failure(std::move(answer.error()))};
    const Json& result = member_of(*answer, "result");
    const Json& id = member_of(result, "message_id");
    // An answer without an id adds null, which keeps messageIds lined up with the parts.
    ids.push_back(id.is_null() ? Json() : id);
  }
  // The incoming fields are passed on, and sent replaces one of the same name. Its text is the one
  // confirmed, not the one first rendered.
  Json out = pass_on_output_base(input);
  out["sent"] = {{"messageIds", ids}, {"parts", parts.size()}, {"text", text}};
  return StepOutput{std::move(out), {}};
}

}  // namespace

// Spaces around the text are ignored. " ME " gives "me", "-1001234567890" an integer and "@news_1"
// a string, while "news" without its @ is refused. The forms can't be confused, since a name must
// start with "@" and a number can't.
std::expected<Json, registry::StepError> resolve_chat_target(std::string_view text) {
  const std::string_view t = core::trim_white_space(text);
  if (t.empty() || core::to_lower(t) == "me") return Json("me");
  if (auto n = chat_number(t)) return Json(*n);
  if (is_channel_name(t)) return Json(std::string(t));
  return std::unexpected(registry::not_retryable(std::string(kBadTo)));
}

// Each character counts once, at its lead byte. Lead bytes from 0xF0 up start four-byte
// characters, which UTF-16 writes as a surrogate pair, so they count twice: "a" followed by an
// emoji such as U+1F680 is 5 bytes but 3 units.
std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text)
    if (is_lead_byte(b)) n += b >= 0xF0 ? 2 : 1;
  return n;
}

std::string chat_display_text(const Json& chat) {
  if (chat.is_string()) return chat.get<std::string>() == "me" ? "you" : chat.get<std::string>();
  return "chat " + chat.dump();
}

// An integer chat id reads as empty through text_of, and "me" has no "@", so neither gets a link.
// For "@news" the "@" is dropped and "/news" added to the configured base.
std::optional<std::string> telegram_chat_link(const Json& data) {
  const std::string to = text_of(data, "to");
  if (!is_channel_name(to)) return std::nullopt;
  return core::endpoints()->telegram_link + "/" + to.substr(1);
}

// The target is resolved first, so a bad To setting fails before any card appears. The empty last
// argument means no bold title.
StepOutcome run_send_message(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto chat = resolve_chat_target(store::render_template(text_of(settings, "to"), input));
  if (!chat) return StepFailed{std::move(chat.error())};
  std::string text = store::render_template(text_of(settings, "text"), input);
  return send_text_message(context, settings, input, std::move(*chat), std::move(text), "Send a Telegram message?",
                           {});
}

StepOutcome run_notify_phone(const registry::StepContext& context, const Json& settings, const Json& input) {
  // Trimmed so that the title starts the message exactly and the bold range has no blank edges.
  const std::string title(core::trim_white_space(store::render_template(text_of(settings, "title"), input)));
  const std::string text = store::render_template(text_of(settings, "text"), input);
  const bool blank = core::trim_white_space(text).empty();
  // "Build" and "Failed" give "Build", a line break and "Failed", with the first 5 units bold. A
  // blank text leaves the title alone, and an empty title leaves the text as written. If both are
  // blank, send_text_message refuses the message.
  std::string message = title.empty() ? text : blank ? title : title + "\n" + text;
  return send_text_message(context, settings, input, Json("me"), std::move(message), "Send to your phone?", title);
}

// Looks at the setting before its fields are filled in, so a lone placeholder passes here even if
// it later renders to nothing; send_text_message catches that case. An empty list means no
// complaint.
std::vector<std::string> check_send_message(const Json& settings) {
  const Json& text = member_of(settings, "text");
  if (!text.is_string() || core::trim_white_space(text.get<std::string>()).empty()) return {"Write the message"};
  return {};
}

// ---------------------------------------------------------------------------------------------
// Photo and file sends

namespace {

// What differs between the two uploads: the Bot API method, the form part that carries the bytes,
// the size limit in bytes and the wording. The views point at string literals, so they stay valid.
struct UploadKind {
  std::string_view method;
  std::string_view part;
  std::uint64_t largest;
  std::string_view too_big;
  std::string_view confirm_title;
  std::string_view word;
};

// The table entries are static because callers keep the returned reference for the whole upload.
const UploadKind& upload_kind(UploadMode mode) {
  static const UploadKind photo{"sendPhoto", "photo", kLargestPhoto,
                                "Telegram takes photos up to 10 MB. Use Send file for bigger ones.",
                                "Send a photo on Telegram?", "photo"};
  static const UploadKind file{"sendDocument", "document", kLargestFile, "Telegram bots can send files up to 50 MB.",
                               "Send a file on Telegram?", "file"};
  return mode == UploadMode::Photo ? photo : file;
}

constexpr std::size_t kCaptionCut = 1023;

std::string trimmed(std::string_view text) { return std::string(core::trim_white_space(text)); }

}  // namespace

// Checks the file, asks, reads the bytes and sends, in that order. The limit and messages come
// from upload_kind, so both modes follow the same path.
StepOutcome send_telegram_upload(const registry::StepContext& context, const Json& settings, const Json& input,
                                 UploadMode mode) {
  const UploadKind& kind = upload_kind(mode);
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  const std::string written = trimmed(store::render_template(text_of(settings, "file"), input));
  if (written.empty()) return plain("There's no file. Put this after a step that gives one.");
  // The file's own checks come before the card, so a practice run reports a missing file too.
  auto file = registry::check_upload_file(std::filesystem::path(written), written, kind.largest, kind.too_big);
  if (!file) return StepFailed{std::move(file.error())};
  auto chat = resolve_chat_target(store::render_template(text_of(settings, "to"), input));
  if (!chat) return StepFailed{std::move(chat.error())};
  std::string caption = store::render_template(text_of(settings, "caption"), input);
  // Cut before the card is built, so the card holds the shortened caption.
  caption = core::truncate_marked(caption, kCaptionCut);

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = std::string(kind.confirm_title);
  // The size is rounded up to whole KB: 48,211 bytes show as 48 and a single byte as 1.
  ask.message = fmt::format("Telegram {} to {}: {} ({} KB)", kind.word, chat_display_text(*chat), file->name,
                            (file->size + 1023) / 1024);
  // Only caption and to are read back from the answer. The upload keeps using the file checked
  // above, whatever file or path the data then holds.
  ask.data = {{"to", *chat}, {"file", file->name}, {"path", file->shown}, {"size", file->size}, {"caption", caption}};
  ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
      [](const Json& data) { return telegram_chat_link(data).value_or(""); });
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const Json& data = std::get<registry::Proceed>(decided).data();
  if (const Json& c = member_of(data, "caption"); c.is_string()) caption = c.get<std::string>();
  Json target = *chat;
  if (data.is_object() && data.contains("to")) target = data["to"];
  // Form parts are text, so an integer id is written as its digits. A string is taken directly,
  // because dump would put quotes around it.
  const std::string chat_text = target.is_string() ? target.get<std::string>() : target.dump();

  // Read only now, through the descriptor that was checked, and only once.
  auto bytes = registry::read_upload_file(*file, kind.largest, kind.too_big);
  // The size limit is passed a second time because the file can grow while the card waits for an
  // answer.
  if (!bytes) return StepFailed{std::move(bytes.error())};

  engine::MultipartBody body;
  body.parts.push_back({"chat_id", chat_text, std::nullopt, std::nullopt});
  // Without a caption the part is left out rather than sent empty.
  if (!caption.empty()) body.parts.push_back({"caption", caption, std::nullopt, std::nullopt});
  body.parts.push_back({std::string(kind.part), std::move(*bytes), file->name, "application/octet-stream"});
  engine::ApiRequest request;
  request.method = "POST";
  request.path = std::string(kind.method);
  request.body = std::move(body);
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account, std::move(request));
  if (!answer) return StepFailed{api_failure(std::move(answer.error()))};
  // Null when the answer has no id; the output then carries a null messageId.
  const Json& id = member_of(member_of(*answer, "result"), "message_id");
  Json out = pass_on_output_base(input);
  out["sent"] = {{"messageId", id}, {"file", file->name}};
  return StepOutput{std::move(out), {}};
}

// Fixes the mode, which gives the upload the three-argument form that run_fn takes in the catalog.
StepOutcome send_photo_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  return send_telegram_upload(context, settings, input, UploadMode::Photo);
}

StepOutcome send_file_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  return send_telegram_upload(context, settings, input, UploadMode::File);
}

// ---------------------------------------------------------------------------------------------
// Downloads

namespace {

// Both kinds of slash count on every platform: "a\b/c.pdf" gives "c.pdf". Text that ends in a
// separator gives an empty name.
std::string after_last_separator(std::string_view text) {
  const std::size_t at = text.find_last_of("/\\");
  return trimmed(at == std::string_view::npos ? text : text.substr(at + 1));
}

constexpr std::string_view kTooBigToFetch = "Telegram lets bots download files up to 20 MB only.";

// "." and ".." stand for folders, so neither can serve as a file's name.
bool names_nothing(std::string_view name) { return name.empty() || name == "." || name == ".."; }

// Telegram's file path as the address's path, one encoded segment at a time: a path that would
// walk out of the bot's file folder ("." or ".." in any spelling) or is empty names nothing.
std::optional<std::string> file_address(std::string_view file_path) {
  // "photos/file_1.jpg" becomes "file/photos/file_1.jpg". The pieces are encoded separately so
  // that the slashes between them stay separators.
  std::string address = "file";
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = file_path.find('/', start);
    const std::string_view piece = file_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    auto segment = registry::id_path_segment(piece);
    if (!segment) return std::nullopt;
    address += "/" + *segment;
    if (slash == std::string_view::npos) return address;
    // After a trailing slash, start equals the length, which substr still accepts. It yields an
    // empty last piece, and that is refused.
    start = slash + 1;
  }
}

}  // namespace

// "../x.pdf" is saved as "x.pdf", and ".." alone falls back to Telegram's path, where
// "photos/file_1.jpg" gives "file_1.jpg". The result never holds a slash or backslash, so the name
// can't lead out of the chosen folder.
std::string download_file_name(std::string_view name_setting, std::string_view file_path) {
  std::string name = after_last_separator(name_setting);
  if (names_nothing(name)) name = after_last_separator(file_path);
  if (names_nothing(name)) name = "telegram-file";
  return name;
}

// Settles the folder before contacting Telegram, then makes two calls: getFile for the size and
// path, and the transfer itself. A practice run stops between them.
StepOutcome run_download_file(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  const std::string file_id = trimmed(store::render_template(text_of(settings, "file"), input));
  if (file_id.empty()) return plain("That message has no photo or file. Put this after a Telegram trigger.");
  const std::string folder_text = store::render_template(text_of(settings, "folder"), input);
  const std::filesystem::path folder = registry::expand_home(folder_text);
  // System calls read a path only up to its first NUL, so such a folder would not be the one the
  // text shows.
  if (registry::holds_nul(folder)) return plain(registry::kNulInPath);
  // A relative path would depend on the directory the program happens to run in.
  if (!folder.is_absolute())
    return plain(core::curly_quoted(trimmed(folder_text)) + " isn't a full folder path (start it with ~/ or /).");
  if (auto refused = registry::guard_hidden_folders(folder)) return plain(*refused);

  engine::PipelineHost& host = engine::pipeline_host(context);
  engine::ApiRequest get_file;
  get_file.method = "POST";
  get_file.path = "getFile";
  get_file.body = engine::JsonBody{Json{{"file_id", file_id}}};
  auto answer = engine::call_service_json(host, *context.account, std::move(get_file));
  if (!answer) return StepFailed{api_failure(std::move(answer.error()))};
  const Json& result = member_of(*answer, "result");
  const Json& size = member_of(result, "file_size");
  // Refuses a file known to be too big before the transfer starts; exactly 20,971,520 bytes still
  // passes. An answer without a size goes on, and size_cap limits the transfer instead.
  if (size.is_number_unsigned() && size.get<std::uint64_t>() > kLargestDownload)
    return plain(kTooBigToFetch);
  const Json& file_path = member_of(result, "file_path");
  if (!file_path.is_string()) return plain("Telegram didn't say where the file is.");
  auto address = file_address(file_path.get<std::string>());
  if (!address) return plain("Telegram didn't say where the file is.");
  const std::string name =
      download_file_name(store::render_template(text_of(settings, "name"), input), file_path.get<std::string>());

  // By now getFile has answered, so a practice run also reports a bad file id or an oversized
  // file. It names the path a real run would pick at this moment and transfers nothing.
  if (context.testing == registry::DryRun::Yes)
    return StepOutput{Json{{"dryRun", true},
                           {"wouldSave", registry::shown_path(registry::free_file_path(folder, name))},
                           {"size", size}},
                      {}};

  // Streamed into a new file at the first free name under the 20 MB cap; a transfer that fails
  // leaves no file behind.
  bool made_folder = false;
  auto saved = email::download_attachment_file(folder, name, made_folder, [&](int fd) -> std::expected<void, registry::StepError> {
    engine::ApiRequest download;
    // The callback writes straight to the open descriptor, so the file is not held in memory. It
    // uses account_call because the reply is the file's content, not JSON.
    download.path = *address;
    download.size_cap = kLargestDownload;
    download.sink = fd;
    auto got = host.account_call(*context.account, std::move(download));
    if (!got) {
      // A transfer that ends with status 413 gets the same message as a declared size over the
      // limit, and no retry, since the file would still be too big.
      if (got.error().status == 413) return std::unexpected(registry::not_retryable(std::string(kTooBigToFetch)));
      return std::unexpected(api_failure(std::move(got.error())));
    }
    struct stat written {};
    // An empty result counts as a failed transfer. If fstat itself fails, this check is passed
    // over.
    if (::fstat(fd, &written) == 0 && written.st_size == 0) {
      registry::StepError e = registry::not_retryable("Telegram didn't send the file.");
      // Set by hand because the helper builds an error that isn't retried, while another attempt
      // may well bring the bytes.
      e.retryable = true;
      return std::unexpected(std::move(e));
    }
    return {};
  });
  if (!saved) return StepFailed{std::move(saved.error())};
  const Json& path = member_of(*saved, "path");
  const Json& written = member_of(*saved, "size");
  // Path and size are read without a type check, so a successful save has to supply a string and a
  // number.
  return StepOutput{registry::saved_file_output(std::filesystem::path(path.get<std::string>()),
                                                written.get<std::uint64_t>(), "downloaded", context.now_ms),
                    {}};
}

}  // namespace talvick::pipelines::nodes::telegram
