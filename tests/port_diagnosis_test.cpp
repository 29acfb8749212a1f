// Why a port could not be opened, and who holds it: on the real file
// system, pseudo-terminals and this machine's /proc.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "serial/ComPort.h"
#include "serial/PortDiagnosis.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"

namespace kestrava {
namespace {

// Checks how a port that would not open is explained: the reason and hint drawn from the system
// error, the processes that hold the device, and advice worked out from its owner, group and mode.
// Where the wording must be exact, a test hands in the holders or credentials itself, so the
// answer does not depend on the machine's processes or on who runs it. Where the lookup itself is
// tested, a ComPort opens a real pseudo-terminal and the holders are searched for. Each test makes
// its own terminal or folder, so the tests can run in any order.
constexpr int32_t kBaud = 38400;

// The kernel cuts this name to 15 characters, so the name is read back from /proc and not taken
// from the program's path, which may be longer. getline drops the line break at its end.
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
    // The bare name goes in, yet each expected reason starts with /dev/, so the completion of the
    // name is checked too. The empty holder list stops a search of the real processes and gives
    // the busy case its "none found" text.
    const PortDiagnosis d = DiagnosePort("ttyUSB0", c.error, {});
    EXPECT_EQ(d.reason, c.reason);
    if (c.hint.empty()) {
      // Finding an empty string succeeds in any text, so a case without a hint needs this exact
      // comparison.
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
  // True only when this process is listed under its right command name; a wrong name counts as not
  // found. Each call searches again, so the same lambda serves before, during and after the open.
  const auto holdsIt = [&] {
    for (const PortHolder& h : PortHolders(pty.path())) {
      if (h.pid == getpid()) return h.command == OwnCommandName();
    }
    return false;
  };
  EXPECT_FALSE(holdsIt());
  {
    // The block ends the port's life, and the check after it relies on that to see the holder
    // gone.
    ComPort port;
    ASSERT_TRUE(port.Open(pty.path(), kBaud, 100));
    EXPECT_TRUE(holdsIt());
    // The second open comes from the same process, so the claim has to count per open. A lock
    // owned by the process, as fcntl's are, would let it through.
    ComPort second;
    EXPECT_FALSE(second.Open(pty.path(), kBaud, 100));
    EXPECT_EQ(second.LastSystemError(), EBUSY);
    // Without a holder list the function looks up the holders itself, so this process's pid must
    // turn up in the sentence.
    const PortDiagnosis d = DiagnosePort(pty.path(), EBUSY);
    EXPECT_NE(d.reason.find("pid " + std::to_string(getpid()) + " ("), std::string::npos)
        << d.reason;
  }
  EXPECT_FALSE(holdsIt()) << "closed: no longer a holder";
  EXPECT_TRUE(PortHolders("/nonexistent/tty").empty());
}

TEST(PortDiagnosisTest, OtherHoldersLeaveThisProcessOut) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ComPort port;
  ASSERT_TRUE(port.Open(pty.path(), kBaud, 100));
  // Shows that the search does find this process; otherwise the empty list on the next line could
  // also come from a search that found nothing.
  EXPECT_FALSE(PortHolders(pty.path()).empty());
  EXPECT_TRUE(OtherPortHolders(pty.path()).empty());
  EXPECT_EQ(HolderList({{812, "minicom"}, {900, "ModemManager"}}),
            "pid 812 (minicom), pid 900 (ModemManager)");
}

// An unknown group gives -1, the value chown takes as "leave the group alone". The caller
// therefore has to skip before such an id reaches a case.
gid_t GroupId(const char* name) {
  const group* g = getgrnam(name);
  return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// Permission advice from a real file's owner, group and mode, for a given
// user (uid 4242, not in the group database) and groups.
TEST(PortDiagnosisTest, PermissionAdviceFollowsTheDevicesOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to other owners and groups needs root";
  const gid_t dialout = GroupId("dialout");
  const gid_t uucp = GroupId("uucp");
  if (dialout == static_cast<gid_t>(-1) || uucp == static_cast<gid_t>(-1)) {
    GTEST_SKIP() << "needs the groups dialout and uucp";
  }
  constexpr uid_t kUser = 4242;
  // Expected to have no account on the machine: the last case wants the number 4343 in the text,
  // where uid 0 is shown as root.
  constexpr uid_t kOtherUser = 4343;
  testing::TempDir dir;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    // The groups the running process carries, as against those the account has now. For dialout
    // with mode 0660, neither gives the usermod advice, the account alone gives "log out and in
    // again", and both mean that something else refuses.
    std::vector<gid_t> processGroups;
    std::vector<gid_t> accountGroups;
    std::string reasonEnd;  // after the path
    std::string hint;       // a part of it
    std::string notInHint;  // "" for no check
  } cases[] = {
      {"not in the device's group",
       0,
       dialout,
       0660,
       {4242},
       {4242},
       ": permission denied (owner root, group dialout, mode -rw-rw----)",
       "add your user to the device's group dialout (sudo usermod -aG dialout $USER), then log "
       "out and in again",
       ""},
      {"the group is not always dialout",
       0,
       uucp,
       0660,
       {4242},
       {4242},
       ": permission denied (owner root, group uucp, mode -rw-rw----)",
       "sudo usermod -aG uucp",
       "dialout"},
      {"joined, but this login started before",
       0,
       dialout,
       0660,
       {4242},
       {4242, dialout},
       ": permission denied (owner root, group dialout, mode -rw-rw----)",
       "this login started before you joined it: log out and in again",
       "usermod"},
      {"in the group already",
       0,
       dialout,
       0660,
       {4242, dialout},
       {4242, dialout},
       ": permission denied (owner root, group dialout, mode -rw-rw----)",
       "something else refuses it",
       "usermod"},
      {"root only",
       0,
       0,
       0600,
       {4242},
       {4242},
       ": permission denied: only root may use it (owner root, group root, mode -rw-------)",
       "run as root",
       "usermod"},
      {"root's group is no group to join",
       0,
       0,
       0660,
       {4242},
       {4242},
       ": permission denied: only root may use it (owner root, group root, mode -rw-rw----)",
       "udev rule",
       "usermod"},
      {"the group may only read",
       0,
       dialout,
       0640,
       {4242},
       {4242},
       ": permission denied: only root may use it (owner root, group dialout, mode -rw-r-----)",
       "run as root",
       "usermod"},
      {"another user's device",
       kOtherUser,
       dialout,
       0600,
       {4242},
       {4242},
       ": permission denied: only its owner 4343 may use it (owner 4343, group dialout, mode "
       "-rw-------)",
       "ask 4343",
       "usermod"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ordinary file stands in for the device, which is why the expected modes begin with "-"
    // where a terminal's begins with "c".
    const std::string path = dir.Write("tty" + std::to_string(index++), "");
    ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    // The test runs as root, so the user asked about is passed in and never taken from the
    // process.
    Credentials who;
    who.uid = kUser;
    who.processGroups = c.processGroups;
    who.accountGroups = c.accountGroups;
    const PortDiagnosis d = DiagnosePermission(path, who);
    EXPECT_EQ(d.reason, path + c.reasonEnd);
    EXPECT_NE(d.hint.find(c.hint), std::string::npos) << d.hint;
    if (!c.notInHint.empty()) {
      EXPECT_EQ(d.hint.find(c.notInHint), std::string::npos) << d.hint;
    }

    // Through a symbolic link the device itself is described, under the name given.
    const std::string link = path + ".link";
    // Reading the link and not its target would show a mode beginning with "l" and fail the
    // comparison.
    std::filesystem::create_symlink(path, link);
    EXPECT_EQ(DiagnosePermission(link, who).reason, link + c.reasonEnd);
  }
}

TEST(PortDiagnosisTest, PermissionOnAPseudoTerminalAndAMissingDevice) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  struct stat st {};
  ASSERT_EQ(stat(pty.path().c_str(), &st), 0);
  // Sets a known mode, since the one a new terminal gets depends on the system. The owner and
  // group read just before are not changed by it.
  ASSERT_EQ(chmod(pty.path().c_str(), 0600), 0);
  const passwd* owner = getpwuid(st.st_uid);
  const group* grp = getgrgid(st.st_gid);
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(grp, nullptr);
  Credentials stranger;
  // Any uid but the owner's will do; with no groups set, neither the owner's nor the group's
  // rights apply.
  stranger.uid = st.st_uid + 1;
  const PortDiagnosis d = DiagnosePermission(pty.path(), stranger);
  EXPECT_NE(d.reason.find(std::string("(owner ") + owner->pw_name + ", group " + grp->gr_name +
                          ", mode crw-------)"),
            std::string::npos)
      << d.reason;

  // A path that cannot be looked at says so instead of guessing.
  const PortDiagnosis missing = DiagnosePermission("/nonexistent/ttyUSB0", stranger);
  EXPECT_EQ(missing.reason,
            "/nonexistent/ttyUSB0: permission denied (No such file or directory when looking at "
            "it: a folder on the way may not be open to you)");
}

TEST(PortDiagnosisTest, RealPortPathTellsTwoNamesOfOneDevice) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // The cases below cut off the first five characters, "/dev/", so that "/dev/pts/3" becomes
  // "pts/3".
  ASSERT_TRUE(pty.path().starts_with("/dev/pts/"));
  testing::TempDir dir;
  const std::string link = (dir.path() / "ttyKV0").string();
  std::filesystem::create_symlink(pty.path(), link);
  const std::string linkToLink = (dir.path() / "ttyKV1").string();
  std::filesystem::create_symlink(link, linkToLink);
  const std::string missing = (dir.path() / "ttyNONE").string();
  // A name that leads to a device gives the device's own path, through a chain of links as well.
  // One that leads nowhere comes back as it was given, though a bare name still gets /dev/ in
  // front.
  struct Case {
    std::string name;
    std::string real;
  } cases[] = {
      {pty.path(), pty.path()},
      {pty.path().substr(5), pty.path()},  // "pts/N": a relative name is under /dev
      {"/dev/../dev/" + pty.path().substr(5), pty.path()},
      {link, pty.path()},
      {linkToLink, pty.path()},
      {missing, missing},
      {"ttyNONE", "/dev/ttyNONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RealPortPath(c.name), c.real);
  }
}

}  // namespace
}  // namespace kestrava
