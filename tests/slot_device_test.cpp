// What a station's slot may lead to, judged before anything is opened: each
// kind of device a link in a watched folder can point at, on this machine's
// own /dev and pseudo-terminals.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "serial/SlotDevice.h"
#include "support/ChildProcess.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace kestrava {
namespace {

// No console files: only the device itself is judged.
ConsoleFiles NoConsole(const testing::TempDir& dir) {
  return {dir.path() / "no-active", dir.path() / "no-cmdline"};
}

TEST(SlotDeviceTest, OnlySerialLinesThatAreNoOnesTerminalAreTaken) {
  testing::TempDir dir;
  testing::PtyPair free;
  ASSERT_TRUE(free.ok());
  const std::string file = dir.Write("image.hex", "0000");
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = (dir.path() / "slot").string();
  ASSERT_EQ(symlink("/dev/tty", link.c_str()), 0);
  struct Case {
    std::string path;
    const char* refusal;  // nullptr: taken
  };
  const Case cases[] = {
      {free.path(), nullptr},
      {"/dev/null", "is not a terminal device"},
      {"/dev/zero", "is not a terminal device"},
      {"/dev/tty", "a process's own terminal (/dev/tty)"},
      {link, "(/dev/tty) is a process's own terminal"},
      {"/dev/ptmx", "the pseudo-terminal multiplexer"},
      {"/dev/console", "is the system console"},
      {"/dev/tty0", "is a virtual console"},
      {"/dev/tty1", "is a virtual console"},
      {file, "is a regular file, not a serial line"},
      {dir.path().string(), "is a folder, not a serial line"},
      {fifo, "is a FIFO, not a serial line"},
      {(dir.path() / "nothing").string(), nullptr},  // the open says why
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh root's /dev may lack the consoles: what is not there is not judged.
    if (c.path.starts_with("/dev/") && !std::filesystem::exists(c.path)) continue;
    const std::optional<std::string> refusal = SlotDeviceRefusal(c.path, NoConsole(dir));
    if (!c.refusal) {
      EXPECT_FALSE(refusal.has_value()) << *refusal;
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
  }
}

// A pseudo-terminal that is a session's terminal (another user's login,
// a shell) is refused by who holds it, and is left exactly as it was.
TEST(SlotDeviceTest, APseudoTerminalThatIsASessionsTerminalIsRefused) {
  testing::TempDir dir;
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  termios before{};
  ASSERT_EQ(tcgetattr(pty.master(), &before), 0);
  // A new session whose first terminal opened without O_NOCTTY becomes its
  // controlling terminal, as a login's does.
  testing::ChildProcess session(
      {"/usr/bin/setsid", "/bin/sh", "-c", "exec 3<>\"$0\"; exec sleep 60", pty.path()});
  std::optional<std::string> refusal;
  ASSERT_TRUE(testing::WaitUntil([&] {
    refusal = SlotDeviceRefusal(pty.path(), NoConsole(dir));
    return refusal.has_value();
  })) << "never a session's terminal";
  EXPECT_NE(refusal->find("is the terminal of pid "), std::string::npos) << *refusal;
  EXPECT_NE(refusal->find("(sleep)"), std::string::npos) << *refusal;
  termios after{};
  ASSERT_EQ(tcgetattr(pty.master(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "its settings untouched";
  session.Signal(SIGKILL);
}

// The line that carries the kernel's console is refused by its name.
TEST(SlotDeviceTest, TheKernelsConsoleLineIsRefused) {
  testing::TempDir dir;
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // Consoles are named by the device's own name, as the kernel lists them.
  const std::string name = std::filesystem::path(pty.path()).filename().string();
  const ConsoleFiles consoles{dir.Write("active", name + "\n"), dir.path() / "no-cmdline"};
  const std::optional<std::string> refusal = SlotDeviceRefusal(pty.path(), consoles);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->find("carries the system console"), std::string::npos) << *refusal;
}

}  // namespace
}  // namespace kestrava
