/*
 * Drives an api::HttpServer through raw sockets and checks the exact bytes of each response. The
 * fixture's Start builds a server whose handler echoes the request's method, path, query and body
 * as plain text. It binds to a free loopback port and runs Serve on a thread of its own; TearDown
 * stops the server and joins that thread. Each test writes hand-built requests through RawConn and
 * reads the whole reply. The tests cover pipelined keep-alive requests, size limits mapped to
 * status codes, timeouts for stalled clients, and how Bind handles addresses and reports errors.
 */
#include "api/http_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/raw_conn.h"

namespace {

using testing_support::RawConn;

using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  // TearDown dereferences server and joins thread, so every TEST_F on this fixture must call Start
  // exactly once, before opening any RawConn.
  void Start(api::HttpServer::Options options = {}) {
    server = std::make_unique<api::HttpServer>(
        [](const api::ServerRequest& req, api::ServerResponse& res) {
          res.contentType = "text/plain";
          // The echo lets a test read back what the server parsed. For "GET
          // /api/v1/gate/logger?x=1" with body "hello" it yields "GET /api/v1/gate/logger ?x=1
          // [hello]": 3 + 1 + 19 + 5 + 8 = 36 bytes, which is the Content-Length the first test
          // expects.
          res.body = req.method + " " + req.path + " ?" + req.query + " [" + req.body + "]";
        },
        options);
    // Port 0 lets the kernel pick any free port; Bind returns the port it actually got, and every
    // RawConn connects to that.
    port = server->Bind("127.0.0.1:0").value();
    // Serve blocks until Stop is called, so it cannot run on the test thread; TearDown's Stop is
    // what lets this thread end and the join return.
    thread = std::thread([this] { server->Serve(); });
  }
  void TearDown() override {
    server->Stop();
    thread.join();
  }
  std::unique_ptr<api::HttpServer> server;
  std::thread thread;
  int port = 0;
};

// Everything after the first blank line that ends the head; an empty string when there is none,
// for example when the server closed without answering.
std::string Body(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// All three requests go out in one write, so the server has to split them by their framing. The
// first is delimited by Content-Length, the second by chunks of 3 and 2 bytes that join to
// "abcde", and the last ends at the head. The HEAD request asks for Connection: close, which lets
// ReadAll return once the server closes.
TEST_F(ServerTest, AnyMethodCarriesABodyAndKeepAliveServesInOrder) {
  Start();
  RawConn c(port);
  ASSERT_TRUE(c.Send(
      "GET /api/v1/gate/logger?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "HEAD /c HTTP/1.1\r\nConnection: close\r\n\r\n"));
  const std::string all = c.ReadAll();
  EXPECT_NE(all.find("Content-Length: 36\r\n\r\nGET /api/v1/gate/logger ?x=1 [hello]"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("POST /b ? [abcde]"), std::string::npos) << all;
  EXPECT_NE(all.find("Connection: close\r\n\r\n"), std::string::npos);
  // The HEAD answer still carries its head with Connection: close, but the echo text is not sent
  // after it.
  EXPECT_EQ(all.find("HEAD /c"), std::string::npos) << "a HEAD answer has no body";
}

// The limits are small enough that each row crosses one. A declared body of 9 bytes is over
// maxBody 8, and so is a single 9-byte chunk. A request line of over 200 bytes is over maxHead
// 128. A line that is not a request, or a non-numeric length, is a plain 400.
TEST_F(ServerTest, LimitsAreAnswered) {
  api::HttpServer::Options o;
  o.maxBody = 8;
  o.maxHead = 128;
  Start(o);
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } rows[] = {
      {"body over the limit", "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789",
       "HTTP/1.1 413 "},
      {"chunks over the limit",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"head over the limit", "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 "},
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
      {"bad length", "POST /a HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh connection, so a rejected request cannot affect how the next one is
    // read.
    RawConn c(port);
    ASSERT_TRUE(c.Send(r.request));
    // rfind with position 0 only matches at the start, so this checks that the reply opens with
    // the expected status line.
    EXPECT_EQ(c.ReadAll().rfind(r.status, 0), 0u);
  }
}

// Two kinds of stall are covered. silent trips the idle limit, and halfway sends 2 of its 10
// declared body bytes, so only the request limit can end it. other is served while both are still
// open, which shows a stalled connection does not hold up the rest.
TEST_F(ServerTest, SilentClientsNeitherBlockOthersNorStayForever) {
  api::HttpServer::Options o;
  o.idleTimeout = 200ms;
  o.requestTimeout = 200ms;
  Start(o);
  RawConn silent(port);   // connects and never sends a byte
  RawConn halfway(port);  // starts a request and never finishes it
  ASSERT_TRUE(halfway.Send("POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n12"));
  RawConn other(port);
  ASSERT_TRUE(other.Send("GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(Body(other.ReadAll()), "GET /ok ? []");
  // Both stalled connections are closed by the server on their own.
  EXPECT_EQ(silent.ReadAll(), "");
  EXPECT_EQ(halfway.ReadAll(), "");
}

// ":0" has no host and still binds, returning a positive port. server keeps that port bound, so
// binding it again from other must fail. A host that cannot be parsed fails as well.
TEST(HttpServerBind, HostIsOptionalAndErrorsAreReported) {
  api::HttpServer server([](const api::ServerRequest&, api::ServerResponse&) {});
  auto any = server.Bind(":0");
  ASSERT_TRUE(any) << any.error().text();
  EXPECT_GT(*any, 0);
  api::HttpServer other([](const api::ServerRequest&, api::ServerResponse&) {});
  EXPECT_FALSE(other.Bind("127.0.0.1:" + std::to_string(*any)));
  EXPECT_FALSE(other.Bind("not a host:80"));
}

}  // namespace
