/*
 * Checks the sound code from level names and volume scaling up to playing by name, the mute
 * setting, the listing and the generated sound files. Small builders put WAV files together chunk
 * by chunk, so a test can state the exact samples that go in and come out. The Sounds fixture
 * fills a temporary folder with such files and plays them through a fake player, whose recorded
 * bytes are compared with the input or its scaled copy. The Store fixture adds a pipelines
 * database for the tests that need the mute row. Most error checks compare the full sentence, so
 * changed wording breaks them.
 */
#include "pipelines/engine/sounds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "core/files.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/notifications.h"
#include "platform/fake/sound.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Low byte first, as RIFF numbers are stored: 0x1234 becomes the bytes 34 12.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Builds one RIFF chunk: id, size, data. The size field never counts the padding byte, so "abc"
// gives size 3 but takes 4 + 4 + 3 + 1 = 12 bytes. A given `size` is written as it is, even when
// it doesn't match the data, and then no padding is added.
std::string chunk(std::string_view id, const std::string& data,
                  std::optional<std::uint32_t> size = {}) {
  std::string out(id);
  put32(out, size.value_or(static_cast<std::uint32_t>(data.size())));
  out += data;
  if (data.size() % 2 && !size) out.push_back('\0');
  return out;
}
// A mono format chunk with the 16 basic bytes only. For 16 bits the byte rate is 22050 * 16 / 8 =
// 44100 and a frame takes 2 bytes.
std::string fmt_chunk(std::uint16_t tag, std::uint16_t bits) {
  std::string d;
  put16(d, tag);
  put16(d, 1);
  put32(d, 22050);
  put32(d, 22050 * bits / 8);
  put16(d, bits / 8);
  put16(d, bits);
  return chunk("fmt ", d);
}
std::string samples(std::initializer_list<std::int16_t> values) {
  std::string d;
  for (auto v : values) put16(d, static_cast<std::uint16_t>(v));
  return d;
}
// The RIFF size counts the four bytes of "WAVE" and the chunks, but not the eight bytes before
// them.
std::string wav(const std::string& chunks) {
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(4 + chunks.size()));
  return out + "WAVE" + chunks;
}
// Reads n samples from byte `at`; the caller must make sure that at + 2 * n lies within the file.
// The bytes are copied because the position may not be aligned for a 16-bit read. They are taken
// in the host's byte order, so the expected numbers hold on a little-endian machine.
std::vector<std::int16_t> read_samples(const std::string& file, std::size_t at, std::size_t n) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::int16_t v;
    std::memcpy(&v, file.data() + at + 2 * i, 2);
    out.push_back(v);
  }
  return out;
}

TEST(SoundVolume, LevelsByExactText) {
  EXPECT_EQ(sound_level("quiet"), SoundLevel::Quiet);
  EXPECT_EQ(sound_level("loud"), SoundLevel::Loud);
  // Matching is case-sensitive and on the whole text, and anything unknown, the empty text
  // included, falls back to Normal instead of failing.
  for (auto text : {"normal", "QUIET", "Loud", "", "very loud"})
    EXPECT_EQ(sound_level(text), SoundLevel::Normal) << text;
  EXPECT_FLOAT_EQ(sound_level_factor(SoundLevel::Quiet), 0.3f);
  EXPECT_FLOAT_EQ(sound_level_factor(SoundLevel::Normal), 0.6f);
  EXPECT_FLOAT_EQ(sound_level_factor(SoundLevel::Loud), 1.0f);
}

