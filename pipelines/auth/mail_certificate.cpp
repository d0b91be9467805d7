/*
 * Reads a small certificate file, takes the first PEM certificate out of it as DER bytes, and
 * returns those as a fingerprint or as Base64 text. Both public file functions run
 * read_certificate_file and then first_pem_certificate; they differ in the last step and in the
 * wording of file errors. Nothing is kept between calls, so each reads the file afresh.
 */
#include "pipelines/auth/mail_certificate.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"

namespace talvick::pipelines::auth {

namespace {

constexpr std::string_view kNoCertificate =
    "That file has no certificate in it. Choose the cert.pem that Bridge exported.";
constexpr std::string_view kBadBlock =
    "That certificate file can't be read. Export it from Bridge again.";
constexpr std::string_view kTooBig = "That file is too big to be Bridge's certificate.";

// The next line of the bytes from `at`; a line ends at LF, CR LF or CR.
std::optional<std::string_view> next_line(std::string_view bytes, std::size_t& at) {
  // A line break at the very end yields no extra empty line. Blank lines inside the text come back
  // as empty views, which do not end the callers' loops.
  if (at >= bytes.size()) return std::nullopt;
  std::size_t end = bytes.find_first_of("\r\n", at);
  if (end == std::string_view::npos) end = bytes.size();
  std::string_view line = bytes.substr(at, end - at);
  at = end;
  // In "a\r\nb" the break at 1 is two bytes long, so the next line starts at 3; a lone CR or LF
  // moves on by one.
  if (at < bytes.size()) at += bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n' ? 2 : 1;
  return line;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The label of a "-----BEGIN …-----" or "-----END …-----" line.
std::optional<std::string_view> armour_label(std::string_view line, std::string_view word) {
  line = strip(line);
  std::string prefix = fmt::format("-----{} ", word);
  if (!line.starts_with(prefix) || !line.ends_with("-----") || line.size() < prefix.size() + 5)
    return std::nullopt;
  // "-----BEGIN CERTIFICATE-----" has 27 characters and its prefix 11, so 27 - 11 - 5 leaves the
  // 11 of the label. The result is a view into the caller's line.
  return line.substr(prefix.size(), line.size() - prefix.size() - 5);
}

// The file's bytes, with the texts of the caller's steps.
core::Result<std::string> read_certificate_file(const std::filesystem::path& path,
                                                std::string_view cannot_open,
                                                std::string_view cannot_read) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return core::fail(std::string(cannot_open));
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return core::fail(std::string(cannot_open));
  // Checked before the read, so a huge file is never loaded; exactly kCertificateFileMax bytes
  // still pass.
  if (size > kCertificateFileMax) return core::fail(std::string(kTooBig));
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(std::string(cannot_read));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return core::fail(std::string(cannot_read));
  return bytes;
}

}  // namespace

core::Result<std::string> first_pem_certificate(std::string_view bytes) {
  std::size_t at = 0;
  while (auto line = next_line(bytes, at)) {
    auto label = armour_label(*line, "BEGIN");
    if (!label) continue;
    std::string body;
    bool ended = false;
    while (auto inner = next_line(bytes, at)) {
      if (auto end = armour_label(*inner, "END")) {
        // A wrong END label fails the whole file, and so does a block without an end, even when
        // the block is not a certificate.
        if (*end != *label) return core::fail(std::string(kBadBlock));
        ended = true;
        break;
      }
      body += strip(*inner);
    }
    if (!ended) return core::fail(std::string(kBadBlock));
    // Tested only after the END line, so the scan resumes behind the skipped block. A skipped
    // body, such as a private key, is never decoded.
    if (*label != "CERTIFICATE") continue;
    auto der = core::base64_decode(body);
    // A certificate block that does not decode ends the search; later blocks are not tried.
    if (!der || der->empty()) return core::fail(std::string(kBadBlock));
    return std::move(*der);
  }
  return core::fail(std::string(kNoCertificate));
}

std::string certificate_fingerprint(std::string_view der) {
  std::string hex = core::to_hex(core::sha256(der));
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(':');
    // std::toupper is undefined for negative values, hence the cast to unsigned char.
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1]))));
  }
  return out;
}

core::Result<PickedCertificate> check_picked_certificate(const std::filesystem::path& path) {
  auto bytes = TRY(read_certificate_file(path, "That file can't be opened.", "That file can't be read."));
  auto der = TRY(first_pem_certificate(bytes));
  return PickedCertificate{certificate_fingerprint(der), core::valid_utf8(path.native())};
}

core::Result<std::string> read_bridge_certificate(const std::filesystem::path& path) {
  auto bytes = TRY(read_certificate_file(path, "That certificate file can't be opened.",
                                         "That certificate file can't be read."));
  auto der = TRY(first_pem_certificate(bytes));
  // Encoding the DER bytes anew makes the pinned text independent of the file's line breaks and
  // spacing.
  return core::base64_encode(der);
}

}  // namespace talvick::pipelines::auth
