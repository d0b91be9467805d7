// Test support: the Linear GraphQL stand-in (tests/npm/linear_graphql_peer.mjs) as a child
// process over TLS with a certificate of the run's CA. The test drives its model, fault queue and
// request log through control lines on the child's standard input.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

class LinearPeer {
 public:
  // Why the peer can't run here (no node, or tests/npm not installed); empty when it can.
  static std::string missing(const std::filesystem::path& source_dir) {
    if (node().empty()) return "node is not installed";
    if (!std::filesystem::exists(source_dir / "tests/npm/node_modules/graphql/package.json"))
      return "tests/npm's packages are missing (npm ci in tests/npm)";
    return {};
  }

  LinearPeer(TestCa& ca, const std::filesystem::path& source_dir, const std::filesystem::path& dir) {
    const auto issued = ca.issue();
    const auto cert = dir / "linear-cert.pem";
    const auto key = dir / "linear-key.pem";
    std::ofstream(cert) << issued.cert_pem;
    std::ofstream(key) << issued.key_pem;
    process_ = std::make_unique<Peer>(std::vector<std::string>{
        node(), (source_dir / "tests/npm/linear_graphql_peer.mjs").string(), cert.string(),
        key.string()});
    if (auto line = process_->read_line(); line && line->starts_with("PORT "))
      port_ = std::stoi(line->substr(5));
  }

  [[nodiscard]] bool ready() const { return port_ > 0; }
  [[nodiscard]] std::string origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
  }

  void load(const core::Json& model) { ask({{"op", "load"}, {"model", model}}); }
  [[nodiscard]] core::Json model() { return core::Json::parse(ask({{"op", "model"}})); }
  [[nodiscard]] core::Json log() { return core::Json::parse(ask({{"op", "log"}})); }
  // The requests since the last take, which the peer then forgets (log() no longer has them).
  [[nodiscard]] core::Json take() { return core::Json::parse(ask({{"op", "take"}})); }
  // The peer's CPU time so far (all its threads), in ms.
  [[nodiscard]] double cpu_ms() { return core::Json::parse(ask({{"op", "cpu"}})).value("ms", 0.0); }
  // The next request gets this answer; with `echo`, each "{request}" in its texts repeats the
  // request (method, path, every header, the body), as a service that repeats it in a refusal.
  void fault(int status, const core::Json& body, bool echo = false) {
    ask({{"op", "fault"}, {"status", status}, {"body", body}, {"echo", echo}});
  }

 private:
  static std::string node() {
    for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
      if (std::filesystem::exists(p)) return p;
    return {};
  }
  std::string ask(const core::Json& line) {
    process_->write_line(line.dump());
    return process_->read_line().value_or("null");
  }

  std::unique_ptr<Peer> process_;
  int port_ = 0;
};

}  // namespace talvick::test