TEST(SoundVolume, SixteenBitSamplesAreScaledAndClamped) {
  // The LIST chunk has an odd length, so the data chunk is found only if its padding byte is
  // skipped too.
  auto file = wav(fmt_chunk(1, 16) + chunk("LIST", "abc") +
                  chunk("data", samples({30000, -32768, 32767, 1, -1, 0})));
  // The data chunk comes last and holds six samples of two bytes, so they start 12 bytes before
  // the end.
  auto data_at = file.size() - 12;
  // Results are rounded to the nearest whole number: -32768 * 0.3 = -9830.4 gives -9830, and 1 *
  // 0.3 gives 0.
  EXPECT_EQ(read_samples(apply_volume(file, 0.3f), data_at, 6),
            (std::vector<std::int16_t>{9000, -9830, 9830, 0, 0, 0}));
  // Here rounding differs from cutting off: -32768 * 0.6 = -19660.8 gives -19661, and 1 * 0.6
  // gives 1.
  EXPECT_EQ(read_samples(apply_volume(file, 0.6f), data_at, 6),
            (std::vector<std::int16_t>{18000, -19661, 19660, 1, -1, 0}));
  // Full level must give back the same bytes, which the Loud checks further down rely on.
  EXPECT_EQ(apply_volume(file, 1.0f), file);
  // Scaling up clamps.
  EXPECT_EQ(read_samples(apply_volume(file, 2.0f), data_at, 3),
            (std::vector<std::int16_t>{32767, -32768, 32767}));
  // Extensible format with 16 bits also scales.
  auto ext = wav(fmt_chunk(0xFFFE, 16) + chunk("data", samples({30000})));
  // This format chunk has no extension fields, so the tag and the bit depth must be enough for the
  // samples to be scaled.
  EXPECT_EQ(read_samples(apply_volume(ext, 0.3f), ext.size() - 2, 1),
            (std::vector<std::int16_t>{9000}));
}

TEST(SoundVolume, OtherFilesPlayAtTheirOwnLevel) {
  const std::string cases[] = {
      wav(chunk("data", samples({30000})) + fmt_chunk(1, 16)),    // data before fmt
      wav(fmt_chunk(1, 8) + chunk("data", "\x10\x20")),           // 8-bit
      wav(fmt_chunk(1, 24) + chunk("data", samples({1, 2, 3}))),  // 24-bit
      wav(fmt_chunk(3, 16) + chunk("data", samples({30000}))),    // float tag
      wav(fmt_chunk(1, 16)),                                      // no data
      "RIFF\x04\x00\x00\x00WAVX" + fmt_chunk(1, 16),
      "not a wav file at all",
      "RIFF\x04\x00\x00\x00WAVE",  // shorter than 20 bytes
  };
  // A file that can't be scaled comes back byte for byte and is not an error, so it can still be
  // played.
  for (const auto& c : cases) EXPECT_EQ(apply_volume(c, 0.3f), c);
}

TEST(SoundVolume, OddAndOverlongDataChunks) {
  // An odd data chunk keeps its last byte.
  auto odd = wav(fmt_chunk(1, 16) + chunk("data", samples({30000}) + "\x7f"));
  // The chunk holds three bytes: one whole sample, 30000, and a lone 0x7f that can't form another.
  auto scaled = apply_volume(odd, 0.3f);
  auto data_at = odd.size() - 4;  // 2 sample bytes, the odd byte, the padding byte
  EXPECT_EQ(read_samples(scaled, data_at, 1), (std::vector<std::int16_t>{9000}));
  // Both the lone byte and the padding byte after it must stay as they were.
  EXPECT_EQ(scaled.substr(data_at + 2), odd.substr(data_at + 2));
  // A declared size past the end is scaled up to the end of the file only.
  auto longer = wav(fmt_chunk(1, 16) + chunk("data", samples({30000, 20000}), 4000));
  // The chunk claims 4000 bytes but only four follow, so exactly two samples are scaled: 30000 to
  // 9000 and 20000 to 6000.
  EXPECT_EQ(read_samples(apply_volume(longer, 0.3f), longer.size() - 4, 2),
            (std::vector<std::int16_t>{9000, 6000}));
}

using test::TempDir;

// A service with a complete sound folder, a system folder holding only chimes.wav, and a fake
// player. `dir` must stay the first member: `folder` and `media` are built from its path, and it
// is destroyed last.
struct Sounds {
  TempDir dir;
  fs::path folder = dir.path() / "sounds";
  fs::path media = dir.path() / "Media";
  std::shared_ptr<platform::fake::RecordingSoundPlayer> player =
      std::make_shared<platform::fake::RecordingSoundPlayer>();
  std::unique_ptr<SoundService> service;
  // Every file in the fixture has these same bytes, so the recorded bytes show the volume used but
  // not which sound was played.
  std::string chime = wav(fmt_chunk(1, 16) + chunk("data", samples({30000, -30000})));

