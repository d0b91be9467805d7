/*
 * Runs the child-process player against small shell scripts written into a temporary folder, then
 * checks the recording fake. A script leaves its arguments and its standard input in files beside
 * it, and the tests read these back once play_wav has returned. Where a sound must be stopped
 * midway, play_wav runs on a second thread and the test waits for a sign that playing has begun
 * before it calls stop().
 */
#include "platform/sound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/fake/sound.h"
#include "tests/support/temp_dir.h"

namespace talvick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::TempDir;

// Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A player program that records its arguments and the file it was given on standard input,
// then ends as told: "exit N", or "hang" (it then waits to be stopped).
fs::path write_player(const fs::path& dir, const std::string& name, const std::string& end) {
  // Input is collected in stdin.part and renamed when complete, so stdin.wav never exists half
  // written. Scripts in one folder share these file names, and a later run overwrites them. For
  // "hang", exec turns the shell itself into sleep, so ending that one process leaves no other
  // behind.
  auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n"
                      << "printf '%s\\n' \"$@\" > '" << (dir / "args").string() << "'\n"
                      << "cat > '" << (dir / "stdin.part").string() << "'\n"
                      << "mv '" << (dir / "stdin.part").string() << "' '"
                      << (dir / "stdin.wav").string() << "'\n"
                      << (end == "hang" ? "exec sleep 1000\n" : end + "\n");
  // A new file has no execute permission, and the script could not be started without it.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string sample_wav() {
  std::string bytes = "RIFF\x2a\x00\x00\x00WAVEfmt ";
  // The lengths, 20 here and 14 below, are given because these literals contain zero bytes, at
  // which a constructor given only the pointer would end.
  bytes += std::string(
      "\x10\x00\x00\x00\x01\x00\x01\x00\x22\x56\x00\x00\x44\xac\x00\x00\x02\x00\x10\x00", 20);
  bytes += std::string("data\x06\x00\x00\x00\x01\x00\xff\x7f\x00\x80", 14);
  return bytes;
}

TEST(SoundCommand, PaplayBeforeAplayAndNothingWithoutEither) {
  TempDir dir;
  auto both = dir.path() / "both";
  auto only_aplay = dir.path() / "aplay-only";
  auto none = dir.path() / "none";
  for (const auto& d : {both, only_aplay, none}) fs::create_directories(d);
  write_player(both, "paplay", "exit 0");
  write_player(both, "aplay", "exit 0");
  write_player(only_aplay, "aplay", "exit 0");
  // A folder named like the program does not count.
  fs::create_directories(none / "paplay");

  EXPECT_EQ(find_sound_command(both.string()),
            (SoundCommand{both / "paplay", {"--client-name=Talvick"}}));
  // The search passes over `none`, whose paplay is a folder, and goes on to the next entry.
  EXPECT_EQ(find_sound_command(none.string() + ":" + only_aplay.string()),
            (SoundCommand{only_aplay / "aplay", {"-q", "-t", "wav", "-"}}));
  // The choice of program outranks the order of folders: paplay wins though aplay's folder comes
  // first.
  EXPECT_EQ(find_sound_command(only_aplay.string() + ":" + both.string()),
            (SoundCommand{both / "paplay", {"--client-name=Talvick"}}));
  EXPECT_EQ(find_sound_command(none.string()), std::nullopt);
  EXPECT_EQ(find_sound_command(""), std::nullopt);
}

TEST(ChildSoundPlayer, HandsThePlayerTheFileOnItsStandardInput) {
  TempDir dir;
  auto program = write_player(dir.path(), "player", "exit 0");
  auto player = make_sound_player(SoundCommand{program, {"--client-name=Talvick", "-"}});
  auto wav = sample_wav();
  EXPECT_TRUE(player->play_wav(wav));
  // The script prints one argument per line, so this checks their order and where each one ends.
  EXPECT_EQ(read_all(dir.path() / "args"), "--client-name=Talvick\n-\n");
  EXPECT_EQ(read_all(dir.path() / "stdin.wav"), wav);
}

TEST(ChildSoundPlayer, ABigFileGoesThroughWhole) {
  TempDir dir;
  auto program = write_player(dir.path(), "player", "exit 0");
  auto player = make_sound_player(SoundCommand{program, {}});
  // 3 << 20 is 3 MiB, so the player has to be reading while the rest is still being written.
  std::string big = sample_wav() + std::string(3 << 20, '\x11');  // larger than a pipe holds
  EXPECT_TRUE(player->play_wav(big));
  EXPECT_EQ(read_all(dir.path() / "stdin.wav"), big);
}

TEST(ChildSoundPlayer, AFailingPlayerOrNoPlayerIsNotPlayed) {
  TempDir dir;
  EXPECT_FALSE(make_sound_player(SoundCommand{write_player(dir.path(), "p1", "exit 1"), {}})
                   ->play_wav(sample_wav()));
  // A player that ends before reading costs the write, nothing more.
  auto early = dir.path() / "early";
  // Written by hand because the scripts of write_player read all their input first.
  std::ofstream(early) << "#!/bin/sh\nexit 0\n";
  fs::permissions(early, fs::perms::owner_all);
  // The 1 MiB can't all be delivered, yet the result is true: the exit status of 0 decides, not
  // the write.
  EXPECT_TRUE(make_sound_player(SoundCommand{early, {}})->play_wav(std::string(1 << 20, 'x')));
  EXPECT_FALSE(make_sound_player(SoundCommand{dir.path() / "missing", {}})->play_wav(sample_wav()));
  EXPECT_FALSE(make_sound_player(std::nullopt)->play_wav(sample_wav()));
}

TEST(ChildSoundPlayer, StopEndsAPlayingSound) {
  TempDir dir;
  auto program = write_player(dir.path(), "player", "hang");
  auto player = make_sound_player(SoundCommand{program, {}});
  // play_wav blocks until the sound ends, so it needs its own thread. With a deferred launch it
  // would not start before get(), and the loop below would wait forever.
  auto played = std::async(std::launch::async, [&] { return player->play_wav(sample_wav()); });
  // The player has read its file once stdin.wav exists.
  while (!fs::exists(dir.path() / "stdin.wav")) std::this_thread::sleep_for(5ms);
  // Shows that play_wav is still waiting for the player after the whole input has been handed
  // over.
  EXPECT_EQ(played.wait_for(0s), std::future_status::timeout);
  player->stop();
  EXPECT_FALSE(played.get());
}

TEST(RecordingSoundPlayer, HeldSoundsPlayUntilStopped) {
  fake::RecordingSoundPlayer player;
  EXPECT_TRUE(player.play_wav("a"));
  // From here the fake reports failure, but it still records the sound, as "b" in the final list
  // shows.
  player.set_result(false);
  EXPECT_FALSE(player.play_wav("b"));
  player.hold_sounds(true);
  auto played = std::async(std::launch::async, [&] { return player.play_wav("c"); });
  while (player.playing() == 0) std::this_thread::sleep_for(1ms);
  // Called only once playing() has counted the held sound, so the stop can't come before there is
  // something to stop.
  player.stop();
  EXPECT_FALSE(played.get());
  EXPECT_EQ(player.played(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(player.stops(), 1);
  // The three sounds ran one after another, so no two overlapped.
  EXPECT_EQ(player.most_at_once(), 1);
}

}  // namespace
}  // namespace talvick::platform
