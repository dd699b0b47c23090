/*
 * Serves the simulator's HTTP control surface: Handle normalises the path, sends GET /state and
 * GET /wait to the timeline and POSTs to the world, the fault switches and the card reader,
 * answering each with a JSON object carrying ok and message. The constructor also hooks the fake
 * backend so the last screen's request fields are kept under screen_->mu, with whether an amount
 * to pay is standing; the card route reads that flag to choose which reader event ends a tap.
 * Blocking routes wait on the timeline with stop_'s token, which the destructor signals before
 * stopping the server and joining its task.
 */
#include "sim/control_surface.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/gofmt.h"
#include "http/form.h"
#include "paymentreader/paymentreader.h"
#include "qr/qr.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using testing_support::GateRig;

// Returned by Routes; Handle matches these paths after lower-casing them.
constexpr std::string_view kRoutes =
    "  POST /loop1/on      a vehicle pulls up over loop 1, in view of the plate camera;\n"
    "                      body (optional): {\"plate\":\"B 1234 XYZ\",\"parked_minutes\":90}\n"
    "  POST /loop1/off     the vehicle leaves loop 1 (drives on, or backs away)\n"
    "  POST /loop2/on      the vehicle moves over loop 2, under the barrier\n"
    "  POST /loop2/off     the vehicle leaves loop 2\n"
    "  POST /barrier/up    the barrier is moved by hand: top limit switch closed\n"
    "  POST /barrier/between  half-way: neither limit switch closed\n"
    "  POST /barrier/down  bottom limit switch closed\n"
    "  POST /ticket        the driver presses the ticket button\n"
    "  POST /help          the driver presses the help button\n"
    "  POST /card          the driver taps a card and holds it until the reader has read it\n"
    "                      (or charged it, with an amount on the display; exit gate only);\n"
    "                      body: "
    "{\"type\":\"flazz\",\"number\":\"6013500012345678\",\"balance\":50000}\n"
    "                      types: flazz, emoney, brizzi, tapcash, jakcard, nobu, megacash\n"
    "  POST /scan          a code under the QR scanner; body: {\"code\":\"TIK00000042\"}\n"
    "  POST /fault/NAME    switches a fault on, or off with body {\"on\":false}: backend-down\n"
    "                      (the backend's proxy answers 502), printer-unplugged,\n"
    "                      reader-unplugged (the card reader answers nothing)\n"
    "  GET  /state         loops, barrier, limit switches, relays, last screen, event count\n"
    "  GET  /wait?event=KEY&after=N&timeout=S[&text=PART]\n"
    "                      waits for the timeline event KEY (barrier-up, barrier-down, open,\n"
    "                      close, /alert, /payment, /gate_out, /standby, ...; with PART in\n"
    "                      its text) after the N-th event (\"events\" of /state); 408 after\n"
    "                      S seconds (default 10)\n";

// The display service's screens.
const std::set<std::string, std::less<>> kScreenPaths = {"/standby", "/wait",     "/payment",
                                                         "/gate_in", "/gate_out", "/alert"};

void Reply(api::ServerResponse& response, int status, nlohmann::json body) {
  response.status = status;
  response.contentType = "application/json";
  response.body = body.dump() + "\n";
}

void Done(api::ServerResponse& response, const std::string& message) {
  Reply(response, 200, {{"ok", true}, {"message", message}});
}

void Refuse(api::ServerResponse& response, int status, const std::string& message) {
  Reply(response, status, {{"ok", false}, {"message", message}});
}

