/*
 * Finds, lists, uploads and downloads OneDrive files through the pipeline host's Graph calls, and
 * turns driveItems into the one record shape that later steps read. Typed paths are normalised and
 * then encoded before they enter a URL; an item already found is addressed by its id. The trigger
 * keeps its delta link, the time of its last check and its seen ids in the host under one key, and
 * saves them after the calls that can fail, so a failed check is repeated from the same place. The
 * upload and download steps settle names, folders and the dry run before any file content moves.
 */
#include "pipelines/nodes/microsoft/onedrive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "core/files.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unicode.h"
#include "pipelines/email/actions.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/graph/graph.h"
#include "pipelines/nodes/microsoft/json_reading.h"
#include "pipelines/nodes/microsoft/outlook_mail.h"
#include "pipelines/registry/local_files.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::microsoft {

namespace fs = std::filesystem;
using core::Json;
using engine::ApiError;
using engine::ApiRequest;
using registry::StepError;
using registry::StepOutcome;

namespace {

// Ten minutes of overlap with the previous check: a file stamped shortly before that check but
// listed only now still passes, and the seen ids keep the overlap from giving it twice.
constexpr std::int64_t kWindowMs = 600'000;
// Enough to tell a file from a folder and to address it. Size and dates are left out, so a file
// record built from an item found by path would hold null there.
constexpr std::string_view kItemSelect = "id,name,folder,file,webUrl";

StepError plain(std::string_view message, bool retryable = false) {
  return StepError{core::ErrorKind::Other, std::string(message), retryable};
}
StepOutcome failed(StepError e) { return registry::StepFailed{std::move(e)}; }
StepOutcome output(Json v) { return registry::StepOutput{std::move(v), std::nullopt}; }

// A missing member becomes JSON null, so the record keeps the same keys whatever Graph left out.
Json value_or_null(const Json* v) { return v ? *v : Json(); }

std::string no_such_item(std::string_view normalized) {
  return fmt::format("There's no \u201c{}\u201d in this OneDrive.", normalized);
}

// The segment goes in as it is, so the caller must have encoded it.
std::string children_path(std::string_view folder_segment) {
  return "/me/drive/items/" + std::string(folder_segment) + "/children";
}

// A missing or unreadable time reads as 0, the year 1970, and so falls behind the threshold of a
// present-day check.
std::int64_t timestamp(const Json& item, std::string_view name) {
  return core::parse_timestamp_ms(text_of(item, name)).value_or(0);
}

std::string rendered(const Json& settings, std::string_view key, const Json& input) {
  return store::render_template(registry::text_setting(settings, key), input);
}

// The children of a folder, newest change first: the listing's "value", or nothing.
std::expected<std::vector<Json>, ApiError> newest_children(engine::PipelineHost& host,
                                                           const std::string& account,
                                                           std::string_view folder_id,
                                                           std::string_view top) {
  ApiRequest request;
  // The empty id (a folder Graph gave without one) names no folder: the listing fails there.
  request.path =
      graph::graph_address(children_path(registry::id_path_segment(folder_id).value_or("")));
  // One page is asked for and no next link is followed, so `top` is the most entries a caller gets
  // to see.
  request.query = {{"$top", std::string(top)}, {"$orderby", "lastModifiedDateTime desc"}};
  auto answer = engine::call_service_json(host, account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* value = member(*answer, "value");
  if (!value || !value->is_array()) return std::vector<Json>{};
  return value->get<std::vector<Json>>();
}

}  // namespace

// " Docs // Reports /" splits into " Docs ", "", " Reports " and "", and comes out as
// "Docs/Reports". Normalising twice changes nothing, which lets onedrive_file_record take a folder
// as typed or already normalised. A ".." piece is kept here; encode_onedrive_path turns it away.
std::string normalize_onedrive_path(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    // With no "/" left, npos is cut down to the size: the last piece needs no case of its own, and
    // `next + 1` then lies past the end and stops the loop.
    const std::size_t next = std::min(text.find('/', at), text.size());
    const std::string_view piece = core::trim(text.substr(at, next - at));
    if (!piece.empty()) {
      if (!out.empty()) out += '/';
      out += piece;
    }
    at = next + 1;
  }
  return out;
}

