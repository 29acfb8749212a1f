#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "image/HexLoader.h"
#include "image/ImageFile.h"

namespace kestrava {

ImageFile::~ImageFile() {
  Close();
}

ImageOpenResult ImageFile::Open(const std::string& path) {
  Close();
  systemError_ = 0;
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
    close(fd);
    return ImageOpenResult::CannotOpen;
  }
  handle_ = fd;
  return ImageOpenResult::Opened;
}

ImageLoadResult ImageFile::LoadInto(FirmwareImage& image) {
  HexLoader loader(image);
  ImageLoadResult result = ImageLoadResult::Loaded;
  std::array<uint8_t, 64 * 1024> chunk;
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle_), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      systemError_ = errno;
      result = ImageLoadResult::ReadError;
      break;
    }
    if (n == 0) {
      loader.Finish();
      break;
    }
    if (!loader.Feed(chunk.data(), static_cast<std::size_t>(n))) break;
  }
  Close();
  if (result == ImageLoadResult::Loaded && loader.Overflowed()) result = ImageLoadResult::TooBig;
  return result;
}

void ImageFile::Close() {
  if (IsOpen()) close(static_cast<int>(handle_));
  handle_ = kClosed;
}

}  // namespace kestrava
