// The mutation loop the fuzz programs share. libFuzzer can't build this code's C++ here, so each
// program is a plain executable: it reads seed inputs from the tests' data files, mutates them
// (byte flips, inserts, cuts, copies, splices and words of the parser's own), keeps every input
// that reaches code no earlier input reached (the build's -fsanitize-coverage=trace-pc hook), and
// runs the target's checks on each one for a bounded time under AddressSanitizer and
// UndefinedBehaviorSanitizer.
//
//   program SECONDS OUT_FOLDER SEED_PATH...
//
// A seed path is a file or a folder of files. Each failed check writes the input to OUT_FOLDER
// and prints the reason; a sanitizer report ends the program and leaves the input that caused it
// in OUT_FOLDER as "crash-<program>". The last line is always
//   fuzz <program>: <N> inputs tried, <F> failures
// (or no line at all when a sanitizer stopped the program, or when one input ran longer than
// TALVICK_FUZZ_INPUT_SECONDS, 20 by default: that input is kept as "crash-<program>" too).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvick::fuzz {

struct Target {
  std::string name;
  // One input: none when every check held, else what went wrong.
  std::function<std::optional<std::string>(std::string_view input)> check;
  // Words worth inserting whole.
  std::vector<std::string> words;
  // The seeds a data file gives besides the generic ones (each case's text, each line, the
  // whole file); may be empty.
  std::function<std::vector<std::string>(std::string_view file_text)> seeds_of_file;
  // Longest input tried.
  std::size_t max_size = 4096;
};

int run(int argc, char** argv, const Target& target);

// The bodies of a data file's cases: the lines after each line that starts with `opening`, up to
// the next line that starts with "--- " (the expected output, which is not an input).
std::vector<std::string> case_bodies(std::string_view file_text, std::string_view opening);

}  // namespace talvick::fuzz
