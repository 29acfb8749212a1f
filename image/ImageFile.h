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

class AfterStopLook;

enum class ImageOpenResult { Opened, NameEmpty, CannotOpen };
enum class ImageLoadResult { Loaded, TooBig, ReadError };

// Where the format stopped reading a file before its end. Only told when
// something other than white space, NUL and Ctrl-Z (padding, an end-of-file
// mark) is left from there on: what was left unread may be image data.
struct ReadingStop {
  int64_t offset = 0;  // of the character, in bytes from the start of the file
  int64_t line = 1;    // from 1; a line ends at LF, CR LF or a lone CR
  int64_t column = 1;  // from 1, in bytes (everything before it is ASCII)
  uint8_t character = 0;
  int64_t unread = 0;            // bytes after it that were read to look at
  bool unreadIsAtLeast = false;  // the file goes on past them (the look is bounded)
};

// A place in the file, as a person finds it in an editor.
struct TextPlace {
  int64_t offset = 0;
  int64_t line = 0;  // from 1; 0 when the stop was not described
  int64_t column = 0;
};

// What LoadInto saw of the file besides the image bytes.
struct ImageReading {
  int64_t fileBytes = 0;            // the file's length, as far as it was read
  bool readToEnd = false;           // the whole file was read
  std::vector<uint8_t> head;        // its first bytes (up to kHeadBytes)
  bool reachedEnd = false;          // every byte of the file was taken by the format
  std::optional<ReadingStop> stop;  // see ReadingStop; only for a Loaded file
  // More image data after a stop: a later line that begins with an item (a
  // hex digit, or a sign and a hex digit) before any NUL or Ctrl-Z. Reading
  // that stopped before it left part of the image out.
  std::optional<TextPlace> dataAfterStop;
  // The look for such a line ended at its bound (kLookPastStop bytes past
  // the stop) without finding one, a NUL, a Ctrl-Z or the end of the file.
  bool lookCutShort = false;
  std::string sha256;  // hex digest of the whole file, when asked for and read to its end
  static constexpr std::size_t kHeadBytes = 64;
  // How far past the place where loading stopped the file is read at most.
  static constexpr int64_t kLookPastStop = 4 * 1024 * 1024;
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
  // The last Open found something other than a regular file or a folder (a
  // FIFO, a pipe, a device), which it refuses without a system error of its own.
  bool NotRegularFile() const { return notRegular_; }

  // Loads the open file into `image` (from position 0) and closes the file.
  // When the format stops early, up to kLookPastStop more bytes are read to
  // see whether more image data follows (see Reading()); the bytes loaded
  // are the same either way.
  ImageLoadResult LoadInto(FirmwareImage& image);

  // Also takes the SHA-256 of the whole file in the next LoadInto (costs a
  // pass over every byte, so only when asked for). A file that goes on more
  // than kLookPastStop bytes past where loading stopped gets no hash.
  void HashWhileLoading(bool on) { hash_ = on; }
  // Whether the next LoadInto tells where reading stopped (ReadingStop, the
  // line and column of dataAfterStop): that costs a second pass up to the
  // stop and a look to kLookPastStop, which a window that only needs the
  // verdict can do without. On by default.
  void DescribeStops(bool on) { describe_ = on; }

  // Where the item that gives image byte `index` begins in the open file,
  // read once more from its start (then closed); nullopt when it gives fewer
  // bytes. For telling where a damaged block is: byte by byte, so not fast.
  std::optional<TextPlace> PlaceOfImageByte(int32_t index);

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
  // and the place of the data that `look` found after it.
  void DescribeStop(int64_t offset, const AfterStopLook& look);

  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;  // a file descriptor on POSIX, a HANDLE on Windows
  int systemError_ = 0;
  bool notRegular_ = false;
  bool hash_ = false;
  bool describe_ = true;
  ImageReading reading_;
};

}  // namespace kestrava
