// The configuration file and the gate's parameter records.
//
// config.yaml names the backend, the credentials and the gate this board drives; everything else
// is fetched from the backend at start-up into Gate and Pinout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/synchronized.h"
#include "logger/sync.h"

namespace config {

struct Config {
  std::string BaseUrl;   // base_url
  std::string UserName;  // user_name
  std::string Password;  // password; never logged
  int Timeout = 0;       // timeout, seconds
  int RenewRate = 0;     // renew_rate, seconds
  int Location = 0;      // location
  std::string Gate;      // gate

  // Writes the record as YAML to `path`, replacing the file. A file that has to be created is
  // readable and writable by its owner only (it holds the password).
  base::Error UpdateConfig(const std::string& path) const;
};

// Reads a configuration file. The format is chosen by the last four characters of the name
// ("yaml" or "json"; anything else is read but not parsed). Never fails: reading and parsing
// errors are logged and give a record with empty fields.
Config NewConfig(const std::string& fileName);
// The same, with the reading or parsing error (already logged) instead of an empty record: for
// callers that write the record back, which must never replace a file they could not read.
base::Result<Config> ReadConfig(const std::string& fileName);

// The parsers behind NewConfig, for content already read: YAML keys as in the file, JSON keys
// as the field names regardless of letter case. Errors describe what did not fit.
base::Result<Config> ParseYamlConfig(const std::string& content);
base::Result<Config> ParseJsonConfig(const std::string& content);

// The gate parameter record.
struct Gate {
  std::string GateID;
  std::string Name;
  std::string Type;  // "in" or "out"
  std::string VehicleType;
  int HasGateResponse = 0;
  int LocationID = 0;
  std::string LocationName;
  std::string BridgeBaseUrl;
  int MaxOpenedGateDuration = 0;  // seconds
  int MaxLifeCycleDuration = 0;   // seconds
  std::string GateLockState;      // "lock" or "unlock"
  std::string UiBaseUrl;
  std::string WebserverBaseUrl;
  int CheckLprDelay = 0;            // milliseconds
  int ManlessDelayCheckXendit = 0;  // seconds
  bool HO = false;
  bool STIDisable = false;
  std::string BaseUrl;  // the gate's own address, logged only
  std::string VersioUpdateUrl;
  std::string VersionService2UpdateUrl;
  std::string DarkModeTime;  // "hh:mm:ss - hh:mm:ss"
  bool ShowAds = false;
  int AdsWidth = 0;
  int AdsHeight = 0;
  std::string AdsStartDate;  // DD-MM-YYYY hh:mm:ss
  std::string AdsStopDate;
  std::string MainEngineBaseUrl;
  int MainEngineCheckDelay = 0;  // minutes
  std::string DefaultAdsUrl;
  std::vector<std::string> TimedAdsUrl;
  int RestartFeDelay = 0;  // seconds
  std::string VersionFEUpdateURL;
  int OTAFEDownload = 0;  // minutes
  std::string OTAFESchedule;
  int SampleRate = 0;  // Hz
  int FrameSize = 0;   // samples
  int ChannelsIntercom = 0;
  int OpusWriteDuration = 0;  // milliseconds
  float InputGain = 0;
  float OutputGain = 0;
};

// Pins and device settings. Pin numbers are the processor's GPIO numbers.
struct Pinout {
  int Loop1 = 0;
  int Loop2 = 0;
  int LimitUp = 0;
  int LimitDown = 0;
  int Relay1 = 0;  // open
  int Relay2 = 0;  // close
  int Relay3 = 0;
  int Relay4 = 0;  // status light
  int Relay5 = 0;
  int Emergency = 0;
  int Ticket = 0;
  int QREndpoint = 0;
  int QRVID = 0;
  int QRPID = 0;
  int PrinterVID = 0;
  int PrinterPID = 0;
  std::string STIKey;  // card reader key; a secret, never logged
  std::string STIPort;
  int Loop2DebouncingTime = 0;  // ms
  int RelayOpenDuration = 0;    // ms
  int RelayCloseDuration = 0;   // ms
};

// The records as the controller holds them: filled at start-up, rewritten field by field by the
// property update while handlers read them, so every access goes through the holder's lock.
using GateRecord = base::Synchronized<Gate>;
using PinoutRecord = base::Synchronized<Pinout>;

// The package logger, "CONFIG", console only.
logger::LoggerSync& Log();

}  // namespace config
