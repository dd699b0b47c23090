/*
 * Turns what each simulated peer of the gate receives into timeline posts: the requests the fake
 * backend records (display screens, bridge reports, backend operations), writes to the barrier
 * relays and status light, USB printouts, card reader replies, companion service requests and the
 * gate's own log lines. Each Watch function registers one callback with its peer; every callback
 * builds a sentence and posts it with a source and a key that waits on the timeline can match. The
 * callbacks hold the timeline by reference, so it must outlive every peer and the returned log
 * tap. Verbose mode only adds posts; it never suppresses one.
 */
#include "sim/observers.h"

#include <map>
#include <optional>

#include "base/gofmt.h"
#include "control/money_and_time.h"
#include "paymentreader/paymentreader.h"
#include "sim/escpos_text.h"

namespace sim {
namespace {

using testing_support::RecordedRequest;
using testing_support::Reply;

// Message line breaks shown on one line.
std::string OneLine(const std::string& text) {
  // Carriage returns are dropped and each newline becomes " / ", so "Pay\r\nnow" reads "Pay /
  // now".
  std::string out;
  for (const char c : text) {
    if (c == '\r') continue;
    out += c == '\n' ? std::string(" / ") : std::string(1, c);
  }
  return out;
}

// A string member gives its text and any other member its JSON dump (the number 5000 as "5000"); a
// body that is not an object, or lacks the key, gives an empty string, which callers treat as the
// field being absent.
std::string JsonText(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return {};
  const auto& v = body[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// What the driver sees, from a request to the display service; nothing for the indicator
// unless verbose.
std::optional<std::string> DescribeScreen(const RecordedRequest& r, bool verbose) {
  const nlohmann::json& b = r.json;
  // Paths are compared exactly; any display path not listed here falls through to the method and
  // path at the end.
  if (r.path == "/standby") return "standby screen";
  if (r.path == "/wait") return "wait screen: " + OneLine(JsonText(b, "message"));
  if (r.path == "/alert") {
    const std::string code = JsonText(b, "custom_code");
    // Without a custom code the prefix is plain "alert: "; with code 111 it reads "alert 111: ".
    return (code.empty() ? std::string("alert: ") : "alert " + code + ": ") +
           OneLine(JsonText(b, "message"));
  }
  if (r.path == "/gate_in") {
    std::string text = "welcome screen: " + JsonText(b, "message") + " | plate " +
                       JsonText(b, "license_plate") + " | in " + JsonText(b, "time_in");
    // The member part is added only when the name is non-empty.
    if (const auto member = JsonText(b, "member_name"); !member.empty())
      text += " | member " + member;
    return text;
  }
  if (r.path == "/gate_out") {
    return "goodbye screen: " + JsonText(b, "message") + " | plate " +
           JsonText(b, "license_plate") + " | " + JsonText(b, "duration") + " | total " +
           JsonText(b, "total_price");
  }
  if (r.path == "/payment") {
    std::string text = "payment screen: " + OneLine(JsonText(b, "message")) + " | total " +
                       JsonText(b, "total_price");
    // The payload, or one of the placeholders shown while there is none.
    const std::string qris = JsonText(b, "qris");
    // "loading" and "unavailable" are placeholders; any other non-empty value is the payload
    // itself, which is reported only as "QRIS shown" and never printed. An empty value adds
    // nothing.
    if (qris == "loading") {
      text += " | QRIS being made";
    } else if (qris == "unavailable") {
      text += " | no QRIS";
    } else if (!qris.empty()) {
      text += " | QRIS shown";
    }
    return text;
  }
  if (r.path == "/restart-service") return "display service restart";
  if (r.path == "/indicator") {
    // Returning nothing makes ObserveRequest post nothing for this request.
    if (!verbose) return std::nullopt;
    std::string text = "indicator:";
    for (const auto& [k, v] : r.form) {
      // Fields come in the map's key order, without the version field.
      if (k != "version") text += " " + k + "=" + v;
    }
    return text;
  }
  return r.method + " " + r.path;
}

// The backend operations by path, named as an operator would.
std::string Operation(const std::string& path) {
  // Built once on first use. The check-lpr paths of both directions share one name, as do the two
  // response paths.
  static const std::map<std::string, std::string> kNames = {
      {"/api/v1/login", "login"},
      {"/api/v2/gate/list", "gate parameters"},
      {"/api/v2/gate/in/check-lpr", "plate check"},
      {"/api/v2/gate/out/check-lpr", "plate check"},
      {"/api/v2/gate/in", "gate in"},
      {"/api/v2/gate/out", "gate out"},
      {"/api/v2/gate/in/response", "gate response"},
      {"/api/v2/gate/out/response", "gate response"},
      {"/api/v2/check-parking-rates", "parking rate"},
      {"/api/v2/gate/generate-qris", "QRIS code"},
      {"/api/v2/gate/check-xendit-status", "QRIS payment status"},
      {"/api/v2/gate/ask-help", "help request"},
      {"/api/v2/gate/delete-transaction", "gate in cancelled"},
      {"/api/v2/trigger-member-notification", "member lock"},
      {"/api/v2/gate/log/tracking", "tracking"},
  };
  // An exact match wins; failing that, any path under the location-package prefix is named
  // "location features", and everything else is a plain "request".
  if (const auto it = kNames.find(path); it != kNames.end()) return it->second;
  if (path.rfind("/api/v1/main-engine/location-package/", 0) == 0) return "location features";
  return "request";
}

// A long value (a settlement record) by its ends and its length.
std::string Shortened(const std::string& v) {
  // Values of up to 40 characters pass unchanged; a 100-character value becomes its first 16
  // characters, "...", its last 8 and " (100 chars)".
  if (v.size() <= 40) return v;
  return v.substr(0, 16) + "..." + v.substr(v.size() - 8) + base::Sprintf(" (%d chars)", v.size());
}

// The form fields worth reading: not the constant ones, the secrets or the request bookkeeping.
std::string Fields(const RecordedRequest& r) {
  std::string out;
  for (const auto& [k, v] : r.form) {
    // These keys and any field with an empty value are skipped.
    if (k == "source" || k == "password" || k == "tracking_code" || k == "tracking_id" ||
        k == "date" || v.empty())
      continue;
    if (!out.empty()) out += ' ';
    const std::string shown = Shortened(v);
    // A value holding a space is quoted so it reads as one field among the space-separated ones.
    out += k + "=" + (shown.find(' ') == std::string::npos ? shown : "\"" + shown + "\"");
  }
  return out;
}

// The answer's code and message ("111 card or ticket needed"), or its HTTP status.
std::string AnswerText(const Reply& reply) {
  // Parsing without exceptions yields a discarded value on invalid JSON; that is not an object, so
  // it falls to the last branch, whose lookup then comes back empty.
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  std::string text;
  // A code (with its message, when non-empty) comes first, then a login token, shown only as
  // "token" and never by its value, then a bare message.
  if (body.is_object() && body.contains("code")) {
    text = JsonText(body, "code");
    if (const auto message = JsonText(body, "message"); !message.empty()) text += " " + message;
  } else if (body.is_object() && body.contains("token")) {
    text = "token";
  } else {
    text = JsonText(body, "message");
  }
  // Any status other than 200 is prefixed: a 404 whose body has code 111 and message "x" reads
  // "HTTP 404 111 x". Only a 200 with nothing readable becomes "ok".
  if (reply.status != 200) text = base::Sprintf("HTTP %d ", reply.status) + text;
  return text.empty() ? "ok" : text;
}

void ObserveRequest(Timeline& timeline, const WatchOptions& options, const RecordedRequest& r,
                    const Reply& reply) {
  // Every path outside /api/ is handled as a display request and posted under the display source
  // with the path as its key.
  if (r.path.rfind("/api/", 0) != 0) {
    if (auto screen = DescribeScreen(r, options.verbose))
      timeline.Post(Source::kDisplay, r.path, *screen);
    return;
  }
  // Bridge reports are posted raw, in verbose mode only.
  if (r.path == "/api/gate_log") {
    // The bridge's device and resource reports.
    if (options.verbose) timeline.Post(Source::kBackend, r.path, "bridge report: " + r.body);
    return;
  }
  // Tracking steps are posted by their order field and optional description, without the answer.
  if (r.path == "/api/v2/gate/log/tracking") {
    std::string text = "tracking step " + r.Form("order");
    if (const auto d = r.Form("description"); !d.empty()) text += " (" + d + ")";
    timeline.Post(Source::kBackend, r.path, text);
    return;
  }
  // Any other /api/ request becomes one line of operation name, method, path, query and answer;
  // its readable form fields follow as an extra line when there are any. The key is the path.
  std::string text = Operation(r.path) + ": " + r.method + " " + r.path;
  if (!r.query.empty()) text += "?" + r.query;
  text += "  -> " + AnswerText(reply);
  std::vector<std::string> more;
  if (auto fields = Fields(r); !fields.empty()) more.push_back(std::move(fields));
  timeline.Post(Source::kBackend, r.path, text, std::move(more));
}

}  // namespace

void WatchBackend(testing_support::FakeBackend& backend, Timeline& timeline,
                  const WatchOptions& options) {
  // The options are copied into the callback, the timeline is held by reference.
  backend.Observe([&timeline, options](const RecordedRequest& r, const Reply& reply) {
    ObserveRequest(timeline, options, r, reply);
  });
}

void WatchRelays(gpio::SimChip& chip, const GatePins& pins, Timeline& timeline) {
  // The chip calls its observers one at a time, in the order of the writes.
  struct Seen {
    // Last level seen per relay offset; operator[] starts a relay at false (off).
    std::map<int, bool> level;
    // When each relay last went on, for the off message's duration.
    std::map<int, base::SteadyClock::time_point> on;
    // Empty until the light's first write, so that first write always posts.
    std::optional<bool> light;
  };
  // Shared so that every copy of the callback the chip keeps sees the same state.
  auto seen = std::make_shared<Seen>();
  chip.AddWriteObserver([&timeline, pins, seen](const gpio::SimChip::Edge& e) {
    if (e.offset == pins.light) {
      // The optional equals the level only when it holds that same value, so just changes of the
      // light are posted.
      if (seen->light == e.level) return;  // repeated at every limit edge
      seen->light = e.level;
      timeline.Post(Source::kGpio, "light", e.level ? "status light GREEN" : "status light RED");
      return;
    }
    const bool open = e.offset == pins.relayOpen;
    // An offset that is neither barrier relay posts on every high write, repeated or not, and
    // never when it goes low.
    if (!open && e.offset != pins.relayClose) {
      if (e.level) timeline.Post(Source::kGpio, "relay", base::Sprintf("relay %d on", e.offset));
      return;
    }
    // Only changes post: a high write while already high posts nothing, and a low write while
    // already low posts nothing.
    const bool was = seen->level[e.offset];
    seen->level[e.offset] = e.level;
    const std::string name = open ? "open" : "close";
    if (e.level && !was) {
      seen->on[e.offset] = e.at;
      timeline.Post(Source::kGpio, name,
                    name + " relay ON (barrier " + (open ? "up" : "down") + ")");
    } else if (!e.level && was) {
      // The time since the recorded on: on at t and off at t + 300 ms reads "open relay off after
      // 300 ms".
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(e.at - seen->on[e.offset]).count();
      timeline.Post(Source::kGpio, name + "-off",
                    base::Sprintf("%s relay off after %d ms", name, ms));
    }
  });
}

void WatchPrinter(testing_support::FakeUsbDevice& printer, Timeline& timeline) {
  printer.SetTransferObserver([&timeline](const testing_support::UsbTransfer& t) {
    // The first non-empty text line of the decoded stream decides what kind of printout this is.
    const auto lines = DecodeEscPos(t.data);
    std::string first;
    for (const auto& l : lines) {
      if (l.kind == PrintedLine::Kind::kText && !l.text.empty()) {
        first = l.text;
        break;
      }
    }
    // Exact matches on the ticket and receipt headings; anything else is posted as a generic
    // printout.
    const bool ticket = first == "TIKET MASUK";
    const bool receipt = first == "BUKTI PEMBAYARAN PARKIR";
    std::vector<std::string> more;
    // The printout is rendered 42 columns wide, each line prefixed with "| " and posted as an
    // extra line.
    for (auto& line : RenderPrintout(lines, 42))
      more.push_back("| " + line);
    timeline.Post(Source::kPrinter,
                  ticket    ? "ticket"
                  : receipt ? "receipt"
                            : "printout",
                  base::Sprintf("%s printed (%d bytes):",
                                ticket    ? "entry ticket"
                                : receipt ? "payment receipt"
                                          : "printout",
                                t.data.size()),
                  std::move(more));
  });
}

void WatchReader(testing_support::SimReader& reader, Timeline& timeline,
                 const WatchOptions& options) {
  using Cmd = testing_support::SimReader::Cmd;
  // Only the verbose flag is captured, by value.
  reader.SetReplyObserver([&timeline, verbose = options.verbose](
                              Cmd cmd, const paymentreader::Bytes& data, std::uint8_t,
                              const paymentreader::Bytes& payload) {
    const auto status = paymentreader::StatusOf(payload);
    // A payload without a status gets the text "without a status", which never equals "000000", so
    // it counts as a failure.
    const std::string code = status ? *status : std::string("without a status");
    const bool ok = code == "000000";
    // Formats a card as its type name, a space and its number.
    auto card = [](paymentreader::CardType type, const std::string& number) {
      return std::string(paymentreader::String(type)) + " " + number;
    };
    switch (cmd) {
      case Cmd::kInitialize: {
        const auto id = paymentreader::ParseInitReply(payload);
        // Success needs both the "000000" status and a parsed merchant and terminal pair.
        if (ok && id) {
          timeline.Post(
              Source::kReader, "reader-ready",
              base::Sprintf("card reader ready (merchant %s, terminal %s)", id->MID, id->TID));
        } else {
          timeline.Post(Source::kReader, "refused", "card reader refuses to start: " + code);
        }
        return;
      }
      case Cmd::kCheckBalance: {
        const auto info = paymentreader::ParseCardInfo(payload);
        if (ok && info) {
          timeline.Post(Source::kReader, "card-read",
                        base::Sprintf("reads %s: balance %s", card(info->Type, info->Number),
                                      control::formatRupiah(info->Balance)));
        } else if (code == "011002") {
          // The gate looks for a card every pass while it waits for a payment.
          if (verbose) timeline.Post(Source::kReader, "no-card", "no card on the reader");
        } else {
          timeline.Post(Source::kReader, "refused", "balance check fails: " + code);
        }
        return;
      }
      case Cmd::kDeduct: {
        const auto record = paymentreader::ParseTransaction(payload);
        if (ok && record) {
          timeline.Post(Source::kReader, "deduct",
                        base::Sprintf("deducts %s from %s: balance %s -> %s",
                                      control::formatRupiah(record->DeductAmount),
                                      card(record->CardType, record->CardNumber),
                                      control::formatRupiah(std::int64_t{record->RemainBalance} +
                                                            record->DeductAmount),
                                      control::formatRupiah(record->RemainBalance)));
          return;
        }
        // The command carries the date-time (7 bytes) and then the amount asked.
        std::int64_t asked = 0;
        // Bytes 7 to 10 are read big-endian: 00 00 13 88 gives 5000. A command shorter than 8
        // bytes leaves the amount at 0.
        for (std::size_t i = 7; i < 11 && i < data.size(); ++i)
          asked = asked << 8 | data[i];
        const char* why = code == "011004"   ? " (balance too low)"
                          : code == "011002" ? " (no card)"
                                             : "";
        // A no-card refusal posts only in verbose mode; every other refusal always posts.
        if (code != "011002" || verbose)
          timeline.Post(
              Source::kReader, "refused",
              base::Sprintf("refuses to deduct %s: %s%s", control::formatRupiah(asked), code, why));
        return;
      }
      case Cmd::kCancelCorrection:
        if (verbose) timeline.Post(Source::kReader, "cancel", "pending correction cancelled");
        return;
      // Posted whatever the status, with the status code shown.
      case Cmd::kLastTransaction:
        timeline.Post(Source::kReader, "last-record",
                      "hands back its last deduction record: " + code);
        return;
    }
  });
}

void WatchCompanion(testing_support::FakeCompanion& companion, Timeline& timeline) {
  companion.SetObserver([&timeline](const testing_support::FakeCompanion::Request& r,
                                    const std::string& reported) {
    // A csv command with no state is a question about the turn; state "busy" takes the turn and
    // any other state gives it back. Every other command is posted as answered.
    if (r.command != "csv") {
      timeline.Post(Source::kFiles, "companion", "companion service: " + r.command + " answered");
    } else if (r.csvState.empty()) {
      timeline.Post(Source::kFiles, "csv-query",
                    "companion service: the gate asks for the turn on the failed-transaction "
                    "file, it is " +
                        reported);
    } else {
      timeline.Post(Source::kFiles, "csv-" + r.csvState,
                    r.csvState == "busy"
                        ? "companion service: the gate takes the turn on the file (busy)"
                        : "companion service: the gate gives the turn back (" + r.csvState + ")");
    }
  });
}

std::unique_ptr<LogTap> WatchLog(Timeline& timeline, const WatchOptions& options) {
  return std::make_unique<LogTap>([&timeline, options](const LogLine& line) {
    // Each tagged line is posted in verbose mode with its level unless INFO; the matching below
    // still runs, so a line can post twice.
    if (options.verbose && !line.tag.empty())
      timeline.Post(
          Source::kGate, line.tag,
          "[" + line.tag + "] " + (line.level == "INFO" ? "" : line.level + ": ") + line.message);
    static constexpr std::string_view kScanned = "detected QR code: ";
    // Only QR lines starting with this prefix post, with the rest of the line as the code.
    if (line.tag == "QR" && line.message.starts_with(kScanned)) {
      timeline.Post(Source::kScanner, "code",
                    "reads the code " + line.message.substr(kScanned.size()));
      return;
    }
    if (line.tag == "CONTROL") {
      // An intercom call's steps, as the gate logs them.
      const std::string& m = line.message;
      // Only these four exact CONTROL messages post; any other CONTROL line posts nothing.
      if (m.starts_with("Received Offer SDP")) {
        timeline.Post(Source::kCall, "call-offer", "a console calls the gate");
      } else if (m == "PeerConnection state: connected") {
        timeline.Post(Source::kCall, "call-connected", "call connected");
      } else if (m == "PeerConnection state: failed") {
        timeline.Post(Source::kCall, "call-failed", "call failed to connect");
      } else if (m == "Intercom context done, cleaning up incoming session") {
        timeline.Post(Source::kCall, "call-ended", "call ended");
      }
      return;
    }
    // Beyond this point only AUDIO lines are handled.
    if (line.tag != "AUDIO") return;
    const std::string& m = line.message;
    static constexpr std::string_view kPlaying = "Playing ";
    static constexpr std::string_view kUnread = "reading my-file.mp3 failed: ";
    static constexpr std::string_view kSkipped =
        "Audio context not initialized, skipping playback: ";
    if (m == "Audio ready") {
      timeline.Post(Source::kSpeaker, "ready", "speaker ready");
    } else if (m.starts_with(kPlaying)) {
      const std::string file = m.substr(kPlaying.size());
      // The name after the last '/'; with no slash, npos + 1 wraps to 0 and the whole path is
      // kept.
      timeline.Post(Source::kSpeaker, "prompt", "plays " + file.substr(file.find_last_of('/') + 1));
    } else if (m == "audio done.") {
      timeline.Post(Source::kSpeaker, "prompt-end", "prompt ends");
    } else if (m.starts_with(kUnread)) {
      // Failures also use the prompt-end key, so a wait for the end of a prompt finishes even when
      // nothing was played.
      timeline.Post(Source::kSpeaker, "prompt-end",
                    "prompt not played, its file cannot be read (" + m.substr(kUnread.size()) +
                        "); scripts/make-prompts makes the files");
    } else if (m.starts_with(kSkipped)) {
      timeline.Post(Source::kSpeaker, "prompt-end",
                    "prompt skipped, no speaker: " + m.substr(kSkipped.size()));
    } else if (line.level == "ERROR") {
      timeline.Post(Source::kSpeaker, "prompt-end", "speaker error: " + m);
    }
  });
}

}  // namespace sim
