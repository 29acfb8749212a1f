// A build without libpq (the Windows programs: Debian has no libpq for
// mingw-w64): a line's database is refused with the reason, before anything
// is recorded.
#include "records/Line.h"
#include "records/LineUrl.h"

namespace kestrava::records {
namespace {

std::string Unsupported(const std::string& url) {
  return MaskedUrl(url) +
         ": this build of Kestrava records into files only (it was built without libpq); "
         "postgresql:// URLs are not supported here";
}

}  // namespace

bool LineDatabasesSupported() {
  return false;
}

bool CheckLineUrl(const std::string& url, std::string* error) {
  *error = Unsupported(url);
  return false;
}

std::unique_ptr<LineSender> StartLineSender(const std::string&, const std::string& url,
                                            std::function<void(const LineNotice&)>,
                                            std::string* error) {
  *error = Unsupported(url);
  return nullptr;
}

std::unique_ptr<AttemptQueries> OpenLineDatabase(const std::string& url, std::string* error) {
  *error = Unsupported(url);
  return nullptr;
}

}  // namespace kestrava::records
