// The welcome prompt of an entry, from the controller through the player to ALSA: the samples
// that reach the sound output are those of the recording.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <mpg123.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "control/entry_fixture.h"

namespace {

using namespace entry_fixture;
namespace fs = std::filesystem;

// ALSA reads its configuration once per process, so the output that writes every sample it gets
// to a file is named before any test opens one. The other tests keep ALSA's own "null" output.
class FileSpeaker : public ::testing::Environment {
 public:
  static constexpr const char* kPcm = "e2e_speaker";
  static fs::path dir;
  static fs::path file() { return dir / "speaker.raw"; }

  void SetUp() override {
    char name[] = "/tmp/manless-e2e-audio-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
    std::ofstream(dir / "asound.conf") << "pcm." << kPcm << " {\n"
                                       << "  type file\n"
                                       << "  slave.pcm \"null\"\n"
                                       << "  file \"" << file().string() << "\"\n"
                                       << "  format \"raw\"\n"
                                       << "}\n";
    ::setenv("ALSA_CONFIG_PATH",
             ("/usr/share/alsa/alsa.conf:" + (dir / "asound.conf").string()).c_str(), 1);
  }
  void TearDown() override {
    snd_config_update_free_global();
    fs::remove_all(dir);
  }
};
fs::path FileSpeaker::dir;
[[maybe_unused]] auto* const gSpeaker = ::testing::AddGlobalTestEnvironment(new FileSpeaker);

void PutLe(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A short stereo tone encoded by lame at 44100 Hz.
base::Error MakeMp3(const fs::path& mp3) {
  const std::uint32_t rate = 44100;
  const auto frames = static_cast<std::uint32_t>(0.3 * rate);
  std::string pcm;
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (const double f : {523.0, 784.0}) {
      const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * f * i / rate));
      PutLe(pcm, static_cast<std::uint16_t>(s), 2);
    }
  }
  std::string wav = "RIFF";
  PutLe(wav, 36 + static_cast<std::uint32_t>(pcm.size()), 4);
  wav += "WAVEfmt ";
  PutLe(wav, 16, 4);
  PutLe(wav, 1, 2);
  PutLe(wav, 2, 2);
  PutLe(wav, rate, 4);
  PutLe(wav, rate * 4, 4);
  PutLe(wav, 4, 2);
  PutLe(wav, 16, 2);
  wav += "data";
  PutLe(wav, static_cast<std::uint32_t>(pcm.size()), 4);
  wav += pcm;
  const fs::path in = mp3.string() + ".wav";
  std::ofstream(in, std::ios::binary) << wav;
  base::SpawnRunner runner;
  return runner
      .Run("lame",
           {"--quiet", "--resample", "44.1", "-b", "32", "-m", "s", in.string(), mp3.string()})
      .err;
}

// libmpg123's own decode of a file as 16-bit stereo: what the output has to receive.
std::string Decode(const std::string& path) {
  std::string pcm;
  int err = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &err);
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_STEREO, 0);
  mpg123_format_none(mh);
  mpg123_format(mh, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open(mh, path.c_str()) == MPG123_OK) {
    unsigned char buf[8192];
    for (;;) {
      std::size_t done = 0;
      const int r = mpg123_read(mh, buf, sizeof buf, &done);
      pcm.append(reinterpret_cast<char*>(buf), done);
      if (r != MPG123_OK && r != MPG123_NEW_FORMAT) break;
    }
    mpg123_close(mh);
  }
  mpg123_delete(mh);
  return pcm;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(EntryTest, WelcomePromptReachesTheSoundOutput) {
  fs::remove(FileSpeaker::file());
  fs::create_directories("media/v2");
  ASSERT_FALSE(MakeMp3(kWelcomePrompt)) << "lame (scripts/install-deps installs it)";
  const std::string want = Decode(kWelcomePrompt);
  ASSERT_GT(want.size(), 44100u) << "a quarter second at least";
  gate.adjustPlatform = [](control::Platform& p) { p.deployment.audioDevice = FileSpeaker::kPcm; };
  gate.Start();
  ASSERT_TRUE(Arrive());
  ASSERT_TRUE(TakeTicket());
  ASSERT_TRUE(gate.WaitLog("audio done."));

  const auto audio = gate.log.Messages("AUDIO");
  EXPECT_NE(std::ranges::find(audio, std::string("Playing ") + kWelcomePrompt), audio.end());
  const std::string got = ReadAll(FileSpeaker::file());
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the output got other samples than the recording holds";
}

}  // namespace
