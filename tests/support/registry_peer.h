// docker-registry (the distribution registry, Debian's package) on 127.0.0.1 with its own
// configuration and storage, for tests of registry clients: plain http or TLS with the run's CA,
// no sign-in, htpasswd Basic sign-ins, or tokens from our token server
// (registry_token_server.py, RS256). Images are pushed with the v2 upload API: blobs, then
// manifests and two-platform indexes under tags, and tags moved by putting a manifest again.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_peers.h"

namespace talvick::test {

// Runs a real registry and, for token sign-ins, a token server as child processes, and fills the
// registry with images over HTTP. The options are fixed at construction, `start()` writes the
// files and launches the program, and pushes work only after that. Each image or index push ends
// in `put_manifest`, which remembers the bytes by digest; `push_index` and `retag` read them back,
// so they know only what the same object pushed. With tokens the token server is built first,
// because its realm and signing certificate go into the registry's options.
inline constexpr const char* kRegistryProgram = "/usr/bin/docker-registry";
inline constexpr const char* kRegistryUser = "alice";
// Used in the htpasswd entry, the token server's arguments and the Basic header. It goes unquoted
// into a shell command, so keep both name and password free of spaces and shell characters.
inline constexpr const char* kRegistryPassword = "s3cret-pass";

struct RegistryAnswer {
  // Stays 0 when the transfer fails, even if part of an answer arrived, so a check for 201 also
  // catches a refused connection or a timeout.
  long status = 0;
  // A header that comes more than once keeps its last value.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Blocking requests with one reused connection: the pushes of a test.
class RegistryPusher {
 public:
  RegistryPusher() : curl_(curl_easy_init()) {}
  ~RegistryPusher() {
    if (curl_) curl_easy_cleanup(curl_);
    // Freed after the handle, which may still point at this list.
    if (resolve_) curl_slist_free_all(resolve_);
  }
  RegistryPusher(const RegistryPusher&) = delete;
  RegistryPusher& operator=(const RegistryPusher&) = delete;

  std::string ca_pem;                  // trusted for TLS registries
  std::vector<std::string> resolve;    // "host:port:127.0.0.1" entries
  // Asked anew for each request, so the value can depend on the repository; when unset, no
  // Authorization header is sent.
  std::function<std::string(const std::string& repository)> authorization;  // the header value

  // Sets its options afresh on each call, so changes to the public fields count from the next
  // request. The repository is only passed to `authorization`; it isn't added to the URL.
  RegistryAnswer send(const std::string& method, const std::string& url, const std::string& repository,
                      const std::vector<std::string>& headers = {}, const std::string& body = {}) {
    RegistryAnswer answer;
    // Clears the options of the last request, such as a HEAD's missing body, but keeps the open
    // connection for reuse.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    // The custom method changes only the word sent; without this curl would wait for a body that a
    // HEAD answer doesn't have.
    if (method == "HEAD") curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    if (authorization) list = curl_slist_append(list, ("Authorization: " + authorization(repository)).c_str());
    // A name with no value removes the header curl would add itself, which can make it pause for a
    // "100 Continue" before sending a body.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    if (method == "PUT" || method == "POST" || method == "PATCH") {
      // curl doesn't copy the body, so it must live until the transfer ends. The explicit size
      // lets it hold zero bytes, and makes an empty POST send a length of 0.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (!ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &blob);
    }
    // The reset above made the handle forget the old list, so it can go now. The new one must stay
    // alive while the handle uses it, hence a member and not a local.
    if (resolve_) curl_slist_free_all(resolve_);
    resolve_ = nullptr;
    for (const auto& r : resolve) resolve_ = curl_slist_append(resolve_, r.c_str());
    if (resolve_) curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30'000L);
    // The plus sign turns the lambda into a plain function pointer, which curl's variadic call
    // needs. Returning anything but the full size would abort the transfer.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      std::string line(p, s * n);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
      }
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer.headers);
    if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    // The handle points at this list during the transfer, so it is freed only afterwards.
    curl_slist_free_all(list);
    return answer;
  }

 private:
  CURL* curl_;
  curl_slist* resolve_ = nullptr;
};

// The form in which registries name content: "sha256:" and 64 hex digits, for blobs and manifests
// alike.
inline std::string sha256_digest(std::string_view bytes) { return "sha256:" + core::to_hex(core::sha256(bytes)); }

