/*
 * Plays prompts through audio::Player into real ALSA and compares what comes out with libmpg123's
 * own decode of the same file. A global environment writes an ALSA config whose default PCM is the
 * file plugin, so every sample the player writes lands in speaker.raw. It also makes MP3 tones
 * with lame. The player logs to the log file of gate "G1" under the AUDIO tag. Tests wait for
 * "audio done." lines there, then compare the whole message list and the speaker bytes. The tests
 * cover normal playback, cutting a prompt short, two prompts at once, bad files, a missing device,
 * destroying the player, and the prompt-making script.
 */
#include "audio/audio.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <mpg123.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "config/global.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {
using testing_support::Eventually;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::LogFile;
using testing_support::TempDir;

// Real ALSA plays into the `file` plugin: the default PCM writes every sample it gets to
// speaker.raw. ALSA reads its configuration once per process, so this is set up before any test
// opens a PCM. "unplugged" is a sound card that is not there.
class AlsaSpeaker : public ::testing::Environment {
 public:
  // Set once in SetUp and read through speaker and fixture by every test, so all the paths point
  // into the same temporary folder.
  static fs::path dir;
  static fs::path speaker() { return dir / "speaker.raw"; }
  static std::string fixture(const std::string& name) { return (dir / name).string(); }

  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the name is a writable array and not a
    // string literal.
    char name[] = "/tmp/manless-audio-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
    // The default PCM forwards to the "null" slave while the file plugin copies the raw samples to
    // speaker.raw, so nothing is audible. The system alsa.conf is listed ahead of this file in
    // ALSA_CONFIG_PATH, and the pcm.!default entry here replaces its default.
    std::ofstream(dir / "asound.conf") << "pcm.!default {\n"
                                          "  type file\n"
                                          "  slave.pcm \"null\"\n"
                                          "  file \""
                                       << speaker().string()
                                       << "\"\n"
                                          "  format \"raw\"\n"
                                          "}\n"
                                          "pcm.unplugged { type hw; card 9 }\n";
    ::setenv("ALSA_CONFIG_PATH",
             ("/usr/share/alsa/alsa.conf:" + (dir / "asound.conf").string()).c_str(), 1);

