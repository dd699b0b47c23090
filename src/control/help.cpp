// Help requests the gate raises itself: who is named in them and how their outcome is logged.
#include <string>
#include <string_view>

#include "backend/client.h"
#include "base/gofmt.h"
#include "control/controller.h"

namespace control {

// Copies the plate, ticket and transaction id while the transaction lock is held, so a help
// request names one consistent vehicle even while another thread updates the transaction.
Controller::HelpSubject Controller::currentHelpSubject() {
  transaction.Lock();
  HelpSubject s{transaction.LicensePlate, transaction.TicketId, transaction.TransactionId};
  transaction.Unlock();
  return s;
}

// Only GateID, Name and LocationName are copied out of the gate config. The title and message are
// format templates that receive the gate name and then the location; an empty template is sent
// empty rather than formatted. An empty date is replaced by the current time text. The result is
// the error from AskHelp.
base::Error Controller::sendHelp(const std::string& type, std::string_view title,
                                 std::string_view message, const HelpSubject& subject,
                                 std::string date) {
  const config::Gate g = gate.Read([](const config::Gate& v) {
    config::Gate part;
    part.GateID = v.GateID;
    part.Name = v.Name;
    part.LocationName = v.LocationName;
    return part;
  });
  const std::string t = title.empty() ? "" : base::Sprintf(title, g.Name, g.LocationName);
  const std::string m = message.empty() ? "" : base::Sprintf(message, g.Name, g.LocationName);
  return apiClient->AskHelp(g.GateID, type, t, m, subject.lpr, subject.ticketId, subject.trxId,
                            date.empty() ? api::GetTimeStr() : date);
}

bool Controller::askHelpForDevice(const std::string& type, std::string_view title,
                                  const HelpSubject& subject) {
  // A set error means the request failed, so this returns false; it returns true only when the
  // backend took the request.
  if (sendHelp(type, title, "Segera lakukan pengecekan pada %s %s", subject)) {
    log.Errorf("Help sent. ask type: %s", type);
    return false;
  }
  log.Infof("Help sent. ask type: %s success", type);
  return true;
}

// Logs only the outcome of a request already sent: the failed line on error, the success line
// otherwise.
void Controller::logHelpSent(const std::string& type, const base::Error& err) {
  if (err) {
    log.Errorf("Help sent. ask type: %s status: %s", type, "failed");
  } else {
    log.Infof("Help sent. ask type: %s status: %s", type, "success");
  }
}

}  // namespace control
