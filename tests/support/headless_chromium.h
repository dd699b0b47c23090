// Debian's Chromium without a window, driven over its DevTools protocol through the pipe pair
// it is given at start (descriptors 3 and 4, NUL-separated JSON): no debugging port is opened,
// and the browser is told to resolve no name and fetch nothing on its own, so that the only
// traffic is to the pages a test opens on 127.0.0.1.
//
// One page, attached at start. Every call waits for its answer, up to a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace testing_support {

class HeadlessChromium {
 public:
  // The browser's program: $CHROMIUM when set, else chromium on the PATH; nothing when none.
  static std::optional<std::filesystem::path> Find();

  // Starts `program` with a page of `width` x `height` CSS pixels. Check ok() (and error()).
  HeadlessChromium(const std::filesystem::path& program, int width, int height);
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;
  // Closes the browser; kills its process group when it does not go.
  ~HeadlessChromium();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A DevTools command to the page's session; its "result", or an object with "error" when the
  // browser refused it or did not answer in time (ok() is false from then on).
  nlohmann::json Call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Opens `url` and waits for its load event.
  bool Open(const std::string& url);
  // The value of a script expression in the page (promises awaited); null on an exception.
  nlohmann::json Evaluate(const std::string& expression,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the expression is true in the page, looking again whenever the document
  // changes (no timer loop); false after `limit`.
  bool WaitUntil(const std::string& expression, std::chrono::milliseconds limit);
  // A real mouse click in the middle of the first element matching `selector`; false when
  // there is none or it has no size.
  bool Click(const std::string& selector);
  // The page at `width` x `height` (`mobile`: a phone's viewport and touch).
  bool Resize(int width, int height, bool mobile);
  // A PNG of the page's viewport, written to `path`.
  bool Screenshot(const std::filesystem::path& path);

 private:
  bool send(const nlohmann::json& message);
  // The next message from the browser, or nothing past `deadline`.
  std::optional<nlohmann::json> receive(std::chrono::steady_clock::time_point deadline);
  nlohmann::json call(const std::string& method, nlohmann::json params, bool onPage,
                      std::chrono::milliseconds limit);

  TempDir profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1, fromBrowser_ = -1;
  std::string buffer_;
  int nextId_ = 1;
  std::string session_;
  std::string error_;
  bool loaded_ = false;  // a load event came since the last Open began
};

}  // namespace testing_support
