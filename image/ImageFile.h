// The image file while it is being loaded: opened read-only, only if it is a
// regular file, without ever blocking (a FIFO with no writer must not hang the
// caller), and read in chunks so that a huge file is never held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/FirmwareImage.h"

namespace kestrava {

enum class ImageOpenResult { Opened, NameEmpty, CannotOpen };
enum class ImageLoadResult { Loaded, TooBig, ReadError };

// Where the format stopped reading a file before its end. Only told when
// something other than white space, NUL and Ctrl-Z (padding, an end-of-file
// mark) is left from there on: what was left unread may be image data.
struct ReadingStop {
  int64_t offset = 0;  // of the character, in bytes from the start of the file
  int64_t line = 1;    // from 1; lines end at '\n'
  int64_t column = 1;  // from 1, in bytes (everything before it is ASCII)
  uint8_t character = 0;
  int64_t unread = 0;  // bytes after it, to the end of the file
};

// What LoadInto saw of the file besides the image bytes.
struct ImageReading {
  int64_t fileBytes = 0;            // the file's length (as far as it was read)
  std::vector<uint8_t> head;        // its first bytes (up to kHeadBytes)
  bool reachedEnd = false;          // every byte of the file was taken by the format
  std::optional<ReadingStop> stop;  // see ReadingStop; only for a Loaded file
  std::string sha256;               // hex digest of the whole file, when asked for
  static constexpr std::size_t kHeadBytes = 64;
};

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
  // When the format stops early, the rest of the file is read too (to tell
  // where it stopped and what followed, see Reading()); the bytes loaded are
  // the same either way.
  ImageLoadResult LoadInto(FirmwareImage& image);

  // Also takes the SHA-256 of the whole file in the next LoadInto (costs a
  // pass over every byte, so only when asked for).
  void HashWhileLoading(bool on) { hash_ = on; }

  // What the last LoadInto saw.
  const ImageReading& Reading() const { return reading_; }
  void Close();

 private:
  // The platform's read: up to `max` bytes into `into`; 0 at the end of the
  // file, -1 on an error (with systemError_ set).
  int64_t ReadChunk(uint8_t* into, std::size_t max);
  // Back to the start of the file; false on an error (with systemError_ set).
  bool Rewind();
  // Fills reading_.stop for a stop at `offset`: reads the file once more.
  void DescribeStop(int64_t offset);

  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;  // a file descriptor on POSIX, a HANDLE on Windows
  int systemError_ = 0;
  bool hash_ = false;
  ImageReading reading_;
};

}  // namespace kestrava