    // Tones of different pitches, so that a piece of one prompt is never taken for another.
    MakeMp3("long.mp3", 10.0, 440, 660, 2);
    MakeMp3("short.mp3", 0.3, 550, 880, 2);
    MakeMp3("other.mp3", 0.25, 330, 990, 2);
    // The mono tone passes channels 1, so its right frequency is never read.
    MakeMp3("mono.mp3", 0.3, 770, 0, 1);
  }

  void TearDown() override {
    // Frees ALSA's cached global configuration before the folder that holds asound.conf is
    // removed.
    snd_config_update_free_global();
    fs::remove_all(dir);
  }

 private:
  // Appends v low byte first; for example v = 0x1234 with bytes 2 appends 0x34 then 0x12, the byte
  // order WAV headers use.
  static void PutLe(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }

  // A 16-bit WAV of a tone (one frequency per channel), encoded by lame at 44100 Hz.
  static void MakeMp3(const std::string& name, double seconds, double left, double right,
                      int channels) {
    const std::uint32_t rate = 44100;
    // Frames are per-channel sample sets; 0.3 s at 44100 Hz gives 13230 frames.
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::string pcm;
    for (std::uint32_t i = 0; i < frames; ++i) {
      for (int c = 0; c < channels; ++c) {
        const double f = c == 0 ? left : right;
        // An amplitude of 8000 keeps the sine well inside the int16 range. Samples are interleaved
        // per frame, left first.
        const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * f * i / rate));
        // The cast to uint16 keeps the two's-complement bits of negative samples, so they are
        // written correctly.
        PutLe(pcm, static_cast<std::uint16_t>(s), 2);
      }
    }
    std::string wav = "RIFF";
    // The RIFF size counts everything after this field: 4 bytes of "WAVE", 8 of fmt chunk header,
    // 16 of fmt body, 8 of data header, plus the samples, hence 36 + data size.
    PutLe(wav, 36 + static_cast<std::uint32_t>(pcm.size()), 4);
    wav += "WAVEfmt ";
    PutLe(wav, 16, 4);
    // Format 1 is uncompressed PCM.
    PutLe(wav, 1, 2);
    PutLe(wav, channels, 2);
    PutLe(wav, rate, 4);
    // Byte rate is rate × channels × 2; for stereo that is 44100 × 2 × 2 = 176400 bytes per
    // second.
    PutLe(wav, rate * channels * 2, 4);
    // Block align is the bytes in one frame: 4 for stereo and 2 for mono.
    PutLe(wav, channels * 2, 2);
    PutLe(wav, 16, 2);
    wav += "data";
    PutLe(wav, static_cast<std::uint32_t>(pcm.size()), 4);
    wav += pcm;
    const fs::path in = dir / (name + ".wav");
    std::ofstream(in, std::ios::binary) << wav;
    base::SpawnRunner runner;
    // lame encodes the WAV at 32 kbps in stereo or mono mode and writes the MP3 under the fixture
    // name that tests pass to the player.
    const auto r = runner.Run("lame", {"--quiet", "--resample", "44.1", "-b", "32", "-m",
                                       channels == 2 ? "s" : "m", in.string(), fixture(name)});
    ASSERT_FALSE(r.err) << "lame (scripts/install-deps installs it): " << r.err.text();
  }
};
fs::path AlsaSpeaker::dir;
// Google Test takes ownership of the environment and runs its SetUp before any test, which is what
// lets the ALSA config be in place first.
[[maybe_unused]] auto* const gSpeaker = ::testing::AddGlobalTestEnvironment(new AlsaSpeaker);

// libmpg123's own decode of a file, 16-bit stereo: what the speaker has to receive.
struct Decoded {
  std::string pcm;
  long rate = 0;
};
// Decode clears every output format and then allows only stereo signed 16-bit at each rate mpg123
// supports, so mono files come out as stereo too. It returns an empty pcm and rate 0 when the file
// cannot be opened.
Decoded Decode(const std::string& path) {
  Decoded d;
  int err = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &err);
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_STEREO, 0);
  mpg123_format_none(mh);
  const long* rates = nullptr;
  std::size_t count = 0;
  mpg123_rates(&rates, &count);
  for (std::size_t i = 0; i < count; ++i)
    mpg123_format(mh, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open(mh, path.c_str()) == MPG123_OK) {
    int channels = 0;
    int encoding = 0;
    mpg123_getformat(mh, &d.rate, &channels, &encoding);
    unsigned char buf[8192];
    for (;;) {
      std::size_t done = 0;
      // Bytes from every call are appended, including the last one. The loop ends on the first
      // result other than OK or NEW_FORMAT, such as the end of the stream.
      const int r = mpg123_read(mh, buf, sizeof buf, &done);
      d.pcm.append(reinterpret_cast<char*>(buf), done);
      if (r != MPG123_OK && r != MPG123_NEW_FORMAT) break;
    }
    mpg123_close(mh);
  }
  mpg123_delete(mh);
  return d;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns 0 while the plugin has not yet created the file, so polling on it works from the very
// start.
std::uintmax_t SpeakerBytes() {
  std::error_code ec;
  const auto n = fs::file_size(AlsaSpeaker::speaker(), ec);
  return ec ? 0 : n;
}

class AudioPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The player logs under the global gate id, so this must match the "G1" that Messages reads.
    config::global::GlobalGateID = "G1";
    // A missing file makes each test start with an empty speaker.
    fs::remove(AlsaSpeaker::speaker());
  }

  std::vector<std::string> Messages() const { return LogFile("G1").Messages("AUDIO"); }
  // Only exact message matches are counted.
  long Count(const std::string& message) const { return std::ranges::count(Messages(), message); }
  bool WaitForCount(const std::string& message, long n) const {
    return Eventually([&] { return Count(message) >= n; });
  }

  TempDir dir_;
};

