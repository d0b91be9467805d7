// A stand-in for Ollama on loopback that speaks its HTTP API as Ollama answers it: version, tags,
// show, ps, chat and generate (one-shot and streamed NDJSON), pull with streamed progress, and
// unload through keep_alive 0. Tests change its models and can override any path's answer to
// misbehave (an error with or without {"error"}, a slow head, a stall, a cut stream). Every
// request is recorded by the server underneath.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopback_http.h"

namespace talvick::test {

// Plays a model server from memory. Each request is matched on its exact target: an override set
// by a test wins, then the body is parsed and one private handler builds the whole reply. The
// handlers share two tables, the installed models and the loaded ones: a pull adds to the first,
// chat and generate change the second, and tags, show and ps report them. Streams are built
// complete as text, and pacing is only set as fields on the reply. The public settings are read
// without a lock on the test's side, so set them before sending the request that uses them.
class FakeOllama {
 public:
  // One installed model. The defaults let a test, or a pull, give only a name and size; the
  // template, model_info, capabilities and license appear in the show answer alone.
  struct Model {
    std::string name;
    std::uint64_t size = 0;
    std::string family = "qwen3";
    std::string parameter_size = "8.2B";
    std::string quantization = "Q4_K_M";
    std::vector<std::string> capabilities{"completion"};
    std::string template_text = "{{ .Prompt }}";
    nlohmann::json model_info = nlohmann::json::object();
    std::optional<std::string> license;
  };

  // Pieces of the streamed chat answer (one NDJSON line each, then the "done" line).
  std::vector<std::string> chat_pieces{"Hello", " there", "."};
  // The message texts of the next one-shot chats, in turn, before `chat_pieces` answer; an empty
  // entry answers that chat with HTTP 500 {"error": "scripted failure"}.
  std::deque<std::optional<std::string>> chat_script;
  // How many progress lines a pull sends between its first and last steps, and the pause after
  // each piece of its stream.
  int pull_steps = 4;
  // Zero leaves the reply's piece and pause fields untouched.
  std::chrono::milliseconds pull_pause{0};
  std::chrono::milliseconds chat_pause{0};
  // How long a chat that asked for one answer (no stream) waits before it is answered.
  std::chrono::milliseconds answer_delay{0};

  // The handler captures this, so the object must stay where it was built for as long as the
  // server runs.
  FakeOllama() : server_([this](const HttpExchange& e) { return answer(e); }) {}
  FakeOllama(const std::string& address, unsigned short port)
      : server_([this](const HttpExchange& e) { return answer(e); }, address, port) {}

  [[nodiscard]] LoopbackHttpServer& server() { return server_; }
  [[nodiscard]] std::string base() const { return server_.origin(); }
  [[nodiscard]] std::vector<HttpExchange> requests() const { return server_.requests(); }
  // The recorded requests to one path, bodies parsed.
  [[nodiscard]] std::vector<nlohmann::json> bodies(const std::string& path) const {
    // An empty body gives a null entry, so the result keeps one entry per matching request. Unlike
    // the handler, this parse throws on invalid JSON.
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.requests())
      if (r.target == path) out.push_back(r.body.empty() ? nlohmann::json() : nlohmann::json::parse(r.body));
    return out;
  }

