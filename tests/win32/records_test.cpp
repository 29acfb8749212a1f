// The records on Windows: a SQLite file under a name with letters outside
// the ANSI code page, written by kestrava-cli.exe update --records and by
// the station against the device on COM20 (see station_test.cpp) and read
// back with records --csv; and the default file under %LOCALAPPDATA%.
#include <windows.h>

#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CliProcess.h"
#include "SerialCommKey.h"
#include "base/Utf8Path.h"
#include "image/Sha256.h"
#include "support/Csv.h"

namespace kestrava {
namespace {

using testing::CliProcess;

constexpr char kTiny[] = "00 03 AA BB CC\r\n";  // as examples/tiny.hex

std::string Sha256Of(std::string_view text) {
  Sha256 sha;
  sha.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return sha.HexDigest();
}

// The names in `folder` (UTF-8), "." and ".." left out.
std::set<std::string> NamesIn(const std::wstring& folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.insert(Utf8FromWide(name));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

class RecordsWin32 : public ::testing::Test {
 protected:
  RecordsWin32() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"Pr\u00fcfung " + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder_.c_str(), nullptr);
    image_ = Utf8FromWide(folder_) + "\\fw \u20ac.hex";
    std::ofstream(PathFromUtf8(image_), std::ios::binary) << kTiny;
    EXPECT_TRUE(key_.Clear());
    EXPECT_TRUE(testing::SerialCommKey::SetText("\\Device\\KvTestCOM20", "COM20"));
  }
  ~RecordsWin32() override {
    // Whatever the test left: the records, their folder, the image.
    for (const std::string& name : NamesIn(folder_ + L"\\Kestrava")) {
      DeleteFileW((folder_ + L"\\Kestrava\\" + WideFromUtf8(name)).c_str());
    }
    RemoveDirectoryW((folder_ + L"\\Kestrava").c_str());
    for (const std::string& name : NamesIn(folder_)) {
      DeleteFileW((folder_ + L"\\" + WideFromUtf8(name)).c_str());
    }
    RemoveDirectoryW(folder_.c_str());
  }

  testing::SerialCommKey key_;
  std::wstring folder_;
  std::string image_;
};

TEST_F(RecordsWin32, AFileWithAUnicodeNameIsWrittenByUpdateAndTheStationAndListedAsCsv) {
  const std::string records = Utf8FromWide(folder_) + "\\aufzeichnung \u00e4.db";
  const std::string station = "Pr\u00fcfstand \u00fc";
  {
    CliProcess update({"update", "--records", records, "--station", station, "--lot", "L-\u00e4",
                       "--port", "COM20", image_});
    EXPECT_EQ(update.Wait(), 0u) << update.Text();
  }
  {
    CliProcess missing(
        {"update", "--records", records, "--station", station, "--port", "COM199", image_});
    EXPECT_EQ(missing.Wait(), 3u) << missing.Text();
  }
  {
    // The device on COM20 again, now at a station: the records say it has
    // this image already.
    CliProcess run({"--json", "station", image_, "--sha256", Sha256Of(kTiny), "--records", records,
                    "--station", station, "--lot", "L-S"});
    EXPECT_TRUE(run.WaitForText("\"attempt_ended\"")) << run.Text();
    run.CtrlC();
    EXPECT_EQ(run.Wait(), 130u) << run.Text();
    const std::vector<nlohmann::json> events = testing::JsonLines<nlohmann::json>(run.Text());
    const auto ended = std::find_if(events.begin(), events.end(), [](const nlohmann::json& e) {
      return e["event"] == "attempt_ended";
    });
    ASSERT_NE(ended, events.end()) << run.Text();
    EXPECT_EQ((*ended)["result"], "succeeded");
    EXPECT_EQ((*ended)["already_flashed"], true);
  }
  // The file under its own name, and no other (a name made in the ANSI
  // code page would be "aufzeichnung ?.db" or the like).
  std::set<std::string> names = NamesIn(folder_);
  names.erase("fw \u20ac.hex");
  names.erase("aufzeichnung \u00e4.db-wal");
  names.erase("aufzeichnung \u00e4.db-shm");
  EXPECT_EQ(names, std::set<std::string>{"aufzeichnung \u00e4.db"});

  CliProcess list({"records", "--records", records, "--csv"});
  EXPECT_EQ(list.Wait(), 0u) << list.Text();
  const std::vector<std::vector<std::string>> csv = testing::ParseCsv(list.Text());
  ASSERT_EQ(csv.size(), 4u) << list.Text();
  const std::vector<std::string>& columns = csv[0];
  auto field = [&columns](const std::vector<std::string>& row, const std::string& name) {
    const auto at = std::find(columns.begin(), columns.end(), name);
    return at == columns.end() || row.size() != columns.size() ? "(no " + name + ")"
                                                               : row[at - columns.begin()];
  };
  struct Row {
    std::string port, result, exitCode, serial, lot, bytes;
  } const expected[] = {
      // Newest first.
      {"COM20", "succeeded", "0", "KV000001", "L-S", "5"},
      {"COM199", "port-unavailable", "3", "", "", "0"},
      {"COM20", "succeeded", "0", "KV000001", "L-\u00e4", "5"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].port);
    const std::vector<std::string>& row = csv[i + 1];
    EXPECT_EQ(field(row, "port"), expected[i].port);
    EXPECT_EQ(field(row, "slot"), expected[i].port);
    EXPECT_EQ(field(row, "result"), expected[i].result);
    EXPECT_EQ(field(row, "exit_code"), expected[i].exitCode);
    EXPECT_EQ(field(row, "serial"), expected[i].serial);
    EXPECT_EQ(field(row, "lot"), expected[i].lot);
    EXPECT_EQ(field(row, "bytes"), expected[i].bytes);
    EXPECT_EQ(field(row, "station"), station);
    EXPECT_EQ(field(row, "state"), "ended");
    EXPECT_EQ(field(row, "image"), image_);
    EXPECT_EQ(field(row, "id").size(), 32u);
  }
  EXPECT_NE(field(csv[1], "id"), field(csv[3], "id"));
}

TEST_F(RecordsWin32, TheDefaultFileIsUnderLocalAppData) {
  // The child inherits the variable; the folder has a letter outside the
  // ANSI code page, as a user's profile folder may.
  const std::wstring local = folder_;
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", local.c_str()));
  {
    CliProcess update({"update", "--records", "--port", "COM20", image_});
    EXPECT_EQ(update.Wait(), 0u) << update.Text();
  }
  CliProcess list({"records", "--csv"});
  EXPECT_EQ(list.Wait(), 0u) << list.Text();
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  EXPECT_TRUE(NamesIn(local + L"\\Kestrava").contains("records.db"));
  const std::vector<std::vector<std::string>> csv = testing::ParseCsv(list.Text());
  ASSERT_EQ(csv.size(), 2u) << list.Text();
  EXPECT_NE(std::find(csv[1].begin(), csv[1].end(), "succeeded"), csv[1].end()) << list.Text();
}

}  // namespace
}  // namespace kestrava