class DockerRegistry {
 public:
  enum class Auth { None, Basic, Token };
  struct Options {
    Auth auth = Auth::None;
    // TLS: the server's certificate and key (PEM), issued by the run's CA.
    std::string cert_pem, key_pem;
    // Token: where the registry sends clients, and the PEM certificate that signs the tokens.
    std::string token_realm;
    std::string token_cert_pem;
    // `push_authorization` asks for this same service name, and the token server is started with
    // the same issuer text as below; change them together.
    std::string token_service = "talvick-test-registry";
    std::string token_issuer = "talvick-test-issuer";
  };

  explicit DockerRegistry(Options options) : options_(std::move(options)), port_(free_port()) {}
  ~DockerRegistry() = default;

  [[nodiscard]] static bool available() { return std::filesystem::exists(kRegistryProgram); }

  // Writes the configuration and starts the registry; false when it doesn't come up.
  bool start() {
    const auto& dir = dir_.path();
    std::filesystem::create_directories(dir / "storage");
    // The http section comes last so that the TLS lines, indented by two spaces, can be appended
    // inside it; the auth section then starts again at the left margin. The port stays a marker
    // because it is filled in for each try.
    std::string conf = "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
                       "storage:\n  filesystem:\n    rootdirectory: " + (dir / "storage").string() +
                       "\n  delete:\n    enabled: true\nhttp:\n  addr: 127.0.0.1:@PORT@"
                       "\n  secret: talvick-test-secret\n";
    // `base()` makes the same test, so the scheme of the URLs matches what the registry speaks.
    if (!options_.cert_pem.empty()) {
      write_text_file(dir / "server.pem", options_.cert_pem);
      write_text_file(dir / "server.key", options_.key_pem);
      conf += "  tls:\n    certificate: " + (dir / "server.pem").string() + "\n    key: " +
              (dir / "server.key").string() + "\n";
    }
    if (options_.auth == Auth::Basic) {
      // -B asks for bcrypt, the only hash the registry accepts; -n prints the entry instead of
      // writing a file.
      const std::string command = std::string("htpasswd -Bbn ") + kRegistryUser + " " + kRegistryPassword;
      std::string line;
      if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) line += buf;
        ::pclose(p);
      }
      // An entry reads "alice:hash". If the command is missing the output is empty, and the start
      // fails here, not later at the first sign-in.
      if (line.find(':') == std::string::npos) return false;
      write_text_file(dir / "htpasswd", line);
      conf += "auth:\n  htpasswd:\n    realm: Talvick test registry\n    path: " + (dir / "htpasswd").string() + "\n";
    } else if (options_.auth == Auth::Token) {
      write_text_file(dir / "token.pem", options_.token_cert_pem);
      conf += "auth:\n  token:\n    realm: " + options_.token_realm + "\n    service: " + options_.token_service +
              "\n    issuer: " + options_.token_issuer + "\n    rootcertbundle: " + (dir / "token.pem").string() + "\n";
    }
    // The registry ends when its port was taken first.
    return start_on_free_ports(
        [&] {
          // Works on a copy: with the marker replaced in `conf` itself, a second try would find
          // none and `replace` would throw. The 6 is the length of "@PORT@".
          std::string with_port = conf;
          with_port.replace(with_port.find("@PORT@"), 6, std::to_string(port_));
          write_text_file(dir / "config.yml", with_port);
          peer_ = std::make_unique<Peer>(
              std::vector<std::string>{kRegistryProgram, "serve", (dir / "config.yml").string()},
              std::map<std::string, std::string>{{"REGISTRY_STORAGE_DELETE_ENABLED", "true"}});
          // `started()` says only that the program was spawned, so the wait for its port follows
          // before any request is made.
          return peer_->started() && wait_for_own_ports(peer_->pid(), {port_});
        },
        port_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string base() const {
    return std::string(options_.cert_pem.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
  }
  // Where pushes go (a mapped name for TLS registries; the loopback address otherwise).
  std::string push_base;
  // For TLS or sign-ins, set its `ca_pem`, `resolve` or `authorization` before the first push.
  RegistryPusher pusher;

  // Uploads a config and a layer blob and puts an image manifest under the tag; its digest.
  std::string push_image(const std::string& repository, const std::string& tag, const std::string& variant,
                         const std::string& arch = "amd64") {
    // The variant is part of the bytes, so another variant gives another digest, while pushing the
    // same arguments again gives the same one.
    const std::string config = core::Json{{"architecture", arch}, {"os", "linux"}, {"variant", variant}}.dump();
    // Plain text, not a real archive; only the digest and size have to fit. Repository "app" with
    // variant "a" gives "layer of app a amd64", 20 bytes.
    const std::string layer = "layer of " + repository + " " + variant + " " + arch;
    // Both blobs go up before the manifest, since a registry refuses a manifest that names blobs
    // it doesn't have.
    const std::string config_digest = upload_blob(repository, config);
    const std::string layer_digest = upload_blob(repository, layer);
    const std::string manifest =
        core::Json{{"schemaVersion", 2},
                   {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                   {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                               {"digest", config_digest}, {"size", config.size()}}},
                   {"layers", {{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                {"digest", layer_digest}, {"size", layer.size()}}}}}
            .dump();
    return put_manifest(repository, tag, manifest, "application/vnd.oci.image.manifest.v1+json");
  }

  // An index of two platform images under the tag; its digest.
  std::string push_index(const std::string& repository, const std::string& tag, const std::string& variant) {
    // Each platform image gets a tag of its own: an index under "1.0" also leaves "1.0-amd64" and
    // "1.0-arm64", which a test that lists tags must expect.
    const std::string amd = push_image(repository, tag + "-amd64", variant, "amd64");
    const std::string arm = push_image(repository, tag + "-arm64", variant, "arm64");
    core::Json manifests = core::Json::array();
    for (const auto& [digest, arch] : {std::pair{amd, "amd64"}, std::pair{arm, "arm64"}}) {
      // The size is that of the manifest's own bytes, not of the image. After a failed push the
      // digest is empty and `at` throws.
      manifests.push_back({{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                           {"digest", digest},
                           {"size", manifests_.at(digest).first.size()},
                           {"platform", {{"architecture", arch}, {"os", "linux"}}}});
    }
    const std::string index =
        core::Json{{"schemaVersion", 2}, {"mediaType", "application/vnd.oci.image.index.v1+json"}, {"manifests", manifests}}
            .dump();
    return put_manifest(repository, tag, index, "application/vnd.oci.image.index.v1+json");
  }

  // Points the tag at a manifest pushed before.
  bool retag(const std::string& repository, const std::string& tag, const std::string& digest) {
    // Throws std::out_of_range for a digest this object didn't push.
    const auto& [body, type] = manifests_.at(digest);
    // The same bytes hash to the same digest, so the comparison is false only when the put failed
    // and returned an empty string.
    return put_manifest(repository, tag, body, type) == digest;
  }

  // Many tags at once, written straight into the registry's storage (pushing a thousand tags
  // through the API takes a minute): the tag's current link, which is all a read of it needs.
  void add_tags_in_storage(const std::string& repository, const std::vector<std::string>& tags,
                           const std::string& digest) {
    const auto root = dir_.path() / "storage/docker/registry/v2/repositories" / repository / "_manifests/tags";
    for (const auto& tag : tags) {
      // Only the link is written, so the digest must belong to a manifest already pushed to this
      // repository, or reading the tag finds nothing.
      write_text_file(root / tag / "current/link", digest);
    }
  }

  [[nodiscard]] std::string url(const std::string& path) const { return (push_base.empty() ? base() : push_base) + path; }

 private:
  // Takes two requests: the POST opens an upload and answers with its address, the PUT sends all
  // the bytes there and closes it. A failure is recorded in the test and the digest returned
  // anyway, so the caller carries on.
  std::string upload_blob(const std::string& repository, const std::string& bytes) {
    const std::string digest = sha256_digest(bytes);
    auto started = pusher.send("POST", url("/v2/" + repository + "/blobs/uploads/"), repository);
    // A missing header reads as an empty string here, which the next check treats as a failure.
    std::string location = started.headers["location"];
    if (started.status != 202 || location.empty()) {
      ADD_FAILURE() << "blob upload answered " << started.status << ": " << started.body;
      return digest;
    }
    if (location.starts_with("/")) location = url(location);
    // The address may already carry a query: "/uploads/1?_state=x" gets "&digest=", while
    // "/uploads/1" gets "?digest=".
    location += (location.find('?') == std::string::npos ? "?digest=" : "&digest=") + digest;
    auto answer = pusher.send("PUT", location, repository, {"Content-Type: application/octet-stream"}, bytes);
    if (answer.status != 201) {
      ADD_FAILURE() << "blob upload answered " << answer.status << ": " << answer.body;
    }
    return digest;
  }
  std::string put_manifest(const std::string& repository, const std::string& tag, const std::string& body,
                           const std::string& type) {
    auto answer = pusher.send("PUT", url("/v2/" + repository + "/manifests/" + tag), repository,
                              {"Content-Type: " + type}, body);
    if (answer.status != 201) {
      ADD_FAILURE() << "manifest put answered " << answer.status << ": " << answer.body;
      return "";
    }
    // Computed from the bytes sent, not read from the answer.
    const std::string digest = sha256_digest(body);
    // The media type is kept with the body because `retag` must send both again exactly as they
    // were.
    manifests_[digest] = {body, type};
    return digest;
  }

  Options options_;
  TempDir dir_{"talvick-registry-"};
  std::uint16_t port_;
  // Declared after the folder, so it is destroyed first: the registry is killed and reaped before
  // its configuration and storage go.
  std::unique_ptr<Peer> peer_;
  std::map<std::string, std::pair<std::string, std::string>> manifests_;
};

}  // namespace talvick::test

namespace talvick::test {

// Our token server: RS256 tokens that docker-registry trusts, for alice's sign-in, and (in
// anonymous-pull mode) pull tokens for anyone.
class RegistryTokenServer {
 public:
  enum class Mode { AnonymousPull, SignedIn };
  // With a certificate and key (PEM) it speaks TLS.
  explicit RegistryTokenServer(Mode mode, std::string tls_cert_pem = {}, std::string tls_key_pem = {})
      : port_(free_port()) {
    const auto& dir = dir_.path();
    // A fresh self-signed pair for each server, valid for one day. The key signs the tokens; the
    // certificate is what the registry checks them against.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "sign.key").string() +
                                " -out " + (dir / "sign.pem").string() + " -days 1 -subj /CN=talvick-token 2>/dev/null";
    ok_ = std::system(command.c_str()) == 0;
    // The script takes its arguments by position, so the order matters; the two TLS files, when
    // given, are added at the end.
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(TALVICK_SOURCE_DIR) + "/tests/support/registry_token_server.py",
                                     "",  // the port, below
                                     (dir / "sign.key").string(),
                                     (dir / "sign.pem").string(),
                                     "talvick-test-issuer",
                                     std::string(kRegistryUser) + ":" + kRegistryPassword,
                                     mode == Mode::AnonymousPull ? "anonymous-pull" : "signed-in"};
    if (!tls_cert_pem.empty()) {
      write_text_file(dir / "tls.pem", tls_cert_pem);
      write_text_file(dir / "tls.key", tls_key_pem);
      argv.push_back((dir / "tls.pem").string());
      argv.push_back((dir / "tls.key").string());
      tls_ = true;
    }
    if (!ok_) return;
    // The server ends without a word when its port was taken first.
    ok_ = start_on_free_ports(
        [&] {
          // Index 2 is the slot left empty above, after the interpreter and the script.
          argv[2] = std::to_string(port_);
          peer_ = std::make_unique<Peer>(argv);
          // The first line tells that the server is up. If it exits, or stays silent for 30 s,
          // `read_line` gives nothing, which doesn't equal "ready", and the try fails.
          return peer_->started() && peer_->read_line() == std::optional<std::string>("ready");
        },
        port_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Goes into the registry's `token_cert_pem`, so that it accepts the tokens signed here.
  [[nodiscard]] std::string signing_cert() const { return read_text_file(dir_.path() / "sign.pem"); }
  // "Bearer {token}" for alice's pushes and pulls of the repository (the pusher's authorization).
  [[nodiscard]] std::string push_authorization(const std::string& repository, const std::string& ca_pem = {}) const {
    // A pusher of its own with the Basic sign-in: the registry's pusher may get its authorization
    // from this very method and would call it again without end.
    RegistryPusher pusher;
    pusher.ca_pem = ca_pem;
    pusher.authorization = [](const std::string&) {
      return "Basic " + core::base64_encode(std::string(kRegistryUser) + ":" + kRegistryPassword);
    };
    // A token covers one repository: for "app" the scope is "repository:app:pull,push".
    auto answer = pusher.send("GET", realm() + "?service=talvick-test-registry&scope=repository:" + repository +
                                         ":pull,push", repository);
    auto body = core::parse_json(answer.body);
    // A failed request leaves an empty body that doesn't parse, so it ends here too, with an empty
    // string.
    if (!body || !body->contains("token")) return "";
    return "Bearer " + body->at("token").get<std::string>();
  }
  // Serves both as the registry's `token_realm` and for the request above. Over TLS the
  // certificate has to be valid for 127.0.0.1.
  [[nodiscard]] std::string realm() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/token";
  }

 private:
  TempDir dir_{"talvick-token-"};
  std::uint16_t port_;
  bool ok_ = false;
  bool tls_ = false;
  std::unique_ptr<Peer> peer_;
};

}  // namespace talvick::test
