// The sender's thread: it waits for new attempts in the outbox (or for the
// end of a pause after a failure), connects when it is not connected, sends
// what waits in batches and takes each batch out of the outbox once the
// database has committed it. A failure is told once, until sending works
// again; the pauses between tries grow to kLineRetryMostMs. A refusal (the
// server answered that it will not take these rows) is told once with the
// server's reason; the rows stay in the outbox, and the next try waits for
// new attempts rather than a timer.
#include <libpq-fe.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "records/Line.h"
#include "records/LineDatabase.h"
#include "records/LineUrl.h"
#include "records/RecordStore.h"

namespace kestrava::records {
namespace {

constexpr int64_t kConnectMs = 10000;
constexpr int64_t kBatchMs = 30000;

class Sender final : public LineSender {
 public:
  Sender(std::string url, std::function<void(const LineNotice&)> tell)
      : url_(std::move(url)), masked_(MaskedUrl(url_)), tell_(std::move(tell)), db_(url_) {}

  ~Sender() override { Stop(std::chrono::milliseconds(0)); }

  bool Start(const std::string& localPath, std::string* error) {
    if (!local_.Open(localPath, error)) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Wake() override {
    std::lock_guard lock(mutex_);
    wake_ = true;
    changed_.notify_one();
  }

  int64_t Stop(std::chrono::milliseconds patience) override {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return left_;
      if (!stopping_) {
        stopping_ = true;
        stopBy_ = MonoNow() + patience;
        db_.CutOffAt(stopBy_);
      }
      changed_.notify_one();
    }
    thread_.join();
    return left_;
  }

 private:
  void Run() {
    int pauseMs = kLineRetryFirstMs;
    bool failing = false;
    bool refused = false;  // the last try was refused: wait for new attempts
    MonoTime retryAt{};
    for (;;) {
      bool last = false;
      {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
          if (failing) {
            // A pause, then the same rows again.
            if (MonoNow() >= retryAt) break;
            changed_.wait_until(lock, retryAt);
          } else if (refused && wake_) {
            // New attempts after a refusal, but not sooner than the pause.
            if (MonoNow() >= retryAt) break;
            changed_.wait_until(lock, retryAt);
          } else {
            if (wake_ && !refused) break;
            changed_.wait(lock);
          }
        }
        last = stopping_;
        wake_ = false;
      }
      if (last) {
        // One more try within the patience, unless nothing waits.
        std::string error;
        if (local_.WaitingCount(&error) != 0 && MonoNow() < stopBy_) SendWaiting(stopBy_);
        break;
      }
      if (SendWaiting(MonoTime::max())) {
        failing = refused = false;
        pauseMs = kLineRetryFirstMs;
      } else if (refusedNow_) {
        failing = false;
        refused = true;
        retryAt = AfterMillis(MonoNow(), kLineRetryMostMs);
      } else {
        failing = true;
        refused = false;
        retryAt = AfterMillis(MonoNow(), pauseMs);
        pauseMs = std::min(pauseMs * 2, kLineRetryMostMs);
      }
    }
    std::string error;
    const int64_t left = local_.WaitingCount(&error);
    db_.Close();
    std::lock_guard lock(mutex_);
    left_ = left;
  }

  // Sends until the outbox is empty; false after a failure (told).
  bool SendWaiting(MonoTime until) {
    std::string error;
    if (!db_.IsOpen() &&
        !db_.Open(true, std::min(until, AfterMillis(MonoNow(), kConnectMs)), &error)) {
      return Failed(error);
    }
    std::vector<Attempt> batch;
    for (;;) {
      batch.clear();
      if (!local_.Waiting(kLineBatch, &batch, &error)) return Failed(error);
      if (batch.empty()) {
        Back(0);
        return true;
      }
      if (down_) Back(local_.WaitingCount(&error));
      if (!db_.Send(batch, std::min(until, AfterMillis(MonoNow(), kBatchMs)), &error)) {
        if (db_.refused()) return Refused(error);
        db_.Close();
        return Failed(error);
      }
      // Lost here, the batch is sent again: the database keeps it once.
      if (!local_.Sent(batch, &error)) return Failed(error);
    }
  }

  bool Failed(const std::string& reason) {
    refusedNow_ = false;
    return Down(LineNotice::Kind::Unreachable, reason);
  }

  // The connection stays: the server is there, it will not take these rows.
  bool Refused(const std::string& reason) {
    refusedNow_ = true;
    return Down(LineNotice::Kind::Refused, reason);
  }

  // Told once for each kind of trouble, until sending works again.
  bool Down(LineNotice::Kind kind, const std::string& reason) {
    if (down_ && downKind_ == kind) return false;
    down_ = true;
    downKind_ = kind;
    std::string error;
    Tell({kind, masked_, ScrubSecrets(reason, url_), local_.WaitingCount(&error)});
    return false;
  }

  void Back(int64_t waiting) {
    if (!down_) return;
    down_ = false;
    Tell({LineNotice::Kind::Reachable, masked_, "", waiting});
  }

  void Tell(const LineNotice& notice) {
    if (tell_) tell_(notice);
  }

  const std::string url_;
  const std::string masked_;
  const std::function<void(const LineNotice&)> tell_;
  LineDatabase db_;
  RecordStore local_;  // the sender's own connection to the station's file
  bool down_ = false;  // a failure was told, and nothing has worked since
  LineNotice::Kind downKind_ = LineNotice::Kind::Unreachable;  // which
  bool refusedNow_ = false;                                    // the last failure was a refusal

  std::mutex mutex_;
  std::condition_variable changed_;
  bool wake_ = true;  // what waits from earlier runs goes first
  bool stopping_ = false;
  MonoTime stopBy_{};
  int64_t left_ = -1;
  std::thread thread_;
};

}  // namespace

bool LineDatabasesSupported() {
  return true;
}

bool CheckLineUrl(const std::string& url, std::string* error) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  if (options) {
    PQconninfoFree(options);
    return true;
  }
  // libpq's words may quote the part it could not read, the password among
  // them: said only when the URL holds none.
  std::string why = message && !HasPassword(url) ? ScrubSecrets(message, url) : "";
  PQfreemem(message);
  *error = MaskedUrl(url) + " is not a PostgreSQL URL libpq takes" +
           (why.empty() ? "" : " (" + why + ")");
  return false;
}

std::unique_ptr<LineSender> StartLineSender(const std::string& localPath, const std::string& url,
                                            std::function<void(const LineNotice&)> tell,
                                            std::string* error) {
  auto sender = std::make_unique<Sender>(url, std::move(tell));
  if (!sender->Start(localPath, error)) return nullptr;
  return sender;
}

std::unique_ptr<AttemptQueries> OpenLineDatabase(const std::string& url, std::string* error) {
  if (!CheckLineUrl(url, error)) return nullptr;
  auto db = std::make_unique<LineDatabase>(url);
  if (!db->Open(false, AfterMillis(MonoNow(), kConnectMs), error)) {
    *error = MaskedUrl(url) + ": " + *error;
    return nullptr;
  }
  return db;
}

}  // namespace kestrava::records
