/*
 * Runs three pipeline steps on local files: reading a UTF-8 text file into an item, writing text
 * to a new file, and moving or renaming a file. attach_file_steps ties the run functions to node
 * types by their type ids. Each run renders its settings against the input item, hands the
 * resulting path texts to the context's hidden forms, puts its paths through the folder guards and
 * returns either an output item or a StepFailed value. Write and move then settle on a target
 * name, and a dry run ends there, before a folder or file is made. A real run creates its target
 * exclusively, so a name taken in the meantime is an error and not an overwrite.
 */
#include "pipelines/nodes/local/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/cursors.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/normalize.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::local {

namespace fs = std::filesystem;
using core::Json;
using registry::StepContext;
using registry::StepError;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

namespace {

using registry::text_setting;

// The largest file the read step takes, and the longest text the write step writes.
constexpr std::uint64_t kMostReadBytes = 262'144;
constexpr std::size_t kMostWrittenChars = 1'000'000;


// ---------------------------------------------------------------------------------------------
// Texts of paths


std::string shown(const fs::path& path) { return registry::shown_path(path); }

using registry::path_parts;

// Two paths name the same place part by part, exactly (letter case too); "." parts don't count.
bool same_parts(const fs::path& a, const fs::path& b) {
  // A relative path never equals an absolute one, even when the named parts agree: a/b and /a/b
  // differ.
  if (a.is_absolute() != b.is_absolute()) return false;
  auto named = [](const fs::path& p) {
    auto parts = path_parts(p.native());
    // Dropping the "." parts makes /in/./a.txt and /in/a.txt compare equal, which move_file_run
    // relies on to notice that a file is already in its place.
    std::erase(parts, std::string_view("."));
    return parts;
  };
  return named(a) == named(b);
}


using registry::extension_dot;
using registry::split_last;

bool has_dot_after_first(std::string_view name) {
  // The search starts at index 1, so the leading dot of a hidden file isn't taken for an
  // extension: ".profile" gives false, "a.txt" and ".a.txt" give true.
  return name.size() > 1 && name.find('.', 1) != std::string_view::npos;
}

// Unicode white space cut at the start only, or at the end only.
std::string_view trim_start(std::string_view text) {
  std::string_view both = store::trim_unicode_space(text);
  // For text that is all white space the trimmed view is empty and its position means nothing, so
  // the offset below is computed for a non-empty result only.
  if (both.empty()) return {};
  // The trimmed view points into `text`, so the pointer difference is the number of bytes cut at
  // the front. The result is a view too and lives no longer than the caller's text.
  return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}
std::string_view trim_end(std::string_view text) {
  std::string_view both = store::trim_unicode_space(text);
  if (both.empty()) return {};
  // Offset plus trimmed length is where the last kept character ends. For "  ab " that is 2 + 2 =
  // 4, which leaves "  ab" with its leading spaces.
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

bool blank(std::string_view text) { return store::trim_unicode_space(text).empty(); }


// A missing folder is created unless `createFolder` is the value false.
bool may_create_folder(const Json& settings) {
  if (!settings.is_object()) return true;
  auto it = settings.find("createFolder");
  // The type is tested before the value is taken, so a string "false", a 0 or a null still allows
  // the folder to be made.
  return !(it != settings.end() && it->is_boolean() && !it->get<bool>());
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link that leads to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using registry::anything_at;
using registry::free_numbered_path;
using registry::numbered_path;

// ---------------------------------------------------------------------------------------------
// The guard

bool under(const fs::path& path, const fs::path& folder) { return registry::path_under(path, folder); }
std::optional<fs::path> resolved(const fs::path& path) { return registry::resolved_path(path); }
using registry::kOwnDataRefusal;
std::optional<std::string> guard_real(const fs::path& real, const fs::path& received) {
  return registry::guard_resolved_path(real, received);
}

// The read step also stays out of the kernel's and the devices' files.
std::optional<std::string> guard_system(const fs::path& path, const fs::path& received) {
  // The path is tested in two forms. The lexical one catches a spelling such as /tmp/../proc/x,
  // even for a path that can't be resolved; the resolved one catches a link elsewhere that leads
  // into one of these folders. Either match refuses, and the message shows the path as it was
  // received.
  std::error_code ec;
  fs::path lexical = fs::absolute(path, ec);
  if (ec) lexical = path;
  lexical = lexical.lexically_normal();
  auto real = resolved(path);
  for (const char* folder : {"/proc", "/sys", "/dev"}) {
    if (under(lexical, folder) || (real && under(*real, folder)))
      return "Pipelines don't read system files (" + shown(received) + ").";
  }
  return std::nullopt;
}

// The path an open file really has, as the kernel tells it.
std::optional<fs::path> opened_path(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // Pipes and sockets have link texts such as "pipe:[123]", which aren't absolute and so give no
  // path.
  if (ec || !real.is_absolute()) return std::nullopt;
  return real;
}

// ---------------------------------------------------------------------------------------------
// Moving

core::Error os_error(int err) {
  // EEXIST keeps a kind of its own because move_file_run reads it as "the name was taken" and may
  // try another number; every other errno ends the move.
  return core::Error(err == EEXIST ? core::ErrorKind::AlreadyExists : core::ErrorKind::Io,
                     core::errno_text(err));
}

// Owns one file descriptor and closes it when the scope ends, which is what lets the functions
// here return early. It can't be copied, since two owners would close the same number twice, and
// by then that number could belong to another file.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  // Returns the result of ::close, so that a writer can see an error reported that late. The
  // descriptor becomes -1 either way, which makes a second call, or the destructor after it, do
  // nothing and return 0.
  int close() {
    int rc = 0;
    if (fd >= 0) rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

// Writes all of `bytes`; false with errno set on a failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than offered. Of 100 bytes with 60 taken, the next round offers
    // the remaining 40.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A copy into a newly made target (never over an existing one), with the source's mode and
// times, on disk before the source goes.
core::Status copy_then_unlink(const fs::path& source, const fs::path& target) {
  // The failures up to the opening of the target return directly and not through give_up: until
  // then the target isn't ours, and with EEXIST it is somebody else's file, which must not be
  // unlinked.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(os_error(errno));
  mode_t mode = st.st_mode & 07777;
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) return std::unexpected(os_error(errno));
  // From here on the target is our own unfinished copy, so a failure removes it. The errno arrives
  // by value because close and unlink may change it before the error is built.
  auto give_up = [&](int err) {
    out.close();
    ::unlink(target.c_str());
    return std::unexpected(os_error(err));
  };
  char buf[131072];
  for (;;) {
    auto n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    // Zero bytes means the end of the file; an empty source goes straight to the steps below and
    // gives an empty target.
    if (n == 0) break;
    if (!write_all(out.fd, std::string_view(buf, static_cast<std::size_t>(n))))
      return give_up(errno);
  }
  // These times come from the fstat made before the first read, so the access time isn't the one
  // the copying itself causes.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Mode and times are set after the last write: open's mode was cut by the umask, and each write
  // would move the modification time again. The fsync comes last so that it covers the data and
  // these attributes.
  if (::fchmod(out.fd, mode) != 0 || ::futimens(out.fd, times) != 0 || ::fsync(out.fd) != 0)
    return give_up(errno);
  // close can still report a failed write, so its result is checked while the source exists.
  if (out.close() != 0) return give_up(errno);
  in.close();
  if (::unlink(source.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

bool cannot_link_here(int err) {
  // These errors mean that a hard link can't be made between these two places, for instance EXDEV
  // across file systems or EMLINK at the link limit, and a copy may still work. EEXIST isn't among
  // them: a taken name has to reach the caller as an error.
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV || err == EMLINK;
}

core::Status link_then_unlink(const fs::path& source, const fs::path& target) {
  // link fails with EEXIST when the target name is taken, in one step with making the name, so
  // there's no gap between a check and the move. Until the unlink below, the file has both names.
  if (::link(source.c_str(), target.c_str()) != 0) {
    int err = errno;
    if (cannot_link_here(err)) return copy_then_unlink(source, target);
    return std::unexpected(os_error(err));
  }
  if (::unlink(source.c_str()) != 0) {
    // Kept before the unlink below, which may set errno anew.
    int err = errno;
    // Not moved after all: the new name goes again, so the file keeps its one place.
    ::unlink(target.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Step results

StepOutcome failed(core::ErrorKind kind, std::string message, bool retryable = false) {
  // Every failure of these steps is built here. It isn't retryable unless the caller says so, as
  // system_failure does for errors of the operating system that may pass.
  return StepFailed{StepError{kind, std::move(message), retryable, std::nullopt}};
}
StepOutcome refused(std::string message) {
  return failed(core::ErrorKind::PermissionDenied, std::move(message));
}
StepOutcome plain(std::string message) {
  return failed(core::ErrorKind::InvalidInput, std::move(message));
}
StepOutcome system_failure(std::string message) {
  return failed(core::ErrorKind::Io, std::move(message), true);
}

// Makes the folder when it is missing and allowed; a failure is the step's outcome.
std::optional<StepOutcome> ensure_folder(const fs::path& folder, const Json& settings) {
  // An empty result means "go on"; a value is the finished outcome, which the caller returns as it
  // is. Both callers come here after their dry-run exit, so a dry run makes no folder.
  if (is_folder(folder)) return std::nullopt;
  if (!may_create_folder(settings)) {
    return failed(core::ErrorKind::NotFound, shown(folder) + " doesn't exist.");
  }
  auto made = core::ensure_dir(folder, fs::perms::all);
  if (!made) return system_failure(couldnt_create_message(folder, made.error().message));
  return std::nullopt;
}

// The texts a file item shows of a path: the path, its folder, its name and its stem.
std::vector<std::string> path_texts(const fs::path& path) {
  // The item is built just for its text fields; size 0, the empty action and time 0 are fillers.
  // Using saved_file_output keeps these texts the same as the ones in the step's real output.
  Json item = saved_file_output(path, 0, "", 0);
  return {item["path"].get<std::string>(), item["folder"].get<std::string>(),
          item["name"].get<std::string>(), item["stem"].get<std::string>()};
}

// The write step's file name from its rendered setting: trimmed, a default when blank, ".txt"
// when it brings no extension.
std::string written_file_name(std::string_view rendered) {
  std::string name(store::trim_unicode_space(rendered));
  if (name.empty()) name = "Note from Talvick";
  // "plan" becomes "plan.txt". So does a name whose ending doesn't pass for an extension:
  // "report.final draft" has a space after the dot and becomes "report.final draft.txt".
  if (!has_extension(name)) name += ".txt";
  return name;
}

// Where the move step puts the file: its own folder when none is set, a relative folder inside
// its own.
fs::path moved_folder(const fs::path& source_folder, std::string_view folder_text) {
  if (blank(folder_text)) return source_folder;
  fs::path expanded = expand_home(folder_text);
  // With a source in /home/a/in, the text "done" gives /home/a/in/done, while "/srv/done" is used
  // as it stands.
  return expanded.is_absolute() ? expanded : source_folder / expanded;
}

// The move step's new name from its rendered settings: the file's own extension stays unless the
// new name brings one; the prefix and suffix go around the stem.
std::string moved_name(std::string_view source_name, std::string_view name_text,
                       std::string_view prefix_text, std::string_view suffix_text) {
  std::string base(store::trim_unicode_space(name_text));
  if (base.empty()) {
    base = std::string(source_name);
  } else if (has_dot_after_first(source_name) && !has_extension(base)) {
    while (base.ends_with('.')) base.pop_back();
    // The text after the source's last dot is added. With the source "report.pdf", both "summary"
    // and "summary." become "summary.pdf", because the closing dots were dropped first. A source
    // such as ".profile" has no extension to pass on, so its new name stays bare.
    base += "." + std::string(source_name.substr(source_name.rfind('.') + 1));
  }
  // Only the outer edges are trimmed. A space between prefix and name, or between name and suffix,
  // is part of what was asked for and stays.
  std::string prefix(trim_start(prefix_text));
  std::string suffix(trim_end(suffix_text));
  std::string_view last = split_last(base).second;
  if (last.empty()) last = base;
  // The suffix goes before the last dot, so the extension stays at the end: "summary.pdf" with the
  // prefix "old " and the suffix " v2" becomes "old summary v2.pdf". Without a dot after the first
  // character, the suffix is simply appended below.
  if (has_dot_after_first(last) && !suffix.empty()) {
    std::size_t dot = last.rfind('.');
    return prefix + std::string(last.substr(0, dot)) + suffix + "." +
           std::string(last.substr(dot + 1));
  }
  return prefix + base + suffix;
}

}  // namespace

// ---------------------------------------------------------------------------------------------


bool has_extension(std::string_view name) {
  // An extension is one to ten letters or numbers of any script after the dot that extension_dot
  // finds. A space, a sign or a longer ending makes the text part of the name, and the callers
  // then add an extension of their own.
  auto dot = extension_dot(name);
  if (!dot) return false;
  std::string_view rest = name.substr(*dot + 1);
  std::size_t count = 0;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(rest.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(rest.data(), i, length, c);
    // U8_NEXT gives a negative value for bytes that aren't valid UTF-8.
    if (c < 0) return false;
    auto type = u_charType(c);
    bool numeric =
        type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !numeric) return false;
    // The count is of code points, not bytes: ten accented letters pass, an eleventh character
    // fails.
    if (++count > 10) return false;
  }
  // Nothing after the dot, as in "notes.", is no extension.
  return count >= 1;
}

std::string couldnt_create_message(const fs::path& path, std::string_view error) {
  return "Couldn't create " + shown(path) + ": " + std::string(error);
}

core::Status move_or_copy(const fs::path& source, const fs::path& target, MoveWay first) {
  // `first` chooses where the chain of ways starts: rename, then hard link, then copy. A way that
  // the file system can't do falls through to a later one, and all three refuse a target that
  // exists.
  if (first == MoveWay::Copy) return copy_then_unlink(source, target);
  if (first == MoveWay::Link) return link_then_unlink(source, target);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return {};
  int err = errno;
  // File systems that can't refuse to replace in a rename say EINVAL (or, on old kernels,
  // ENOSYS); a hard link refuses just as well.
  if (err == EINVAL || err == ENOSYS) return link_then_unlink(source, target);
  // Neither a rename nor a hard link can cross file systems, so this goes straight to the copy.
  if (err == EXDEV) return copy_then_unlink(source, target);
  return std::unexpected(os_error(err));
}

// ---------------------------------------------------------------------------------------------
// Read text file

StepOutcome read_text_file_run(const StepContext& context, const Json& settings,
                               const Json& input) {
  std::string setting = text_setting(settings, "path");
  // A blank setting falls back to the input's own path, so the step works right after a step that
  // outputs a file item.
  std::string rendered = store::render_template(blank(setting) ? "{{path}}" : setting, input);
  if (blank(rendered))
    return plain("There's no file to read. Set a path, or connect this after a Folder watcher.");
  fs::path path = expand_home(rendered);
  // The path and its parts are as hidden as anything hidden they were made from.
  engine::hide_made_forms(context.hidden,
                          [&](auto take) { return path_texts(expand_home(take(rendered))); });
  std::string name = shown(path);
  if (auto refusal = guard_hidden_folders(path)) return refused(*refusal);
  if (auto refusal = guard_system(path, path)) return refused(*refusal);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return failed(core::ErrorKind::NotFound, name + " isn't there.");
  // stat follows links, so a link to a regular file passes, while a folder, a pipe or a device
  // stops here before it is opened.
  if (!S_ISREG(st.st_mode)) return plain(name + " isn't a file.");
  auto too_big = [&](std::uint64_t size) {
    // Whole KB, rounded down: 300,000 bytes are shown as 292 KB against the limit of 256 KB.
    return plain(name + " is " + std::to_string(size / 1024) +
                 " KB; Talvick reads text files up to " + std::to_string(kMostReadBytes / 1024) +
                 " KB.");
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMostReadBytes) return too_big(st.st_size);

  // Not blocking on a FIFO swapped in meanwhile; what was opened is checked again below.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0) return system_failure("Couldn't read the file: " + core::errno_text(errno));
  // The file that was opened, wherever its links led by then, must pass the same checks.
  if (auto real = opened_path(file.fd)) {
    // The guards test the real path but are also given the received one, the path the user knows,
    // and guard_system puts that one in its message.
    if (auto refusal = guard_real(*real, path)) return refused(*refusal);
    if (auto refusal = guard_system(*real, path)) return refused(*refusal);
  }
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0)
    return system_failure("Couldn't read the file: " + core::errno_text(errno));
  // The earlier stat went by name, and the name may lead elsewhere by now; this one describes the
  // descriptor that is read below.
  if (!S_ISREG(opened.st_mode)) return plain(name + " isn't a file.");
  if (auto refusal = guard_opened_file(file.fd, path)) return refused(*refusal);

  // One byte beyond the limit tells a file that grew since it was measured.
  std::string text;
  char buf[65536];
  // A file of exactly 262,144 bytes goes round once more, and that read returns 0. Since the size
  // is tested before each read of at most 65,536 bytes, the text can't grow beyond 327,680 bytes,
  // however fast the file grows.
  while (text.size() <= kMostReadBytes) {
    auto n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure("Couldn't read the file: " + core::errno_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Reading stopped early, so the text's size may be less than the file's; the message shows the
  // larger of the two.
  if (text.size() > kMostReadBytes)
    return too_big(
        std::max<std::uint64_t>(text.size(), static_cast<std::uint64_t>(opened.st_size)));
  if (!core::is_valid_utf8(text)) return plain(name + " isn't a text file (or not UTF-8 text).");

  // The size and the character count are taken before the text is moved into the item, which
  // leaves `text` without its contents.
  Json out = saved_file_output(path, text.size(), "read", context.now_ms);
  out["chars"] = engine::char_count(text);
  out["text"] = std::move(text);
  return StepOutput{std::move(out), std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Write text file

StepOutcome write_text_file_run(const StepContext& context, const Json& settings,
                                const Json& input) {
  std::string folder_text = store::render_template(text_setting(settings, "folder"), input);
  if (blank(folder_text)) return plain("Choose a folder to write into.");
  fs::path folder = expand_home(folder_text);
  const std::string name_text = store::render_template(text_setting(settings, "name"), input);
  std::string name = written_file_name(name_text);
  // The folder, the name and the file's path are as hidden as anything hidden they were made of.
  auto hide_made = [&](std::optional<std::uint64_t> number) {
    engine::hide_made_forms(context.hidden, [&](auto take) {
      fs::path f = expand_home(take(folder_text));
      std::string n = written_file_name(take(name_text));
      std::vector<std::string> texts;
      // The full path can be told only once a number is chosen, so the first call covers the
      // folder and the name, and the second adds the path.
      if (number) texts = path_texts(numbered_path(f, n, *number));
      texts.push_back(shown(f));
      texts.push_back(std::move(n));
      return texts;
    });
  };
  // Done before the checks below, whose messages quote the folder and the name.
  hide_made(std::nullopt);
  if (!folder.is_absolute())
    return plain(core::curly_quoted(folder_text) +
                 " isn't a full folder path (start it with ~/ or /).");
  if (auto refusal = guard_hidden_folders(folder)) return refused(*refusal);

  // A slash would lead into another folder, and a NUL would end the path early where it is passed
  // on as a C string. The test comes after the default extension is added, so ".." has become
  // "...txt" and is refused for its leading dot.
  if (name.starts_with('.') || name.find('\0') != std::string::npos ||
      name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    return plain(core::curly_quoted(name) +
                 " can't be a file name (no slashes, not starting with a dot).");

  std::string text = store::render_template(text_setting(settings, "text"), input);
  std::size_t chars = engine::char_count(text);
  // This limit is on char_count's result, whereas the item's size below is in bytes. A count of
  // exactly 1,000,000 still passes.
  if (chars > kMostWrittenChars)
    return plain("That text is too long to write (over a million characters).");

  auto [target, number] = free_numbered_path(folder, name, 1);
  // The number is passed on so that the hidden forms are built with the same numbered name as the
  // real target.
  hide_made(number);
  Json out = saved_file_output(target, text.size(), "written", context.now_ms);
  out["chars"] = chars;
  if (context.testing == registry::DryRun::Yes) {
    out["dryRun"] = true;
    return StepOutput{std::move(out), std::nullopt};
  }

  if (auto stopped = ensure_folder(folder, settings)) return std::move(*stopped);
  // A new file only: whatever appeared under the name meanwhile (a link too) is left alone.
  Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.fd < 0) return system_failure(couldnt_create_message(target, core::errno_text(errno)));
  // close is part of the write: some file systems report a full disk or a lost connection only
  // then. It isn't reached when write_all fails; the destructor closes the file in that case.
  if (!write_all(file.fd, text) || file.close() != 0) {
    const int err = errno;
    // The part written goes, so that a retry doesn't leave a second, numbered copy beside it.
    ::unlink(target.c_str());
    return system_failure("Couldn't write " + shown(target) + ": " + core::errno_text(err));
  }

  struct stat st {};
  // Time and size are read back after the close, so they're the ones the finished file has on
  // disk. If this stat fails, the record is left out and the step still succeeds, since the text
  // has been written.
  if (::stat(target.c_str(), &st) == 0) {
    engine::pipeline_host(context).remember_step_write(
        context.run.run_id, context.node_id,
        engine::FileWrite{core::file_modified_ms(st), static_cast<std::uint64_t>(st.st_size),
                          target.native()});
  }
  return StepOutput{std::move(out), std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Move or rename file

StepOutcome move_file_run(const StepContext& context, const Json& settings, const Json& input) {
  const Json* source_value = nullptr;
  if (input.is_object()) {
    auto it = input.find("path");
    source_value = it == input.end() ? nullptr : &*it;
  }
  if (!source_value || !source_value->is_string() || source_value->get<std::string>().empty())
    return plain("There's no file to move. Connect this after a Folder watcher.");
  const std::string source_text = source_value->get<std::string>();
  // The input's path is used literally; unlike the folder setting, it doesn't go through
  // expand_home.
  const fs::path source(source_text);
  if (auto refusal = guard_hidden_folders(source)) return refused(*refusal);

  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return failed(core::ErrorKind::NotFound, shown(source) + " is no longer there.");
  // A hard link gives one file several names, and the path guard sees just the name it was given.
  // A file with more than one name is therefore opened and checked by its descriptor as well.
  if (st.st_nlink > 1) {
    Fd opened(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (opened.fd >= 0)
      if (auto refusal = guard_opened_file(opened.fd, source)) return refused(*refusal);
  }
  // Both parts point into source_text, which therefore has to outlive them.
  auto [source_folder_text, source_name] = split_last(source_text);
  const fs::path source_folder(std::string{source_folder_text});

  const std::string folder_text =
      store::render_template(text_setting(settings, "folder"), input);
  fs::path folder = moved_folder(source_folder, folder_text);
  std::string name_setting = text_setting(settings, "name");
  // A blank name setting takes the input's name, so that a move with just a folder, a prefix or a
  // suffix keeps the file's name.
  const std::string name_text =
      store::render_template(blank(name_setting) ? "{{name}}" : name_setting, input);
  const std::string prefix_text = store::render_template(text_setting(settings, "prefix"), input);
  const std::string suffix_text = store::render_template(text_setting(settings, "suffix"), input);
  std::string final_name = moved_name(source_name, name_text, prefix_text, suffix_text);
  // The new place and name are as hidden as anything hidden they were made of.
  auto hide_target = [&](std::uint64_t number) {
    engine::hide_made_forms(context.hidden, [&](auto take) {
      std::string from = take(source_text);
      auto [from_folder, from_name] = split_last(from);
      fs::path f = moved_folder(fs::path(std::string(from_folder)), take(folder_text));
      std::string n = moved_name(from_name, take(name_text), take(prefix_text), take(suffix_text));
      std::vector<std::string> texts = path_texts(numbered_path(f, n, number));
      texts.push_back(shown(f));
      texts.push_back(std::move(n));
      return texts;
    });
  };
  hide_target(1);
  // "." and ".." name folders, not files. Other names that start with a dot are accepted here,
  // unlike in the write step, so a hidden file can be moved under its own name.
  if (final_name.empty() || final_name == "." || final_name == ".." ||
      final_name.find('\0') != std::string::npos || final_name.find('/') != std::string::npos ||
      final_name.find('\\') != std::string::npos)
    return plain(core::curly_quoted(final_name) + " can't be a file name (no slashes).");

  // Any value other than "fail", a missing one included, keeps both files.
  const bool keep_both = text_setting(settings, "ifExists") != "fail";
  fs::path candidate = folder / final_name;
  if (auto refusal = guard_hidden_folders(candidate)) return refused(*refusal);

  // When the file is already where it should go, the search for a free name has to be skipped: it
  // would find the file itself under that name and give it a number, or, with "fail", report it as
  // being in its own way.
  const bool stays = same_parts(candidate, source);
  fs::path target = stays ? source : candidate;
  std::uint64_t number = 1;
  if (!stays) {
    if (keep_both) {
      std::tie(target, number) = free_numbered_path(folder, final_name, 1);
    } else if (anything_at(candidate)) {
      return failed(core::ErrorKind::AlreadyExists, shown(candidate) + " already exists.");
    }
  }
  // hide_target(1) has already covered the unnumbered case, so another call is needed only when a
  // different number was chosen.
  if (number != 1) hide_target(number);

  auto output = [&](const fs::path& at) {
    // The size comes from the stat before the move, which doesn't change the contents, so one
    // function serves the dry run and the real one.
    Json out =
        saved_file_output(at, static_cast<std::uint64_t>(st.st_size), "moved", context.now_ms);
    // A path may hold bytes that aren't UTF-8, so the item gets a valid text form, while the move
    // itself uses the exact bytes.
    out["from"] = core::valid_utf8(source_text);
    return out;
  };
  if (context.testing == registry::DryRun::Yes) {
    Json out = output(target);
    out["dryRun"] = true;
    return StepOutput{std::move(out), std::nullopt};
  }

  if (auto stopped = ensure_folder(folder, settings)) return std::move(*stopped);
  if (!stays) {
    // Goes round again only when the target name was taken after it was chosen and both files are
    // to be kept. Success and every other error leave the loop.
    for (;;) {
      auto moved = move_or_copy(source, target);
      if (moved) break;
      if (moved.error().kind != core::ErrorKind::AlreadyExists)
        return system_failure("Couldn't move the file: " + moved.error().message);
      // Something took the name since it was chosen: never over it.
      if (!keep_both)
        return failed(core::ErrorKind::AlreadyExists, shown(target) + " already exists.");
      // The search starts after the number that was just refused, so each round moves on: if 3 was
      // taken, it looks from 4.
      std::tie(target, number) = free_numbered_path(folder, final_name, number + 1);
    }
  }
  // The loop may have ended on a later number than the one hidden before, so the final target is
  // covered before it goes into the output.
  hide_target(number);
  return StepOutput{output(target), std::nullopt};
}

// ---------------------------------------------------------------------------------------------

void attach_file_steps(std::vector<registry::NodeType>& types) {
  for (auto& type : types) {
    // Sets run_fn on entries that are already in the list and adds none; types with other ids keep
    // what they have. It therefore has to run after the list is filled, and running it twice
    // changes nothing more.
    if (type.type_id == "local.file.move") type.run_fn = move_file_run;
    if (type.type_id == "local.file.read") type.run_fn = read_text_file_run;
    if (type.type_id == "local.file.write") type.run_fn = write_text_file_run;
  }
}

}  // namespace talvick::pipelines::nodes::local
