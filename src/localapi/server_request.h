// Request bodies of the local control API, decoded the way the routes read them.
//
// The Content-Type header (media type compared without letter case, parameters ignored) decides
// how a body is read:
//
//  - JSON: "application/json" and every other type ending in "json" ("text/json",
//    "application/vnd.api+json"). The body is one JSON object (null counts as an empty one).
//    Keys match the record's keys regardless of letter case, and when several keys match, the
//    last one wins. Unknown keys are ignored. A null value leaves its field as it is (and drops a
//    property of an update). A value of another JSON type, or a number that does not fit, fails
//    the whole body. Invalid UTF-8 inside texts becomes U+FFFD.
//  - Forms: "application/x-www-form-urlencoded" and "multipart/form-data" (file parts ignored).
//    Field names are the JSON keys, again regardless of letter case; nested keys are written
//    "image.vehicle" or "image[vehicle]". When a name repeats, its last value counts. Texts are
//    taken as they are; integers, numbers and booleans are read as decimal integers, decimal
//    numbers and true/false (also 1/0, t/f, on), and an empty value leaves the field as it is.
//  - XML: "application/xml", "text/xml" and vendor types written in XML ("application/rss+xml").
//    The root element, whatever its name, is the request object; its child elements are the
//    JSON keys (regardless of letter case), a nested record's keys are elements inside its own
//    element (<image><vehicle>v.jpg</vehicle></image>). Values are the elements' texts, read as
//    form values are. A document that is not well-formed fails the whole body.
//  - Anything else, an absent Content-Type included: 422 Unprocessable Entity.
//
// Failures carry the HTTP answer the server gives for them: 500 with the reader's message, or
// 422. Routes that answer in their own shape put the message into that shape instead.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/gofmt.h"

namespace api {

struct BodyError {
  int status = 500;
  std::string text;
};

template <class T>
using Parsed = std::expected<T, BodyError>;

// One key of a request record and where its value goes.
struct BodyField {
  enum class Kind {
    kText,          // std::string
    kInt,           // std::int64_t
    kNumber,        // double
    kBool,          // bool
    kOptionalText,  // std::optional<std::string>: absent stays empty
    kObject,        // a nested record described by `nested`
  };
  std::string_view key;
  Kind kind;
  void* target;
  std::vector<BodyField> nested;
};

// Fills the fields from the body. Empty when the body was read.
std::optional<BodyError> DecodeBody(std::string_view contentType, std::string_view body,
                                    const std::vector<BodyField>& fields);

// A route's request record from its body.
template <class R>
Parsed<R> ParseBody(std::string_view contentType, std::string_view body) {
  R r;
  if (auto err = DecodeBody(contentType, body, r.bodyFields())) {
    return std::unexpected(std::move(*err));
  }
  return r;
}

// The images sent with a remote open and a parking rate.
struct ImageRequest {
  std::string LicensePlate;
  std::string Vehicle;
  std::string Face;

  auto goFields() const {
    return std::tuple{base::Field("LicensePlate", LicensePlate), base::Field("Vehicle", Vehicle),
                      base::Field("Face", Face)};
  }
  std::vector<BodyField> bodyFields();
};

// set_state
struct SetGateStateRequest {
  std::string State;
  std::string Reason;
  std::string PlateNumber;
  std::string InDate;
  std::string OutDate;
  std::string MemberName;
  ImageRequest Image;

  auto goFields() const {
    return std::tuple{base::Field("State", State),
                      base::Field("Reason", Reason),
                      base::Field("PlateNumber", PlateNumber),
                      base::Field("InDate", InDate),
                      base::Field("OutDate", OutDate),
                      base::Field("MemberName", MemberName),
                      base::Field("Image", Image)};
  }
  std::vector<BodyField> bodyFields();
};

// set_lpr. The yes/no values are numbers; greater than 0 is yes.
struct SetLprRequest {
  std::string TransactionId;
  std::string PlateNumber;
  std::string LprData;
  double LprDetected = 0;
  double IsMember = 0;
  double IsMembership = 0;

  auto goFields() const {
    return std::tuple{base::Field("TransactionId", TransactionId),
                      base::Field("PlateNumber", PlateNumber),
                      base::Field("LprData", LprData),
                      base::Field("LprDetected", LprDetected),
                      base::Field("IsMember", IsMember),
                      base::Field("IsMembership", IsMembership)};
  }
  std::vector<BodyField> bodyFields();
};

// set_nfc
struct SetNFCRequest {
  std::int64_t Status = 0;
  std::string Raw;
  std::string CardType;
  std::string CardNumber;

  auto goFields() const {
    return std::tuple{base::Field("Status", Status), base::Field("Raw", Raw),
                      base::Field("CardType", CardType), base::Field("CardNumber", CardNumber)};
  }
  std::vector<BodyField> bodyFields();
};

// set_nfc_status
struct UpdateNFCStatusRequest {
  std::int64_t Status = 0;

  auto goFields() const { return std::tuple{base::Field("Status", Status)}; }
  std::vector<BodyField> bodyFields();
};

// set_parking_rate. The amounts arrive as texts (see ParseRateText).
struct SetParkingRateRequest {
  std::string TransactionId;
  std::string ParkingRate;
  std::string AmountFine;
  std::string QrisValue;
  std::string InDate;
  std::string OutDate;
  std::string PlateNumber;
  std::string LprData;
  ImageRequest Image;
  bool GenerateQris = false;

