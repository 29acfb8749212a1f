// A port's own terminal settings, as a terminal program or a login leaves
// them, for the tests that every front end gives them back when it is done
// with the port.
#pragma once

#include <termios.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "PtyPair.h"

namespace kestrava::testing {

// A cooked terminal at 9600 baud, two stop bits, hardware and software flow
// control, hang-up on close, control characters of its own. Set through the
// master, which on Linux sets the slave's settings; what the kernel kept is
// returned.
inline termios SetUserSettings(const PtyPair& pty) {
  termios t{};
  EXPECT_EQ(tcgetattr(pty.master(), &t), 0);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  t.c_iflag |= ICRNL | IXON | IXANY | IMAXBEL;
  t.c_oflag |= OPOST | ONLCR;
  t.c_cflag |= CSTOPB | HUPCL | CRTSCTS;
  t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  t.c_cc[VINTR] = 0x05;
  t.c_cc[VMIN] = 4;
  t.c_cc[VTIME] = 7;
  EXPECT_EQ(tcsetattr(pty.master(), TCSANOW, &t), 0);
  termios kept{};
  EXPECT_EQ(tcgetattr(pty.master(), &kept), 0);
  return kept;
}

inline bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace kestrava::testing
