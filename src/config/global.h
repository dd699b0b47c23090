// Process-wide values, set once by the entry point before any logger turns on file output.
#pragma once

#include <string>

namespace config::global {

inline std::string GlobalGateID;                    // the configuration's gate id
inline std::string GlobalLogPath = "./log_files";   // every file-writing logger
inline std::string GlobalSTILogPath = "./log_STI";  // the card reader's own log

}  // namespace config::global
