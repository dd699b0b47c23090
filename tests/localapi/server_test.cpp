#include "localapi/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "config/global.h"
#include "http/api_log.h"
#include "http/http.h"
#include "support/log_capture.h"
#include "support/raw_conn.h"
#include "support/temp_dir.h"

namespace {

using Conn = testing_support::RawConn;

using namespace std::chrono_literals;

// The content type every Check row sends. The body-reading tests pass other types, or an empty
// one, per row.
constexpr const char* kJson = "application/json";

// A status of 0 with an empty body means the request never got an answer. In that case Exchange
// has already recorded the failure, and the caller's own comparisons fail as well.
struct Answer {
  long status = 0;
  std::string body;
  api::HttpResponse raw;
  std::string Header(const std::string& name) const { return raw.Header(name); }
};

// One request through a real HTTP client. An empty content type sends no Content-Type header.
Answer Exchange(int port, const std::string& method, const std::string& path,
                const std::string& body = "", const std::string& contentType = kJson) {
  // Built once and shared by every exchange in the test binary. Its 30 s timeout lets the
  // slow-slot tests finish before it fires.
  static api::HttpClient client(30s, 64u << 20);
  // The path is appended unchanged, so rows can send upper case, trailing slashes, queries or
  // markup exactly as the routing tests need.
  const auto res = client.Do({method,
                              "http://127.0.0.1:" + std::to_string(port) + path,
                              {{"Content-Type", contentType}},
                              body});
  // Returning a default Answer, and not aborting, lets the remaining rows of a table still run
  // after one exchange fails.
  if (!res) {
    ADD_FAILURE() << res.error().text();
    return {};
  }
  // The whole response is kept so that Header() can read Content-Type, Content-Length or Allow
  // afterwards.
  return {res->status, res->body, *res};
}

// The status of a hand-written exchange's answer.
int StatusOf(const std::string& raw) {
  // rfind with position 0 tests for the prefix. The three status digits sit at offsets 9 to 11.
  // For example, "HTTP/1.1 413 Payload Too Large" gives substr(9,3) = "413", so the result is 413.
  // An empty read, as from a connection closed without an answer, gives 0.
  return raw.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(raw.substr(9, 3)) : 0;
}

// One row of Check. Its request is always sent with kJson, and the row is named in SCOPED_TRACE so
// a failing row can be identified.
struct RouteCase {
  const char* name;
  const char* method;
  const char* path;
  std::string body;
  std::string answer;              // the exact JSON body
  // Each entry is in the "name(a|b)" form that Call builds, and the entries are in call order.
  std::vector<std::string> calls;  // the slot calls it makes
  std::vector<std::string> log;    // the server's log lines
};

// A server on 127.0.0.1 whose slots record their arguments and answer as the test says.
class ServerTest : public ::testing::Test {
 protected:
  // Read by every filled slot through Call. kFail makes each one return "boom" as its error;
  // kSucceed makes it return its fixed success values.
  enum class Mode { kSucceed, kFail };

  // Runs before any test calls Start. It puts the global gate id and the API log setup in place
  // for the server the test will build.
  ServerTest() {
    config::global::GlobalGateID = "G1";
    api::InitLogApi();
  }
  // Stop comes first so that Listen returns. Joining before it would wait forever. The server is
  // null and the thread not joinable when a test never started one, or when it already joined, as
  // the Listen test does.
  ~ServerTest() override {
    if (server) server->Stop();
    if (thread.joinable()) thread.join();
  }

  // The slots are installed before Listen starts, so no request can reach an empty slot unless the
  // test passes fill=false. Tests may still replace slots afterwards, as the concurrency test
  // does.
  void Start(bool fill = true,
             api::HttpServer::Options options = api::ApiServer::DefaultOptions()) {
    server = std::make_unique<api::ApiServer>(options);
    if (fill) FillSlots();
    // Listen blocks until Stop, so it gets its own thread. The lambda captures `this`, which is
    // why the destructor joins it before the fixture goes away.
    thread = std::thread([this] { server->Listen("127.0.0.1:0"); });
    // Asking for port 0 lets the OS choose a free one. WaitListening waits up to 10 s and reports
    // the chosen port. A failed ASSERT here only leaves Start; the test that called it goes on.
    port = server->WaitListening(10s);
    ASSERT_GT(port, 0);
  }

  // Under the lock, because the slots read the mode on server threads.
  void SetMode(Mode m) {
    std::lock_guard lock(mu);
    mode = m;
  }
  // The slot calls so far, "name(arg|arg)", and forgets them.
  std::vector<std::string> TakeCalls() {
    // std::exchange hands back the recorded list and leaves it empty, so each row sees only its
    // own calls.
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  // The server's log lines so far as "LEVEL: message", and forgets them.
  std::vector<std::string> TakeLog() {
    // Only lines written after the last call are looked at. logSeen moves to the end even past
    // lines that are skipped, so no line is reported twice.
    std::vector<std::string> out;
    const auto lines = logFile.Lines();
    for (std::size_t i = logSeen; i < lines.size(); ++i) {
      // Lines with other tags belong to other parts of the program and are ignored.
      const auto at = lines[i].find("[SERVER ]: ");
      // At least eight characters must come before the tag, to hold the bracketed level field read
      // next.
      if (at == std::string::npos || at < 8) continue;
      // The level is the five characters starting seven before the tag. For "[INFO ] [SERVER ]:
      // open gate success" this is "INFO ", and for "[ERROR] [SERVER ]: …" it is "ERROR".
      std::string level = lines[i].substr(at - 7, 5);
      // The padding inside the brackets is trimmed, so "INFO " becomes "INFO" while "ERROR" stays
      // as it is.
      while (level.back() == ' ')
        level.pop_back();
      // The tag "[SERVER ]: " is 11 characters long, so the message starts 11 past it.
      out.push_back(level + ": " + lines[i].substr(at + 11));
    }
    logSeen = lines.size();
    return out;
  }

  // Sends each row's request and compares answer, slot calls and log lines.
  void Check(const std::vector<RouteCase>& rows) {
    // Drains start-up lines and anything from earlier rows, so the first row compares only its own
    // log.
    TakeLog();
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      // Every row goes through the real client with the JSON content type.
      const Answer a = Exchange(port, r.method, r.path, r.body);
      EXPECT_EQ(a.status, 200);
      // Even failing and unimplemented slots answer 200 with a JSON body. Only a body that cannot
      // be decoded changes the status, as the body-reading test shows.
      EXPECT_EQ(a.Header("Content-Type"), "application/json");
      EXPECT_EQ(a.body, r.answer);
      EXPECT_EQ(TakeCalls(), r.calls);
      EXPECT_EQ(TakeLog(), r.log);
    }
  }

  // Records a call and says whether the slot fails.
  template <class... A>
  bool Call(const std::string& name, const A&... args) {
    // The fold expression appends each argument formatted with "%v", putting "|" before every one
    // but the first. For example, Call("set_nfc", 1, "r", "BCA Flazz", "6013") gives
    // "set_nfc(1|r|BCA Flazz|6013)", and empty texts show as adjacent bars.
    std::string text = name + "(";
    bool first = true;
    ((text += (first ? "" : "|") + base::Sprintf("%v", args), first = false), ...);
    // Formatting happens outside the lock. Only the push and the read of the mode are guarded.
    std::lock_guard lock(mu);
    calls.push_back(text + ")");
    // True tells the slot to fail. The mode is read at the moment of the call, so SetMode applies
    // to every later request.
    return mode == Mode::kFail;
  }
  // An empty base::Error stands for success. The message "boom" is what the failure rows expect in
  // the answer bodies and log lines.
  static base::Error Boom(bool fail) { return fail ? base::Error("boom") : base::Error(); }

