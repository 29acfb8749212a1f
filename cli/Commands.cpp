// check, ports and info; the update has RunUpdate.cpp.
#include "cli/Commands.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/Clock.h"
#include "cli/IdentityJson.h"
#include "cli/ImageReport.h"
#include "cli/PortHolders.h"
#include "cli/PortLink.h"
#include "cli/SafeText.h"
#include "image/BlockChain.h"
#include "serial/ComPort.h"
#include "serial/PortDiagnosis.h"
#include "serial/PortList.h"
#include "serial/SystemConsole.h"
#include "update/ImageInspection.h"
#include "update/Messages.h"
#include "update/ResultMessages.h"
#include "update/UpdateCommand.h"
#include "update/UpdateLog.h"

namespace kestrava::cli {
namespace {

using json = nlohmann::ordered_json;

double SecondsSince(MonoTime start) {
  return std::chrono::duration<double>(MonoNow() - start).count();
}

// A line for people and the same as a JSON log event.
void Say(Output& output, const std::string& port, std::string_view text, bool essential,
         bool error) {
  // An error is passed on as essential even where the caller did not mark it so, so that --quiet
  // keeps it.
  output.Line(text, essential || error);
  // The text can hold bytes just as the device sent them, so it is turned into UTF-8 before it
  // goes into JSON.
  output.Json({{"event", "log"}, {"port", port}, {"text", BytesToUtf8(text)}, {"error", error}});
}

// The log's lines for `event`, as UpdateLog writes them, without their line
// ends.
std::vector<std::string> LogLines(UpdateLog& log, const UpdateEvent& event) {
  // The changes are joined before they are cut, so a line spread over several of them is still
  // found whole. Text after the last line end is left out, and an event that changes nothing gives
  // no lines.
  std::string text;
  for (const LogChange& change : log.ChangesFor(event)) text += change.text;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The step of 2 is the length of kLineEnd, "\r\n": in "a\r\nb\r\n" the ends are found at 1 and
  // 4, which gives "a" and "b".
  for (std::size_t end; (end = text.find(msg::kLineEnd, start)) != std::string::npos;
       start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace

json UsageErrorResult(const std::string& command, const std::string& message) {
  return {{"event", "result"},
          {"command", command.empty() ? json() : json(command)},
          {"result", "usage-error"},
          {"exit_code", kExitUsage},
          {"message", TextToUtf8(message)}};
}

int RefuseRecords(Output& output, const std::string& command, const std::string& message,
                  bool busy) {
  output.Error("kestrava-cli: " + message);
  // The busy case starts from the usage error and replaces two of its members in place, so both
  // refusals have the same members in the same order. The exit code in the JSON and the one
  // returned below hang on the same `busy` and have to stay alike.
  json result = UsageErrorResult(command, message);
  if (busy) {
    result["result"] = "records-busy";
    result["exit_code"] = kExitRecordsBusy;
  }
  output.Json(result);
  return busy ? kExitRecordsBusy : kExitUsage;
}

int RunCheck(const std::string& path, Output& output) {
  auto image = std::make_unique<FirmwareImage>();
  // Fills *image as well as the report. The size is read from the image only when the result is
  // None, that is when it was not refused.
  const ImageReport report = InspectImage(path, *image);
  const UpdateResult why = report.result;
  json result = {{"event", "result"}, {"command", "check"}, {"image", TextToUtf8(path)}};
  if (why == UpdateResult::None) {
    const ChainSummary& chain = report.chain;
    output.Line("Image OK: " + std::to_string(image->size) + " bytes, " +
                    std::to_string(chain.blocks) + " block(s), smallest " +
                    std::to_string(chain.smallest) + " bytes, largest " +
                    std::to_string(chain.largest) + " bytes (length bytes included)",
                true);
    // update() adds to the members set above, so event, command and image lead the JSON result
    // whichever branch runs.
    result.update({{"result", "ok"},
                   {"exit_code", kExitOk},
                   {"bytes", image->size},
                   {"blocks", chain.blocks},
                   {"smallest", chain.smallest},
                   {"largest", chain.largest}});
  } else {
    const std::string message = ResultText(why);
    output.Line(message, true);
    result.update(
        {{"result", ResultName(why)}, {"exit_code", ExitCodeFor(why)}, {"message", message}});
  }
  // Both outcomes meet here: the same report gives the further lines of text and then the further
  // members of the result, which is written once, when it is complete.
  for (const std::string& line : ImageReportLines(report)) output.Line(line, true);
  AddImageReport(report, result);
  output.Json(result);
  return why == UpdateResult::None ? kExitOk : ExitCodeFor(why);
}

int RunPorts(Output& output) {
  const std::vector<PortInfo> ports = ListSerialPorts();
  const std::vector<std::string> consoles = KernelConsoleNames();
  // The longest path sets the column in which the descriptions begin, so all the ports are
  // measured before the first is printed.
  std::size_t width = 0;
  for (const PortInfo& p : ports) width = std::max(width, p.path.size());
  for (const PortInfo& p : ports) {
    const bool console = IsConsolePort(p.path, consoles);
    // The console note goes onto a copy: JSON keeps the plain description and tells the console by
    // "system_console" instead.
    std::string description = p.description;
    if (console) description += kSystemConsoleNote;
    std::string line = p.path;
    // With "/dev/ttyUSB0" (12) as the longest path, "/dev/ttyS0" (10) gets 12 - 10 + 2 = 4 spaces.
    // The unsigned subtraction cannot wrap, since `width` is the maximum over these same paths. A
    // port without a description gets no trailing blanks.
    if (!description.empty()) line += std::string(width - p.path.size() + 2, ' ') + description;
    output.Line(line, true);
    output.Json({{"event", "port"},
                 {"path", p.path},
                 {"description", p.description},
                 {"system_console", console},
                 {"manufacturer", p.manufacturer},
                 {"product", p.product},
                 {"vendor_id", p.vendorId},
                 {"product_id", p.productId},
                 {"serial_number", p.serialNumber}});
  }
  // Written even when no port was found: the count is 0 then, no text is printed, and the exit
  // code is still kExitOk.
  output.Json({{"event", "result"},
               {"command", "ports"},
               {"result", "ok"},
               {"exit_code", kExitOk},
               {"count", ports.size()}});
  return kExitOk;
}

namespace {

// Info's lines as the identification's log writes them; from the
// `essentialFrom`-th line of an event on, --quiet keeps them. The port open,
// it warns of programs that have the port open without locking it (a modem
// manager, a terminal program): they may take the device's bytes.
class InfoLines final : public UpdateListener {
 public:
  // The port's name and the result are held by reference, so both must outlive the listener;
  // RunInfo has them before it makes one.
  InfoLines(Output& output, const std::string& port, json& result)
      : output_(output), port_(port), result_(result) {}

  void OnEvent(const UpdateEvent& event) override {
    // "Connected!", then the version and the serial number: only these two
    // are what info answers.
    const std::size_t essentialFrom = std::holds_alternative<event::Connected>(event) ? 1 : kNone;
    const std::vector<std::string> lines = LogLines(log_, event);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      Say(output_, port_, lines[i], i >= essentialFrom, false);
    }
    // The warning is a line of text only, while "holders" is set in the result with or without
    // other holders. A script thus finds the member whenever the port was opened.
    if (std::holds_alternative<event::PortOpened>(event)) {
      const std::vector<PortHolder> others = OtherPortHolders(ComPort::DevicePath(port_));
      if (!others.empty()) output_.Line(AlsoOpenWarning(others), true);
      result_["holders"] = HoldersJson(others);
    }
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  Output& output_;
  const std::string& port_;
  json& result_;
  UpdateLog log_{LogOf::Identification};
};

}  // namespace

int RunInfo(const InfoOptions& options, Output& output) {
  const std::string& port = options.port;
  std::unique_ptr<GreetingWatch> link = MakePortLink(output, "");
  // Taken while `link` still owns the object. The move below leaves `link` null but does not move
  // the object itself, so the reference stays good for as long as `state` keeps the link.
  const GreetingWatch& watch = *link;
  UpdateState state{std::move(link)};
  json result = {{"event", "result"}, {"command", "info"}, {"port", port}};
  const MonoTime start = MonoNow();
  UpdateSettings settings;
  settings.port = port;
  settings.baud = options.baud;
  settings.timings = options.timings;
  InfoLines lines(output, port, result);

  // `lines` is called during this call and writes into `result`, so "holders" may already be there
  // when it returns.
  if (!IdentifyDevice(state, settings, lines)) {
    const UpdateResult why = state.outcome.result;
    Say(output, port, ResultText(why), true, true);
    result.update({{"result", ResultName(why)}, {"exit_code", ExitCodeFor(why)}});
    // Only a port that could not be opened is diagnosed. For other failures the link's count
    // matters: bytes that came before any greeting point to a wrong baud rate, whereas a count of
    // 0 adds no line.
    if (why == UpdateResult::PortUnavailable) {
      const PortDiagnosis diagnosis = DiagnosePort(port, state.outcome.portError);
      output.Line("Reason: " + diagnosis.reason, true);
      if (!diagnosis.hint.empty()) output.Line("Fix: " + diagnosis.hint, true);
      result.update({{"reason", diagnosis.reason},
                     {"hint", diagnosis.hint},
                     {"holders", HoldersJson(diagnosis.holders)}});
    } else if (const int64_t noise = watch.BytesBeforeGreeting(); noise > 0) {
      // Said in text, as update says it; JSON keeps to the log's own lines.
      output.Line(NoGreetingText(noise), true);
    }
    result["seconds"] = SecondsSince(start);
    output.Json(result);
    return ExitCodeFor(why);
  }
  // Dereferenced without a test: this relies on IdentifyDevice setting the device whenever it
  // returns true, and failures have returned above.
  const event::Connected& device = *state.outcome.device;
  json identity = {{"event", "identity"}, {"port", port}};
  AddIdentity(&device, identity);
  // The identity is told twice: here as an event of its own, then again in the result that ends
  // the run, beside the exit code and the time taken.
  output.Json(identity);
  result.update({{"result", "connected"}, {"exit_code", kExitOk}});
  AddIdentity(&device, result);
  result["seconds"] = SecondsSince(start);
  output.Json(result);
  return kExitOk;
}

}  // namespace kestrava::cli
