/*
 * Tests how ApiClient logs in. The constructor posts one form login and keeps the returned token,
 * and a later failed Login() leaves that token in place. An unreachable backend still yields a
 * client with an empty token. A nonzero renewal period makes the client log in again in the
 * background. Each test reads the "CLIENT" lines from the gate's log file.
 */
#include "backend/client.h"

#include <gtest/gtest.h>

#include "config/global.h"
#include "http/api_log.h"
#include "support/eventually.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::FakeBackend;
using testing_support::Reply;

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    config::global::GlobalGateID = "G1";
    api::InitLogApi();
  }
  // The password holds '&' and a space so the login body shows form encoding. `renew` is the
  // renewal period, and 0 means no renewal.
  api::ApiClientConfig Config(int renew = 0) { return {fake.url(), 5, "gate", "p&ss word", renew}; }
  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  testing_support::LogFile logFile{"G1"};
  FakeBackend fake;
};

TEST_F(ClientTest, LogsInOnceAndSendsTheToken) {
  api::ApiClient client(Config());
  const auto logins = fake.Requests("/api/v1/login");
  ASSERT_EQ(logins.size(), 1u);
  // In p%26ss+word, '&' is percent-encoded and the space becomes '+'. The keys are in sorted
  // order.
  EXPECT_EQ(logins[0].body, "password=p%26ss+word&source=MANLESS&username=gate");
  EXPECT_EQ(logins[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(logins[0].Header("Accept"), "application/json");
  EXPECT_EQ(logins[0].Header("Authorization"), "") << "the login carries no token";
  EXPECT_EQ(client.GetToken(), "test-token");
  EXPECT_EQ(logFile.Messages("CLIENT"),
            (std::vector<std::string>{"Cloud API login success", "API created"}));
}

TEST_F(ClientTest, LoginRefusalsKeepTheOldToken) {
  api::ApiClient client(Config());
  const struct {
    const char* name;
    Reply reply;
    const char* error;
    const char* line;
  } rows[] = {
      {"status 0", Reply::Json({{"status", 0}, {"message", "bad password"}}, 401), "bad password",
       "[ERROR] [CLIENT ]: Login failed: bad password"},
      {"status as boolean", Reply::Json({{"status", true}, {"token", "x"}}), nullptr,
       "[ERROR] [CLIENT ]: Login failed: json: cannot unmarshal boolean into field status"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake.On("POST", "/api/v1/login", r.reply);
    const base::Error err = client.Login();
    ASSERT_TRUE(err);
    if (r.error) {
      EXPECT_EQ(err.text(), r.error);
    }
    EXPECT_TRUE(logFile.Contains(r.line));
    // The token from the constructor's login survives each failed attempt.
    EXPECT_EQ(client.GetToken(), "test-token");
  }
}

TEST_F(ClientTest, UnreachableBackendAtStartStillMakesAClient) {
  // Construction still completes when login cannot connect: it logs the failure and reports the
  // API created.
  api::ApiClient client({"http://127.0.0.1:1", 1, "u", "p", 0});
  EXPECT_EQ(client.GetToken(), "");
  EXPECT_TRUE(logFile.Contains("[ERROR] [CLIENT ]: Login failed"));
  EXPECT_TRUE(logFile.Contains(
      "[ERROR] [CLIENT ]: Renew token error: Post \"http://127.0.0.1:1/api/v1/login\": "));
  EXPECT_TRUE(logFile.Contains("[INFO ] [CLIENT ]: API created"));
}

TEST_F(ClientTest, RenewalRunsEveryPeriodAndNeverWhenOff) {
  {
    api::ApiClient client(Config(0));
    // With renewal off, 50 ms pass and only the constructor's login is recorded.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(fake.Requests("/api/v1/login").size(), 1u);
  fake.ClearRequests();
  // The constructor's login takes the first queued reply, and the first renewal takes the second.
  fake.Queue("POST", "/api/v1/login",
             {Reply::Json({{"status", 1}, {"token", "first"}}),
              Reply::Json({{"status", 1}, {"token", "renewed"}})});
  api::ApiClient client(Config(1));
  EXPECT_EQ(client.GetToken(), "first");
  // Waits for the second login, then polls until the renewed token shows through GetToken().
  ASSERT_TRUE(fake.WaitFor("/api/v1/login", 2, 5s));
  EXPECT_TRUE(Eventually([&] { return client.GetToken() == "renewed"; }));
}

}  // namespace
