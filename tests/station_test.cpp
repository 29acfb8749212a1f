// kestrava-cli station against kestrava-devsim --fleet: real processes, the
// devices arriving in and leaving a watched temporary folder as links to
// their pseudo-terminals, as udev's links come and go with USB adapters.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/Sha256.h"
#include "serial/PortDiagnosis.h"
#include "serial/SlotDevice.h"
#include "support/ChildProcess.h"
#include "support/Collected.h"
#include "support/ImageText.h"
#include "support/PtyPair.h"
#include "support/Spawn.h"
#include "support/StationEvents.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace kestrava {
namespace {

using nlohmann::json;
using testing::CountOf;
using testing::JsonEvents;
using testing::StoryOf;

using Process = testing::ChildProcess;
using testing::Collected;
constexpr int kWaitMs = Process::kWaitMs;

// What the station drew last on a terminal: what follows its last "erase
// below".
std::string LastPicture(const std::string& screen) {
  const std::size_t at = screen.rfind("\x1b[J");
  return at == std::string::npos ? screen : screen.substr(at + 3);
}

// The rows and columns a program on the terminal's far end is told.
bool SetTerminalSize(const testing::PtyPair& terminal, unsigned short rows,
                     unsigned short columns) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  return ioctl(terminal.master(), TIOCSWINSZ, &size) == 0;
}

// A failed attempt's result and its FAIL, in the log's words.
const std::map<std::string, std::string> kFailMessages = {
    {"disconnected", "Device disconnected!"},
    {"too-many-retries", "Too many retries!"},
    {"not-responding", "Device not responding!"},
    {"no-device", "No device found!"},
};

class StationTest : public ::testing::Test {
 protected:
  StationTest() {
    // Every station records: into this test's own files, never the user's.
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    std::filesystem::create_directories(slots);
    image = dir.Write("fw.hex", testing::ImageText(std::vector<int>(20, 40), &imageBytes));
    std::ifstream file(image, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    Sha256 sha;
    sha.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    imageSha = sha.HexDigest();
    Sha256 bytesSha;
    bytesSha.Update(imageBytes.data(), imageBytes.size());
    imageBytesSha = bytesSha.HexDigest();
  }

  std::unique_ptr<Process> Station(std::vector<std::string> extra = {}) {
    // A file of its own for each run: what one run flashed is not another's.
    const std::string records =
        (dir.path() / ("records-" + std::to_string(++runs) + ".db")).string();
    std::vector<std::string> args = {KESTRAVA_CLI_PATH,
                                     "station",
                                     image,
                                     "--sha256",
                                     imageSha,
                                     "--watch",
                                     slots.string(),
                                     "--greeting-wait",
                                     "0.5",
                                     "--block-timeout-ms",
                                     "500",
                                     "--json",
                                     "--records",
                                     records};
    args.insert(args.end(), extra.begin(), extra.end());
    auto station = std::make_unique<Process>(args);
    // Watching before the first device comes (one that is there already is
    // a slot too) and before a test changes the folders.
    EXPECT_TRUE(station->WaitForText("\"station_ready\"")) << station->Output();
    return station;
  }

  std::unique_ptr<Process> Fleet(const std::vector<std::string>& devices) {
    std::vector<std::string> args = {KESTRAVA_DEVSIM_PATH, "--fleet", slots.string()};
    for (const std::string& d : devices) {
      args.push_back("--device");
      args.push_back(d);
    }
    return std::make_unique<Process>(args);
  }

  // Runs the fleet to its end, waits for the station to have emptied every
  // slot the fleet left, and stops it: its events.
  std::vector<json> RunFleet(const std::vector<std::string>& devices, Process& station,
                             std::string* fleetOut = nullptr) {
    auto fleet = Fleet(devices);
    EXPECT_EQ(fleet->Wait(), 0);
    const std::string out = fleet->Output();
    if (fleetOut) *fleetOut = out;
    const int left = CountOf(out, "left ");
    EXPECT_TRUE(station.WaitFor([&](const std::string& o) {
      return CountOf(o, "\"slot_emptied\"") >= left;
    })) << station.Output();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(), 130);
    return JsonEvents(station.Output());
  }

  testing::TempDir dir;
  std::filesystem::path slots = dir.path() / "slots";
  std::string image;
  testing::Bytes imageBytes;
  std::string imageSha;       // of the file, as the job names it
  std::string imageBytesSha;  // of the image bytes a device accepts
  int runs = 0;
};

