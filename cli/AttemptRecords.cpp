/*
 * Keeps a record of each update attempt by filling plain structs and handing them to a record
 * store. Open comes first and fixes the station and lot that Start later copies into each record.
 * Start also copies image_ as it stands at that moment, and returns the string that End takes as
 * its id.
 */
#include "cli/AttemptRecords.h"

#include "cli/IdentityJson.h"
#include "records/RecordStore.h"

// After the records' header: windows.h defines a macro named Yield.
#ifdef _WIN32
#include <windows.h>

#include "base/Utf16.h"
#else
#include <unistd.h>
#endif

namespace kestrava::cli {

// Nested and defined here, so that users of the class need not see the record store's header.
struct AttemptRecords::Store : records::RecordStore {};

AttemptRecords::AttemptRecords() : store_(std::make_unique<Store>()) {}

// Defined here because unique_ptr can delete Store only where its type is complete.
AttemptRecords::~AttemptRecords() = default;

bool AttemptRecords::Open(const std::string& path, const std::string& station,
                          const std::string& lot, std::string* error) {
  path_ = path.empty() ? records::DefaultRecordsPath() : path;
  if (path_.empty()) {
    *error = std::string("no folder for the records: set ") +
             records::kDefaultRecordsFolderVariables + ", or name a file";
    return false;
  }
  station_ = station;
  lot_ = lot;
  // A negative return from MarkInterrupted fails Open; zero does not. It is skipped if the store
  // did not open.
  return store_->Open(path_, error) && store_->MarkInterrupted(station_, error) >= 0;
}

bool AttemptRecords::IsOpen() const {
  return store_->IsOpen();
}

std::string AttemptRecords::Start(const std::string& port, std::string* error) {
  records::AttemptStart start;
  start.station = station_;
  start.slot = port;  // a port named on the command line is its own slot
  start.port = port;
  start.lot = lot_;
  start.imagePath = image_.path;
  start.imageSha256 = image_.sha256;
  start.sentSha256 = image_.sent;
  return store_->StartAttempt(start, error);
}

bool AttemptRecords::End(const std::string& id, const event::Connected* device,
                         const nlohmann::ordered_json& result, std::string* error) {
  records::AttemptEnd end;
  // Both at() calls throw if the key is absent, while a missing count below becomes 0.
  end.result = result.at("result").get<std::string>();
  end.exitCode = result.at("exit_code").get<int>();
  if (device) {
    // The bytes themselves, not the JSON's characters for them.
    end.serial = TrimmedField(device->identity, kSerialField);
    end.version = TrimmedField(device->identity, kVersionField);
    end.identity.assign(device->identity.begin(), device->identity.end());
  }
  end.bytes = result.value("bytes", 0);
  end.totalBytes = result.value("total_bytes", 0);
  end.blocks = result.value("blocks", 0);
  end.totalBlocks = result.value("total_blocks", 0);
  end.negativeReplies = result.value("negative_replies", 0);
  return store_->EndAttempt(id, end, error);
}

std::string HostName() {
#ifdef _WIN32
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "station";
  return Utf8FromWide(std::wstring_view(name, size));
#else
  char name[256] = {};
  // The last byte stays zero, so a truncated name still ends.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "station";
  return name;
#endif
}

}  // namespace kestrava::cli
