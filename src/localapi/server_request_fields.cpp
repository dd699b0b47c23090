// The keys each local API request reads from its body, and the property update's JSON form: the
// records' side of the body decoding in server_request.cpp.
#include <nlohmann/json.hpp>

#include "localapi/server_request.h"

namespace api {

using Kind = BodyField::Kind;

// Each bodyFields method lists the snake_case keys a request record reads from its body, with each
// key's value kind and the address of the member that receives it, and DecodeBody fills those
// members. Nested records take their list from their own bodyFields, so every pointer aims into
// the same object; the record must stay in place between building the list and decoding. The
// property update keeps its keys in one static table, which both its field list and
// UpdatePropertyRequest::ToJson walk, so decoding and the JSON form use the same keys in the same
// order.
std::vector<BodyField> ImageRequest::bodyFields() {
  return {{"license_plate", Kind::kText, &LicensePlate, {}},
          {"vehicle", Kind::kText, &Vehicle, {}},
          {"face", Kind::kText, &Face, {}}};
}

// The nested list comes from Image.bodyFields(), so it points at this record's own Image member,
// filled from the keys inside "image".
std::vector<BodyField> SetGateStateRequest::bodyFields() {
  return {{"state", Kind::kText, &State, {}},
          {"reason", Kind::kText, &Reason, {}},
          {"plate_number", Kind::kText, &PlateNumber, {}},
          {"in_date", Kind::kText, &InDate, {}},
          {"out_date", Kind::kText, &OutDate, {}},
          {"member_name", Kind::kText, &MemberName, {}},
          {"image", Kind::kObject, &Image, Image.bodyFields()}};
}

// The three yes/no keys are kNumber, so a JSON 1.5 or a form value "2" is stored as a double as it
// stands.
std::vector<BodyField> SetLprRequest::bodyFields() {
  return {{"transaction_id", Kind::kText, &TransactionId, {}},
          {"plate_number", Kind::kText, &PlateNumber, {}},
          {"lpr_data", Kind::kText, &LprData, {}},
          {"lpr_detected", Kind::kNumber, &LprDetected, {}},
          {"is_member", Kind::kNumber, &IsMember, {}},
          {"is_membership", Kind::kNumber, &IsMembership, {}}};
}

// Status is kInt, so a form value must be a decimal integer; "1.5" would not be read as one.
std::vector<BodyField> SetNFCRequest::bodyFields() {
  return {{"status", Kind::kInt, &Status, {}},
          {"raw", Kind::kText, &Raw, {}},
          {"card_type", Kind::kText, &CardType, {}},
          {"card_number", Kind::kText, &CardNumber, {}}};
}

std::vector<BodyField> UpdateNFCStatusRequest::bodyFields() {
  return {{"status", Kind::kInt, &Status, {}}};
}

// The amounts stay texts here; they become rupiah only later, through ParseRateText.
std::vector<BodyField> SetParkingRateRequest::bodyFields() {
  return {{"transaction_id", Kind::kText, &TransactionId, {}},
          {"parking_rate", Kind::kText, &ParkingRate, {}},
          {"amount_fine", Kind::kText, &AmountFine, {}},
          {"qris_value", Kind::kText, &QrisValue, {}},
          {"in_date", Kind::kText, &InDate, {}},
          {"out_date", Kind::kText, &OutDate, {}},
          {"plate_number", Kind::kText, &PlateNumber, {}},
          {"lpr_data", Kind::kText, &LprData, {}},
          {"image", Kind::kObject, &Image, Image.bodyFields()},
          {"generate_qris", Kind::kBool, &GenerateQris, {}}};
}

// Every key is plain text; no date or hour format is checked here.
std::vector<BodyField> GetLogRequest::bodyFields() {
  return {{"date_since", Kind::kText, &DateSince, {}},
          {"hour_since", Kind::kText, &HourSince, {}},
          {"date_until", Kind::kText, &DateUntil, {}},
          {"hour_until", Kind::kText, &HourUntil, {}},
          {"tag", Kind::kText, &Tag, {}}};
}

std::vector<BodyField> ResetTransactionRequest::bodyFields() {
  return {{"gate_id", Kind::kText, &GateId, {}}};
}

std::vector<BodyField> SetLockStateRequest::bodyFields() {
  return {{"state", Kind::kText, &State, {}}};
}

std::vector<BodyField> FirmwareUpdateRequest::bodyFields() {
  return {{"ota_url", Kind::kText, &OtaUrl, {}}};
}

// Both keys are plain texts, compared by the route, not here.
std::vector<BodyField> CVLoopEventRequest::bodyFields() {
  return {{"loop_status", Kind::kText, &LoopStatus, {}}, {"loop_type", Kind::kText, &LoopType, {}}};
}

// Both loop flags are kBool, so form values such as "on" or "1" also read as true.
std::vector<BodyField> CVLoopStateRequest::bodyFields() {
  return {{"loop1_state", Kind::kBool, &Loop1State, {}},
          {"loop2_state", Kind::kBool, &Loop2State, {}}};
}

// A function-local static, built once on its first call; its order is the order ToJson writes the
// properties in.
const std::array<GatePropertyUpdate::Property, 44>& GatePropertyUpdate::Properties() {
  using G = GatePropertyUpdate;
  // The count 44 must match the entries: an extra entry fails to compile, but a missing one leaves
  // a trailing entry with an empty key and a null member pointer.
  static const std::array<Property, 44> kProperties{{
      {"gate_id", &G::GateId},
      {"bridge_url", &G::BridgeUrl},
      {"max_opened_gate_duration", &G::MaxOpenedGateDuration},
      {"max_life_cycle_duration", &G::MaxLifeCycleDuration},
      {"gate_lock_state", &G::GateLockState},
      {"ui_base_url", &G::UiBaseUrl},
      {"webserver_base_url", &G::WebserverBaseUrl},
      {"check_lpr_delay", &G::CheckLprDelay},
      {"manless_delay_check_xendit", &G::ManlessDelayCheckXendit},
      {"ho_gate", &G::HoGate},
      {"ip", &G::Ip},
      {"version_update_url", &G::VersionUpdateUrl},
      {"version_service2_update_url", &G::VersionService2UpdateUrl},
      {"version_fe_update_url", &G::VersionFeUpdateUrl},
      {"light_mode", &G::LightMode},
      {"dark_mode", &G::DarkMode},
      {"show_ads", &G::ShowAds},
      {"ads_width", &G::AdsWidth},
      {"ads_height", &G::AdsHeight},
      {"ads_start_date", &G::AdsStartDate},
      {"ads_stop_date", &G::AdsStopDate},
      {"main_engine_base_url", &G::MainEngineBaseUrl},
      {"main_engine_check_delay", &G::MainEngineCheckDelay},
      {"ota_fe_schedule", &G::OtaFeSchedule},
      {"ota_fe_download", &G::OtaFeDownload},
      {"pinout_loop1", &G::PinoutLoop1},
      {"pinout_loop2", &G::PinoutLoop2},
      {"pinout_limit_up", &G::PinoutLimitUp},
      {"pinout_limit_down", &G::PinoutLimitDown},
      {"pinout_relay1", &G::PinoutRelay1},
      {"pinout_relay2", &G::PinoutRelay2},
      {"pinout_relay3", &G::PinoutRelay3},
      {"pinout_relay4", &G::PinoutRelay4},
      {"pinout_relay5", &G::PinoutRelay5},
      {"pinout_emergency", &G::PinoutEmergency},
      {"pinout_ticket", &G::PinoutTicket},
      {"qr_endpoint", &G::QrEndpoint},
      {"qr_vid", &G::QrVid},
      {"qr_pid", &G::QrPid},
      {"printer_vid", &G::PrinterVid},
      {"printer_pid", &G::PrinterPid},
      {"loop2_debouncing_time", &G::Loop2DebouncingTime},
      {"relay_open_duration", &G::RelayOpenDuration},
      {"relay_close_duration", &G::RelayCloseDuration},
  }};
  return kProperties;
}

std::vector<BodyField> GatePropertyUpdate::bodyFields() {
  std::vector<BodyField> fields;
  for (const auto& p : Properties())
    fields.push_back({p.key, Kind::kOptionalText, &(this->*p.field), {}});
  return fields;
}

// The nested "data" list points into this record's own Data member.
std::vector<BodyField> UpdatePropertyRequest::bodyFields() {
  return {{"type", Kind::kText, &Type, {}},
          {"location_id", Kind::kInt, &LocationId, {}},
          {"data", Kind::kObject, &Data, Data.bodyFields()}};
}

// Only given properties are written, as strings, in table order. With only GateId set to "7" and
// LocationId 3, the result is {"type":"…","location_id":3,"data":{"gate_id":"7"}}.
std::string UpdatePropertyRequest::ToJson() const {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  for (const auto& p : GatePropertyUpdate::Properties()) {
    // A property holding an empty string is still given and is written as "".
    if (const auto& v = Data.*p.field) data[std::string(p.key)] = *v;
  }
  // ordered_json keeps insertion order, so the keys come out as type, location_id, data.
  nlohmann::ordered_json j;
  j["type"] = Type;
  j["location_id"] = LocationId;
  j["data"] = std::move(data);
  // An indent of -1 gives compact output; replace turns invalid UTF-8 into U+FFFD instead of
  // throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The only key is a kBool, so form values "t" or "1" also read as true.
std::vector<BodyField> VehicleLockCheckRequest::bodyFields() {
  return {{"is_lock", Kind::kBool, &IsLock, {}}};
}

// The Base64 text is stored as sent; nothing here decodes it.
std::vector<BodyField> IntercomRequest::bodyFields() {
  return {{"sdp", Kind::kText, &Sdp, {}}};
}

}  // namespace api