TEST_F(StationTest, SlotStories) {
  struct Story {
    const char* name;
    std::vector<std::string> devices;  // --device items, each slot named after the story
    std::map<std::string, std::vector<std::string>> slots;  // what each slot saw
    std::vector<std::string> station;                       // more station options
  };
  const std::vector<std::string> pass = {"appeared", "started", "succeeded", "emptied"};
  auto failed = [](const char* result) {
    return std::vector<std::string>{"appeared", "started", result, "emptied"};
  };
  const std::vector<Story> stories = {
      {"arrive, PASS, leave", {"slot=a,stay=100"}, {{"a", pass}}, {}},
      {"hangs up", {"slot=a,hangup-at=3"}, {{"a", failed("disconnected")}}, {}},
      {"too many negative replies", {"slot=a,nak=2:30"}, {{"a", failed("too-many-retries")}}, {}},
      {"stops answering", {"slot=a,silent-at=2"}, {{"a", failed("not-responding")}}, {}},
      {"never greets", {"slot=a,no-greeting"}, {{"a", failed("no-device")}}, {}},
      {"stays after PASS: flashed once", {"slot=a,stay=-1,leave-after=2500"}, {{"a", pass}}, {}},
      {"stays after FAIL: not tried again",
       {"slot=a,nak=2:30,stay=-1,leave-after=1500"},
       {{"a", failed("too-many-retries")}},
       {}},
      {"re-plugged: flashed again",
       {"slot=a,stay=100,rounds=2"},
       {{"a",
         {"appeared", "started", "succeeded", "emptied", "appeared", "started", "succeeded",
          "emptied"}}},
       {}},
      {"removed mid-update",
       {"slot=a,reply-delay=60,leave-after=400"},
       {{"a", failed("disconnected")}},
       {}},
      {"two slots at once, one failing",
       {"slot=a,reply-delay=10", "slot=b,reply-delay=10,hangup-at=5"},
       {{"a", pass}, {"b", failed("disconnected")}},
       {}},
      {"a failed device tried again",
       {"slot=a,no-greeting,stay=1500"},
       {{"a", {"appeared", "started", "no-device", "started", "no-device", "emptied"}}},
       {"--retries", "1"}},
  };
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    auto station = Station(story.station);
    std::string fleetOut;
    const std::vector<json> events = RunFleet(story.devices, *station, &fleetOut);
    for (const auto& [slot, expected] : story.slots) {
      EXPECT_EQ(StoryOf(events, slot), expected) << slot << "\n" << station->Output();
    }
    // A device that stayed after its PASS or FAIL was never opened again.
    if (std::string(story.name).starts_with("stays")) {
      EXPECT_NE(fleetOut.find("sessions=1 "), std::string::npos) << fleetOut;
    }
    // Every attempt that failed tells its reason in the log's words; one
    // that never heard a greeting gave up only after the greeting wait.
    for (const json& e : events) {
      if (e["event"] != "attempt_ended" || e["result"] == "succeeded") continue;
      const auto message = kFailMessages.find(e["result"].get<std::string>());
      ASSERT_NE(message, kFailMessages.end()) << e;
      EXPECT_EQ(e["message"], message->second) << e;
      if (e["result"] == "no-device") {
        EXPECT_GE(e["seconds"].get<double>(), 0.5) << e;
      }
    }
  }
}

TEST_F(StationTest, SixteenDevicesInWavesAllPassWithTheImageByteForByte) {
  std::vector<std::string> devices;
  for (int i = 1; i <= 16; ++i) {
    devices.push_back("slot=s" + std::to_string(100 + i) +
                      ",at=" + std::to_string(i <= 8 ? 0 : 500) + ",stay=50");
  }
  auto station = Station();
  std::string fleetOut;
  const std::vector<json> events = RunFleet(devices, *station, &fleetOut);
  int passed = 0;
  for (const json& e : events)
    passed += e["event"] == "attempt_ended" && e["result"] == "succeeded";
  EXPECT_EQ(passed, 16) << station->Output();
  EXPECT_EQ(CountOf(fleetOut, "sha256=" + imageBytesSha), 16) << fleetOut;
  EXPECT_EQ(CountOf(fleetOut, "sessions=1 "), 16) << fleetOut;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "totals");
  EXPECT_EQ(events.back()["passed"], 16);
  EXPECT_EQ(events.back()["failed"], 0);
}

// The whole story in the operator's words (output to a log, not a
// terminal): 16 devices, four of them failing as the fleet makes them, each
// plugged in twice.
TEST_F(StationTest, SixteenDevicesEachArrivingTwiceGiveTheTotalsTheFleetSays) {
  Process station({KESTRAVA_CLI_PATH, "station", image, "--sha256", imageSha, "--watch",
                   slots.string(), "--greeting-wait", "0.5", "--block-timeout-ms", "500"});
  ASSERT_TRUE(station.WaitForText("Station ready")) << station.Output();
  Process fleet({KESTRAVA_DEVSIM_PATH, "--fleet", slots.string(), "--device", "no-greeting",
                 "--device", "hangup-at=3", "--device", "nak=2:30", "--device", "silent-at=1",
                 "--count", "12", "--rounds", "2", "--every", "20", "--stay", "50"});
  EXPECT_EQ(fleet.Wait(), 0);
  const std::string fleetOut = fleet.Output();
  EXPECT_EQ(CountOf(fleetOut, "left "), 32) << fleetOut;
  EXPECT_TRUE(station.WaitFor([](const std::string& out) {
    return CountOf(out, ": empty (device removed)") >= 32;
  })) << station.Output();
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 130);
  const std::string out = station.Output();

  EXPECT_NE(out.find("Totals: 24 passed, 8 failed, 0 in progress, "), std::string::npos) << out;
  const std::vector<std::string> failures = {"FAIL No device found!", "FAIL Device disconnected!",
                                             "FAIL Too many retries!",
                                             "FAIL Device not responding!"};
  for (int i = 1; i <= 16; ++i) {
    const std::string slot = "dev-" + std::to_string(i);
    char serial[16];
    std::snprintf(serial, sizeof serial, "KV%06d", i);
    const std::string outcome = i <= 4 ? failures[static_cast<std::size_t>(i - 1)]
                                       : "PASS version 3.0.1 serial " + std::string(serial);
    EXPECT_EQ(CountOf(out, slot + ": " + outcome), 2) << slot << "\n" << out;
    // Flashed twice, and the second time said so.
    EXPECT_EQ(CountOf(out, slot + ": flashing, version 3.0.1 serial " + serial +
                               " (already flashed with this image)"),
              i <= 4 ? 0 : 1)
        << slot << "\n"
        << out;
  }
  // Each device opened once per plugging-in; every PASS has the image byte
  // for byte, and no FAIL has it whole.
  EXPECT_EQ(CountOf(fleetOut, "sessions=1 "), 32) << fleetOut;
  EXPECT_EQ(CountOf(fleetOut, "sha256=" + imageBytesSha), 24) << fleetOut;
}