  void add_model(Model model) {
    std::lock_guard guard(mutex_);
    // Names are not checked for duplicates: tags would list both entries, while find returns the
    // one added first.
    models_.push_back(std::move(model));
  }
  void load(const std::string& name, std::uint64_t size, std::uint64_t vram) {
    std::lock_guard guard(mutex_);
    // The name need not be installed; ps then lists it without details. Loading the same name
    // again replaces its sizes.
    loaded_[name] = {size, vram};
  }
  [[nodiscard]] std::vector<std::string> loaded() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> names;
    // Names come in sorted order, from the map, whereas installed() keeps the order in which
    // models were added.
    for (const auto& [n, _] : loaded_) names.push_back(n);
    return names;
  }
  [[nodiscard]] std::vector<std::string> installed() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> names;
    for (const auto& m : models_) names.push_back(m.name);
    return names;
  }
  // The answer of every request to `path` from now on, until cleared.
  void override_path(const std::string& path, HttpReply reply) {
    std::lock_guard guard(mutex_);
    // An overridden path skips its handler, so its side effects are skipped too: an overridden
    // /api/pull installs nothing.
    overrides_[path] = std::move(reply);
  }
  void clear_override(const std::string& path) {
    std::lock_guard guard(mutex_);
    overrides_.erase(path);
  }

  static HttpReply json_reply(const nlohmann::json& body, unsigned status = 200) {
    HttpReply r;
    r.status = status;
    r.body = body.dump();
    return r;
  }

 private:
  HttpReply answer(const HttpExchange& e) {
    // Held until the reply is built, so the helpers below take no lock themselves. Calling
    // loaded() or installed() from a handler would lock the same non-recursive mutex twice.
    std::lock_guard guard(mutex_);
    // Returned as a copy, so the override answers again next time. It comes before parsing, so it
    // also answers requests whose body is not JSON.
    if (auto it = overrides_.find(e.target); it != overrides_.end()) return it->second;
    // Starts as an object because value() below needs one, even for a request without a body.
    nlohmann::json body = nlohmann::json::object();
    if (!e.body.empty()) {
      // With exceptions off, bad JSON comes back as a discarded value, which becomes the 400.
      body = nlohmann::json::parse(e.body, nullptr, false);
      if (body.is_discarded()) return json_reply({{"error", "invalid JSON"}}, 400);
    }
    if (e.target == "/api/version") return json_reply({{"version", "0.9.6"}});
    if (e.target == "/api/tags") return tags();
    if (e.target == "/api/ps") return ps();
    const std::string model = body.value("model", "");
    if (e.target == "/api/show") {
      const Model* m = find(model);
      if (!m) return json_reply({{"error", "model '" + model + "' not found"}}, 404);
      nlohmann::json out = {{"modelfile", "FROM " + m->name},
                            {"parameters", ""},
                            {"template", m->template_text},
                            {"details", details(*m)},
                            {"model_info", m->model_info},
                            {"capabilities", m->capabilities},
                            {"modified_at", "2025-05-01T10:00:00.000000Z"}};
      if (m->license) out["license"] = *m->license;
      return json_reply(out);
    }
    if (e.target == "/api/chat") return chat(body);
    if (e.target == "/api/generate") return generate(body);
    if (e.target == "/api/pull") return pull(body);
    return json_reply({{"error", "404 page not found"}}, 404);
  }

  // The pointer is into models_, so use it only under the lock and before anything is added, since
  // growth may move the elements.
  const Model* find(const std::string& name) const {
    for (const auto& m : models_)
      if (m.name == name) return &m;
    return nullptr;
  }
  static nlohmann::json details(const Model& m) {
    return {{"parent_model", ""},
            {"format", "gguf"},
            {"family", m.family},
            {"families", {m.family}},
            {"parameter_size", m.parameter_size},
            {"quantization_level", m.quantization}};
  }
  HttpReply tags() const {
    // An explicit array, so that with no models the answer holds [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : models_)
      list.push_back({{"name", m.name},
                      {"model", m.name},
                      {"modified_at", "2025-05-01T10:00:00.000000Z"},
                      {"size", m.size},
                      {"digest", "sha256:" + std::string(64, 'a')},
                      {"details", details(m)}});
    return json_reply({{"models", list}});
  }
  HttpReply ps() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, sizes] : loaded_) {
      nlohmann::json entry = {{"name", name},
                              {"model", name},
                              {"size", sizes.first},
                              {"digest", "sha256:" + std::string(64, 'b')},
                              {"expires_at", "2030-01-01T00:05:00Z"},
                              {"size_vram", sizes.second},
                              {"context_length", 8192}};
      if (const Model* m = find(name)) entry["details"] = details(*m);
      list.push_back(std::move(entry));
    }
    return json_reply({{"models", list}});
  }
  HttpReply not_found(const std::string& model) const {
    return json_reply({{"error", "model \"" + model + "\" not found, try pulling it first"}}, 404);
  }
  static std::string now() { return "2025-05-01T10:00:00.000000Z"; }
  HttpReply chat(const nlohmann::json& body) {
    const std::string model = body.value("model", "");
    // Checked before the script is touched, so a chat with an unknown model uses up no entry.
    if (!find(model)) return not_found(model);
    // Happens before the script is read, so a chat that then fails as scripted still leaves the
    // model loaded. It also overwrites sizes given through load(), setting the vram figure to 0.
    loaded_[model] = {find(model)->size, 0};
    std::string text;
    for (const auto& p : chat_pieces) text += p;
    // A request that doesn't mention stream gets the streamed form.
    const bool stream = body.value("stream", true);
    if (!stream && !chat_script.empty()) {
      auto next = std::move(chat_script.front());
      chat_script.pop_front();
      // Only an entry without a value fails; an entry holding an empty string is a normal answer
      // with empty content. This return comes before answer_delay is applied.
      if (!next) return json_reply({{"error", "scripted failure"}}, 500);
      text = std::move(*next);
    }
    if (!stream) {
      HttpReply r = json_reply({{"model", model},
                         {"created_at", now()},
                         {"message", {{"role", "assistant"}, {"content", text}}},
                         {"done_reason", "stop"},
                         {"done", true},
                         {"total_duration", 1000},
                         {"prompt_eval_count", 12},
                         {"eval_count", 7}});
      r.delay = answer_delay;
      return r;
    }
    HttpReply r;
    r.content_type = "application/x-ndjson";
    for (const auto& p : chat_pieces)
      r.body += nlohmann::json({{"model", model},
                                {"created_at", now()},
                                {"message", {{"role", "assistant"}, {"content", p}}},
                                {"done", false}})
                    .dump() +
                "\n";
    r.body += nlohmann::json({{"model", model},
                              {"created_at", now()},
                              {"message", {{"role", "assistant"}, {"content", ""}}},
                              {"done_reason", "stop"},
                              {"done", true},
                              {"prompt_eval_count", 12},
                              {"eval_count", 7}})
                  .dump() +
              "\n";
    r.no_length = true;
    if (chat_pause.count() > 0) {
      // Shorter than any line of this stream, whose created_at field alone takes 42 bytes, so
      // lines get split across pieces and a client has to join them.
      r.piece = 40;
      r.pause = chat_pause;
    }
    return r;
  }
  HttpReply generate(const nlohmann::json& body) {
    const std::string model = body.value("model", "");
    if (!find(model)) return not_found(model);
    const nlohmann::json keep = body.value("keep_alive", nlohmann::json());
    // Only a numeric zero unloads: 0 and 0.0 do, while "0" as a string, -1 or a missing keep_alive
    // loads the model.
    const bool unload = keep.is_number() && keep.get<double>() == 0;
    if (unload) loaded_.erase(model);
    else loaded_[model] = {find(model)->size, 0};
    return json_reply({{"model", model},
                       {"created_at", now()},
                       {"response", ""},
                       {"done", true},
                       {"done_reason", unload ? "unload" : "load"}});
  }
  HttpReply pull(const nlohmann::json& body) {
    // Ollama still takes the older "name" for the model, which some clients send.
    const std::string model = body.value("model", body.value("name", ""));
    HttpReply r;
    r.content_type = "application/x-ndjson";
    r.no_length = true;
    // Any name containing "missing" fails, as does an empty one. The error arrives as the second
    // line of the stream with the reply's status left at its default, and nothing is installed.
    if (model.empty() || model.find("missing") != std::string::npos) {
      r.body = nlohmann::json({{"status", "pulling manifest"}}).dump() + "\n" +
               nlohmann::json({{"error", "pull model manifest: file does not exist"}}).dump() + "\n";
      return r;
    }
    const std::uint64_t total = 2'000'000;
    // The status text drops the 7 characters of "sha256:" and shows the next 12.
    std::string digest = "sha256:" + std::string(64, 'c');
    r.body = nlohmann::json({{"status", "pulling manifest"}}).dump() + "\n";
    // Both ends are included: 4 steps give five lines, with 0, 500000, 1000000, 1500000 and
    // 2000000 completed. Multiplying before dividing keeps the integer result from falling to 0.
    // As the divisor, pull_steps must be at least 1.
    for (int i = 0; i <= pull_steps; ++i)
      r.body += nlohmann::json({{"status", "pulling " + digest.substr(7, 12)},
                                {"digest", digest},
                                {"total", total},
                                {"completed", total * static_cast<std::uint64_t>(i) /
                                                  static_cast<std::uint64_t>(pull_steps)}})
                    .dump() +
                "\n";
    r.body += nlohmann::json({{"status", "verifying sha256 digest"}}).dump() + "\n";
    r.body += nlohmann::json({{"status", "writing manifest"}}).dump() + "\n";
    r.body += nlohmann::json({{"status", "success"}}).dump() + "\n";
    if (pull_pause.count() > 0) {
      // The added 1 rounds up, so there are at most pull_steps + 4 pieces: with 4 steps, a
      // 1000-byte body gives 1000 / 8 + 1 = 126 bytes each, or 8 pieces.
      r.piece = r.body.size() / static_cast<std::size_t>(pull_steps + 4) + 1;
      r.pause = pull_pause;
    }
    // The model is installed while the reply is being built, so installed() can show it before the
    // client has read "success". Pulling an existing name keeps its entry unchanged.
    if (!find(model)) {
      Model m;
      m.name = model;
      m.size = total;
      models_.push_back(std::move(m));
    }
    return r;
  }

  // Guards the three containers below; mutable so that const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Model> models_;
  // By model name: total size first, then the part reported as size_vram.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> loaded_;
  std::map<std::string, HttpReply> overrides_;
  LoopbackHttpServer server_;  // last: it stops before the state it answers from goes
};

}  // namespace talvick::test