// Each row clears the log and the speaker first, so Messages and the speaker file hold only that
// row's playback.
TEST_F(AudioPlayer, FirstPromptPlaysAtOnceAndAlsaGetsTheDecodedPcm) {
  struct Row {
    const char* name;
    std::string file;
  };
  const Row rows[] = {
      {"stereo", AlsaSpeaker::fixture("short.mp3")},
      {"mono comes out on both channels", AlsaSpeaker::fixture("mono.mp3")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all("log_files");
    fs::remove(AlsaSpeaker::speaker());
    const Decoded want = Decode(row.file);
    ASSERT_EQ(want.rate, 44100);
    // The file is 0.3 s of stereo 16-bit audio: 13230 frames × 4 bytes = 52920 bytes. 44100 bytes
    // is 11025 frames, a quarter of a second.
    ASSERT_GT(want.pcm.size(), 44100u) << "a quarter second at least";
    ASSERT_TRUE(std::ranges::any_of(want.pcm, [](char c) { return c != 0; })) << "not silence";

    // The hand-over wait is an hour: only a prompt that goes ahead when nothing plays finishes.
    base::Timings t;
    t.promptStopPoll = std::chrono::hours(1);
    audio::Player player(t);
    // Initialize returns an error that is false on success; nullptr means no alert callback is
    // given.
    ASSERT_FALSE(player.Initialize(nullptr));
    ASSERT_TRUE(player.Play(row.file));
    ASSERT_TRUE(WaitForCount("audio done.", 1));

    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"Audio ready", "Playing " + row.file, "audio done."}));
    const std::string got = ReadAll(AlsaSpeaker::speaker());
    EXPECT_EQ(got.size(), want.pcm.size());
    // Comparing with == rather than EXPECT_EQ keeps a failure from printing the raw audio bytes.
    EXPECT_TRUE(got == want.pcm) << "the speaker got other samples than the file holds";
  }
  // Mono samples went out as equal left and right samples, not as two frames' worth.
  const std::string mono = ReadAll(AlsaSpeaker::speaker());
  // After the loop the speaker holds the mono row's output. Each 4-byte frame must have equal
  // 2-byte left and right halves.
  for (std::size_t i = 0; i + 4 <= mono.size(); i += 4)
    ASSERT_EQ(mono.substr(i, 2), mono.substr(i + 2, 2)) << "frame " << i / 4;
}

TEST_F(AudioPlayer, NewPromptCutsThePlayingOne) {
  const std::string first = AlsaSpeaker::fixture("long.mp3");  // ten seconds
  const std::string second = AlsaSpeaker::fixture("short.mp3");
  audio::Player player;
  ASSERT_FALSE(player.Initialize(nullptr));

  ASSERT_TRUE(player.Play(first));
  // The first prompt has to be audibly playing before the second arrives; otherwise there would be
  // nothing to cut.
  ASSERT_TRUE(Eventually([&] { return SpeakerBytes() > 0 && Count("Playing " + first) == 1; }));
  ASSERT_TRUE(player.Play(second));
  ASSERT_TRUE(WaitForCount("audio done.", 2));

  EXPECT_EQ(Messages(), (std::vector<std::string>{"Audio ready", "Playing " + first, "audio done.",
                                                  "Playing " + second, "audio done."}));
  const std::string got = ReadAll(AlsaSpeaker::speaker());
  const std::string a = Decode(first).pcm;
  const std::string b = Decode(second).pcm;
  ASSERT_GT(got.size(), b.size());
  // The second prompt has to be at the end, whole, so whatever comes before it is the first
  // prompt's cut. For example, 100000 bytes received with b at 52920 gives cut = 47080. That is
  // shorter than a and a multiple of 4, so no frame was split.
  const std::size_t cut = got.size() - b.size();
  EXPECT_LT(cut, a.size()) << "the first prompt was not cut off";
  EXPECT_EQ(cut % 4, 0u) << "cut inside a frame";
  EXPECT_TRUE(got.compare(0, cut, a, 0, cut) == 0)
      << "the speaker did not get the first prompt's start";
  EXPECT_TRUE(got.compare(cut, b.size(), b) == 0) << "the second prompt did not play whole";
}

