// Why a port could not be opened, and who holds it: on the real file
// system, pseudo-terminals and this machine's /proc.
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "serial/ComPort.h"
#include "serial/PortDiagnosis.h"
#include "support/PtyPair.h"

namespace kestrava {
namespace {

constexpr int32_t kBaud = 38400;

std::string OwnCommandName() {
  std::ifstream file("/proc/self/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

TEST(PortDiagnosisTest, ReasonAndFixFollowTheSystemError) {
  struct Case {
    int error;
    std::string reason;
    std::string hint;  // a part of it; "" for none
  } cases[] = {
      {EACCES, "/dev/ttyUSB0: permission denied", "sudo usermod -aG dialout $USER"},
      {EPERM, "/dev/ttyUSB0: permission denied", "dialout"},
      {ENOENT, "/dev/ttyUSB0: no such device", "kestrava-cli ports"},
      {ENOTTY, "/dev/ttyUSB0: not a serial port", "kestrava-cli ports"},
      {EBUSY,
       "/dev/ttyUSB0: busy, held by another program (none found among the processes this "
       "user can see)",
       "close"},
      {EIO, "/dev/ttyUSB0: Input/output error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const PortDiagnosis d = DiagnosePort("ttyUSB0", c.error, {});
    EXPECT_EQ(d.reason, c.reason);
    if (c.hint.empty()) {
      EXPECT_EQ(d.hint, "");
    } else {
      EXPECT_NE(d.hint.find(c.hint), std::string::npos) << d.hint;
    }
  }
  const PortDiagnosis held =
      DiagnosePort("/dev/ttyACM1", EBUSY, {{812, "minicom"}, {900, "screen"}});
  EXPECT_EQ(held.reason, "/dev/ttyACM1: busy, held by pid 812 (minicom), pid 900 (screen)");
}

TEST(PortDiagnosisTest, FindsTheProcessHoldingThePort) {
  testing::PtyPair pty;  // no one holds its slave side yet
  ASSERT_TRUE(pty.ok());
  const auto holdsIt = [&] {
    for (const PortHolder& h : FindPortHolders(pty.path())) {
      if (h.pid == getpid()) return h.command == OwnCommandName();
    }
    return false;
  };
  EXPECT_FALSE(holdsIt());
  {
    ComPort port;
    ASSERT_TRUE(port.Open(pty.path(), kBaud, 100));
    EXPECT_TRUE(holdsIt());
    ComPort second;
    EXPECT_FALSE(second.Open(pty.path(), kBaud, 100));
    EXPECT_EQ(second.LastSystemError(), EBUSY);
    const PortDiagnosis d = DiagnosePort(pty.path(), EBUSY);
    EXPECT_NE(d.reason.find("pid " + std::to_string(getpid()) + " ("), std::string::npos)
        << d.reason;
  }
  EXPECT_FALSE(holdsIt()) << "closed: no longer a holder";
  EXPECT_TRUE(FindPortHolders("/nonexistent/tty").empty());
}

}  // namespace
}  // namespace kestrava
