// An HTTPS server on 127.0.0.1 and a free port for tests that play an outside service over TLS,
// with a certificate authority made for the run: its certificate is written to a PEM file that
// the client under test trusts besides the system's, and the server's certificate (for
// 127.0.0.1 and localhost) is signed by it. Each connection is served on its own thread, one
// request per connection, by the test's handler; the reply can also misbehave (no length, a
// pause, a body cut short) as real servers do.
#pragma once

#include <openssl/evp.h>
#include <sys/socket.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/asio.h"
#include "core/random.h"

namespace talvick::test {

struct HttpsRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct HttpsReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  enum class Length {
    Announced,   // Content-Length of the whole body
    None,        // no length: the body ends when the connection closes
    Overstated,  // a length larger than the body, then the connection closes: a cut body
  };
  Length length = Length::Announced;
  // After this many body bytes the server sends nothing for `stall`, then the rest.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
};

// A certificate authority of the run and a server certificate signed by it.
class TestCertificates {
 public:
  TestCertificates() {
    ca_key_ = EVP_EC_gen("P-256");
    ca_ = make_cert(ca_key_, nullptr, ca_key_, "Talvick test CA", true);
    key_ = EVP_EC_gen("P-256");
    cert_ = make_cert(key_, ca_, ca_key_, "127.0.0.1", false);
    dir_ = std::filesystem::temp_directory_path() / ("talvick-ca-" + core::random_hex(8));
    std::filesystem::create_directories(dir_);
    FILE* f = std::fopen(ca_file().c_str(), "w");
    PEM_write_X509(f, ca_);
    std::fclose(f);
  }
  ~TestCertificates() {
    X509_free(cert_);
    X509_free(ca_);
    EVP_PKEY_free(key_);
    EVP_PKEY_free(ca_key_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The CA's certificate (PEM), for the client to trust.
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  [[nodiscard]] X509* cert() const { return cert_; }
  [[nodiscard]] EVP_PKEY* key() const { return key_; }

 private:
  static X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* name,
                         bool ca) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::random_device{}() >> 1));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    const auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
      add(NID_subject_key_identifier, "hash");
    } else {
      add(NID_basic_constraints, "critical,CA:FALSE");
      add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add(NID_ext_key_usage, "serverAuth");
      add(NID_authority_key_identifier, "keyid");
    }
    X509_sign(x, issuer_key, EVP_sha256());
    return x;
  }

  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::filesystem::path dir_;
};

class LoopbackHttpsServer {
 public:
  using Handler = std::function<HttpsReply(const HttpsRequest&)>;

  explicit LoopbackHttpsServer(Handler handler)
      : handler_(std::move(handler)),
        tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    SSL_CTX_use_certificate(tls_.native_handle(), certs_.cert());
    SSL_CTX_use_PrivateKey(tls_.native_handle(), certs_.key());
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackHttpsServer() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    // shutdown wakes the accept that the loop's thread is blocked in; close alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    if (thread_.joinable()) thread_.join();
    acceptor_.close(ec);
    std::vector<std::thread> connections;
    {
      std::lock_guard guard(mutex_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
  }
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] std::string url(std::string_view path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  [[nodiscard]] std::filesystem::path ca_file() const { return certs_.ca_file(); }
  [[nodiscard]] std::vector<HttpsRequest> requests() const {
    std::lock_guard guard(mutex_);
    return seen_;
  }

 private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard guard(mutex_);
      if (stopping_) return;
      connections_.emplace_back(
          [this, s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket))]() mutable {
            serve(std::move(*s));
          });
    }
  }

  // Waits for `ms`, or less when the server stops.
  void pause(std::chrono::milliseconds ms) {
    std::unique_lock lock(mutex_);
    stopped_.wait_for(lock, ms, [this] { return stopping_; });
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    Stream stream(std::move(socket), tls_);
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    HttpsRequest seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      seen.headers[name] = std::string(field.value());
    }
    {
      std::lock_guard guard(mutex_);
      seen_.push_back(seen);
    }
    const HttpsReply reply = handler_(seen);

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    head += "Content-Type: " + reply.content_type + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.length == HttpsReply::Length::Announced)
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.length == HttpsReply::Length::Overstated)
      head += "Content-Length: " + std::to_string(reply.body.size() * 2 + 10) + "\r\n";
    head += "\r\n";
    boost::asio::write(stream, boost::asio::buffer(head), ec);
    std::size_t sent = 0;
    bool stalled = false;
    while (!ec && sent < reply.body.size()) {
      std::size_t n = std::min<std::size_t>(64 * 1024, reply.body.size() - sent);
      if (reply.stall_after && !stalled) {
        if (sent == *reply.stall_after) {
          pause(reply.stall);
          stalled = true;
          continue;
        }
        if (sent < *reply.stall_after) n = std::min(n, *reply.stall_after - sent);
      }
      boost::asio::write(stream, boost::asio::buffer(reply.body.data() + sent, n), ec);
      sent += n;
    }
    stream.shutdown(ec);
  }

  Handler handler_;
  TestCertificates certs_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::vector<HttpsRequest> seen_;
};

}  // namespace talvick::test