  auto goFields() const {
    return std::tuple{base::Field("TransactionId", TransactionId),
                      base::Field("ParkingRate", ParkingRate),
                      base::Field("AmountFine", AmountFine),
                      base::Field("QrisValue", QrisValue),
                      base::Field("InDate", InDate),
                      base::Field("OutDate", OutDate),
                      base::Field("PlateNumber", PlateNumber),
                      base::Field("LprData", LprData),
                      base::Field("Image", Image),
                      base::Field("GenerateQris", GenerateQris)};
  }
  std::vector<BodyField> bodyFields();
};

// logger
struct GetLogRequest {
  std::string DateSince;
  std::string HourSince;
  std::string DateUntil;
  std::string HourUntil;
  std::string Tag;

  auto goFields() const {
    return std::tuple{base::Field("DateSince", DateSince), base::Field("HourSince", HourSince),
                      base::Field("DateUntil", DateUntil), base::Field("HourUntil", HourUntil),
                      base::Field("Tag", Tag)};
  }
  std::vector<BodyField> bodyFields();
};

// reset_transaction
struct ResetTransactionRequest {
  std::string GateId;

  auto goFields() const { return std::tuple{base::Field("GateId", GateId)}; }
  std::vector<BodyField> bodyFields();
};

// set_lock_state
struct SetLockStateRequest {
  std::string State;

  auto goFields() const { return std::tuple{base::Field("State", State)}; }
  std::vector<BodyField> bodyFields();
};

// ota
struct FirmwareUpdateRequest {
  std::string OtaUrl;

  auto goFields() const { return std::tuple{base::Field("OtaUrl", OtaUrl)}; }
  std::vector<BodyField> bodyFields();
};

// cv_loop_event
struct CVLoopEventRequest {
  std::string LoopStatus;
  std::string LoopType;

  auto goFields() const {
    return std::tuple{base::Field("LoopStatus", LoopStatus), base::Field("LoopType", LoopType)};
  }
  std::vector<BodyField> bodyFields();
};

// cv_loop_state
struct CVLoopStateRequest {
  bool Loop1State = false;
  bool Loop2State = false;

  auto goFields() const {
    return std::tuple{base::Field("Loop1State", Loop1State), base::Field("Loop2State", Loop2State)};
  }
  std::vector<BodyField> bodyFields();
};

// The properties a running gate may be told to change. Every value is a text, numbers and
// booleans included; an absent property is not given. The receiver converts and applies them.
struct GatePropertyUpdate {
  using Value = std::optional<std::string>;

  Value GateId;
  Value BridgeUrl;
  Value MaxOpenedGateDuration;
  Value MaxLifeCycleDuration;
  Value GateLockState;
  Value UiBaseUrl;
  Value WebserverBaseUrl;
  Value CheckLprDelay;
  Value ManlessDelayCheckXendit;
  Value HoGate;
  Value Ip;
  Value VersionUpdateUrl;
  Value VersionService2UpdateUrl;
  Value VersionFeUpdateUrl;
  Value LightMode;
  Value DarkMode;
  Value ShowAds;
  Value AdsWidth;
  Value AdsHeight;
  Value AdsStartDate;
  Value AdsStopDate;
  Value MainEngineBaseUrl;
  Value MainEngineCheckDelay;
  Value OtaFeSchedule;
  Value OtaFeDownload;
  Value PinoutLoop1;
  Value PinoutLoop2;
  Value PinoutLimitUp;
  Value PinoutLimitDown;
  Value PinoutRelay1;
  Value PinoutRelay2;
  Value PinoutRelay3;
  Value PinoutRelay4;
  Value PinoutRelay5;
  Value PinoutEmergency;
  Value PinoutTicket;
  Value QrEndpoint;
  Value QrVid;
  Value QrPid;
  Value PrinterVid;
  Value PrinterPid;
  Value Loop2DebouncingTime;
  Value RelayOpenDuration;
  Value RelayCloseDuration;

  struct Property {
    std::string_view key;
    Value GatePropertyUpdate::*field;
  };
  // Every property with its JSON key, in the order above.
  static const std::array<Property, 44>& Properties();

  std::vector<BodyField> bodyFields();
};

// update-property
struct UpdatePropertyRequest {
  std::string Type;  // read, not used
  std::int64_t LocationId = 0;
  GatePropertyUpdate Data;

  // The request as JSON: "type", "location_id" and the given properties under "data".
  std::string ToJson() const;
  std::vector<BodyField> bodyFields();
};

// check-vehicle-lock
struct VehicleLockCheckRequest {
  bool IsLock = false;

  auto goFields() const { return std::tuple{base::Field("IsLock", IsLock)}; }
  std::vector<BodyField> bodyFields();
};

// intercom/signaling: the caller's SDP offer in standard Base64.
struct IntercomRequest {
  std::string Sdp;

  auto goFields() const { return std::tuple{base::Field("Sdp", Sdp)}; }
  std::vector<BodyField> bodyFields();
};

// An amount text of a parking rate in whole rupiah: read as a decimal floating-point number
// ("12500.9", "1.25e4", also "inf" and hexadecimal "0x1p4") and truncated toward zero. A text
// that is no such number gives 0; beyond the 64-bit range the amount stops at its ends.
std::int64_t ParseRateText(std::string_view text);

}  // namespace api
