/*
 * Drives a remote display service over HTTP. Standby, Wait, Payment, GateIn, GateOut and Alert
 * each fill a Screen and pass it to show. show checks the monitor getter, records the kind and its
 * values under mu_, builds a JSON body with the ad settings, and posts it to baseUrl_ plus the
 * kind's path. The setters change the URL, ads, version and mode getter under the same mutex.
 * RefreshCurrentUI replays the recorded screen, and Indicator and RestartUIService post directly.
 * Getters supplied by callers are always invoked with mu_ released.
 */
#include "display/ui.h"

#include <utility>

#include "base/gofmt.h"
#include "http/api_log.h"
#include "http/form.h"

namespace api {
namespace {

// Placeholders of the gate screens: the display lays out a missing value as "..." and keeps the
// plate box its usual width with six spaces.
constexpr const char* kMissing = "...";
constexpr const char* kNoPlate = "      ";

// Used only for GateIn and GateOut fields. Payment, Wait and Alert send empty values as they are.
std::string OrMissing(const std::string& v) {
  return v.empty() ? kMissing : v;
}

// The log texts of one screen kind.
struct ScreenTexts {
  // Appended to baseUrl_ by post.
  const char* path;
  const char* skip;      // monitor disabled
  const char* request;   // before anything is sent
  const char* bodyLine;  // followed by the body, on failures
  const char* marshalLine;
  const char* success;  // Wait and Alert append the message
};

// Row i serves the State whose value is i, so the rows must keep the order Standby, Wait, Payment,
// GateIn, GateOut, Alert. A value outside 0..5 would index past the table.
const ScreenTexts& TextsOf(State kind) {
  static const ScreenTexts kTexts[] = {
      {"/standby", "Monitor is disabled. skip standby request", "Standby request",
       "Standby request body: ", "Failed to marshal JSON: ", "Set Standby"},
      {"/wait", "Monitor is disabled. skip wait request", "Wait request",
       "Wait request body: ", "Wait failed marshal JSON: ", "Wait success with message: "},
      {"/payment", "Monitor is disabled. skip payment request", "Payment request",
       "Payment request body: ", "Payment failed marshal JSON: ", "UI payment success"},
      {"/gate_in", "Monitor is disabled. skip gate in request", "Gate In request",
       "GateIn request body: ", "GateIn failed marshal JSON: ", "Gate In success"},
      {"/gate_out", "Monitor is disabled. skip gate out request", "Gate Out request",
       "GateOut request body: ", "GateOut failed marshal JSON: ", "Gate Out success"},
      {"/alert", "Monitor is disabled. skip alert request", "Alert request",
       "Alert request body: ", "Alert failed marshal JSON: ", "Alert success with message: "},
  };
  return kTexts[static_cast<int>(kind)];
}

// A log line holds one line: the message's line breaks are written as "|".
std::string OneLine(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    // A CR directly before an LF is dropped, so "a\r\nb" becomes "a|b". A lone CR is kept.
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    out += message[i] == '\n' ? '|' : message[i];
  }
  return out;
}

// The display form of a backend time; empty when the text is not a time.
std::string DisplayTime(const std::string& t) {
  // An empty or unparsable time gives an empty string, which GateIn and GateOut then show as
  // "...".
  auto shown = FormatDateToMonthName(t);
  return shown ? *shown : std::string();
}

}  // namespace

// An empty monitorStateGetter counts as enabled in show, Indicator and RestartUIService.
ApiUI::ApiUI(std::string baseUrl, std::vector<std::string> adsSource, std::string version,
             std::function<bool()> monitorStateGetter, std::chrono::milliseconds requestLimit)
    : baseUrl_(std::move(baseUrl)),
      monitorStateGetter_(std::move(monitorStateGetter)),
      adsSource_(std::move(adsSource)),
      version_(std::move(version)),
      client_(requestLimit) {}

base::Error ApiUI::Standby() {
  return show(State::Standby, {}, false);
}

base::Error ApiUI::Wait(const std::string& message, const std::string& customCode) {
  Screen s;
  s.message = message;
  s.customCode = customCode;
  return show(State::Wait, std::move(s), false);
}

base::Error ApiUI::Payment(const std::string& message, const std::string& lp,
                           const std::string& timeIn, const std::string& timeOut,
                           const std::string& duration, const std::string& price,
                           const std::string& fine, const std::string& qris,
                           const std::string& qrisMessage, const std::string& totalPrice) {
  Screen s;
  s.message = message;
  s.lp = lp;
  s.timeIn = timeIn;
  s.timeOut = timeOut;
  s.duration = duration;
  s.price = price;
  s.fine = fine;
  s.qris = qris;
  s.qrisMessage = qrisMessage;
  s.totalPrice = totalPrice;
  return show(State::Payment, std::move(s), true);
}

