// The image file while it is being loaded: opened read-only, only if it is a
// regular file, without ever blocking (a FIFO with no writer must not hang the
// caller), and read in chunks so that a huge file is never held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/FirmwareImage.h"

namespace kestrava {

enum class ImageOpenResult { Opened, NameEmpty, CannotOpen };
enum class ImageLoadResult { Loaded, TooBig, ReadError };

class ImageFile {
 public:
  ImageFile() = default;
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // CannotOpen for a missing or unreadable file and for anything that is not
  // a regular file (a folder, a FIFO, a device).
  ImageOpenResult Open(const std::string& path);
  bool IsOpen() const { return handle_ != kClosed; }
  // Why the last Open or LoadInto failed: errno on POSIX, GetLastError on Windows.
  int LastSystemError() const { return systemError_; }

  // Loads the open file into `image` (from position 0) and closes the file.
  ImageLoadResult LoadInto(FirmwareImage& image);
  void Close();

 private:
  // The platform's read: up to `max` bytes into `into`; 0 at the end of the
  // file, -1 on an error (with systemError_ set).
  int64_t ReadChunk(uint8_t* into, std::size_t max);

  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;  // a file descriptor on POSIX, a HANDLE on Windows
  int systemError_ = 0;
};

}  // namespace kestrava
