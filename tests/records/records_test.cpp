/*
 * Checks the records library against the files it keeps: the CSV writer and reader, the
 * failed-transaction log kept by LogCSVService, and the daily settlement files. The RecordsTest
 * fixture gives each test a TempDir and reads back what the CONTROL logger wrote, so tests compare
 * both file bytes and log lines. Durability is checked through the file_faults hooks: fsync lists
 * flushed paths, and rename lets a forked child die just before the rename.
 */
#include "records/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "records/csv.h"
#include "records/file_faults.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

const std::string kFile(records::kFailedTransactionFile);
const std::string kHeader =
    "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,"
    "AmountTotal\n";
const std::string kSettlementHeader =
    "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,"
    "CodeIdentifier\n";

// Every exit record differs only in its transaction id; ExitLine must stay field-for-field equal
// to it, the empty Qr giving the two adjacent commas after the date.
records::GateOutData Exit(std::string trxId) {
  return {.GateId = "G01",
          .TrxId = std::move(trxId),
          .Settlement = "A1B2C3D4",
          .PaymentcardType = "Mandiri e-Money",
          .PaymentcardNumber = "6032984012345678",
          .PlateNumber = "B 1234 XYZ",
          .Date = "2025-01-14 07:30:00",
          .Qr = "",
          .ParkingRate = "5000",
          .AmountFine = "0",
          .AmountTotal = "5000"};
}
std::string ExitLine(const std::string& trxId) {
  return "G01," + trxId +
         ",A1B2C3D4,Mandiri e-Money,6032984012345678,B 1234 XYZ,2025-01-14 07:30:00,,5000,0,"
         "5000\n";
}

// CodeIdentifier carries the settlement file name, so each expected settlement line ends with the
// day's file name.
records::SettlementData Deduction(std::string trxId, std::string file) {
  return {.TrxId = std::move(trxId),
          .TicketId = "6032984012345678",
          .Date = "2025-01-14 09:15:02.5",
          .PaymentCardName = "Mandiri e-Money",
          .PaymentCardNumber = "6032984012345678",
          .AmountRate = "5000",
          .AmountFine = "2000",
          .AmountTotal = "7000",
          .Settlement = "00FF10",
          .CodeIdentifier = std::move(file)};
}

// Builds the instant from calendar fields with no time zone applied, e.g. Utc(2025, 1, 14, 17, 0,
// 0) is 17:00 UTC, which the local-date row turns into the next day.
std::chrono::system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// Members are built in declaration order and the constructor body runs after all of them, so file
// logging for G1 under log_files is switched on once the capture members exist; Messages returns
// what the CONTROL logger wrote.
class RecordsTest : public ::testing::Test {
 protected:
  RecordsTest() { log.SetWriteFilesEnable("log_files", "G1"); }

  std::vector<std::string> Messages() const { return logFile.Messages("CONTROL"); }

  TempDir dir;
  testing_support::ConsoleCapture console;
  testing_support::LogFile logFile{"G1"};
  logger::LoggerSync log{"CONTROL", false};
};

// A field is quoted when it holds a comma, quote, CR or LF, when it begins with a blank (including
// the multi-byte ones in that row), or when it is the record's only field and empty, since an
// empty line would be skipped as blank; trailing or inner spaces stay bare.
TEST(CsvTest, FieldsAreQuotedOnlyWhenNeededAndReadBackExactly) {
  struct Row {
    const char* name;
    std::vector<std::string> fields;
    std::string line;
  };
  const Row rows[] = {
      {"plain", {"G01", "B 1234 XYZ", "5000"}, "G01,B 1234 XYZ,5000\n"},
      {"comma", {"a,b", "c"}, "\"a,b\",c\n"},
      {"quotes", {"say \"hi\"", "\""}, "\"say \"\"hi\"\"\",\"\"\"\"\n"},
      {"line feed", {"one\ntwo", "x"}, "\"one\ntwo\",x\n"},
      {"carriage return", {"one\rtwo", "one\r\ntwo"}, "\"one\rtwo\",\"one\r\ntwo\"\n"},
      {"leading blank", {" x", "\tx", "x ", "a b"}, "\" x\",\"\tx\",x ,a b\n"},
      {"leading no-break space",
       {"\xC2\xA0x", "\xE3\x80\x80y", "\xC3\xA9"},
       "\"\xC2\xA0x\",\"\xE3\x80\x80y\",\xC3\xA9\n"},
      {"empty fields", {"", "", ""}, ",,\n"},
      {"one empty field", {""}, "\"\"\n"},
      {"everything at once", {"\"a\",\n b", "0"}, "\"\"\"a\"\",\n b\",0\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(records::FormatCsvRecord(row.fields), row.line);
    // Each line is parsed twice over so the second record shows where the reader resumes,
    // including after a field with an embedded line break.
    const auto parsed = records::ParseCsv(row.line + row.line);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].fields, row.fields);
    EXPECT_EQ((*parsed)[1].fields, row.fields);
    // Offsets are byte positions of each record's start: in the plain row the first line is 20
    // bytes, so the second record's offset is 20.
    EXPECT_EQ((*parsed)[1].offset, row.line.size());
  }
}