  // One recording slot per route. Each passes its arguments to Call in the order the server
  // supplies them, and that order is the one the expected strings in the route tables follow.
  void FillSlots() {
    using api::ApiServer;
    using T = ApiServer::Text;
    // Ten texts. In every row the first one arrives empty, even when the body carries a gate_id
    // such as "G9".
    server->OnSetGateState([this](T id, T st, T rs, T lp, T in, T out, T mn, T li, T vi, T fi) {
      return Boom(Call("set_state", id, st, rs, lp, in, out, mn, li, vi, fi));
    });
    // The three flags come from numbers in the body. Rows show 0.5 read as true, and 0 or -1 read
    // as false.
    server->OnSetLprState([this](T trx, T plate, T data, bool det, bool mem, bool ship) {
      return Boom(Call("set_lpr", trx, plate, data, det, mem, ship));
    });
    // The card status arrives as an integer. An empty body gives 0 and three empty texts, as in
    // "set_nfc(0|||)".
    server->OnSetNFCState([this](std::int64_t st, T raw, T type, T number) {
      return Boom(Call("set_nfc", st, raw, type, number));
    });
    // Rate and fine arrive already as integers, read from their texts by the server. The rows show
    // "12500.9" becoming 12500 and "abc" becoming 0, and ParseRateText below covers the full rule.
    server->OnSetParkingRateState([this](std::int64_t rate, std::int64_t fine, T qris, T in, T out,
                                         T plate, T data, T li, T vi, T fi, T trx, bool gen) {
      return Boom(
          Call("set_parking_rate", rate, fine, qris, in, out, plate, data, li, vi, fi, trx, gen));
    });
    server->OnResetTransactionHandlerState(
        [this](T gate) { return Boom(Call("reset_transaction", gate)); });
    server->OnUpdateNFCStatusState(
        [this](std::int64_t st) { return Boom(Call("set_nfc_status", st)); });
    // On failure, base::Fail makes the route answer with message "boom". On success, the returned
    // text becomes the "data" field of the answer, unchanged.
    server->OnGetLogHandlerState(
        [this](T ds, T hs, T du, T hu, T tag) -> base::Result<std::string> {
          if (Call("logger", ds, hs, du, hu, tag)) return base::Fail("boom");
          return "Mei 01 07:00:01 gate manless[1]: loop 1 detected";
        });
    server->OnSetLockGateState([this](T st) { return Boom(Call("set_lock_state", st)); });
    server->OnSetRestartServiceState([this] { return Boom(Call("restart_service")); });
    // The position and state are fixed. In kFail mode the error is set as well, and the failure
    // row shows that the answer then leaves out the position.
    server->OnGetGateStateState([this] {
      return api::GateStateResult{"opened", "unlock", Boom(Call("get_gate_state"))};
    });
    // The returned version becomes data.version in the answer. The route adds its own change-log
    // text.
    server->OnFirmwareUpdateState([this](T url) -> base::Result<std::string> {
      if (Call("ota", url)) return base::Fail("boom");
      return "1.30.0";
    });
    // The flag is the inverse of the failure. A failing call answers "NOT rollbackable" and still
    // carries the version data.
    server->OnIsRollbackableState([this] {
      const bool fail = Call("is_rollbackable");
      return api::RollbackableResult{!fail, Boom(fail)};
    });
    // "1.28.2" is the rollback version the answers report. The version fields appear in every
    // rollback answer, whether it succeeds or fails.
    server->OnRollbackState([this] {
      return api::RollbackResult{"1.28.2", "1.29.0-uat-qov", Boom(Call("rollback"))};
    });
    // Both texts are passed as given. The route names the loop type in its answer message, as in
    // "cv as loop1 event success".
    server->OnCVLoopEvent([this](T st, T type) { return Boom(Call("cv_loop_event", st, type)); });
    server->OnCVLoopState([this](bool l1, bool l2) { return Boom(Call("cv_loop_state", l1, l2)); });
    // Lists only the properties the update carries, in Properties() order, as "key=value;". In the
    // success row, "HO_GATE":null comes after "ho_gate" and, with case-insensitive keys where the
    // last one wins, clears it. "unknown" matches no property. The result is
    // "gate_id=G1;max_life_cycle_duration=45;".
    server->OnUpdateProperty(
        [this](std::int64_t location, const api::GatePropertyUpdate& u) -> base::Result<int> {
          std::string given;
          for (const auto& p : api::GatePropertyUpdate::Properties()) {
            if (const auto& v = u.*p.field) given += std::string(p.key) + "=" + *v + ";";
          }
          if (Call("update_property", location, given)) return base::Fail("boom");
          // The change count 2 does not appear in the answer. The route replies with its fixed
          // sync message.
          return 2;
        });
    // The flag chooses the answer's message: locked or not locked.
    server->OnVehicleLockCheck([this](bool lock) { return Boom(Call("check_lock", lock)); });
    // The returned text is put unchanged into the answer's "sdp" field. On failure that field is
    // empty and the code is 500.
    server->OnIntercomEvent([this](T sdp) -> base::Result<std::string> {
      if (Call("intercom", sdp)) return base::Fail("boom");
      return "YW5zd2Vy";
    });
    // The six texts map in order to gate, location, manless_version, ota_manless_version,
    // fe_version and ota_fe_version. A failing call keeps all six keys but leaves them empty.
    server->OnGetManlessVersion([this] {
      return api::ManlessVersionResult{"G1",
                                       "Mall",
                                       "1.29.0-uat-qov",
                                       "1.30.0",
                                       "2.0.0",
                                       "2.1.0",
                                       Boom(Call("manless_version"))};
    });
  }

  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  // Read by TakeLog and by the Listen test's Contains. It holds the server's log lines, each
  // tagged with a level and "[SERVER ]".
  testing_support::LogFile logFile{"G1"};
  std::unique_ptr<api::ApiServer> server;
  std::thread thread;
  int port = 0;