// The body as a JSON object; an empty body is an empty object, anything else nothing.
std::optional<nlohmann::json> BodyObject(const std::string& body) {
  // A body of only whitespace counts as empty, so a POST with no body reads as {}.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
  // Parsed without exceptions: invalid JSON, arrays, numbers and texts all give nothing.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// A field of a body: `fallback` when absent, nullopt when of another JSON type (a number where a
// text belongs, a fraction or null where a whole number does).
std::optional<std::string> TextField(const nlohmann::json& args, const char* key,
                                     std::string fallback) {
  // Example: {"plate":"B 1"} gives "B 1", {} gives the fallback, {"plate":5} gives nothing.
  const auto it = args.find(key);
  if (it == args.end()) return fallback;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<long long> WholeField(const nlohmann::json& args, const char* key,
                                    long long fallback) {
  const auto it = args.find(key);
  if (it == args.end()) return fallback;
  // Tested before is_number_integer, which is true for unsigned values too: 18446744073709551615
  // becomes INT64_MAX and then fails any upper limit instead of turning negative.
  if (it->is_number_unsigned()) {
    // Beyond every limit the callers check, without wrapping round to a small one.
    return it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
               ? INT64_MAX
               : static_cast<long long>(it->get<std::uint64_t>());
  }
  // Fractions, texts, booleans and null give nothing.
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<paymentreader::CardType> CardTypeNamed(const std::string& name) {
  using paymentreader::CardType;
  // Tried in this order by substring, so the first entry found in the key wins.
  static const std::pair<std::string_view, CardType> kNames[] = {
      {"flazz", CardType::Flazz},   {"emoney", CardType::Emoney},     {"mandiri", CardType::Emoney},
      {"brizzi", CardType::Brizzi}, {"tapcash", CardType::Tapcash},   {"jak", CardType::DkiJak},
      {"nobu", CardType::Nobu},     {"megacash", CardType::Megacash},
  };
  // Example: "Mandiri e-Money" becomes "mandiriemoney", which contains "emoney", tried before
  // "mandiri", giving Emoney; "jakcard" contains "jak".
  std::string key = Lower(name);
  std::erase_if(key, [](char c) { return c == ' ' || c == '-' || c == '_'; });
  // A missing or blank type means Flazz.
  if (key.empty()) return CardType::Flazz;
  for (const auto& [word, type] : kNames) {
    if (key.find(word) != std::string::npos) return type;
  }
  return std::nullopt;
}

long long Number(const std::string& text, long long fallback) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Only the whole text counts: "12" gives 12, while "", "12s" and an out-of-range number give the
  // fallback.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? n : fallback;
}

}  // namespace

// The first pair with that name wins, with its value decoded; a missing key gives empty, the same
// as an empty value.
std::string QueryValue(std::string_view query, std::string_view key) {
  for (auto& [name, value] : api::DecodeForm(query))
    if (name == key) return std::move(value);
  return {};
}

ControlSurface::ControlSurface(SimGate& gate)
    : gate_(gate),
      faults_(gate),
      server_([this](const api::ServerRequest& request, api::ServerResponse& response) {
        Handle(request, response);
      }) {
  // The timeline keeps a screen as one line; the page draws it from the request's own fields.
  gate_.rig().backend.Observe(
      [screen = screen_](const testing_support::RecordedRequest& r, const testing_support::Reply&) {
        if (!kScreenPaths.contains(r.path)) return;
        std::lock_guard lock(screen->mu);
        screen->path = r.path;
        screen->body = r.json;
        // Alerts and waits shown meanwhile leave the amount to pay standing.
        if (r.path == "/payment") screen->paying = true;
        if (r.path == "/standby" || r.path == "/gate_out") screen->paying = false;
      });
  // The screens shown before the surface came: the last of them, unless a newer one came since.
  const auto earlier = gate_.rig().backend.Requests();
  // Walks the requests newest first and stops at the first screen; it is taken only if the
  // observer has not stored one already, since that one is newer.
  for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
    if (!kScreenPaths.contains(it->path)) continue;
    std::lock_guard lock(screen_->mu);
    if (screen_->path.empty()) {
      screen_->path = it->path;
      screen_->body = it->json;
      screen_->paying = it->path == "/payment";
    }
    break;
  }
}

ControlSurface::~ControlSurface() {
  // Stop is requested first so card and wait handlers blocked in WaitFor return, letting the
  // server stop and the join finish.
  stop_.request_stop();
  server_.Stop();
  tasks_.join();
}

base::Error ControlSurface::Start(const std::string& address) {
  // Bind gives the port or an error; Serve then runs on the task until Stop.
  auto port = server_.Bind(address);
  if (!port) return port.error();
  port_ = *port;
  tasks_.spawn([this] { server_.Serve(); });
  return {};
}

std::string ControlSurface::Url() const {
  // Always the loopback address with the bound port, whatever address was bound.
  return base::Sprintf("http://127.0.0.1:%d", port_);
}

std::string_view ControlSurface::Routes() {
  return kRoutes;
}

