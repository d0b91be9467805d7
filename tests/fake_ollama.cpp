// A stand-in for the "ollama" program, copied into a test PATH folder as "ollama". "serve" listens
// on OLLAMA_HOST (127.0.0.1:11434 without it) with the loopback stand-in for Ollama's API, writes
// its Ollama variables and working folder to standard output, starts one "runner" child and ends
// on SIGTERM, taking the runner with it. With FAKE_OLLAMA_IGNORE_TERM=1 it ignores SIGTERM;
// FAKE_OLLAMA_PULL_PAUSE_MS sets the pause between the pieces of a download's stream, and
// FAKE_OLLAMA_LOADED=qwen3:0.6b starts with that model in memory; FAKE_OLLAMA_CHAT_PIECES=N
// answers every chat with the benchmark's stream of N pieces. FAKE_OLLAMA_CHAT is the content
// of every chat answer, FAKE_OLLAMA_ANSWER_DELAY_MS the wait before a one-shot chat is answered; with
// FAKE_OLLAMA_REQUESTS it keeps that file holding every request so far (one JSON line each:
// method, target, body). FAKE_OLLAMA_CHAT_SCRIPT names a file with a JSON array of the texts the
// next one-shot chats answer in turn (null answers that chat with a failure).
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/fake_ollama.h"

extern char** environ;

namespace {

int runner() {
  // Not a holder of the server's socket.
  ::close_range(3, ~0U, 0);
  // Gone with its server, also with a server that ignores SIGTERM (whose runner inherits that)
  // and was killed: nothing of a test outlives it.
  ::signal(SIGTERM, SIG_DFL);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 0;
  for (;;) ::pause();
}

// Rewrites the file with the requests so far, five times a second, for as long as the program runs.
void keep_request_log(const talvick::test::FakeOllama& fake, std::string path) {
  std::thread([&fake, path = std::move(path)] {
    std::size_t written = static_cast<std::size_t>(-1);
    for (;;) {
      const auto requests = fake.requests();
      if (requests.size() != written) {
        const std::string part = path + ".part";
        {
          std::ofstream out(part, std::ios::trunc);
          for (const auto& r : requests)
            out << nlohmann::json({{"method", r.method}, {"target", r.target}, {"body", r.body}}).dump()
                << "\n";
        }
        std::error_code ec;
        std::filesystem::rename(part, path, ec);
        written = requests.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }).detach();
}

int serve(const char* self) {
  std::string host = std::getenv("OLLAMA_HOST") ? std::getenv("OLLAMA_HOST") : "";
  if (auto at = host.find("://"); at != std::string::npos) host = host.substr(at + 3);
  std::string address = "127.0.0.1";
  unsigned short port = 11434;
  if (!host.empty()) {
    const auto colon = host.rfind(':');
    address = host.substr(0, colon);
    if (colon != std::string::npos) port = static_cast<unsigned short>(std::stoi(host.substr(colon + 1)));
    if (address.empty() || address == "localhost") address = "127.0.0.1";
    if (address.front() == '[') address = address.substr(1, address.size() - 2);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  const bool ignore = std::getenv("FAKE_OLLAMA_IGNORE_TERM") != nullptr;
  if (ignore) ::signal(SIGTERM, SIG_IGN);
  else ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  talvick::test::FakeOllama fake(address, port);
  talvick::test::FakeOllama::Model model;
  model.name = "qwen3:0.6b";
  model.size = 523'000'000;
  model.parameter_size = "751.63M";
  fake.add_model(model);
  fake.pull_pause = std::chrono::milliseconds(150);
  fake.pull_steps = 10;
  // A window test slows the download down so that its progress can be watched, and starts with
  // the model in memory.
  if (const char* ms = std::getenv("FAKE_OLLAMA_PULL_PAUSE_MS")) fake.pull_pause = std::chrono::milliseconds(std::atoi(ms));
  if (const char* name = std::getenv("FAKE_OLLAMA_LOADED"); name && model.name == name) fake.load(model.name, model.size, 0);
  // The benchmark's stream, made once: that many " token" lines and the last one, the bytes
  // bench/ollama_bench.cpp reads from its own stand-in.
  if (const char* n = std::getenv("FAKE_OLLAMA_CHAT_PIECES")) {
    talvick::test::HttpReply reply;
    for (int i = 0, pieces = std::max(1, std::atoi(n)); i < pieces; ++i)
      reply.body += nlohmann::json({{"model", "m"},
                                    {"created_at", "2025-05-01T10:00:00.000000Z"},
                                    {"message", {{"role", "assistant"}, {"content", " token"}}},
                                    {"done", false}})
                        .dump() +
                    "\n";
    reply.body += "{\"done\":true,\"eval_count\":" + std::string(n) + "}\n";
    reply.no_length = true;
    fake.override_path("/api/chat", reply);
  }

  if (const char* chat = std::getenv("FAKE_OLLAMA_CHAT")) fake.chat_pieces = {chat};
  // The answers of the next one-shot chats, in turn: a JSON array of texts, null for a failure.
  if (const char* path = std::getenv("FAKE_OLLAMA_CHAT_SCRIPT")) {
    std::ifstream in(path);
    for (const auto& entry : nlohmann::json::parse(in, nullptr, false))
      fake.chat_script.push_back(entry.is_string() ? std::optional<std::string>(entry.get<std::string>()) : std::nullopt);
  }
  // A window test has a chat answered late, so that later requests wait their turn.
  if (const char* ms = std::getenv("FAKE_OLLAMA_ANSWER_DELAY_MS")) fake.answer_delay = std::chrono::milliseconds(std::atoi(ms));
  if (const char* log = std::getenv("FAKE_OLLAMA_REQUESTS")) keep_request_log(fake, log);

  std::cout << "fake ollama: listening on " << address << ":" << fake.server().port() << "\n";
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("OLLAMA_") || entry.starts_with("CUDA_VISIBLE_DEVICES="))
      std::cout << "env " << entry << "\n";
  }
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd)) std::cout << "cwd " << cwd << "\n";
  std::cout.flush();

  pid_t child = 0;
  char arg0[] = "ollama";
  char arg1[] = "runner";
  char* argv[] = {arg0, arg1, nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  ::posix_spawn(&child, self, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (ignore) {
    for (;;) ::pause();
  }
  int signal = 0;
  ::sigwait(&set, &signal);
  if (child > 0) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
  std::cout << "fake ollama: ended\n";
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    return serve(self);
  }
  if (argc >= 2 && std::strcmp(argv[1], "runner") == 0) return runner();
  std::cerr << "usage: ollama serve\n";
  return 2;
}