  // Guards mode and calls. logSeen and the other fields are used only on the test thread.
  std::mutex mu;
  Mode mode = Mode::kSucceed;
  std::vector<std::string> calls;
  // The number of log lines already handed out by TakeLog.
  std::size_t logSeen = 0;
};

// A fragment placed between braces in the version, is-rollbackable and rollback answers. It is not
// a JSON document by itself.
const std::string kVersionData =
    R"("version":"1.29.0-uat-qov","change_log":"Add error code handler for QOV Transaction")";

// Every route with succeeding slots. Bodies are compared byte for byte, so key order matters: some
// answers put their keys in sorted order, while others use the fixed order status, code, message.
TEST_F(ServerTest, EveryRoutePassesItsRequestAndAnswersTheSlotsResult) {
  Start();
  Check({
      {"set_state: gate id never passed, image nested in the log line",
       "POST",
       "/api/v1/gate/set_state",
       R"({"gate_id":"G9","state":"open","reason":"manual","plate_number":"B 1234 XY",)"
       R"("in_date":"2024-05-01 07:00:00","out_date":"2024-05-01 08:00:00","member_name":"Budi",)"
       R"("image":{"license_plate":"lp.jpg","vehicle":"vh.jpg","face":"fc.jpg"}})",
       R"({"message":"success","status":true})",
       {"set_state(|open|manual|B 1234 XY|2024-05-01 07:00:00|2024-05-01 "
        "08:00:00|Budi|lp.jpg|vh.jpg|fc.jpg)"},
       {"INFO: Gate State: {open manual B 1234 XY 2024-05-01 07:00:00 2024-05-01 08:00:00 Budi "
        "{lp.jpg vh.jpg fc.jpg}}",
        "INFO: open gate success"}},
      {"set_lpr: numbers above 0 are yes",
       "POST",
       "/api/v1/gate/set_lpr",
       R"({"transaction_id":"T1","plate_number":"B1","lpr_data":"d","lpr_detected":0.5,)"
       R"("is_member":0,"is_membership":-1})",
       R"({"message":"success","status":true})",
       {"set_lpr(T1|B1|d|true|false|false)"},
       {"INFO: set LPR: {T1 B1 d 0.5 0 -1}", "INFO: set LPR success"}},
      {"set_nfc",
       "POST",
       "/api/v1/gate/set_nfc",
       R"({"status":1,"raw":"r","card_type":"BCA Flazz","card_number":"6013"})",
       R"({"message":"success","status":true})",
       {"set_nfc(1|r|BCA Flazz|6013)"},
       {"INFO: set NFC: {1 r BCA Flazz 6013}", "INFO: set NFC success"}},
      {"set_nfc_status logs nothing on success",
       "POST",
       "/api/v1/gate/set_nfc_status",
       R"({"status":1})",
       R"({"message":"success","status":true})",
       {"set_nfc_status(1)"},
       {}},
      {"set_parking_rate: amounts truncated, an unreadable one is 0",
       "POST",
       "/api/v1/gate/set_parking_rate",
       R"({"transaction_id":"T2","parking_rate":"12500.9","amount_fine":"abc","qris_value":"Q",)"
       R"("in_date":"i","out_date":"o","plate_number":"B2","lpr_data":"l",)"
       R"("image":{"license_plate":"a","vehicle":"b","face":"c"},"generate_qris":true})",
       R"({"message":"success","status":true})",
       {"set_parking_rate(12500|0|Q|i|o|B2|l|a|b|c|T2|true)"},
       {"INFO: set parking rate: {T2 12500.9 abc Q i o B2 l {a b c} true}",
        "INFO: set parking rate success"}},
      {"logger: a GET with a body",
       "GET",
       "/api/v1/gate/logger",
       R"({"date_since":"2024-05-01","hour_since":"07:00","date_until":"2024-05-01",)"
       R"("hour_until":"08:00","tag":"GPIO"})",
       R"({"data":"Mei 01 07:00:01 gate manless[1]: loop 1 detected","message":"success",)"
       R"("status":true})",
       {"logger(2024-05-01|07:00|2024-05-01|08:00|GPIO)"},
       {"INFO: get logger: {2024-05-01 07:00 2024-05-01 08:00 GPIO}", "INFO: get logger success"}},
      {"reset_transaction",
       "POST",
       "/api/v1/gate/reset_transaction",
       R"({"gate_id":"G1"})",
       R"({"message":"success","status":true})",
       {"reset_transaction(G1)"},
       {"INFO: reset transaction: G1", "INFO: reset member transaction success"}},
      {"ping: sorted keys, no log",
       "GET",
       "/api/v1/gate/ping",
       "",
       R"({"message":"success","status":true})",
       {},
       {}},
      {"set_lock_state",
       "POST",
       "/api/v1/gate/set_lock_state",
       R"({"state":"lock"})",
       R"({"message":"success","status":true})",
       {"set_lock_state(lock)"},
       {"INFO: set Manless Lock State request: lock", "INFO: set Manless Lock State success"}},
      {"restart_service reads no body",
       "POST",
       "/api/v1/gate/restart_service",
       "",
       R"({"message":"success","status":true})",
       {"restart_service()"},
       {"INFO: set manless restart service", "INFO: set manless restart success"}},
      {"get_gate_state",
       "GET",
       "/api/v1/gate/get_gate_state",
       "",
       R"({"message":"success","position":"opened","state":"unlock","status":true})",
       {"get_gate_state()"},
       {"INFO: get Gate State Request", "INFO: get Gate State success"}},
      {"version",
       "GET",
       "/api/v1/gate/version",
       "",
       R"({"status":true,"message":"success","data":{)" + kVersionData + "}}",
       {},
       {}},
      {"ota",
       "POST",
       "/api/v1/gate/ota",
       R"({"ota_url":"http://ota.local/version.txt"})",
       R"({"status":true,"message":"success","data":{"version":"1.30.0",)"
       R"("change_log":"restart service to load the change log"}})",
       {"ota(http://ota.local/version.txt)"},
       {"INFO: OTA firmware update request: http://ota.local/version.txt",
        "INFO: OTA firmware update success"}},
      {"is-rollbackable spells rollback_change_log",
       "GET",
       "/api/v1/gate/is-rollbackable",
       "",
       R"({"status":true,"message":"the manless firmware is rollbackable","data":{)" +
           kVersionData +
           R"(,"rollback_version":"1.28.2",)"
           R"("rollback_change_log":"Fix checksum bug in OTA Update for frontend"}})",
       {"is_rollbackable()"},
       {}},
      {"rollback spells rolback_change_log",
       "POST",
       "/api/v1/gate/rollback",
       "",
       R"({"status":true,"message":"rollback successed. restart the app to complete the )"
       R"(process","data":{)" +
           kVersionData +
           R"(,"rollback_version":"1.28.2",)"
           R"("rolback_change_log":"Fix checksum bug in OTA Update for frontend"}})",
       {"rollback()"},
       {}},
      {"cv_loop_event",
       "POST",
       "/api/v1/gate/cv_loop_event",
       R"({"loop_status":"fall","loop_type":"loop1"})",
       R"({"message":"cv as loop1 event success","status":true})",
       {"cv_loop_event(fall|loop1)"},
       {"INFO: cv as loop request: {fall loop1}", "INFO: cv as loop1 event success"}},
      {"cv_loop_state",
       "POST",
       "/api/v1/gate/cv_loop_state",
       R"({"loop1_state":true,"loop2_state":false})",
       R"({"message":"set cv loop state success","status":true})",
       {"cv_loop_state(true|false)"},
       {"INFO: cv as loop request: {true false}", "INFO: set cv loop state success"}},
      {"update-property: given properties only, null drops one, count not reported",
       "POST",
       "/api/v1/gate/update-property",
       R"({"type":"gate","location_id":7,"data":{"gate_id":"G1","ho_gate":"true",)"
       R"("max_life_cycle_duration":"45","HO_GATE":null,"unknown":"x"}})",
       R"({"status":true,"code":200,"message":"Data berhasil disinkron"})",
       {"update_property(7|gate_id=G1;max_life_cycle_duration=45;)"},
       {R"(INFO: update property request: {"type":"gate","location_id":7,"data":)"
        R"({"gate_id":"G1","max_life_cycle_duration":"45"}})",
        "INFO: Update property success"}},
      {"check-vehicle-lock",
       "POST",
       "/api/v1/gate/check-vehicle-lock",
       R"({"is_lock":true})",
       R"({"status":true,"code":200,"message":"Kendaraan terkunci"})",
       {"check_lock(true)"},
       {"INFO: vehicle lock check request: {true}", "INFO: Vehicle lock check success"}},
      {"check-vehicle-lock, not locked",
       "POST",
       "/api/v1/gate/check-vehicle-lock",
       R"({"is_lock":false})",
       R"({"status":true,"code":200,"message":"Kendaraan tidak terkunci"})",
       {"check_lock(false)"},
       {"INFO: vehicle lock check request: {false}", "INFO: Vehicle lock check success"}},
      {"intercom/signaling",
       "POST",
       "/api/v1/intercom/signaling",
       R"({"sdp":"b2ZmZXI="})",
       R"({"sdp":"YW5zd2Vy","code":200,"message":"Local Success Connect to Manless"})",
       {"intercom(b2ZmZXI=)"},
       {"INFO: intercom event request: b2ZmZXI="}},
      {"manless-version",
       "GET",
       "/api/v1/gate/manless-version",
       "",
       R"({"status":true,"code":200,"message":"get manless version success","data":{"gate":"G1",)"
       R"("location":"Mall","manless_version":"1.29.0-uat-qov","ota_manless_version":"1.30.0",)"
       R"("fe_version":"2.0.0","ota_fe_version":"2.1.0"}})",
       {"manless_version()"},
       {"INFO: get manless version request", "INFO: get manless version success"}},
  });
}

