// Finding and preparing a local server's program on Linux: the widened search path (the
// application may be started from a desktop session whose PATH lacks the folders where Node,
// Python and Rust tools install their programs), the program lookup, and the environment the
// child gets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvick::pipelines::mcp {

// What the search reads, so tests can give their own; `from_process()` reads the real one.
struct SearchEnv {
  std::optional<std::string> path;  // $PATH
  std::optional<std::string> home;  // $HOME
  // Folders searched after the home's own, in order.
  std::vector<std::string> system_folders = {"/usr/local/bin", "/snap/bin"};
  static SearchEnv from_process();
};

// A leading "~" (alone, or before "/" or a backslash) becomes the home, once the text is trimmed.
[[nodiscard]] std::filesystem::path expand_home_in(std::string_view text, const SearchEnv& env);

// PATH's entries, then (each only when not already there) the newest nvm Node's bin folder
// (versions compared as numbers), ~/.local/bin, ~/.cargo/bin, /usr/local/bin and /snap/bin;
// joined with ":". A folder holding ":" can't be written into PATH and is left out.
[[nodiscard]] std::string mcp_search_path(const SearchEnv& env = SearchEnv::from_process());

// A command with a "/" names its file directly (after "~" expansion; relative to our own working
// folder); a bare name is searched in the search path's folders for an executable file. Fails
// with "Talvick can't find “{command}”. Install it, or give its full path."
[[nodiscard]] core::Result<std::filesystem::path> find_mcp_program(
    std::string_view command, const SearchEnv& env = SearchEnv::from_process());

// True for names (TOKEN, SECRET, PASSWORD, API_KEY, …) and values (the token shapes services
// publish) that look like a credential.
[[nodiscard]] bool secret_looking_name(std::string_view name);
[[nodiscard]] bool secret_looking_value(std::string_view value);

// The child's environment: ours without secret-looking variables, PATH set to `search_path`,
// then `extra` ("NAME=value", in order; a later name replaces an earlier one).
[[nodiscard]] std::vector<std::string> child_environment(
    const std::vector<std::string>& ours, const std::string& search_path,
    const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace talvick::pipelines::mcp
