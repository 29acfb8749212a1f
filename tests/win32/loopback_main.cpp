// kestrava-loopback: a loop-back plug on a pseudo-terminal, built for Linux.
// Every byte the host writes to the port comes straight back, unchanged, for
// the Windows serial port's tests under wine (tests/win32/run-with-peer.sh).
// Prints "Port: <path>" first; runs until SIGINT or SIGTERM.
//
// The port is taken as this program's controlling terminal, in a session of
// its own, before anyone else opens it: wine's server opens it without
// O_NOCTTY and would otherwise make it its own terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) {
  stopRequested = 1;
}

int Fail(const char* what) {
  std::fprintf(stderr, "kestrava-loopback: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Writes all of `n` bytes to the master, waiting while the host's queue is full.
bool WriteAll(int master, const unsigned char* bytes, ssize_t n) {
  while (n > 0 && !stopRequested) {
    const ssize_t done = write(master, bytes, static_cast<size_t>(n));
    if (done > 0) {
      bytes += done;
      n -= done;
      continue;
    }
    if (done < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{master, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string link;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc) {
      link = argv[++i];
    } else {
      std::fprintf(stderr, "Usage: kestrava-loopback [--link PATH]\n");
      return 2;
    }
  }

  struct sigaction stop {};
  stop.sa_handler = RequestStop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGHUP, SIG_IGN);  // our own terminal's hang-up when the master closes

  if (getsid(0) != getpid() && setsid() < 0) return Fail("setsid");
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return Fail("posix_openpt");
  const char* name = ptsname(master);
  if (name == nullptr) return Fail("ptsname");
  const std::string path = name;
  const int flags = fcntl(master, F_GETFL);
  if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) return Fail("fcntl");

  // Raw from the start; the settings stay after this close.
  const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return Fail(path.c_str());
  termios t{};
  if (tcgetattr(slave, &t) != 0) return Fail("tcgetattr");
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  if (tcsetattr(slave, TCSANOW, &t) != 0) return Fail("tcsetattr");
  if (ioctl(slave, TIOCSCTTY, 0) != 0) return Fail("TIOCSCTTY");
  close(slave);

  if (!link.empty()) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
    if (symlink(path.c_str(), link.c_str()) != 0) return Fail(link.c_str());
  }
  std::printf("Port: %s\n", path.c_str());
  std::fflush(stdout);

  unsigned char buffer[4096];
  while (!stopRequested) {
    pollfd p{master, POLLIN, 0};
    const int rc = poll(&p, 1, 50);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (p.revents & POLLIN) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0 && !WriteAll(master, buffer, n)) break;
      if (n > 0) continue;
    }
    // No host has the port open: the master reports a hang-up at once.
    if (p.revents & POLLHUP) usleep(2000);
  }

  if (!link.empty()) unlink(link.c_str());
  close(master);
  return 0;
}
