/*
 * Runs a headless Chromium and drives it through the DevTools protocol over a pipe. Each message
 * is JSON text ended by a NUL byte, written to the child's descriptor 3 and read from its
 * descriptor 4. The constructor spawns the browser in its own process group, attaches a flattened
 * session to the start page and enables Page and Runtime; Call sends that session id with each
 * message. call numbers each request and reads until the reply with the same id. Along the way
 * receive sets loaded_ on a load event, which Open waits for. Failures go to error_, and the
 * destructor closes the browser, then kills its group.
 */
#include "support/headless_chromium.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor above the ones the child is given, closed on exec.
int Above(int fd) {
  // F_DUPFD_CLOEXEC returns the lowest free descriptor of 10 or more, close-on-exec. This keeps
  // pipe ends off 3 and 4, which the dup2 actions below overwrite. The result is -1 if fcntl
  // fails, and the original descriptor is closed in either case.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

// The bytes of a Base64 text (a screenshot as the protocol carries it).
std::string Base64Decode(const std::string& in) {
  // Every 4 characters decode to 3 bytes, plus slack. For 8 characters there is room for 9 bytes
  // and the decoder writes 6.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  const int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
  // A negative count means the input was not Base64, which yields an empty string.
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // The block decoder counts padding as zero bytes.
  for (auto it = in.rbegin(); it != in.rend() && *it == '=' && !out.empty(); ++it)
    out.pop_back();
  return out;
}

}  // namespace

std::optional<std::filesystem::path> HeadlessChromium::Find() {
  // A non-empty CHROMIUM wins without any check that it runs.
  if (const char* named = std::getenv("CHROMIUM"); named != nullptr && *named != '\0') {
    return std::filesystem::path(named);
  }
  const char* path = std::getenv("PATH");
  // These directories are used when PATH is unset.
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // Using <= also handles the part after the last colon. For "/a::/b" the candidates are
  // "/a/chromium", then "chromium" (relative) and "/b/chromium".
  while (start <= dirs.size()) {
    // When no colon is left, find returns npos, and min turns that into the end of the text.
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

HeadlessChromium::HeadlessChromium(const std::filesystem::path& program, int width, int height)
    : profile_(false) {
  int in[2], out[2];
  // in carries test-to-browser messages and out carries browser-to-test messages. O_CLOEXEC keeps
  // every end out of the child except those given by dup2.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // The child's ends move above 10 for the dup2 actions. The parent keeps the write end of in and
  // the read end of out.
  const int childIn = Above(in[0]), childOut = Above(out[1]);
  toBrowser_ = Above(in[1]);
  fromBrowser_ = Above(out[0]);

  const std::vector<std::string> args = {
      program.string(),
      "--headless=new",
      "--remote-debugging-pipe",
      // A test's pages only: the sandbox needs user namespaces that a container or root lacks.
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--user-data-dir=" + profile_.path().string(),
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--hide-scrollbars",
      "--mute-audio",
      // Nothing of its own on the network: no name resolves but the loopback addresses.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-domain-reliability",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--no-pings",
      // A page that calls gets the fake microphone (a beep) without asking, and WebRTC offers its
      // host candidates as addresses, loopback included: the gate it calls is on 127.0.0.1.
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
      "--allow-loopback-in-peer-connection",
      "--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,"
      "WebRtcHideLocalIpsWithMdns",
      "about:blank",
  };
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 3 and 4 clears close-on-exec there, so the browser reads commands on 3 and writes
  // answers on 4, as --remote-debugging-pipe expects.
  posix_spawn_file_actions_adddup2(&actions, childIn, 3);
  posix_spawn_file_actions_adddup2(&actions, childOut, 4);
  // The browser's own chatter (D-Bus, GPU) is of no use to a test.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that its helpers can be ended with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // A group of 0 makes the child's pid its group id, so kill(-pid_) reaches the browser and its
  // helpers.
  posix_spawnattr_setpgroup(&attr, 0);
  // posix_spawn returns an error number instead of setting errno. argv[0] is used as a path and is
  // not looked up in PATH.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(childIn);
  ::close(childOut);
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + program.string();
    return;
  }

  // The page opened at start: attach to it.
  const auto targets =
      call("Target.getTargets", nlohmann::json::object(), false, std::chrono::seconds(30));
  std::string target;
  if (targets.contains("targetInfos")) {
    // This goes without a session because none exists yet. If several pages are listed, the last
    // one wins.
    for (const auto& t : targets["targetInfos"]) {
      if (t.value("type", "") == "page") target = t.value("targetId", "");
    }
  }
  if (target.empty()) {
    // An error that call already recorded is kept rather than overwritten.
    if (ok()) error_ = "no page in the browser: " + targets.dump();
    return;
  }
  // With flatten, the page's messages travel on the same pipe tagged with sessionId, which is what
  // call adds when onPage is set.
  const auto attached = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}},
                             false, std::chrono::seconds(20));
  session_ = attached.value("sessionId", "");
  if (session_.empty()) {
    if (ok()) error_ = "cannot attach to the page: " + attached.dump();
    return;
  }
  // Page.enable is what makes the browser send Page.loadEventFired, which Open waits for. The
  // results of these three calls are not checked.
  Call("Page.enable");
  Call("Runtime.enable");
  Resize(width, height, false);
}