// On a terminal: one line per slot in the order of the slot names (a hub's
// port 1.1 before its port 1.10, which plain text order would swap), cut to
// the terminal's width and drawn in place; a FAIL printed above the slots,
// where it stays, and nothing else piling up there; the last change shown
// also when nothing runs after it.
TEST_F(StationTest, OnATerminalTheSlotsAreDrawnInPlaceWithOnlyTheFailsAbove) {
  testing::PtyPair terminal;
  ASSERT_TRUE(terminal.ok());
  ASSERT_TRUE(SetTerminalSize(terminal, 24, 60));
  // Held open here too, so that the terminal is there before and after the station.
  const int ours = open(terminal.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(ours, 0);
  Collected screen(dup(terminal.master()));
  const std::string first = "pci-0000:00:14.0-usb-0:1.1:1.0-port0";
  const std::string second = "pci-0000:00:14.0-usb-0:1.10:1.0-port0";
  // The names' column is as wide as the longest name.
  const std::string firstColumn = first + std::string(second.size() - first.size(), ' ');
  Process station({KESTRAVA_CLI_PATH, "station", image, "--sha256", imageSha, "--watch",
                   slots.string(), "--greeting-wait", "0.5", "--block-timeout-ms", "500"},
                  terminal.path());
  ASSERT_TRUE(screen.WaitForText("Station ready")) << screen.Text() << station.Output();

  // The second slot's device fails and leaves.
  auto fleet = Fleet({"slot=" + second + ",hangup-at=3,stay=50"});
  EXPECT_EQ(fleet->Wait(), 0);
  EXPECT_TRUE(screen.WaitFor([&](const std::string& text) {
    return LastPicture(text).find(second + "  empty") != std::string::npos;
  })) << screen.Text();
  // The first slot's device passes and stays: nothing runs after its PASS.
  Process device({KESTRAVA_DEVSIM_PATH, "--link", (slots / first).string()});
  EXPECT_TRUE(screen.WaitFor([&](const std::string& text) {
    return LastPicture(text).find(firstColumn + "  PASS  KV000001") != std::string::npos;
  })) << screen.Text();
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 130);
  device.Signal(SIGTERM);
  device.Wait();
  close(ours);
  screen.Join();
  const std::string out = screen.Text();

  const std::string last = LastPicture(out);
  const std::size_t passLine = last.find(firstColumn + "  PASS");
  const std::size_t emptyLine = last.find(second + "  empty");
  ASSERT_NE(passLine, std::string::npos) << last;
  ASSERT_NE(emptyLine, std::string::npos) << last;
  EXPECT_LT(passLine, emptyLine) << last;
  EXPECT_NE(last.find("Totals: 1 passed, 1 failed, 0 in progress, "), std::string::npos) << last;
  // Above the slots: the FAIL, once; nothing of arrivals and removals.
  EXPECT_EQ(CountOf(out, second + ": FAIL Device disconnected!"), 1) << out;
  EXPECT_EQ(CountOf(out, "(device removed)"), 0) << out;
  // Each slot's line and the totals fit in 59 columns (a full line makes
  // some terminals wrap); the FAIL's line was cut there.
  const std::string cutFail = (second + "  FAIL Device disconnected!").substr(0, 59);
  int cut = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = out.substr(start, end - start);
    if (const std::size_t erase = line.rfind("\x1b[J"); erase != std::string::npos) {
      line = line.substr(erase + 3);
    }
    if (line.find("-port0  ") == std::string::npos && !line.starts_with("Totals:")) continue;
    EXPECT_LE(line.size(), 59u) << line;
    cut += line == cutFail;
  }
  EXPECT_GE(cut, 1) << out;
}