// Encodes piece by piece, so that the "/" between folders stays a separator. One refused piece
// refuses the whole path.
std::optional<std::string> encode_onedrive_path(std::string_view normalized) {
  std::string out;
  // The loop would run once with an empty piece; the top of the drive is a valid path and gives
  // the empty text instead.
  if (normalized.empty()) return out;
  std::size_t at = 0;
  while (at <= normalized.size()) {
    const std::size_t next = std::min(normalized.find('/', at), normalized.size());
    auto segment = registry::id_path_segment(normalized.substr(at, next - at));
    if (!segment) return std::nullopt;
    if (!out.empty()) out += '/';
    out += *segment;
    at = next + 1;
  }
  return out;
}

std::expected<Json, ApiError> find_onedrive_item(engine::PipelineHost& host,
                                                 const std::string& account,
                                                 std::string_view path) {
  const std::string normalized = normalize_onedrive_path(path);
  ApiRequest request;
  // The top of the drive has an address of its own, without the "root:/" form that needs a path
  // after it.
  if (normalized.empty()) {
    request.path = graph::graph_address("/me/drive/root");
  } else {
    auto encoded = encode_onedrive_path(normalized);
    // Fails without a call, but with the status a missing item has, so callers handle both alike.
    if (!encoded) return std::unexpected(ApiError::plain(no_such_item(normalized), 404));
    request.path = graph::graph_address("/me/drive/root:/" + *encoded);
  }
  request.query = {{"$select", std::string(kItemSelect)}};
  auto answer = engine::call_service_json(host, account, std::move(request));
  // The status stays 404; other failures keep the message they came with.
  if (!answer && answer.error().status == 404) answer.error().message = no_such_item(normalized);
  return answer;
}

// The folder comes from the caller, not from the item, so it must be the one the item was found
// in. A file "Plan.PDF" with folder "/Docs/" gives ext "pdf", folder "Docs" and path
// "Docs/Plan.PDF"; at the top of the drive the path is the name alone.
Json onedrive_file_record(const Json& item, std::string_view folder, std::string_view change) {
  const std::string name = text_of(item, "name");
  const std::string folder_path = normalize_onedrive_path(folder);
  std::string ext;
  if (auto dot = registry::extension_dot(name))
    ext = core::to_lower(std::string_view(name).substr(*dot + 1));
  const Json* file = member(item, "file");
  const Json* modified_by = member(item, "lastModifiedBy");
  // Each level is tested before the next is read, since member() takes a reference. A change that
  // names no user leaves "modifiedBy" null.
  const Json* user = modified_by ? member(*modified_by, "user") : nullptr;
  Json record = Json::object();
  record["id"] = value_or_null(member(item, "id"));
  record["name"] = name;
  record["ext"] = ext;
  record["size"] = value_or_null(member(item, "size"));
  record["mimeType"] = file ? value_or_null(member(*file, "mimeType")) : Json();
  record["folder"] = folder_path;
  record["path"] = folder_path.empty() ? name : folder_path + "/" + name;
  record["link"] = value_or_null(member(item, "webUrl"));
  record["created"] = value_or_null(member(item, "createdDateTime"));
  record["modified"] = value_or_null(member(item, "lastModifiedDateTime"));
  record["modifiedBy"] = user ? value_or_null(member(*user, "displayName")) : Json();
  record["change"] = std::string(change);
  // The download step takes an id from its input on the strength of this value.
  record["service"] = "onedrive";
  return record;
}

// Cuts, trims, replaces, then strips the end, in that order: "C:\tmp\Q1: plan?. " becomes "Q1:
// plan?.", then "Q1_ plan_." and at last "Q1_ plan_".
std::expected<std::string, StepError> clean_onedrive_file_name(std::string_view text) {
  if (const auto slash = text.find_last_of("/\\"); slash != std::string_view::npos)
    text = text.substr(slash + 1);
  const std::string_view trimmed = core::trim(text);
  if (trimmed.empty()) return std::unexpected(plain("The file needs a name."));
  std::string out;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // Unsigned, because the bytes of a non-ASCII letter could be negative as plain char and would
    // then count as below 32.
    const auto c = static_cast<unsigned char>(trimmed[i]);
    // U+0080 to U+009F are control characters too: C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F) {
      // One "_" replaces both bytes; leaving the second behind would break the UTF-8.
      out += '_';
      ++i;
      continue;
    }
    const bool refused =
        c < 32 || c == 127 ||
        std::string_view("\"#%*:<>?|").find(static_cast<char>(c)) != std::string_view::npos;
    out += refused ? '_' : static_cast<char>(c);
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // The earlier test can't catch a name such as "...": it is emptied only by the loop above.
  if (out.empty()) return std::unexpected(plain("The file needs a name."));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The new or changed file trigger

