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
  // How a try to send what waits ended.
  enum class Outcome { Sent, Unreachable, Refused };

  void Run() {
    int pauseMs = kLineRetryFirstMs;
    Outcome outcome = Outcome::Sent;  // of the last try
    MonoTime retryAt{};
    for (;;) {
      bool last = false;
      {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
          // After a try that could not reach the database: its pause. After
          // a refusal: new attempts, and then the pause. Otherwise: new
          // attempts.
          const bool paused =
              outcome == Outcome::Unreachable || (outcome == Outcome::Refused && wake_);
          if (paused) {
            if (MonoNow() >= retryAt) break;
            changed_.wait_until(lock, retryAt);
          } else {
            if (wake_ && outcome == Outcome::Sent) break;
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
      outcome = SendWaiting(MonoTime::max());
      switch (outcome) {
        case Outcome::Sent:
          pauseMs = kLineRetryFirstMs;
          break;
        case Outcome::Refused:
          retryAt = AfterMillis(MonoNow(), kLineRetryMostMs);
          break;
        case Outcome::Unreachable:
          retryAt = AfterMillis(MonoNow(), pauseMs);
          pauseMs = std::min(pauseMs * 2, kLineRetryMostMs);
          break;
      }
    }
    std::string error;
    const int64_t left = local_.WaitingCount(&error);
    db_.Close();
    std::lock_guard lock(mutex_);
    left_ = left;
  }

  // Sends until the outbox is empty; a failure is told.
  Outcome SendWaiting(MonoTime until) {
    std::string error;
    if (!db_.IsOpen() &&
        !db_.Open(true, std::min(until, AfterMillis(MonoNow(), kConnectMs)), &error)) {
      return Down(Outcome::Unreachable, error);
    }
    std::vector<Attempt> batch;
    for (;;) {
      batch.clear();
      if (!local_.Waiting(kLineBatch, &batch, &error)) return Down(Outcome::Unreachable, error);
      if (batch.empty()) {
        Back(0);
        return Outcome::Sent;
      }
      if (down_) Back(local_.WaitingCount(&error));
      if (!db_.Send(batch, std::min(until, AfterMillis(MonoNow(), kBatchMs)), &error)) {
        // A refusal keeps the connection: the server is there, it will not
        // take these rows.
        if (db_.refused()) return Down(Outcome::Refused, error);
        db_.Close();
        return Down(Outcome::Unreachable, error);
      }
      // Lost here, the batch is sent again: the database keeps it once.
      if (!local_.Sent(batch, &error)) return Down(Outcome::Unreachable, error);
    }
  }

  // Told once for each kind of trouble, until sending works again.
  Outcome Down(Outcome outcome, const std::string& reason) {
    const LineNotice::Kind kind =
        outcome == Outcome::Refused ? LineNotice::Kind::Refused : LineNotice::Kind::Unreachable;
    if (down_ && downKind_ == kind) return outcome;
    down_ = true;
    downKind_ = kind;
    std::string error;
    Tell({kind, masked_, ScrubSecrets(reason, url_), local_.WaitingCount(&error)});
    return outcome;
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
