// A line's records in PostgreSQL: the schema (created and migrated on first
// use, under a lock so that two stations starting at once do not both
// migrate), the batch of attempts a station sends, and the queries of
// `kestrava-cli records`. The same columns as a station's SQLite file,
// except that the device's serial number, version and identity record are
// bytea (any byte, as the device sent them) and the owner process is left
// out (it only means something on its own machine).
#pragma once

#include <string>
#include <vector>

#include "records/Attempts.h"
#include "records/PgConnection.h"

namespace kestrava::records {

class LineDatabase final : public AttemptQueries {
 public:
  explicit LineDatabase(std::string url) : url_(std::move(url)) {}

  // Connects and looks at the schema. `create`: creates or migrates it (a
  // sender); otherwise a database without records is refused. Errors are
  // scrubbed of the URL's password.
  bool Open(bool create, MonoTime deadline, std::string* error);
  bool IsOpen() const { return pg_.IsOpen(); }
  void Close() { pg_.Close(); }
  void CutOffAt(MonoTime when) { pg_.CutOffAt(when); }

  // Writes `batch` in one transaction, each attempt by its id: a new one
  // inserted, a "running" one completed, an ended or interrupted one kept.
  bool Send(const std::vector<Attempt>& batch, MonoTime deadline, std::string* error);
  // After a failed call: the server refused what was sent (PgConnection::refused),
  // rather than could not be reached.
  bool refused() const { return pg_.refused(); }

  bool ForEach(const AttemptFilter& filter, const std::function<void(const Attempt&)>& each,
               std::string* error) override;
  bool Yield(const AttemptFilter& filter, std::vector<YieldRow>* out, std::string* error) override;
  std::optional<bool> HasImage(const std::string& serial, const std::string& imageSha256,
                               const std::string& station, std::string* error) override;

 private:
  bool Migrate(bool create, MonoTime deadline, std::string* error);
  bool Fail(const std::string& raw, std::string* error) const;

  std::string url_;
  PgConnection pg_;
};

// `text` as PostgreSQL's text takes it: valid UTF-8 without a 0 byte; each
// byte that is not part of a UTF-8 character (and each 0 byte) becomes
// U+FFFD.
std::string PgText(const std::string& text);

}  // namespace kestrava::records
