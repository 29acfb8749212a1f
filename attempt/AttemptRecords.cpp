/*
 * Writes each attempt's row through one RecordStore and, when a line database is configured, wakes
 * a background sender after each successful write. Open has to succeed first, since it sets the
 * path, station and lot that later calls use. Start, Progress and End share the writer and the
 * running_ map, and each calls FileStillThere before writing, so a lost file is rebuilt from
 * running_. HasImage stays off the writer and borrows a reader from a mutex-guarded pool.
 * RowFollower decides when a progress write is due, and the functions at the end turn an update's
 * snapshot into the values stored.
 */
#include "attempt/AttemptRecords.h"

#include <mutex>
#include <vector>

#include "records/Line.h"
#include "records/LineUrl.h"
#include "records/RecordStore.h"
#include "update/UpdateResult.h"

// After the records' header: windows.h defines a macro named Yield.
#ifdef _WIN32
#include <windows.h>

#include "base/Utf16.h"
#else
#include <unistd.h>
#endif

namespace kestrava::attempt {

// Defined here, so the constructor and destructor of AttemptRecords must stay in this file, where
// unique_ptr sees the complete type. Only idleReaders is covered by the mutex; writer and sender
// belong to the thread that writes.
struct AttemptRecords::Store {
  records::RecordStore writer;
  std::unique_ptr<records::LineSender> sender;
  // Connections for HasImage, each used by one thread at a time, kept
  // between questions: as many as slots ever asked at once. Opening one
  // per question cost about 25 times the question itself.
  std::mutex readersMutex;
  std::vector<std::unique_ptr<records::RecordStore>> idleReaders;
};

AttemptRecords::AttemptRecords() : store_(std::make_unique<Store>()) {}

// store_ is the first member declared and so the last destroyed. Stopping the sender here ends it
// while the callbacks and strings of this object still exist.
AttemptRecords::~AttemptRecords() {
  FinishSending(std::chrono::milliseconds(0));
}

// The options are checked first, then the file is opened, old rows are marked, and the sender
// starts last. With a URL, place.records is the database and place.local the file; without one,
// place.records is the file and a filled place.local is refused.
bool AttemptRecords::Open(const RecordsPlace& place, const std::string& station,
                          const std::string& lot, std::string* error) {
  std::string local = place.records;
  std::string url;
  if (records::IsLineUrl(place.records)) {
    url = place.records;
    local = place.local;
    // Refused before the file is touched: a typo costs nothing.
    if (!records::CheckLineUrl(url, error)) return false;
    line_ = records::MaskedUrl(url);
  } else if (!place.local.empty()) {
    *error =
        "--records-local names the station's own file beside a postgresql:// --records; "
        "for a file alone write --records FILE";
    return false;
  }
  path_ = local.empty() ? records::DefaultRecordsPath() : local;
  if (path_.empty()) {
    *error = std::string("no folder for the records: set ") +
             records::kDefaultRecordsFolderVariables + ", or name a file";
    return false;
  }
  station_ = station;
  lot_ = lot;
  records::RecordStore& writer = store_->writer;
  if (!writer.Open(path_, error)) return false;
  if (!url.empty()) writer.QueueForSending();  // the interrupted ones go too
  // Only a negative count is a failure; zero just means that nothing was cut short.
  if (writer.MarkInterrupted(station_, error, &interrupted_) < 0) return false;
  if (url.empty()) return true;
  url_ = url;
  store_->sender = records::StartLineSender(path_, url, tell_, error);
  return store_->sender != nullptr;
}

// The usual case returns at the first check. Otherwise the order matters: the sender is stopped
// and the idle readers dropped before the writer opens path_ again, then the running attempts are
// written, and only then does a new sender start.
bool AttemptRecords::FileStillThere(std::string* error) {
  records::RecordStore& writer = store_->writer;
  // Closed: a remaking that failed (the folder gone too, a full disk), tried
  // again at each write.
  if (writer.IsOpen() && writer.StillAtItsPath()) return true;
  // Written on, the old file's rows would go where no one finds them again.
  const bool sending = store_->sender != nullptr;
  FinishSending(std::chrono::milliseconds(0));
  {
    std::lock_guard lock(store_->readersMutex);
    store_->idleReaders.clear();
  }
  if (!writer.Open(path_, error)) return false;
  int rewritten = 0;
  // Each start goes in under its old id, so ids that callers already hold still name a row in the
  // new file. Only the start is kept in running_; device and byte counts come back with the next
  // Progress or End.
  for (const auto& [id, start] : running_) {
    std::string ignored;
    if (!writer.StartAttempt(start, &ignored, id).empty()) ++rewritten;
  }
  if (sending) store_->sender = records::StartLineSender(path_, url_, tell_, error);
  if (remade_) {
    remade_(path_ + " was deleted or replaced while in use: made again, with the " +
            std::to_string(rewritten) +
            " attempt(s) running now; the attempts recorded before are only in the file that "
            "went" +
            (sending ? " and in the line's database (those not yet sent there are lost)" : ""));
  }
  return !sending || store_->sender != nullptr;
}

bool AttemptRecords::IsOpen() const {
  return store_->writer.IsOpen();
}

bool AttemptRecords::busy() const {
  return store_->writer.busy();
}

// The port doubles as the slot, the label is empty, it is try 1, and the 0 makes the start time
// now.
std::string AttemptRecords::Start(const std::string& port, std::string* error) {
  return Start(port, "", port, 1, 0, error);
}

std::string AttemptRecords::Start(const std::string& slot, const std::string& label,
                                  const std::string& port, int tryNumber, int64_t startedMs,
                                  std::string* error) {
  records::AttemptStart start;
  start.station = station_;
  start.slot = slot;
  start.label = label;
  start.port = port;
  start.lot = lot_;
  start.tryNumber = tryNumber;
  start.imagePath = image_.path;
  start.imageSha256 = image_.sha256;
  start.sentSha256 = image_.sent;
  start.startedMs = startedMs != 0 ? startedMs : records::NowMs();
  // Checked before the new start joins running_, so a file made again here does not get this
  // attempt twice.
  if (!FileStillThere(error)) return "";
  std::string id = store_->writer.StartAttempt(start, error);
  if (id.empty()) return id;
  // Kept only once the row exists, for FileStillThere to write again if the file goes.
  running_.emplace(id, start);
  if (store_->sender) store_->sender->Wake();
  return id;
}

bool AttemptRecords::Progress(const std::string& id, const records::AttemptSoFar& soFar,
                              std::string* error) {
  if (!FileStillThere(error)) return false;
  const bool noted = store_->writer.NoteProgress(id, soFar, error);
  if (noted && store_->sender) store_->sender->Wake();
  return noted;
}

bool AttemptRecords::End(const std::string& id, const records::AttemptEnd& end,
                         std::string* error) {
  if (!FileStillThere(error)) return false;
  const bool ended = store_->writer.EndAttempt(id, end, error);
  // Dropped even when EndAttempt failed, so a file made again later does not show this attempt as
  // running.
  running_.erase(id);
  if (ended && store_->sender) store_->sender->Wake();
  return ended;
}

// image_ is read without a lock, so SetImage must be done before other threads ask. The mutex
// covers only taking a reader and giving it back, not the query itself.
std::optional<bool> AttemptRecords::HasImage(const std::string& serial, std::string* error) {
  // A connection the asking thread has to itself for this question: no slot
  // waits for another's, nor for the writer (WAL: readers do not wait).
  std::unique_ptr<records::RecordStore> reader;
  {
    std::lock_guard lock(store_->readersMutex);
    if (!store_->idleReaders.empty()) {
      reader = std::move(store_->idleReaders.back());
      store_->idleReaders.pop_back();
    }
  }
  if (!reader) {
    reader = std::make_unique<records::RecordStore>();
    if (!reader->Open(path_, error, true)) return std::nullopt;
  }
  const std::optional<bool> has = reader->HasImage(serial, image_.sha256, "", error);
  // One that failed is not kept: the next question opens the file anew.
  if (has) {
    std::lock_guard lock(store_->readersMutex);
    store_->idleReaders.push_back(std::move(reader));
  }
  return has;
}

// The sender is gone afterwards, so a second call returns 0 at once.
int64_t AttemptRecords::FinishSending(std::chrono::milliseconds patience) {
  if (!store_->sender) return 0;
  const int64_t left = store_->sender->Stop(patience);
  store_->sender.reset();
  return left;
}

std::optional<std::string> RowFollower::Follow(AttemptRecords& records, const std::string& id,
                                               const UpdateSnapshot& update, MonoTime now) {
  if (!Due(update, now)) return std::nullopt;
  std::string error;
  // Progress comes first in the condition, so writes are still tried after a failure; failed_ only
  // silences the later reasons.
  if (records.Progress(id, AttemptSoFarOf(update), &error) || failed_) return std::nullopt;
  failed_ = true;
  return error;
}

// The noted counts change only when a write is due, so a change that comes too early stays
// pending. With a write at 0 ms and new bytes at 400 ms the answer is false; a call at 1000 ms
// still sees the difference and returns true. A device's first appearance skips the wait.
bool RowFollower::Due(const UpdateSnapshot& update, MonoTime now) {
  const bool greeted = update.device.has_value() && !device_;
  const bool moved = update.ackedBytes != bytes_ || update.negativeReplies != negativeReplies_;
  if (!greeted && !(moved && now - writtenAt_ >= kEvery)) return false;
  device_ = update.device.has_value();
  bytes_ = update.ackedBytes;
  negativeReplies_ = update.negativeReplies;
  writtenAt_ = now;
  return true;
}

records::AttemptSoFar AttemptSoFarOf(const UpdateSnapshot& update) {
  records::AttemptSoFar soFar;
  // Until the device has identified itself, serial, version and identity keep their defaults while
  // the counts are filled in regardless.
  if (update.device) {
    // The bytes themselves, not any text made of them.
    soFar.serial = TrimmedField(update.device->identity, kSerialField);
    soFar.version = TrimmedField(update.device->identity, kVersionField);
    soFar.identity.assign(update.device->identity.begin(), update.device->identity.end());
  }
  soFar.bytes = update.ackedBytes;
  soFar.totalBytes = update.totalBytes;
  soFar.blocks = update.ackedBlocks;
  soFar.totalBlocks = update.totalBlocks;
  soFar.negativeReplies = update.negativeReplies;
  return soFar;
}

records::AttemptEnd AttemptEndOf(const UpdateSnapshot& update, UpdateResult result, int exitCode) {
  records::AttemptEnd end;
  // Assigns just the base part, so the final row gets its counts by the same route as a progress
  // write.
  static_cast<records::AttemptSoFar&>(end) = AttemptSoFarOf(update);
  end.result = ResultName(result);
  end.exitCode = exitCode;
  return end;
}

std::string HostName() {
#ifdef _WIN32
  wchar_t name[256] = {};
  DWORD size = 256;
  // size goes in as the buffer's capacity and comes back as the name's length without the
  // terminator, which is what the view below needs.
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "station";
  return Utf8FromWide(std::wstring_view(name, size));
#else
  char name[256] = {};
  // One byte less than the buffer is offered, so the last stays zero and the name is terminated
  // even if it was cut at 255 bytes.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "station";
  return name;
#endif
}

}  // namespace kestrava::attempt