void ControlSurface::Handle(const api::ServerRequest& request, api::ServerResponse& response) {
  // Lower-casing and dropping trailing slashes make "/Loop1/On/" route like "/loop1/on"; the root
  // "/" keeps its slash.
  std::string path = Lower(request.path);
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  // HEAD is answered as a GET.
  const bool get = request.method == "GET" || request.method == "HEAD";
  const bool post = request.method == "POST";
  World& world = gate_.world();

  if (get && path == "/state") return Reply(response, 200, State());
  if (get && path == "/wait") return wait(request.query, response);
  // Only POST reaches the routes below; any other method gets 404.
  if (!post) {
    return Refuse(response, 404,
                  "no such route; GET /state, GET /wait, and POSTs to change the world (see "
                  "gate-sim --help)");
  }
  if (path == "/loop1/on") return loop(1, true, request.body, response);
  if (path == "/loop1/off") return loop(1, false, request.body, response);
  if (path == "/loop2/on") return loop(2, true, request.body, response);
  if (path == "/loop2/off") return loop(2, false, request.body, response);
  static const std::map<std::string, Barrier::Place, std::less<>> kPlaces = {
      {"/barrier/up", Barrier::Place::kUp},
      {"/barrier/between", Barrier::Place::kBetween},
      {"/barrier/down", Barrier::Place::kDown}};
  if (const auto it = kPlaces.find(path); it != kPlaces.end()) {
    world.barrier().MoveByHand(it->second);
    return Done(response, "barrier " + world.barrier().State());
  }
  if (path == "/ticket" || path == "/help") {
    world.Press(path == "/ticket" ? World::Button::kTicket : World::Button::kHelp);
    return Done(response, path.substr(1) + " button pressed");
  }
  if (path == "/card") return card(request.body, response);
  if (path == "/scan") return scan(request.body, response);
  // Passes the name after "/fault/", so "/fault/backend-down" gives "backend-down".
  if (path.starts_with("/fault/")) return fault(path.substr(7), request.body, response);
  Refuse(response, 404, "no such route (see gate-sim --help)");
}

void ControlSurface::loop(int which, bool on, const std::string& body,
                          api::ServerResponse& response) {
  World& world = gate_.world();
  const World::Loop loop = which == 1 ? World::Loop::k1 : World::Loop::k2;
  // Putting a loop into the state it is in already is refused with 409 and changes nothing.
  if (world.Occupied(loop) == on) {
    return Refuse(response, 409,
                  base::Sprintf("loop %d is %s already", which, on ? "occupied" : "free"));
  }
  const auto args = BodyObject(body);
  // The body must be a JSON object even for moves that ignore it.
  if (!args) return Refuse(response, 400, "the body is not a JSON object");

  // A vehicle that pulls up may bring its plate and how long it has been parked; the other moves
  // read nothing from the body.
  const bool arrives = which == 1 && on;
  // Only loop 1 on reads the body; the other moves take an empty plate and 0 minutes, which pass
  // the checks below.
  const auto newPlate = arrives ? TextField(*args, "plate", "") : std::string();
  if (!newPlate) return Refuse(response, 400, "plate must be a text");
  const auto minutes = arrives ? WholeField(*args, "parked_minutes", 0) : 0;
  // At most a year: the ticket number below has room for it.
  if (!minutes || *minutes > 525600) {
    return Refuse(response, 400,
                  "parked_minutes must be a whole number of minutes, at most 525600");
  }
  std::string plate;
  {
    std::lock_guard lock(mu_);
    if (arrives) {
      // A new vehicle pulls up: its own plate, or the next of the simulator's.
      plate_ = *newPlate;
      // The first unnamed vehicle is "B 1001 SIM", the next "B 1002 SIM"; arrivals_ counts every
      // arrival, named or not.
      if (plate_.empty()) plate_ = base::Sprintf("B %04d SIM", 1001 + arrivals_);
      ++arrivals_;
    }
    // plate_ changes only on an arrival, so later moves keep naming the last vehicle that pulled
    // up.
    plate = plate_.empty() ? std::string("(no plate)") : plate_;
  }
  Vehicle vehicle(world, plate);
  if (arrives) {
    if (*minutes > 0) {
      // A positive parked_minutes registers the vehicle as parked that long ago before it reaches
      // loop 1, with ticket TIK plus 80000000 plus the minutes: 90 gives TIK80000090.
      gate_.ParkedBefore(plate, base::Sprintf("TIK%08d", 80000000 + *minutes),
                         std::chrono::minutes(*minutes));
    }
    vehicle.ArriveAtLoop1();
  } else if (which == 1) {
    // Leaving loop 1 with loop 2 occupied means driving on under the barrier; otherwise the
    // vehicle backs away.
    if (world.Occupied(World::Loop::k2)) {
      vehicle.LeaveLoop1();
    } else {
      vehicle.BackAway();
    }
    // The plate camera sees nobody now.
    world.PlateInView("");
  } else if (on) {
    vehicle.ReachLoop2();
  } else {
    vehicle.LeaveLoop2();
  }
  Done(response, base::Sprintf("%s %s loop %d", plate, on ? "on" : "off", which));
}