std::expected<std::vector<Json>, ApiError> OneDriveFileChecker::walk(std::int64_t at_ms) {
  const std::string folder = text_of(settings_, "folder");
  std::string folder_id;
  // The id from an earlier check saves a lookup. It goes on naming the same folder after a rename,
  // while the records carry the path from the settings.
  if (folder_id_) {
    folder_id = *folder_id_;
  } else {
    auto item = find_onedrive_item(*host_, *account_, folder);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!member(*item, "folder"))
      return std::unexpected(ApiError::plain(
          fmt::format("\u201c{}\u201d is a file, not a folder.", normalize_onedrive_path(folder))));
    // Kept only when Graph gave a text id; otherwise the next check asks again.
    if (const Json* id = member(*item, "id"); id && id->is_string()) {
      folder_id = id->get<std::string>();
      folder_id_ = folder_id;
    }
  }

  // The delta covers the whole drive; only the folder's own files are kept below.
  const std::string fresh = graph::graph_address("/me/drive/root/delta?token=latest");
  auto memory = registry::seen_ids_from_memory(host_->read_cursor(key_));
  // The first check under this key saves a starting point and gives nothing, so files already in
  // the drive don't all arrive as new.
  if (!memory) {
    auto pages = graph::graph_delta_pages(*host_, *account_, fresh, "", 1);
    if (!pages) return std::unexpected(std::move(pages.error()));
    host_->save_trigger_position(key_, registry::seen_ids_to_memory({pages->link, at_ms, {}}));
    return std::vector<Json>{};
  }
  std::vector<Json> items;
  auto pages =
      graph::graph_delta_pages(*host_, *account_, memory->link, "", kMostOneDriveDeltaPages);
  if (pages) {
    items = std::move(pages->items);
    // This changes the local copy; the stored link moves at the end, together with the time and
    // the seen ids.
    memory->link = pages->link;
  } else {
    // Any other failure leaves the stored link alone, and the next check walks the same changes
    // again.
    if (!graph::delta_needs_resync(pages.error())) return std::unexpected(std::move(pages.error()));
    // Graph forgot where the walk stood: start a fresh one, and read the folder's newest files
    // instead of the changes missed meanwhile. What was seen is kept, so nothing comes twice.
    auto restarted = graph::graph_delta_pages(*host_, *account_, fresh, "", 1);
    if (!restarted) return std::unexpected(std::move(restarted.error()));
    memory->link = restarted->link;
    // Listed after the new link is taken: a change between the two calls then shows in the
    // listing, in the next walk or in both, and the seen ids drop the double. In the other order
    // it could be missed.
    auto listed = newest_children(*host_, *account_, folder_id, "200");
    if (!listed) return std::unexpected(std::move(listed.error()));
    items = std::move(*listed);
  }

  // Counted from the last saved check, not from now, so failed checks or a pause widen the span.
  // With that check at 5,000,000 the threshold is 4,400,000: a file created at 4,500,000 is "new",
  // one created at 1,000,000 and modified at 4,700,000 is "changed", and one last modified at
  // 4,300,000 is passed over.
  const std::int64_t threshold = memory->at - kWindowMs;
  const std::string pattern = text_of(settings_, "pattern");
  // Only an explicit "off" turns a kind of change off.
  auto on = [&](std::string_view name) {
    const Json* v = member(settings_, name);
    return !(v && v->is_boolean() && !v->get<bool>());
  };
  const bool pass_new = on("new");
  const bool pass_changed = on("changed");
  std::vector<Json> out;
  for (const Json& item : items) {
    const Json* parent = member(item, "parentReference");
    const Json* parent_id = parent ? member(*parent, "id") : nullptr;
    // Direct children only: a file in a subfolder has that subfolder as its parent.
    if (!parent_id || !parent_id->is_string() ||
        parent_id->get_ref<const std::string&>() != folder_id)
      continue;
    // The delta reports deletions and folders as well as files.
    if (member(item, "deleted") || !member(item, "file")) continue;
    if (!registry::matches_any_pattern(pattern, text_of(item, "name"))) continue;
    std::string change;
    // Creation is looked at first, so a file made and edited since the threshold is "new". With
    // "new" turned off it is dropped here, and can't come as "changed" until its creation falls
    // behind the threshold.
    if (timestamp(item, "createdDateTime") >= threshold) {
      if (!pass_new) continue;
      change = "new";
    } else {
      if (timestamp(item, "lastModifiedDateTime") < threshold || !pass_changed) continue;
      change = "changed";
    }
    // The modified time is part of the id: the same version listed twice comes once, while a later
    // edit comes again. This runs after the filters, so a file they turn away isn't marked as
    // seen.
    if (!registry::add_seen_id(memory->seen,
                               text_of(item, "id") + "@" + text_of(item, "lastModifiedDateTime")))
      continue;
    out.push_back(onedrive_file_record(item, folder, change));
  }
  // Of 40 records the first 15 go. They were marked as seen above, so the next check doesn't bring
  // them back.
  if (out.size() > kMostChangedFiles) out.erase(out.begin(), out.end() - kMostChangedFiles);
  memory->at = at_ms;
  // Nothing after this point can fail on Graph, and each early return above leaves the stored
  // position as it was, so the next check covers the same changes.
  host_->save_trigger_position(key_, registry::seen_ids_to_memory(*memory));
  return out;
}