base::Error ApiUI::ShowQRIS(const std::string& message, const std::string& lp,
                            const std::string& timeIn, const std::string& timeOut,
                            const std::string& duration, const std::string& price,
                            const std::string& fine, const std::string& qris,
                            const std::string& qrisMessage, const std::string& totalPrice) {
  // Nothing is sent unless the current state is Payment. In that case the QRIS data is refused
  // with an error rather than being stored.
  if (GetState() != State::Payment) {
    LogUI().Error(
        "Show QRIS failed, can not show QRIS now, QRIS will be shown the next payment ui");
    return base::Error("can not show QRIS now, QRIS will be shown the next payment ui");
  }
  return Payment(message, lp, timeIn, timeOut, duration, price, fine, qris, qrisMessage,
                 totalPrice);
}

base::Error ApiUI::GateIn(const std::string& message, const std::string& memberName,
                          const std::string& lp, const std::string& timeIn, const std::string& img1,
                          const std::string& img2, const std::string& img3) {
  Screen s;
  s.message = message;
  s.memberName = memberName;
  s.lp = lp;
  s.timeIn = timeIn;
  s.img1 = img1;
  s.img2 = img2;
  s.img3 = img3;
  return show(State::GateIn, std::move(s), true);
}

base::Error ApiUI::GateOut(const std::string& message, const std::string& memberName,
                           const std::string& cardBalance, const std::string& lp,
                           const std::string& timeIn, const std::string& timeOut,
                           const std::string& price, const std::string& totalPrice,
                           const std::string& duration, const std::string& img1,
                           const std::string& img2, const std::string& img3) {
  Screen s;
  s.message = message;
  s.memberName = memberName;
  s.cardBalance = cardBalance;
  s.lp = lp;
  s.timeIn = timeIn;
  s.timeOut = timeOut;
  s.price = price;
  s.totalPrice = totalPrice;
  s.duration = duration;
  s.img1 = img1;
  s.img2 = img2;
  s.img3 = img3;
  return show(State::GateOut, std::move(s), true);
}

base::Error ApiUI::Alert(const std::string& message, const std::string& customCode,
                         const std::string& iconUrl) {
  Screen s;
  s.message = message;
  s.customCode = customCode;
  s.iconUrl = iconUrl;
  return show(State::Alert, std::move(s), false);
}

// formatTimes is true only for Payment, GateIn and GateOut. The times are converted once here,
// before they are stored in last_.
base::Error ApiUI::show(State kind, Screen s, bool formatTimes) {
  auto& log = LogUI();
  const ScreenTexts& texts = TextsOf(kind);
  // A skipped screen returns no error and leaves state_ and last_ untouched, so a later
  // RefreshCurrentUI repaints the previous screen.
  if (monitorStateGetter_ && !monitorStateGetter_()) {
    log.Info(texts.skip);
    return base::Error();
  }
  log.Info(texts.request);

  if (formatTimes) {
    s.timeIn = DisplayTime(s.timeIn);
    s.timeOut = DisplayTime(s.timeOut);
  }

  nlohmann::json body;
  std::function<std::string()> modeGetter;
  std::string url;
  {
    std::lock_guard lock(mu_);
    // The kind is recorded before the post, so state_ changes even when sending fails.
    state_ = kind;
    // Each kind keeps only its own values; the others stay for a later repaint of their kind.
    switch (kind) {
      case State::Standby:
        break;
      case State::Wait:
        last_.message = s.message;
        last_.customCode = s.customCode;
        break;
      case State::Payment:
        last_.message = s.message;
        last_.lp = s.lp;
        last_.timeIn = s.timeIn;
        last_.timeOut = s.timeOut;
        last_.duration = s.duration;
        last_.price = s.price;
        last_.fine = s.fine;
        last_.qris = s.qris;
        last_.qrisMessage = s.qrisMessage;
        last_.totalPrice = s.totalPrice;
        break;
      case State::GateIn:
        last_.message = s.message;
        last_.memberName = s.memberName;
        last_.lp = s.lp;
        last_.timeIn = s.timeIn;
        last_.img1 = s.img1;
        last_.img2 = s.img2;
        last_.img3 = s.img3;
        break;
      case State::GateOut:
        last_.message = s.message;
        last_.memberName = s.memberName;
        last_.cardBalance = s.cardBalance;
        last_.lp = s.lp;
        last_.timeIn = s.timeIn;
        last_.timeOut = s.timeOut;
        last_.price = s.price;
        last_.totalPrice = s.totalPrice;
        last_.duration = s.duration;
        last_.img1 = s.img1;
        last_.img2 = s.img2;
        last_.img3 = s.img3;
        break;
      case State::Alert:
        last_.message = s.message;
        last_.customCode = s.customCode;
        last_.iconUrl = s.iconUrl;
        break;
    }
    // The body is built under the lock because bodyLocked reads the ad fields. The mode getter and
    // URL are copied out for use after release.
    body = bodyLocked(kind, s);
    modeGetter = modeGetter_;
    url = baseUrl_;
  }
  // The getter is called outside the lock: it belongs to another object.
  body["mode"] = modeGetter ? modeGetter() : std::string("light");

  std::string text;
  try {
    // Bytes that are not UTF-8 (a garbled plate) are shown as U+FFFD rather than losing the
    // whole screen.
    text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    // dump failed, so text is still empty here and the body line logs only its prefix.
    log.Info(texts.bodyLine, text);
    const base::Error err(e.what());
    log.Error(texts.marshalLine, err.text());
    return err;
  }

  const Sent sent = post(texts.path, text, "application/json");
  // Both failure kinds log the body before the error and return it to the caller. kNone means the
  // exchange completed.
  switch (sent.failure) {
    case Sent::kCreate:
      log.Info(texts.bodyLine, text);
      log.Error("Failed to create request: ", sent.err.text());
      return sent.err;
    case Sent::kSend:
      log.Info(texts.bodyLine, text);
      log.Error("Failed to send request: ", sent.err.text());
      return sent.err;
    case Sent::kNone:
      break;
  }
  // Only Wait and Alert append the message, flattened to one line by OneLine.
  if (kind == State::Wait || kind == State::Alert) {
    log.Info(texts.success, OneLine(s.message));
  } else {
    log.Info(texts.success);
  }
  return base::Error();
}

