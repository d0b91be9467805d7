// The loopback AWS with its services' state model as a program of its own, for clients in other
// languages (tests/npm/aws_sdk_clients.test.mjs): it writes the run's CA to the file given, prints
// "port N", answers until its standard input closes, then has the independent verifier check every
// request's signature and exits 0 only when all were good.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/aws_peer.h"
#include "tests/support/aws_services.h"
#include "tests/support/test_ca.h"

using talvick::core::Json;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: talvick_aws_fake CA_FILE\n");
    return 2;
  }
  talvick::test::TestCa ca;
  talvick::test::AwsPeer peer(ca);
  talvick::test::AwsServices services;
  peer.add_user("AKIAIOSFODNN7EXAMPLE", {"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "123456789012",
                                         "arn:aws:iam::123456789012:user/ann", ""});
  const std::int64_t t = 1'800'000'000'000;
  services.logs["eu-west-1"]["/aws/lambda/checkout"] = {
      {t - 2000, "START RequestId: 1", "2026/12/27/[$LATEST]a1", std::string("e1")},
      {t - 1000, "ERROR TypeError: cannot read 'id' of undefined", "2026/12/27/[$LATEST]a1", std::string("e2")},
  };
  services.alarm_history["eu-west-1"] = {{"disk-full", t - 5000, "OK", "ALARM", "Threshold Crossed"}};
  services.alarms["eu-west-1"] = {{"disk-full", "ALARM", "Threshold Crossed", t - 5000}};
  services.instances["eu-west-1"] = {{"i-0abc", "running", "web"},
                                     {"i-0def", "stopped", "", "Client.UserInitiatedShutdown",
                                      "Client.UserInitiatedShutdown: User initiated shutdown", "ok", "ok", false}};
  services.databases["eu-west-1"] = {{"orders", "postgres", "storage-full"}};
  services.functions["eu-west-1"] = {{"checkout", "nodejs20.x", ""}, {"billing", "python3.12", "/custom/billing"}};
  services.ecs["eu-west-1"] = {{"prod", "web",
                                {{"arn:aws:ecs:eu-west-1:123456789012:task/prod/t1", "EssentialContainerExited",
                                  "Essential container in task exited", (t - 60'000) / 1000.0,
                                  Json::array({{{"name", "app"}, {"exitCode", 137}, {"reason", "OOMKilled"}}})}}}};
  services.ecr["eu-west-1"]["team/api"] = {{"sha256:" + std::string(64, 'a'), {"v1", "latest"}, (t - 86'400'000) / 1000.0},
                                           {"sha256:" + std::string(64, 'b'), {}, (t - 3'600'000) / 1000.0},
                                           {"sha256:" + std::string(64, 'c'), {"v2", "prod"}, (t - 60'000) / 1000.0}};
  services.ecr["eu-west-1"]["web"] = {};
  services.ecr_page = 1;
  services.attach(peer);
  std::ofstream(argv[1]) << ca.ca_pem();
  std::printf("port %u\n", static_cast<unsigned>(peer.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::string bad;
  if (!peer.all_signatures_good(&bad)) {
    std::fprintf(stderr, "a signature the verifier refused: %s\n", bad.c_str());
    return 1;
  }
  std::printf("requests %zu\n", peer.requests().size());
  return 0;
}