HeadlessChromium::~HeadlessChromium() {
  if (pid_ > 0) {
    // Browser.close is sent without waiting for its answer.
    if (toBrowser_ >= 0) send({{"id", nextId_++}, {"method", "Browser.close"}});
    // A few seconds to close by itself, then its whole group goes.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{exited, POLLIN, 0};
    if (exited < 0 || ::poll(&p, 1, 5000) <= 0) ::kill(-pid_, SIGKILL);
    if (exited >= 0) ::close(exited);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Helpers it left behind.
    ::kill(-pid_, SIGKILL);
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

bool HeadlessChromium::send(const nlohmann::json& message) {
  std::string bytes = message.dump();
  // Every protocol message is ended by a NUL byte.
  bytes.push_back('\0');
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(toBrowser_, rest.data(), rest.size());
    if (n <= 0) {
      // An interrupted write is retried, and the loop also finishes partial writes.
      if (n < 0 && errno == EINTR) continue;
      error_ = "the browser's pipe is closed";
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<nlohmann::json> HeadlessChromium::receive(Clock::time_point deadline) {
  for (;;) {
    // buffer_ can hold several messages or part of one. Only complete ones are parsed, and text
    // that does not parse is dropped.
    if (const auto end = buffer_.find('\0'); end != std::string::npos) {
      auto message = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      if (message.is_discarded()) continue;
      // receive sets loaded_ on every message it reads, so a load event that arrives while call
      // waits for another reply still counts.
      if (message.value("method", "") == "Page.loadEventFired") loaded_ = true;
      return message;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fromBrowser_, POLLIN, 0};
    // The poll timeout is the time left until the deadline. Each read appends up to 64 KiB.
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
    // A read of 0 means the browser closed its end.
    if (n <= 0) {
      error_ = "the browser went away";
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json HeadlessChromium::call(const std::string& method, nlohmann::json params, bool onPage,
                                      std::chrono::milliseconds limit) {
  // This covers a browser that never started.
  if (pid_ <= 0 || (!ok() && toBrowser_ < 0)) return {{"error", "no browser"}};
  const int id = nextId_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (onPage) message["sessionId"] = session_;
  if (!send(message)) return {{"error", error_}};
  const auto deadline = Clock::now() + limit;
  while (auto reply = receive(deadline)) {
    // Messages with another id are dropped: events, or answers to earlier calls that timed out.
    if (reply->value("id", 0) != id) continue;  // an event, or a late answer
    if (reply->contains("error")) return {{"error", (*reply)["error"]}};
    // Errors come back as {"error": ...}, which every caller checks with contains("error"). A
    // reply without a result gives an empty object.
    return reply->value("result", nlohmann::json::object());
  }
  if (ok()) error_ = method + ": no answer in time";
  return {{"error", error_}};
}

nlohmann::json HeadlessChromium::Call(const std::string& method, nlohmann::json params,
                                      std::chrono::milliseconds limit) {
  return call(method, std::move(params), true, limit);
}

bool HeadlessChromium::Open(const std::string& url) {
  // This is reset before navigating, so a load event from the previous page does not count.
  loaded_ = false;
  const auto r = Call("Page.navigate", {{"url", url}});
  // Page.navigate reports a failed navigation as errorText inside a successful result.
  if (r.contains("error") || r.contains("errorText")) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!loaded_) {
    if (!receive(deadline)) return false;
  }
  return true;
}

nlohmann::json HeadlessChromium::Evaluate(const std::string& expression,
                                          std::chrono::milliseconds limit) {
  // The call gets 5 s more than the script's own limit, so a script timing out on the page can
  // still answer in time.
  const auto r = Call("Runtime.evaluate",
                      {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                      limit + std::chrono::seconds(5));
  if (r.contains("error") || r.contains("exceptionDetails") || !r.contains("result"))
    return nullptr;
  // With returnByValue the value arrives as JSON. A result without one, such as undefined, gives
  // null.
  return r["result"].value("value", nlohmann::json());
}

bool HeadlessChromium::WaitUntil(const std::string& expression, std::chrono::milliseconds limit) {
  // The script resolves true as soon as the expression is truthy, checking again on every DOM
  // mutation. At the limit it resolves with one last check. An expression that throws counts as
  // false.
  const std::string script =
      "new Promise((resolve) => {"
      "  const check = () => { try { return !!(" +
      expression +
      "); } catch (e) { return false; } };"
      "  if (check()) return resolve(true);"
      "  const seen = new MutationObserver(() => {"
      "    if (check()) { seen.disconnect(); clearTimeout(timer); resolve(true); } });"
      "  seen.observe(document, { subtree: true, childList: true, attributes: true,"
      "                           characterData: true });"
      "  const timer = setTimeout(() => { seen.disconnect(); resolve(check()); }, " +
      std::to_string(limit.count()) + ");})";
  // Failure gives null, which is not equal to true.
  return Evaluate(script, limit) == true;
}

bool HeadlessChromium::Click(const std::string& selector) {
  const auto box =
      Evaluate("(() => { const e = document.querySelector(" + nlohmann::json(selector).dump() +
               "); if (!e) return null; e.scrollIntoView({block: 'center'});"
               " const r = e.getBoundingClientRect();"
               " return [r.x + r.width / 2, r.y + r.height / 2, r.width * r.height]; })()");
  // null means no element matched. An area of 0 means the element takes no space on the page, so
  // there is nothing to click.
  if (!box.is_array() || box[2].get<double>() <= 0) return false;
  // The press and release go to the element's centre in viewport coordinates, measured after
  // scrolling it into view.
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    const auto r =
        Call("Input.dispatchMouseEvent",
             {{"type", type}, {"x", box[0]}, {"y", box[1]}, {"button", "left"}, {"clickCount", 1}});
    if (r.contains("error")) return false;
  }
  return true;
}

bool HeadlessChromium::Resize(int width, int height, bool mobile) {
  const auto r =
      Call("Emulation.setDeviceMetricsOverride",
           {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}});
  return !r.contains("error");
}

bool HeadlessChromium::Screenshot(const std::filesystem::path& path) {
  const auto r = Call("Page.captureScreenshot", {{"format", "png"}});
  // No data means the call failed.
  if (!r.contains("data")) return false;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << Base64Decode(r["data"].get<std::string>());
  // This is false only if writing failed. A decode that failed writes an empty file and still
  // returns true.
  return static_cast<bool>(file);
}

}  // namespace testing_support
