// The exit gate's record files, both CSV (records/csv.h):
//
// - The failed-transaction file "log_failed_transaction.csv", kept by LogCSVService: the card
//   payment completion appends a gate-out record before it reports the gate-out to the backend
//   and removes it again once the backend confirmed it, so the file holds exactly the card exits
//   the backend has not confirmed. The card has been charged by then, so the file must survive a
//   power cut at any instant: an append is on disk before WriteData returns, and RemoveLastData
//   replaces the file as a whole (new file, flushed, renamed over the old one), never truncating
//   it in place. Companion service 2 reads the same file; the two programs take turns through its
//   CSV state, which is the caller's business.
// - The daily settlement files under "log_deduct/", written by SaveSettlementData: one line per
//   accepted card deduction with the reader's settlement record.
//
// A new file starts with its header line.
//
// Thread-safety: LogCSVService's operations may be called from any task; one mutex serialises
// them. SaveSettlementData takes no lock: its only caller is the card service's single task.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logger/sync.h"

namespace records {

inline constexpr std::string_view kFailedTransactionFile = "log_failed_transaction.csv";
inline constexpr std::string_view kSettlementFolder = "log_deduct/";

// RemoveLastData on a file without records.
inline const base::Error ErrNoRecords{"no records found"};

// One gate-out the backend has not confirmed. Amounts are decimal integers.
struct GateOutData {
  std::string GateId;
  std::string TrxId;
  std::string Settlement;  // the reader's settlement record, hex
  std::string PaymentcardType;
  std::string PaymentcardNumber;
  std::string PlateNumber;
  std::string Date;  // local entry date of the transaction
  std::string Qr;    // cash QR text; empty for card payments
  std::string ParkingRate;
  std::string AmountFine;
  std::string AmountTotal;

  static constexpr std::array<std::string_view, 11> kHeader = {
      "GateID", "TrxID", "Settlement",  "CardType",   "CardNumber", "PlateNumber",
      "Date",   "QR",    "ParkingRate", "AmountFine", "AmountTotal"};
  std::array<std::string, 11> Fields() const;
};

// One accepted card deduction. Amounts are decimal integers.
struct SettlementData {
  std::string TrxId;
  std::string TicketId;  // for card exits, the card number
  std::string Date;      // exit time
  std::string PaymentCardName;
  std::string PaymentCardNumber;
  std::string AmountRate;
  std::string AmountFine;
  std::string AmountTotal;
  std::string Settlement;      // the reader's settlement record, hex
  std::string CodeIdentifier;  // the settlement file's own name

  static constexpr std::array<std::string_view, 10> kHeader = {
      "TrxID",      "TicketId",   "Date",        "CardName",   "CardNumber",
      "AmountRate", "AmountFine", "AmountTotal", "Settlement", "CodeIdentifier"};
  std::array<std::string, 10> Fields() const;
};

class LogCSVService {
 public:
  // `filePath` is the failed-transaction file; outcomes are logged on `log` (the controller's).
  LogCSVService(std::string filePath, logger::LoggerSync& log);
  LogCSVService(const LogCSVService&) = delete;
  LogCSVService& operator=(const LogCSVService&) = delete;

  // SaveData, logging the outcome: "LogCSVService save data error: <error>" or
  // "LogCSVService save data success: " and the eleven fields separated by single spaces.
  base::Error WriteData(const GateOutData& data);

  // Appends `data` as one line (a missing or empty file gets the header first) and flushes it to
  // disk before returning.
  base::Error SaveData(const GateOutData& data);

  // Drops the file's last record, keeping everything before it byte for byte. The file is
  // replaced atomically: a power cut leaves either the old or the new file. A file without
  // records (header only, or empty) is left as it is and gives ErrNoRecords; an unreadable or
  // malformed one gives its error.
  base::Error RemoveLastData();

  // The newest record of transaction `trxId`, if the file holds one. A missing file holds none;
  // an unreadable or malformed one gives its error.
  base::Result<std::optional<GateOutData>> FindData(std::string_view trxId);

  // Drops the newest record of transaction `trxId`, keeping every other byte, the way
  // RemoveLastData replaces the file. ErrNoRecords when the file holds no record of it.
  base::Error RemoveData(std::string_view trxId);

  const std::string& filePath() const { return filePath_; }

 private:
  const std::string filePath_;
  logger::LoggerSync& log_;
  std::mutex mu_;  // serialises the file operations
};

// "2025-01-14:G01.csv": the settlement file of gate `gateId` on the local date of `when`.
std::string SettlementFileName(std::string_view gateId, std::chrono::system_clock::time_point when);

// Appends `data` as one line to `filePath` + `filename`, creating the folder (0755) and the file
// with its header when missing, and flushes it to disk. Logs "save csv file:" followed by the ten
// fields joined with "," on `log` once the file is open. Returns the open or write error.
base::Error SaveSettlementData(const std::string& filePath, const std::string& filename,
                               const SettlementData& data, logger::LoggerSync& log);

}  // namespace records
