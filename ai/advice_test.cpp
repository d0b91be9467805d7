/*
 * Tests the model advice on made-up machines, without Ollama or real hardware. The small builders
 * describe a computer, and the tests go from the recommendation and its sentence to single fit
 * estimates, the size facts read from model details and finally the whole JSON answer. The
 * expected results depend on the catalogue's sizes and on the thresholds in the estimate, so
 * changing either can move a recommendation here.
 */
#include "ai/advice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvick::ai {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

// Leaves the GPU memory limit unset, so a unified machine built with this gets the two-thirds
// fallback.
monitor::HardwareInfo machine(std::uint64_t memory, std::vector<monitor::GpuInfo> gpus = {}) {
  monitor::HardwareInfo hw;
  hw.os = "linux";
  hw.arch = "x86_64";
  hw.cpu_name = "Test CPU";
  hw.logical_cores = 8;
  hw.memory_bytes = memory;
  hw.gpus = std::move(gpus);
  return hw;
}

monitor::GpuInfo nvidia(std::uint64_t vram) {
  return {"NVIDIA GeForce RTX 4070", monitor::GpuVendor::Nvidia, monitor::GpuKind::Discrete, vram,
          std::nullopt, true};
}

TEST(ModelAdvice, RecommendsByHardware) {
  struct Case {
    std::string name;
    monitor::HardwareInfo hw;
    std::string_view tag;
    std::string reason;
  };
  monitor::GpuInfo amd{"AMD Radeon RX 7800 XT", monitor::GpuVendor::Amd, monitor::GpuKind::Discrete,
                       16 * kGiB, std::nullopt, true};
  // Differs from `amd` only in the flag, so its case shows that an unusable GPU is ignored,
  // whatever its memory.
  monitor::GpuInfo amd_no_kfd = amd;
  amd_no_kfd.usable_for_ai = false;
  monitor::GpuInfo intel{"Intel UHD Graphics 770", monitor::GpuVendor::Intel, monitor::GpuKind::Integrated,
                         std::nullopt, std::nullopt, false};
  // With 8 GB, qwen3:4b needs about 3.7 GiB, just under half, and is still good. With 2 GB the
  // reserve takes everything, so the smallest model is the fallback. With 16 GB on the AMD card,
  // the 30B model leaves about 3.5 GiB to the CPU, but only some 0.4 of it is active; the 32B one
  // leaves 5.7, all active, and is too slow.
  const Case cases[] = {
      {"cpu 16 GB", machine(16 * kGiB), "qwen3:4b",
       "The largest model that runs well with 16.0 GB of memory and no GPU Ollama can use."},
      {"cpu 8 GB", machine(8 * kGiB), "qwen3:4b",
       "The largest model that runs well with 8.0 GB of memory and no GPU Ollama can use."},
      {"cpu 2 GB", machine(2 * kGiB), "qwen3:0.6b",
       "Nothing runs comfortably with 2.0 GB of memory and no GPU Ollama can use; this is the best that still works."},
      {"nvidia 12 GB", machine(32 * kGiB, {nvidia(12 * kGiB)}), "qwen3:30b",
       "The largest model that runs well with NVIDIA GeForce RTX 4070 with 12.0 GB."},
      {"amd 16 GB", machine(32 * kGiB, {amd}), "qwen3:30b",
       "The largest model that runs well with AMD Radeon RX 7800 XT with 16.0 GB."},
      {"amd without its driver", machine(8 * kGiB, {amd_no_kfd}), "qwen3:4b",
       "The largest model that runs well with 8.0 GB of memory and no GPU Ollama can use."},
      {"intel only", machine(8 * kGiB, {intel}), "qwen3:4b",
       "The largest model that runs well with 8.0 GB of memory and no GPU Ollama can use."},
  };
  for (const auto& c : cases) {
    const CatalogModel& m = suggest_local_model(c.hw);
    EXPECT_EQ(m.tag, c.tag) << c.name;
    // The sentence is built for the model just suggested, since its claim to be the largest is
    // true only of that one.
    EXPECT_EQ(recommendation_reason(c.hw, m), c.reason) << c.name;
  }
}

TEST(ModelAdvice, FitRules) {
  const auto hw = machine(16 * kGiB);
  // Needs about 21.2 GiB, while a 16 GiB machine has 12.8 to give.
  auto fit = estimate_model_fit(hw, {20'000'000'000, 262'144, 1.0});
  EXPECT_EQ(fit.fit, FitLevel::TooBig);
  EXPECT_EQ(fit.runs_on, "cpu");
  EXPECT_THAT(fit.reason, testing::MatchesRegex("Needs about [0-9.]+ GB, and this computer has 16.0 GB\\."));
  // Fits easily with about 6.3 GiB, but all 4.9 GiB of its weights are active, above the 3 GiB the
  // CPU handles at a usable pace.
  fit = estimate_model_fit(hw, {5'225'000'000, 147'456, 1.0});
  EXPECT_EQ(fit.fit, FitLevel::Slow);
  // The terms are spelled out: weights, 2% of them, the cache for 8192 tokens and 256 MiB.
  EXPECT_EQ(fit.need_bytes, 5'225'000'000u + 104'500'000u + 147'456u * 8192 + 268'435'456u);
  const auto gpu = machine(32 * kGiB, {nvidia(8 * kGiB)});
  // About 3.7 GiB against the 7.5 the card offers, so nothing is left for the CPU.
  EXPECT_EQ(estimate_model_fit(gpu, {2'500'000'000, 147'456, 1.0}).runs_on, "gpu");
  // Needs about 10.3 GiB, which leaves 2.8 to the CPU. That is over the 1 GiB allowed, and the
  // main memory has plenty of room, so it's slow and not too big.
  fit = estimate_model_fit(gpu, {9'300'000'000, 163'840, 1.0});
  EXPECT_EQ(fit.fit, FitLevel::Slow);
  EXPECT_EQ(fit.runs_on, "split");
  // The GPU has no memory figure of its own, and the unified branch doesn't need one.
  monitor::GpuInfo unified{"Apple M2", monitor::GpuVendor::Apple, monitor::GpuKind::Unified, std::nullopt,
                           10, true};
  auto mac = machine(16 * kGiB, {unified});
  mac.unified_memory = true;
  // About 6.3 GiB is under both the GPU's 10.7 and half of the memory, 8, so it's good and not
  // tight.
  fit = estimate_model_fit(mac, {5'225'000'000, 147'456, 1.0});
  EXPECT_EQ(fit.fit, FitLevel::Good);
  EXPECT_THAT(fit.reason, testing::StartsWith("Runs on the GPU and takes about "));
}

