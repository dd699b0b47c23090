// The server's wire behaviour, seen by clients that write their bytes by hand on purpose:
// pipelined and chunked requests, bodies on any method, the limits, clients that stall, and
// answers streamed as they are made.
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/raw_conn.h"

namespace {

using testing_support::RawConn;

using namespace std::chrono_literals;

// Runs one server per test on a port chosen by the system, with a handler that echoes what it got.
class ServerTest : public ::testing::Test {
 protected:
  void Start(api::HttpServer::Options options = {}) {
    server = std::make_unique<api::HttpServer>(
        [this](const api::ServerRequest& req, api::ServerResponse& res) {
          ++calls;
          // Gives `/slow` a handler that outlasts a one-second idle limit.
          if (req.path == "/slow") std::this_thread::sleep_for(1500ms);
          res.contentType = "text/plain";
          // The echoed body is "METHOD path ?query [body]", so tests can tell which request, query
          // and body reached the handler.
          res.body = req.method + " " + req.path + " ?" + req.query + " [" + req.body + "]";
        },
        options);
    // Port 0 lets the system pick a free port, and `Bind` reports which one it took.
    port = server->Bind("127.0.0.1:0").value();
    // `Serve` blocks until `Stop`, so it runs on its own thread.
    thread = std::thread([this] { server->Serve(); });
  }
  // `Stop` must come before `join`, or `join` would wait on a `Serve` that never returns.
  void TearDown() override {
    server->Stop();
    thread.join();
  }
  std::unique_ptr<api::HttpServer> server;
  std::thread thread;
  int port = 0;
  // Atomic because the handler runs on server threads while the test reads the count.
  std::atomic<int> calls{0};
};

// Returns what follows the first blank line, or an empty string when no head ended.
std::string Body(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST_F(ServerTest, AnyMethodCarriesABodyAndKeepAliveServesInOrder) {
  Start();
  RawConn c(port);
  // Sends three requests in one write: a GET with a 5-byte body, a POST whose two chunks (3 + 2
  // bytes) give "abcde", and a HEAD that asks to close so `ReadAll` ends.
  ASSERT_TRUE(c.Send(
      "GET /api/v1/gate/logger?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n"
      "0\r\n\r\n"
      "HEAD /c HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const std::string all = c.ReadAll();
  // 36 is the length of "GET /api/v1/gate/logger ?x=1 [hello]".
  const auto first = all.find("Content-Length: 36\r\n\r\nGET /api/v1/gate/logger ?x=1 [hello]");
  const auto second = all.find("POST /b ? [abcde]");
  // `rfind` finds the last status line, which belongs to the HEAD answer.
  const auto third = all.rfind("HTTP/1.1 200 ");
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_NE(second, std::string::npos) << all;
  EXPECT_TRUE(first < second && second < third) << "answers in the order asked: " << all;
  EXPECT_NE(all.find("Connection: close", third), std::string::npos);
  // The handler still sets a body for HEAD, but none may go out.
  EXPECT_EQ(all.find("HEAD /c"), std::string::npos) << "a HEAD answer has no body";
  EXPECT_EQ(calls, 3);
}

TEST_F(ServerTest, LimitsAndMalformedRequestsAreAnswered) {
  api::HttpServer::Options o;
  // With a limit of 8, both the 9-byte body and the 5 + 4 chunks are over.
  o.maxBody = 8;
  o.maxHead = 512;
  Start(o);
  const struct {
    const char* name;
    std::string request;
    const char* answer;  // how the answer starts; empty: the connection is closed unanswered
    bool closes = true;  // the server closes the connection after it
  } rows[] = {
      {"body over the limit", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n123456789",
       "HTTP/1.1 413 "},
      {"chunks over the limit",
       "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n"
       "4\r\n6789\r\n0\r\n\r\n",
       "HTTP/1.1 413 ", /*closes=*/false},  // read to its end, so the connection may go on
      {"a length past 64 bits",
       "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 4"},
      {"header lines over the limit",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"request line over the limit", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 "},
      {"bad length", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 "},
      {"no request line", "HELLO\r\n\r\n", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RawConn c(port);
    ASSERT_TRUE(c.Send(r.request));
    bool closed = false;
    // Closing rows are read to the end of the stream, and the rest only read what has arrived. An
    // empty expected prefix matches any answer, so the unanswered row only checks the close.
    const std::string answer = r.closes ? c.ReadAll(&closed) : c.ReadSome();
    EXPECT_EQ(answer.substr(0, std::string_view(r.answer).size()), r.answer) << answer;
    EXPECT_EQ(closed, r.closes);
  }
  EXPECT_EQ(calls, 0) << "no refused request reaches the handler";
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Start();
  RawConn c(port);
  ASSERT_TRUE(
      c.Send("POST /e HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
             "Connection: close\r\n\r\n"));
  // The 100 answer must arrive before the client sends the body.
  EXPECT_EQ(c.ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hi"));
  EXPECT_EQ(Body(c.ReadAll()), "POST /e ? [hi]");
}

TEST_F(ServerTest, SilentClientsNeitherBlockOthersNorStayForever) {
  api::HttpServer::Options o;
  o.idleTimeout = 1s;  // the library counts in whole seconds
  Start(o);
  RawConn silent(port);   // connects and never sends a byte
  RawConn halfway(port);  // starts a request and never finishes it
  ASSERT_TRUE(halfway.Send("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n12"));
  RawConn other(port);
  ASSERT_TRUE(other.Send("GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  // The stalled connections do not hold up a third client.
  EXPECT_EQ(Body(other.ReadAll()), "GET /ok ? []");
  // Both stalled connections are closed by the server on their own.
  for (RawConn* c : {&silent, &halfway}) {
    bool closed = false;
    // Nothing is written to a stalled client before it is closed.
    EXPECT_EQ(c->ReadAll(&closed), "");
    EXPECT_TRUE(closed) << "closed by the server, not by the end of the client's wait";
  }
}

TEST_F(ServerTest, ARequestStillArrivingAfterItsTimeIsDropped) {
  api::HttpServer::Options o;
  o.idleTimeout = 10s;
  // Sending a byte after 700 ms keeps the connection from ever being idle for 10 s, so only the
  // 500 ms request limit can close it.
  o.requestTimeout = 500ms;
  Start(o);
  // Never idle for long, but the body is still coming after the request's time.
  RawConn trickle(port);
  ASSERT_TRUE(trickle.Send("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n1"));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(trickle.Send("2"));
  bool closed = false;
  EXPECT_EQ(trickle.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls, 0);
}

// The handler sleeps 1.5 s against a 1 s idle limit, and the answer must still arrive.
TEST_F(ServerTest, AHandlerMayTakeLongerThanTheIdleTime) {
  api::HttpServer::Options o;
  o.idleTimeout = 1s;
  Start(o);
  RawConn c(port);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(Body(c.ReadAll()), "GET /slow ? []");
}

TEST(HttpServerBind, HostIsOptionalAndErrorsAreReported) {
  api::HttpServer server([](const api::ServerRequest&, api::ServerResponse&) {});
  // With no host before the colon, the bind succeeds and reports a real port.
  auto any = server.Bind(":0");
  ASSERT_TRUE(any) << any.error().text();
  EXPECT_GT(*any, 0);
  api::HttpServer other([](const api::ServerRequest&, api::ServerResponse&) {});
  // Binding the port the first server holds fails, as does an unreadable host.
  EXPECT_FALSE(other.Bind("127.0.0.1:" + std::to_string(*any)));
  EXPECT_FALSE(other.Bind("not a host:80"));
}

TEST(HttpServerStop, BeforeServeReleasesThePortAndServeReturnsAtOnce) {
  api::HttpServer server([](const api::ServerRequest&, api::ServerResponse&) {});
  const int port = server.Bind("127.0.0.1:0").value();
  // `Stop` before `Serve` makes `Serve` return at once and frees the port, so the later connect
  // fails.
  server.Stop();
  server.Serve();
  RawConn late(port);
  EXPECT_FALSE(late.connected());
  EXPECT_FALSE(server.Bind("127.0.0.1:0")) << "a stopped server takes no port again";
}

}  // namespace

// A streamed answer goes out piece by piece as its maker hands them over, chunked, and ends
// when the maker has no more; a maker waiting for its next piece is ended by a stop it watches
// and Stop waits for that.
TEST(HttpServerStream, PiecesGoOutAsTheyComeAndStopEndsAWaitingStream) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pieces;  // handed over by the test, guarded by mu
  bool stopping = false;
  api::HttpServer server([&](const api::ServerRequest& req, api::ServerResponse& res) {
    res.contentType = "text/event-stream";
    const bool endless = req.path == "/endless";
    // The server calls this maker for each next piece, and `std::nullopt` ends the stream. `next`
    // counts, per answer, how many handed pieces it has taken. The wait wakes on a new piece or on
    // `stopping`.
    res.stream = [&, endless, next = std::size_t{0}]() mutable -> std::optional<std::string> {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || next < pieces.size(); });
      if (stopping) return std::nullopt;
      const std::string piece = pieces[next++];
      // "end" ends only streams other than `/endless`, which pass it on as an ordinary piece.
      if (piece == "end" && !endless) return std::nullopt;
      return piece;
    };
  });
  const int port = server.Bind("127.0.0.1:0").value();
  std::thread serving([&] { server.Serve(); });
  auto hand = [&](std::string piece) {
    {
      std::lock_guard lock(mu);
      pieces.push_back(std::move(piece));
    }
    cv.notify_all();
  };

  {
    RawConn c(port);
    ASSERT_TRUE(c.Send("GET /once HTTP/1.1\r\nHost: a\r\n\r\n"));
    hand("data: one\n\n");
    std::string got;
    // Reads until the first piece shows before the second is handed over, which proves pieces go
    // out as they are made.
    while (got.find("data: one") == std::string::npos) {
      const std::string more = c.ReadSome();
      ASSERT_FALSE(more.empty()) << "the first piece before the second is made: " << got;
      got += more;
    }
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    hand("");  // an empty piece is no end
    hand("data: two\n\n");
    hand("end");
    got += c.ReadAll();
    EXPECT_NE(got.find("data: two"), std::string::npos) << got;
    // A chunked stream ends with the zero-length chunk.
    EXPECT_NE(got.find("\r\n0\r\n\r\n"), std::string::npos) << "the last chunk: " << got;
  }

  RawConn waiting(port);
  ASSERT_TRUE(waiting.Send("GET /endless HTTP/1.1\r\nHost: a\r\n\r\n"));
  // `pieces` still holds the earlier pieces, and this stream's `next` starts at 0. It takes all
  // four, then waits for more.
  ASSERT_FALSE(waiting.ReadSome().empty()) << "the pieces so far";
  {
    std::lock_guard lock(mu);
    // `stopping` is set under `mu` and notified before `Stop`, so the waiting maker returns
    // `std::nullopt` and its stream ends.
    stopping = true;
  }
  cv.notify_all();
  server.Stop();
  serving.join();
  bool closed = false;
  waiting.ReadAll(&closed);
  EXPECT_TRUE(closed);
}
