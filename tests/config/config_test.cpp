/*
 * Tests config::NewConfig, which reads a YAML or JSON file into a Config, and
 * Config::UpdateConfig, which writes it back as YAML. A failure is logged to the console and gives
 * a default Config instead of stopping the caller. ConsoleCapture collects that log so the tests
 * can match its lines and style. Files are named bare, so each test reads and writes them under
 * the names it gave TempDir.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ConsoleCapture;
using testing_support::TempDir;

// All seven keys appear. The gate is given as 007, so its leading zero must survive as the text
// "007".
const char kYaml[] =
    "base_url: http://127.0.0.1:8000\n"
    "user_name: gate\n"
    "password: s3cret\n"
    "timeout: 10\n"
    "renew_rate: 3600\n"
    "location: 7\n"
    "gate: 007\n";

// Compares each of the seven fields that Expected fills.
bool SameConfig(const config::Config& a, const config::Config& b) {
  return a.BaseUrl == b.BaseUrl && a.UserName == b.UserName && a.Password == b.Password &&
         a.Timeout == b.Timeout && a.RenewRate == b.RenewRate && a.Location == b.Location &&
         a.Gate == b.Gate;
}

config::Config Expected() {
  return config::Config{"http://127.0.0.1:8000", "gate", "s3cret", 10, 3600, 7, "007"};
}

TEST(NewConfig, ReadsYamlAndJsonByTheLastFourCharacters) {
  TempDir dir;
  dir.Write("config.yaml", kYaml);
  dir.Write("config.yml", kYaml);
  // The JSON keys come in mixed case (baseurl, UserName, PASSWORD) and still fill the fields, so
  // key matching ignores case.
  dir.Write("config.json",
            R"({"baseurl":"http://127.0.0.1:8000","UserName":"gate","PASSWORD":"s3cret",)"
            R"("Timeout":10,"RenewRate":3600,"Location":7,"Gate":"007"})");
  ConsoleCapture console;
  EXPECT_TRUE(SameConfig(config::NewConfig("config.yaml"), Expected()));
  EXPECT_TRUE(SameConfig(config::NewConfig("config.json"), Expected()));
  EXPECT_TRUE(SameConfig(config::NewConfig("config.yml"), config::Config{}))
      << "three letters: neither yaml nor json, so not parsed";
  EXPECT_EQ(console.Text(), "") << "nothing went wrong, nothing is logged";
}

TEST(NewConfig, ErrorsAreLoggedAndGiveAnEmptyRecord) {
  // Each row says which of two log lines must appear. A missing YAML file logs only the read
  // error. A missing JSON or other file also logs a parse error, because the empty input is still
  // handed to a parser.
  struct Case {
    const char* name;
    const char* file;  // written when not null
    const char* fileName;
    bool readError;
    bool parseError;
  } cases[] = {
      {"missing yaml: read error only", nullptr, "config.yaml", true, false},
      {"missing json: empty input does not parse", nullptr, "config.json", true, true},
      {"missing other: the read error stands", nullptr, "config.txt", true, true},
      {"a word where a number belongs", "timeout: ten\n", "config.yaml", false, true},
      {"list instead of a map", "- a\n- b\n", "config.yaml", false, true},
      {"broken yaml", "base_url: [\n", "config.yaml", false, true},
      {"text where json wants a number", R"({"Timeout":"10"})", "config.json", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) dir.Write(c.fileName, c.file);
    ConsoleCapture console;
    EXPECT_TRUE(SameConfig(config::NewConfig(c.fileName), config::Config{}));
    const std::string text = console.Text();
    // The expected text names the file twice. For config.yaml it is "[CONFIG ]: Reading file
    // config.yaml error: open config.yaml: no such file or directory".
    EXPECT_EQ(text.find(std::string("[CONFIG ]: Reading file ") + c.fileName + " error: open " +
                        c.fileName + ": no such file or directory") != std::string::npos,
              c.readError)
        << text;
    EXPECT_EQ(text.find(std::string("[CONFIG ]: Parsing file ") + c.fileName + " error: ") !=
                  std::string::npos,
              c.parseError)
        << text;
    // find returns 0 only when the captured text starts with the red escape, so the first line
    // logged is in the error style.
    EXPECT_EQ(text.find("\x1b[31m["), 0u) << "errors in the error style";
  }
}

// Unlike empty JSON input, an empty YAML file is an empty document: it gives a default Config with
// nothing logged.
TEST(NewConfig, EmptyFileIsAnEmptyRecordWithoutError) {
  TempDir dir;
  dir.Write("config.yaml", "");
  ConsoleCapture console;
  EXPECT_TRUE(SameConfig(config::NewConfig("config.yaml"), config::Config{}));
  EXPECT_EQ(console.Text(), "");
}

// UpdateConfig returns a base::Error that is false on success. The file it writes holds every key,
// with each text value quoted.
TEST(UpdateConfig, WritesAllKeysBackOwnerOnly) {
  TempDir dir;
  dir.Write("config.yaml", kYaml);
  ConsoleCapture console;
  const config::Config c = config::NewConfig("config.yaml");
  ASSERT_FALSE(c.UpdateConfig("written.yaml"));
  struct stat st {};
  ASSERT_EQ(::stat("written.yaml", &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.Read("written.yaml"),
            "base_url: \"http://127.0.0.1:8000\"\n"
            "user_name: \"gate\"\n"
            "password: \"s3cret\"\n"
            "timeout: 10\n"
            "renew_rate: 3600\n"
            "location: 7\n"
            "gate: \"007\"\n");
  EXPECT_TRUE(SameConfig(config::NewConfig("written.yaml"), Expected())) << "reads back the same";
  EXPECT_NE(console.Text().find("[CONFIG ]: Configuration updated successfully"),
            std::string::npos);
}

// These values would read back as a boolean, a hex number or a mapping with a comment if left
// bare. Quoting and escaping them keeps each one the same string on reading back.
TEST(UpdateConfig, TextsThatLookLikeOtherValuesStayTexts) {
  TempDir dir;
  ConsoleCapture console;
  config::Config c;
  c.Password = "yes";
  c.Gate = "0x10";
  c.UserName = "a: \"b\"\n#c";
  ASSERT_FALSE(c.UpdateConfig("config.yaml"));
  const config::Config back = config::NewConfig("config.yaml");
  EXPECT_EQ(back.Password, "yes");
  EXPECT_EQ(back.Gate, "0x10");
  EXPECT_EQ(back.UserName, "a: \"b\"\n#c");
}

TEST(UpdateConfig, UnwritablePlaceIsLoggedAndReturned) {
  TempDir dir;
  ConsoleCapture console;
  // The missing directory makes the open fail. The error is returned and also logged at the
  // [ERROR] level.
  const base::Error err = config::Config{}.UpdateConfig("no/such/config.yaml");
  EXPECT_EQ(err.text(),
            "failed to write file: open no/such/config.yaml: no such file or directory");
  EXPECT_NE(console.Text().find("[ERROR] [CONFIG ]: failed to write file: open no/such/"),
            std::string::npos);
}

}  // namespace