// kFail on every slot. Each route still answers HTTP 200 and reports the error in its body. Some
// routes log the failure at INFO and others at ERROR, and the version routes keep their data.
TEST_F(ServerTest, SlotErrorsAnswerInTheBodyWithStatus200) {
  Start();
  SetMode(Mode::kFail);
  // The shape shared by the routes that answer a failure with just message and status.
  const std::string boom = R"({"message":"boom","status":false})";
  // The manless-version failure keeps all six data keys, with empty values.
  const std::string emptyVersions =
      R"("data":{"gate":"","location":"","manless_version":"","ota_manless_version":"",)"
      R"("fe_version":"","ota_fe_version":""}})";
  // The bodies are mostly "{}" or sparse, so the rows also show the zero values that missing
  // fields give: empty texts, 0 and false.
  Check({
      {"set_state",
       "POST",
       "/api/v1/gate/set_state",
       R"({"state":"open","reason":"r","plate_number":"B1"})",
       boom,
       {"set_state(|open|r|B1||||||)"},
       {"INFO: Gate State: {open r B1    {  }}", "ERROR: open gate failed"}},
      {"set_lpr",
       "POST",
       "/api/v1/gate/set_lpr",
       "{}",
       boom,
       {"set_lpr(|||false|false|false)"},
       {"INFO: set LPR: {   0 0 0}", "ERROR: set LPR failed"}},
      {"set_nfc",
       "POST",
       "/api/v1/gate/set_nfc",
       "{}",
       boom,
       {"set_nfc(0|||)"},
       {"INFO: set NFC: {0   }", "ERROR: set NFC failed"}},
      {"set_nfc_status fails at Info level",
       "POST",
       "/api/v1/gate/set_nfc_status",
       R"({"status":0})",
       boom,
       {"set_nfc_status(0)"},
       {"INFO: update NFC Status Failed"}},
      {"set_parking_rate",
       "POST",
       "/api/v1/gate/set_parking_rate",
       R"({"parking_rate":"-3.7"})",
       boom,
       {"set_parking_rate(-3|0||||||||||false)"},
       {"INFO: set parking rate: { -3.7       {  } false}", "ERROR: set parking rate failed"}},
      {"logger",
       "GET",
       "/api/v1/gate/logger",
       R"({"tag":" "})",
       boom,
       {"logger(|||| )"},
       {"INFO: get logger: {     }", "ERROR: get logger Failed"}},
      {"reset_transaction",
       "POST",
       "/api/v1/gate/reset_transaction",
       "{}",
       boom,
       {"reset_transaction()"},
       {"INFO: reset transaction: ", "ERROR: reset member transaction failed"}},
      {"set_lock_state",
       "POST",
       "/api/v1/gate/set_lock_state",
       R"({"state":"open"})",
       boom,
       {"set_lock_state(open)"},
       {"INFO: set Manless Lock State request: open", "ERROR: Set Manless Lock State Failed"}},
      {"restart_service fails at Info level",
       "POST",
       "/api/v1/gate/restart_service",
       "",
       boom,
       {"restart_service()"},
       {"INFO: set manless restart service", "INFO: set manless restart failed"}},
      {"get_gate_state drops the position",
       "GET",
       "/api/v1/gate/get_gate_state",
       "",
       boom,
       {"get_gate_state()"},
       {"INFO: get Gate State Request", "ERROR: Get Gate State failed"}},
      {"ota",
       "POST",
       "/api/v1/gate/ota",
       R"({"ota_url":"u"})",
       boom,
       {"ota(u)"},
       {"INFO: OTA firmware update request: u", "ERROR: OTA firmware update failed: boom"}},
      {"is-rollbackable",
       "GET",
       "/api/v1/gate/is-rollbackable",
       "",
       R"({"status":false,"message":"the manless firmware is NOT rollbackable, you have to )"
       R"(rollback manually","data":{)" +
           kVersionData +
           R"(,"rollback_version":"1.28.2",)"
           R"("rollback_change_log":"Fix checksum bug in OTA Update for frontend"}})",
       {"is_rollbackable()"},
       {}},
      {"rollback",
       "POST",
       "/api/v1/gate/rollback",
       "",
       R"({"status":false,"message":"rollback failed. the app version is not changed. error )"
       R"(due to: boom","data":{)" +
           kVersionData +
           R"(,"rollback_version":"1.28.2",)"
           R"("rolback_change_log":"Fix checksum bug in OTA Update for frontend"}})",
       {"rollback()"},
       {}},
      {"cv_loop_event",
       "POST",
       "/api/v1/gate/cv_loop_event",
       R"({"loop_status":"up","loop_type":"loop2"})",
       R"({"message":"cv as loop2 event failed: boom","status":false})",
       {"cv_loop_event(up|loop2)"},
       {"INFO: cv as loop request: {up loop2}", "INFO: cv as loop2 event failed: boom"}},
      {"cv_loop_state",
       "POST",
       "/api/v1/gate/cv_loop_state",
       "{}",
       R"({"message":"set cv loop state failed: boom","status":false})",
       {"cv_loop_state(false|false)"},
       {"INFO: cv as loop request: {false false}", "INFO: set cv loop state failed: boom"}},
      {"update-property",
       "POST",
       "/api/v1/gate/update-property",
       R"({"location_id":7})",
       R"({"status":false,"code":500,"message":"update property failed: boom"})",
       {"update_property(7|)"},
       {R"(INFO: update property request: {"type":"","location_id":7,"data":{}})",
        "ERROR: update property failed"}},
      {"check-vehicle-lock",
       "POST",
       "/api/v1/gate/check-vehicle-lock",
       R"({"is_lock":true})",
       R"({"status":false,"code":500,"message":"vehicle lock check failed: boom"})",
       {"check_lock(true)"},
       {"INFO: vehicle lock check request: {true}", "INFO: Vehicle lock check failed"}},
      {"intercom/signaling",
       "POST",
       "/api/v1/intercom/signaling",
       R"({"sdp":"x"})",
       R"({"sdp":"","code":500,"message":"Internal Server Error: boom"})",
       {"intercom(x)"},
       {"INFO: intercom event request: x"}},
      {"manless-version keeps its data keys, empty",
       "GET",
       "/api/v1/gate/manless-version",
       "",
       R"({"status":false,"code":500,"message":"get manless version failed: boom",)" +
           emptyVersions,
       {"manless_version()"},
       {"INFO: get manless version request", "ERROR: get manless version failed"}},
  });
}

