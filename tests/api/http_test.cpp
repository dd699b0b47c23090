/*
 * Checks api::HttpClient against a FakeBackend that serves canned replies and records every
 * request it receives. The client is built with a time limit and, optionally, a maximum answer
 * size. Do takes a request made of method, URL, headers and body, and returns either a response
 * with status and body or an error. An error's text starts with the method in title case and the
 * quoted URL. The tests cover how a request looks on the wire, the failure texts, the size limit,
 * Cancel from another thread, and reuse of one connection across calls.
 */
#include "api/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_backend.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeBackend;
using testing_support::Reply;

TEST(HttpClient, SendsMethodHeadersAndBody) {
  FakeBackend fake;
  fake.On("GET", "/x", Reply::Text("hello", 201, "text/plain"));
  api::HttpClient client(5s);
  // The request is given as {method, url, headers, body}. The query stays in the URL and the fake
  // records it apart from the path.
  auto r = client.Do({"GET", fake.url() + "/x?a=1", {{"X-Test", "yes"}}, "source=MANLESS"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  const auto got = fake.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/x");
  EXPECT_EQ(got[0].query, "a=1");
  // The header was sent as "X-Test" and is looked up as "x-test", so the recorded headers are
  // matched without regard to case.
  EXPECT_EQ(got[0].Header("x-test"), "yes");
  EXPECT_EQ(got[0].body, "source=MANLESS") << "a GET may carry a body";
}

TEST(HttpClient, FailuresNameTheRequest) {
  FakeBackend fake;
  const std::string dead = fake.url();
  api::HttpClient client(300ms);
  {
    FakeBackend other;  // a port that certainly refuses once this fake is gone
  }
  // Port 1 on loopback has no listener, so the connection is refused at once.
  auto refused = client.Do({"POST", "http://127.0.0.1:1/api/v1/login", {}, "a=b"});
  ASSERT_FALSE(refused);
  // The error text starts with the method as "Post" and the quoted URL, followed by the cause.
  EXPECT_EQ(refused.error().text().rfind("Post \"http://127.0.0.1:1/api/v1/login\": ", 0), 0u)
      << refused.error().text();

  // A hanging reply never answers. Do can only return once the client's 300 ms limit runs out, and
  // the 5 s bound just checks that it did not wait much longer.
  fake.On("POST", "/slow", Reply::Hang());
  const auto start = std::chrono::steady_clock::now();
  auto late = client.Do({"POST", dead + "/slow", {}, ""});
  ASSERT_FALSE(late);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "bounded by the client's limit";

  // An empty URL has no scheme and fails before anything is sent; the exact text is checked.
  EXPECT_EQ(client.Do({"POST", "", {}, ""}).error().text(),
            "Post \"\": unsupported protocol scheme \"\"");
}

TEST(HttpClient, OversizedAnswerFailsInsteadOfFillingMemory) {
  FakeBackend fake;
  fake.On("GET", "/big", Reply::Text(std::string(4096, 'x'), 200, "text/plain"));
  // The second argument caps the answer at 1024 bytes. A 4096-byte body must turn into an error
  // rather than a response.
  api::HttpClient client(5s, 1024);
  auto r = client.Do({"GET", fake.url() + "/big", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("larger than 1024 bytes"), std::string::npos);
}

TEST(HttpClient, CancelAbortsAnExchangeInFlight) {
  FakeBackend fake;
  fake.On("POST", "/hang", Reply::Hang());
  api::HttpClient client(0ms);  // no time limit at all
  std::thread canceller([&] {
    // Waiting until the fake has seen /hang makes sure Cancel hits an exchange already in flight
    // rather than arriving before Do starts.
    fake.WaitFor("/hang");
    client.Cancel();
  });
  auto r = client.Do({"POST", fake.url() + "/hang", {}, ""});
  // Do returns only because of the cancel, since the client has no limit; the canceller thread is
  // joined after that.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("request canceled"), std::string::npos);
}

TEST(HttpClient, ReusesConnections) {
  FakeBackend fake;
  api::HttpClient client(5s);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client.Do({"POST", fake.url() + "/api/x", {}, "a"}));
  const auto got = fake.Requests();
  ASSERT_EQ(got.size(), 3u);
  // remote is the client's address and port as the fake saw them. Equal values across all three
  // requests mean a single TCP connection carried them.
  EXPECT_EQ(got[0].remote, got[1].remote);
  EXPECT_EQ(got[1].remote, got[2].remote);
}

}  // namespace
