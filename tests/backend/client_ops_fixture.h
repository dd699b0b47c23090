// What the tests of the backend operations share: a logged-in client against a fake backend,
// and the "CLIENT" log lines each call wrote, matched with '*' where times and transport texts
// vary.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client.h"
#include "config/global.h"
#include "http/api_log.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ops_test {

using testing_support::FakeBackend;
using testing_support::Reply;

// A control character makes the URL unusable before anything is sent.
inline const std::string kUnbuildableUrl = "http://127.0.0.1:1/\x7f";
// Nothing listens on port 1 of the loopback: the connection is refused at once.
inline const std::string kRefusingUrl = "http://127.0.0.1:1";

// `pattern` with each '*' standing for any text.
inline bool Glob(std::string_view pattern, std::string_view text) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  const auto rest = pattern.substr(star + 1);
  for (std::size_t at = star; at <= text.size(); ++at) {
    if (Glob(rest, text.substr(at))) return true;
  }
  return false;
}

inline std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines)
    out += "  " + l + "\n";
  return out;
}

// Every line matches its pattern, in order, and nothing else was written.
inline void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i)
    same = Glob(want[i], got[i]);
  EXPECT_TRUE(same) << "logged:\n" << Join(got) << "expected:\n" << Join(want);
}

// The error is set and its text matches `pattern`; an empty pattern means success.
inline void ExpectError(const base::Error& err, const std::string& pattern) {
  if (pattern.empty()) {
    EXPECT_FALSE(err) << "unexpected error: " << err.text();
  } else {
    EXPECT_TRUE(err) << "expected error " << pattern;
    EXPECT_TRUE(Glob(pattern, err.text())) << "error: " << err.text() << "\nwanted: " << pattern;
  }
}

class OpsTest : public ::testing::Test {
 protected:
  OpsTest() {
    config::global::GlobalGateID = "G1";
    api::InitLogApi();
    client = std::make_unique<api::ApiClient>(api::ApiClientConfig{fake.url(), 5, "u", "p", 0});
    Mark();
  }

  // Forgets the lines and requests so far; the next Logged()/Errors() start here.
  void Mark() {
    mark_ = Entries().size();
    fake.ClearRequests();
  }
  // "CLIENT" messages since the last Mark().
  std::vector<std::string> Logged() const { return Since(false); }
  // Those of them written at error level.
  std::vector<std::string> Errors() const { return Since(true); }

  // The single request the last call sent to `path`.
  testing_support::RecordedRequest Only(const std::string& path) const {
    const auto all = fake.Requests(path);
    EXPECT_EQ(all.size(), 1u) << path;
    return all.empty() ? testing_support::RecordedRequest{} : all.front();
  }

  // The headers every form request carries.
  static void ExpectFormHeaders(const testing_support::RecordedRequest& r) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("Authorization"), "Bearer test-token");
  }

  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  testing_support::LogFile logFile{"G1"};
  FakeBackend fake;
  std::unique_ptr<api::ApiClient> client;

 private:
  struct Entry {
    bool error;
    std::string message;
  };
  std::vector<Entry> Entries() const {
    static const std::string tag = "[CLIENT ]: ";
    std::vector<Entry> out;
    for (const auto& line : logFile.Lines()) {
      const auto at = line.find(tag);
      if (at == std::string::npos) continue;
      out.push_back({line.find("[ERROR]") < at, line.substr(at + tag.size())});
    }
    return out;
  }
  std::vector<std::string> Since(bool errorsOnly) const {
    const auto all = Entries();
    std::vector<std::string> out;
    for (std::size_t i = mark_; i < all.size(); ++i) {
      if (!errorsOnly || all[i].error) out.push_back(all[i].message);
    }
    return out;
  }
  std::size_t mark_ = 0;
};

}  // namespace ops_test
