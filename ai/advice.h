// Which local models this computer runs well: the fit estimate of a model on the hardware record,
// the built-in catalogue of seven models, the recommended one with the sentence that says why,
// and the size facts read from a model's details.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "monitor/hardware.h"

namespace talvick::ai {

enum class FitLevel { Good, Tight, Slow, TooBig };
// "good", "tight", "slow", "tooBig".
[[nodiscard]] std::string_view fit_level_name(FitLevel level);

struct ModelFit {
  FitLevel fit = FitLevel::Good;
  std::uint64_t need_bytes = 0;
  std::string reason;
  std::string runs_on;  // "cpu", "gpu" or "split"
  friend bool operator==(const ModelFit&, const ModelFit&) = default;
};

struct FitInput {
  std::uint64_t weight_bytes = 0;
  std::uint64_t kv_bytes_per_token = 0;
  double active_share = 1.0;
};

struct CatalogModel {
  std::string_view tag;
  std::string_view label;
  double params_b;
  std::optional<double> active_params_b;
  std::uint64_t download_bytes;
  std::uint64_t kv_bytes_per_token;
  std::string_view license = "apache-2.0";
};

// The seven catalogue models, smallest first.
[[nodiscard]] std::span<const CatalogModel> model_catalog();
[[nodiscard]] FitInput catalog_fit_input(const CatalogModel& model);

// The context size every estimate assumes, the one chats ask Ollama for.
inline constexpr std::uint64_t kContextTokens = 8192;

[[nodiscard]] ModelFit estimate_model_fit(const monitor::HardwareInfo& hw, const FitInput& input);
// The largest catalogue model whose fit is good, else the largest tight one, else the smallest.
[[nodiscard]] const CatalogModel& suggest_local_model(const monitor::HardwareInfo& hw);
[[nodiscard]] std::string recommendation_reason(const monitor::HardwareInfo& hw,
                                                const CatalogModel& model);

// Size facts of an Ollama "model_info" map; each may be unknown.
struct ModelSize {
  std::optional<std::uint64_t> parameter_count;
  std::optional<std::uint64_t> kv_bytes_per_token;
  std::optional<double> active_share;
  std::optional<std::string> license;
};
[[nodiscard]] ModelSize model_size_from_info(const core::Json& model_info);

[[nodiscard]] core::OrderedJson estimate_to_json(const ModelFit& fit);

// One installed model for the advice: the list entry's facts and what its details said.
struct InstalledForAdvice {
  std::string name;
  std::string parameter_size;      // from the model list; may be empty
  std::string quantization_level;  // from the model list
  std::uint64_t size = 0;
  std::optional<ModelSize> facts;  // none: the details couldn't be read
};

// The whole ModelAdvice answer; `installed` empty and `reachable` false without Ollama.
[[nodiscard]] core::OrderedJson model_advice_json(const monitor::HardwareInfo& hw,
                                                  std::span<const InstalledForAdvice> installed,
                                                  bool reachable);

}  // namespace talvick::ai
