// The example images shipped for new users do what their README says.
#include <string>

#include <gtest/gtest.h>

#include "image/BlockChain.h"
#include "serial/ComPort.h"
#include "sim/DeviceSimulator.h"
#include "support/RecordingView.h"
#include "update/ImagePreparation.h"
#include "update/UpdateCommand.h"

namespace kestrava {
namespace {

// Runs the shipped example images through the open and load calls and compares verdict, byte count
// and block count with fixed values. The images that load without a verdict are then sent to a
// simulated device over a port. What the device accepted must equal the bytes the loader produced.
std::string Example(const std::string& name) {
  return std::string(KESTRAVA_EXAMPLES_DIR) + "/" + name;
}

TEST(Examples, CheckVerdictsAndLayout) {
  struct Case {
    std::string file;
    UpdateResult verdict;
    int32_t bytes, blocks;
  } cases[] = {
      {"tiny.hex", UpdateResult::None, 5, 1},
      {"multi-block.hex", UpdateResult::None, 1898, 8},
      {"damaged.hex", UpdateResult::ImageDamaged, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ImageFile file;
    ASSERT_EQ(OpenImage(file, Example(c.file)), UpdateResult::None);
    FirmwareImage image;
    // An EXPECT, so that size and block count are checked for the damaged image too: its bytes
    // stay in the buffer, and its one whole block is still counted.
    EXPECT_EQ(LoadImage(file, image), c.verdict);
    EXPECT_EQ(image.size, c.bytes);
    EXPECT_EQ(CheckBlockChain(image).blocks, c.blocks);
  }
}

TEST(Examples, GoodImagesUpdateASimulatedDevice) {
  for (const std::string name : {"tiny.hex", "multi-block.hex"}) {
    SCOPED_TRACE(name);
    FirmwareImage expected;
    ImageFile file;
    ASSERT_EQ(OpenImage(file, Example(name)), UpdateResult::None);
    ASSERT_EQ(LoadImage(file, expected), UpdateResult::None);

    sim::DeviceSimulator sim;
    ASSERT_TRUE(sim.Start());
    testing::RecordingView view;
    UpdateState state{std::make_unique<ComPort>()};
    ASSERT_TRUE(testing::StartAsWindow(state, view, sim.PortPath(), Example(name)));
    ASSERT_TRUE(view.WaitUntilEnabled());
    JoinWorker(state);
    EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
    // The data buffer is larger than the image, so only its first size bytes are compared.
    EXPECT_EQ(sim.Accepted(),
              std::vector<uint8_t>(expected.data.begin(), expected.data.begin() + expected.size));
  }
}

}  // namespace
}  // namespace kestrava
