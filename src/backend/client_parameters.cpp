// The gate's parameters: the location's gate list, the one gate this board drives, and its
// property list read into the gate and pinout records.
//
// The backend writes almost every property as a JSON text, numbers included ("17"), and the gate
// never starts half-configured: every required property must be there before anything is read.
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client.h"
#include "http/api_log.h"

namespace api {
namespace {

// One gate of the location's list.
struct GateEntry {
  int ID = 0;
  std::string GateID;
  std::string Name;
  std::string Type;
  std::string VehicleType;
  int HasGateResponse = 0;
  int LocationID = 0;
  std::string LocationName;
  nlohmann::json PropertyList;  // an object, or null when the gate has none

  base::Error Decode(const nlohmann::json& value) {
    using K = AnswerField::Kind;
    const AnswerField fields[] = {{"id", K::kInt, &ID},
                                  {"gate_id", K::kText, &GateID},
                                  {"name", K::kText, &Name},
                                  {"type", K::kText, &Type},
                                  {"vehicle_type", K::kText, &VehicleType},
                                  {"has_gate_response", K::kInt, &HasGateResponse},
                                  {"location_id", K::kInt, &LocationID},
                                  {"location_name", K::kText, &LocationName},
                                  {"property_list", K::kObject, &PropertyList}};
    return DecodeAnswer(value.dump(), fields);
  }
};

// The answer of the gate list: {"status", "message", "data": {"gate_list": [...]}}.
struct GateListResponse {
  int Status = 0;
  std::string Message;
  std::vector<GateEntry> GateList;

