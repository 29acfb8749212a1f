// kestrava-bench-window: the transfer started from the real main window
// (offscreen), against the floor exchange and the bare core (no window)
// measured in the same run, runs interleaved, medians reported.
//
// While the window's update runs, a thread posts a time-stamped event to the
// window's thread every millisecond; how long each waited before it was
// handled is the event loop's latency. The window also counts how many
// progress changes it actually applied: the view merges them, so that count
// should stay far below the number of blocks while the log still arrives in
// order (checked against the log the bare core wrote for the same update).
#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/BenchCommon.h"
#include "image/FirmwareImage.h"
#include "serial/ComPort.h"
#include "sim/DeviceSimulator.h"
#include "ui/ExceptionDisplay.h"
#include "ui/Unit1.h"
#include "update/UpdateCommand.h"
#include "update/UpdateState.h"

namespace kestrava::bench {
namespace {

// The real window, counting the percentages it draws. The worker never
// reaches it; the transfer's time is the model's, from the device's greeting
// to the update's end, as the worker told them.
class CountingForm final : public ui::TMainForm {
 public:
  explicit CountingForm(UpdateState& state) : TMainForm(state, [](const ui::PortSink&) {}) {}

  void ShowPercent(const std::string& text) override {
    ++percentsShown_;
    TMainForm::ShowPercent(text);
  }
  // The last update's transfer, once the window has shown its end.
  double TransferSeconds() const {
    const UpdateSnapshot& shown = Logic().Shown();
    return Seconds(shown.connectedAt, shown.endedAt);
  }
  long percentsShown() const { return percentsShown_; }