TEST(CsvTest, ReaderAcceptsCrlfAndBlankLinesAndRefusesMalformedText) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::vector<std::string>> want;
    std::string error;  // empty: parses
  };
  const Row rows[] = {
      {"crlf endings", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, ""},
      {"no final line break", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
      {"blank lines skipped", "\na,b\n\n\r\nc,d\n", {{"a", "b"}, {"c", "d"}}, ""},
      {"trailing empty field", "a,\nb,\n", {{"a", ""}, {"b", ""}}, ""},
      {"empty text", "", {}, ""},
      {"field count differs", "a,b\nc\n", {}, "record on line 2: wrong number of fields"},
      {"count differs after a multi-line field",
       "\"a\nb\",c\nd\n",
       {},
       "record on line 3: wrong number of fields"},
      {"bare quote", "a,b\"c\n", {}, "parse error on line 1: bare \" in field"},
      {"text after closing quote",
       "\"a\"b,c\n",
       {},
       "parse error on line 1: extraneous \" in quoted field"},
      {"quote never closed", "a,b\n\"c,d\n", {}, "parse error on line 2: quoted field not closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = records::ParseCsv(row.text);
    if (!row.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), row.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().text();
    std::vector<std::vector<std::string>> got;
    for (const auto& r : *parsed)
      got.push_back(r.fields);
    EXPECT_EQ(got, row.want);
  }
}

// The header is written only when the file is missing or zero bytes long; a file already holding
// records just gets the new line.
TEST_F(RecordsTest, WriteDataStartsAMissingOrEmptyFileWithTheHeader) {
  struct Row {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  };
  const Row rows[] = {
      {"missing file", std::nullopt, kHeader + ExitLine("TRX-1")},
      {"empty file, as a power cut right after creating it leaves it", "",
       kHeader + ExitLine("TRX-1")},
      {"file with a record", kHeader + ExitLine("TRX-0"),
       kHeader + ExitLine("TRX-0") + ExitLine("TRX-1")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from its own file state, so no row inherits the previous row's records.
    std::filesystem::remove(kFile);
    if (row.before) dir.Write(kFile, *row.before);
    records::LogCSVService service(kFile, log);
    ASSERT_FALSE(service.WriteData(Exit("TRX-1")));
    EXPECT_EQ(dir.Read(kFile), row.after);
    // A newly created file gets mode 0666 less the process umask, e.g. 0644 under umask 022.
    if (!row.before) {
      struct stat st {};
      ASSERT_EQ(::stat(kFile.c_str(), &st), 0);
      // The umask can only be read by setting it, so it is set to 0 and restored at once.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
  }
  // The success line joins the fields with single spaces, so the empty Qr shows as two spaces
  // between the date and 5000.
  EXPECT_EQ(Messages().back(),
            "LogCSVService save data success: G01 TRX-1 A1B2C3D4 Mandiri e-Money 6032984012345678 "
            "B 1234 XYZ 2025-01-14 07:30:00  5000 0 5000");
}

// The first WriteData creates the file, so both it and the folder naming it are flushed; the
// second only appends, so the file is the single flushed path.
TEST_F(RecordsTest, AnAppendIsOnDiskBeforeWriteDataReturns) {
  records::LogCSVService service(kFile, log);
  testing_support::ClearSyncedPaths();
  ASSERT_FALSE(service.WriteData(Exit("TRX-1")));
  const auto synced = testing_support::SyncedPaths();
  // The hook records what /proc/self/fd resolves to, an absolute path with links followed, so the
  // expected paths are made canonical too.
  const std::string file = std::filesystem::canonical(kFile).string();
  const std::string folder = std::filesystem::canonical(".").string();
  EXPECT_NE(std::find(synced.begin(), synced.end(), file), synced.end()) << "the record";
  EXPECT_NE(std::find(synced.begin(), synced.end(), folder), synced.end())
      << "the new file's name in its folder";

  testing_support::ClearSyncedPaths();
  ASSERT_FALSE(service.WriteData(Exit("TRX-2")));
  EXPECT_EQ(testing_support::SyncedPaths(), std::vector<std::string>{file});
}

// The steps share one file: RemoveLastData drops whichever record is last, whatever its id, keeps
// the header, and once only the header remains returns ErrNoRecords and leaves the file as is.
TEST_F(RecordsTest, RemoveLastDataDropsTheNewestRecordEachTime) {
  records::LogCSVService service(kFile, log);
  struct Step {
    const char* name;
    std::string write;  // a transaction to append; empty: RemoveLastData
    std::string want;
    // A default-constructed base::Error means no error, which is what RemoveLastData returns on
    // success.
    base::Error err;
  };
  const Step steps[] = {
      {"first exit", "TRX-1", kHeader + ExitLine("TRX-1"), {}},
      {"second exit", "TRX-2", kHeader + ExitLine("TRX-1") + ExitLine("TRX-2"), {}},
      {"third exit",
       "TRX-3",
       kHeader + ExitLine("TRX-1") + ExitLine("TRX-2") + ExitLine("TRX-3"),
       {}},
      {"third confirmed", "", kHeader + ExitLine("TRX-1") + ExitLine("TRX-2"), {}},
      {"fourth exit",
       "TRX-4",
       kHeader + ExitLine("TRX-1") + ExitLine("TRX-2") + ExitLine("TRX-4"),
       {}},
      {"fourth confirmed", "", kHeader + ExitLine("TRX-1") + ExitLine("TRX-2"), {}},
      {"second confirmed", "", kHeader + ExitLine("TRX-1"), {}},
      {"first confirmed", "", kHeader, {}},
      {"nothing left", "", kHeader, records::ErrNoRecords},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.write.empty()) {
      ASSERT_FALSE(service.WriteData(Exit(step.write)));
    } else {
      EXPECT_EQ(service.RemoveLastData(), step.err);
    }
    EXPECT_EQ(dir.Read(kFile), step.want);
  }
  EXPECT_EQ(records::ErrNoRecords.text(), "no records found");
}

// Removal cuts out only the last record's bytes: another writer's quoted, CRLF-ended record stays
// byte for byte, a last record spanning lines goes whole, and an empty, missing or malformed file
// is reported and left as it was.
TEST_F(RecordsTest, RemoveLastDataKeepsOtherRecordsByteForByteAndRefusesBrokenFiles) {
  struct Row {
    const char* name;
    std::optional<std::string> before;
    std::string after;
    base::Error err;
  };
  // Another writer's records, quoted more than ours would be and ended with CRLF.
  const std::string foreign = "\"G01\",\"TRX-9\",,,,,,,,,\r\n";
  const Row rows[] = {
      {"other records untouched", kHeader + foreign + ExitLine("TRX-1"), kHeader + foreign, {}},
      {"a record with line breaks and commas",
       kHeader + ExitLine("TRX-1") + "G01,\"TRX,\n2\",,,,,,,,,\n",
       kHeader + ExitLine("TRX-1"),
       {}},
      {"empty file", "", "", records::ErrNoRecords},
      {"missing file", std::nullopt, "",
       base::Error("open log_failed_transaction.csv: no such file or directory")},
      {"malformed file", kHeader + "G01,TRX-1\n", kHeader + "G01,TRX-1\n",
       base::Error("record on line 2: wrong number of fields")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(kFile);
    if (row.before) dir.Write(kFile, *row.before);
    records::LogCSVService service(kFile, log);
    EXPECT_EQ(service.RemoveLastData(), row.err);
    EXPECT_EQ(dir.Read(kFile), row.after);
  }
}

// FindData and RemoveData both pick the newest record with the id: with two TRX-1 records the
// later goes and the foreign one between them stays. The header never matches, even when the id
// asked for is its TrxID column.
TEST_F(RecordsTest, ARecordIsFoundAndRemovedByItsTransaction) {
  // Another writer's record, quoted and ended with CRLF, sits between ours.
  const std::string foreign = "\"G01\",\"TRX-9\",,,,,,,,,\r\n";
  struct Row {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string trxId;
    bool found;
    std::string after;  // after RemoveData
    base::Error err;    // RemoveData's
  };
  const Row rows[] = {
      {"in the middle",
       kHeader + ExitLine("TRX-1") + foreign + ExitLine("TRX-2"),
       "TRX-9",
       true,
       kHeader + ExitLine("TRX-1") + ExitLine("TRX-2"),
       {}},
      {"the first of several",
       kHeader + ExitLine("TRX-1") + ExitLine("TRX-2"),
       "TRX-1",
       true,
       kHeader + ExitLine("TRX-2"),
       {}},
      {"the newest of two with the same id",
       kHeader + ExitLine("TRX-1") + foreign + ExitLine("TRX-1"),
       "TRX-1",
       true,
       kHeader + ExitLine("TRX-1") + foreign,
       {}},
      {"the last, without a line break",
       kHeader + ExitLine("TRX-1") + "G01,TRX-2,,,,,,,,,",
       "TRX-2",
       true,
       kHeader + ExitLine("TRX-1"),
       {}},
      {"not in the file", kHeader + ExitLine("TRX-1"), "TRX-2", false, kHeader + ExitLine("TRX-1"),
       records::ErrNoRecords},
      {"the header is no record", kHeader, "TrxID", false, kHeader, records::ErrNoRecords},
      {"empty file", "", "TRX-1", false, "", records::ErrNoRecords},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(kFile);
    if (row.before) dir.Write(kFile, *row.before);
    records::LogCSVService service(kFile, log);
    // FindData succeeds with an empty optional when nothing matches, an empty file included; the
    // error case is tested below with a malformed file.
    const auto found = service.FindData(row.trxId);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->has_value(), row.found);
    if (row.found) {
      EXPECT_EQ((*found)->TrxId, row.trxId);
    }
    EXPECT_EQ(service.RemoveData(row.trxId), row.err);
    EXPECT_EQ(dir.Read(kFile), row.after);
  }

  std::filesystem::remove(kFile);
  records::LogCSVService service(kFile, log);
  ASSERT_FALSE(service.WriteData(Exit("TRX-1")));
  const auto found = service.FindData("TRX-1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Fields(), Exit("TRX-1").Fields()) << "every field reads back";

  std::filesystem::remove(kFile);
  // A missing file yields no record rather than an error, but a record with too few fields makes
  // FindData fail.
  const auto none = service.FindData("TRX-1");
  ASSERT_TRUE(none) << "a missing file holds no record";
  EXPECT_FALSE(*none);
  dir.Write(kFile, kHeader + "G01,TRX-1\n");
  EXPECT_EQ(service.FindData("TRX-1").error(),
            base::Error("record on line 2: wrong number of fields"));
}

// Only the child arms the rename hook, so the parent's later renames run normally; the child exits
// 42 at the rename, or 0 if RemoveLastData never renames.
TEST_F(RecordsTest, APowerCutBeforeTheRenameLeavesTheOldFileWhole) {
  records::LogCSVService service(kFile, log);
  ASSERT_FALSE(service.WriteData(Exit("TRX-1")));
  ASSERT_FALSE(service.WriteData(Exit("TRX-2")));
  const std::string before = dir.Read(kFile);

  constexpr int kCut = 42;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    testing_support::ExitAtNextRename(kCut);
    (void)service.RemoveLastData();
    ::_exit(0);  // got through without a rename: the file was rewritten in place
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 42 shows the new contents go in by rename, and the unchanged file shows nothing
  // was written to it before that rename.
  EXPECT_EQ(WEXITSTATUS(status), kCut) << "the new contents must reach the file by a rename";
  EXPECT_EQ(dir.Read(kFile), before);

  // After the restart the leftover temporary file is in nobody's way.
  EXPECT_FALSE(service.RemoveLastData());
  EXPECT_EQ(dir.Read(kFile), kHeader + ExitLine("TRX-1"));
}

// A path inside a missing folder makes the open fail; the error names the path with the system's
// message, and the same text, after its prefix, is the only log line.
TEST_F(RecordsTest, WriteDataReportsAFileThatCannotBeOpened) {
  records::LogCSVService service("missing/" + kFile, log);
  const base::Error err = service.WriteData(Exit("TRX-1"));
  EXPECT_EQ(err, base::Error("open missing/log_failed_transaction.csv: no such file or directory"));
  EXPECT_EQ(Messages(), std::vector<std::string>{"LogCSVService save data error: open "
                                                 "missing/log_failed_transaction.csv: no such "
                                                 "file or directory"});
}

// The name uses the instant's local date, not its UTC one: under WIB-7 (POSIX sign, seven hours
// ahead of UTC) 17:00 UTC on the 14th is 00:00 on the 15th. Sub-second parts do not carry, so
// 23:59:59.999 stays on the 31st.
TEST(SettlementFileNameTest, IsTheLocalDateAndTheGate) {
  struct Row {
    const char* name;
    const char* tz;
    std::chrono::system_clock::time_point when;
    std::string want;
  };
  const Row rows[] = {
      {"morning", "UTC0", Utc(2025, 1, 14, 9, 0, 0), "2025-01-14:G01.csv"},
      {"last second of the year", "UTC0", Utc(2024, 12, 31, 23, 59, 59) + 999ms,
       "2024-12-31:G01.csv"},
      {"first second of the year", "UTC0", Utc(2025, 1, 1, 0, 0, 0), "2025-01-01:G01.csv"},
      {"local date, not UTC", "WIB-7", Utc(2025, 1, 14, 17, 0, 0), "2025-01-15:G01.csv"},
  };
  // TZ is set and tzset called for each row, and both are reset to UTC after the loop so later
  // tests in the process see UTC.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::setenv("TZ", row.tz, 1);
    ::tzset();
    EXPECT_EQ(records::SettlementFileName("G01", row.when), row.want);
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST_F(RecordsTest, SettlementLinesGoToTheDaysFileAndANewDayStartsANewFile) {
  // day2 is one second into the 15th in UTC, so the two instants fall on different days and give
  // different files.
  const std::string day1 = records::SettlementFileName("G01", Utc(2025, 1, 14, 9, 0, 0));
  const std::string day2 = records::SettlementFileName("G01", Utc(2025, 1, 15, 0, 0, 1));
  const std::string folder(records::kSettlementFolder);

  ASSERT_FALSE(records::SaveSettlementData(folder, day1, Deduction("TRX-1", day1), log));
  auto second = Deduction("TRX-2", day1);
  // A card name with a comma is quoted in the file but appears raw in the log line, which is the
  // second message, after the first save's.
  second.PaymentCardName = "BRI, Brizzi";
  ASSERT_FALSE(records::SaveSettlementData(folder, day1, second, log));
  ASSERT_FALSE(records::SaveSettlementData(folder, day2, Deduction("TRX-3", day2), log));

  EXPECT_EQ(dir.Read(folder + day1),
            kSettlementHeader +
                "TRX-1,6032984012345678,2025-01-14 09:15:02.5,Mandiri e-Money,6032984012345678,"
                "5000,2000,7000,00FF10,2025-01-14:G01.csv\n"
                "TRX-2,6032984012345678,2025-01-14 09:15:02.5,\"BRI, Brizzi\",6032984012345678,"
                "5000,2000,7000,00FF10,2025-01-14:G01.csv\n");
  EXPECT_EQ(dir.Read(folder + day2),
            kSettlementHeader +
                "TRX-3,6032984012345678,2025-01-14 09:15:02.5,Mandiri e-Money,6032984012345678,"
                "5000,2000,7000,00FF10,2025-01-15:G01.csv\n");
  EXPECT_EQ(Messages()[1],
            "save csv file:TRX-2,6032984012345678,2025-01-14 09:15:02.5,BRI, Brizzi,"
            "6032984012345678,5000,2000,7000,00FF10,2025-01-14:G01.csv");
  // Saving creates the log_deduct folder with mode 0755 less the umask.
  struct stat st {};
  ASSERT_EQ(::stat("log_deduct", &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

// A regular file where the folder should be makes the open fail with not a directory; unlike
// WriteData, this failure writes no log line.
TEST_F(RecordsTest, ASettlementFileThatCannotBeOpenedIsReportedWithoutALogLine) {
  dir.Write("blocked", "a file where the folder should be");
  const base::Error err =
      records::SaveSettlementData("blocked/", "2025-01-14:G01.csv", Deduction("TRX-1", ""), log);
  EXPECT_EQ(err, base::Error("open blocked/2025-01-14:G01.csv: not a directory"));
  EXPECT_TRUE(Messages().empty());
}

}  // namespace
