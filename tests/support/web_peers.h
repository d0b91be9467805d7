// Real web peers for tests of the web fetch, all on 127.0.0.1: nginx with a prefix of its own,
// python3-httpbin, and a raw HTTP server of ours whose handler writes bytes as it likes (slow
// heads, endless or cut bodies, header bytes a well-behaved server never sends).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_socket.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"

namespace talvick::test {



inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// nginx in the foreground with its own prefix. `servers` holds server blocks in which "@PORT@"
// stands for the one port, "@ROOT@" for the site folder; every request is logged with its
// Authorization header and query to access.log.
class NginxServer {
 public:
  explicit NginxServer(const std::string& servers) : servers_(servers), port_(free_port()) {
    std::filesystem::create_directories(dir_.path() / "logs");
    std::filesystem::create_directories(dir_.path() / "root");
  }
  // Starts nginx; false (with the reason in error.log) when it doesn't come up (it ends when its
  // port was taken first).
  bool start() {
    return start_on_free_ports(
        [&] {
          write_conf();
          peer_ = std::make_unique<Peer>(std::vector<std::string>{
              "/usr/sbin/nginx", "-p", dir_.path().string(), "-c", (dir_.path() / "nginx.conf").string()});
          return peer_->started() && wait_for_own_ports(peer_->pid(), {port_});
        },
        port_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::filesystem::path root() const { return dir_.path() / "root"; }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The access log so far (nginx writes each line when the request ends).
  [[nodiscard]] std::string access_log() const { return read_text_file(dir_.path() / "logs/access.log"); }
  [[nodiscard]] std::string error_log() const { return read_text_file(dir_.path() / "logs/error.log"); }

 private:
  void write_conf() const {
    const auto& p = dir_.path();
    std::string body = servers_;
    auto replace_all = [&](const std::string& from, const std::string& to) {
      for (auto at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
        body.replace(at, from.size(), to);
    };
    replace_all("@PORT@", std::to_string(port_));
    replace_all("@ROOT@", (p / "root").string());
    const std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (p / "nginx.pid").string() +
        ";\nerror_log " + (p / "logs/error.log").string() +
        " warn;\nevents { worker_connections 64; }\nhttp {\n"
        "  log_format creds '$server_addr $request_method $request_uri auth=\"$http_authorization\" "
        "key=\"$http_x_api_key\"';\n"
        "  access_log " + (p / "logs/access.log").string() + " creds;\n"
        "  client_body_temp_path " + (p / "tmp-body").string() + ";\n"
        "  proxy_temp_path " + (p / "tmp-proxy").string() + ";\n"
        "  fastcgi_temp_path " + (p / "tmp-fcgi").string() + ";\n"
        "  uwsgi_temp_path " + (p / "tmp-uwsgi").string() + ";\n"
        "  scgi_temp_path " + (p / "tmp-scgi").string() + ";\n"
        "  types { text/html html; application/rss+xml rss; application/atom+xml atom; "
        "application/feed+json json; text/plain txt; }\n"
        "  default_type application/octet-stream;\n" + body + "\n}\n";
    write_text_file(p / "nginx.conf", conf);
  }

  TempDir dir_{"talvick-nginx-"};
  std::string servers_;
  std::uint16_t port_;
  std::unique_ptr<Peer> peer_;
};

// python3-httpbin on its own port.
class HttpbinServer {
 public:
  HttpbinServer() : port_(free_port()) {}
  bool start() {
    return start_on_free_ports(
        [&] {
          peer_ = std::make_unique<Peer>(std::vector<std::string>{
              "/usr/bin/python3", "-m", "httpbin.core", "--host", "127.0.0.1", "--port", std::to_string(port_)});
          return peer_->started() && wait_for_own_ports(peer_->pid(), {port_});
        },
        port_);
  }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  std::unique_ptr<Peer> peer_;
};

// A server that hands each request's head to the handler with the connection's socket; the
// handler writes what it wants and the connection is closed after it returns.
class RawHttpServer {
 public:
  using Handler = std::function<void(const std::string& head, int fd)>;
  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    std::uint16_t port = 0;
    listener_ = listen_on_loopback(16, port);
    port_ = port;
    acceptor_ = std::thread([this] { serve(); });
  }
  ~RawHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::lock_guard guard(mutex_);
    for (auto& t : workers_) t.join();
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int requests() const { return requests_; }
  [[nodiscard]] bool stopping() const { return stopping_; }

  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void serve() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard guard(mutex_);
      workers_.emplace_back([this, fd] {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        ++requests_;
        if (!head.empty()) handler_(head, fd);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace talvick::test
