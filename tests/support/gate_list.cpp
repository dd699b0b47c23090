/*
 * Builds the JSON answer that a fake backend gives for the gate list. It holds one gate whose
 * property_list starts from RequiredGateProperties, with every value as text, and other gates
 * queued to go before or after it. Set, Remove and Field change that gate in place and return
 * *this, so calls chain. Answer and ToReply build the envelope from the current state on each
 * call, so changes made after an earlier ToReply are not in that reply.
 */
#include "support/gate_list.h"

namespace testing_support {

nlohmann::json RequiredGateProperties() {
  return {
      {"pinout_loop1", "17"},
      {"pinout_loop2", "27"},
      {"pinout_limit_up", "22"},
      {"pinout_limit_down", "23"},
      {"pinout_relay1", "5"},
      {"pinout_relay2", "6"},
      {"pinout_relay3", "13"},
      {"pinout_relay4", "19"},
      {"pinout_relay5", "26"},
      {"pinout_emergency", "24"},
      {"pinout_ticket", "25"},
      {"qr_endpoint", "1"},
      {"qr_vid", "1155"},
      {"qr_pid", "22352"},
      {"payment_key", "00112233445566778899AABBCCDDEEFF"},
      {"payment_port", "/dev/ttyUSB0"},
      {"loop2_debouncing_time", "100"},
      {"printer_vid", "1208"},
      {"printer_pid", "3605"},
      // Port 9 (discard) on loopback: nothing answers there.
      {"bridge_url", "http://127.0.0.1:9"},
      {"gate_lock_state", "unlock"},
      {"ui_base_url", "http://127.0.0.1:9"},
      {"webserver_base_url", "127.0.0.1:0"},
      {"check_lpr_delay", "0"},
      {"max_opened_gate_duration", "30"},
      {"max_life_cycle_duration", "120"},
      {"relay_open_duration", "100"},
      {"relay_close_duration", "100"},
      {"ip", "http://127.0.0.1:9"},
  };
}

GateList::GateList(std::string gateId) {
  // property_list gets a new object from RequiredGateProperties for each GateList, so Set and
  // Remove on one list never touch another.
  gate_ = {
      {"id", 1},
      {"gate_id", std::move(gateId)},
      {"name", "Pintu Masuk 1"},
      {"type", "in"},
      {"vehicle_type", "MOBIL"},
      {"has_gate_response", 1},
      {"location_id", 7},
      {"location_name", "Lokasi Uji"},
      {"property_list", RequiredGateProperties()},
  };
}

GateList& GateList::Set(const std::string& key, nlohmann::json value) {
  // operator[] creates a missing key, so this either replaces a required property or adds an
  // optional one. Null is stored as a value and does not remove the key.
  gate_["property_list"][key] = std::move(value);
  return *this;
}

GateList& GateList::Remove(const std::string& key) {
  // Erasing a key that is not there changes nothing.
  gate_["property_list"].erase(key);
  return *this;
}

GateList& GateList::Field(const std::string& key, nlohmann::json value) {
  gate_[key] = std::move(value);
  return *this;
}

GateList& GateList::AddGate(nlohmann::json gate, bool first) {
  (first ? before_ : after_).push_back(std::move(gate));
  return *this;
}

nlohmann::json GateList::Gate() const {
  return gate_;
}

nlohmann::json GateList::Answer() const {
  // The order is before_ in insertion order, then this gate, then after_. For example, AddGate(a,
  // true), AddGate(b, true) and AddGate(c) give [a, b, gate, c].
  nlohmann::json list = before_;
  list.push_back(gate_);
  for (const auto& g : after_)
    list.push_back(g);
  return {{"status", 1}, {"message", "success"}, {"data", {{"gate_list", list}}}};
}

testing_support::Reply GateList::ToReply() const {
  return testing_support::Reply::Json(Answer());
}

}  // namespace testing_support
