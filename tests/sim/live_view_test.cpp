// The live view's HTTP side: the page as one self-contained answer, the event stream (backlog,
// live events, resuming after a reconnect, a reset for a timeline it never had), and the
// control routes only for the page's own requests.
#include "sim/live_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/live_gate.h"
#include "support/raw_conn.h"

namespace {

using testing_support::RawConn;

class LiveViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { live = new testing_support::LiveGate(); }
  static void TearDownTestSuite() {
    delete live;
    live = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(live->serving) << "the gate or its view did not start"; }

  // One exchange on a connection of its own.
  static std::string Exchange(const std::string& request) {
    RawConn c(live->Port());
    EXPECT_TRUE(c.Send(request));
    return c.ReadAll();
  }
  static std::string Post(const std::string& path, const std::string& body, bool fromPage = true) {
    return Exchange("POST " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" +
                    (fromPage ? "X-Live-View: 1\r\n" : "") +
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  static nlohmann::json State() {
    const std::string all = Exchange("GET /state HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    return nlohmann::json::parse(all.substr(all.find("\r\n\r\n") + 4), nullptr, false);
  }

  static testing_support::LiveGate* live;
};
testing_support::LiveGate* LiveViewTest::live = nullptr;

// Reads the stream until `part` has arrived; what came so far, or empty when it did not.
std::string ReadUntil(RawConn& c, const std::string& part, std::string got = {}) {
  while (got.find(part) == std::string::npos) {
    const std::string more = c.ReadSome();
    if (more.empty()) return {};
    got += more;
  }
  return got;
}

TEST_F(LiveViewTest, PageIsOneSelfContainedAnswer) {
  const std::string all = Exchange("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all.substr(0, 200);
  EXPECT_NE(all.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(all.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  const std::string page = all.substr(all.find("\r\n\r\n") + 4);
  EXPECT_NE(page.find("<title>gate-sim live view</title>"), std::string::npos);
  EXPECT_NE(page.find("</html>"), std::string::npos) << "the whole page";
  // Nothing loaded from elsewhere.
  for (const char* outside : {"src=\"http", "href=\"http", "src=\"//", "@import", "<link"})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
}

TEST_F(LiveViewTest, StreamSendsBacklogThenEventsAsTheyHappen) {
  RawConn c(live->Port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string got = ReadUntil(c, "event: state\n");
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("retry: 1000\n"), std::string::npos);
  EXPECT_NE(got.find("id: " + live->view.RunId() + ".1\nevent: line\ndata: {"), std::string::npos)
      << "from the first event";
  EXPECT_NE(got.find("gate is running"), std::string::npos);

  // A car pulls up: the stream tells it, and the state after it shows the loop occupied.
  const std::string answer = Post("/control/loop1/on", "{\"plate\":\"B 77 VIEW\"}");
  ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
  got = ReadUntil(c, "pulls up to the barrier", got);
  ASSERT_FALSE(got.empty()) << "no event for the car";
  got = ReadUntil(c, "\"loop1\":true", got);
  ASSERT_FALSE(got.empty()) << "no state with the loop occupied";
  const auto stateAt = got.rfind("event: state\ndata: ");
  const auto state =
      nlohmann::json::parse(got.substr(stateAt + 19, got.find('\n', stateAt + 19) - stateAt - 19));
  EXPECT_EQ(state.value("plate", ""), "B 77 VIEW");

  // The car backs away again, so the next test finds the lane empty.
  ASSERT_NE(Post("/control/loop1/off", "").find("\"ok\":true"), std::string::npos);
  ASSERT_FALSE(ReadUntil(c, "\"loop1\":false", got).empty());
}

TEST_F(LiveViewTest, ReconnectResumesAfterTheLastEventOrResets) {
  const std::size_t mark = live->gate.timeline().Mark();
  ASSERT_GT(mark, 3u);
  const std::string run = live->view.RunId();
  const auto id = [&run](int n) { return "id: " + run + "." + std::to_string(n) + "\n"; };
  // A reconnecting stream names its last event in a header; a page shown again opens a new
  // stream and names it in the query.
  const auto connect = [](const std::string& lastId, bool inQuery = false) {
    RawConn c(live->Port());
    EXPECT_TRUE(c.Send(inQuery ? "GET /events?last=" + lastId + " HTTP/1.1\r\nHost: a\r\n\r\n"
                               : "GET /events HTTP/1.1\r\nHost: a\r\nLast-Event-ID: " + lastId +
                                     "\r\n\r\n"));
    return ReadUntil(c, "event: state\n");
  };
  for (const bool inQuery : {false, true}) {
    SCOPED_TRACE(inQuery ? "in the query" : "in the header");
    const std::string got = connect(run + ".3", inQuery);
    EXPECT_EQ(got.find(id(3)), std::string::npos) << "nothing the page has already";
    EXPECT_NE(got.find(id(4) + "event: line"), std::string::npos) << got.substr(0, 400);
    EXPECT_EQ(got.find("event: reset"), std::string::npos);
  }
  // Ids this run never gave: the page starts over, the reset before the backlog.
  const std::string others[] = {
      run + ".99999999",                    // more than this run ever had
      "0badf00d.3",                         // another run's (the simulator was started again)
      "3",                                  // not one of ours
      run + ".99999999999999999999999999",  // past every number
      run + ".-1",
  };
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    const std::string got = connect(other);
    const auto reset = got.find("event: reset");
    ASSERT_NE(reset, std::string::npos) << got.substr(0, 400);
    EXPECT_LT(reset, got.find(id(1) + "event: line")) << "the reset before the backlog";
  }
}

TEST_F(LiveViewTest, ControlRoutesServeOnlyThePage) {
  const std::string refused = Post("/control/ticket", "", false);
  EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;

  struct Case {
    std::string path, body;
    int status;
  };
  const Case cases[] = {
      {"/control/fault/printer-unplugged", "", 200},
      {"/control/fault/printer-unplugged", "{\"on\":\"yes\"}", 400},
      {"/control/fault/dishwasher-broken", "", 404},
      {"/control/no-such-route", "", 404},
      // Fields of the wrong type are refused before anything happens (the page sends a balance
      // of 1e400 as null).
      {"/control/card", "{\"balance\":null}", 400},
      {"/control/card", "{\"balance\":1e30}", 400},
      {"/control/card", "{\"balance\":\"5\"}", 400},
      {"/control/card", "{\"type\":5}", 400},
      {"/control/card", "{\"number\":5}", 400},
      {"/control/scan", "{\"code\":5}", 400},
      {"/control/loop1/on", "{\"plate\":null}", 400},
      {"/control/loop1/on", "{\"parked_minutes\":\"x\"}", 400},
      {"/control/loop1/on", "{\"parked_minutes\":1e30}", 400},
  };
  for (const Case& c : cases) {
    const std::string answer = Post(c.path, c.body);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u)
        << c.path << " " << c.body << ": " << answer;
  }
  EXPECT_EQ(State()["faults"].value("printer-unplugged", false), true);
  EXPECT_NE(Post("/control/fault/printer-unplugged", "{\"on\":false}").find("\"ok\":true"),
            std::string::npos);
  EXPECT_EQ(State()["faults"].value("printer-unplugged", true), false);
}

TEST_F(LiveViewTest, CallRouteForwardsToTheGatesSignallingRoute) {
  EXPECT_EQ(Post("/call", "{\"sdp\":\"\"}", false).rfind("HTTP/1.1 403", 0), 0u)
      << "only the page places calls";
  // The gate's own refusal comes back as the gate wrote it (a whole call is the browser test's).
  const std::string refused = Post("/call", "{\"sdp\":\"not base64!\"}");
  EXPECT_EQ(refused.rfind("HTTP/1.1 200", 0), 0u) << refused;
  const auto body =
      nlohmann::json::parse(refused.substr(refused.find("\r\n\r\n") + 4), nullptr, false);
  EXPECT_EQ(body.value("sdp", "?"), "") << refused;
  EXPECT_EQ(body.value("code", 0), 500) << refused;
  EXPECT_TRUE(body.value("message", "").starts_with("Internal Server Error: ")) << refused;
}

TEST(LocalUrl, NamesTheAddressAsThisMachineReachesIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:0", "http://127.0.0.1:8090"},
      {"0.0.0.0:8090", "http://127.0.0.1:8090"},  // every address: reached on loopback
      {"8090", "http://127.0.0.1:8090"},          // a bare port listens on every address
      {":8090", "http://127.0.0.1:8090"},
      {"[::]:8090", "http://127.0.0.1:8090"},
      {"[::1]:8090", "http://[::1]:8090"},
      {"::1:8090", "http://[::1]:8090"},  // brackets added for the URL
      {"localhost:8090", "http://localhost:8090"},
  };
  for (const auto& [listen, url] : cases)
    EXPECT_EQ(sim::LocalUrl(listen, 8090), url) << listen;
}

}  // namespace
