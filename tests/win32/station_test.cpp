// kestrava-cli.exe station under wine: slots from test values added to and
// removed from the registry's serial port list, as Windows adds and removes
// them with USB adapters; behind each COM port a simulated device on a
// pseudo-terminal of this machine (run-with-peer.sh, one per port):
//   COM20  a device that takes the image (and takes it again when reopened)
//   COM21  a device that never greets
//   COM22  a slow device (0.1 s a block), still flashing when Ctrl-C comes
//   COM23  a device that hangs up at block 1 (once: then it is gone)
#include <windows.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CliProcess.h"
#include "SerialCommKey.h"
#include "base/Utf8Path.h"
#include "image/Sha256.h"
#include "support/ImageText.h"
#include "support/StationEvents.h"

namespace kestrava {
namespace {

using nlohmann::json;
using testing::CliProcess;
using testing::CountOf;
using testing::JsonEvents;
using testing::SerialCommKey;
using testing::StoryOf;

// The registry value Windows would add for each port's adapter.
std::string DeviceOf(const std::string& port) {
  return "\\Device\\KvTest" + port;
}

class StationWin32 : public ::testing::Test {
 protected:
  StationWin32() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    dir_ = Utf8FromWide(temp) + "kestrava-station-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryW(WideFromUtf8(dir_).c_str(), nullptr);
    // 20 blocks: the slow device takes 2 s over them.
    const std::string text = testing::ImageText(std::vector<int>(20, 40));
    image_ = Write("fw.hex", text);
    Sha256 sha;
    sha.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    sha256_ = sha.HexDigest();
    // The options from a job file, as an operator would start the station.
    job_ = Write("line.job", "image = '" + image_ + "'\nsha256 = '" + sha256_ +
                                 "'\ngreeting-wait = 0.5\nlot = 'L-W'\nrecords = '" + dir_ +
                                 "\\records.db'\n");
    EXPECT_TRUE(key_.Clear());  // no COM1 of the prefix's (the machine's console)
  }
  ~StationWin32() override {
    for (const char* name :
         {"fw.hex", "line.job", "records.db", "records.db-wal", "records.db-shm"}) {
      DeleteFileW(WideFromUtf8(dir_ + "\\" + name).c_str());
    }
    RemoveDirectoryW(WideFromUtf8(dir_).c_str());
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "\\" + name;
    std::ofstream(PathFromUtf8(path), std::ios::binary) << text;
    return path;
  }

  std::unique_ptr<CliProcess> Station(std::vector<std::string> extra = {},
                                      CliProcess::Output output = CliProcess::Output::Pipe) {
    std::vector<std::string> args = {"station", "--job", job_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto station = std::make_unique<CliProcess>(args, output);
    if (output == CliProcess::Output::Pipe) {
      EXPECT_TRUE(station->WaitForText("\"station_ready\"")) << station->Text();
    }
    return station;
  }

  SerialCommKey key_;
  std::string dir_;
  std::string image_;
  std::string sha256_;
  std::string job_;
};

TEST_F(StationWin32, SlotStoriesFromTheRegistry) {
  struct Story {
    const char* name;
    std::vector<std::string> ports;  // added at once, removed once each has ended
    std::map<std::string, std::vector<std::string>> slots;
    int passed, failed;
  };
  const std::vector<std::string> pass = {"appeared", "started", "succeeded", "emptied"};
  const std::vector<Story> stories = {
      {"arrives, PASS, its value removed: empty", {"COM20"}, {{"COM20", pass}}, 1, 0},
      {"never greets",
       {"COM21"},
       {{"COM21", {"appeared", "started", "no-device", "emptied"}}},
       0,
       1},
      {"two slots at once, one hangs up",
       {"COM20", "COM23"},
       {{"COM20", pass}, {"COM23", {"appeared", "started", "disconnected", "emptied"}}},
       1,
       1},
  };
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    auto station = Station({"--json"});
    for (const std::string& port : story.ports) {
      ASSERT_TRUE(SerialCommKey::SetText(DeviceOf(port), port));
    }
    EXPECT_TRUE(station->WaitFor([&](const std::string& out) {
      return CountOf(out, "\"attempt_ended\"") >= static_cast<int>(story.ports.size());
    })) << station->Text();
    for (const std::string& port : story.ports) {
      ASSERT_EQ(
          RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, SerialCommKey::kPath, DeviceOf(port).c_str()),
          ERROR_SUCCESS);
    }
    EXPECT_TRUE(station->WaitFor([&](const std::string& out) {
      return CountOf(out, "\"slot_emptied\"") >= static_cast<int>(story.ports.size());
    })) << station->Text();
    station->CtrlC();
    EXPECT_EQ(station->Wait(), 130u);

