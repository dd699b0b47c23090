#include "http/api_log.h"

#include <mutex>

#include "config/global.h"

namespace api {
namespace {

logger::LoggerSync& Make(const char* tag) {
  // Created once and never destroyed: tasks may log until the process ends.
  return *new logger::LoggerSync(tag, false);
}

}  // namespace

logger::LoggerSync& LogUI() {
  static logger::LoggerSync& log = Make("UI");
  return log;
}
logger::LoggerSync& LogClient() {
  static logger::LoggerSync& log = Make("CLIENT");
  return log;
}
logger::LoggerSync& LogServer() {
  static logger::LoggerSync& log = Make("SERVER");
  return log;
}

void InitLogApi() {
  static std::once_flag styled;
  for (auto* log : {&LogUI(), &LogClient(), &LogServer()}) {
    log->SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  }
  // Styles append; a process that starts its controller more than once (tests, the simulator)
  // must not repeat them.
  std::call_once(styled, [] {
    for (auto* log : {&LogUI(), &LogClient(), &LogServer()})
      log->SetDefaultStyle();
  });
}

}  // namespace api
