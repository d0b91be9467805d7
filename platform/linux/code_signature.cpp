/*
 * Tells whether a program file is still as its Debian package installed it, by comparing its MD5
 * digest with the one in dpkg's lists under root_. check goes from the file's key to the caller's
 * cache, then the lists, then the digest. expect collects paths in wanted_ beforehand, so that one
 * read_lists pass can answer them together; find then takes the answers out of answered_. Keys in
 * wanted_ have no leading slash, those in answered_ have one.
 */
#include "platform/code_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <system_error>

namespace talvick::platform {

namespace fs = std::filesystem;

namespace {

// The program folders whose files are worth indexing (documentation and data are not run).
bool program_path(std::string_view p) {
  // "/lib" and "/usr/lib" have no closing slash, so that /lib64/ and /usr/lib32/ match too.
  for (std::string_view prefix : {"/bin/", "/sbin/", "/lib", "/usr/bin/", "/usr/sbin/",
                                  "/usr/lib", "/usr/libexec/", "/usr/games/", "/usr/local/",
                                  "/opt/"})
    if (p.starts_with(prefix)) return true;
  return false;
}

// The other spelling of a path on a merged-/usr system: /bin/ls for /usr/bin/ls and back.
std::optional<std::string> usr_alias(const std::string& p) {
  // /bin/ls gains "/usr" and /usr/bin/ls loses those four characters; paths under /opt/ or
  // /usr/local/ match neither form and have no alias.
  for (std::string_view top : {"/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"}) {
    if (p.starts_with(top)) return "/usr" + p;
    std::string with_usr = "/usr" + std::string(top);
    if (p.starts_with(with_usr)) return p.substr(4);
  }
  return std::nullopt;
}

// Hashes from the descriptor's current offset to the end, so it needs one that hasn't been read
// yet. A failed read gives none, not the digest of a part.
std::optional<std::string> md5_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  std::array<char, 65536> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xaf becomes "af", and the 16 bytes give 32 lowercase digits, which
    // check_file compares as text.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

PackageChecker::PackageChecker(fs::path root) : root_(std::move(root)) {}

namespace {

// The key a path has in the package lists: no leading slash.
std::string list_key(const std::string& path) { return path.starts_with('/') ? path.substr(1) : path; }

}  // namespace

// Only queues the paths; the lists are read when find misses an answer. Both spellings are queued
// because a package may list either.
void PackageChecker::expect(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (!program_path(path) || answered_.contains(path)) continue;
    wanted_.insert(list_key(path));
    if (auto alias = usr_alias(path)) wanted_.insert(list_key(*alias));
  }
}

void PackageChecker::read_lists() {
  std::unordered_map<std::string, Listed> found;
  const fs::path info = root_ / "var" / "lib" / "dpkg" / "info";
  std::error_code ec;
  // With the error_code forms a missing folder doesn't throw: the loop ends, and paths not found
  // by then are answered as not listed.
  for (auto it = fs::directory_iterator(info, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != ".md5sums") continue;
    std::ifstream in(file);
    std::string line;
    std::optional<std::string> package;
    while (std::getline(in, line)) {
      // "<32 hex digits>  <path without its leading slash>"
      if (line.size() < 35 || line[32] != ' ') continue;
      // The path starts at 34, after 32 digits and two separators; the length check above leaves
      // it at least one character.
      std::string_view listed = std::string_view(line).substr(34);
      auto wanted = wanted_.find(std::string(listed));
      if (wanted == wanted_.end()) continue;
      if (!package) {
        package = file.stem().string();
        // A list's file name can carry the architecture: libc6:amd64.md5sums must give libc6, the
        // key maintainer looks up.
        if (auto colon = package->find(':'); colon != std::string::npos) package->resize(colon);
      }
      found.try_emplace(*wanted, Listed{line.substr(0, 32), *package});
    }
  }
  // Every path looked for has its answer now, listed or not; the first package to list a path
  // is the one that counts, as it was when the lists were read whole.
  for (const std::string& key : wanted_) {
    const std::string path = "/" + key;
    auto hit = found.find(key);
    // A hit replaces an older answer, but a miss must not overwrite one.
    if (hit != found.end()) answered_[path] = hit->second;
    else answered_.try_emplace(path, std::nullopt);
  }
  wanted_.clear();
}

// Prefers the spelling asked for, then its alias. Both answers are removed as they are taken, so
// asking again for the same path means reading the lists again.
std::optional<PackageChecker::Listed> PackageChecker::find(const std::string& path) {
  if (!program_path(path)) return std::nullopt;
  // The outer optional says whether the path has been looked up, the inner one whether a package
  // lists it.
  auto take = [&](const std::string& p) -> std::optional<std::optional<Listed>> {
    auto it = answered_.find(p);
    if (it == answered_.end()) return std::nullopt;
    std::optional<Listed> out = std::move(it->second);
    answered_.erase(it);
    return out;
  };
  const auto alias = usr_alias(path);
  if (!answered_.contains(path) || (alias && !answered_.contains(*alias))) {
    expect({path});
    read_lists();
  }
  std::optional<Listed> listed = take(path).value_or(std::nullopt);
  std::optional<Listed> other = alias ? take(*alias).value_or(std::nullopt) : std::nullopt;
  return listed ? listed : other;
}

std::string PackageChecker::maintainer(const std::string& package) {
  if (!status_read_) {
    // Set before the file is opened, so that a missing one isn't tried again on each call.
    status_read_ = true;
    std::ifstream in(root_ / "var" / "lib" / "dpkg" / "status");
    std::string line, current;
    while (std::getline(in, line)) {
      if (line.starts_with("Package: ")) current = line.substr(9);
      else if (line.starts_with("Maintainer: ") && !current.empty()) {
        std::string name = line.substr(12);
        if (auto lt = name.find(" <"); lt != std::string::npos) name.resize(lt);
        maintainers_.try_emplace(current, std::move(name));
      }
    }
  }
  auto it = maintainers_.find(package);
  return it == maintainers_.end() ? package : it->second;
}

// The path is forgotten after check_file because its early returns, such as a cache hit, leave
// behind answers that find never took.
CodeCheck PackageChecker::check(
    const std::string& path,
    const std::function<std::optional<CodeVerdict>(const FileKey&)>& cached) {
  CodeCheck out = check_file(path, cached);
  forget(path);
  return out;
}

void PackageChecker::forget(const std::string& path) {
  answered_.erase(path);
  wanted_.erase(list_key(path));
  if (auto alias = usr_alias(path)) {
    answered_.erase(*alias);
    wanted_.erase(list_key(*alias));
  }
}

// Hashing comes last because it reads the whole file; a cache hit avoids both that and the list
// search.
CodeCheck PackageChecker::check_file(
    const std::string& path,
    const std::function<std::optional<CodeVerdict>(const FileKey&)>& cached) {
  CodeCheck out;
  if (!has_dpkg_) {
    std::error_code ec;
    has_dpkg_ = fs::is_directory(root_ / "var" / "lib" / "dpkg" / "info", ec);
  }
  if (!*has_dpkg_) {
    out.verdict.kind = CodeVerdict::Kind::Unsupported;
    return out;
  }
  // relative_path drops the leading slash; joining an absolute path would discard root_.
  const std::string full = (root_ / fs::path(path).relative_path()).string();
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;  // unknown
  struct stat st {};
  // Taken from the open descriptor, so the key and the digest belong to the same file even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) == 0) out.key = FileKey{static_cast<std::uint64_t>(st.st_size), st.st_ctim.tv_sec};
  if (out.key && cached) {
    if (auto hit = cached(*out.key)) {
      ::close(fd);
      out.verdict = std::move(*hit);
      out.from_cache = true;
      return out;
    }
  }
  const std::optional<Listed> listed = find(path);
  if (!listed) {
    ::close(fd);
    out.verdict.kind = CodeVerdict::Kind::Unsigned;
    return out;
  }
  auto digest = md5_of(fd);
  ::close(fd);
  if (!digest) return out;  // unknown
  if (*digest == listed->md5) {
    out.verdict = {CodeVerdict::Kind::Verified, maintainer(listed->package)};
  } else {
    out.verdict = {CodeVerdict::Kind::Invalid, std::string(kChangedAfterInstall)};
  }
  return out;
}

}  // namespace talvick::platform
