/*
 * Runs a soak across several child processes and carries their results back as one JSON object per
 * line. In a worker, WorkerOut turns each Results call into a line on its standard output and
 * flushes it at once. In the run, RunWorkers spawns copies of this same executable with a pipe as
 * their standard output, polls all the pipes, cuts what arrives into whole lines and hands each to
 * Take, which rebuilds the record (remaking a passage's plan through the caller's function) and
 * adds it to the Report. Faults and invariants travel by name and are found again by scanning
 * their enum, so both ends must share the same Name tables. A worker counts as ended once its pipe
 * closes; it is then reaped and its CPU time is added.
 */
#include "sim/soak_workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/gofmt.h"

// Passed to posix_spawn so each worker gets the run's own environment unchanged.
extern char** environ;

namespace sim::soak {
namespace {

using Json = nlohmann::json;

// Tries every value from 0 to E::kCount - 1 and returns the first whose Name equals `name`;
// nothing when none does, so an unknown name is dropped rather than mapped. This relies on E's
// values being the dense range below kCount.
template <typename E>
std::optional<E> Named(std::string_view name) {
  for (int i = 0; i < static_cast<int>(E::kCount); ++i) {
    if (Name(static_cast<E>(i)) == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A violation goes over the pipe as a two-element array: the invariant's name, then the text.
Json Encode(const Violation& v) {
  return {std::string(Name(v.invariant)), v.text};
}

std::optional<Violation> DecodeViolation(const Json& j) {
  // Any other shape (wrong size, non-strings) or an unknown invariant name yields nothing; inside
  // a passage that entry is skipped, while for a run violation the whole line is rejected.
  if (!j.is_array() || j.size() != 2 || !j[0].is_string() || !j[1].is_string()) return std::nullopt;
  const auto invariant = Named<Invariant>(j[0].get<std::string>());
  if (!invariant) return std::nullopt;
  return Violation{*invariant, j[1].get<std::string>()};
}

// The run's view of one child: its pid for reaping, the read end of its pipe, the bytes after the
// last newline, and the last passage it announced, which is the one a crash is reported against.
// Once `ended` is set the worker is left out of poll.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // a line not yet whole
  int playing = -1;     // the passage it began last
  bool ended = false;
};

// One line of a worker into the report; false when it is not a line a worker writes.
bool Take(const std::string& line, Worker& w,
          const std::function<PassagePlan(int, const std::string&)>& plan, Report& report) {
  // With exceptions off, bad JSON parses to a discarded value, which is not an object, so any
  // non-JSON text a worker prints returns false here and is echoed by the caller.
  const Json j = Json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  // The keys are tried in this order and the first one present with the right type decides what
  // kind of line it is; a "start" line only records the passage now being played.
  if (const auto it = j.find("start"); it != j.end() && it->is_number_integer()) {
    w.playing = it->get<int>();
  } else if (const auto p = j.find("passage"); p != j.end() && p->is_number_integer()) {
    PassageResult r;
    // The plan is rebuilt from the index and gate type, not sent; fault names this side does not
    // know are skipped silently.
    r.plan = plan(p->get<int>(), j.value("type", ""));
    for (const Json& f : j.value("hit", Json::array())) {
      if (const auto fault = f.is_string() ? Named<Fault>(f.get<std::string>()) : std::nullopt)
        r.hit.push_back(*fault);
    }
    for (const Json& v : j.value("violations", Json::array())) {
      if (auto violation = DecodeViolation(v)) r.violations.push_back(std::move(*violation));
    }
    // Missing fields take defaults (0 seconds, not driven, not paid, no restarts, no timeline)
    // rather than rejecting the line.
    r.seconds = j.value("seconds", 0.0);
    r.drove = j.value("drove", false);
    r.paid = j.value("paid", false);
    r.restarts = j.value("restarts", 0);
    r.timeline = j.value("timeline", "");
    report.Add(std::move(r));
  } else if (const auto run = j.find("run"); run != j.end() && run->is_number_integer()) {
    auto v = DecodeViolation(j.value("violation", Json()));
    if (!v) return false;
    report.AddRunViolation(run->get<int>(), std::move(*v));
  } else if (const auto gate = j.find("gate"); gate != j.end() && gate->is_string()) {
    report.NoteGate(gate->get<std::string>());
  } else if (const auto t = j.find("threads"); t != j.end() && t->is_number_integer()) {
    report.NoteThreads(t->get<int>());
  } else if (const auto m = j.find("memory"); m != j.end() && m->is_number_integer()) {
    report.NoteMemory(m->get<long>());
  } else {
    return false;
  }
  return true;
}

// O_CLOEXEC keeps both pipe ends out of every child; only the dup2 onto stdout reaches the new
// worker. So workers do not hold one another's pipes, and each read end sees end of file as soon
// as its own worker exits.
std::optional<Worker> Spawn(std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  // argv[0] is a fixed name; the executable itself is found through /proc/self/exe. The array is
  // static so that argv can point at non-const chars.
  static char program[] = "gate-soak";
  argv.push_back(program);
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  Worker w;
  // posix_spawn returns its error rather than setting errno; it is copied into errno below so the
  // caller's strerror reports it.
  const int err = ::posix_spawn(&w.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    errno = err;
    return std::nullopt;
  }
  w.fd = fds[0];
  return w;
}

}  // namespace

WorkerOut::WorkerOut(std::FILE* out, int showTimelines)
    : out_(out), showTimelines_(showTimelines) {}

void WorkerOut::put(const std::string& line) {
  // Flushed after every line so the run receives each result as soon as it is written, and a
  // worker that later dies has already delivered everything it finished.
  std::fputs((line + "\n").c_str(), out_);
  std::fflush(out_);
}

void WorkerOut::Started(int passage) {
  put(Json{{"start", passage}}.dump());
}

bool WorkerOut::WantsTimeline() const {
  // timelinesKept_ grows in Add only when a result carries a timeline, so only the first
  // showTimelines of those are asked for.
  return timelinesKept_ < showTimelines_;
}

void WorkerOut::Add(PassageResult r) {
  Json hit = Json::array(), violations = Json::array();
  for (const Fault f : r.hit)
    hit.push_back(std::string(Name(f)));
  for (const Violation& v : r.violations)
    violations.push_back(Encode(v));
  if (!r.timeline.empty()) ++timelinesKept_;
  // The replace handler substitutes invalid UTF-8 in texts and timelines instead of throwing, so
  // odd bytes in a passage's output still yield a line.
  put(Json{{"passage", r.plan.index},
           {"type", r.plan.gateType},
           {"hit", hit},
           {"violations", violations},
           {"seconds", r.seconds},
           {"drove", r.drove},
           {"paid", r.paid},
           {"restarts", r.restarts},
           {"timeline", r.timeline}}
          .dump(-1, ' ', false, Json::error_handler_t::replace));
}

void WorkerOut::AddRunViolation(int passage, Violation v) {
  put(Json{{"run", passage}, {"violation", Encode(v)}}.dump(-1, ' ', false,
                                                            Json::error_handler_t::replace));
}

void WorkerOut::NoteGate(const std::string& type) {
  put(Json{{"gate", type}}.dump());
}

void WorkerOut::NoteThreads(int atRest) {
  put(Json{{"threads", atRest}}.dump());
}

void WorkerOut::NoteMemory(long kib) {
  put(Json{{"memory", kib}}.dump());
}

bool RunWorkers(int jobs, const std::vector<std::string>& args,
                const std::function<PassagePlan(int, const std::string&)>& plan, Report& report) {
  std::vector<Worker> workers;
  bool ok = true;
  // Worker j of `jobs` gets "--worker j/jobs" appended, e.g. the third of four gets "--worker
  // 2/4". If one cannot start, spawning stops, but those already started are still read to the
  // end.
  for (int j = 0; j < jobs; ++j) {
    std::vector<std::string> a = args;
    a.push_back("--worker");
    a.push_back(base::Sprintf("%d/%d", j, jobs));
    auto w = Spawn(std::move(a));
    if (!w) {
      std::printf("soak: could not start a worker process: %s\n", std::strerror(errno));
      ok = false;
      break;
    }
    workers.push_back(*w);
  }
  const auto start = std::chrono::steady_clock::now();
  auto lastProgress = start;
  int running = static_cast<int>(workers.size());
  while (running > 0) {
    std::vector<pollfd> fds;
    std::vector<Worker*> polled;
    for (Worker& w : workers) {
      if (w.ended) continue;
      fds.push_back({w.fd, POLLIN, 0});
      polled.push_back(&w);
    }
    // poll waits at most a second, so the progress check below runs at least that often even when
    // no worker writes. An error other than EINTR stops reading altogether.
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // revents also reports POLLHUP and POLLERR; a read that then returns 0, or fails with
      // anything but EINTR, is taken as the worker's end.
      if (fds[i].revents == 0) continue;
      Worker& w = *polled[i];
      char buf[65536];
      const ssize_t n = ::read(w.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        w.pending.append(buf, static_cast<std::size_t>(n));
        std::size_t from = 0;
        // Splits the buffer at each newline: "A\nB" yields the line "A" and keeps "B" until its
        // newline arrives.
        for (auto eol = w.pending.find('\n'); eol != std::string::npos;
             eol = w.pending.find('\n', from)) {
          const std::string line = w.pending.substr(from, eol - from);
          from = eol + 1;
          // Anything else a worker prints (a gate that could not start) is passed on.
          if (!Take(line, w, plan, report)) std::printf("%s\n", line.c_str());
        }
        w.pending.erase(0, from);
        continue;
      }
      // The worker has closed its output: it ends.
      ::close(w.fd);
      w.ended = true;
      --running;
      int status = 0;
      rusage usage{};
      // wait4 blocks until that child has exited. CPU time is user plus system, e.g. 2 s 400000 µs
      // and 1 s 700000 µs add up to 4.1 s. If wait4 fails, status stays 0, which reads as a normal
      // exit.
      if (::wait4(w.pid, &status, 0, &usage) == w.pid) {
        report.NoteCpu(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
      }
      // Exit status 0 or 1 counts as normal. A signal or a higher status fails the run and is
      // printed with w.playing, which is -1 when the worker never sent a start line.
      const bool normal = WIFEXITED(status) && WEXITSTATUS(status) <= 1;
      if (!normal) {
        ok = false;
        std::printf("soak: a worker process ended %s while it played passage #%d\n",
                    WIFSIGNALED(status)
                        ? base::Sprintf("by signal %d (%s)", WTERMSIG(status),
                                        ::strsignal(WTERMSIG(status)))
                              .c_str()
                        : base::Sprintf("with status %d", WEXITSTATUS(status)).c_str(),
                    w.playing);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Every 10 seconds, the rate is the passages so far divided by the minutes since start, e.g.
    // 300 passages after 2.5 minutes prints 120 a minute.
    if (now - lastProgress >= std::chrono::seconds(10)) {
      lastProgress = now;
      const double minutes = std::chrono::duration<double>(now - start).count() / 60;
      std::printf("soak: %d passages played, %.0f a minute\n", report.Passages(),
                  report.Passages() / minutes);
      std::fflush(stdout);
    }
  }
  return ok;
}

}  // namespace sim::soak