    const std::vector<json> events = testing::JsonLines<json>(station->Text());
    for (const auto& [slot, expected] : story.slots) {
      EXPECT_EQ(StoryOf(events, slot), expected) << slot << "\n" << station->Text();
    }
    for (const json& e : events) {
      if (e["event"] != "attempt_ended") continue;
      EXPECT_EQ(e["port"], e["slot"]) << "a slot is its COM port";
      EXPECT_EQ(e["lot"], "L-W") << "from the job file";
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "totals");
    EXPECT_EQ(events.back()["passed"], story.passed);
    EXPECT_EQ(events.back()["failed"], story.failed);
  }
}

TEST_F(StationWin32, CtrlCCancelsTheRunningAttemptAndEndsWithTheTotals) {
  auto station = Station({"--json"});
  ASSERT_TRUE(SerialCommKey::SetText(DeviceOf("COM22"), "COM22"));
  ASSERT_TRUE(station->WaitForText("\"progress\",\"slot\":\"COM22\"")) << station->Text();
  station->CtrlC();
  EXPECT_EQ(station->Wait(), 130u);
  const std::vector<json> events = testing::JsonLines<json>(station->Text());
  EXPECT_EQ(StoryOf(events, "COM22"),
            (std::vector<std::string>{"appeared", "started", "cancelled"}))
      << station->Text();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "totals");
  EXPECT_EQ(events.back()["cancelled"], 1);
  EXPECT_EQ(events.back()["exit_code"], 130);
}

// On a console each slot keeps one line, redrawn in place, with the totals
// under it; the slots' lines are not written again and again.
TEST_F(StationWin32, OnAConsoleEachSlotIsOneLineRedrawnInPlace) {
  auto station = Station({}, CliProcess::Output::Console);
  ASSERT_TRUE(SerialCommKey::SetText(DeviceOf("COM20"), "COM20"));
  // The console says nothing when it changes: it is looked at until the
  // PASS shows (or the hang guard runs out), and read whole once the
  // station has drawn its last picture and ended.
  const auto deadline = GetTickCount64() + testing::kCliWaitMs;
  bool passed = false;
  while (!passed && GetTickCount64() < deadline) {
    for (const std::string& row : station->Screen()) passed |= row.starts_with("COM20  PASS");
    if (!passed) Sleep(50);
  }
  EXPECT_TRUE(passed) << "the PASS was not drawn while the station ran";
  const std::vector<std::string> screen = station->CtrlCAndLastScreen();
  EXPECT_EQ(station->Wait(), 130u);
  std::string all;
  for (const std::string& row : screen) all += row + "\n";
  ASSERT_GE(screen.size(), 3u) << all;
  EXPECT_TRUE(screen[0].starts_with("Station ready: ")) << all;
  EXPECT_TRUE(screen[screen.size() - 2].starts_with("COM20  PASS  KV000001  ")) << all;
  EXPECT_TRUE(screen.back().starts_with("Totals: 1 passed, 0 failed, 0 in progress")) << all;
  EXPECT_EQ(CountOf(all, "COM20"), 1) << all;
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << "escape sequences shown as text\n" << all;
}

TEST_F(StationWin32, WatchingAFolderIsAUsageError) {
  CliProcess station({"station", "--job", job_, "--watch", dir_});
  EXPECT_EQ(station.Wait(), 2u);
  EXPECT_NE(station.Text().find("--watch: not on Windows: the slots are the serial ports the "
                                "registry lists"),
            std::string::npos)
      << station.Text();
}

}  // namespace
}  // namespace kestrava
