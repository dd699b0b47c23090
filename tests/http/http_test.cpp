/*
 * Tests api::HttpClient against a fake backend, an api::HttpServer and a raw socket server that
 * replies byte for byte. The tests check that requests arrive as sent, that errors begin with the
 * method and the quoted URL, and that the size limit, cancellation and stall limit end an
 * exchange. They also check that connections are reused, that downloads arrive in pieces, and that
 * a client built to keep to one origin refuses cross-origin redirects. As the tests use it, the
 * constructor takes a time limit (0 for none), an answer size cap, a stall limit and a flag that
 * keeps redirects to the same origin.
 */
#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http/http_server.h"
#include "support/fake_backend.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeBackend;
using testing_support::Reply;

// The fake records the path and query separately, and looks headers up by a name in another case
// ("X-Test" is sent, "x-test" is read back). A body sent with GET must reach it unchanged.
TEST(HttpClient, SendsMethodHeadersAndBody) {
  FakeBackend fake;
  fake.On("GET", "/x", Reply::Text("hello", 201, "text/plain"));
  api::HttpClient client(5s);
  auto r = client.Do({"GET", fake.url() + "/x?a=1", {{"X-Test", "yes"}}, "source=MANLESS"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  const auto got = fake.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/x");
  EXPECT_EQ(got[0].query, "a=1");
  EXPECT_EQ(got[0].Header("x-test"), "yes");
  EXPECT_EQ(got[0].body, "source=MANLESS") << "a GET may carry a body";
}

// Each failure text begins with the method written as "Post" or "Get", then the quoted URL and a
// colon, whatever the cause.
TEST(HttpClient, FailuresNameTheRequest) {
  FakeBackend fake;
  const std::string dead = fake.url();
  api::HttpClient client(300ms);
  {
    FakeBackend other;  // a port that certainly refuses once this fake is gone
  }
  // Port 1 on loopback refuses the connection; rfind(prefix, 0) == 0 is a starts-with check.
  auto refused = client.Do({"POST", "http://127.0.0.1:1/api/v1/login", {}, "a=b"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("Post \"http://127.0.0.1:1/api/v1/login\": ", 0), 0u)
      << refused.error().text();

  // Hang keeps the exchange open, so only the client's 300 ms limit can end it.
  fake.On("POST", "/slow", Reply::Hang());
  const auto start = std::chrono::steady_clock::now();
  auto late = client.Do({"POST", dead + "/slow", {}, ""});
  ASSERT_FALSE(late);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "bounded by the client's limit";

  // An empty URL has no scheme at all, so the request fails before any connection is tried.
  EXPECT_EQ(client.Do({"POST", "", {}, ""}).error().text(),
            "Post \"\": unsupported protocol scheme \"\"");
}

TEST(HttpClient, OversizedAnswerFailsInsteadOfFillingMemory) {
  FakeBackend fake;
  // A 4096-byte answer against a cap of 1024 must fail rather than be read whole.
  fake.On("GET", "/big", Reply::Text(std::string(4096, 'x'), 200, "text/plain"));
  api::HttpClient client(5s, 1024);
  auto r = client.Do({"GET", fake.url() + "/big", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("larger than 1024 bytes"), std::string::npos);
}

TEST(HttpClient, CancelAbortsAnExchangeInFlight) {
  FakeBackend fake;
  fake.On("POST", "/hang", Reply::Hang());
  api::HttpClient client(0ms);  // no time limit at all
  // The canceller waits until the fake has received the request, so Cancel lands while Do is
  // blocked rather than before it starts.
  std::thread canceller([&] {
    fake.WaitFor("/hang");
    client.Cancel();
  });
  auto r = client.Do({"POST", fake.url() + "/hang", {}, ""});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("request canceled"), std::string::npos);
}

// Equal remote addresses, including the client port, mean all three requests came over one
// kept-alive connection.
TEST(HttpClient, ReusesConnections) {
  FakeBackend fake;
  api::HttpClient client(5s);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client.Do({"POST", fake.url() + "/api/x", {}, "a"}));
  const auto got = fake.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].remote, got[1].remote);
  EXPECT_EQ(got[1].remote, got[2].remote);
}