// No slot is installed. Some routes still answer success with empty values. The cv routes answer
// status false and log a WARN, and update-property answers code 400 even though it logs success.
TEST_F(ServerTest, EmptySlotsAnswerAsNotImplemented) {
  // fill=false leaves every slot empty, so no call is ever recorded.
  Start(/*fill=*/false);
  const std::string ok = R"({"message":"success","status":true})";
  Check({
      {"set_state",
       "POST",
       "/api/v1/gate/set_state",
       R"({"state":"close"})",
       ok,
       {},
       {"INFO: Gate State: {close      {  }}", "INFO: close gate success"}},
      {"set_lpr",
       "POST",
       "/api/v1/gate/set_lpr",
       "{}",
       ok,
       {},
       {"INFO: set LPR: {   0 0 0}", "INFO: set LPR success"}},
      {"set_nfc",
       "POST",
       "/api/v1/gate/set_nfc",
       "{}",
       ok,
       {},
       {"INFO: set NFC: {0   }", "INFO: set NFC success"}},
      {"set_nfc_status", "POST", "/api/v1/gate/set_nfc_status", "{}", ok, {}, {}},
      {"set_parking_rate",
       "POST",
       "/api/v1/gate/set_parking_rate",
       "{}",
       ok,
       {},
       {"INFO: set parking rate: {        {  } false}", "INFO: set parking rate success"}},
      {"logger",
       "GET",
       "/api/v1/gate/logger",
       "{}",
       R"({"data":"","message":"success","status":true})",
       {},
       {"INFO: get logger: {    }", "INFO: get logger success"}},
      {"reset_transaction",
       "POST",
       "/api/v1/gate/reset_transaction",
       "{}",
       ok,
       {},
       {"INFO: reset transaction: ", "INFO: reset member transaction success"}},
      {"set_lock_state",
       "POST",
       "/api/v1/gate/set_lock_state",
       "{}",
       ok,
       {},
       {"INFO: set Manless Lock State request: ", "INFO: set Manless Lock State success"}},
      {"restart_service",
       "POST",
       "/api/v1/gate/restart_service",
       "",
       ok,
       {},
       {"INFO: set manless restart service", "INFO: set manless restart success"}},
      {"get_gate_state",
       "GET",
       "/api/v1/gate/get_gate_state",
       "",
       R"({"message":"success","position":"","state":"","status":true})",
       {},
       {"INFO: get Gate State Request", "INFO: get Gate State success"}},
      {"ota",
       "POST",
       "/api/v1/gate/ota",
       "{}",
       R"({"status":true,"message":"success","data":{"version":"",)"
       R"("change_log":"restart service to load the change log"}})",
       {},
       {"INFO: OTA firmware update request: ", "INFO: OTA firmware update success"}},
      {"is-rollbackable",
       "GET",
       "/api/v1/gate/is-rollbackable",
       "",
       R"({"status":false,"message":"the manless firmware is NOT rollbackable, you have to )"
       R"(rollback manually","data":{)" +
           kVersionData +
           R"(,"rollback_version":"1.28.2",)"
           R"("rollback_change_log":"Fix checksum bug in OTA Update for frontend"}})",
       {},
       {}},
      {"rollback",
       "POST",
       "/api/v1/gate/rollback",
       "",
       R"({"status":false,"message":"rollback failed. the app version is not changed. please )"
       R"(check the firmware version to check the firmware version anf change logs","data":{)" +
           kVersionData +
           R"(,"rollback_version":"1.28.2",)"
           R"("rolback_change_log":"Fix checksum bug in OTA Update for frontend"}})",
       {},
       {}},
      {"cv_loop_event",
       "POST",
       "/api/v1/gate/cv_loop_event",
       R"({"loop_status":"fall","loop_type":"loop1"})",
       R"({"message":"","status":false})",
       {},
       {"INFO: cv as loop request: {fall loop1}",
        "WARN: cv as loop1 event is not implemented yet"}},
      {"cv_loop_state",
       "POST",
       "/api/v1/gate/cv_loop_state",
       "{}",
       R"({"message":"","status":false})",
       {},
       {"INFO: cv as loop request: {false false}",
        "WARN: cv as loop state is not implemented yet"}},
      {"update-property",
       "POST",
       "/api/v1/gate/update-property",
       "{}",
       R"({"status":false,"code":400,"message":"Update property not implemented"})",
       {},
       {R"(INFO: update property request: {"type":"","location_id":0,"data":{}})",
        "INFO: Update property success"}},
      {"check-vehicle-lock",
       "POST",
       "/api/v1/gate/check-vehicle-lock",
       "{}",
       R"({"status":false,"code":0,"message":""})",
       {},
       {"INFO: vehicle lock check request: {false}", "INFO: Vehicle lock check success"}},
      {"intercom/signaling",
       "POST",
       "/api/v1/intercom/signaling",
       R"({"sdp":"x"})",
       R"({"sdp":"","code":0,"message":""})",
       {},
       {"INFO: intercom event request: x"}},
      {"manless-version",
       "GET",
       "/api/v1/gate/manless-version",
       "",
       R"({"status":false,"code":0,"message":"",)"
       R"("data":{"gate":"","location":"","manless_version":"","ota_manless_version":"",)"
       R"("fe_version":"","ota_fe_version":""}})",
       {},
       {"INFO: get manless version request", "INFO: get manless version success"}},
  });
}