  base::Error Decode(std::string_view body) {
    using K = AnswerField::Kind;
    nlohmann::json data;
    const AnswerField top[] = {
        {"status", K::kInt, &Status}, {"message", K::kText, &Message}, {"data", K::kObject, &data}};
    if (auto err = DecodeAnswer(body, top)) return err;
    if (data.is_null()) return base::Error();
    nlohmann::json list;
    const AnswerField inData[] = {{"gate_list", K::kAny, &list}};
    if (auto err = DecodeAnswer(data.dump(), inData)) return err;
    if (list.is_null()) return base::Error();
    if (!list.is_array()) {
      return base::Error(base::Sprintf(
          "json: cannot unmarshal %s into field gate_list of type array", list.type_name()));
    }
    for (const auto& item : list) {
      GateEntry gate;
      if (auto err = gate.Decode(item)) return err;
      GateList.push_back(std::move(gate));
    }
    return base::Error();
  }
};

// The properties without which the gate cannot run, in the order they are checked.
constexpr std::string_view kRequired[] = {
    "pinout_loop1",
    "pinout_loop2",
    "pinout_limit_up",
    "pinout_limit_down",
    "pinout_relay1",
    "pinout_relay2",
    "pinout_relay3",
    "pinout_relay4",
    "pinout_relay5",
    "pinout_emergency",
    "pinout_ticket",
    "qr_endpoint",
    "qr_vid",
    "qr_pid",
    "payment_key",
    "payment_port",
    "loop2_debouncing_time",
    "printer_vid",
    "printer_pid",
    "bridge_url",
    "gate_lock_state",
    "ui_base_url",
    "webserver_base_url",
    "check_lpr_delay",
    "max_opened_gate_duration",
    "max_life_cycle_duration",
    "relay_open_duration",
    "relay_close_duration",
    "ip",
};
static_assert(std::size(kRequired) == 29);

// A decimal integer as the backend writes it into a text: an optional sign, then digits only.
std::optional<int> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Too many digits for the records' int: not an integer this gate can use.
  long long magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const long long value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

// A number that is a whole int, as a backend that sends 17 instead of "17" means it.
std::optional<int> WholeNumber(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (d != std::trunc(d) || d < std::numeric_limits<int>::min() ||
      d > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(d);
}

// The integer a property holds: a decimal text, or a whole JSON number.
std::optional<int> IntegerOf(const nlohmann::json& v) {
  if (v.is_string()) return ParseDecimal(v.get_ref<const std::string&>());
  return WholeNumber(v);
}

// A number sent either as a JSON number or as a numeric text; only finite values count.
std::optional<double> NumberOf(const nlohmann::json& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The file names of the timed advertisements: a text that holds a JSON array of texts.
base::Result<std::vector<std::string>> ParseTimedAds(const nlohmann::json& v) {
  if (!v.is_string()) {
    return base::Fail(base::Sprintf("json: cannot read %s as a text of file names", v.type_name()));
  }
  nlohmann::json names;
  try {
    names = nlohmann::json::parse(v.get_ref<const std::string&>());
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  std::vector<std::string> out;
  if (names.is_null()) return out;
  if (!names.is_array()) {
    return base::Fail(
        base::Sprintf("json: cannot unmarshal %s into a list of file names", names.type_name()));
  }
  for (const auto& name : names) {
    if (name.is_null()) {
      out.emplace_back();
    } else if (name.is_string()) {
      out.push_back(name.get<std::string>());
    } else {
      return base::Fail(
          base::Sprintf("json: cannot unmarshal %s into a file name", name.type_name()));
    }
  }
  return out;
}

std::string WithoutTrailingSlash(std::string url) {
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Reads the property list by the conversion rules of each property. A value of a JSON type the
// rule does not expect reads like an absent one: a required property becomes zero or empty (it
// was there, so it is not missing), an optional one keeps its default.
class Properties {
 public:
  explicit Properties(const nlohmann::json& list) : list_(list) {}

  bool has(std::string_view key) const { return Find(list_, key) != nullptr; }

  // Required "integer": anything but a decimal integer gives 0.
  int integer(std::string_view key) const {
    const auto* v = Find(list_, key);
    return v == nullptr ? 0 : IntegerOf(*v).value_or(0);
  }
  // Required "text" and "text or empty".
  std::string text(std::string_view key) const { return textOr(key, ""); }

  // Optional "text".
  std::string textOr(std::string_view key, std::string fallback) const {
    const auto* v = Find(list_, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::move(fallback);
  }
  // Optional "true-text": only the exact text "true" turns it on.
  bool trueText(std::string_view key) const {
    const auto* v = Find(list_, key);
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == "true";
  }
  // Optional "integer".
  int integerOr(std::string_view key, int fallback) const {
    const auto* v = Find(list_, key);
    if (v == nullptr) return fallback;
    if (!v->is_string() && !v->is_number()) return fallback;
    return IntegerOf(*v).value_or(0);
  }
  // Optional "integer, kept on error": a present value that is not an integer leaves `field` as
  // it is. With `textOnly`, a value that is not a JSON text counts as absent.
  void integerKept(std::string_view key, int& field, int fallback, bool textOnly = false) const {
    const auto* v = Find(list_, key);
    if (v == nullptr || (!v->is_string() && (textOnly || !v->is_number()))) {
      field = fallback;
      return;
    }
    if (auto n = IntegerOf(*v)) field = *n;
  }
  // Optional intercom numbers, sent as JSON numbers or numeric texts.
  std::optional<double> number(std::string_view key) const {
    const auto* v = Find(list_, key);
    return v == nullptr ? std::nullopt : NumberOf(*v);
  }
  const nlohmann::json* find(std::string_view key) const { return Find(list_, key); }

 private:
  const nlohmann::json& list_;
};

int IntOr(std::optional<double> v, int fallback) {
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return fallback;
  }
  return static_cast<int>(*v);
}

float FloatOr(std::optional<double> v, float fallback) {
  if (!v || std::fabs(*v) > std::numeric_limits<float>::max()) return fallback;
  return static_cast<float>(*v);
}

}  // namespace

GetParametersResult ApiClient::GetParameters(int locationId, const std::string& gateId,
                                             config::Gate& gate, config::Pinout& pinout,
                                             const ParameterDefaults& defaults) {
  auto& log = LogClient();
  GetParametersResult result;

  Form form;
  form.Add("source", "MANLESS");
  GateListResponse answer;
  Exchange ex =
      exchange("GET", "/api/v2/gate/list?location_id=" + std::to_string(locationId), form, answer);
  if (ex.failure != Failure::kNone) {
    log.Error("Get parameter failed: ", ex.err.text());
    result.err = ex.err;
    return result;
  }
  if (answer.Status == 0) {
    log.Error("Get parameter failed");
    result.err = base::Error(answer.Message);
    return result;
  }

  const GateEntry* found = nullptr;
  for (const auto& g : answer.GateList) {
    if (g.GateID == gateId) {
      found = &g;
      break;
    }
  }
  if (found == nullptr) {
    const std::string line = base::Sprintf("Gate with gate_id %s not found", gateId);
    log.Error(line);
    result.err = base::Error(line);
    return result;
  }

  gate.GateID = found->GateID;
  gate.Name = found->Name;
  gate.Type = found->Type;
  gate.VehicleType = found->VehicleType;
  gate.HasGateResponse = found->HasGateResponse;
  gate.LocationID = found->LocationID;
  gate.LocationName = found->LocationName;

  const Properties p(found->PropertyList);

  // Every missing key is named before giving up, so one look at the log shows all of them.
  std::string missing;
  for (const auto key : kRequired) {
    if (p.has(key)) continue;
    log.Errorf("missing required parameter: %s", key);
    missing += missing.empty() ? "" : ", ";
    missing += key;
  }
  if (!missing.empty()) {
    result.err = base::Error("missing required parameters: " + missing);
    result.missingRequired = true;
    return result;
  }

  pinout.Loop1 = p.integer("pinout_loop1");
  pinout.Loop2 = p.integer("pinout_loop2");
  pinout.LimitUp = p.integer("pinout_limit_up");
  pinout.LimitDown = p.integer("pinout_limit_down");
  pinout.Relay1 = p.integer("pinout_relay1");
  pinout.Relay2 = p.integer("pinout_relay2");
  pinout.Relay3 = p.integer("pinout_relay3");
  pinout.Relay4 = p.integer("pinout_relay4");
  pinout.Relay5 = p.integer("pinout_relay5");
  pinout.Emergency = p.integer("pinout_emergency");
  pinout.Ticket = p.integer("pinout_ticket");
  pinout.QREndpoint = p.integer("qr_endpoint");
  pinout.QRVID = p.integer("qr_vid");
  pinout.QRPID = p.integer("qr_pid");
  pinout.STIKey = p.text("payment_key");
  pinout.STIPort = p.text("payment_port");
  pinout.Loop2DebouncingTime = p.integer("loop2_debouncing_time");
  pinout.PrinterVID = p.integer("printer_vid");
  pinout.PrinterPID = p.integer("printer_pid");
  gate.BridgeBaseUrl = p.text("bridge_url");
  gate.GateLockState = p.text("gate_lock_state");
  gate.UiBaseUrl = p.text("ui_base_url");
  gate.WebserverBaseUrl = p.text("webserver_base_url");
  gate.CheckLprDelay = p.integer("check_lpr_delay");
  gate.MaxOpenedGateDuration = p.integer("max_opened_gate_duration");
  gate.MaxLifeCycleDuration = p.integer("max_life_cycle_duration");
  pinout.RelayOpenDuration = p.integer("relay_open_duration");
  pinout.RelayCloseDuration = p.integer("relay_close_duration");
  gate.BaseUrl = p.text("ip");

  const std::string updateServer = WithoutTrailingSlash(defaults.updateServerUrl);
  const std::string backend = GetBaseUrl();

  gate.HO = p.trueText("ho_gate");
  gate.ManlessDelayCheckXendit = p.integerOr("manless_delay_check_xendit", 30);
  gate.STIDisable = p.trueText("sti_disable");
  gate.VersioUpdateUrl =
      p.textOr("version_update_url", updateServer + "/ota-update/orn-manless/version.txt");
  gate.VersionService2UpdateUrl = p.textOr(
      "version_service2_update_url", updateServer + "/ota-update/orn-manless/version_service2.txt");
  gate.VersionFEUpdateURL =
      p.textOr("version_fe_update_url", updateServer + "/ota-update/orn-frontend/version.txt");
  p.integerKept("ota_fe_download", gate.OTAFEDownload, 60);
  gate.OTAFESchedule = p.textOr("ota_fe_schedule", "");
  gate.DarkModeTime = p.textOr("dark_mode", "18:00:00 - 04:59:59");
  gate.MainEngineCheckDelay = p.integerOr("main_engine_check_delay", 60);
  if (const auto* v = p.find("show_ads"); v != nullptr && v->is_string()) {
    gate.ShowAds = ParseDecimal(v->get_ref<const std::string&>()) == 1;
  } else {
    gate.ShowAds = true;
  }
  p.integerKept("ads_width", gate.AdsWidth, 1237, true);
  p.integerKept("ads_height", gate.AdsHeight, 103, true);
  gate.AdsStartDate = p.textOr("ads_start_date", "01-01-2025 01:00:00");
  gate.AdsStopDate = p.textOr("ads_end_date", "31-12-2025 23:59:59");
  gate.MainEngineBaseUrl = p.textOr("main_engine_base_url", defaults.mainEngineBaseUrl);
  gate.DefaultAdsUrl = p.textOr("default_ads_base_url", backend + "/ads-banner/default_ads.jpg");
  gate.TimedAdsUrl.clear();
  if (const auto* v = p.find("timed_ads_url")) {
    if (auto names = ParseTimedAds(*v)) {
      for (const auto& name : *names) {
        if (!name.empty()) gate.TimedAdsUrl.push_back(backend + "/ads-banner/" + name);
      }
    } else {
      log.Error("timed_ads_url invalid:", names.error().text());
    }
  }
  gate.SampleRate = IntOr(p.number("sample_rate"), 48000);
  gate.FrameSize = IntOr(p.number("frame_size"), 480);
  gate.ChannelsIntercom = IntOr(p.number("channels_intercom"), 1);
  gate.OpusWriteDuration = IntOr(p.number("opus_write_duration"), 10);
  gate.InputGain = FloatOr(p.number("input_gain"), 20.0f);
  gate.OutputGain = FloatOr(p.number("output_gain"), 1.0f);
  gate.RestartFeDelay = p.integerOr("restart_fe_delay", 3);

  log.Info("Get parameter success");
  return result;
}

}  // namespace api
