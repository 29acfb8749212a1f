/*
 * Appends records through one descriptor that Open keeps only once it has proved to be a regular
 * file. Append needs that descriptor: it locks, notes the size, writes once and cuts back to the
 * noted size after a short write, all before the lock object goes out of scope.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/RecordFile.h"
#include "serial/PortDiagnosis.h"

namespace kestrava::cli {
namespace {

// Holds flock's exclusive lock on `fd` for its lifetime.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    int result;
    // A signal caught while waiting for another program's lock is no failure, so the wait starts
    // again.
    do {
      result = flock(fd_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    locked_ = result == 0;
  }
  ~FileLock() {
    if (locked_) flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

}  // namespace

RecordFile::~RecordFile() {
  if (handle_ != kClosed) close(static_cast<int>(handle_));
}

bool RecordFile::Open(const std::string& path, std::string* error) {
  // O_APPEND puts each write at the current end, even after other programs have made the file
  // longer. O_NOCTTY keeps a terminal named by mistake from becoming the controlling one before
  // the check below refuses it.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    *error = path + ": " + SystemErrorText(errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *error = path + ": not a regular file";
    return false;
  }
  handle_ = fd;
  return true;
}

bool RecordFile::Append(const std::string& line, std::string* error) {
  const int fd = static_cast<int>(handle_);
  const std::string record = line + "\n";
  const FileLock lock(fd);
  if (!lock.locked()) {
    *error = "cannot lock the file: " + SystemErrorText(errno);
    return false;
  }
  // Where the file ends now: nobody else appends while the lock is held.
  struct stat before {};
  if (fstat(fd, &before) != 0) {
    *error = SystemErrorText(errno);
    return false;
  }
  ssize_t written;
  do {
    written = write(fd, record.data(), record.size());
  } while (written < 0 && errno == EINTR);  // nothing was written then
  if (written == static_cast<ssize_t>(record.size())) return true;

  *error = written < 0 ? SystemErrorText(errno)
                       : "only " + std::to_string(written) + " of " +
                             std::to_string(record.size()) + " bytes could be written";
  // If the file had 1000 bytes and 30 of 80 were written, it goes back to 1000. After a failed
  // write (-1) there is nothing to cut.
  if (written > 0 && ftruncate(fd, before.st_size) != 0) {
    *error += "; the record's first " + std::to_string(written) +
              " bytes remain at the end of the file: " + SystemErrorText(errno);
  }
  return false;
}

}  // namespace kestrava::cli
