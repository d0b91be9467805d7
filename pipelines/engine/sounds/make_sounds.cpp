// Writes Talvick's eight built-in sounds as WAV files (16-bit PCM, mono, 22050 Hz) into the folder
// given as the only argument. The sounds are synthesised here, so the program carries no audio
// made elsewhere: short tones with soft attacks and decays, peaking at 80 % of full scale so that
// the "loud" level plays them as they are.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 22050;
constexpr double kPi = 3.14159265358979323846;
constexpr double kPeak = 0.8;

using Samples = std::vector<double>;

// A sine note with a 5 ms attack and an exponential decay of `decay` per second.
void add_note(Samples& s, double start, double length, double freq, double level, double decay,
              const std::vector<std::pair<double, double>>& partials = {}) {
  auto first = static_cast<std::size_t>(start * kRate);
  auto count = static_cast<std::size_t>(length * kRate);
  if (s.size() < first + count) s.resize(first + count, 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / kRate;
    double env = std::min(1.0, t / 0.005) * std::exp(-decay * t);
    // The last 10 ms fade to silence so that no note ends in a click.
    double tail = (length - t) / 0.010;
    if (tail < 1.0) env *= std::max(0.0, tail);
    double v = std::sin(2 * kPi * freq * t);
    for (auto [ratio, gain] : partials) v += gain * std::sin(2 * kPi * freq * ratio * t);
    s[first + i] += level * env * v;
  }
}

// A sweep from `from` to `to` Hz, for the pop.
void add_sweep(Samples& s, double length, double from, double to, double level) {
  auto count = static_cast<std::size_t>(length * kRate);
  s.resize(std::max(s.size(), count), 0.0);
  double phase = 0;
  for (std::size_t i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / kRate;
    double freq = from + (to - from) * t / length;
    phase += 2 * kPi * freq / kRate;
    double env = std::min(1.0, t / 0.002) * (1.0 - t / length);
    s[i] += level * env * std::sin(phase);
  }
}

Samples chime() {
  Samples s;
  add_note(s, 0.00, 0.70, 1318.5, 1.0, 5.0, {{2.0, 0.2}});
  add_note(s, 0.12, 0.80, 1046.5, 1.0, 4.5, {{2.0, 0.2}});
  return s;
}
Samples ping() {
  Samples s;
  add_note(s, 0.0, 0.35, 1760.0, 1.0, 12.0);
  return s;
}
Samples pop() {
  Samples s;
  add_sweep(s, 0.08, 600.0, 150.0, 1.0);
  return s;
}
Samples bell() {
  Samples s;
  add_note(s, 0.0, 1.2, 880.0, 1.0, 3.0, {{2.76, 0.35}, {5.40, 0.15}});
  return s;
}
Samples done() {
  Samples s;
  add_note(s, 0.00, 0.25, 523.25, 1.0, 6.0, {{2.0, 0.15}});
  add_note(s, 0.15, 0.40, 783.99, 1.0, 5.0, {{2.0, 0.15}});
  return s;
}
Samples attention() {
  Samples s;
  for (int i = 0; i < 3; ++i) add_note(s, 0.16 * i, 0.10, 1000.0, 1.0, 8.0);
  return s;
}
Samples alert() {
  Samples s;
  for (int i = 0; i < 4; ++i)
    add_note(s, 0.15 * i, 0.14, i % 2 ? 660.0 : 880.0, 1.0, 4.0, {{3.0, 0.25}});
  return s;
}
Samples tick() {
  Samples s;
  add_note(s, 0.0, 0.025, 3000.0, 1.0, 150.0);
  return s;
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string wav(const Samples& samples) {
  double top = 0;
  for (double v : samples) top = std::max(top, std::fabs(v));
  double scale = top > 0 ? kPeak * 32767.0 / top : 0.0;
  std::string data;
  for (double v : samples)
    put16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * scale))));
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, kRate);
  put32(out, kRate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const std::pair<const char*, std::function<Samples()>> sounds[] = {
      {"chime.wav", chime}, {"ping.wav", ping},           {"pop.wav", pop},     {"bell.wav", bell},
      {"done.wav", done},   {"attention.wav", attention}, {"alert.wav", alert}, {"tick.wav", tick},
  };
  for (const auto& [name, make] : sounds) {
    auto tmp = folder / (std::string(name) + ".tmp");
    {
      std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
      file << wav(make());
      if (!file) {
        std::fprintf(stderr, "make_sounds: can't write %s\n", tmp.c_str());
        return 1;
      }
    }
    std::filesystem::rename(tmp, folder / name);
  }
  return 0;
}
