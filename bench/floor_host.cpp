// kestrava-bench-floor-host PORT IMAGE-BYTES-FILE: the least a host can do to
// update a device, for kestrava-bench-cli to measure kestrava-cli against.
// Raw mode, blocking reads, one write per block, no time-outs, no events, no
// checks beyond the protocol: wait for the greeting, read the identity
// record, then each block and its one-byte reply (the acknowledgement, else
// the block again). The image file holds the image's bytes as they are sent.
// Exit code 0 when every block was acknowledged.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "update/Protocol.h"

namespace {

bool ReadAll(int fd, uint8_t* into, size_t count) {
  while (count > 0) {
    const ssize_t n = read(fd, into, count);
    if (n <= 0) return false;
    into += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* from, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, from, count);
    if (n <= 0) return false;
    from += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kestrava-bench-floor-host PORT IMAGE-BYTES-FILE\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  const int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) return 3;
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  cfsetspeed(&tio, B38400);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &tio);

  uint8_t byte = 0;
  do {
    if (!ReadAll(fd, &byte, 1)) return 4;
  } while (byte != kestrava::kGreeting);
  uint8_t identity[kestrava::kIdentitySize];
  if (!ReadAll(fd, identity, sizeof identity)) return 4;

  size_t at = 0;
  while (at + 1 < image.size()) {
    const size_t length = static_cast<size_t>(image[at] * 256 + image[at + 1] + 2);
    if (!WriteAll(fd, image.data() + at, length) || !ReadAll(fd, &byte, 1)) return 5;
    if (byte == kestrava::kAck) at += length;
  }
  close(fd);
  return 0;
}