  // The limit is how long one sound may play. The default of 10 seconds stays out of the way; the
  // test of a sound that never ends passes a short one.
  explicit Sounds(std::chrono::milliseconds limit = 10s) {
    fs::create_directories(folder);
    fs::create_directories(media);
    // The files must exist before set_sound_folder is called below, because a folder without its
    // chime is refused.
    for (const auto& s : kBuiltInSounds) std::ofstream(folder / s.file, std::ios::binary) << chime;
    std::ofstream(media / "chimes.wav", std::ios::binary) << chime;
    service = std::make_unique<SoundService>(SoundSettings{player, media, limit});
    EXPECT_TRUE(service->set_sound_folder(folder));
  }
};

TEST(PlayNamedSound, FindsBuiltInAndSystemSoundsByExactName) {
  Sounds s;
  ASSERT_TRUE(play_named_sound(*s.service, "chime", SoundLevel::Loud));
  ASSERT_TRUE(play_named_sound(*s.service, "system:chimes", SoundLevel::Quiet));
  auto played = s.player->played();
  ASSERT_EQ(played.size(), 2u);
  // Loud has the factor 1.0, so the player gets the file unchanged.
  EXPECT_EQ(played[0], s.chime);
  EXPECT_EQ(played[1], apply_volume(s.chime, 0.3f));

  struct Case {
    std::string id;
    std::string error;
  };
  // The prefix with its colon decides which list is searched. "system" alone is looked up among
  // Talvick's sounds, while "system:" asks for a system sound with an empty name. Case and spaces
  // count. "tada" is a known system name whose file the fixture doesn't write, so it gets a
  // different message from an unknown name.
  const Case cases[] = {
      {"Chime", "\u201cChime\u201d isn't one of Talvick's sounds: choose another"},
      {"", "\u201c\u201d isn't one of Talvick's sounds: choose another"},
      {"system", "\u201csystem\u201d isn't one of Talvick's sounds: choose another"},
      {"system:", "\u201c\u201d isn't one of this computer's sounds: choose another"},
      {"system:Glass",
       "\u201cGlass\u201d is a sound on a Mac, not on this computer: choose another"},
      {"system:tada", "this computer doesn't have the sound \u201ctada\u201d"},
      {"system:Chimes", "\u201cChimes\u201d isn't one of this computer's sounds: choose another"},
      {"system: chimes", "\u201c chimes\u201d isn't one of this computer's sounds: choose another"},
  };
  for (const auto& c : cases) {
    auto r = play_named_sound(*s.service, c.id, SoundLevel::Normal);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.error) << c.id;
  }
  // Still the two sounds from the start: none of the failed names reached the player.
  EXPECT_EQ(s.player->played().size(), 2u);
}

