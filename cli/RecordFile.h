// The file of --record: a production line's own record of every update, one
// JSON line each. Several kestrava-cli runs (one per station) may append to
// one file at once; the file is only ever appended to, and each record is in
// it whole or not at all.
#pragma once

#include <cstdint>
#include <string>

namespace kestrava::cli {

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens `path` for appending, creating it when missing (read and write for
  // its owner, read for the rest, as the umask allows). False with the
  // system's reason in `error`.
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return handle_ != kClosed; }

  // Appends `line` and "\n" in one write to the end of the file, under an
  // exclusive lock that every Append (in any process) takes, so that records
  // never interleave. A short write (a full disk, a file size limit) leaves
  // part of the record behind: it is cut off again to where the file ended
  // before, under the same lock, so no other record can follow it yet. False
  // with the reason in `error` when the record is not in the file; the
  // reason says so when even the cut failed and a broken line may remain.
  bool Append(const std::string& line, std::string* error);

 private:
  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;  // a file descriptor on POSIX, a HANDLE on Windows
};

}  // namespace kestrava::cli