void ControlSurface::card(const std::string& body, api::ServerResponse& response) {
  if (!gate_.rig().reader) return Refuse(response, 409, "this gate has no card reader");
  const auto args = BodyObject(body);
  if (!args) return Refuse(response, 400, "the body is not a JSON object");
  const auto typeName = TextField(*args, "type", "");
  const auto type = typeName ? CardTypeNamed(*typeName) : std::nullopt;
  if (!type) return Refuse(response, 400, "unknown card type (see gate-sim --help)");
  testing_support::SimReader::Card card;
  card.type = *type;
  const auto number = TextField(*args, "number", card.number);
  if (!number) return Refuse(response, 400, "number must be a text");
  card.number = *number;
  const auto balance = WholeField(*args, "balance", 50000);
  // The range is that of the 32-bit unsigned balance the card keeps.
  if (!balance || *balance < 0 || *balance > 0xFFFFFFFFLL) {
    return Refuse(response, 400, "balance must be a whole number of rupiah from 0 to 4294967295");
  }
  card.balance = static_cast<std::uint32_t>(*balance);

  // The driver holds the card until the reader has read it, or, with the amount to pay on the
  // display, until the reader has charged it (or refused to), as people do.
  Timeline& timeline = gate_.timeline();
  bool paying = false;
  {
    // Read before the tap: the flag decides whether a card-read event ends the hold or only a
    // deduct or a refusal does.
    std::lock_guard lock(screen_->mu);
    paying = screen_->paying;
  }
  // Only events after this mark count, so an older reader event cannot end the wait.
  const std::size_t mark = timeline.Mark();
  gate_.world().TapCard(card);
  const auto answered = timeline.WaitFor(
      mark,
      [paying](const Event& e) {
        return e.source == Source::kReader &&
               ((e.key == "card-read" && !paying) || e.key == "deduct" || e.key == "refused");
      },
      5s, stop_.get_token());
  // The card is lifted whether or not the reader answered within 5 seconds.
  gate_.world().LiftCard();
  if (!answered) {
    return Done(response,
                paying ? "the reader did not charge the card" : "the reader did not read the card");
  }
  // Answers with the text of the reader event that ended the wait.
  Done(response, timeline.Events()[*answered].text);
}

void ControlSurface::scan(const std::string& body, api::ServerResponse& response) {
  const auto args = BodyObject(body);
  // A body that is not an object, or a code that is not text, ends as an empty code and 400.
  const auto field = args ? TextField(*args, "code", "") : std::nullopt;
  const std::string code = field.value_or("");
  if (code.empty()) return Refuse(response, 400, "body: {\"code\":\"...\"}");
  // Checked before the first key goes out: a code cut short would still reach the gate.
  for (const char c : code) {
    // Each character, upper-cased, must be a value in the scanner's key map.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto& keys = qr::ScanCodeMap();
    if (std::none_of(keys.begin(), keys.end(),
                     [&](const auto& key) { return key.second == std::string(1, upper); }))
      return Refuse(response, 400, base::Sprintf("the scanner cannot type '%c'", c));
  }
  gate_.world().ScanCode(code);
  Done(response, "scanned " + code);
}

void ControlSurface::fault(const std::string& name, const std::string& body,
                           api::ServerResponse& response) {
  const auto which = ManualFaults::Named(name);
  if (!which) {
    return Refuse(response, 404,
                  "no such fault; backend-down, printer-unplugged or reader-unplugged");
  }
  const auto args = BodyObject(body);
  if (!args) return Refuse(response, 400, "the body is not a JSON object");
  const auto on = args->find("on");
  if (on != args->end() && !on->is_boolean())
    return Refuse(response, 400, "\"on\" is true or false");
  // Without "on" the fault is switched on.
  const bool set = on == args->end() || on->get<bool>();
  if (!faults_.Set(*which, set)) return Refuse(response, 409, "this gate has no card reader");
  Done(response, name + (set ? " on" : " off"));
}