// One table per request body format: JSON, URL-encoded form, multipart form and XML. A body that
// cannot be decoded gets the given status and a plain-text message, and no slot is called. A
// missing or other content type gets 422.
TEST_F(ServerTest, RequestBodiesAreReadByTheirContentType) {
  Start();
  // Must match the boundary written in the multipart text and announced in the content type.
  const std::string boundary = "xYz";
  // Three parts: a "state" field, a nested "image.face" field, and a part carrying a filename. The
  // file part is not read as a field, so "reason" stays empty in the call.
  const std::string multipart =
      "--xYz\r\nContent-Disposition: form-data; name=\"state\"\r\n\r\nopen\r\n"
      "--xYz\r\nContent-Disposition: form-data; name=\"image.face\"\r\n\r\nf.jpg\r\n"
      "--xYz\r\nContent-Disposition: form-data; name=\"reason\"; filename=\"r.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nnot a field\r\n--xYz--\r\n";
  // One row per body. `prefix` is used where the decoder's message goes on with position details,
  // so only its start is compared.
  const struct {
    const char* name;
    const char* path;
    std::string contentType;
    std::string body;
    int status;
    std::string answer;  // exact, or a prefix when `prefix`
    std::vector<std::string> calls;
    // False unless a row sets it. Only the "not JSON", "something after the object" and XML syntax
    // rows do.
    bool prefix = false;
  } rows[] = {
      {"keys match regardless of case, the last one wins",
       "/api/v1/gate/set_state",
       kJson,
       R"({"STATE":"close","state":"open","Plate_Number":"B1","IMAGE":{"Face":"f"}})",
       200,
       R"({"message":"success","status":true})",
       {"set_state(|open||B1||||||f)"}},
      {"null fields and a null body are empty",
       "/api/v1/gate/set_nfc",
       kJson,
       "null",
       200,
       R"({"message":"success","status":true})",
       {"set_nfc(0|||)"}},
      {"null values leave fields empty",
       "/api/v1/gate/set_nfc",
       kJson,
       R"({"status":null,"raw":null,"image":[1,{"x":2}]})",
       200,
       R"({"message":"success","status":true})",
       {"set_nfc(0|||)"}},
      {"charset and vendor JSON types",
       "/api/v1/gate/set_lock_state",
       "Application/VND.api+JSON; charset=utf-8",
       R"({"state":"lock"})",
       200,
       R"({"message":"success","status":true})",
       {"set_lock_state(lock)"}},
      {"invalid UTF-8 in a text becomes U+FFFD",
       "/api/v1/gate/set_lock_state",
       kJson,
       "{\"state\":\"lo\xff\x63k\"}",
       200,
       R"({"message":"success","status":true})",
       {"set_lock_state(lo\xEF\xBF\xBD"
        "ck)"}},
      {"a text where a text belongs",
       "/api/v1/gate/set_state",
       kJson,
       R"({"state":1})",
       500,
       "json: cannot unmarshal number into field state of type string",
       {}},
      {"a fraction for an integer",
       "/api/v1/gate/set_nfc",
       kJson,
       R"({"status":1.5})",
       500,
       "json: cannot unmarshal number 1.5 into field status of type int64",
       {}},
      {"an integer beyond 64 bits",
       "/api/v1/gate/set_nfc_status",
       kJson,
       R"({"status":9223372036854775808})",
       500,
       "json: cannot unmarshal number 9223372036854775808 into field status of type int64",
       {}},
      {"a text for a number",
       "/api/v1/gate/set_lpr",
       kJson,
       R"({"lpr_detected":"1"})",
       500,
       "json: cannot unmarshal string into field lpr_detected of type float64",
       {}},
      {"a number for a boolean",
       "/api/v1/gate/set_parking_rate",
       kJson,
       R"({"generate_qris":1})",
       500,
       "json: cannot unmarshal number into field generate_qris of type bool",
       {}},
      {"a text for the image",
       "/api/v1/gate/set_state",
       kJson,
       R"({"image":"x"})",
       500,
       "json: cannot unmarshal string into field image of type object",
       {}},
      {"inside the image",
       "/api/v1/gate/set_parking_rate",
       kJson,
       R"({"image":{"face":["x"]}})",
       500,
       "json: cannot unmarshal array into field image.face of type string",
       {}},
      {"an array body",
       "/api/v1/gate/reset_transaction",
       kJson,
       "[]",
       500,
       "json: cannot unmarshal array into a request object",
       {}},
      {"not JSON",
       "/api/v1/gate/set_state",
       kJson,
       R"({"state":"open")",
       500,
       "parse error",
       {},
       true},
      {"something after the object",
       "/api/v1/gate/set_state",
       kJson,
       R"({} {})",
       500,
       "parse error",
       {},
       true},
      {"an empty JSON body",
       "/api/v1/gate/ota",
       kJson,
       "",
       500,
       "unexpected end of JSON input",
       {}},
      {"a form",
       "/api/v1/gate/set_lpr",
       "application/x-www-form-urlencoded",
       "transaction_id=T&PLATE_NUMBER=B+1&lpr_detected=0.5&is_member=1&lpr_data=a%26b",
       200,
       R"({"message":"success","status":true})",
       {"set_lpr(T|B 1|a&b|true|true|false)"}},
      {"a form with nested names and its last value",
       "/api/v1/gate/set_parking_rate",
       "application/x-www-form-urlencoded",
       "parking_rate=1&parking_rate=12500.9&image.face=f&image%5Bvehicle%5D=v&generate_qris=on",
       200,
       R"({"message":"success","status":true})",
       {"set_parking_rate(12500|0|||||||v|f||true)"}},
      {"a form value that is no integer",
       "/api/v1/gate/set_nfc",
       "application/x-www-form-urlencoded",
       "status=abc",
       500,
       R"(schema: error converting value for "status")",
       {}},
      {"a multipart form without its file part",
       "/api/v1/gate/set_state",
       "multipart/form-data; boundary=" + boundary,
       multipart,
       200,
       R"({"message":"success","status":true})",
       {"set_state(|open||||||||f.jpg)"}},
      {"a multipart form without a boundary",
       "/api/v1/gate/set_state",
       "multipart/form-data",
       multipart,
       500,
       "multipart: no boundary",
       {}},
      {"plain text",
       "/api/v1/gate/set_state",
       "text/plain",
       R"({"state":"open"})",
       422,
       "Unprocessable Entity",
       {}},
      {"XML: elements of the root are the keys, in any letter case",
       "/api/v1/gate/set_state",
       "application/xml; charset=utf-8",
       "<?xml version=\"1.0\"?><request><State>open</State><plate_number>B 1</plate_number>"
       "<image><face>f.jpg</face><Vehicle><![CDATA[v&1]]></Vehicle></image>"
       "<unknown>x</unknown><state>close &amp; lock</state></request>",
       200,
       R"({"message":"success","status":true})",
       {"set_state(|close & lock||B 1|||||v&1|f.jpg)"}},
      {"XML: numbers and booleans are read from their texts",
       "/api/v1/gate/set_lpr",
       "text/xml",
       "<r><transaction_id>T</transaction_id><lpr_detected>0.5</lpr_detected>"
       "<is_member>0</is_member></r>",
       200,
       R"({"message":"success","status":true})",
       {"set_lpr(T|||true|false|false)"}},
      {"XML: vendor types",
       "/api/v1/gate/set_lock_state",
       "application/vnd.gate+xml",
       "<x><state>lock</state></x>",
       200,
       R"({"message":"success","status":true})",
       {"set_lock_state(lock)"}},
      {"XML: a value that is no integer",
       "/api/v1/gate/set_nfc",
       "application/xml",
       "<r><status>abc</status></r>",
       500,
       R"(xml: error converting value for "status")",
       {}},
      {"XML: not well-formed",
       "/api/v1/gate/set_lock_state",
       "application/xml",
       "<r><state>lock</r>",
       500,
       "XML syntax error at offset ",
       {},
       true},
      {"XML: an entity the document defines is not expanded",
       "/api/v1/gate/set_lock_state",
       "application/xml",
       "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r><state>&e;</state></r>",
       200,
       R"({"message":"success","status":true})",
       {"set_lock_state(&e;)"}},
      {"no content type",
       "/api/v1/gate/set_state",
       "",
       R"({"state":"open"})",
       422,
       "Unprocessable Entity",
       {}},
      {"routes without a body read none",
       "/api/v1/gate/restart_service",
       "text/plain",
       "x",
       200,
       R"({"message":"success","status":true})",
       {"restart_service()"}},
  };
  // Each row is sent through the real client, with the row's own content type.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The logger is the only GET route in this table, so every other row is sent as a POST.
    const std::string method = std::string(r.path) == "/api/v1/gate/logger" ? "GET" : "POST";
    const Answer a = Exchange(port, method, r.path, r.body, r.contentType);
    EXPECT_EQ(a.status, r.status);
    // rfind with position 0 checks that the body starts with the expected text.
    if (r.prefix) {
      EXPECT_EQ(a.body.rfind(r.answer, 0), 0u) << a.body;
    } else {
      EXPECT_EQ(a.body, r.answer);
    }
    // Rejected bodies answer in plain text. The 200 rows answer in JSON and are compared exactly
    // instead.
    if (r.status != 200) {
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    }
    // A rejected body never reaches its slot, so those rows expect no calls.
    EXPECT_EQ(TakeCalls(), r.calls);
  }
}