// A start without an account still gives a checker; its check() then fails with the message about
// the account.
std::unique_ptr<engine::TriggerState> new_onedrive_checker(const engine::TriggerStart& start) {
  return std::make_unique<OneDriveFileChecker>(start.settings, start.key, start.account,
                                               start.host);
}

// Input that is already there is passed on unchanged. Without any, the step gives a sample, the
// newest matching file in the folder, and neither reads nor moves the memory that the polled
// checks use.
StepOutcome onedrive_file_trigger_run(const registry::StepContext& context, const Json& settings,
                                      const Json& input) {
  if (!input.is_null()) return output(input);
  if (!context.account) return failed(plain(kNoOneDriveTriggerAccount));
  engine::PipelineHost& host = engine::pipeline_host(context);
  const std::string folder = text_of(settings, "folder");
  auto item = find_onedrive_item(host, *context.account, folder);
  if (!item) return failed(engine::step_error_from_api(std::move(item.error())));
  auto listed = newest_children(host, *context.account, text_of(*item, "id"), "50");
  if (!listed) return failed(engine::step_error_from_api(std::move(listed.error())));
  const std::string pattern = text_of(settings, "pattern");
  // The listing is newest first, so the first match is the newest. It looks through 50 entries at
  // most, and the "new" and "changed" settings play no part.
  for (const Json& entry : *listed)
    if (member(entry, "file") && registry::matches_any_pattern(pattern, text_of(entry, "name")))
      return output(onedrive_file_record(entry, folder, "new"));
  return failed(plain("No file in this folder matches these settings yet."));
}

// ---------------------------------------------------------------------------------------------
// Upload

