// The api package's loggers: "UI" (display client), "CLIENT" (backend and main-engine clients)
// and "SERVER" (local HTTP API).
#pragma once

#include "logger/sync.h"

namespace api {

logger::LoggerSync& LogUI();
logger::LoggerSync& LogClient();
logger::LoggerSync& LogServer();

// Turns on file output of the three loggers (today's file of the process-wide log folder and
// gate id) and gives them the default styles. Start-up calls it before creating any client.
void InitLogApi();

}  // namespace api