// Two prompts started at the same moment never reach the speaker mixed: one of them may be cut
// short, the other plays whole after it.
TEST_F(AudioPlayer, PromptsStartedTogetherPlayOneAtATime) {
  const std::string b = Decode(AlsaSpeaker::fixture("short.mp3")).pcm;
  const std::string c = Decode(AlsaSpeaker::fixture("other.mp3")).pcm;
  audio::Player player;
  ASSERT_FALSE(player.Initialize(nullptr));
  ASSERT_TRUE(player.Play(AlsaSpeaker::fixture("short.mp3")));
  ASSERT_TRUE(player.Play(AlsaSpeaker::fixture("other.mp3")));
  ASSERT_TRUE(WaitForCount("audio done.", 2));

  const std::string got = ReadAll(AlsaSpeaker::speaker());
  // Either prompt may start first. cutThenWhole accepts got only if it is a prefix of one prompt,
  // no longer than that prompt, followed by the other prompt whole.
  auto cutThenWhole = [&got](const std::string& cut, const std::string& whole) {
    if (got.size() < whole.size() || got.size() - whole.size() > cut.size()) return false;
    const std::size_t n = got.size() - whole.size();
    return got.compare(0, n, cut, 0, n) == 0 && got.compare(n, whole.size(), whole) == 0;
  };
  EXPECT_TRUE(cutThenWhole(b, c) || cutThenWhole(c, b))
      << "the speaker got " << got.size() << " bytes that are not one prompt after the other";
}

// Creates an unreadable file (50 bytes of 'x' and some text) and an empty one under media/v2. Each
// error text in the table is checked word for word, both among the messages and as an ERROR line.
TEST_F(AudioPlayer, BadFileIsLoggedAndTheNextPromptPlays) {
  fs::create_directories("media/v2");
  std::ofstream("media/v2/rusak.mp3") << std::string(50, 'x') << "\nnot an mp3 at all\n";
  std::ofstream("media/v2/kosong.mp3");
  struct Row {
    const char* name;
    std::string file;
    std::string error;
  };
  const Row rows[] = {
      {"missing", "./media/v2/hilang.mp3",
       "reading my-file.mp3 failed: open ./media/v2/hilang.mp3: no such file or directory"},
      {"folder", "./media/v2", "reading my-file.mp3 failed: read ./media/v2: is a directory"},
      {"not an mp3", "./media/v2/rusak.mp3", "mp3: no MPEG audio frame found"},
      {"empty", "./media/v2/kosong.mp3", "mp3: no MPEG audio frame found"},
  };
  const std::string next = AlsaSpeaker::fixture("short.mp3");
  const std::string want = Decode(next).pcm;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all("log_files");
    fs::remove(AlsaSpeaker::speaker());
    audio::Player player;
    ASSERT_FALSE(player.Initialize(nullptr));

    // The bad prompt goes through Run and the good one through Play. The expected order puts the
    // bad file's error before "Playing", and the speaker must then hold exactly the good prompt.
    player.Run(row.file);
    ASSERT_TRUE(player.Play(next));
    ASSERT_TRUE(WaitForCount("audio done.", 1)) << "the failed prompt blocks the next one";

    EXPECT_EQ(Messages(), (std::vector<std::string>{"Audio ready", row.error, "Playing " + next,
                                                    "audio done."}));
    EXPECT_TRUE(LogFile("G1").Contains("[ERROR] [AUDIO  ]: " + row.error));
    EXPECT_TRUE(ReadAll(AlsaSpeaker::speaker()) == want);
  }
}