// A screen shorter than the slots shows what fits and says what it leaves
// out, and a change of width redraws from the top instead of leaving the
// wrapped copies of the last picture above the new one.
TEST_F(StationTest, OnAShortOrResizedTerminalTheDrawingFits) {
  testing::PtyPair terminal;
  ASSERT_TRUE(terminal.ok());
  ASSERT_TRUE(SetTerminalSize(terminal, 8, 70));
  const int ours = open(terminal.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(ours, 0);
  Collected screen(dup(terminal.master()));
  Process station({KESTRAVA_CLI_PATH, "station", image, "--sha256", imageSha, "--watch",
                   slots.string(), "--greeting-wait", "0.5", "--block-timeout-ms", "2000"},
                  terminal.path());
  ASSERT_TRUE(screen.WaitForText("Station ready")) << screen.Text() << station.Output();
  std::vector<std::string> devices;
  for (int i = 1; i <= 10; ++i) {
    devices.push_back("slot=s" + std::to_string(i) + ",reply-delay=150,stay=-1");
  }
  auto fleet = Fleet(devices);
  ASSERT_TRUE(screen.WaitFor([](const std::string& text) {
    return LastPicture(text).find("more slot(s) not shown") != std::string::npos;
  })) << screen.Text();
  const std::size_t beforeResize = screen.Text().size();
  ASSERT_TRUE(SetTerminalSize(terminal, 8, 40));
  // Redrawn from the top, whole.
  ASSERT_TRUE(screen.WaitFor([&](const std::string& text) {
    const std::size_t clear = text.find("\x1b[H\x1b[2J", beforeResize);
    return clear != std::string::npos && text.find("Totals:", clear) != std::string::npos;
  })) << screen.Text().substr(beforeResize);
  // While they flash (no FAIL lines above them yet): every picture, what
  // follows an erase, fits in 7 lines of 69 columns, and after the resize
  // in 39.
  const std::string out = screen.Text();
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 130);
  fleet->Signal(SIGTERM);
  fleet->Wait();
  close(ours);
  screen.Join();
  std::size_t at = 0;
  int pictures = 0;
  while ((at = out.find("\x1b[", at)) != std::string::npos) {
    const std::size_t erase = out.find('J', at);
    if (erase == std::string::npos) break;
    const std::size_t next = out.find("\x1b[", erase);
    const std::string picture =
        out.substr(erase + 1, next == std::string::npos ? std::string::npos : next - erase - 1);
    at = erase + 1;
    if (picture.find("Totals:") == std::string::npos) continue;
    ++pictures;
    EXPECT_LE(CountOf(picture, "\n"), 7) << picture;
    const std::size_t width = erase > beforeResize + 40 ? 39 : 69;
    std::size_t start = 0;
    for (std::size_t end; (end = picture.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_LE(end - start, width + 1) << picture.substr(start, end - start);
    }
  }
  EXPECT_GE(pictures, 2) << out;
}

TEST_F(StationTest, ProgressComesAtMostEveryHalfSecondPerSlot) {
  auto station = Station();
  // About 1.2 s of blocks each, both at once.
  const std::vector<json> events =
      RunFleet({"slot=a,reply-delay=60,stay=50", "slot=b,reply-delay=60,stay=50"}, *station);
  for (const char* slot : {"a", "b"}) {
    SCOPED_TRACE(slot);
    int progress = 0;
    int lastBytes = -1;
    double seconds = -1;
    for (const json& e : events) {
      if (e.value("slot", "") != slot) continue;
      if (e["event"] == "progress") {
        ++progress;
        EXPECT_GE(e["bytes"].get<int>(), lastBytes) << e;
        EXPECT_LE(e["bytes"], e["total_bytes"]) << e;
        lastBytes = e["bytes"];
      }
      if (e["event"] == "attempt_ended") seconds = e["seconds"];
    }
    ASSERT_GT(seconds, 1.0) << station->Output();
    EXPECT_GE(progress, 2) << station->Output();
    EXPECT_LE(progress, 1 + static_cast<int>(seconds / 0.5)) << station->Output();
  }
}

// The slot's entry goes while the device's line stays (the device lost its
// pins behind an adapter that stays plugged in): the station stops waiting
// for it and ends the attempt as the device's going.
TEST_F(StationTest, AnEntryRemovedWhileItsLineStaysEndsDisconnectedWithinFiveSeconds) {
  auto station = Station();
  const std::string link = (slots / "a").string();
  // 20 blocks, 0.3 s each: far from done when the entry goes.
  Process device({KESTRAVA_DEVSIM_PATH, "--reply-delay", "300", "--link", link});
  ASSERT_TRUE(station->WaitForText("\"progress\",\"slot\":\"a\"")) << station->Output();
  ASSERT_EQ(unlink(link.c_str()), 0);
  const auto removed = std::chrono::steady_clock::now();
  ASSERT_TRUE(station->WaitForText("\"attempt_ended\"")) << station->Output();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - removed).count(), 5.0);
  ASSERT_TRUE(station->WaitForText("\"slot_emptied\"")) << station->Output();
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(), 130);
  device.Signal(SIGTERM);
  device.Wait();

  const std::vector<json> events = JsonEvents(station->Output());
  EXPECT_EQ(StoryOf(events, "a"),
            (std::vector<std::string>{"appeared", "started", "disconnected", "emptied"}));
  for (const json& e : events) {
    if (e["event"] != "attempt_ended") continue;
    EXPECT_EQ(e["message"], "Device disconnected!") << e;
    EXPECT_TRUE(e["log"].get<std::string>().ends_with("Device disconnected!\r\nUpdate failed!\r\n"))
        << e;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["failed"], 1);
  EXPECT_EQ(events.back()["cancelled"], 0);
}

