// Intercom calls end to end: a whole gate with the intercom on, its microphone and speaker on
// real ALSA (the file plugin: capture from a file holding a tone, playback into a file), and an
// operator's console of its own (a second WebRTC stack) calling it through the local API over
// loopback. Both directions are checked by the tone each side hears.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/gofmt.h"
#include "http/http.h"
#include "microphone/paced_stream.h"
#include "support/eventually.h"
#include "support/gate_rig.h"
#include "support/webrtc_console.h"
#include "webrtc/peer_connection.h"

namespace {
using testing_support::Eventually;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::DominantFrequency;
using testing_support::Eventually;
using testing_support::GateRig;
using testing_support::WebRtcConsole;

constexpr double kGateTone = 660, kConsoleTone = 440;
constexpr int kRate = 48000;

// ALSA reads its configuration once per process: the default PCM is set up before any test
// opens one. The microphone captures a tone from mic.raw; the speaker plays into speaker.raw.
class AlsaFiles : public ::testing::Environment {
 public:
  static fs::path dir;
  static fs::path speaker() { return dir / "speaker.raw"; }

  void SetUp() override {
    char name[] = "/tmp/manless-intercom-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
    {
      // 90 s of the gate's tone: every gate of this process reads it from the start.
      std::ofstream mic(dir / "mic.raw", std::ios::binary);
      std::vector<std::int16_t> second(kRate);
      for (int s = 0; s < 90; ++s) {
        for (int i = 0; i < kRate; ++i)
          second[static_cast<std::size_t>(i)] =
              static_cast<std::int16_t>(1000 * std::sin(2 * M_PI * kGateTone * i / kRate));
        mic.write(reinterpret_cast<const char*>(second.data()),
                  static_cast<std::streamsize>(second.size() * 2));
      }
    }
    std::ofstream(dir / "asound.conf")
        << "pcm.!default {\n"
           "  type asym\n"
           "  playback.pcm { type file; slave.pcm \"null\"; file \""
        << speaker().string()
        << "\"; format \"raw\" }\n"
           "  capture.pcm { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
        << (dir / "mic.raw").string() << "\"; format \"raw\" }\n}\n";
    ::setenv("ALSA_CONFIG_PATH",
             ("/usr/share/alsa/alsa.conf:" + (dir / "asound.conf").string()).c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }
};
fs::path AlsaFiles::dir;
[[maybe_unused]] auto* const gAlsa = ::testing::AddGlobalTestEnvironment(new AlsaFiles);

// The last `samples` samples the gate's speaker played.
std::vector<std::int16_t> SpeakerTail(std::size_t samples) {
  std::ifstream in(AlsaFiles::speaker(), std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  const std::streamoff want = static_cast<std::streamoff>(samples * 2);
  if (size < want) return {};
  in.seekg((size - want) & ~std::streamoff{1});
  std::vector<std::int16_t> out(samples);
  in.read(reinterpret_cast<char*>(out.data()), want);
  return out;
}

class IntercomCallTest : public ::testing::Test {
 protected:
  // `silenceLimit`: how long a call's far end may send nothing. Long by default, so that a call
  // ends promptly only through a hang-up.
  void Start(bool intercom = true, std::chrono::milliseconds silenceLimit = 60s) {
    gate = std::make_unique<GateRig>("in");
    if (intercom) gate->OfferIntercom();
    gate->adjustPlatform = [](control::Platform& p) {
      // Real ALSA, paced as a sound card would be (the file plugin answers at once).
      p.openAudioStream = microphone::Paced(microphone::Open);
      p.deployment.iceLocalAddresses = {"127.0.0.1"};
      p.deployment.stunHost.clear();
    };
    base::Timings timings = testing_support::FastTimings();
    timings.callSilenceLimit = silenceLimit;
    gate->Start(timings);
    ASSERT_GT(gate->ApiPort(), 0);
  }

  // Posts an offer (its SDP, Base64-encoded unless `raw`) to the signalling route.
  json Signal(const std::string& sdp, bool raw = false) {
    api::HttpRequest req{"POST", gate->ApiUrl() + "/api/v1/intercom/signaling", {}, {}};
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json{{"sdp", raw ? sdp : base::Base64Encode(sdp)}}.dump();
    const auto res = http.Do(req);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body, nullptr, false);
  }

  // Calls the gate from `console`; the answer's SDP.
  std::string Call(WebRtcConsole& console) {
    auto offer = console.Offer();
    EXPECT_TRUE(offer) << offer.error().text();
    if (!offer) return {};
    const json answer = Signal(*offer);
    EXPECT_EQ(answer["code"], 200) << answer.dump();
    EXPECT_EQ(answer["message"], "Local Success Connect to Manless");
    auto sdp = base::Base64Decode(answer["sdp"].get<std::string>());
    EXPECT_TRUE(sdp);
    if (!sdp) return {};
    EXPECT_FALSE(console.Accept(*sdp)) << *sdp;
    return *sdp;
  }

  intercom::Intercom& intercom() { return gate->controller().intercom; }
  // The call's traces as one text, so that a failed wait shows which one remains: the call
  // state, the engine's call-active flag, the sessions still alive and the cleanups logged.
  std::string CallTraces() {
    auto engine = intercom().engine();
    int cleanups = 0;
    for (const auto& m : gate->log.Messages("CONTROL"))
      cleanups += m == "Intercom context done, cleaning up incoming session";
    return base::Sprintf("status=[%s] active=%t sessions=%d cleanups=%d",
                         intercom().intercomState.status(), engine && engine->isCallActive.load(),
                         static_cast<std::int64_t>(webrtc::PeerConnection::Live()),
                         static_cast<std::int64_t>(cleanups));
  }
  // Waits until the gate is idle after `cleanups` cleanups; the traces when it is not.
  ::testing::AssertionResult IdleAfter(int cleanups, std::chrono::milliseconds limit = 10s) {
    const std::string want = base::Sprintf("status=[] active=false sessions=0 cleanups=%d",
                                           static_cast<std::int64_t>(cleanups));
    if (Eventually([&] { return CallTraces() == want; }, limit))
      return ::testing::AssertionSuccess();
    std::string states;
    for (const auto& m : gate->log.Messages("CONTROL"))
      if (m.find("state: ") != std::string::npos) states += "\n  " + m;
    return ::testing::AssertionFailure()
           << CallTraces() << ", want " << want << "; states:" << states;
  }

  api::HttpClient http{30s};
  std::unique_ptr<GateRig> gate;
};

TEST_F(IntercomCallTest, ACallCarriesBothWaysAndEndsWhenTheConsoleHangsUp) {
  Start();
  ASSERT_TRUE(gate->WaitLog("Audio Engine Speaker Loop Started"));
  EXPECT_TRUE(gate->log.Contains("[MICROPHONE]: Microphone Initialized"));
  EXPECT_TRUE(gate->log.Contains("Audio stream opened: 1 in, 0 out, 48000 Hz, 480 frames"));
  EXPECT_TRUE(gate->log.Contains("Audio stream opened: 0 in, 1 out, 48000 Hz, 480 frames"));
  const std::size_t idleTasks = gate->controller().tasks.running();

  WebRtcConsole console({.toneHz = kConsoleTone});
  const std::string answer = Call(console);
  // Loopback only: nothing of the call leaves this machine.
  const std::regex candidate(R"(a=candidate:\S+ \d+ \S+ \d+ (\S+) )");
  int candidates = 0;
  for (std::sregex_iterator it(answer.begin(), answer.end(), candidate), end; it != end; ++it) {
    EXPECT_EQ((*it)[1], "127.0.0.1");
    ++candidates;
  }
  EXPECT_GT(candidates, 0) << answer;
  EXPECT_NE(answer.find("a=sendrecv"), std::string::npos) << answer;
  // The gate's track is "audio" in its stream "intercom".
  EXPECT_NE(answer.find("\r\na=msid:intercom audio\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("msid:intercom webrtc"), std::string::npos) << answer;

  // The console hears the gate's microphone.
  ASSERT_TRUE(console.WaitHeard(kRate * 3 / 2, 20s)) << "the console hears nothing";
  EXPECT_NEAR(DominantFrequency(console.HeardTail(kRate / 2)), kGateTone, 10);

  // The gate's speaker plays the console's tone once 8 frames are buffered.
  ASSERT_TRUE(gate->WaitLog("Buffer filled, starting push to engine", 20s));
  std::this_thread::sleep_for(700ms);
  EXPECT_NEAR(DominantFrequency(SpeakerTail(kRate / 2)), kConsoleTone, 10);

  // A second console is refused while the call goes on, and the call goes on.
  {
    WebRtcConsole other({.toneHz = 880});
    auto offer = other.Offer();
    ASSERT_TRUE(offer);
    EXPECT_EQ(
        Signal(*offer),
        (json{{"sdp", ""}, {"code", 500}, {"message", "Internal Server Error: client busy"}}));
  }
  const std::size_t heard = console.HeardCount();
  EXPECT_TRUE(console.WaitHeard(heard + kRate / 2, 10s)) << "the first call was disturbed";
  EXPECT_EQ(intercom().intercomState.status(), "ongoing");

  // The hang-up reaches the gate as the DTLS transport's closing, long before the silence limit.
  console.HangUp();
  EXPECT_TRUE(IdleAfter(1));
  EXPECT_TRUE(gate->log.Contains("DTLS transport state: closed"));
  EXPECT_TRUE(Eventually([&] { return gate->controller().tasks.running() <= idleTasks; }))
      << "a call task remains";
  EXPECT_TRUE(gate->log.Contains("Intercom send audio stream closed"));
  EXPECT_TRUE(gate->log.Contains("Stop playing remote audio"));

  // The next call is answered and carries audio.
  WebRtcConsole next({.toneHz = kConsoleTone});
  Call(next);
  EXPECT_TRUE(next.WaitHeard(kRate / 2, 20s));
  next.HangUp();
  EXPECT_TRUE(IdleAfter(2));
}

TEST_F(IntercomCallTest, OffersThatCannotBeAnsweredLeaveTheGateReady) {
  Start();
  // Not Base64.
  EXPECT_EQ(Signal("not base64!", true),
            (json{{"sdp", ""},
                  {"code", 500},
                  {"message",
                   "Internal Server Error: failed to decode offer base64: illegal base64 data at "
                   "input byte 3"}}));
  EXPECT_TRUE(gate->WaitLog("Failed to decode offer base64: illegal base64 data at input byte 3"));
  EXPECT_TRUE(IdleAfter(1));

  // Offers no call can be made of are refused before they take the gate's one call: the gate
  // is idle as it answers, and the next caller is not told "client busy".
  const auto offer = [](const std::vector<std::string>& media) {
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    for (std::size_t mid = 0; mid < media.size(); ++mid)
      sdp += base::Sprintf(
          "m=%s UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:%d\r\n"
          "a=ice-ufrag:smok\r\na=ice-pwd:smoketestsmoketestsmoke\r\n"
          "a=fingerprint:sha-256 3B:5B:6E:21:7A:4F:0C:8D:2A:11:90:3E:44:5F:6A:7B:8C:9D:AE:BF:C0:"
          "D1:E2:F3:04:15:26:37:48:59:6A:7B\r\na=setup:actpass\r\na=sendrecv\r\na=rtcp-mux\r\n"
          "a=rtpmap:111 opus/48000/2\r\n",
          media[mid], static_cast<std::int64_t>(mid));
    return sdp;
  };
  const std::string noAudio = "set remote desc failed: invalid SDP: no audio section";
  struct Row {
    const char* name;
    std::string sdp;
    std::string want;  // the reason, or the start of it
  } rows[] = {
      {"Base64, but no SDP", "hello", "set remote desc failed: invalid SDP"},
      {"no media section", "v=0\r\n", noAudio},
      {"a session without media", offer({}), noAudio},
      {"video only", offer({"video 9"}), noAudio},
      {"audio declined", offer({"audio 0", "video 9"}), noAudio},
      // Refused before the stack makes a transport for each.
      {"more media sections than a call has", offer(std::vector<std::string>(9, "audio 9")),
       "set remote desc failed: invalid SDP: 9 media sections, at most 8 are answered"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const json refused = Signal(r.sdp);
    EXPECT_EQ(refused["sdp"], "");
    EXPECT_EQ(refused["code"], 500);
    EXPECT_EQ(refused["message"].get<std::string>().rfind("Internal Server Error: " + r.want, 0),
              0u)
        << refused.dump();
    EXPECT_EQ(intercom().intercomState.status(), "") << "the offer took the call";
    EXPECT_EQ(CallTraces(), "status=[] active=false sessions=0 cleanups=1");
  }

  // An offer without Opus is answered, but nothing of it is played.
  WebRtcConsole pcmu({.opus = false});
  Call(pcmu);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(gate->log.Contains("Start playing remote audio"));
  pcmu.HangUp();
  EXPECT_TRUE(IdleAfter(2));
}

TEST_F(IntercomCallTest, AConsoleThatVanishesIsHungUpAfterTheSilenceLimit) {
  Start(true, 1s);
  WebRtcConsole console({.toneHz = kConsoleTone});
  Call(console);
  ASSERT_TRUE(console.WaitHeard(kRate / 2, 20s));
  // Still talking after twice the limit: a live console is never taken for a vanished one.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(intercom().intercomState.status(), "ongoing");

  // Its machine drops off the network: it neither answers nor closes anything.
  console.Vanish();
  EXPECT_TRUE(gate->WaitLog("Nothing received from the console for 1000 ms, ending the call"));
  EXPECT_TRUE(IdleAfter(1));

  WebRtcConsole next({.toneHz = kConsoleTone});
  Call(next);
  EXPECT_TRUE(next.WaitHeard(kRate / 2, 20s));
}

TEST_F(IntercomCallTest, DisabledIntercomAnswersNoCallAndOpensNoStream) {
  Start(false);
  EXPECT_EQ(
      Signal("v=0"),
      (json{{"sdp", ""}, {"code", 500}, {"message", "Internal Server Error: intercom disabled"}}));
  EXPECT_EQ(intercom().engine(), nullptr);
  EXPECT_FALSE(gate->log.Contains("Starting Persistent Audio Engine"));
}

}  // namespace