namespace {

// Closes the descriptor on every way out of the upload step. It must not be copied, as each copy
// would close the same descriptor.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file through its open descriptor, at most `most` bytes: what was checked is what
// is sent, even when the name is given to another file meanwhile.
std::expected<std::string, int> read_all(int fd, std::uint64_t most) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any byte came; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return bytes;
    // Tested before appending, so the text never grows past `most`; a file of exactly `most` bytes
    // still passes.
    if (bytes.size() + static_cast<std::size_t>(n) > most) return std::unexpected(EFBIG);
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Checks the local file, works out the target, and only then reads and sends. A dry run stops
// between the two, so it reports the same refusals as a real run without reading or sending the
// content.
StepOutcome onedrive_upload_run(const registry::StepContext& context, const Json& settings,
                                const Json& input) {
  if (!context.account) return failed(plain(kNoOneDriveStepAccount));
  const Json* path_value = store::lookup_path(input, "path");
  if (!path_value || !path_value->is_string() || path_value->get_ref<const std::string&>().empty())
    return failed(plain(kNoLocalFile));
  const fs::path path = registry::expand_home(path_value->get_ref<const std::string&>());
  const std::string shown = registry::shown_path(path);
  // Checked by path before opening, and again on the open descriptor below: O_NOFOLLOW covers just
  // the last part of the path, and a linked folder earlier in it can lead elsewhere.
  if (auto refused = registry::guard_hidden_folders(path)) return failed(plain(*refused));

  // Opened once, without following a last link and without waiting on a pipe; checked, sized
  // and read through the same descriptor.
  OpenFile file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0)
    return failed(plain(fmt::format("Can't read {}: {}", shown, core::errno_text(errno))));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0)
    return failed(plain(fmt::format("Can't read {}: {}", shown, core::errno_text(errno))));
  // Folders and pipes can be opened with these flags, so they are turned away here.
  if (!S_ISREG(st.st_mode)) return failed(plain(fmt::format("{} isn't a file.", shown)));
  if (auto refused = registry::guard_opened_file(file.fd, path)) return failed(plain(*refused));
  // Refuses a large file before reading it. read_all applies the same limit again, because the
  // file can grow after this.
  if (static_cast<std::uint64_t>(st.st_size) > kLargestOneDriveUpload)
    return failed(
        plain(fmt::format("{} is over 100 MB; Talvick's OneDrive upload stops there.", shown)));

  const std::string folder = normalize_onedrive_path(rendered(settings, "folder", input));
  std::string wanted = rendered(settings, "name", input);
  // A name setting that is empty, or whose placeholders came out empty, falls back on the local
  // file's name.
  if (core::trim(wanted).empty())
    wanted = path.has_filename() ? registry::shown_path(path.filename()) : "";
  auto name = clean_onedrive_file_name(wanted);
  if (!name) return failed(std::move(name.error()));
  const std::string target = folder.empty() ? *name : folder + "/" + *name;
  auto encoded = encode_onedrive_path(target);
  // The cleaned name can't be what is refused: it doesn't end in a dot and holds no "%". The
  // folder is at fault, so the message names the folder.
  if (!encoded) return failed(plain(no_such_item(folder)));
  if (context.testing == registry::DryRun::Yes)
    return output(Json{{"dryRun", true}, {"wouldUpload", shown}, {"to", target}});

  auto bytes = read_all(file.fd, kLargestOneDriveUpload);
  if (!bytes && bytes.error() == EFBIG)
    return failed(
        plain(fmt::format("{} is over 100 MB; Talvick's OneDrive upload stops there.", shown)));
  // Marked as retryable, unlike the refusals above: a read error may pass.
  if (!bytes)
    return failed(
        plain(fmt::format("Couldn't read {}: {}", shown, core::errno_text(bytes.error())), true));

  ApiRequest request;
  request.method = "PUT";
  // The second colon ends the path, as in "/me/drive/root:/Docs/a.txt:/content". A colon in the
  // file name has already become "_".
  request.path = graph::graph_address("/me/drive/root:/" + *encoded + ":/content");
  // Any value but "replace", a missing one included, means "rename", so an existing file is
  // replaced only when the setting says so.
  request.query = {
      {"@microsoft.graph.conflictBehavior",
       registry::text_setting(settings, "existing") == "replace" ? "replace" : "rename"}};
  request.headers = {{"content-type", "application/octet-stream"}};
  request.body = engine::BytesBody{std::move(*bytes)};
  // An upload whose answer never came may have been stored: it is not sent again.
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account,
                                          std::move(request));
  if (!answer) return failed(engine::send_error_from_api(std::move(answer.error())));
  // The name is read from the answer, since "rename" may have stored the file under another name
  // than `target`.
  return output(onedrive_file_record(*answer, folder, "uploaded"));
}

// ---------------------------------------------------------------------------------------------
// Download