TEST_F(StationTest, ASerialNumberFlashedBeforeIsSaidAndSkippedOnlyWhenAsked) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "--skip-flashed" : "flashed again");
    auto station =
        Station(skip ? std::vector<std::string>{"--skip-flashed"} : std::vector<std::string>{});
    std::string fleetOut;
    // The same device twice: plugged in, flashed, pulled out, plugged in again.
    const std::vector<json> events = RunFleet({"slot=a,stay=50,rounds=2"}, *station, &fleetOut);
    std::vector<json> ended;
    for (const json& e : events) {
      if (e["event"] == "attempt_ended") ended.push_back(e);
    }
    ASSERT_EQ(ended.size(), 2u) << station->Output();
    EXPECT_EQ(ended[0]["result"], "succeeded");
    EXPECT_EQ(ended[0]["already_flashed"], false);
    EXPECT_EQ(ended[1]["already_flashed"], true);
    EXPECT_EQ(ended[1]["skipped"], skip);
    EXPECT_EQ(ended[1]["result"], skip ? "cancelled" : "succeeded");
    // Skipped: not one block went to the device the second time.
    EXPECT_EQ(CountOf(fleetOut, "sha256=" + imageBytesSha), skip ? 1 : 2) << fleetOut;
    if (skip) {
      EXPECT_NE(fleetOut.find("blocks=0 bytes=0 "), std::string::npos) << fleetOut;
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["skipped"], skip ? 1 : 0);
  }
}

TEST_F(StationTest, AWrongSha256IsRefusedBeforeAnyPortIsOpened) {
  auto fleet = Fleet({"slot=a,stay=-1,leave-after=1500"});
  ASSERT_TRUE(fleet->WaitForText("arrived a"));
  std::string wrong = imageSha;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  Process station(
      {KESTRAVA_CLI_PATH, "station", image, "--sha256", wrong, "--watch", slots.string()});
  EXPECT_EQ(station.Wait(), 2);
  EXPECT_NE(station.Output().find("not the approved " + wrong), std::string::npos)
      << station.Output();
  EXPECT_EQ(fleet->Wait(), 0);
  EXPECT_NE(fleet->Output().find("left a KV000001 sessions=0 "), std::string::npos)
      << fleet->Output();
}

