// The one owner of an attempt from its start to its record: the attempts of
// `update --records` and of the station, in the station's records file: each row written when the
// attempt starts and completed when it ends. With a line's PostgreSQL database (`--records
// postgresql://...`) the rows are written into the local file all the same, first, and sent on from
// there in the background.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "records/Attempts.h"
#include "records/Line.h"
#include "update/UpdateEvents.h"
#include "update/UpdateModel.h"

namespace kestrava::attempt {

struct AttemptImage {
  std::string path;    // as the user can find it again: absolute
  std::string sha256;  // of the file; "" when it was not read
  std::string sent;    // of the bytes each device is sent; "" when none are
};

// Where the records go, as the options gave it.
struct RecordsPlace {
  std::string records;  // "" the default file, a FILE, or a postgresql:// URL
  std::string local;    // with a URL: the local file, "" the default one
};

class AttemptRecords {
 public:
  AttemptRecords();
  ~AttemptRecords();
  AttemptRecords(const AttemptRecords&) = delete;
  AttemptRecords& operator=(const AttemptRecords&) = delete;

  // Where a line database's notices go (from the sender's thread); before Open.
  void OnLineNotice(std::function<void(const records::LineNotice&)> tell) {
    tell_ = std::move(tell);
  }

  // Told (on the writing thread) when the records file was found deleted or
  // replaced while in use, and made again; before Open.
  void OnFileRemade(std::function<void(const std::string&)> say) { remade_ = std::move(say); }

  // Checks the URL, if any, opens the local file and marks the attempts of
  // `station` whose process has gone "interrupted"; then starts sending to
  // the line's database. False with a sentence for the user in `error`:
  // nothing may be sent to a device then.
  bool Open(const RecordsPlace& place, const std::string& station, const std::string& lot,
            std::string* error);
  bool IsOpen() const;
  // After a failed Open: whether the records file was busy beyond the wait
  // (RecordStore::busy), rather than refused.
  bool busy() const;
  // The attempts of this station that Open found cut short and marked
  // "interrupted", each as its last write left it (device, bytes).
  const std::vector<records::Attempt>& interrupted() const { return interrupted_; }
  const std::string& path() const { return path_; }
  // The line's database, its password masked; "" without one.
  const std::string& lineDatabase() const { return line_; }

  void SetImage(const AttemptImage& image) { image_ = image; }

  // Start, Progress and End are called on one thread. Each first makes
  // sure the file it writes is still the one at its path: a file deleted
  // (or replaced) while in use is made again, the attempts still running
  // are written into it again, and OnFileRemade says so.
  //
  // The port's row, "running" (update: the port is its own slot); its id,
  // or "" with the reason in `error`.
  std::string Start(const std::string& port, std::string* error);
  // A station's attempt in `slot`, with the job's `label` for it ("" none).
  std::string Start(const std::string& slot, const std::string& label, const std::string& port,
                    int tryNumber, int64_t startedMs, std::string* error);

  // Brings the running row up to what the update has told so far: the
  // device once it said who it is, the bytes and blocks it acknowledged. A
  // row that has ended is left alone.
  bool Progress(const std::string& id, const records::AttemptSoFar& soFar, std::string* error);

  // Completes the row: state "ended", with the end's result and counts.
  bool End(const std::string& id, const records::AttemptEnd& end, std::string* error);

  // Whether the records have the device `serial` updated with this image
  // successfully: the query of `records --serial S --image-sha256 H`, on a
  // connection of the call's own. Callable from any thread at once; nullopt
  // with the reason in `error` when the file could not be asked.
  std::optional<bool> HasImage(const std::string& serial, std::string* error);

  // With a line's database: goes on sending for at most `patience`, then
  // stops. How many attempts still wait (-1: unknown; 0 without one).
  int64_t FinishSending(std::chrono::milliseconds patience);

 private:
  struct Store;  // the records file, where this build has them
  std::unique_ptr<Store> store_;
  // The file at its path, made again if it went; false with the reason.
  bool FileStillThere(std::string* error);

  std::function<void(const records::LineNotice&)> tell_;
  std::function<void(const std::string&)> remade_;
  std::string path_, line_, url_, station_, lot_;
  std::map<std::string, records::AttemptStart> running_;  // id -> its start, until its end
  std::vector<records::Attempt> interrupted_;
  AttemptImage image_;
};

class AttemptRecords;

// A running attempt's row kept up to date as its update goes: at once when
// the device says who it is, then at most once a second while it
// acknowledges bytes. A kill loses at most that second's bytes, and a row
// is written a few hundred times in a long update, not once a block.
class RowFollower {
 public:
  static constexpr std::chrono::milliseconds kEvery{1000};

  // Writes `update` into the row `id` of `records` when it is due at `now`.
  // The reason when a write fails for the first time (said once: a full
  // disk must not fill the terminal), else nullopt.
  std::optional<std::string> Follow(AttemptRecords& records, const std::string& id,
                                    const UpdateSnapshot& update, MonoTime now);

 private:
  bool Due(const UpdateSnapshot& update, MonoTime now);  // a true answer counts as written

  bool device_ = false;
  int32_t bytes_ = 0;
  int32_t negativeReplies_ = 0;
  MonoTime writtenAt_{};
  bool failed_ = false;
};

// What an update has told so far, as the records keep it: the device's
// serial number and version as bytes, padding trimmed, its whole identity
// record, the counts.
records::AttemptSoFar AttemptSoFarOf(const UpdateSnapshot& update);

// The end of an update that ended with `result` and the process's `exitCode`
// for it.
records::AttemptEnd AttemptEndOf(const UpdateSnapshot& update, UpdateResult result, int exitCode);

// This machine's name: the station's name when none is given.
std::string HostName();

}  // namespace kestrava::attempt
