// The client of the customer display: a separate front-end service on the same board that renders
// whole screens. Each screen operation sends one screen as a JSON POST to the service and
// remembers it, so that a change of light/dark mode or of settings can repaint it
// (RefreshCurrentUI). Every screen carries the advertisement settings and the display mode.
//
// When the location has no monitor, every operation is skipped and reports success.
//
// Thread-safety: one object is shared by every handler task. The screen kind, the stored screen
// values, the mode getter, the advertisement settings, the base URL and the version text are
// guarded by `mu_`; requests are sent outside it, so screens from different tasks reach the
// display in the order their requests complete. Every request is bounded by the time limit given
// at construction: the display service runs on the board, and one that accepts a connection and
// never answers must not hold a vehicle's flow.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backend/time_text.h"
#include "base/error.h"
#include "http/http.h"

namespace api {

// The kind of the last screen sent.
enum class State : int { Standby = 0, Wait = 1, Payment = 2, GateIn = 3, GateOut = 4, Alert = 5 };

class ApiUI {
 public:
  // NewApiUI. `monitorStateGetter` tells whether a monitor is fitted (none given: always);
  // `requestLimit` bounds each whole request (zero or less: no limit).
  ApiUI(std::string baseUrl, std::vector<std::string> adsSource, std::string version,
        std::function<bool()> monitorStateGetter, std::chrono::milliseconds requestLimit);
  ApiUI(const ApiUI&) = delete;
  ApiUI& operator=(const ApiUI&) = delete;

  // Screens. Each returns the failure to build or send the request; a skipped screen (no
  // monitor) and a screen the service rejected count as success.
  base::Error Standby();
  base::Error Wait(const std::string& message, const std::string& customCode);
  base::Error Payment(const std::string& message, const std::string& lp, const std::string& timeIn,
                      const std::string& timeOut, const std::string& duration,
                      const std::string& price, const std::string& fine, const std::string& qris,
                      const std::string& qrisMessage, const std::string& totalPrice);
  // The payment screen again with the QRIS payload filled; fails unless the last screen was a
  // payment screen.
  base::Error ShowQRIS(const std::string& message, const std::string& lp, const std::string& timeIn,
                       const std::string& timeOut, const std::string& duration,
                       const std::string& price, const std::string& fine, const std::string& qris,
                       const std::string& qrisMessage, const std::string& totalPrice);
  base::Error GateIn(const std::string& message, const std::string& memberName,
                     const std::string& lp, const std::string& timeIn, const std::string& img1,
                     const std::string& img2, const std::string& img3);
  base::Error GateOut(const std::string& message, const std::string& memberName,
                      const std::string& cardBalance, const std::string& lp,
                      const std::string& timeIn, const std::string& timeOut,
                      const std::string& price, const std::string& totalPrice,
                      const std::string& duration, const std::string& img1, const std::string& img2,
                      const std::string& img3);
  base::Error Alert(const std::string& message, const std::string& customCode,
                    const std::string& iconUrl);

  // The device indicator (form body); leaves the screen kind as it is and logs nothing.
  base::Error Indicator(bool loop1, bool loop2, bool limitTop, bool limitBottom, bool network,
                        bool paymentReader, bool qrReader, bool printer, bool button1,
                        bool button2);
  base::Error RestartUIService();
  // Repeats the last screen with its stored values (times as they were shown).
  void RefreshCurrentUI();

  // Aborts every request in flight and every later one (the controller is going away).
  void Cancel() { client_.Cancel(); }

  void SetBaseUrl(std::string url);
  void SetDefaultAds(std::string url);
  void SetVersion(std::string version);
  void SetModeGetter(std::function<std::string()> getter);
  void SetAdsSource(std::vector<std::string> urls);
  // The timed advertisements and the window (UTC) in which they are shown.
  void SetTimedAds(std::vector<std::string> urls, Time start, Time end);
  void SetAdsConfig(bool status, int width, int height);
  void SetState(State state);
  State GetState() const;
  // The advertisements of the next screen: the timed list inside its window, otherwise only the
  // default advertisement.
  std::vector<std::string> GetCurrentAds() const;
  // "light" or "dark"; "light" until a mode getter is set.
  std::string getCurrentMode() const;

 private:
  // The values a screen shows, stored for repainting.
  struct Screen {
    std::string message, customCode, lp, timeIn, timeOut, duration, price, fine, qris, qrisMessage,
        totalPrice, memberName, img1, img2, img3, iconUrl, cardBalance;
  };

  // Skips (no monitor), logs the request line, stores the screen and its kind, and sends it.
  // `formatTimes`: the given times are backend texts still to be put in display form.
  base::Error show(State kind, Screen screen, bool formatTimes);
  // The screen's JSON body with the common keys; caller holds mu_.
  nlohmann::json bodyLocked(State kind, const Screen& s) const;
  std::vector<std::string> currentAdsLocked(Time now) const;
  // POSTs `body` to the service. An empty error is success.
  struct Sent {
    enum Failure { kNone, kCreate, kSend } failure = kNone;
    base::Error err;
  };
  Sent post(const std::string& path, std::string body, const std::string& contentType) const;

  mutable std::mutex mu_;
  std::string baseUrl_;
  State state_ = State::Standby;
  std::function<std::string()> modeGetter_;
  std::function<bool()> monitorStateGetter_;  // fixed at construction
  std::vector<std::string> adsSource_;
  std::string defaultAds_;
  Time startTimeAds_ = ZeroTime();
  Time endTimeAds_ = ZeroTime();
  bool adsStatus_ = false;
  int adsWidth_ = 0;
  int adsHeight_ = 0;
  Screen last_;
  std::string version_;

  HttpClient client_;
};

}  // namespace api