 private:
  long percentsShown_ = 0;
};

// A posted event that carries the time it was posted.
class StampEvent final : public QEvent {
 public:
  static QEvent::Type Kind() {
    static const auto kind = static_cast<QEvent::Type>(QEvent::registerEventType());
    return kind;
  }
  StampEvent() : QEvent(Kind()), posted(Clock::now()) {}
  const Clock::time_point posted;
};

class LatencyProbe final : public QObject {
 public:
  // Starts posting, one event a millisecond, from a thread of its own.
  void Start() {
    running_ = true;
    poster_ = std::thread([this] {
      while (running_) {
        QCoreApplication::postEvent(this, new StampEvent);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void Stop() {
    running_ = false;
    if (poster_.joinable()) poster_.join();
    QCoreApplication::sendPostedEvents(this);
  }
  std::vector<double> TakeWaits() { return std::exchange(waitsMs_, {}); }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != StampEvent::Kind()) return QObject::event(e);
    const auto* stamp = static_cast<StampEvent*>(e);
    waitsMs_.push_back(Seconds(stamp->posted, Clock::now()) * 1000);
    return true;
  }

 private:
  std::atomic<bool> running_{false};
  std::thread poster_;
  std::vector<double> waitsMs_;
};

struct WindowRun {
  double transferSeconds = 0;  // greeting to end, as the worker told them, summed over repeats
  int looks = 0;               // the window's looks at the model, of the last repeat
  long percentsShown = 0;
  double uiCpuSeconds = 0;  // the window's thread while the updates ran (image loading aside)
  std::vector<double> waitsMs;
  std::string log;  // of the last repeat
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "kestrava-bench-window: %s\n", why.c_str());
  std::exit(1);
}

double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `repeats` updates in a row from one window, each started by clicking UPDATE,
// all to one simulated device, which greets each of them.
WindowRun RunWindow(const std::string& imagePath, const std::vector<uint8_t>& image,
                    std::size_t blocks, int repeats) {
  UpdateState state{std::make_unique<ComPort>()};
  CountingForm form(state);
  form.show();
  QCoreApplication::processEvents();
  form.Edit1->setText(QString::fromStdString(imagePath));

  // UPDATE comes back when the window has carried out the worker's last change.
  QEventLoop loop;
  bool clicked = false;
  struct EnableWatch final : QObject {
    std::function<void()> onEnabled;
    bool eventFilter(QObject* watched, QEvent* e) override {
      if (e->type() == QEvent::EnabledChange && static_cast<QWidget*>(watched)->isEnabled()) {
        onEnabled();
      }
      return false;
    }
  } watch;
  double uiCpuFrom = 0;
  double uiCpu = 0;
  watch.onEnabled = [&] {
    if (!clicked || form.Logic().UpdateRunning()) return;
    clicked = false;
    uiCpu += ThreadCpuSeconds() - uiCpuFrom;
    loop.quit();
  };
  form.FW->installEventFilter(&watch);

  QTimer guard;
  guard.setSingleShot(true);
  guard.setInterval(600'000);
  QObject::connect(&guard, &QTimer::timeout, [] { Die("the window's update did not end"); });

  WindowRun run;
  LatencyProbe probe;
  probe.Start();
  sim::DeviceSimulator device;
  std::string error;
  if (!device.Start(&error)) Die(error);
  form.COMPorts->setEditText(QString::fromStdString(device.PortPath()));
  for (int k = 0; k < repeats; ++k) {
    const long shownBefore = form.percentsShown();
    const int looksBefore = form.Logic().Looks();
    QTimer::singleShot(0, &form, [&] {
      clicked = true;
      form.FW->click();
      if (form.FW->isEnabled()) loop.quit();  // refused at once; the result says why
      uiCpuFrom = ThreadCpuSeconds();         // after StartUpdate loaded the image
    });
    guard.start();
    loop.exec();
    guard.stop();
    JoinWorker(state);
    if (state.outcome.result != UpdateResult::Succeeded)
      Die("window update failed: " + form.Logic().Shown().log);
    if (static_cast<std::size_t>(state.outcome.ackedBlocks) != blocks)
      Die("window: blocks missing");
    run.transferSeconds += form.TransferSeconds();
    run.percentsShown = form.percentsShown() - shownBefore;
    run.looks = form.Logic().Looks() - looksBefore;
    const std::vector<uint8_t> accepted = device.Accepted();
    if (accepted.size() != static_cast<std::size_t>(k + 1) * image.size() ||
        !std::equal(image.begin(), image.end(),
                    accepted.end() - static_cast<std::ptrdiff_t>(image.size()))) {
      Die("window: the device did not get the image as it is");
    }
  }
  probe.Stop();
  form.FW->removeEventFilter(&watch);
  run.waitsMs = probe.TakeWaits();
  run.log = form.Logic().Shown().log;
  run.uiCpuSeconds = uiCpu;
  return run;
}

// The bare core on the same image: its time, and the log the window must show.
struct CoreRun {
  double transferSeconds = 0;
  std::string log;
};

CoreRun RunCore(const std::string& imagePath, std::size_t blocks) {
  sim::DeviceSimulator device;
  std::string error;
  if (!device.Start(&error)) Die(error);
  UpdateState state{std::make_unique<ComPort>()};
  NullView view;
  if (!StartDefault(state, view, device.PortPath(), imagePath)) Die("core: " + view.log());
  JoinWorker(state);
  if (state.outcome.result != UpdateResult::Succeeded ||
      static_cast<std::size_t>(state.outcome.ackedBlocks) != blocks) {
    Die("core update failed: " + view.log());
  }
  return {Seconds(view.transferStart(), view.done()), view.log()};
}

int Run(int runs, const std::vector<int32_t>& sizes) {
  TempDir dir;
  struct Case {
    int32_t blockBytes = 0;
    std::vector<uint8_t> image;
    std::vector<int32_t> lengths;
    std::string path;
    std::vector<double> floor, core, window;
    std::string coreLog;
    std::vector<double> waitsMs;
    std::vector<double> uiShare;  // the window thread's CPU time over the transfer time
    std::vector<double> shown;    // percentages drawn per run
    std::vector<double> looks;    // looks at the model per run
  };
  std::vector<Case> cases;
  for (const int32_t size : sizes) {
    Case c;
    c.blockBytes = size;
    c.image = MakeImage(size, kImageCapacity);
    c.lengths = BlockLengths(c.image);
    c.path = dir.Write(Format("image-%d.hex", size), ImageText(c.image));
    cases.push_back(std::move(c));
  }

  for (int r = 0; r < runs; ++r) {
    for (Case& c : cases) {
      const int repeats = RepeatsFor(c.blockBytes);
      const double floor = FloorSeconds(c.image, c.lengths, {.repeats = repeats});
      if (floor <= 0) Die("the floor exchange failed");
      double core = 0;
      for (int k = 0; k < repeats; ++k) {
        CoreRun run = RunCore(c.path, c.lengths.size());
        core += run.transferSeconds;
        if (r == 0 && k == 0) c.coreLog = std::move(run.log);
      }
      WindowRun window = RunWindow(c.path, c.image, c.lengths.size(), repeats);
      if (window.log != c.coreLog) {
        Die("the window's log differs from the core's:\n" + window.log + "\n---\n" + c.coreLog);
      }
      c.floor.push_back(floor);
      c.core.push_back(core);
      c.window.push_back(window.transferSeconds);
      c.uiShare.push_back(window.uiCpuSeconds / window.transferSeconds);
      c.waitsMs.insert(c.waitsMs.end(), window.waitsMs.begin(), window.waitsMs.end());
      c.shown.push_back(static_cast<double>(window.percentsShown));
      c.looks.push_back(window.looks);
      std::printf(
          "run %d  %4d-byte blocks x%-3d floor %7.3f s  core %7.3f s  window %7.3f s  "
          "loop wait max %6.2f ms  %d looks, %ld percentages drawn  window thread CPU %.3f s\n",
          r + 1, c.blockBytes, repeats, floor, core, window.transferSeconds, Max(window.waitsMs),
          window.looks, window.percentsShown, window.uiCpuSeconds);
      std::fflush(stdout);
    }
  }

  std::printf("\nblock bytes  window/floor  loop wait p99 / max (ms)  progress shown\n");
  for (const Case& c : cases) {
    const double blocks = static_cast<double>(c.lengths.size() * RepeatsFor(c.blockBytes));
    const double ratio = Median(c.window) / Median(c.floor);
    std::printf("%11d  %12.3f  %10.2f / %6.2f  %8.0f of %zu blocks\n", c.blockBytes, ratio,
                Percentile(c.waitsMs, 0.99), Max(c.waitsMs), Median(c.shown), c.lengths.size());
    Row(Format("Through the window, %d-byte blocks", c.blockBytes),
        Format("%.0f blocks/s, %.2fx floor time, %.2fx the core's (no window) time; window "
               "thread CPU %.0f%% of that",
               blocks / Median(c.window), ratio, Median(c.window) / Median(c.core),
               Median(c.uiShare) * 100),
        "<= 1.5x", ratio <= 1.5 ? "met" : "missed");
  }
  const Case& small = cases.front();
  const double p99 = Percentile(small.waitsMs, 0.99);
  const double worst = Max(small.waitsMs);
  Row(Format("Window event-loop latency during %zu %d-byte blocks", small.lengths.size(),
             small.blockBytes),
      Format("max %.2f ms, p99 %.2f ms (%zu probes, %d runs)", worst, p99, small.waitsMs.size(),
             runs),
      "< 16 ms", worst < 16 ? "met" : "missed");
  Row(Format("Window looks at the model (%zu blocks)", small.lengths.size()),
      Format("%.0f looks, %.0f percentages drawn (median); none from the worker",
             Median(small.looks), Median(small.shown)),
      "<= one a frame", "-");
  std::printf("(medians of %d runs each)\n", runs);
  return 0;
}

}  // namespace
}  // namespace kestrava::bench

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<int32_t> sizes;
  CLI::App options{"The update through the window, against the floor and the bare core.",
                   "kestrava-bench-window"};
  kestrava::bench::AddRunsOption(options, runs);
  kestrava::bench::AddBlockBytesOption(options, sizes);
  CLI11_PARSE(options, argc, argv);
  if (sizes.empty()) sizes = {2, 258, 4098};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  kestrava::ui::Application app(qtArgc, argv);
  return kestrava::bench::Run(runs, sizes);
}
