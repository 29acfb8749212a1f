// A station and its simulated fleet as real processes: kestrava-cli station
// watching a folder of the test's, and kestrava-devsim --fleet making
// devices arrive in it and leave it, as udev's links come and go.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "ImageText.h"
#include "image/Sha256.h"

namespace kestrava::testing {

class StationFleet {
 public:
  // The image and the slots' folder `slotsName` go into `dir`.
  explicit StationFleet(const std::filesystem::path& dir, const std::string& slotsName = "slots")
      : slots(dir / slotsName) {
    std::filesystem::create_directories(slots);
    const std::string text = ImageText(std::vector<int>(20, 40), &imageBytes);
    image = (dir / "fw.hex").string();
    if (!std::filesystem::exists(image)) std::ofstream(image, std::ios::binary) << text;
    imageSha = Sha256Of(std::string(text.begin(), text.end()));
    imageBytesSha = Sha256Of(std::string(imageBytes.begin(), imageBytes.end()));
  }

  // A station on the folder with --json, once it watches it.
  std::unique_ptr<ChildProcess> Station(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {
        KESTRAVA_CLI_PATH, "station",         image, "--sha256",           imageSha, "--watch",
        slots.string(),    "--greeting-wait", "0.5", "--block-timeout-ms", "500",    "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto station = std::make_unique<ChildProcess>(args);
    EXPECT_TRUE(station->WaitForText("\"station_ready\"")) << station->Output();
    return station;
  }

  std::unique_ptr<ChildProcess> Fleet(const std::vector<std::string>& devices) const {
    std::vector<std::string> args = {KESTRAVA_DEVSIM_PATH, "--fleet", slots.string()};
    for (const std::string& d : devices) {
      args.push_back("--device");
      args.push_back(d);
    }
    return std::make_unique<ChildProcess>(args);
  }

  // Runs the fleet to its end and waits until `station` has emptied every
  // slot the fleet left; the fleet's output.
  std::string RunFleet(const std::vector<std::string>& devices, ChildProcess& station) const {
    const int before = CountOf(station.Output(), "\"slot_emptied\"");
    auto fleet = Fleet(devices);
    EXPECT_EQ(fleet->Wait(), 0);
    const std::string out = fleet->Output();
    const int left = CountOf(out, "left ");
    EXPECT_TRUE(station.WaitFor([&](const std::string& o) {
      return CountOf(o, "\"slot_emptied\"") >= before + left;
    })) << station.Output();
    return out;
  }

  // Ctrl-C, and the station's events.
  static std::vector<nlohmann::json> Stop(ChildProcess& station) {
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(), 130) << station.Output();
    return Events(station.Output());
  }

  static std::vector<nlohmann::json> Events(const std::string& text) {
    std::vector<nlohmann::json> events;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto e = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      EXPECT_FALSE(e.is_discarded()) << text.substr(start, end - start);
      if (!e.is_discarded()) events.push_back(std::move(e));
    }
    return events;
  }

  static std::vector<nlohmann::json> EventsOf(const std::vector<nlohmann::json>& events,
                                              const std::string& kind) {
    std::vector<nlohmann::json> found;
    for (const auto& e : events) {
      if (e.value("event", "") == kind) found.push_back(e);
    }
    return found;
  }

  static int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

  static std::string Sha256Of(const std::string& bytes) {
    Sha256 sha;
    sha.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return sha.HexDigest();
  }

  std::filesystem::path slots;
  std::string image;
  Bytes imageBytes;
  std::string imageSha;       // of the file, as the job names it
  std::string imageBytesSha;  // of the image bytes a device accepts
};

}  // namespace kestrava::testing