// These routes wrap a decoding error in their own JSON shape and answer HTTP 200. No slot runs.
// Only update-property logs the error text; check-vehicle-lock logs only that it failed.
TEST_F(ServerTest, RoutesWithTheirOwnShapeAnswerUnreadableBodies) {
  Start();
  // Clears the start-up lines, since this loop compares the log directly without going through
  // Check.
  TakeLog();
  const struct {
    const char* name;
    const char* path;
    std::string contentType;
    std::string body;
    std::string answer;
    std::vector<std::string> log;
  } rows[] = {
      {"cv_loop_event",
       "/api/v1/gate/cv_loop_event",
       kJson,
       R"({"loop_type":1})",
       R"({"message":"json: cannot unmarshal number into field loop_type of type string",)"
       R"("status":false})",
       {}},
      {"cv_loop_state",
       "/api/v1/gate/cv_loop_state",
       "text/plain",
       "{}",
       R"({"message":"Unprocessable Entity","status":false})",
       {}},
      {"update-property: a number where a text belongs",
       "/api/v1/gate/update-property",
       kJson,
       R"({"location_id":7,"data":{"max_life_cycle_duration":45}})",
       R"({"status":false,"code":400,"message":"json: cannot unmarshal number into field )"
       R"(data.max_life_cycle_duration of type string"})",
       {"ERROR: update property failed: json: cannot unmarshal number into field "
        "data.max_life_cycle_duration of type string"}},
      {"update-property: the location as text",
       "/api/v1/gate/update-property",
       kJson,
       R"({"location_id":"7"})",
       R"({"status":false,"code":400,"message":"json: cannot unmarshal string into field )"
       R"(location_id of type int64"})",
       {"ERROR: update property failed: json: cannot unmarshal string into field location_id "
        "of type int64"}},
      {"check-vehicle-lock",
       "/api/v1/gate/check-vehicle-lock",
       "",
       "{}",
       R"({"status":false,"code":400,"message":"Unprocessable Entity"})",
       {"INFO: Vehicle lock check failed"}},
      {"intercom/signaling",
       "/api/v1/intercom/signaling",
       kJson,
       "",
       R"({"sdp":"","code":500,"message":"Internal Server Error: unexpected end of JSON input"})",
       {}},
  };
  // Each row is a POST with its own content type. Every route in the table would have recorded a
  // call if its body had been read.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Answer a = Exchange(port, "POST", r.path, r.body, r.contentType);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, r.answer);
    // Expects no slot calls. The body never decoded, so no slot was reached.
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
    EXPECT_EQ(TakeLog(), r.log);
  }
}

// Route lookup ignores letter case and one trailing slash, and drops the query. HEAD runs the GET
// route and sends no body. An unknown path answers 404 with the path HTML-escaped, and a route
// asked with the wrong method answers 405.
TEST_F(ServerTest, PathsMatchWithoutCaseOrTrailingSlashAndGetRoutesAnswerHead) {
  Start();
  const struct {
    const char* name;
    const char* method;
    const char* path;
    int status;
    std::string body;
    std::vector<std::string> calls;
  } rows[] = {
      {"registered without a leading slash",
       "POST",
       "/api/v1/gate/check-vehicle-lock",
       200,
       R"({"status":true,"code":200,"message":"Kendaraan tidak terkunci"})",
       {"check_lock(false)"}},
      {"with a trailing slash",
       "POST",
       "/api/v1/gate/check-vehicle-lock/",
       200,
       R"({"status":true,"code":200,"message":"Kendaraan tidak terkunci"})",
       {"check_lock(false)"}},
      {"in upper case",
       "POST",
       "/API/V1/GATE/CHECK-VEHICLE-LOCK",
       200,
       R"({"status":true,"code":200,"message":"Kendaraan tidak terkunci"})",
       {"check_lock(false)"}},
      {"with a query",
       "GET",
       "/api/v1/gate/Ping/?x=1",
       200,
       R"({"message":"success","status":true})",
       {}},
      {"HEAD runs the GET route without a body",
       "HEAD",
       "/api/v1/gate/manless-version",
       200,
       "",
       {"manless_version()"}},
      {"an unknown path", "GET", "/api/v1/gate/nope", 404, "Cannot GET /api/v1/gate/nope", {}},
      {"two trailing slashes",
       "GET",
       "/api/v1/gate/ping//",
       404,
       "Cannot GET /api/v1/gate/ping//",
       {}},
      {"markup in an unknown path is escaped", "GET", "/<b>", 404, "Cannot GET /&lt;b&gt;", {}},
      {"a POST route asked with GET",
       "GET",
       "/api/v1/gate/set_state",
       405,
       "Method Not Allowed",
       {}},
      {"a GET route asked with POST", "POST", "/api/v1/gate/ping", 405, "Method Not Allowed", {}},
      {"HEAD of a POST route", "HEAD", "/api/v1/gate/set_state", 405, "", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row sends "{}" as JSON. The check-vehicle-lock rows therefore call the slot with
    // false, and the GET and HEAD rows carry a body too.
    const Answer a = Exchange(port, r.method, r.path, "{}");
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.body, r.body);
    EXPECT_EQ(TakeCalls(), r.calls);
  }
  // A HEAD answer announces the GET answer's length.
  const Answer get = Exchange(port, "GET", "/api/v1/gate/version");
  const Answer head = Exchange(port, "HEAD", "/api/v1/gate/version");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
  // An unsupported method on a GET route lists the allowed ones in the Allow header, HEAD
  // included.
  EXPECT_EQ(Exchange(port, "PUT", "/api/v1/gate/logger").Header("Allow"), "GET, HEAD");
}

// 4u << 20 is 4,194,304 bytes. A body of exactly that size is accepted.
TEST_F(ServerTest, BodiesUpTo4MiBAreRead) {
  Start();
  const std::size_t limit = 4u << 20;
  // The padding sits under a key no route reads, so the slot still sees only "lock".
  std::string body = R"({"state":"lock","pad":")";
  // Subtracting the prefix and the two closing characters `"}` makes the total exactly `limit`,
  // which the ASSERT confirms.
  body += std::string(limit - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), limit);
  EXPECT_EQ(Exchange(port, "POST", "/api/v1/gate/set_lock_state", body).status, 200);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"set_lock_state(lock)"});

  // One byte more is refused from its announced length, before any of it is read.
  Conn c(port);
  // Only the headers are sent, announcing limit + 1 bytes. The 413 answer then shows that the
  // server refuses on the Content-Length alone, without waiting for a body.
  c.Send(
      "POST /api/v1/gate/set_lock_state HTTP/1.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(limit + 1) + "\r\n\r\n");
  // ReadAll returns whatever the server sent before closing. StatusOf turns its status line into
  // 413, or into 0 if nothing came.
  EXPECT_EQ(StatusOf(c.ReadAll()), 413);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
}

// A latch for slots that must be inside at the same time.
class Latch {
 public:
  // Counts the caller in and waits until `n` are in or the gate opens.
  bool ArriveAndWait(int n) {
    // The caller is counted in before waiting, and notify_all wakes both WaitInside and the other
    // arrivals. The wait gives up after 10 s and returns false, unless the count reached `n` or
    // Open was called.
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    return cv_.wait_for(lock, 10s, [&] { return inside_ >= n || open_; });
  }
  // Waits for callers to arrive without counting itself. This lets the test know a slot has been
  // entered.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return inside_ >= n; });
  }
  // Releases every current and later waiter, whatever the count.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// Slots installed after Start replace empty ones while the server is already listening. fill=false