StepOutcome onedrive_download_run(const registry::StepContext& context, const Json& settings,
                                  const Json& input) {
  if (!context.account) return failed(plain(kNoOneDriveStepAccount));
  engine::PipelineHost& host = engine::pipeline_host(context);
  const std::string file_setting = rendered(settings, "file", input);
  std::string id;
  std::string name;
  // The "file" setting wins over the input. It is a path and must be looked up for its id; an
  // input record already carries one.
  if (!core::trim(file_setting).empty()) {
    auto item = find_onedrive_item(host, *context.account, file_setting);
    if (!item) return failed(engine::step_error_from_api(std::move(item.error())));
    if (!member(*item, "file"))
      return failed(plain(fmt::format("\u201c{}\u201d isn't a file.", file_setting)));
    id = text_of(*item, "id");
    const Json* given = member(*item, "name");
    name = given && given->is_string() ? given->get<std::string>() : "file";
  } else {
    const Json* given_id = store::lookup_path(input, "id");
    const Json* service = store::lookup_path(input, "service");
    // An id from another service would mean nothing to this drive, so the record must say that it
    // came from OneDrive.
    if (!given_id || !given_id->is_string() || !service || *service != Json("onedrive"))
      return failed(plain(kNoOneDriveFile));
    id = given_id->get<std::string>();
    const Json* given = member(input, "name");
    name = given && given->is_string() ? given->get<std::string>() : "file";
  }
  // The folder is checked as the mail steps' download folders are: filled-in values can't walk
  // out of it, and it stays inside the home folder, out of hidden folders and the program's data.
  auto folder_text = email::attachment_folder(registry::text_setting(settings, "folder"), input);
  // The 16 characters replaced below are "Save attachments" without the space, which stays in
  // front of the rest of the sentence.
  if (!folder_text) {
    std::string message = std::move(folder_text.error());
    // Its refusals are worded for the mail steps.
    if (message.starts_with("Save attachments ")) message.replace(0, 16, "This step");
    return failed(plain(message));
  }
  const fs::path folder(*folder_text);
  // The name may come from the input; cutting it at its last slash keeps the file in the chosen
  // folder. A name with nothing usable left, such as "..", becomes "file" instead of failing the
  // step.
  auto cleaned = clean_onedrive_file_name(name);
  const std::string file_name = cleaned ? *cleaned : "file";
  // Stops before any content is fetched. A "file" setting has been looked up by now, so a missing
  // file shows in a dry run too. The path is the one free at this moment; a real run may find it
  // taken.
  if (context.testing == registry::DryRun::Yes)
    return output(
        Json{{"dryRun", true},
             {"wouldSave", registry::shown_path(registry::free_file_path(folder, file_name))}});

  // The id may come straight from the input, so it has to pass as a single URL segment before it
  // is joined into the address.
  auto segment = registry::id_path_segment(id);
  if (!segment) return failed(plain(fmt::format("OneDrive didn't return {}.", file_name)));
  bool made_folder = false;
  // Streamed into a new file at the free name under the size cap; a transfer that fails removes it.
  auto saved = email::download_attachment_file(
      folder, file_name, made_folder, [&](int fd) -> std::expected<void, StepError> {
        ApiRequest download;
        download.path = graph::graph_address("/me/drive/items/" + *segment + "/content");
        download.size_cap = kLargestOneDriveDownload;
        // The content goes to the open file instead of into memory, which matters with a cap of
        // 262,144,000 bytes.
        download.sink = fd;
        auto got = host.account_call(*context.account, std::move(download));
        // HTTP's "too large" status gets a message that names the file; other failures go through
        // the usual conversion.
        if (!got && got.error().status == 413)
          return std::unexpected(plain(fmt::format("{} is too big to save.", file_name)));
        if (!got) return std::unexpected(engine::step_error_from_api(std::move(got.error())));
        return {};
      });
  if (!saved) return failed(std::move(saved.error()));
  // A size that is missing or not an unsigned number is given as 0, and the step still succeeds,
  // as the file is saved by then.
  const Json* size = member(*saved, "size");
  Json out = registry::saved_file_output(
      fs::path(text_of(*saved, "path")),
      size && size->is_number_unsigned() ? size->get<std::uint64_t>() : 0, "downloaded",
      context.now_ms);
  out["onedriveId"] = id;
  return output(std::move(out));
}

}  // namespace talvick::pipelines::nodes::microsoft