TEST_F(AudioPlayer, WithoutOutputAlertsAndSkipsEveryPrompt) {
  struct Alert {
    std::string message, code, icon;
    bool operator==(const Alert&) const = default;
  };
  std::vector<Alert> alerts;
  // The second argument names the ALSA device. "unplugged" is the card the environment declares
  // but that does not exist, so opening it fails.
  audio::Player player({}, "unplugged");
  const base::Error err =
      player.Initialize([&](const std::string& m, const std::string& c, const std::string& i) {
        alerts.push_back({m, c, i});
      });
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.text().empty());
  // The failed Initialize calls the alert callback exactly once with this message, code "716" and
  // an empty icon.
  EXPECT_EQ(alerts, (std::vector<Alert>{{"Speaker tidak terhubung", "716", ""}}));

  const std::string welcome(audio::prompt::kWelcome);
  const std::string goodbye(audio::prompt::kGoodbye);
  // Without an output, each prompt is only logged as skipped at WARN level. The first message is
  // the Initialize error itself.
  player.Run(welcome);
  player.Run(goodbye);
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{
                err.text(), "Audio context not initialized, skipping playback: " + welcome,
                "Audio context not initialized, skipping playback: " + goodbye}));
  EXPECT_TRUE(LogFile("G1").Contains("[ERROR] [AUDIO  ]: " + err.text()));
  EXPECT_TRUE(LogFile("G1").Contains("[WARN ] [AUDIO  ]: Audio context not initialized"));
}

TEST_F(AudioPlayer, DestroyingThePlayerCutsThePrompt) {
  const std::string file = AlsaSpeaker::fixture("long.mp3");
  {
    audio::Player player;
    ASSERT_FALSE(player.Initialize(nullptr));
    ASSERT_TRUE(player.Play(file));
    ASSERT_TRUE(Eventually([&] { return SpeakerBytes() > 0; }));
  }
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Audio ready", "Playing " + file, "audio done."}));
  const std::string got = ReadAll(AlsaSpeaker::speaker());
  const std::string all = Decode(file).pcm;
  EXPECT_LT(got.size(), all.size());
  EXPECT_TRUE(all.compare(0, got.size(), got) == 0);
}

// The development prompts carry exactly the names the gate plays, in the format it plays.
TEST(MakePrompts, WritesEveryPromptOnceAsStereo44100) {
  TempDir dir;
  base::SpawnRunner runner;
  // The script is run from the source tree and writes into media/v2, relative to the working
  // directory.
  const std::string script = std::string(MANLESS_SOURCE_DIR) + "/scripts/make-prompts";
  auto first = runner.Run(script, {"media/v2"});
  ASSERT_FALSE(first.err) << first.err.text();

  std::vector<fs::file_time_type> made;
  for (std::string_view prompt : audio::prompt::kAll) {
    const std::string path(prompt);
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(path));
    const Decoded d = Decode(path);
    EXPECT_EQ(d.rate, 44100);
    // 4 × 44100 / 2 = 88200 bytes is 22050 stereo 16-bit frames, half a second at 44100 Hz.
    EXPECT_GT(d.pcm.size(), 4u * 44100 / 2) << "half a second of speech at least";
    made.push_back(fs::last_write_time(path));
  }
  // Counting the folder's entries shows the script wrote nothing besides the listed prompts.
  EXPECT_EQ(std::distance(fs::directory_iterator("media/v2"), fs::directory_iterator()),
            static_cast<long>(audio::prompt::kAll.size()));

  auto again = runner.Run(script, {"media/v2"});
  ASSERT_FALSE(again.err) << again.err.text();
  // Unchanged modification times after a second run show that files already present are left
  // alone.
  for (std::size_t i = 0; i < audio::prompt::kAll.size(); ++i)
    EXPECT_EQ(fs::last_write_time(std::string(audio::prompt::kAll[i])), made[i])
        << "a second run rewrote " << audio::prompt::kAll[i];
}

}  // namespace