// keeps the other routes empty.
TEST_F(ServerTest, RequestsAreServedConcurrently) {
  Start(/*fill=*/false);
  Latch slow;
  Latch together;
  server->OnFirmwareUpdateState([&](const std::string&) -> base::Result<std::string> {
    // A count of 1000 is never reached, so only Open or the 10 s timeout lets the slot return.
    slow.ArriveAndWait(1000);  // held until the test opens it
    return "1.30.0";
  });
  // Succeeds only when two calls are inside at the same moment. If the server ran them one after
  // the other, the first would wait 10 s and answer "alone" as its error, and the success bodies
  // expected below would not match.
  server->OnSetLprState(
      [&](auto&&...) { return together.ArriveAndWait(2) ? base::Error() : base::Error("alone"); });

  // A firmware download in progress holds only its own request.
  auto ota = std::async(std::launch::async, [&] {
    return Exchange(port, "POST", "/api/v1/gate/ota", R"({"ota_url":"u"})");
  });
  // Makes sure the ota slot is already being held before the ping is sent.
  ASSERT_TRUE(slow.WaitInside(1));
  EXPECT_EQ(Exchange(port, "GET", "/api/v1/gate/ping").status, 200);
  // A zero wait on the future that reports timeout shows that the ota answer is still outstanding
  // after the ping was answered.
  EXPECT_EQ(ota.wait_for(0s), std::future_status::timeout) << "ping waited for the download";

  // And the same route runs twice at once: each call waits for the other.
  auto first = std::async(std::launch::async,
                          [&] { return Exchange(port, "POST", "/api/v1/gate/set_lpr", "{}"); });
  // Both set_lpr requests are in flight together, and each slot releases the other.
  auto second = std::async(std::launch::async,
                           [&] { return Exchange(port, "POST", "/api/v1/gate/set_lpr", "{}"); });
  EXPECT_EQ(first.get().body, R"({"message":"success","status":true})");
  EXPECT_EQ(second.get().body, R"({"message":"success","status":true})");

  // Releases the held ota slot, so its request completes with 200 before the test ends.
  slow.Open();
  EXPECT_EQ(ota.get().status, 200);
}

// Uses the default options, whose timeouts outlast this test, so both stalled connections stay
// open while the other requests are served.
TEST_F(ServerTest, StalledClientsBlockNobody) {
  Start();             // the gate's own limits: stalled connections stay for many seconds
  Conn silent(port);   // connects and never sends a byte
  Conn halfway(port);  // starts a request and never finishes it
  ASSERT_TRUE(silent.connected() && halfway.connected());
  // Announces 100 bytes of body but sends only five, leaving the request unfinished.
  halfway.Send("POST /api/v1/gate/set_state HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"st");
  EXPECT_EQ(Exchange(port, "GET", "/api/v1/gate/ping").status, 200);
  EXPECT_EQ(Exchange(port, "POST", "/api/v1/gate/set_lock_state", R"({"state":"lock"})").status,
            200);
  // Only the finished lock request reached a slot. The half-sent set_state request made no call.
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"set_lock_state(lock)"});
}

// Short timeouts and only two connection places. The two stalled clients fill every place until
// the server closes them.
TEST_F(ServerTest, StalledClientsAreClosedAfterTheirLimitAndFreeTheirPlace) {
  api::HttpServer::Options o = api::ApiServer::DefaultOptions();
  o.idleTimeout = 1s;  // the shortest the server counts
  o.requestTimeout = 1s;
  o.maxConnections = 2;  // the two stalled clients take every place
  Start(true, o);
  Conn silent(port);
  Conn halfway(port);
  ASSERT_TRUE(silent.connected() && halfway.connected());
  halfway.Send("POST /api/v1/gate/set_state HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"st");
  // ReadAll returns empty text and sets `closed` once the server hangs up. This happens after the
  // one-second idle and request timeouts, without an answer being sent.
  for (Conn* c : {&silent, &halfway}) {
    bool closed = false;
    EXPECT_EQ(c->ReadAll(&closed), "");
    EXPECT_TRUE(closed) << "the server closes the connection, not the client's wait";
  }
  // Neither stalled request reached a slot.
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  // Their places are free again: the next client is served. (A place is given back once the
  // server has also reaped the closed connection, a moment after the close: a client may be
  // turned away in between, and tries again.)
  api::HttpClient client(10s);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Starts out as a failure so the retry loop runs at least once.
  base::Result<api::HttpResponse> served = base::Fail("not tried");
  // Up to 100 tries, 50 ms apart, which gives the server about five seconds to hand the places
  // back.
  for (int i = 0; i < 100 && !served; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    served = client.Do({"POST",
                        url + "/api/v1/gate/set_lock_state",
                        {{"Content-Type", kJson}},
                        R"({"state":"lock"})"});
  }
  // Still failing after every try means the places were never freed. The client's last error is
  // printed.
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(served->body, R"({"message":"success","status":true})");
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"set_lock_state(lock)"});
}

// Two servers on one port: the second cannot bind. A stopped server is then not restarted by a
// further Listen.
TEST_F(ServerTest, ListenStopsOnStopAndLogsAnAddressItCannotUse) {
  Start();
  api::ApiServer other;
  // A second server on the port already in use: Listen logs the failure and binds nothing.
  other.Listen("127.0.0.1:" + std::to_string(port));  // taken: returns at once
  // Port() reports 0 when Listen bound no port.
  EXPECT_EQ(other.Port(), 0);
  EXPECT_TRUE(logFile.Contains(
      "[ERROR] [SERVER ]: Web server listen failed: listen tcp 127.0.0.1:" + std::to_string(port)));
  // Stop makes the Listen on the fixture's thread return, so the join that follows ends.
  server->Stop();
  thread.join();  // Listen returned
  // A stopped server stays stopped: it does not take its port again.
  server->Listen("127.0.0.1:" + std::to_string(port));
  Conn late(port);
  EXPECT_FALSE(late.connected());
}

// ParseRateText reads a decimal number and truncates it toward zero. Too large a value saturates
// at the int64 limits. Anything it cannot read gives 0: surrounding spaces, a comma, a lone or
// doubled underscore, hex without a p exponent, an exponent without digits, and NaN. Traced
// examples: "1.25e4" gives 12500, "-3.7" gives -3, "1_000" gives 1000, and "0x1p4" gives 16.
TEST(ParseRateText, ReadsDecimalNumbersTruncatedTowardZero) {
  const struct {
    const char* text;
    std::int64_t want;
  } rows[] = {
      {"12500", 12500},
      {"12500.9", 12500},
      {"-3.7", -3},
      {"+7", 7},
      {"1.25e4", 12500},
      {".5", 0},
      {"5.", 5},
      {"1_000", 1000},
      {"0x1p4", 16},
      {"Infinity", INT64_MAX},
      {"-inf", INT64_MIN},
      {"1e30", INT64_MAX},
      {"1e400", INT64_MAX},
      {"nan", 0},
      {"", 0},
      {"abc", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1,5", 0},
      {"1__0", 0},
      {"_1", 0},
      {"0x10", 0},
      {"1e", 0},
      {"+nan", 0},
  };
  // Each text is named in the trace, so a failing row shows which input it was.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(api::ParseRateText(r.text), r.want);
  }
}

}  // namespace
