// A loopback AWS for tests: one TLS server of the run's CA answers the services' real host names
// (the endpoints table sends them to loopback), so the signed Host is the real one. It keeps a
// model of IAM users (key → whose key), STS GetCallerIdentity in JSON and XML, and a hook for
// the services a test plays; every request is recorded, and `signature_verdicts` has the
// independent verifier (tests/support/aws_sigv4_verify.py) check each one afterwards.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/endpoints.h"
#include "core/json.h"
#include "core/random.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

class AwsPeer {
 public:
  struct User {
    std::string secret;
    std::string account;  // 12 digits
    std::string arn;
    std::string refused;  // an STS error code in place of the answer ("InvalidClientTokenId")
  };
  // A service's answer for a request the peer doesn't play itself; none: 404.
  using Service = std::function<std::optional<HttpReply>(const HttpExchange&, const std::string& host)>;

  static std::vector<std::string> hosts() {
    std::vector<std::string> list = {"sts.us-east-1.amazonaws.com"};
    for (const char* region : {"us-east-1", "eu-west-1"})
      for (const char* prefix : {"logs", "monitoring", "ec2", "ecs", "lambda", "rds", "sts", "oidc", "portal.sso",
                                 "api.ecr"})
        list.push_back(std::string(prefix) + "." + region + ".amazonaws.com");
    return list;
  }

  explicit AwsPeer(TestCa& ca) : server_(ca, [this](const HttpExchange& x) { return answer(x); }, hosts()) {}

  // Sends the services' host names to this server and trusts the run's CA.
  void point(core::Endpoints& e, TestCa& ca) const {
    e.test.extra_ca_pem = ca.ca_pem();
    for (const auto& host : hosts()) e.test.loopback_ports[host] = server_.port();
  }

  void add_user(const std::string& key_id, User user) {
    std::lock_guard guard(mutex_);
    users_[key_id] = std::move(user);
  }
  void set_service(Service service) {
    std::lock_guard guard(mutex_);
    service_ = std::move(service);
  }
  // Answers the next request to host+path with this, before anything else.
  void queue(const std::string& host_path, HttpReply reply) {
    std::lock_guard guard(mutex_);
    queued_[host_path].push_back(std::move(reply));
  }
  [[nodiscard]] std::vector<HttpExchange> requests() const { return server_.requests(); }
  [[nodiscard]] unsigned short port() const { return server_.port(); }
  [[nodiscard]] int count(const std::string& host_path) const {
    int n = 0;
    for (const auto& x : server_.requests())
      if (x.header("host") + x.target.substr(0, x.target.find('?')) == host_path) ++n;
    return n;
  }

  // The verifier's line for every signed request seen ("ok", "ok botocore" or "bad: …"); a
  // request signed with a key the peer doesn't know counts as "bad: unknown key".
  [[nodiscard]] std::vector<std::string> signature_verdicts() const {
    core::Json list = core::Json::array();
    std::vector<std::string> early;
    static const std::regex credential("Credential=([A-Z0-9]+)/");
    for (const auto& x : server_.requests()) {
      const std::string authorization = x.header("authorization");
      if (authorization.empty()) continue;  // IAM Identity Center's calls are not signed
      std::smatch m;
      std::string secret;
      if (std::regex_search(authorization, m, credential)) {
        std::lock_guard guard(mutex_);
        if (auto it = users_.find(m[1].str()); it != users_.end()) secret = it->second.secret;
      }
      if (secret.empty()) {
        early.push_back("bad: unknown key in " + authorization);
        continue;
      }
      core::Json headers = core::Json::array();
      for (const auto& [n, v] : x.header_lines)
        if (n != "host") headers.push_back({n, v});
      list.push_back({{"method", x.method}, {"host", x.header("host")}, {"target", x.target},
                      {"headers", headers}, {"body", x.body}, {"secretAccessKey", secret}, {"signedOnly", true}});
    }
    const auto file = std::filesystem::temp_directory_path() / ("aws-peer-" + core::random_hex(8) + ".json");
    std::ofstream(file) << list.dump();
    const std::string command = "/usr/bin/python3 " + std::string(TALVICK_SOURCE_DIR) +
                                "/tests/support/aws_sigv4_verify.py " + file.string();
    std::vector<std::string> verdicts = early;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char line[16384];
      while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        verdicts.push_back(text);
      }
      pclose(pipe);
    }
    std::filesystem::remove(file);
    return verdicts;
  }

  // Every verdict is good (botocore's agreement included where it's installed).
  [[nodiscard]] bool all_signatures_good(std::string* first_bad = nullptr) const {
    for (const auto& v : signature_verdicts())
      if (!v.starts_with("ok")) {
        if (first_bad) *first_bad = v;
        return false;
      }
    return true;
  }

  // An AWS query-protocol error document.
  static HttpReply xml_error(unsigned status, const std::string& code, const std::string& message) {
    return HttpReply{status,
                     "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type><Code>" +
                         code + "</Code><Message>" + message +
                         "</Message></Error><RequestId>4c1a</RequestId></ErrorResponse>",
                     "text/xml"};
  }

 private:
  HttpReply answer(const HttpExchange& x) {
    const std::string host = x.header("host");
    const std::string path = x.target.substr(0, x.target.find('?'));
    Service service;
    {
      std::lock_guard guard(mutex_);
      if (auto it = queued_.find(host + path); it != queued_.end() && !it->second.empty()) {
        HttpReply r = it->second.front();
        it->second.erase(it->second.begin());
        return r;
      }
      service = service_;
    }
    if (host.starts_with("sts.")) return sts(x);
    if (service)
      if (auto r = service(x, host)) return *r;
    return HttpReply{404, R"({"message":"not played here"})"};
  }

  HttpReply sts(const HttpExchange& x) {
    static const std::regex credential("Credential=([A-Z0-9]+)/");
    std::smatch m;
    const std::string authorization = x.header("authorization");
    User user;
    {
      std::lock_guard guard(mutex_);
      auto it = std::regex_search(authorization, m, credential) ? users_.find(m[1].str()) : users_.end();
      if (it == users_.end())
        return xml_error(403, "InvalidClientTokenId", "The security token included in the request is invalid.");
      user = it->second;
    }
    if (!user.refused.empty()) return xml_error(403, user.refused, "Refused by the test.");
    if (x.body != "Action=GetCallerIdentity&Version=2011-06-15")
      return xml_error(400, "InvalidAction", "Could not find operation.");
    if (x.header("accept") == "application/json")
      return HttpReply{200, core::Json{{"GetCallerIdentityResponse",
                                        {{"GetCallerIdentityResult",
                                          {{"Account", user.account}, {"Arn", user.arn}, {"UserId", "AIDAEXAMPLE"}}},
                                         {"ResponseMetadata", {{"RequestId", "01234567"}}}}}}
                                .dump()};
    return HttpReply{200,
                     "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                     "<GetCallerIdentityResult><Arn>" + user.arn + "</Arn><UserId>AIDAEXAMPLE</UserId><Account>" +
                         user.account + "</Account></GetCallerIdentityResult><ResponseMetadata><RequestId>01234567"
                         "</RequestId></ResponseMetadata></GetCallerIdentityResponse>",
                     "text/xml"};
  }

  mutable std::mutex mutex_;
  std::map<std::string, User> users_;
  std::map<std::string, std::vector<HttpReply>> queued_;
  Service service_;
  LoopbackTlsServer server_;
};

}  // namespace talvick::test
