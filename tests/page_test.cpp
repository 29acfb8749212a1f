// The station page's board and its address, in memory: what the page and a
// supervisor's tool read from /api/state. The page over HTTP and in a
// browser is tested against the real programs (tests/page/).
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "page/PageServer.h"
#include "page/StationBoard.h"

namespace kestrava::page {
namespace {

using json = nlohmann::json;

Tile Flashing(const std::string& name, int percent, MonoTime started) {
  Tile tile;
  tile.name = name;
  tile.state = TileState::Flashing;
  tile.percent = percent;
  tile.serial = "KV000001";
  tile.started = started;
  return tile;
}

AttemptLine Ended(int64_t number, const std::string& serial, TileState outcome, int tryNumber = 1) {
  AttemptLine line;
  line.number = number;
  line.slot = "a";
  line.serial = serial;
  line.outcome = outcome;
  line.tryNumber = tryNumber;
  return line;
}

TEST(ListenAddressTest, ParsesEachFormAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"8080", true, "127.0.0.1", 8080},
      {"0", true, "127.0.0.1", 0},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"localhost:65535", true, "localhost", 65535},
      {"[::1]:9000", true, "::1", 9000},
      {"65536", false, "", 0},
      {"99999999999", false, "", 0},
      {":8080", false, "", 0},
      {"host:", false, "", 0},
      {"::1:8080", false, "", 0},  // IPv6 without brackets
      {"[::1]8080", false, "", 0},
      {"-1", false, "", 0},
      {"80a", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    ListenAddress address;
    const bool ok = ParseListenAddress(c.text, &address);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok && c.ok) {
      EXPECT_EQ(address.host, c.host) << c.text;
      EXPECT_EQ(address.port, c.port) << c.text;
    }
  }
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopback(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "192.168.1.10", "::", "10.127.0.1", "station.local"}) {
    EXPECT_FALSE(IsLoopback(host)) << host;
  }
}

TEST(StationBoardTest, CountsAChangeOnlyWhenWhatIsShownChanges) {
  StationBoard board({"fw.hex", "0123456789abcdef0123", "L-1", "line-3"});
  const MonoTime started = MonoNow();
  const uint64_t before = board.Changes();
  board.SetSlots({Flashing("a", 10, started)}, 0, 0, 1, 1.0);
  const uint64_t once = board.Changes();
  EXPECT_EQ(once, before + 1);
  // The same picture later: the time went on, nothing changed.
  board.SetSlots({Flashing("a", 10, started)}, 0, 0, 1, 2.0);
  EXPECT_EQ(board.Changes(), once);
  EXPECT_EQ(board.WaitForChange(once, std::chrono::milliseconds(0)), once);
  board.SetSlots({Flashing("a", 11, started)}, 0, 0, 1, 2.0);
  EXPECT_EQ(board.Changes(), once + 1);

  const json state = json::parse(board.StateJson());
  EXPECT_EQ(state["changes"], once + 1);
  EXPECT_EQ(state["job"]["sha256_prefix"], "0123456789ab");
  EXPECT_EQ(state["slots"][0]["text"], "FLASHING 11 %");
  EXPECT_EQ(state["slots"][0]["running"], true);
  EXPECT_TRUE(state["slots"][0]["failure"].is_null());
}

TEST(StationBoardTest, KeepsTheLastTwentyAttemptsNewestFirstAndTheFirstPassYield) {
  StationBoard board({"fw.hex", "ab", "", ""});
  // Device A passes at once; B fails, then passes on its retry; C fails;
  // an attempt without a device (no greeting) is no device of the yield.
  board.AddAttempt(Ended(1, "A", TileState::Passed));
  board.AddAttempt(Ended(2, "B", TileState::Failed));
  board.AddAttempt(Ended(3, "B", TileState::Passed, 2));
  board.AddAttempt(Ended(4, "C", TileState::Failed));
  board.AddAttempt(Ended(5, "", TileState::Failed));
  json state = json::parse(board.StateJson());
  EXPECT_EQ(state["totals"]["devices"], 3);
  EXPECT_DOUBLE_EQ(state["totals"]["first_pass_yield"].get<double>(), 1.0 / 3);
  EXPECT_TRUE(state["job"]["lot"].is_null());

  for (int64_t n = 6; n <= 30; ++n) board.AddAttempt(Ended(n, "", TileState::Failed));
  state = json::parse(board.StateJson());
  ASSERT_EQ(state["attempts"].size(), StationBoard::kAttemptsKept);
  EXPECT_EQ(state["attempts"].front()["number"], 30);
  EXPECT_EQ(state["attempts"].back()["number"], 11);
}

TEST(StationBoardTest, ClosingWakesAReaderAtOnce) {
  StationBoard board({"fw.hex", "ab", "", ""});
  const uint64_t seen = board.Changes();
  board.Close();
  // Would wait the whole hour were it not told.
  EXPECT_EQ(board.WaitForChange(seen, std::chrono::hours(1)), seen);
  EXPECT_TRUE(board.Closed());
}

