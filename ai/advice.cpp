/*
 * Estimates how much memory a model needs, compares that with the computer's main and GPU memory,
 * and words the result as a fit level with a reason. `estimate_model_fit` is the core: the
 * recommendation, its sentence and the JSON answer all go through it. Catalogue models bring their
 * size facts as constants, while installed ones get them from `model_size_from_info`, with
 * fallbacks where a fact is unknown. Everything is computed from the arguments and the constant
 * catalogue, so no state is kept between calls.
 */
#include "ai/advice.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/text.h"

namespace talvick::ai {

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

// Keep this ordered from smallest to largest: `suggest_local_model` searches from the back and
// falls back to the front. The 30B entry uses only 3.3 of its 30.5 billion parameters at a time,
// which is why it can suit machines that are too slow for the 14B one.
constexpr std::array<CatalogModel, 7> kCatalog{{
    {"qwen3:0.6b", "Qwen3 0.6B", 0.75, std::nullopt, 523'000'000, 114'688},
    {"qwen3:1.7b", "Qwen3 1.7B", 2.0, std::nullopt, 1'400'000'000, 114'688},
    {"qwen3:4b", "Qwen3 4B", 4.0, std::nullopt, 2'500'000'000, 147'456},
    {"qwen3:8b", "Qwen3 8B", 8.2, std::nullopt, 5'225'000'000, 147'456},
    {"qwen3:14b", "Qwen3 14B", 14.8, std::nullopt, 9'300'000'000, 163'840},
    {"qwen3:30b", "Qwen3 30B-A3B (mixture of experts)", 30.5, 3.3, 19'000'000'000, 98'304},
    {"qwen3:32b", "Qwen3 32B", 32.8, std::nullopt, 20'000'000'000, 262'144},
}};

// Divides by 2^30, so 16 GiB reads "16.0 GB" and a download of 5'225'000'000 bytes reads "4.9 GB".
std::string gb(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

// The usable GPU with the most memory (unknown counts as 0; of equal ones the later).
const monitor::GpuInfo* chosen_gpu(const monitor::HardwareInfo& hw) {
  // Points into `hw.gpus`, so it's valid only as long as `hw` is. Null means that the model would
  // run on the CPU alone.
  const monitor::GpuInfo* best = nullptr;
  for (const auto& gpu : hw.gpus) {
    if (!gpu.usable_for_ai) continue;
    if (!best || gpu.memory_bytes.value_or(0) >= best->memory_bytes.value_or(0)) best = &gpu;
  }
  return best;
}

// A plain unsigned subtraction would wrap to a huge amount of free memory on a small machine.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

ModelFit too_big_estimate(std::uint64_t need, std::uint64_t memory) {
  return {FitLevel::TooBig, need, fmt::format("Needs about {}, and this computer has {}.", gb(need), gb(memory)),
          "cpu"};
}

std::optional<std::uint64_t> info_count(const core::Json& info, const std::string& key) {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  // Counts may arrive as any JSON number type. Negative numbers and other types count as unknown,
  // and fractions are cut off.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  if (it->is_number_float() && it->get<double>() >= 0) return static_cast<std::uint64_t>(it->get<double>());
  return std::nullopt;
}

}  // namespace

std::string_view fit_level_name(FitLevel level) {
  switch (level) {
    case FitLevel::Good: return "good";
    case FitLevel::Tight: return "tight";
    case FitLevel::Slow: return "slow";
    case FitLevel::TooBig: return "tooBig";
  }
  // Reached only by a value outside the four levels.
  return "good";
}

std::span<const CatalogModel> model_catalog() { return kCatalog; }

FitInput catalog_fit_input(const CatalogModel& model) {
  // The download size stands in for the weights in memory. The share is 3.3 / 30.5, about 0.11,
  // for the 30B model and 1.0 for the others.
  return {model.download_bytes, model.kv_bytes_per_token,
          model.active_params_b ? *model.active_params_b / model.params_b : 1.0};
}

ModelFit estimate_model_fit(const monitor::HardwareInfo& hw, const FitInput& input) {
  const std::uint64_t memory = hw.memory_bytes;
  // Weights plus 2%, the context's key and value cache, and a flat 256 MiB. For qwen3:8b that is
  // 5'225'000'000 + 104'500'000 + 147'456 * 8192 + 268'435'456 = 6'805'895'008 bytes, shown as 6.3
  // GB.
  const std::uint64_t need = input.weight_bytes + input.weight_bytes / 50 +
                             input.kv_bytes_per_token * kContextTokens + 256 * kMiB;
  // Sets aside a fifth of the memory but at least 2 GiB: 16 GiB leaves 12.8, 8 GiB leaves 6, and 2
  // GiB leaves nothing, so every model is too big there.
  const std::uint64_t usable = saturating_sub(memory, std::max<std::uint64_t>(memory / 5, 2 * kGiB));
  // Pace on the CPU depends on the weights used per token, not on all of them. The 30B model has
  // about 1.9 GiB active and passes the 3 GiB limit below, while qwen3:8b has 4.9 GiB and doesn't.
  const double active = static_cast<double>(input.weight_bytes) * input.active_share;
  const monitor::GpuInfo* gpu = chosen_gpu(hw);
  if (!gpu) {
    // Size is judged before pace, because a model that doesn't fit can't run at any speed. Tight
    // must also come before Good, whose test would otherwise catch the models that take over half
    // the memory.
    if (need > usable) return too_big_estimate(need, memory);
    if (active <= static_cast<double>(3 * kGiB) && need > memory / 2)
      return {FitLevel::Tight, need,
              fmt::format("Runs on the CPU at a usable pace, but takes about {} of {}.", gb(need), gb(memory)),
              "cpu"};
    if (active <= static_cast<double>(3 * kGiB))
      return {FitLevel::Good, need,
              fmt::format("Small enough to answer at a usable pace on the CPU. Needs about {}.", gb(need)),
              "cpu"};
    return {FitLevel::Slow, need,
            fmt::format("Runs on the CPU (there's no GPU Ollama can use), so answers come slowly. "
                        "Needs about {}.",
                        gb(need)),
            "cpu"};
  }
  // Unknown memory counts as none, so on a separate GPU the whole model is then reckoned to the
  // CPU.
  const std::uint64_t gpu_memory = gpu->memory_bytes.value_or(0);
  if (gpu->kind == monitor::GpuKind::Unified) {
    // Without a reported limit the GPU is taken to reach two thirds of the memory, about 10.7 of
    // 16 GiB.
    const std::uint64_t limit = hw.gpu_memory_limit_bytes.value_or(memory / 3 * 2);
    if (usable < need) return too_big_estimate(need, memory);
    // The model fits in memory here but not in the GPU's part of it, so it's split and slow rather
    // than too big.
    if (limit < need)
      return {FitLevel::Slow, need,
              fmt::format("Needs about {}, more than the {} the GPU may use, so part of it runs on the "
                          "slower CPU.",
                          gb(need), gb(limit)),
              "split"};
    if (need > memory / 2)
      return {FitLevel::Tight, need,
              fmt::format("Runs on the GPU, but takes about {} of {}, leaving little room for your "
                          "other apps.",
                          gb(need), gb(memory)),
              "gpu"};
    return {FitLevel::Good, need,
            fmt::format("Runs on the GPU and takes about {} of {}.", gb(need), gb(memory)), "gpu"};
  }
  // Leaves 512 MiB of the GPU's memory out of the count, so a 12 GiB card offers 11.5.
  const std::uint64_t room = saturating_sub(gpu_memory, 512 * kMiB);
  if (need <= room)
    return {FitLevel::Good, need,
            fmt::format("Fits in the GPU's {} (needs about {}).", gb(gpu_memory), gb(need)), "gpu"};
  // Can't wrap, since `need` is above `room` here. Only this remainder has to fit in main memory.
  const std::uint64_t rest = need - room;
  if (usable < rest) return too_big_estimate(need, memory);
  // What counts is the active part of the remainder. The 30B model needs about 19.0 GiB, so a 12
  // GiB card leaves 7.5 to the CPU, of which about 0.8 is active: still good. The 32B model leaves
  // about 9.8, all active, and is slow.
  if (input.active_share * static_cast<double>(rest) > static_cast<double>(kGiB))
    return {FitLevel::Slow, need,
            fmt::format("Needs about {}, more than the GPU's {}, so the rest runs on the much slower CPU.",
                        gb(need), gb(gpu_memory)),
            "split"};
  return {FitLevel::Good, need,
          fmt::format("Mostly on the GPU's {}; a small part (about {}) runs on the CPU.", gb(gpu_memory),
                      gb(rest)),
          "split"};
}

const CatalogModel& suggest_local_model(const monitor::HardwareInfo& hw) {
  // The whole catalogue is tried for Good before any Tight model is considered, so a smaller good
  // one beats a larger tight one.
  for (FitLevel wanted : {FitLevel::Good, FitLevel::Tight})
    for (auto it = kCatalog.rbegin(); it != kCatalog.rend(); ++it)
      if (estimate_model_fit(hw, catalog_fit_input(*it)).fit == wanted) return *it;
  // Taken without regard to its fit, which may even be too big.
  return kCatalog.front();
}

std::string recommendation_reason(const monitor::HardwareInfo& hw, const CatalogModel& model) {
  std::string machine;
  // Uses the same choice as the estimate, so the sentence names the GPU that the fit was judged
  // on.
  const monitor::GpuInfo* gpu = chosen_gpu(hw);
  if (!gpu) machine = fmt::format("{} of memory and no GPU Ollama can use", gb(hw.memory_bytes));
  else if (gpu->kind == monitor::GpuKind::Unified) machine = fmt::format("{} of unified memory", gb(hw.memory_bytes));
  else machine = fmt::format("{} with {}", gpu->name, gb(gpu->memory_bytes.value_or(0)));
  // "Largest" holds only if `model` came from `suggest_local_model` for the same `hw`; this
  // function checks just the level.
  if (estimate_model_fit(hw, catalog_fit_input(model)).fit == FitLevel::Good)
    return fmt::format("The largest model that runs well with {}.", machine);
  return fmt::format("Nothing runs comfortably with {}; this is the best that still works.", machine);
}

ModelSize model_size_from_info(const core::Json& info) {
  ModelSize size;
  if (!info.is_object()) return size;
  size.parameter_count = info_count(info, "general.parameter_count");
  std::string arch;
  if (auto it = info.find("general.architecture"); it != info.end() && it->is_string())
    arch = it->get<std::string>();
  // Most keys carry the architecture as a prefix, such as "qwen3.block_count". Without one they
  // start with a dot, and normally just the parameter count and the license are found.
  const auto key = [&](std::string_view name) { return fmt::format("{}.{}", arch, name); };
  const auto blocks = info_count(info, key("block_count"));
  const auto heads = info_count(info, key("attention.head_count"));
  const auto heads_kv = info_count(info, key("attention.head_count_kv"));
  const auto key_length = info_count(info, key("attention.key_length"));
  const auto value_length = info_count(info, key("attention.value_length"));
  const auto embedding = info_count(info, key("embedding_length"));
  if (blocks && heads) {
    std::optional<std::uint64_t> k = key_length;
    // Without a stated key length the embedding is divided evenly among the heads, 256 / 4 = 64;
    // zero heads leave the size unknown.
    if (!k && embedding && *heads != 0) k = *embedding / *heads;
    if (k) {
      const std::uint64_t v = value_length.value_or(*k);
      // 36 blocks * 8 key/value heads * (128 + 128) * 2 gives 147'456, the catalogue's value for
      // qwen3:8b. Without a separate key/value count, all heads are counted.
      size.kv_bytes_per_token = *blocks * heads_kv.value_or(*heads) * (*k + v) * 2;
    }
  }
  const auto used = info_count(info, key("expert_used_count"));
  const auto experts = info_count(info, key("expert_count"));
  // Set only for models that use some of their experts, such as 8 of 128 = 0.0625. Left unset, the
  // advice takes the share as 1.0.
  if (used && experts && *experts != 0 && *used < *experts)
    size.active_share = static_cast<double>(*used) / static_cast<double>(*experts);
  if (auto it = info.find("general.license"); it != info.end() && it->is_string()) {
    std::string text = it->get<std::string>();
    // A blank license counts as none; any other is kept untrimmed.
    if (!core::trim(text).empty()) size.license = std::move(text);
  }
  return size;
}

core::OrderedJson estimate_to_json(const ModelFit& fit) {
  core::OrderedJson o = core::OrderedJson::object();
  o["fit"] = fit_level_name(fit.fit);
  o["needBytes"] = fit.need_bytes;
  o["reason"] = fit.reason;
  o["runsOn"] = fit.runs_on;
  return o;
}

core::OrderedJson model_advice_json(const monitor::HardwareInfo& hw,
                                    std::span<const InstalledForAdvice> installed, bool reachable) {
  const CatalogModel& recommended = suggest_local_model(hw);
  core::OrderedJson out = core::OrderedJson::object();
  out["hardware"] = monitor::hardware_to_json(hw);
  out["recommended"] = recommended.tag;
  out["recommendedReason"] = recommendation_reason(hw, recommended);
  core::OrderedJson catalog = core::OrderedJson::array();
  for (const auto& m : kCatalog) {
    core::OrderedJson e = core::OrderedJson::object();
    e["tag"] = m.tag;
    e["label"] = m.label;
    e["paramsB"] = m.params_b;
    e["activeParamsB"] = m.active_params_b ? core::OrderedJson(*m.active_params_b) : core::OrderedJson(nullptr);
    e["downloadBytes"] = m.download_bytes;
    e["kvBytesPerToken"] = m.kv_bytes_per_token;
    e["license"] = m.license;
    e["estimate"] = estimate_to_json(estimate_model_fit(hw, catalog_fit_input(m)));
    // Compares the full name exactly, so another tag or case of the same model doesn't count as
    // installed.
    e["installed"] = std::ranges::any_of(installed, [&](const auto& i) { return i.name == m.tag; });
    catalog.push_back(std::move(e));
  }
  out["catalog"] = std::move(catalog);
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& m : installed) {
    const ModelSize facts = m.facts.value_or(ModelSize{});
    FitInput input;
    input.weight_bytes = m.size;
    // Without details the cache is guessed from the file size: 8'000'000'000 bytes give 122'070
    // per token.
    input.kv_bytes_per_token = facts.kv_bytes_per_token.value_or(m.size / 65'536);
    // Adds 0.05 to the expert share, as experts aren't all of a model: 0.0625 becomes 0.1125. The
    // cap keeps it from passing the whole model.
    input.active_share = facts.active_share ? std::min(1.0, *facts.active_share + 0.05) : 1.0;
    std::string parameter_size = m.parameter_size;
    if (parameter_size.empty() && facts.parameter_count)
      parameter_size = fmt::format("{:.1f}B", static_cast<double>(*facts.parameter_count) / 1e9);
    bool permissive = false;
    if (facts.license) {
      // The whole text must be the identifier, apart from outer spaces and case: " MIT " passes,
      // "apache 2.0" and a full license text don't. The answer still carries the license as it was
      // given.
      std::string lowered(core::trim(*facts.license));
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      permissive = lowered == "mit" || lowered == "apache-2.0";
    }
    core::OrderedJson e = core::OrderedJson::object();
    e["name"] = m.name;
    e["parameterSize"] = parameter_size;
    e["quantization"] = m.quantization_level;
    e["size"] = m.size;
    e["license"] = facts.license ? core::OrderedJson(*facts.license) : core::OrderedJson(nullptr);
    e["permissive"] = permissive;
    e["estimate"] = estimate_to_json(estimate_model_fit(hw, input));
    list.push_back(std::move(e));
  }
  out["installed"] = std::move(list);
  out["ollamaReachable"] = reachable;
  out["contextTokens"] = kContextTokens;
  return out;
}

}  // namespace talvick::ai