TEST(PlayNamedSound, MissingBuiltInFilesAndAnUnsetFolder) {
  Sounds s;
  // One file is gone and the other is replaced by a folder of the same name; both must give the
  // same message, with the sound's label and not its id.
  fs::remove(s.folder / "bell.wav");
  fs::remove(s.folder / "pop.wav");
  fs::create_directories(s.folder / "pop.wav");  // a folder does not count
  for (auto [id, label] : {std::pair{"bell", "Bell"}, {"pop", "Pop"}}) {
    auto r = play_named_sound(*s.service, id, SoundLevel::Normal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              std::string("Talvick's sound \u201c") + label + "\u201d is missing from its folder");
  }
  // This service has neither a sound folder nor a system folder, and a built-in sound then fails
  // just as if its file were missing.
  SoundService unset(SoundSettings{s.player, std::nullopt});
  auto r = play_named_sound(unset, "chime", SoundLevel::Normal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Talvick's sound \u201cChime\u201d is missing from its folder");
  // The folder is kept only with its chime, and only once.
  EXPECT_FALSE(unset.set_sound_folder(s.dir.path()));
  // The refused call before this one doesn't use up the single chance to set the folder; only a
  // successful call does.
  EXPECT_TRUE(unset.set_sound_folder(s.folder));
  EXPECT_FALSE(unset.set_sound_folder(s.folder));
  // Without a system folder no system sound exists.
  r = play_named_sound(unset, "system:chimes", SoundLevel::Normal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "this computer doesn't have the sound \u201cchimes\u201d");
}

TEST(PlayNamedSound, PlayerFailuresAndALongSound) {
  // The short limit lets the held sound below run into it without slowing the test.
  Sounds s(50ms);
  s.player->set_result(false);
  auto r = play_named_sound(*s.service, "ping", SoundLevel::Normal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the sound couldn't be played (is there an output device?)");

  // A held sound doesn't finish by itself, so the service has to reach its 50 ms limit and stop
  // the player, which is counted once.
  s.player->hold_sounds(true);
  r = play_named_sound(*s.service, "ping", SoundLevel::Normal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the sound took too long and was stopped");
  EXPECT_EQ(s.player->stops(), 1);

  // An unreadable file.
  fs::permissions(s.folder / "tick.wav", fs::perms::none);
  // A user such as root can read the file even with no permission bits set, so the check runs only
  // where reading is really denied.
  if (::access((s.folder / "tick.wav").c_str(), R_OK) != 0) {
    r = play_named_sound(*s.service, "tick", SoundLevel::Normal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "couldn't read the sound: Permission denied");
  }
}

// The first sound is held in the player while a second thread asks for another, which shows that
// calls from different threads take turns.
TEST(PlayNamedSound, SoundsPlayOneAfterTheOther) {
  Sounds s;
  s.player->hold_sounds(true);
  auto first = std::async(std::launch::async, [&] {
    return play_named_sound(*s.service, "chime", SoundLevel::Normal);
  });
  while (s.player->playing() == 0) std::this_thread::sleep_for(1ms);
  // Started only once the first sound is known to be playing, so the order of the two is fixed.
  auto second = std::async(
      std::launch::async, [&] { return play_named_sound(*s.service, "ping", SoundLevel::Normal); });
  // The second waits for the sound lock while the first plays.
  std::this_thread::sleep_for(20ms);
  // The count would also be 1 if the second thread hadn't run yet; most_at_once at the end covers
  // the whole run.
  EXPECT_EQ(s.player->played().size(), 1u);
  // The hold is lifted before the stop; otherwise the second sound would be held as well when its
  // turn comes.
  s.player->hold_sounds(false);
  s.player->stop();
  // A sound stopped from outside counts as a failure for the call that was playing it.
  EXPECT_FALSE(first.get());  // stopped
  EXPECT_TRUE(second.get());
  EXPECT_EQ(s.player->most_at_once(), 1);
}

// A pipelines database in its own temporary directory. `dir` comes first because the initialiser
// of `shared` needs its path. The lambda returns a value, so it uses EXPECT_TRUE: ASSERT_TRUE
// returns without one and wouldn't compile there.
struct Store {
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared = [&] {
    auto opened = store::open_pipelines_database(dir.db_file());
    EXPECT_TRUE(opened);
    return store::make_shared_store(store::PipelinesStore::open(std::move(*opened), std::nullopt));
  }();
  // Reads the stored mute value directly, past the sound code; nullopt means there is no row. It
  // takes the store's lock while reading, so don't call it with that lock held.
  std::optional<std::string> muted_row() {
    auto lock = store::try_lock_open_store(*shared);
    return store::read_cursor(*(*lock)->db, kSoundsMutedKey).value();
  }
};

TEST(PlaySound, MutedInSettingsOrHeldByTheDesktopIsASkipNotAFailure) {
  Sounds s;
  Store db;
  platform::fake::RecordingNotifications desktop;
  auto played = play_sound(*s.service, *db.shared, desktop, "chime", "quiet");
  ASSERT_TRUE(played);
  // A default SoundPlayed means that the sound was played and there is nothing to note.
  EXPECT_EQ(*played, SoundPlayed{});
  EXPECT_EQ(s.player->played().back(), apply_volume(s.chime, 0.3f));

  core::ManualClock clock(1234);
  ASSERT_EQ(set_sounds_muted(*db.shared, true, clock).value(), true);
  EXPECT_EQ(db.muted_row(), "1");
  played = play_sound(*s.service, *db.shared, desktop, "chime", "quiet");
  EXPECT_EQ(*played, (SoundPlayed{SoundPlayed::Kind::Skipped, "muted in Settings \u2192 Sounds"}));
  // The one question comes from the first, unmuted play above.
  EXPECT_EQ(desktop.hold_questions(), 1);  // muted first: the desktop is not asked
  // Any value mutes.
  {
    // The block releases the store's lock before play_sound needs the store. The value written is
    // "0", which shows that the row's presence mutes, not its content.
    auto lock = store::try_lock_open_store(*db.shared);
    ASSERT_TRUE(store::write_cursor(*(*lock)->db, kSoundsMutedKey, "0", 1));
  }
  EXPECT_EQ(play_sound(*s.service, *db.shared, desktop, "chime", "loud")->kind,
            SoundPlayed::Kind::Skipped);
  // The preview plays anyway.
  EXPECT_TRUE(play_named_sound(*s.service, "chime", sound_level("loud")));

  ASSERT_EQ(set_sounds_muted(*db.shared, false, clock).value(), false);
  // Unmuting removes the row, and doing it again with no row left still succeeds.
  EXPECT_EQ(db.muted_row(), std::nullopt);
  ASSERT_EQ(set_sounds_muted(*db.shared, false, clock).value(), false);

  // Holds with a text skip the sound and give that text as the note. Unknown has none: a desktop
  // that can't tell its state doesn't silence sounds.
  const std::pair<platform::NotificationHold, std::optional<std::string>> holds[] = {
      {platform::NotificationHold::DoNotDisturb, "skipped: the desktop is in Do not disturb"},
      {platform::NotificationHold::FullScreen,
       "skipped: an app is full screen (the desktop holds notifications)"},
      {platform::NotificationHold::PresentationMode,
       "skipped: the desktop is in presentation mode"},
      {platform::NotificationHold::Unknown, std::nullopt},
      {platform::NotificationHold::None, std::nullopt},
  };
  for (const auto& [hold, note] : holds) {
    desktop.set_hold(hold);
    auto r = play_sound(*s.service, *db.shared, desktop, "ping", "normal");
    ASSERT_TRUE(r);
    if (note) {
      EXPECT_EQ(*r, (SoundPlayed{SoundPlayed::Kind::Skipped, *note}));
    } else {
      EXPECT_EQ(*r, SoundPlayed{});
    }
  }
  // A failure of the sound itself is a failure.
  desktop.set_hold(platform::NotificationHold::None);
  // The capital letter makes this an unknown id, so the call returns an error, unlike the skips
  // above, which are successful results.
  auto failed = play_sound(*s.service, *db.shared, desktop, "Chime", "normal");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "\u201cChime\u201d isn't one of Talvick's sounds: choose another");
}

TEST(PlaySound, ABrokenOrMissingStoreFails) {
  Sounds s;
  platform::fake::RecordingNotifications desktop;
  // The two calls word this failure differently: playing gives a short sentence, while changing
  // the setting also passes on the reason, "disk full".
  auto unavailable = store::make_shared_store(store::PipelinesStore::unavailable("disk full"));
  auto r = play_sound(*s.service, *unavailable, desktop, "chime", "normal");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pipelines are unavailable");
  auto muted = set_sounds_muted(*unavailable, true);
  ASSERT_FALSE(muted);
  EXPECT_EQ(muted.error().message, "Pipelines are unavailable: disk full");

  Store db;
  db.shared->poison();
  r = play_sound(*s.service, *db.shared, desktop, "chime", "normal");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pipelines store poisoned");
  EXPECT_EQ(set_sounds_muted(*db.shared, true).error().message, "pipelines store poisoned");
  // With the mute setting unreadable, the sound isn't played at all; the failure comes before the
  // player is used.
  EXPECT_TRUE(s.player->played().empty());
}

TEST(SoundsListing, AllBuiltInSoundsAndThePresentSystemOnes) {
  Sounds s;
  // Every system sound but one gets a file, so the listing must leave out exactly that name.
  for (auto name : kSystemSoundNames)
    if (name != "Windows Ding") std::ofstream(s.media / (std::string(name) + ".wav")) << s.chime;
  Store db;
  auto listing = sounds_listing(*s.service, db.shared.get());
  auto text = core::to_json_text(listing);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the text, including the order of the keys.
  EXPECT_EQ(
      text.rfind(R"({"supported":true,"talvick":[{"id":"chime","label":"Chime"},{"id":"ping",)", 0),
      0u)
      << text;
  EXPECT_EQ(listing["talvick"].size(), 8u);
  ASSERT_EQ(listing["system"].size(), 17u);
  EXPECT_EQ(listing["system"][0],
            (core::OrderedJson{{"id", "system:chimes"}, {"label", "chimes"}}));
  EXPECT_EQ(listing["system"][7]["label"], "Windows Error");
  EXPECT_EQ(listing["muted"], false);
  ASSERT_TRUE(set_sounds_muted(*db.shared, true));
  EXPECT_EQ(sounds_listing(*s.service, db.shared.get())["muted"], true);
  // Without a store, or a broken one, the sounds count as not muted.
  EXPECT_EQ(sounds_listing(*s.service, nullptr)["muted"], false);
  // Unlike play_sound, which fails on a poisoned store, the listing still succeeds.
  db.shared->poison();
  EXPECT_EQ(sounds_listing(*s.service, db.shared.get())["muted"], false);
  // With no system folder the built-in sounds are listed all the same.
  SoundService bare(SoundSettings{s.player, std::nullopt});
  auto plain = sounds_listing(bare, nullptr);
  EXPECT_EQ(plain["talvick"].size(), 8u);
  EXPECT_TRUE(plain["system"].empty());
}

// The sounds the build made for the program.
TEST(BuiltInSounds, TheGeneratedFilesAreShortSixteenBitWavs) {
  fs::path folder = TALVICK_SOUNDS_DIR;
  for (const auto& s : kBuiltInSounds) {
    SCOPED_TRACE(std::string(s.file));
    auto bytes = core::read_file(folder / s.file);
    ASSERT_TRUE(bytes) << bytes.error().message;
    // The header takes 12 bytes for RIFF and WAVE, 24 for the format chunk and 8 for the data
    // chunk's head, 44 in all, so a larger file has sample data.
    ASSERT_GT(bytes->size(), 44u);
    EXPECT_EQ(bytes->substr(0, 4), "RIFF");
    EXPECT_EQ(bytes->substr(8, 8), "WAVEfmt ");
    // The format fields start at byte 20, after the 12-byte head and the chunk's own 8 bytes; the
    // bit depth lies 14 bytes further on, at 34.
    std::uint16_t tag, bits;
    std::memcpy(&tag, bytes->data() + 20, 2);
    std::memcpy(&bits, bytes->data() + 34, 2);
    EXPECT_EQ(tag, 1);
    EXPECT_EQ(bits, 16);
    // Under two seconds of 22050 Hz mono.
    EXPECT_LT(bytes->size(), 44u + 2u * 22050u * 2u);
    // Quiet really is quieter.
    EXPECT_NE(apply_volume(*bytes, 0.3f), *bytes);
  }
  // The built folder must also be accepted by the service, and each of its sounds found by id and
  // handed to the player.
  auto player = std::make_shared<platform::fake::RecordingSoundPlayer>();
  SoundService service(SoundSettings{player, std::nullopt});
  ASSERT_TRUE(service.set_sound_folder(folder));
  for (const auto& s : kBuiltInSounds)
    EXPECT_TRUE(play_named_sound(service, s.id, SoundLevel::Loud));
  EXPECT_EQ(player->played().size(), 8u);
}

}  // namespace
}  // namespace talvick::pipelines::engine
