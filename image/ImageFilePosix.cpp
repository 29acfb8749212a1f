/*
 * Implements the file access of ImageFile with POSIX calls. Open must succeed before ReadChunk or
 * Rewind, since both work on the descriptor it keeps in handle_. A failed read or seek leaves
 * errno in systemError_ for the caller to report.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image/ImageFile.h"

namespace kestrava {

ImageOpenResult ImageFile::Open(const std::string& path) {
  Close();
  systemError_ = 0;
  notRegular_ = false;
  if (path.empty()) return ImageOpenResult::NameEmpty;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    systemError_ = errno;
    return ImageOpenResult::CannotOpen;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    systemError_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    notRegular_ = !S_ISDIR(st.st_mode);
    close(fd);
    return ImageOpenResult::CannotOpen;
  }
  handle_ = fd;
  return ImageOpenResult::Opened;
}

int64_t ImageFile::ReadChunk(uint8_t* into, std::size_t max) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle_), into, max);
    if (n >= 0) return n;
    // A signal came before any byte was read, so nothing is lost by reading again.
    if (errno == EINTR) continue;
    systemError_ = errno;
    return -1;
  }
}

bool ImageFile::Rewind() {
  if (lseek(static_cast<int>(handle_), 0, SEEK_SET) == 0) return true;
  systemError_ = errno;
  return false;
}

void ImageFile::Close() {
  // Open calls this first; kClosed then keeps a second Close from closing a reused descriptor
  // number.
  if (IsOpen()) close(static_cast<int>(handle_));
  handle_ = kClosed;
}

}  // namespace kestrava
