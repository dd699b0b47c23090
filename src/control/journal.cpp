// The program's journal for the remote log route.
#include <string>
#include <string_view>

#include "base/gofmt.h"
#include "control/controller.h"

namespace control {

base::Result<std::string> Controller::serverGetLogHandler(const std::string& dateSince,
                                                          const std::string& hourSince,
                                                          const std::string& dateUntil,
                                                          const std::string& hourUntil,
                                                          const std::string& tag) {
  std::string since = dateSince + " " + hourSince;
  std::string until = dateUntil + " " + hourUntil;
  const std::string t = tag.empty() || tag == " " ? "all" : tag;
  if (t != "all") {
    since = "\"" + since + "\"";
    until = "\"" + until + "\"";
  }
  return GrepJournalCtl("manless.service", since, until, t);
}

base::Result<std::string> Controller::GrepJournalCtl(const std::string& serviceName,
                                                     const std::string& since,
                                                     const std::string& until,
                                                     const std::string& tag) {
  log.Info(serviceName + " | " + since + " | " + until + " | " + tag);
  // The times may come wrapped in double quotes, as a shell command line would carry them;
  // journalctl is started without a shell, so the quotes are taken off here.
  auto unquote = [](std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
  };
  // The gate runs as a system service (packaging/manless.service), so its lines are in the
  // system journal; the service user reads it through its journal group.
  const std::vector<std::string> args = {"-u",           serviceName, "--since",
                                         unquote(since), "--until",   unquote(until)};
  const base::CommandResult r = platform.execCommand->Run("journalctl", args);
  if (r.err) {
    std::string command = "journalctl";
    for (const auto& a : args)
      command += " " + a;
    log.Errorf("Error Execute command: %v", command);
    return std::unexpected(r.err);
  }
  if (tag == "all") return r.output;
  std::string lines;
  std::string_view rest = r.output;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line =
        rest.substr(0, eol == std::string_view::npos ? rest.size() : eol + 1);
    rest.remove_prefix(line.size());
    if (line.find("CONTROL") != std::string_view::npos) lines += line;
  }
  return lines;
}

}  // namespace control