nlohmann::json ControlSurface::State() {
  World& world = gate_.world();
  const auto& chip = *gate_.rig().devices.chip;
  // The answer's "events" is the timeline's mark, to pass as after to /wait.
  const Timeline& timeline = gate_.timeline();
  nlohmann::json screen = nullptr;
  // Fields come from the observer's copy only when it holds the same screen as the timeline's last
  // display event, so they never belong to another screen.
  if (const auto last = timeline.Last(Source::kDisplay)) {
    screen = {{"path", last->key}, {"text", last->text}};
    std::lock_guard lock(screen_->mu);
    if (screen_->path == last->key) screen["fields"] = screen_->body;
  }
  nlohmann::json printout = nullptr;
  if (const auto last = timeline.Last(Source::kPrinter)) {
    nlohmann::json lines = nlohmann::json::array();
    for (const std::string& line : last->more)
      lines.push_back(line.starts_with("| ") ? line.substr(2) : line);
    printout = {{"kind", last->key}, {"lines", lines}};
  }
  nlohmann::json scanned = nullptr;
  if (const auto last = timeline.Last(Source::kScanner)) scanned = last->text;
  std::string plate;
  {
    std::lock_guard lock(mu_);
    plate = plate_;
  }
  // reader stays null on a gate without a card reader, and the top-level card is then null as
  // well.
  nlohmann::json reader = nullptr;
  if (gate_.rig().reader) {
    nlohmann::json card = nullptr;
    if (const auto c = gate_.rig().reader->card()) {
      card = {{"type", std::string(paymentreader::String(c->type))},
              {"number", c->number},
              {"balance", c->balance}};
    }
    const auto last = timeline.Last(Source::kReader);
    reader = {{"card", card}, {"last", last ? nlohmann::json(last->text) : nlohmann::json()}};
  }
  // Inputs are active low: a closed switch or an occupied loop reads false.
  return {{"loop1", world.Occupied(World::Loop::k1)},
          {"loop2", world.Occupied(World::Loop::k2)},
          {"plate", plate},
          {"barrier", world.barrier().State()},
          {"barrier_position", world.barrier().position()},
          {"limit_up", !chip.Level(GateRig::kLimitUp)},
          {"limit_down", !chip.Level(GateRig::kLimitDown)},
          {"relays",
           {{"open", chip.Level(GateRig::kRelayOpen)},
            {"close", chip.Level(GateRig::kRelayClose)},
            {"light", chip.Level(GateRig::kLight) ? "green" : "red"}}},
          {"screen", screen},
          {"card", reader.is_null() ? nlohmann::json() : reader["card"]},
          {"reader", reader},
          {"printout", printout},
          {"scanned", scanned},
          {"faults", faults_.State()},
          {"events", timeline.Mark()}};
}

void ControlSurface::wait(const std::string& query, api::ServerResponse& response) {
  const std::string key = QueryValue(query, "event");
  if (key.empty())
    return Refuse(response, 400, "GET /wait?event=KEY&after=N&timeout=S[&text=PART]");
  const std::string text = QueryValue(query, "text");
  // A missing or malformed after or timeout uses 0 and 10; a negative after counts as 0 and the
  // timeout is held to 0 to 120 seconds, so timeout=300 waits 120.
  const long long after = Number(QueryValue(query, "after"), 0);
  const long long seconds = std::clamp(Number(QueryValue(query, "timeout"), 10), 0LL, 120LL);
  Timeline& timeline = gate_.timeline();
  // An empty text matches any event with the key, since every text contains the empty string.
  const auto at = timeline.WaitFor(
      static_cast<std::size_t>(std::max(after, 0LL)),
      [&](const Event& e) { return e.key == key && e.text.find(text) != std::string::npos; },
      std::chrono::seconds(seconds), stop_.get_token());
  if (!at) return Refuse(response, 408, "no " + key + " event in time");
  const Event e = timeline.Events()[*at];
  // Trailing spaces of the source label are cut.
  std::string label(Label(e.source));
  while (!label.empty() && label.back() == ' ')
    label.pop_back();
  // events is the index plus one, so passing it as after to the next /wait skips this event.
  Reply(response, 200,
        {{"ok", true}, {"event", e.key}, {"source", label}, {"text", e.text}, {"events", *at + 1}});
}

}  // namespace sim