// The caller must hold mu_, since the ad fields are read here. Every kind, including Standby,
// carries the four ads_ keys.
nlohmann::json ApiUI::bodyLocked(State kind, const Screen& s) const {
  nlohmann::json body = nlohmann::json::object();
  switch (kind) {
    case State::Standby:
      break;
    case State::Wait:
      body["message"] = s.message;
      body["custom_code"] = s.customCode;
      break;
    case State::Payment:
      body["message"] = s.message;
      body["license_plate"] = s.lp;
      body["time_in"] = s.timeIn;
      body["time_out"] = s.timeOut;
      body["duration"] = s.duration;
      body["price"] = s.price;
      body["fine"] = s.fine;
      body["qris"] = s.qris;
      body["qris_message"] = s.qrisMessage;
      body["total_price"] = s.totalPrice;
      break;
    case State::GateIn:
      body["message"] = OrMissing(s.message);
      body["member_name"] = s.memberName;
      // An empty plate becomes six spaces rather than "...".
      body["license_plate"] = s.lp.empty() ? kNoPlate : s.lp;
      body["time_in"] = OrMissing(s.timeIn);
      body["image_1"] = OrMissing(s.img1);
      body["image_2"] = OrMissing(s.img2);
      body["image_3"] = OrMissing(s.img3);
      break;
    case State::GateOut:
      body["message"] = OrMissing(s.message);
      body["member_name"] = s.memberName;
      body["prepaid_balance"] = s.cardBalance;
      body["license_plate"] = s.lp.empty() ? kNoPlate : s.lp;
      body["time_in"] = OrMissing(s.timeIn);
      body["time_out"] = OrMissing(s.timeOut);
      body["price"] = OrMissing(s.price);
      body["total_price"] = OrMissing(s.totalPrice);
      body["image_1"] = OrMissing(s.img1);
      body["image_2"] = OrMissing(s.img2);
      body["image_3"] = OrMissing(s.img3);
      body["duration"] = OrMissing(s.duration);
      break;
    case State::Alert:
      body["message"] = s.message;
      body["custom_code"] = s.customCode;
      body["icon_url"] = s.iconUrl;
      break;
  }
  // Outside the timed window, or with no sources, this is the one-element list holding
  // defaultAds_.
  body["ads_source"] = currentAdsLocked(
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
  body["ads_status"] = adsStatus_;
  body["ads_width"] = adsWidth_;
  body["ads_height"] = adsHeight_;
  return body;
}

// The URL is copied under the lock. The request itself is made without holding mu_, so setters are
// not blocked during the exchange.
ApiUI::Sent ApiUI::post(const std::string& path, std::string body,
                        const std::string& contentType) const {
  Sent sent;
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = baseUrl_ + path;
  }
  // A URL with control characters cannot be a request line.
  for (unsigned char c : url) {
    // For example, a base URL ending in a newline fails here as kCreate, and no request is made.
    if (c < 0x20 || c == 0x7F) {
      sent.failure = Sent::kCreate;
      sent.err = base::Error(base::Sprintf("parse %q: invalid control character in URL", url));
      return sent;
    }
  }
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.emplace_back("Content-Type", contentType);
  // The service's answer says nothing the gate acts on; only a failed exchange counts.
  if (auto response = client_.Do(request); !response) {
    sent.failure = Sent::kSend;
    sent.err = response.error();
  }
  return sent;
}