TEST(ModelAdvice, SizeFactsFromModelInfo) {
  // Has no value length, so the key length of 128 must serve for both.
  const core::Json info = {{"general.architecture", "qwen3"},
                           {"general.parameter_count", 8'190'735'360ull},
                           {"general.license", " Apache-2.0 "},
                           {"qwen3.block_count", 36},
                           {"qwen3.attention.head_count", 32},
                           {"qwen3.attention.head_count_kv", 8},
                           {"qwen3.attention.key_length", 128},
                           {"qwen3.expert_count", 128},
                           {"qwen3.expert_used_count", 8}};
  const ModelSize size = model_size_from_info(info);
  EXPECT_EQ(size.parameter_count, 8'190'735'360u);
  EXPECT_EQ(size.kv_bytes_per_token, 36u * 8 * (128 + 128) * 2);
  EXPECT_DOUBLE_EQ(size.active_share.value(), 8.0 / 128);
  // Kept with its spaces; trimming happens only when the advice judges the license.
  EXPECT_EQ(size.license, " Apache-2.0 ");
  // Has neither a key length nor a key/value head count: 256 / 4 gives 64 for keys and values, and
  // all 4 heads are counted. The blank license must come out as none.
  const core::Json from_embedding = {{"general.architecture", "llama"},
                                     {"llama.block_count", 2},
                                     {"llama.attention.head_count", 4},
                                     {"llama.embedding_length", 256},
                                     {"general.license", "  "}};
  const ModelSize small = model_size_from_info(from_embedding);
  EXPECT_EQ(small.kv_bytes_per_token, 2u * 4 * (64 + 64) * 2);
  EXPECT_FALSE(small.license);
  EXPECT_FALSE(small.active_share);
  EXPECT_FALSE(model_size_from_info(core::Json::object()).kv_bytes_per_token);
}

TEST(ModelAdvice, AdviceAnswer) {
  const auto hw = machine(16 * kGiB);
  // Its name equals a catalogue tag, and its empty parameter size has to be filled from the count,
  // 8'190'735'360 becoming "8.2B".
  InstalledForAdvice exact{"qwen3:8b", "", "Q4_K_M", 5'225'000'000,
                           ModelSize{8'190'735'360ull, std::nullopt, std::nullopt, std::string(" MIT ")}};
  // Has no facts at all, so the estimate runs on the fallbacks and the license is null.
  InstalledForAdvice other{"Qwen3:8b-q8", "8.2B", "Q8_0", 8'000'000'000, std::nullopt};
  // A near miss: without the hyphen the license isn't recognized as permissive.
  InstalledForAdvice spaced{"m", "1B", "", 1'000'000, ModelSize{std::nullopt, std::nullopt, std::nullopt, std::string("apache 2.0")}};
  const std::vector<InstalledForAdvice> installed{exact, other, spaced};
  const auto advice = model_advice_json(hw, installed, true);
  std::vector<std::string> keys;
  for (const auto& [k, _] : advice.items()) keys.push_back(k);
  // `ElementsAre` checks the order too, which the ordered JSON type keeps as inserted.
  EXPECT_THAT(keys, testing::ElementsAre("hardware", "recommended", "recommendedReason", "catalog", "installed",
                                         "ollamaReachable", "contextTokens"));
  ASSERT_EQ(advice["catalog"].size(), 7u);
  EXPECT_EQ(advice["catalog"][3]["tag"], "qwen3:8b");
  EXPECT_EQ(advice["catalog"][3]["installed"], true);
  EXPECT_EQ(advice["catalog"][0]["paramsB"], 0.75);
  EXPECT_EQ(advice["catalog"][5]["activeParamsB"], 3.3);
  // Null rather than absent, so each catalogue entry has the same keys.
  EXPECT_TRUE(advice["catalog"][4]["activeParamsB"].is_null());
  EXPECT_EQ(advice["installed"][0]["parameterSize"], "8.2B");
  EXPECT_EQ(advice["installed"][0]["license"], " MIT ");
  EXPECT_EQ(advice["installed"][0]["permissive"], true);
  EXPECT_TRUE(advice["installed"][1]["license"].is_null());
  EXPECT_EQ(advice["installed"][1]["permissive"], false);
  EXPECT_EQ(advice["installed"][2]["permissive"], false);
  EXPECT_EQ(advice["contextTokens"], 8192);
  // Without Ollama the catalogue still gets its estimates, as they depend on the hardware alone.
  const auto offline = model_advice_json(hw, {}, false);
  EXPECT_EQ(offline["ollamaReachable"], false);
  EXPECT_EQ(offline["catalog"][3]["installed"], false);
  EXPECT_EQ(offline["catalog"][3]["estimate"]["fit"], "slow");
}

}  // namespace
}  // namespace talvick::ai
