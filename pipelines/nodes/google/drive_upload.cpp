/*
 * Sends one local file to the first chosen Drive folder in two account calls: a POST opens a
 * resumable session with the name, parent and size, then a PUT delivers all the bytes to the
 * address that the first answer names. Before reading the content, the run settles the account,
 * folder, path, file kind, size and name, and a dry run ends there. Errors up to the PUT may allow
 * another attempt; those of the PUT are converted separately, because the bytes may have landed.
 * The node definition at the end ties the settings, their check and the run together.
 */
#include "pipelines/nodes/google/drive_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/endpoints.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/google/google_files.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::google {

namespace {

using core::Json;
using registry::StepError;
using registry::StepOutcome;

StepOutcome failed(StepError e) { return registry::StepFailed{std::move(e)}; }
StepOutcome plain(std::string message) { return failed(registry::not_retryable(std::move(message))); }
// The last true allows another attempt. It is used where the same input may work next time: a read
// that broke off, or a session answer without a usable address.
StepOutcome retryable(std::string message) {
  return failed(StepError{core::ErrorKind::Other, std::move(message), true});
}

// Closes the descriptor when the run is done with it.
struct Fd {
  int fd = -1;
  ~Fd() {
    // Zero is a valid descriptor, and -1 is what a failed open leaves here. Don't copy an Fd: each
    // copy would close the same number.
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string drive_upload_base() { return core::endpoints()->google_apis + "/upload/drive/v3"; }

std::string lossy_text(std::string_view os_text) { return core::valid_utf8(os_text); }

std::string read_failed_message(std::string_view path, const std::error_code& error) {
  return fmt::format("Couldn't read {}: {}", path, error.message());
}

std::optional<std::string> location_header(const engine::Pairs& headers) {
  for (const auto& [name, value] : headers)
    if (core::iequals_ascii(name, "location")) return value;
  return std::nullopt;
}

// The address comes from a response header and will receive the file's content, so it must begin
// with the same base that the session request used; a missing header gives nullopt as well.
std::optional<std::string> drive_upload_address(const std::optional<std::string>& address) {
  const std::string base = drive_upload_base();
  if (!address || !address->starts_with(base)) return std::nullopt;
  return address;
}

// Drops control characters and cuts the name after kLongestDriveName code points, not bytes: "é"
// takes two bytes and counts once, and dropped characters don't count. The result can be empty.
std::string clean_drive_name(std::string_view name) {
  const std::string text = core::valid_utf8(name);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < kLongestDriveName;) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length, which relies on the text being made valid UTF-8 above: C3
    // shifted right by 5 is 6, so two bytes; E2 shifted by 4 is E, so three.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    const std::string_view one(text.data() + i, std::min(n, text.size() - i));
    // Moves on before the two continue lines below; otherwise a dropped character would be looked
    // at forever.
    i += one.size();
    // U+0000-U+001F and U+007F; U+0080-U+009F are two bytes: C2 80 to C2 9F.
    if (c < 0x20 || c == 0x7F) continue;
    if (one.size() == 2 && c == 0xC2 && static_cast<unsigned char>(one[1]) <= 0x9F) continue;
    out += one;
    ++kept;
  }
  return out;
}

std::vector<std::string> drive_upload_check(const Json& settings) {
  if (chosen_files(settings).empty()) return {"Choose a Drive folder"};
  return {};
}

StepOutcome drive_upload_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  namespace fs = std::filesystem;
  if (!context.account)
    return plain("Choose an account in this step's settings, or put it after a Google trigger.");
  const auto folders = chosen_files(settings);
  if (folders.empty()) return plain("Choose a Drive folder in this step's settings.");
  const ChosenFile& folder = folders.front();
  const Json* path_value = input.is_object() ? store::lookup_path(input, "path") : nullptr;
  if (!path_value || !path_value->is_string() || path_value->get_ref<const std::string&>().empty())
    return plain("There's no file here. Connect this after a folder watcher or another step that gives a file.");
  const fs::path path = registry::expand_home(path_value->get_ref<const std::string&>());
  const std::string shown = path.string();
  // open() takes a C string and would stop at a NUL, opening a shorter path than the one checked
  // and shown.
  if (registry::holds_nul(path)) return plain(std::string(registry::kNulInPath));
  if (auto refused = registry::guard_hidden_folders(path)) return plain(*refused);

