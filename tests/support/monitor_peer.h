// The sampler tests' program, copied under a name of the test's own into a folder of the build
// tree and started there: a spinner, a writer or a small process tree that the sampler then sees
// as an app of that name.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/random.h"
#include "tests/support/peer_process.h"

namespace talvick::test {

class MonitorPeer {
 public:
  // `folder` is where the copy goes (created); `name` its file name, made unique by a suffix
  // unless `exact`.
  // `detached`: the program leaves the test's process tree (its parent becomes init).
  MonitorPeer(const std::filesystem::path& folder, const std::string& name,
              const std::vector<std::string>& args, bool exact = false, bool detached = false) {
    std::filesystem::create_directories(folder);
    file_ = folder / (exact ? name : name + "-" + core::random_hex(4));
    std::filesystem::copy_file(TALVICK_MONITOR_PEER, file_,
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> argv{file_.string()};
    if (detached) argv.push_back("detach");
    argv.insert(argv.end(), args.begin(), args.end());
    peer_ = std::make_unique<Peer>(argv);
    ready_ = peer_->started() && peer_->read_line() == "ready";
    if (ready_ && detached) {
      auto line = peer_->read_line();
      ready_ = line && line->starts_with("pid ");
      if (ready_) detached_pid_ = static_cast<pid_t>(std::stoi(line->substr(4)));
    }
  }
  ~MonitorPeer() { kill(); }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::uint32_t pid() const {
    return static_cast<std::uint32_t>(detached_pid_ > 0 ? detached_pid_ : peer_->pid());
  }
  [[nodiscard]] std::string name() const { return file_.filename().string(); }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  // Ends the program now and removes its file.
  void kill() {
    if (detached_pid_ > 0) ::kill(detached_pid_, SIGKILL);
    detached_pid_ = -1;
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }

 private:
  pid_t detached_pid_ = -1;
  std::filesystem::path file_;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

}  // namespace talvick::test
