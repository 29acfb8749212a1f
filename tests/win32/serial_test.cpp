// The Windows serial layer without a device: port names, what Open refuses,
// and the port list from the registry. tests/win32/link_test.cpp has the
// port against devices.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OpenHandles.h"
#include "SerialCommKey.h"
#include "serial/ComPort.h"
#include "serial/PortList.h"
#include "support/RefusedPort.h"
#include "support/TempDir.h"

namespace kestrava {
namespace {

using testing::OpenHandles;

// The prefix goes only on "COM" followed by nothing but digits, and the letters keep their case.
// Any other name comes back unchanged, so a path that already has the prefix does not get it
// twice. Windows needs the prefix from COM10 up, as only COM1 to COM9 open by their bare names.
TEST(ComPortNames, BareComPortsGoThroughTheDeviceNamespace) {
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {
      {"COM1", "\\\\.\\COM1"},
      {"COM10", "\\\\.\\COM10"},
      {"com255", "\\\\.\\com255"},
      {"\\\\.\\COM3", "\\\\.\\COM3"},  // already there
      {"COM", "COM"},
      {"COM1:", "COM1:"},
      {"COMX", "COMX"},
      {"COM 1", "COM 1"},
      {"CNCA0", "CNCA0"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ComPort::DevicePath(c.name), c.path) << c.name;
}

TEST(ComPortOpen, RefusesWhatIsNoSerialPortAndLeavesItAlone) {
  testing::TempDir dir;
  // The text is read back at the end: an Open that truncated the file or wrote to it would change
  // "keep me".
  const std::string file = dir.Write("regular.txt", "keep me");
  // A pipe with a listening end: opening it would connect.
  const std::string pipeName =
      "\\\\.\\pipe\\kestrava-serial-" + std::to_string(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1,
                                       1024, 1024, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  // Rows that stop after the time-out expect OpenFailed. The explicit length 8 (3 + 1 + 4) keeps
  // the embedded NUL and what follows it; without it the row would only repeat "NUL". The regular
  // file alone gives OpenFailed, so BadArgument for the same file shows that a baud rate of 0 or a
  // time-out of -1 is reported in preference to the file being no port.
  struct Case {
    std::string name;
    int32_t baud;
    int32_t timeoutMs;
    LinkFault fault = LinkFault::OpenFailed;
  } cases[] = {
      {"", 38400, 100},
      {"COM199", 38400, 100},
      {"\\\\.\\COM199", 38400, 100},
      {"no-such-port", 38400, 100},
      {file, 38400, 100},
      {dir.path().string(), 38400, 100},
      {"NUL", 38400, 100},
      {pipeName, 38400, 100},
      // The caller's mistakes.
      {std::string("NUL\0COM1", 8), 38400, 100, LinkFault::BadArgument},
      {file, 0, 100, LinkFault::BadArgument},
      {file, 38400, -1, LinkFault::BadArgument},
  };
  // Counted once the pipe exists and compared before it is closed, so the pipe's own handle is in
  // both counts.
  const DWORD handlesBefore = OpenHandles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.baud) + " " + std::to_string(c.timeoutMs));
    ComPort port;
    EXPECT_FALSE(port.Open(c.name, c.baud, c.timeoutMs));
    testing::ExpectRefusedAndClosed(port, c.fault);
  }
  EXPECT_EQ(OpenHandles(), handlesBefore) << "a failed Open must close what it opened";
  CloseHandle(pipe);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST(ComPortOpen, MissingPortIsNamedAsSuch) {
  ComPort port;
  EXPECT_FALSE(port.Open("COM199", 38400, 100));
  // The system's own code tells a port that is not there from one that is there but cannot be
  // opened, which the fault OpenFailed alone does not.
  EXPECT_EQ(port.LastSystemError(), ERROR_FILE_NOT_FOUND);
}

// --- Port list -------------------------------------------------------------------

std::vector<PortInfo> Collect(std::string* error = nullptr) {
  std::vector<PortInfo> ports;
  try {
    ForEachSerialPort([&ports](const PortInfo& p) { ports.push_back(p); });
  } catch (const std::runtime_error& e) {
    if (error) *error = e.what();
  }
  return ports;
}

std::vector<std::string> Paths(const std::vector<PortInfo>& ports) {
  std::vector<std::string> paths;
  for (const PortInfo& p : ports) paths.push_back(p.path);
  return paths;
}

class PortListTest : public ::testing::Test {
 protected:
  // The key belongs to the whole machine, so values left in it would show up as extra ports. A
  // failed ASSERT here also keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(key.Clear()) << "the registry refused the test's key"; }
  testing::SerialCommKey key;
};

// The names sort in the order they are written, so that the registry's
// order is the same whether it keeps them as written (Windows) or sorted
// (wine).
TEST_F(PortListTest, EachValueIsAPortInRegistryOrder) {
  using K = testing::SerialCommKey;
  ASSERT_TRUE(K::SetText("\\Device\\Serial0", "COM1"));
  ASSERT_TRUE(K::SetText("\\Device\\Serial1", "COM12"));
  ASSERT_TRUE(K::SetText("\\Device\\Serial2", "COM4", REG_EXPAND_SZ));
  // The text ends at the first NUL, so these 8 bytes give "COM5" and the "xy" is dropped.
  ASSERT_TRUE(K::Set("\\Device\\Serial3", REG_SZ, {'C', 'O', 'M', '5', 0, 'x', 'y', 0}));
  // The registry does not add a missing terminator, so the reader has to stop at the data's size,
  // here 4 bytes.
  ASSERT_TRUE(K::Set("\\Device\\Serial4", REG_SZ, {'C', 'O', 'M', '6'}));  // no NUL
  ASSERT_TRUE(K::SetText("\\Device\\Serial5", ""));
  // With no data the type does not matter: the value is listed with an empty path, whereas binary
  // data with bytes in it is passed over in the next test.
  ASSERT_TRUE(K::Set("\\Device\\Serial6", REG_BINARY, {}));  // no data at all
  ASSERT_TRUE(K::SetText("\\Device\\Serial7", "COM1"));      // duplicates are kept

  const DWORD handlesBefore = OpenHandles();
  std::string error;
  const std::vector<PortInfo> ports = Collect(&error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(Paths(ports),
            (std::vector<std::string>{"COM1", "COM12", "COM4", "COM5", "COM6", "", "", "COM1"}));
  ASSERT_EQ(ports.size(), 8u);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // The description is the value's name. Its number matches the index because none of the eight
    // values is passed over.
    EXPECT_EQ(ports[i].description, "\\Device\\Serial" + std::to_string(i));
    EXPECT_EQ(ports[i].manufacturer + ports[i].product + ports[i].vendorId + ports[i].productId +
                  ports[i].serialNumber,
              "");
  }
  EXPECT_EQ(OpenHandles(), handlesBefore);
  EXPECT_EQ(Paths(ListSerialPorts()), Paths(ports));
}

// A driver may leave a value that is not text: it names no port, and the
// ports after it are listed as if it were not there.
TEST_F(PortListTest, ValueThatIsNotTextIsPassedOverAndTheListGoesOn) {
  using K = testing::SerialCommKey;
  ASSERT_TRUE(K::SetText("\\Device\\Serial0", "COM1"));
  ASSERT_TRUE(K::Set("\\Device\\Serial1", REG_DWORD, {3, 0, 0, 0}));
  // The type decides, not the bytes: these spell a port name and are still not listed.
  ASSERT_TRUE(K::Set("\\Device\\Serial2", REG_BINARY, {'C', 'O', 'M', '9'}));
  // This name sorts ahead of the others where the registry sorts, but as the value is never listed
  // the expected order holds either way.
  ASSERT_TRUE(K::Set("\\Device\\Multi", REG_MULTI_SZ, {'C', 'O', 'M', '8', 0, 0}));
  ASSERT_TRUE(K::SetText("\\Device\\Serial3", "COM2"));

  const DWORD handlesBefore = OpenHandles();
  std::string error;
  const std::vector<PortInfo> ports = Collect(&error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(Paths(ports), (std::vector<std::string>{"COM1", "COM2"}));
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[1].description, "\\Device\\Serial3");
  EXPECT_EQ(OpenHandles(), handlesBefore);
  EXPECT_EQ(Paths(ListSerialPorts()), Paths(ports));
}

TEST_F(PortListTest, NoKeyMeansNoPorts) {
  // A missing key counts as an empty list and not as an error, so nothing is thrown and the error
  // text stays empty.
  ASSERT_TRUE(key.Remove());
  std::string error;
  EXPECT_TRUE(Collect(&error).empty());
  EXPECT_EQ(error, "");
  ASSERT_TRUE(key.Clear());
  EXPECT_TRUE(Collect(&error).empty()) << "an empty key lists nothing";
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace kestrava