// Unlike the screen methods, this logs nothing, neither when the monitor is disabled nor on
// failure. Only the post's error is returned.
base::Error ApiUI::Indicator(bool loop1, bool loop2, bool limitTop, bool limitBottom, bool network,
                             bool paymentReader, bool qrReader, bool printer, bool button1,
                             bool button2) {
  if (monitorStateGetter_ && !monitorStateGetter_()) return base::Error();
  // Each flag is sent as the form text "true" or "false".
  auto text = [](bool v) { return std::string(v ? "true" : "false"); };
  Form form;
  form.Add("loop_1", text(loop1))
      .Add("loop_2", text(loop2))
      .Add("limit_top", text(limitTop))
      .Add("limit_bottom", text(limitBottom))
      .Add("network", text(network))
      .Add("payment_reader", text(paymentReader))
      .Add("qr_reader", text(qrReader))
      .Add("printer", text(printer))
      .Add("button_1", text(button1))
      .Add("button_2", text(button2))
      .Add("version", [this] {
        // The immediately invoked lambda reads version_ under mu_ and releases the lock before
        // post takes it again.
        std::lock_guard lock(mu_);
        return version_;
      }());
  return post("/indicator", form.Encode(), "application/x-www-form-urlencoded").err;
}

base::Error ApiUI::RestartUIService() {
  auto& log = LogUI();
  if (monitorStateGetter_ && !monitorStateGetter_()) {
    log.Info("Monitor is disabled. skip restart ui service request");
    return base::Error();
  }
  log.Info("Restart UI service");
  // The request carries an empty body with a JSON content type. Success is judged by sent.err
  // alone.
  const Sent sent = post("/restart-service", "", "application/json");
  if (sent.err) {
    log.Error("Restart UI service failed: ", sent.err.text());
    return sent.err;
  }
  log.Info("Restart UI service success");
  return base::Error();
}

// Repaints whatever kind was last recorded, including one set through SetState. The result is
// discarded.
void ApiUI::RefreshCurrentUI() {
  State kind;
  Screen s;
  {
    std::lock_guard lock(mu_);
    kind = state_;
    // last_ mixes the values of several kinds; bodyLocked picks out only the fields of kind.
    s = last_;
  }
  // The stored times are already in display form; formatting them again would blank them.
  (void)show(kind, std::move(s), false);
}

void ApiUI::SetBaseUrl(std::string url) {
  std::lock_guard lock(mu_);
  baseUrl_ = std::move(url);
}

void ApiUI::SetDefaultAds(std::string url) {
  std::lock_guard lock(mu_);
  defaultAds_ = std::move(url);
}

void ApiUI::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

void ApiUI::SetModeGetter(std::function<std::string()> getter) {
  std::lock_guard lock(mu_);
  modeGetter_ = std::move(getter);
}

void ApiUI::SetAdsSource(std::vector<std::string> urls) {
  std::lock_guard lock(mu_);
  adsSource_ = std::move(urls);
}

// The given list replaces adsSource_. It is shown only while now lies within start..end, both ends
// inclusive.
void ApiUI::SetTimedAds(std::vector<std::string> urls, Time start, Time end) {
  std::lock_guard lock(mu_);
  adsSource_ = std::move(urls);
  startTimeAds_ = start;
  endTimeAds_ = end;
}

void ApiUI::SetAdsConfig(bool status, int width, int height) {
  std::lock_guard lock(mu_);
  adsStatus_ = status;
  adsWidth_ = width;
  adsHeight_ = height;
}

// Changes only the kind, not last_. A refresh then paints that kind from the values last stored
// for it.
void ApiUI::SetState(State state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

State ApiUI::GetState() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<std::string> ApiUI::GetCurrentAds() const {
  // The time is read before the lock is taken.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::lock_guard lock(mu_);
  return currentAdsLocked(now);
}

std::vector<std::string> ApiUI::currentAdsLocked(Time now) const {
  // Example: with now one millisecond past endTimeAds_, the result is {defaultAds_} whatever
  // adsSource_ holds.
  if (now < startTimeAds_ || now > endTimeAds_ || adsSource_.empty()) return {defaultAds_};
  return adsSource_;
}

std::string ApiUI::getCurrentMode() const {
  std::function<std::string()> getter;
  {
    std::lock_guard lock(mu_);
    getter = modeGetter_;
  }
  // Same "light" fallback as show. The getter runs after mu_ is released.
  return getter ? getter() : std::string("light");
}

}  // namespace api
