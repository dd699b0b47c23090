// Clients that misbehave against a running gate's local API, over real sockets from another
// loopback address (another host on the operator's network, as the gate sees it). While each one
// does its worst, other clients keep being served; once it is gone, the process holds as many
// threads and descriptors as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "http/http.h"
#include "support/gate_rig.h"
#include "support/raw_conn.h"

namespace {

using namespace std::chrono_literals;
using testing_support::GateRig;
using testing_support::RawConn;

constexpr const char* kOtherHost = "127.0.0.2";
constexpr const char* kSuccess = R"({"message":"success","status":true})";

struct Census {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  bool operator==(const Census&) const = default;
};

std::size_t Entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
    ++n;
  return n;
}

Census Count() {
  return {Entries("/proc/self/task"), Entries("/proc/self/fd")};
}

std::string BodyOf(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// What the server sent until `text` appeared in it, or the connection ended.
std::string ReadUntil(RawConn& c, std::string_view text) {
  std::string all;
  while (all.find(text) == std::string::npos) {
    const std::string more = c.ReadSome();
    if (more.empty()) break;
    all += more;
  }
  return all;
}

// One misbehaving client: what it does first, and how it ends once the test has seen the others
// served. Its connections close when it goes.
struct Attack {
  int port;
  std::vector<std::unique_ptr<RawConn>> conns;

  RawConn& Open() {
    conns.push_back(std::make_unique<RawConn>(port, std::chrono::seconds(10), kOtherHost));
    EXPECT_TRUE(conns.back()->connected());
    return *conns.back();
  }
  RawConn& First() { return *conns.front(); }
};

void SendByteByByte(RawConn& c, std::string_view bytes) {
  for (char b : bytes)
    ASSERT_TRUE(c.Send(std::string(1, b)));
}

const std::string kPing = "GET /api/v1/gate/ping HTTP/1.1\r\nHost: gate\r\n";
const std::string kUnlock = R"({"state":"unlock"})";
const std::string kUnlockHead =
    "POST /api/v1/gate/set_lock_state HTTP/1.1\r\nHost: gate\r\n"
    "Content-Type: application/json\r\n";

class ApiClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate = std::make_unique<GateRig>("in");
    // set_lock_state writes the configuration back; it answers success only when there is one.
    gate->dir.Write("config.yaml", "base_url: http://x\nuser_name: u\npassword: p\ngate: G1\n");
    gate->Start();
    ASSERT_GT(gate->ApiPort(), 0);
  }

  // Other clients, each on a connection of its own, get their answers.
  void ExpectOthersServed() {
    api::HttpClient client(10s);
    for (const char* path : {"/api/v1/gate/ping", "/api/v1/gate/get_gate_state"}) {
      const auto res = client.Do({"GET", gate->ApiUrl() + path, {}, {}});
      ASSERT_TRUE(res) << path << ": " << res.error().text();
      EXPECT_EQ(res->status, 200) << path;
      EXPECT_NE(res->body.find(R"("status":true)"), std::string::npos) << path << res->body;
    }
  }

  // The process's threads and descriptors once they stay the same for a moment.
  static Census Quiet() {
    Census last = Count();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(100ms);
      const Census now = Count();
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // ... and once the server has let go of what it no longer serves (it reaps a closed
  // connection a moment after it closed).
  static Census Settled(const Census& want) {
    Census now = Count();
    for (int i = 0; i < 200 && now != want; ++i) {
      std::this_thread::sleep_for(50ms);
      now = Count();
    }
    return now;
  }

  std::unique_ptr<GateRig> gate;
};

TEST_F(ApiClientsTest, MisbehavingClientsHoldUpNobodyAndLeaveNothingBehind) {
  const struct {
    const char* name;
    std::function<void(Attack&)> start;
    std::function<void(Attack&)> finish;  // after the others were served
  } rows[] = {
      {"a client that sends nothing", [](Attack& a) { a.Open(); }, [](Attack&) {}},
      {"a head sent byte by byte",
       [](Attack& a) { SendByteByByte(a.Open(), kPing.substr(0, kPing.size() / 2)); },
       [](Attack& a) {
         SendByteByByte(a.First(), kPing.substr(kPing.size() / 2) + "Connection: close\r\n\r\n");
         EXPECT_EQ(BodyOf(a.First().ReadAll()), kSuccess);
       }},
      {"a client that stops mid-body",
       [](Attack& a) {
         ASSERT_TRUE(a.Open().Send(kUnlockHead + "Content-Length: 100\r\n\r\n{\"sta"));
       },
       [](Attack&) {}},
      {"300 idle connections at once",
       [](Attack& a) {
         for (int i = 0; i < 300; ++i)
           a.Open();
       },
       [](Attack&) {}},
      {"a pipelined pair",
       [](Attack& a) {
         ASSERT_TRUE(a.Open().Send(kPing + "\r\n" +
                                   "GET /api/v1/gate/get_gate_state HTTP/1.1\r\nHost: gate\r\n"
                                   "Connection: close\r\n\r\n"));
       },
       [](Attack& a) {
         const std::string all = a.First().ReadAll();
         const auto ping = all.find(kSuccess);
         const auto state = all.find(R"({"message":"success","position":)");
         EXPECT_NE(ping, std::string::npos) << all;
         EXPECT_NE(state, std::string::npos) << all;
         EXPECT_LT(ping, state) << "answered in the order asked";
       }},
      {"a chunked body",
       [](Attack& a) {
         ASSERT_TRUE(a.Open().Send(kUnlockHead +
                                   "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                   "5\r\n{\"sta\r\nd\r\nte\":\"unlock\"}\r\n0\r\n\r\n"));
       },
       [](Attack& a) { EXPECT_EQ(BodyOf(a.First().ReadAll()), kSuccess); }},
      {"Expect: 100-continue",
       [](Attack& a) {
         RawConn& c = a.Open();
         ASSERT_TRUE(c.Send(kUnlockHead + "Content-Length: " + std::to_string(kUnlock.size()) +
                            "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"));
         EXPECT_EQ(c.ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n");
       },
       [](Attack& a) {
         ASSERT_TRUE(a.First().Send(kUnlock));
         EXPECT_EQ(BodyOf(a.First().ReadAll()), kSuccess);
       }},
      {"a body over 4 MiB",
       [](Attack& a) {
         ASSERT_TRUE(a.Open().Send(kUnlockHead + "Content-Length: " +
                                   std::to_string((4u << 20) + 1) + "\r\n\r\n{\"state\":"));
       },
       [](Attack& a) {
         EXPECT_EQ(ReadUntil(a.First(), "\r\n\r\n").rfind("HTTP/1.1 413 ", 0), 0u);
       }},
      {"a header line of 100 KiB",
       [](Attack& a) {
         RawConn& c = a.Open();
         ASSERT_TRUE(c.Send(kPing + "X-Pad: " + std::string(100 << 10, 'a') + "\r\n\r\n"));
       },
       [](Attack& a) {
         EXPECT_EQ(ReadUntil(a.First(), "\r\n\r\n").rfind("HTTP/1.1 431 ", 0), 0u);
       }},
  };
  ExpectOthersServed();  // the first connections start what stays (the client library's state)
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Census before = Quiet();
    {
      Attack attack{gate->ApiPort(), {}};
      row.start(attack);
      ExpectOthersServed();
      row.finish(attack);
    }
    const Census after = Settled(before);
    EXPECT_EQ(after.threads, before.threads) << "threads";
    EXPECT_EQ(after.descriptors, before.descriptors) << "descriptors";
  }
}

}  // namespace