  // Sized and read through one descriptor, opened without following a link, so the file that was
  // checked is the file that is sent.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    const std::error_code error(errno, std::generic_category());
    return plain(fmt::format("Can't read {}: {}", shown, error.message()));
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    const std::error_code error(errno, std::generic_category());
    return plain(fmt::format("Can't read {}: {}", shown, error.message()));
  }
  if (!S_ISREG(info.st_mode)) return plain(fmt::format("{} isn't a file.", shown));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Tested before the buffer is made, since the whole file is held in memory.
  if (size > kLargestDriveUpload) return plain(fmt::format("{} is over 100 MB; Talvick's Drive upload stops there.", shown));

  std::string name(store::trim_unicode_space(store::render_template(registry::text_setting(settings, "name"), input)));
  // A template that renders to nothing but spaces falls back to the local file name. Cleaning
  // comes after this, so both sources pass through it, and a name of control characters alone ends
  // up empty.
  if (name.empty()) name = lossy_text(path.filename().string());
  name = clean_drive_name(name);
  if (name.empty()) return plain("The file needs a name.");

  // A dry run has opened and sized the file but makes no call to Drive.
  if (context.testing == registry::DryRun::Yes)
    return registry::StepOutput{Json{{"dryRun", true}, {"wouldUpload", shown}, {"to", folder.name + "/" + name}},
                                std::nullopt};

  std::string bytes(size, '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early: if 1,000 bytes were measured and the file is then cut to
    // 600, a read after those 600 gives 0. read() sets no errno for that, hence EIO. Bytes added
    // after the measuring aren't sent.
    if (n <= 0) {
      const std::error_code error(n < 0 ? errno : EIO, std::generic_category());
      return retryable(read_failed_message(shown, error));
    }
    done += static_cast<std::size_t>(n);
  }

  engine::PipelineHost& host = engine::pipeline_host(context);
  engine::ApiRequest session;
  session.method = "POST";
  session.path = drive_upload_base() + "/files";
  session = engine::with_query(std::move(session), "uploadType", "resumable");
  session = engine::with_header(std::move(session), "X-Upload-Content-Length", std::to_string(bytes.size()));
  session.body = engine::JsonBody{Json{{"name", name}, {"parents", Json::array({folder.id})}}};
  auto started = host.account_call(*context.account, std::move(session));
  if (!started) return failed(engine::step_error_from_api(std::move(started.error())));
  // Only an address under Drive's own upload API gets the file's bytes.
  auto address = drive_upload_address(location_header(started->headers));
  // No content has been sent yet, so another attempt can't leave a second copy.
  if (!address) return retryable("Drive didn't start the upload (no upload address came back).");

  engine::ApiRequest content;
  content.method = "PUT";
  content.path = *address;
  content = engine::with_header(std::move(content), "Content-Type", "application/octet-stream");
  content.body = engine::BytesBody{std::move(bytes)};
  auto answer = engine::call_service_json(host, *context.account, std::move(content));
  // Bytes that got no answer may have arrived: the file is never uploaded twice.
  if (!answer) return failed(engine::send_error_from_api(std::move(answer.error())));

  const std::string id = answer->is_object() && answer->contains("id") && (*answer)["id"].is_string()
                             ? (*answer)["id"].get<std::string>() : std::string();
  // The path lookup has already required an object, so a key can be added. The input's other
  // fields stay for later steps, which is what passes_on declares; an earlier "uploaded" is
  // replaced.
  Json out = input;
  out["uploaded"] = Json{{"id", id},
                         {"name", answer->is_object() && answer->contains("name") && (*answer)["name"].is_string()
                                      ? (*answer)["name"].get<std::string>() : name},
                         {"folder", folder.name},
                         {"url", core::endpoints()->google_drive_web + "/file/d/" + id + "/view"}};
  return registry::StepOutput{std::move(out), std::nullopt};
}

registry::NodeType drive_upload_definition() {
  registry::NodeType t = registry::new_node_type("drive.action.upload", "Upload file (Drive)", registry::NodeKind::Action);
  t.description =
      "Uploads a file from this computer (such as one the folder watcher found) into a Drive folder you choose with "
      "Google's picker. Drive keeps both if a file has the same name. Up to 100 MB. Only Talvick's own uploads and the "
      "folder you pick are open to Talvick (Drive's per-file access).";
  t.category = "google";
  t.icon = "upload";
  t.summary = "{files}";
  t.inputs = {{"in", "File", registry::DataKind::File}};
  t.outputs = {{"out", "Uploaded", registry::DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"drive", "upload", "backup", "file", "cloud", "save", "copy", "google", "pdf"};
  t.scopes = {kDriveFileScope};
  t.passes_on = true;
  registry::SchemaParts p;
  registry::add_setting(p, "files", Json::object(), Json::array());
  registry::add_setting(p, "name",
                        Json{{"type", "string"},
                             {"title", "Name in Drive"},
                             {"description", "The file's name there. {{name}} keeps its name on this computer; fields work, e.g. {{date}} {{name}}."},
                             {"maxLength", 300}},
                        "{{name}}");
  registry::set_settings(t, std::move(p));
  // Works on t.config_schema, so it has to follow set_settings; the "files" entry added above with
  // an empty schema is only the starting point.
  add_picked_files_setting(t.config_schema, "application/vnd.google-apps.folder", "Drive folder",
                           "The folder it goes in, chosen with Google's picker.", 1);
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.output_fields = {{"uploaded", "The uploaded file: id, name, folder, url", "name: report.pdf, folder: Reports",
                      registry::FieldKind::Object, false}};
  t.check_fn = drive_upload_check;
  t.run_fn = drive_upload_run;
  return t;
}

}  // namespace talvick::pipelines::nodes::google