// The folders the station waits for are on the page while they are missing,
// and a change only when that list changes.
TEST(StationBoardTest, SaysWhichFoldersItWaitsFor) {
  StationBoard board({"fw.hex", "ab", "", ""});
  EXPECT_EQ(json::parse(board.StateJson())["waiting_for_folders"], json::array());
  const uint64_t before = board.Changes();
  board.SetWaitedFolders({{"/dev/serial/by-path", "/dev", false}});
  EXPECT_EQ(board.Changes(), before + 1);
  board.SetWaitedFolders({{"/dev/serial/by-path", "/dev", false}});
  EXPECT_EQ(board.Changes(), before + 1) << "the same list is no change";
  EXPECT_EQ(
      json::parse(board.StateJson())["waiting_for_folders"],
      json::parse(R"([{"folder": "/dev/serial/by-path", "waiting_on": "/dev", "went": false}])"));
  board.SetWaitedFolders({});
  EXPECT_EQ(json::parse(board.StateJson())["waiting_for_folders"], json::array());
}

// JSON for people and their tools: the characters that would act on a
// terminal (C1 controls) or reorder what a page shows (bidirectional
// formatting) are escapes; every other character stays as it is, and a JSON
// reader gets the same text back.
TEST(StationBoardTest, TheStatesJsonCarriesNoInvisibleControls) {
  const struct {
    std::string name;
    std::string escaped;  // as it stands in the JSON text
  } cases[] = {
      {"\xE2\x80\xAE"
       "exe.txt",
       "\\u202eexe.txt"},  // RIGHT-TO-LEFT OVERRIDE
      {"a\xE2\x81\xA6"
       "b\xE2\x81\xA9",
       "a\\u2066b\\u2069"},
      {"\xC2\x9B"
       "31m",
       "\\u009b31m"},  // CSI
      {"\xC2\x9D"
       "0;x\xC2\x9C",
       "\\u009d0;x\\u009c"},
      {"\xD8\x9C"
       "x",
       "\\u061cx"},
      {"Pr\xC3\xBC"
       "fplatz \xE2\x82\xAC",
       "Pr\xC3\xBC"
       "fplatz \xE2\x82\xAC"},  // as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    StationBoard board({"fw.hex", "ab", "", ""});
    Tile tile;
    tile.name = c.name;
    board.SetSlots({tile}, 0, 0, 0, 1.0);
    const std::string text = board.StateJson();
    EXPECT_NE(text.find("\"" + c.escaped + "\""), std::string::npos) << text;
    EXPECT_EQ(json::parse(text)["slots"][0]["name"], c.name);
  }
}

// A request must name the station by a name it answers to: a web page
// elsewhere must not reach it under its own name re-pointed here.
TEST(PageServerHostTest, AnswersOnlyToItsAddressesLocalhostAndItsNames) {
  const std::vector<std::string> names = {"station-3", "Station-3.Line.Example"};
  const struct {
    const char* host;
    bool answered;
  } cases[] = {
      {"", true},  // HTTP/1.0 sends none
      {"127.0.0.1:8080", true},
      {"192.168.4.20", true},
      {"[::1]:8080", true},
      {"[fe80::1%25eth0]", true},
      {"localhost:8080", true},
      {"LOCALHOST.", true},
      {"station-3", true},
      {"station-3.line.example:80", true},
      {"STATION-3.LINE.EXAMPLE.", true},
      {"rebound.example", false},
      {"station-3.rebound.example", false},
      {"127.0.0.1.rebound.example", false},
      {"localhost.rebound.example", false},
      {"[::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostAnswered(c.host, names), c.answered);
  }
}

// A port that another station serves is refused, naming it, rather than
// shared between the two; a station started again gets its port back at
// once, also while the last run's connections wait out their TIME_WAIT.
TEST(PageServerPortTest, APortServedAlreadyIsRefusedAndAStoppedOnesPortIsFreeAgain) {
  StationBoard board({"fw.hex", "ab", "", ""});
  std::string error;
  PageServer first(board);
  ASSERT_TRUE(first.Start("127.0.0.1", 0, &error)) << error;
  const int port = first.Port();
  {
    httplib::Client client("127.0.0.1", port);
    const auto answer = client.Get("/api/state");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }

  PageServer second(board);
  EXPECT_FALSE(second.Start("127.0.0.1", port, &error));
  EXPECT_NE(error.find("127.0.0.1 port " + std::to_string(port)), std::string::npos) << error;

  first.Stop();
  PageServer again(board);
  EXPECT_TRUE(again.Start("127.0.0.1", port, &error)) << error;
  EXPECT_EQ(again.Port(), port);
}

}  // namespace
}  // namespace kestrava::page
