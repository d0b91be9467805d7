// Talvick's MCP client as a program for the MCP conformance suite's client mode, which starts it
// with its scenario server's address as the last argument and the scenario's name in
// MCP_CONFORMANCE_SCENARIO (MCP_CONFORMANCE_CONTEXT: a JSON object with a pre-registered client,
// where there is one).
//
//   talvick_mcp_conformance_client <server address>
//
// It does what a pipeline's MCP step does with a remote server, on a pipelines database and a
// keychain of its own: lists the tools and calls the first, after a browser sign-in when the
// server asks for one. The "browser" follows the sign-in page's redirects as one would. It prints
// what it did, and ends 0 once the call was answered, 1 otherwise.
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "core/runtime.h"
#include "pipelines/mcp/manager.h"
#include "pipelines/mcp/review.h"
#include "pipelines/mcp/signin.h"
#include "pipelines/store/store.h"
#include "platform/fake/memory_secret_store.h"

using namespace talvick;
using namespace talvick::pipelines;
using namespace std::chrono_literals;

namespace {

// A browser that loads the sign-in page and follows where it sends it (the loopback redirect).
void open_like_a_browser(std::string url) {
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) std::cerr << "browser: " << curl_easy_strerror(code) << "\n";
  curl_easy_cleanup(curl);
}

std::optional<std::string> context_client_id() {
  const char* text = std::getenv("MCP_CONFORMANCE_CONTEXT");
  if (!text) return std::nullopt;
  auto parsed = core::parse_json<core::Json>(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("client_id") || !(*parsed)["client_id"].is_string())
    return std::nullopt;
  return (*parsed)["client_id"].get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: talvick_mcp_conformance_client <server address>\n";
    return 2;
  }
  const std::string url = argv[argc - 1];
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string folder_template = (std::filesystem::temp_directory_path() / "talvick-mcp-client-XXXXXX").string();
  if (!::mkdtemp(folder_template.data())) return 2;
  const std::filesystem::path folder = folder_template;

  int status = 1;
  {
    core::Runtime runtime(2, 2);
    auto opened = store::open_pipelines_database(folder / "pipelines.db");
    if (!opened) {
      std::cerr << "database: " << opened.error().message << "\n";
      return 2;
    }
    auto store = store::make_shared_store(store::PipelinesStore::open(std::move(*opened), std::nullopt));
    auto secrets = std::make_shared<platform::fake::MemorySecretStore>();
    auto manager = std::make_shared<mcp::McpManager>(
        runtime.executor(), store, secrets,
        mcp::McpLimits{.handshake = 20s, .discover = 5s, .call = 20s, .sign_in_wait = 20s});
    manager->set_blocking_runner([&runtime](std::function<void()> work) { runtime.spawn_blocking(std::move(work)); });
    manager->set_browser([](std::string_view page) -> core::Status {
      std::thread(open_like_a_browser, std::string(page)).detach();
      return {};
    });

    mcp::Server server{"conformance", "Conformance", mcp::RemoteTransport{url, mcp::AuthNone{}}, std::nullopt, 1, 1};
    server.approved = mcp::mcp_run_hash(server.transport);
    if (!mcp::save_mcp_server(*store, server, 1)) return 2;

    auto tools = runtime.block_on(manager->list_tools("conformance", 1));
    if (!tools && tools.error().message.find("wants you to sign in") != std::string::npos) {
      std::cout << "signing in\n";
      auto signed_in = runtime.block_on(mcp::mcp_oauth_sign_in(*manager, "conformance", context_client_id(), manager->now_ms()));
      if (!signed_in) std::cout << "sign-in failed: " << signed_in.error() << "\n";
      else tools = runtime.block_on(manager->list_tools("conformance", 1));
    }
    if (!tools) {
      std::cout << "listing failed: " << tools.error().message << "\n";
    } else {
      std::cout << "tools: " << tools->size() << "\n";
      if (tools->empty()) {
        status = 0;
      } else {
        const auto& tool = tools->front();
        // Numbers for a tool that adds them; other tools take no arguments here.
        core::Json arguments = core::Json::object();
        if (tool.name == "add_numbers") arguments = core::Json{{"a", 5}, {"b", 3}};
        auto answered = runtime.block_on(manager->call_tool_json("conformance", tool.name, arguments));
        if (answered) {
          std::cout << "called " << tool.name << ": " << answered->dump() << "\n";
          status = 0;
        } else {
          std::cout << "call failed: " << answered.error().message << "\n";
        }
      }
    }
    runtime.block_on(manager->close_all());
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  curl_global_cleanup();
  return status;
}