TEST(HttpClient, DownloadStreamsTheBodyAndGivesUpWhenItStalls) {
  FakeBackend fake;
  const std::string big(3 << 20, 'b');  // streamed in pieces, never held whole
  fake.Serve("/build", big);
  fake.On("GET", "/stalled", Reply::Hang());
  // The size cap equals the body's size exactly, so the first download just fits; 1s is the stall
  // limit the last download relies on.
  api::HttpClient client(0ms, big.size(), 1s);
  std::string got;
  std::size_t pieces = 0;
  const auto status = client.Download(fake.url() + "/build", [&](std::string_view piece) {
    got += piece;
    ++pieces;
    return true;
  });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1u);

  // A callback that returns false stops the download, which then fails with "answer not stored".
  const auto refused =
      client.Download(fake.url() + "/build", [](std::string_view) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Get \"" + fake.url() + "/build\": answer not stored");

  // The size limit holds for a streamed answer too: a build larger than the board takes.
  api::HttpClient small(0ms, big.size() - 1, 1s);
  std::size_t stored = 0;
  const auto oversized = small.Download(fake.url() + "/build", [&](std::string_view piece) {
    stored += piece.size();
    return true;
  });
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().text(), "Get \"" + fake.url() + "/build\": answer larger than " +
                                          std::to_string(big.size() - 1) + " bytes");
  // Fewer bytes were stored than sent, so the limit ended the stream while it ran rather than
  // after delivering all of it.
  EXPECT_LT(stored, big.size());

  const auto start = std::chrono::steady_clock::now();
  const auto stalled =
      client.Download(fake.url() + "/stalled", [](std::string_view) { return true; });
  ASSERT_FALSE(stalled);
  // The 30 s bound is loose; the 1 s stall limit is what should end the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "no data for a second: given up";
}

// A client that keeps to the origin it asks follows a redirect on the same server and refuses one
// that leads elsewhere, before asking there; other clients follow both.
TEST(HttpClient, RedirectsCanBeKeptToTheOriginAsked) {
  FakeBackend elsewhere;
  elsewhere.On("GET", "/doc", Reply::Text("elsewhere"));
  // /doc answers on this server; /moved redirects here to /doc, and any other path redirects to
  // the other backend.
  api::HttpServer server([&](const api::ServerRequest& req, api::ServerResponse& res) {
    if (req.path == "/doc") {
      res.body = "here";
      return;
    }
    res.status = 302;
    res.headers.emplace_back("Location", req.path == "/moved" ? "/doc" : elsewhere.url() + "/doc");
  });
  // Binding port 0 lets the system choose a free port.
  const int port = server.Bind("127.0.0.1:0").value_or(0);
  std::thread serving([&] { server.Serve(); });
  const std::string here = "http://127.0.0.1:" + std::to_string(port);

  // Only kept passes true as the fourth argument; free uses the defaults and follows any redirect.
  const api::HttpClient kept(5s, 1024, 0s, true), free(5s);
  EXPECT_EQ(kept.Do({"GET", here + "/moved", {}, ""})->body, "here");
  const auto refused = kept.Do({"GET", here + "/away", {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      "Get \"" + here + "/away\": redirect to another origin refused: " + elsewhere.url() + "/doc");
  // The refusal comes before any request reaches the other origin.
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_EQ(free.Do({"GET", here + "/away", {}, ""})->body, "elsewhere");
  server.Stop();
  serving.join();
}

// A server on loopback that answers one connection with `answer` as it stands, byte for byte.
class RawServer {
 public:
  // Binds loopback on port 0 and reads the chosen port back with getsockname; port_ stays 0 if any
  // step fails.
  explicit RawServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    // Serves exactly one connection: one read of up to 4096 bytes, the answer written verbatim,
    // then close.
    serving_ = std::thread([this, answer = std::move(answer)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char request[4096];
      (void)::read(c, request, sizeof request);
      (void)::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  // On Linux, shutting down the listening socket makes a pending accept return, so the join cannot
  // block when no client connected.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    serving_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread serving_;
};

TEST(HttpClient, AHeaderThatLooksLikeAStatusLineDoesNotHideARedirect) {
  FakeBackend elsewhere;
  elsewhere.On("GET", "/doc", Reply::Text("elsewhere"));
  // The second line looks like a status line, yet it must be read as a header, so the 302 and its
  // Location still count.
  RawServer server("HTTP/1.1 302 Found\r\nHTTP/1.1 200 X: y\r\nLocation: " + elsewhere.url() +
                   "/doc\r\nContent-Length: 0\r\n\r\n");
  const auto got = api::HttpClient(5s, 1024, 0s, true).Do({"GET", server.url() + "/away", {}, ""});
  // The streamed message is evaluated only if the assertion fails, that is, when got holds a
  // value.
  ASSERT_FALSE(got) << got->body;
  EXPECT_EQ(got.error().text(),
            "Get \"" + server.url() +
                "/away\": redirect to another origin refused: " + elsewhere.url() + "/doc");
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// Scheme and host come out in lower case, with the default port 443 or 80 added. Userinfo is
// dropped, so the host after '@' decides the origin. A missing scheme, file or ftp yields no
// origin.
TEST(HttpClient, UrlOriginNamesTheServerAUrlReaches) {
  EXPECT_EQ(*api::UrlOrigin("HTTPS://Ota.Example.net/a/b?c"), "https://ota.example.net:443");
  EXPECT_EQ(*api::UrlOrigin("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
  EXPECT_EQ(*api::UrlOrigin("http://user@evil.example/x"), "http://evil.example:80");
  EXPECT_EQ(*api::UrlOrigin("http://ota.example.net@127.0.0.1:9/x"), "http://127.0.0.1:9");
  for (const char* bad : {"", "ota.example.net/x", "file:///etc/passwd", "ftp://h/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(api::UrlOrigin(bad));
  }
}

}  // namespace