TEST_F(StationTest, UsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  // A folder that is not there is waited for when its parent is: one whose
  // parent is missing too is taken for a typo.
  const std::string missing = (dir.path() / "no-such" / "folder").string();
  for (const Case& c : std::vector<Case>{
           {"missing --watch folder and parent",
            {"--watch", missing},
            "no such folder, nor its parent"},
           {"--watch names a file", {"--watch", image}, "not a folder"},
           {"no --sha256", {"--watch", slots.string()}, "--sha256"},
           {"--job for another command", {}, "only the station"},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {KESTRAVA_CLI_PATH, "station", image};
    if (std::string(c.name).starts_with("--job")) {
      args = {KESTRAVA_CLI_PATH, "check", image, "--job", dir.Write("job", "")};
    } else if (!std::string(c.name).starts_with("no --sha256")) {
      args.insert(args.end(), {"--sha256", imageSha});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process station(args);
    EXPECT_EQ(station.Wait(), 2);
    EXPECT_NE(station.Output().find(c.says), std::string::npos) << station.Output();
  }
}

TEST_F(StationTest, AJobFileGivesTheOptionsAndAFlagWinsOverIt) {
  // The file says: give up on a device after 0.5 s and try it again twice;
  // the command line says once.
  const std::string job =
      dir.Write("line-3.job", "# line 3\nimage = \"" + image + "\"\nsha256 = \"" + imageSha +
                                  "\"\nwatch = [\"" + slots.string() +
                                  "\"]\ngreeting-wait = 0.5\nretries = 2\nlot = \"L-7\"\n");
  Process station({KESTRAVA_CLI_PATH, "station", "--job", job, "--retries", "1", "--json"});
  ASSERT_TRUE(station.WaitForText("\"station_ready\"")) << station.Output();
  const std::vector<json> events = RunFleet({"slot=a,no-greeting,stay=2500"}, station);
  EXPECT_EQ(StoryOf(events, "a"), (std::vector<std::string>{"appeared", "started", "no-device",
                                                            "started", "no-device", "emptied"}))
      << station.Output();
  for (const json& e : events) {
    if (e["event"] == "attempt_ended") {
      EXPECT_EQ(e["lot"], "L-7");
    }
  }
}

// A typo in a job file stops the station before anything is opened, with
// the file and line: run with a default instead, it would flash a line's
// boards with settings no one chose.
TEST_F(StationTest, AJobFileForgivesNoTypo) {
  const std::string good = "image = \"" + image + "\"\nsha256 = \"" + imageSha + "\"\nwatch = [\"" +
                           slots.string() + "\"]\n";
  struct Case {
    const char* name;
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {"a misspelt key", good + "greting-wait = 4\n", ":4: \"greting-wait\" is no key of a job"},
      {"a key that is not one", "lots = \"L-118\"\n" + good, ":1: \"lots\" is no key"},
      {"a key given twice", good + "image = \"other.hex\"\n",
       ":4: \"image\" is given twice (first on line 1)"},
      {"a list not closed", "watch = [\"s3\"\n" + good, ":1: \",\" or \"]\" was expected"},
      {"a text not closed", good + "lot = \"L-1\n", ":4: the text is not closed"},
      {"a number in quotes", good + "retries = \"2\"\n", ":4: \"retries\" takes a number"},
      {"a flag as a number", good + "skip-flashed = 1\n",
       ":4: \"skip-flashed\" takes true or false"},
      {"a text without quotes", good + "lot = L-7\n", ":4: \"L-7\" is no value"},
      {"two values", good + "lot = \"a\" \"b\"\n", ":4: more follows the value"},
      {"a backslash that is no escape", good + "records = \"C:\\fw\\r.db\"\n",
       ":4: \"\\f\" is no escape"},
      {"no value", good + "lot =\n", ":4: the value is missing"},
      {"a table that is none", good + "[lables]\n", ":4: [lables] is no table of a job"},
      {"a slot labelled twice", good + "[labels]\n\"a:1\" = \"A1\"\n'a:1' = \"A2\"\n",
       ":6: the slot \"a:1\" is labelled twice (first on line 5)"},
      {"a label that is no text", good + "[labels]\nb = 7\n", ":5: a slot's label is a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = dir.Write("line.job", c.text);
    Process station({KESTRAVA_CLI_PATH, "station", "--job", job});
    EXPECT_EQ(station.Wait(), 2);
    EXPECT_NE(station.Output().find(job + c.says), std::string::npos) << station.Output();
    EXPECT_EQ(station.Output().find("station_ready"), std::string::npos);
  }
  // Comments, blank lines, single quotes as they stand and a flag's true.
  const std::string job =
      dir.Write("ok.job", "# line 3\n\n" + good + "lot = 'L\\7' # the lot\nskip-flashed = true\n");
  Process station({KESTRAVA_CLI_PATH, "station", "--job", job, "--json"});
  ASSERT_TRUE(station.WaitForText("\"station_ready\"")) << station.Output();
  const std::vector<json> events = RunFleet({"slot=a,stay=50"}, station);
  bool ended = false;
  for (const json& e : events) {
    if (e["event"] != "attempt_ended") continue;
    ended = true;
    EXPECT_EQ(e["lot"], "L\\7");
  }
  EXPECT_TRUE(ended) << station.Output();
}

// The job names the slots for the operator: the label leads on every line,
// in JSON and on the page, and is recorded with the attempt.
TEST_F(StationTest, ASlotsLabelLeadsEverywhereAndIsRecorded) {
  const std::string records = (dir.path() / "labelled.db").string();
  const std::string job =
      dir.Write("line.job", "image = \"" + image + "\"\nsha256 = \"" + imageSha +
                                "\"\nwatch = [\"" + slots.string() + "\"]\nrecords = \"" + records +
                                "\"\n[labels]\n\"pci-0:1.1\" = \"A1\"\n");
  Process station({KESTRAVA_CLI_PATH, "station", "--job", job, "--json"});
  ASSERT_TRUE(station.WaitForText("\"station_ready\"")) << station.Output();
  const std::vector<json> events = RunFleet({"slot=pci-0:1.1,stay=50", "slot=b,stay=50"}, station);
  int labelled = 0;
  for (const json& e : events) {
    if (!e.contains("slot") || !e.contains("label")) continue;
    if (e["slot"] == "pci-0:1.1") {
      EXPECT_EQ(e["label"], "A1") << e;
      ++labelled;
    } else {
      EXPECT_TRUE(e["label"].is_null()) << e;
    }
  }
  EXPECT_GE(labelled, 4) << "appeared, started, ended, emptied";
  const testing::ProgramRun listed =
      testing::RunProgram({KESTRAVA_CLI_PATH, "records", "--records", records, "--json"});
  std::map<std::string, std::string> recorded;
  std::size_t start = 0;
  for (std::size_t end; (end = listed.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const json row = json::parse(listed.out.substr(start, end - start));
    recorded[row["slot"].get<std::string>()] = row["label"].get<std::string>();
  }
  EXPECT_EQ(recorded, (std::map<std::string, std::string>{{"pci-0:1.1", "A1"}, {"b", ""}}))
      << listed.out << listed.err;

  // On a terminal's lines the label comes first.
  Process lines({KESTRAVA_CLI_PATH, "station", "--job", job, "--label", "b=B2"});
  ASSERT_TRUE(lines.WaitForText("Station ready")) << lines.Output();
  auto fleet = Fleet({"slot=b,stay=50"});
  EXPECT_EQ(fleet->Wait(), 0);
  ASSERT_TRUE(lines.WaitForText("B2 b: PASS")) << lines.Output();
  lines.Signal(SIGINT);
  EXPECT_EQ(lines.Wait(), 130);
}

TEST_F(StationTest, ABusyPortFailsOnceUntilReplugged) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // Another program holds the port as kestrava-cli would: locked.
  const int holder = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  auto station = Station();
  // A slot's name is the user's (a folder's entry): beyond ASCII it stays as
  // it is in the events.
  const std::string name = "busy Pr\u00fcfplatz \u00e4";
  const std::string link = (slots / name).string();
  ASSERT_EQ(symlink(pty.path().c_str(), link.c_str()), 0);
  ASSERT_TRUE(station->WaitForText("\"port-unavailable\""));
  // Still plugged in: not tried again.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  unlink(link.c_str());
  ASSERT_TRUE(station->WaitForText("\"slot_emptied\""));
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(), 130);
  close(holder);
  const std::vector<json> events = JsonEvents(station->Output());
  EXPECT_EQ(StoryOf(events, name),
            (std::vector<std::string>{"appeared", "started", "port-unavailable", "emptied"}));
  for (const json& e : events) {
    if (e["event"] == "attempt_ended") {
      EXPECT_NE(e["reason"].get<std::string>().find("busy"), std::string::npos) << e;
    }
  }
}

// An entry is a link anyone who may write the folder can point anywhere:
// what is not a serial line, or is someone's terminal, is refused before it
// is opened, and left as it was.
TEST_F(StationTest, AnEntryThatLeadsToATerminalOrNoSerialLineIsNeverOpened) {
  testing::PtyPair login;
  ASSERT_TRUE(login.ok());
  termios before{};
  ASSERT_EQ(tcgetattr(login.master(), &before), 0);
  Process session(
      {"/usr/bin/setsid", "/bin/sh", "-c", "exec 3<>\"$0\"; exec sleep 60", login.path()});
  ASSERT_TRUE(testing::WaitUntil([&] { return SlotDeviceRefusal(login.path()).has_value(); }));
  auto station = Station();
  ASSERT_EQ(symlink(login.path().c_str(), (slots / "login").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (slots / "null").c_str()), 0);
  ASSERT_TRUE(station->WaitFor([](const std::string& out) {
    return CountOf(out, "\"attempt_ended\"") == 2;
  })) << station->Output();
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(), 130);
  std::map<std::string, std::string> reasons;
  for (const json& e : JsonEvents(station->Output())) {
    if (e["event"] != "attempt_ended") continue;
    EXPECT_EQ(e["result"], "port-unavailable") << e;
    reasons[e["slot"].get<std::string>()] = e["reason"].get<std::string>();
  }
  EXPECT_NE(reasons["login"].find("is the terminal of pid"), std::string::npos) << reasons["login"];
  EXPECT_NE(reasons["null"].find("is not a terminal device"), std::string::npos) << reasons["null"];
  termios after{};
  ASSERT_EQ(tcgetattr(login.master(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's settings untouched";
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  session.Signal(SIGKILL);
}

// Another program on a slot's port (a modem manager probing every new
// port, a terminal program) is named in a failed attempt: it may be why.
TEST_F(StationTest, AFailedAttemptNamesTheOtherProgramsOnItsPort) {
  testing::PtyPair device;  // a device that never greets
  ASSERT_TRUE(device.ok());
  Process prober({"/bin/sh", "-c", "exec 3<>\"$0\"; exec sleep 60", device.path()});
  ASSERT_TRUE(testing::WaitUntil([&] { return !PortHolders(device.path()).empty(); }));
  auto station = Station();
  ASSERT_EQ(symlink(device.path().c_str(), (slots / "probed").c_str()), 0);
  ASSERT_TRUE(station->WaitForText("\"attempt_ended\"")) << station->Output();
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(), 130);
  bool ended = false;
  for (const json& e : JsonEvents(station->Output())) {
    if (e["event"] != "attempt_ended") continue;
    ended = true;
    EXPECT_EQ(e["result"], "no-device");
    ASSERT_EQ(e["holders"].size(), 1u) << e;
    EXPECT_EQ(e["holders"][0]["program"], "sleep");
    EXPECT_EQ(e["holders"][0]["pid"], prober.pid());
  }
  EXPECT_TRUE(ended);
  prober.Signal(SIGKILL);
}

// A board swapped at once (the link removed and made again to another
// device within the grace time): the first attempt ends as its device went
// away, and the new device is a new attempt.
TEST_F(StationTest, ALinkMadeAgainToAnotherDeviceEndsTheAttemptAndStartsANewOne) {
  testing::PtyPair first;
  testing::PtyPair second;  // never greets
  ASSERT_TRUE(first.ok() && second.ok());
  auto station = Station();
  const std::filesystem::path link = slots / "swapped";
  ASSERT_EQ(symlink(first.path().c_str(), link.c_str()), 0);
  std::vector<uint8_t> greeting = {0x42};
  const std::string identity =
      "KV-FAKE0001"
      "3.0.1"
      "HW-02"
      "KV000001";
  greeting.insert(greeting.end(), identity.begin(), identity.end());
  // The first device greets once the station has its port open and set up,
  // takes its first block, and answers no more.
  ASSERT_TRUE(testing::WaitUntil([&] { return !PortHolders(first.path()).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(first.Send(greeting));
  ASSERT_FALSE(first.Receive(2, 5000).empty()) << station->Output();
  std::filesystem::remove(link);
  ASSERT_EQ(symlink(second.path().c_str(), link.c_str()), 0);
  ASSERT_TRUE(station->WaitFor([](const std::string& out) {
    return CountOf(out, "\"attempt_ended\"") == 2;
  })) << station->Output();
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(), 130);
  EXPECT_EQ(StoryOf(JsonEvents(station->Output()), "swapped"),
            (std::vector<std::string>{"appeared", "started", "disconnected", "appeared", "started",
                                      "no-device"}))
      << station->Output();
}

TEST_F(StationTest, AWatchedFolderRemovedIsSaidAndTheOthersGoOn) {
  const std::filesystem::path other = dir.path() / "other";
  std::filesystem::create_directories(other);
  auto station = Station({"--watch", other.string()});
  std::filesystem::remove_all(other);
  ASSERT_TRUE(station->WaitForText("\"folder_gone\""));
  const std::vector<json> events = RunFleet({"slot=a,stay=50"}, *station);
  EXPECT_EQ(StoryOf(events, "a"),
            (std::vector<std::string>{"appeared", "started", "succeeded", "emptied"}));
}

// udev makes /dev/serial/by-path with the first USB serial link and removes
// it, and the folder above, with the last: a folder that is not there is
// waited for, watched once it comes, and waited for again when it goes, from
// wherever the way to it then ends.
TEST_F(StationTest, AFolderThatIsNotThereIsWatchedWhenItComesAndAgainAfterItWent) {
  const std::filesystem::path usb = dir.path() / "usb";
  const std::filesystem::path byPath = usb / "by-path";
  std::filesystem::create_directories(usb);
  auto station = Station({"--watch", byPath.string()});
  const auto flashOne = [&](const std::string& slot) {
    Process fleet({KESTRAVA_DEVSIM_PATH, "--fleet", byPath.string(), "--device",
                   "slot=" + slot + ",stay=50"});
    EXPECT_EQ(fleet.Wait(), 0) << fleet.Output();
    EXPECT_TRUE(station->WaitFor([&](const std::string& out) {
      return out.find("\"slot_emptied\",\"slot\":\"" + slot + "\"") != std::string::npos;
    })) << station->Output();
  };
  ASSERT_TRUE(station->WaitForText("\"folder_waiting\"")) << station->Output();

  std::filesystem::create_directories(byPath);
  ASSERT_TRUE(station->WaitForText("\"folder_watched\"")) << station->Output();
  flashOne("first");

  // by-path goes first, then usb: the wait moves up to the test's folder,
  // and comes down again as the folders are made.
  std::filesystem::remove_all(usb);
  ASSERT_TRUE(station->WaitForText("\"folder_gone\"")) << station->Output();
  std::filesystem::create_directories(byPath);
  ASSERT_TRUE(station->WaitFor([](const std::string& out) {
    return CountOf(out, "\"folder_watched\"") == 2;
  })) << station->Output();
  flashOne("second");
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(), 130);

  const std::vector<json> events = JsonEvents(station->Output());
  std::vector<std::string> folder;
  for (const json& e : events) {
    if (e["event"] == "folder_waiting" || e["event"] == "folder_gone" ||
        e["event"] == "folder_watched") {
      folder.push_back(e["event"].get<std::string>() + " " + e.value("waiting_on", ""));
      EXPECT_EQ(e["folder"], byPath.string());
    }
  }
  // Gone, it is waited for from usb if the station looked before usb went
  // too, else from the test's folder.
  ASSERT_EQ(folder.size(), 4u) << station->Output();
  EXPECT_TRUE(folder[2] == "folder_gone " + usb.string() ||
              folder[2] == "folder_gone " + dir.path().string())
      << folder[2];
  folder[2] = "folder_gone";
  EXPECT_EQ(folder, (std::vector<std::string>{"folder_waiting " + usb.string(), "folder_watched ",
                                              "folder_gone", "folder_watched "}));
  for (const char* slot : {"first", "second"}) {
    EXPECT_EQ(StoryOf(events, slot),
              (std::vector<std::string>{"appeared", "started", "succeeded", "emptied"}))
        << slot;
  }
}

TEST_F(StationTest, CtrlCCancelsEveryRunningAttempt) {
  auto station = Station();
  auto fleet = Fleet({"slot=a,reply-delay=100,stay=-1", "slot=b,reply-delay=100,stay=-1",
                      "slot=c,reply-delay=100,stay=-1"});
  // Each slot is flashing when the signal comes.
  ASSERT_TRUE(station->WaitFor([](const std::string& out) {
    return out.find("\"progress\",\"slot\":\"a\"") != std::string::npos &&
           out.find("\"progress\",\"slot\":\"b\"") != std::string::npos &&
           out.find("\"progress\",\"slot\":\"c\"") != std::string::npos;
  })) << station->Output();
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(), 130);
  fleet->Signal(SIGTERM);
  EXPECT_EQ(fleet->Wait(), 0);
  const std::vector<json> events = JsonEvents(station->Output());
  for (const char* slot : {"a", "b", "c"}) {
    EXPECT_EQ(StoryOf(events, slot), (std::vector<std::string>{"appeared", "started", "cancelled"}))
        << slot;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "totals");
  EXPECT_EQ(events.back()["cancelled"], 3);
  EXPECT_EQ(events.back()["exit_code"], 130);
}

}  // namespace
}  // namespace kestrava
