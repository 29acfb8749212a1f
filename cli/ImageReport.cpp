#include "cli/ImageReport.h"

#include "cli/SafeText.h"
#include "update/ResultMessages.h"

namespace kestrava::cli {
namespace {

bool Refused(const ImageReport& report) {
  return report.result != UpdateResult::None;
}

// The refusal's words; the log text itself when nothing more is known.
std::string Reason(const ImageReport& report) {
  if (!report.reason.empty()) return report.reason;
  std::string message = ResultText(report.result);
  return message;
}

}  // namespace

std::vector<std::string> ImageReportLines(const ImageReport& report, bool withSha256) {
  std::vector<std::string> lines;
  if (Refused(report)) {
    if (!report.reason.empty()) lines.push_back("Reason: " + report.reason);
  } else if (withSha256) {
    // Two hashes, each named: the file's, to compare with what was delivered,
    // and that of the bytes the device gets, which the file's text only spells.
    const std::string file = !report.reading.sha256.empty()
                                 ? report.reading.sha256
                                 : "not taken (the file goes on more than " +
                                       std::to_string(ImageReading::kLookPastStop / (1024 * 1024)) +
                                       " MiB past where reading stopped, and was not read further)";
    lines.push_back("File SHA-256: " + file + "; SHA-256 of the bytes sent: " + report.imageSha256);
  }
  // A refusal for no data, or for data after the stop, tells the stop in its reason.
  const bool stopIsTheReason =
      report.result == UpdateResult::ImageEmpty ||
      (Refused(report) && (report.reading.dataAfterStop || report.reading.lookCutShort));
  if (!report.stop.empty() && !stopIsTheReason) {
    lines.push_back("Warning: " + report.stop);
  }
  return lines;
}

void AddImageReport(const ImageReport& report, nlohmann::ordered_json& result) {
  if (Refused(report)) result["reason"] = TextToUtf8(Reason(report));
  result["sha256"] = report.reading.sha256.empty() ? nlohmann::ordered_json()
                                                   : nlohmann::ordered_json(report.reading.sha256);
  result["image_sha256"] = report.imageSha256.empty() ? nlohmann::ordered_json()
                                                      : nlohmann::ordered_json(report.imageSha256);
  if (const auto& stop = report.reading.stop) {
    result["stopped_at"] = {
        {"line", stop->line},
        {"column", stop->column},
        {"character", BytesToUtf8(std::string(1, static_cast<char>(stop->character)))},
        {"byte", stop->character},
        {"offset", stop->offset},
        {"unread", stop->unread},
        {"unread_at_least", stop->unreadIsAtLeast}};
  } else {
    result["stopped_at"] = nullptr;
  }
}

}  // namespace kestrava::cli
