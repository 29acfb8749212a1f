// The window program over real widgets (offscreen), the real serial layer on
// pseudo-terminals, real files and the device simulator. Only the system's
// port list is replaced where a test needs particular ports.
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serial/ComPort.h"
#include "serial/PortList.h"
#include "serial/SystemConsole.h"
#include "sim/DeviceSimulator.h"
#include "support/FakeLink.h"
#include "support/ImageText.h"
#include "support/LogText.h"
#include "support/PlayedDevice.h"
#include "support/PortSettings.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"
#include "ui/ExceptionDisplay.h"
#include "ui/Unit1.h"
#include "ui/WindowArguments.h"
#include "update/UpdateCommand.h"

namespace kestrava::ui {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kHangGuardMs = 60000;

using testing::kConnected;
using testing::kStart;
using testing::kSuccess;

using testing::ImageText;

PortInfo Port(std::string path, std::string description) {
  PortInfo info;
  info.path = std::move(path);
  info.description = std::move(description);
  return info;
}

PortSource FixedPorts(std::vector<PortInfo> ports, int* calls = nullptr) {
  return [ports = std::move(ports), calls](const PortSink& add) {
    if (calls) ++*calls;
    for (const PortInfo& port : ports) add(port);
  };
}

PortSource NoPorts() {
  return FixedPorts({});
}

// The kernel's console on none of the listed ports, whatever this machine's is.
ConsoleSource NoConsole() {
  return [] { return std::vector<std::string>(); };
}

// Keeps every percentage the window showed.
class RecordingForm : public TMainForm {
 public:
  using TMainForm::TMainForm;
  std::vector<QString> percents;

  void ShowPercent(const std::string& text) override {
    percents.push_back(QString::fromStdString(text));
    TMainForm::ShowPercent(text);
  }
};

struct ShownException {
  QString caption;
  QString text;
};

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    SetExceptionDisplay([this](const QString& caption, const QString& text) {
      shown.push_back({caption, text});
    });
  }
  ~WindowTest() override {
    if (form) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !form->Logic().UpdateRunning(); }, kHangGuardMs));
      JoinWorker(state);
      form.reset();
    }
    SetExceptionDisplay({});
  }

  // Shows the window and waits until it is the active one.
  RecordingForm& Show(PortSource ports = NoPorts(), ConsoleSource consoles = NoConsole()) {
    form = std::make_unique<RecordingForm>(state, std::move(ports), std::move(consoles));
    form->show();
    EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));
    return *form;
  }

  void ClickUpdate() { QTest::mouseClick(form->FW, Qt::LeftButton); }

  // Pumps the event loop until the update has ended and UPDATE is back.
  bool WaitForUpdateEnd() {
    return QTest::qWaitFor([&] { return !form->Logic().UpdateRunning() && form->FW->isEnabled(); },
                           kHangGuardMs);
  }

  testing::TempDir dir;
  UpdateState state{std::make_unique<ComPort>()};
  std::unique_ptr<RecordingForm> form;
  std::vector<ShownException> shown;
};

// --- The window as it first appears --------------------------------------------

TEST_F(WindowTest, ControlsHaveTheirPlacesParentsAndOrder) {
  RecordingForm& f = Show();
  struct Case {
    const char* name;
    QWidget* widget;
    QWidget* parent;
    QRect geometry;
  } const cases[] = {
      {"Panel1", f.Panel1, &f, {0, 0, 457, 297}},
      {"SpeedButton1", f.SpeedButton1, f.Panel1, {376, 40, 73, 33}},
      {"Label1", f.Label1, f.ProgressBar1, {157, 2, 39, 13}},
      {"Memo1", f.Memo1, f.Panel1, {16, 80, 353, 177}},
      {"ProgressBar1", f.ProgressBar1, f.Panel1, {16, 272, 353, 17}},
      {"FW", f.FW, f.Panel1, {376, 120, 75, 73}},
      {"COMPorts", f.COMPorts, &f, {16, 16, 121, 21}},
      {"Edit1", f.Edit1, &f, {16, 48, 353, 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.widget->parentWidget(), c.parent);
    EXPECT_EQ(c.widget->geometry(), c.geometry);
    EXPECT_TRUE(c.widget->isVisible());
  }
  // COMPorts and Edit1 lie over the panel.
  const QObjectList& children = f.children();
  EXPECT_LT(children.indexOf(f.Panel1), children.indexOf(f.COMPorts));
  EXPECT_LT(children.indexOf(f.Panel1), children.indexOf(f.Edit1));

  // The keyboard goes round UPDATE, the port and the image name; the log and
  // the picture button are never in the way.
  EXPECT_EQ(f.FW->nextInFocusChain(), f.COMPorts);
  QWidget* afterPorts = f.COMPorts->nextInFocusChain();
  while (afterPorts->focusProxy() == f.COMPorts || afterPorts->parentWidget() == f.COMPorts) {
    afterPorts = afterPorts->nextInFocusChain();  // the combo box's own line edit
  }
  EXPECT_EQ(afterPorts, f.Edit1);
  EXPECT_FALSE(f.Memo1->focusPolicy() & Qt::TabFocus);
  EXPECT_EQ(f.SpeedButton1->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(f.SpeedButton1->autoRaise());
  EXPECT_EQ(f.SpeedButton1->iconSize(), QSize(28, 28));
  EXPECT_FALSE(f.SpeedButton1->icon().pixmap(28, 28).isNull());
  EXPECT_FALSE(f.windowIcon().isNull());
}

TEST_F(WindowTest, WindowIsAFixedCentredDialogLikeFrame) {
  RecordingForm& f = Show();
  EXPECT_EQ(f.windowTitle(), "Kestrava 3.0");
  EXPECT_EQ(f.size(), QSize(456, 299));
  EXPECT_EQ(f.minimumSize(), QSize(456, 299));
  EXPECT_EQ(f.maximumSize(), QSize(456, 299));
  EXPECT_FALSE(f.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(f.windowFlags() & Qt::WindowCloseButtonHint);

  // Centred with its frame, as the window system draws it.
  const QSize desktop = f.screen()->geometry().size();
  const QRect frame = f.frameGeometry();
  EXPECT_EQ(frame.topLeft(),
            QPoint((desktop.width() - frame.width()) / 2, (desktop.height() - frame.height()) / 2));
}

TEST(CentredOriginTest, ClientAreaGoesInsideTheCentredFrame) {
  struct Case {
    QSize desktop, client;
    FrameExtents frame;
    QPoint clientOrigin;
  } const cases[] = {
      // openbox's frame on a 1024 x 768 virtual display: outer 458 x 320 at 283, 224
      {{1024, 768}, {456, 299}, {1, 1, 20, 1}, {284, 244}},
      {{1024, 768}, {456, 299}, {0, 0, 0, 0}, {284, 234}},             // no frame
      {{1920, 1080}, {456, 299}, {4, 4, 29, 4}, {728 + 4, 374 + 29}},  // outer 464 x 332
      {{400, 300}, {456, 299}, {1, 1, 20, 1}, {1, 20}},                // outer larger: clamped at 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CentredClientOrigin(c.desktop, c.client, c.frame), c.clientOrigin)
        << c.desktop.width() << "x" << c.desktop.height() << " frame top " << c.frame.top;
  }
}

TEST_F(WindowTest, StartsWithAnEmptyLogAndPercentageAndUpdateFocused) {
  RecordingForm& f = Show();
  EXPECT_EQ(f.Logic().Shown().log, "");
  EXPECT_EQ(f.Memo1->toPlainText(), "");
  EXPECT_TRUE(f.Memo1->isReadOnly());
  EXPECT_EQ(f.Label1->text(), "");
  EXPECT_TRUE(f.Label1->font().bold());
  EXPECT_TRUE(f.FW->font().bold());
  EXPECT_EQ(f.FW->text(), "UPDATE");
  EXPECT_EQ(f.Edit1->text(), "");
  EXPECT_FALSE(f.ProgressBar1->isTextVisible());
  EXPECT_EQ(f.ProgressBar1->minimum(), 0);
  EXPECT_EQ(f.ProgressBar1->maximum(), 100);
  EXPECT_EQ(f.ProgressBar1->value(), 0);
  EXPECT_EQ(QApplication::focusWidget(), f.FW);

  // The space bar presses UPDATE: with no port chosen, the log says so.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_EQ(f.Logic().Shown().log, "COM Port is busy or don't exist!\r\n");
}

TEST_F(WindowTest, ProgressBarTakesTheLargestImageSize) {
  RecordingForm& f = Show();
  f.ShowProgress(kImageCapacity, kImageCapacity - 1);
  EXPECT_EQ(f.ProgressBar1->maximum(), kImageCapacity);
  EXPECT_EQ(f.ProgressBar1->value(), kImageCapacity - 1);
}

TEST_F(WindowTest, ProgressBarIsRedrawnAsTheTransferMovesOn) {
  // Small steps, each shown before the next, as a transfer of small blocks
  // does: the bar on screen must follow, not just the percentage over it.
  RecordingForm& f = Show();
  for (int position = 0; position <= 9900; position += 66) {
    f.ShowProgress(19800, position);
    f.ShowPercent(std::to_string(position * 100 / 19800) + "%");
    QCoreApplication::processEvents();
  }
  QTest::qWait(50);
  const QImage screen = f.screen()->grabWindow(f.winId()).toImage();
  ASSERT_FALSE(screen.isNull());
  const QPoint bar = f.ProgressBar1->mapTo(&f, QPoint(0, f.ProgressBar1->height() / 2));
  const QColor done = screen.pixelColor(bar + QPoint(353 / 4, 0));
  const QColor toDo = screen.pixelColor(bar + QPoint(353 * 3 / 4, 0));
  EXPECT_NE(done, toDo) << "filled " << done.name().toStdString() << ", unfilled "
                        << toDo.name().toStdString();
}

// The leftmost column of `label` that its text inks, or -1.
int FirstInkedColumn(QLabel& label) {
  const QImage image = label.grab().toImage();
  const QColor text = label.palette().color(QPalette::WindowText);
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      const QColor pixel = image.pixelColor(x, y);
      // Anti-aliased edges included: mostly opaque and nearer the text's
      // colour than the background's (the label itself draws none).
      if (pixel.alpha() > 127 && std::abs(pixel.lightness() - text.lightness()) < 128) return x;
    }
  }
  return -1;
}

TEST_F(WindowTest, PercentagesAllBeginAtTheLabelsLeftEdge) {
  RecordingForm& f = Show();
  for (int percent : {0, 7, 50, 100}) {
    const std::string text = std::to_string(percent) + "%";
    SCOPED_TRACE(text);
    f.ShowProgress(100, percent);
    f.ShowPercent(text);
    ASSERT_EQ(f.Label1->text().toStdString(), text);
    EXPECT_EQ(f.Label1->pos(), QPoint(157, 2));
    // The text's first ink is within a glyph's side bearing of the edge
    // (centred, "100%" would start 6 pixels in, "0%" 13).
    const int ink = FirstInkedColumn(*f.Label1);
    EXPECT_GE(ink, 0);
    EXPECT_LE(ink, 2);
  }
}

TEST_F(WindowTest, LogSelectionCanBeCopiedAfterAClickButTabSkipsTheLog) {
  RecordingForm& f = Show();
  f.ShowLog("COM Port is busy or don't exist!\r\n");
  QApplication::clipboard()->clear();

  // Tab goes round UPDATE, the port and the image name, never the log.
  for (int press = 0; press < 4; ++press) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), f.Memo1);
  }

  // Drag over the first word with the mouse, then Ctrl+C.
  QWidget* text = f.Memo1->viewport();
  QTextCursor start(f.Memo1->document());
  QTextCursor end(f.Memo1->document());
  end.setPosition(3);  // after "COM"
  const QPoint from = f.Memo1->cursorRect(start).center();
  const QPoint to = f.Memo1->cursorRect(end).center();
  QTest::mousePress(text, Qt::LeftButton, Qt::NoModifier, from);
  QMouseEvent drag(QEvent::MouseMove, QPointF(to), text->mapToGlobal(QPointF(to)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(text, &drag);
  QTest::mouseRelease(text, Qt::LeftButton, Qt::NoModifier, to);
  EXPECT_EQ(QApplication::focusWidget(), f.Memo1);
  EXPECT_EQ(f.Memo1->textCursor().selectedText(), "COM");

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "COM");
  EXPECT_EQ(f.Memo1->toPlainText(), "COM Port is busy or don't exist!\n");  // read-only still
}

// --- The update command through the window ----------------------------------

TEST_F(WindowTest, UpdateWithoutAPortOnlySaysSo) {
  RecordingForm& f = Show();
  f.Edit1->setText(QString::fromStdString(dir.Write("image.hex", ImageText({4}))));
  ClickUpdate();
  EXPECT_EQ(f.Logic().Shown().log, "COM Port is busy or don't exist!\r\n");
  EXPECT_EQ(f.Memo1->toPlainText(), "COM Port is busy or don't exist!\n");
  EXPECT_TRUE(f.FW->isEnabled());
  EXPECT_FALSE(f.Logic().UpdateRunning());
}

TEST_F(WindowTest, RefusedImagesAreLoggedAfterThePortOpened) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string empty = dir.Write("empty.hex", "   \r\n");
  const std::string half = dir.Write("half.hex", "0001AA\r\n; block 2\r\n0001BB\r\n");
  struct Case {
    const char* name;
    std::string imagePath;
    std::string log;
  } const cases[] = {
      {"no name", "", "COM Port open!\r\nFile's name is empty!\r\n"},
      {"missing file", (dir.path() / "missing.hex").string(),
       "COM Port open!\r\nFile don't exist!\r\n"},
      {"folder", dir.path().string(), "COM Port open!\r\nFile don't exist!\r\n"},
      {"no data", empty, "COM Port open!\r\nFirmware file open!\r\nFirmware file has no data!\r\n"},
      {"image data after a comment line", half,
       "COM Port open!\r\nFirmware file open!\r\nFirmware file is damaged!\r\n"},
  };
  RecordingForm& f = Show();
  f.COMPorts->setEditText(QString::fromStdString(pty.path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.Edit1->setText(QString::fromStdString(c.imagePath));
    ClickUpdate();
    EXPECT_EQ(f.Logic().Shown().log, c.log);  // each update starts with an empty log
    EXPECT_TRUE(f.FW->isEnabled());
    EXPECT_FALSE(state.port->IsOpen());
    EXPECT_TRUE(pty.Receive(1, 50).empty());  // the device heard nothing
  }
}

// The port's own settings (a cooked terminal at 9600 baud, as a terminal
// program or a login leaves it) are given back when the window is done with
// the port: after a refused image as after a whole update.
TEST_F(WindowTest, PortSettingsAreGivenBackWhenTheWindowIsDoneWithThePort) {
  Bytes bytes;
  const std::string image = dir.Write("image.hex", ImageText({6}, &bytes));
  struct Case {
    const char* name;
    std::string imagePath;
    std::size_t blockBytes;  // a device plays one session with this block; 0: no device
    std::string log;
  } const cases[] = {
      {"refused image", dir.Write("empty.hex", "   \r\n"), 0,
       "COM Port open!\r\nFirmware file open!\r\nFirmware file has no data!\r\n"},
      {"whole update", image, bytes.size(), kStart + kConnected + kSuccess},
  };
  RecordingForm& f = Show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const termios user = testing::SetUserSettings(pty);
    bool played = c.blockBytes == 0;
    std::thread device;
    if (c.blockBytes > 0) {
      device = std::thread([&] { played = testing::PlayDevice(pty, c.blockBytes); });
    }
    f.COMPorts->setEditText(QString::fromStdString(pty.path()));
    f.Edit1->setText(QString::fromStdString(c.imagePath));
    ClickUpdate();
    EXPECT_TRUE(WaitForUpdateEnd());
    if (device.joinable()) device.join();
    EXPECT_TRUE(played);
    EXPECT_EQ(f.Logic().Shown().log, c.log);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.master(), &after), 0);
    EXPECT_TRUE(testing::SameSettings(after, user))
        << "speed " << cfgetospeed(&after) << " vs " << cfgetospeed(&user) << ", lflag " << std::hex
        << after.c_lflag << " vs " << user.c_lflag;
  }
}

TEST_F(WindowTest, WholeUpdateAgainstTheSimulator) {
  sim::Script script;
  script.replyDelayMs = 5;  // long enough to see the window working meanwhile
  sim::DeviceSimulator device(script);
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;
  Bytes image;
  const std::string path = dir.Write("image.hex", ImageText(std::vector<int>(40, 30), &image));

  RecordingForm& f = Show();
  f.COMPorts->setEditText(QString::fromStdString(device.PortPath()));
  f.Edit1->setText(QString::fromStdString(path));

  // Counts the timer's ticks while the transfer runs: the window's event
  // loop must not wait for the worker.
  int ticksDuringUpdate = 0;
  int furthestShown = 0;  // the progress bar moves while the image goes out
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (form->Logic().UpdateRunning()) ++ticksDuringUpdate;
    furthestShown = std::max(furthestShown, form->ProgressBar1->value());
  });
  ticker.start(5);

  ClickUpdate();
  EXPECT_FALSE(f.FW->isEnabled());
  ASSERT_TRUE(WaitForUpdateEnd());
  ticker.stop();

  EXPECT_EQ(f.Logic().Shown().log, kStart + kConnected + kSuccess);
  EXPECT_EQ(f.Memo1->toPlainText().toStdString(),
            "COM Port open!\nFirmware file open!\nWaiting for connection...\nConnected!\n"
            "Current firmware version:3.0.1\nDevice serial number:KV000001\n"
            "Update in progress...\nUpdate completed successfully!\n");
  EXPECT_EQ(device.Received(), image);
  EXPECT_EQ(device.Accepted(), image);
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  ASSERT_FALSE(f.percents.empty());
  EXPECT_EQ(f.percents.front(), "0%");
  EXPECT_EQ(f.percents.back(), "100%");
  EXPECT_EQ(f.Label1->text(), "100%");
  // Shown in the order made: the percentage never goes back.
  for (std::size_t i = 1; i < f.percents.size(); ++i) {
    EXPECT_LE(f.percents[i - 1].chopped(1).toInt(), f.percents[i].chopped(1).toInt());
  }
  EXPECT_EQ(f.ProgressBar1->maximum(), static_cast<int>(image.size()));
  EXPECT_EQ(f.ProgressBar1->value(), 0);
  EXPECT_TRUE(f.FW->isEnabled());
  EXPECT_GT(ticksDuringUpdate, 0);
  EXPECT_GT(furthestShown, 0);
  EXPECT_LT(furthestShown, static_cast<int>(image.size()));
  EXPECT_EQ(f.Label1->pos(), QPoint(157, 2));  // the percentage never moves
}

TEST_F(WindowTest, DeviceThatStopsAnsweringFailsTheUpdate) {
  sim::Script script;
  script.silentAt = 1;
  sim::DeviceSimulator device(script);
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;
  RecordingForm& f = Show();
  f.Logic().timings.blockTimeoutMs = 150;
  f.COMPorts->setEditText(QString::fromStdString(device.PortPath()));
  f.Edit1->setText(QString::fromStdString(dir.Write("image.hex", ImageText({8, 8, 8}))));
  ClickUpdate();
  ASSERT_TRUE(WaitForUpdateEnd());

  EXPECT_EQ(f.Logic().Shown().log, "Device not responding!\r\nUpdate failed!\r\n");
  EXPECT_EQ(f.Memo1->toPlainText(), "Device not responding!\nUpdate failed!\n");
  EXPECT_EQ(state.outcome.result, UpdateResult::NotResponding);
  EXPECT_TRUE(f.FW->isEnabled());
  EXPECT_EQ(f.ProgressBar1->value(), 0);
}

// Answers the question a message box of the window asks, as soon as one is
// shown among the top-level widgets, with `answer`; keeps what was asked.
class QuestionAnswerer {
 public:
  QuestionAnswerer(const RecordingForm& form, std::function<void(QMessageBox&)> answer) {
    QObject::connect(&poll_, &QTimer::timeout, [this, &form, answer] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible() || answered_.contains(box)) continue;
        answered_.push_back(box);
        ++asked;
        caption = box->windowTitle();
        text = box->text();
        buttons = box->standardButtons();
        defaultButton = box->standardButton(box->defaultButton());
        runningWhileAsked = form.Logic().UpdateRunning();
        answer(*box);
      }
    });
    poll_.start(10);
  }

  int asked = 0;
  QString caption;
  QString text;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
  bool runningWhileAsked = false;

 private:
  QTimer poll_;
  QList<QMessageBox*> answered_;
};

void ClickYes(QMessageBox& box) {
  QTest::mouseClick(box.button(QMessageBox::Yes), Qt::LeftButton);
}

// Enter takes the default answer.
void PressEnter(QMessageBox& box) {
  QTest::keyClick(&box, Qt::Key_Return);
}

class ClosingTest : public WindowTest {
 protected:
  // An update of 60 blocks that takes seconds if nothing stops it, under
  // way when this returns.
  void StartSlowUpdate() {
    sim::Script script;
    script.replyDelayMs = 25;
    device = std::make_unique<sim::DeviceSimulator>(script);
    std::string error;
    ASSERT_TRUE(device->Start(&error)) << error;
    Show();
    form->COMPorts->setEditText(QString::fromStdString(device->PortPath()));
    form->Edit1->setText(QString::fromStdString(
        dir.Write("image.hex", ImageText(std::vector<int>(kBlocks, 8), &image))));
    ClickUpdate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return device->Blocks().size() >= 3; }, kHangGuardMs));
  }

  void ExpectTheStopQuestion(const QuestionAnswerer& question) {
    EXPECT_EQ(question.asked, 1);
    EXPECT_EQ(question.caption, "Kestrava 3.0");
    EXPECT_EQ(question.text.toStdString(),
              "An update is running. Stop it? The device's firmware will be incomplete.");
    EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(question.defaultButton, QMessageBox::No);
    EXPECT_TRUE(question.runningWhileAsked);
  }

  static constexpr std::size_t kBlocks = 60;
  std::unique_ptr<sim::DeviceSimulator> device;
  Bytes image;
};

TEST_F(ClosingTest, YesCancelsTheUpdateAndWaitsForTheWorker) {
  StartSlowUpdate();
  RecordingForm& f = *form;
  QuestionAnswerer question(f, ClickYes);
  EXPECT_TRUE(f.close());
  ExpectTheStopQuestion(question);
  EXPECT_FALSE(f.isVisible());
  // The close has cancelled the worker and waited for it.
  EXPECT_FALSE(IsUpdateRunning(state));
  EXPECT_FALSE(state.port->IsOpen());
  EXPECT_EQ(state.outcome.result, UpdateResult::Cancelled);
  // The block on the line when the window closed may still arrive: count once
  // the device has seen the session end.
  ASSERT_TRUE(device->WaitForSessionsEnded(1, 10000));
  const std::size_t sent = device->Blocks().size();
  EXPECT_LT(sent, kBlocks);
  EXPECT_TRUE(f.Logic().Shown().log.ends_with("Update cancelled!\r\nUpdate failed!\r\n"))
      << f.Logic().Shown().log;
  EXPECT_TRUE(f.FW->isEnabled());
  // Nothing more reaches the device.
  QTest::qWait(300);
  EXPECT_EQ(device->Blocks().size(), sent);
}

TEST_F(ClosingTest, NoByDefaultKeepsTheWindowAndTheUpdateGoing) {
  StartSlowUpdate();
  RecordingForm& f = *form;
  {
    QuestionAnswerer question(f, PressEnter);
    EXPECT_FALSE(f.close());
    ExpectTheStopQuestion(question);
  }
  EXPECT_TRUE(f.isVisible());
  EXPECT_TRUE(f.Logic().UpdateRunning());
  ASSERT_TRUE(WaitForUpdateEnd());
  EXPECT_EQ(f.Logic().Shown().log, kStart + kConnected + kSuccess);
  EXPECT_EQ(device->Accepted(), image);
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);

  // Once the update has ended, the window closes without a word.
  QuestionAnswerer none(f, ClickYes);
  EXPECT_TRUE(f.close());
  QTest::qWait(50);
  EXPECT_EQ(none.asked, 0);
  EXPECT_FALSE(f.isVisible());
}

TEST_F(ClosingTest, IdleWindowClosesWithoutAQuestion) {
  RecordingForm& f = Show();
  QuestionAnswerer none(f, ClickYes);  // would let a wrong question end
  EXPECT_TRUE(f.close());
  QTest::qWait(50);
  EXPECT_EQ(none.asked, 0);
  EXPECT_FALSE(f.isVisible());
}

// Whether `widget` is one the user types into: the port's box (or its own
// line edit) or the image name.
bool IsEditableBox(const RecordingForm& f, const QWidget* widget) {
  return widget == f.Edit1 || widget == f.COMPorts || widget == f.COMPorts->lineEdit();
}

TEST_F(WindowTest, KeyboardUpdateKeepsTheFocusOffTheEditableBoxesUntilItEnds) {
  sim::Script script;
  script.replyDelayMs = 20;  // 30 blocks: long enough for a second press
  sim::DeviceSimulator device(script);
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;
  const QString port = QString::fromStdString(device.PortPath());
  const QString image =
      QString::fromStdString(dir.Write("image.hex", ImageText(std::vector<int>(30, 8))));

  RecordingForm& f = Show();
  f.COMPorts->setEditText(port);
  f.Edit1->setText(image);
  ASSERT_EQ(QApplication::focusWidget(), f.FW);

  // A double press of the space bar: the first starts the update, the second
  // lands wherever the focus went when UPDATE was disabled.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  ASSERT_TRUE(f.Logic().UpdateRunning());
  EXPECT_FALSE(f.FW->isEnabled());
  QWidget* during = QApplication::focusWidget();
  EXPECT_FALSE(IsEditableBox(f, during)) << (during ? during->objectName().toStdString() : "none");
  ASSERT_NE(during, nullptr);  // the keyboard still reaches the window
  QTest::keyClick(during, Qt::Key_Space);
  for (const char* key : {"a", "b"}) QTest::keyClicks(QApplication::focusWidget(), key);
  EXPECT_EQ(f.COMPorts->currentText().toStdString(), port.toStdString());
  EXPECT_EQ(f.Edit1->text().toStdString(), image.toStdString());
  EXPECT_TRUE(f.Logic().UpdateRunning());

  ASSERT_TRUE(WaitForUpdateEnd());
  EXPECT_EQ(f.Logic().Shown().log, kStart + kConnected + kSuccess);
  EXPECT_EQ(QApplication::focusWidget(), f.FW);
  // The space bar starts the next update at once.
  f.COMPorts->setEditText("");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_EQ(f.Logic().Shown().log, "COM Port is busy or don't exist!\r\n");
  EXPECT_EQ(QApplication::focusWidget(), f.FW);
}

TEST_F(WindowTest, FocusTheUserMovesDuringAnUpdateStaysWhereTheyPutIt) {
  sim::Script script;
  script.replyDelayMs = 20;
  sim::DeviceSimulator device(script);
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;

  RecordingForm& f = Show();
  f.COMPorts->setEditText(QString::fromStdString(device.PortPath()));
  f.Edit1->setText(
      QString::fromStdString(dir.Write("image.hex", ImageText(std::vector<int>(30, 8)))));
  ClickUpdate();
  ASSERT_TRUE(f.Logic().UpdateRunning());
  // The user clicks into the image name to type the next one meanwhile.
  QTest::mouseClick(f.Edit1, Qt::LeftButton);
  ASSERT_EQ(QApplication::focusWidget(), f.Edit1);
  ASSERT_TRUE(WaitForUpdateEnd());
  EXPECT_EQ(QApplication::focusWidget(), f.Edit1);
}

// --- Changes from the worker's thread -----------------------------------------

// The worker never reaches the window: the window looks at the update's model
// on its frame timer, at most once a frame, and only while an update runs.
TEST_F(WindowTest, WindowFollowsAFastUpdateAtMostOnceAFrameAndIdlesAfterIt) {
  testing::FakeLink::Script script;
  const IdentityRecord identity = sim::IdentityRecordOf(sim::Script{});
  script.atOpen = {kGreeting};
  script.atOpen.insert(script.atOpen.end(), identity.begin(), identity.end());
  UpdateState fast{std::make_unique<testing::FakeLink>(script)};
  RecordingForm f(fast, NoPorts(), NoConsole());
  f.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  // 131072 blocks without payload, each acknowledged at once.
  constexpr int kBlocks = kImageCapacity / 2;
  f.COMPorts->setEditText("COM7");
  f.Edit1->setText(
      QString::fromStdString(dir.Write("image.hex", ImageText(std::vector<int>(kBlocks, 0)))));

  const auto started = std::chrono::steady_clock::now();
  QTest::mouseClick(f.FW, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.FW->isEnabled(); }, kHangGuardMs));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(fast.outcome.result, UpdateResult::Succeeded);

  EXPECT_EQ(f.Logic().Shown().log, kStart + kConnected + kSuccess);
  EXPECT_EQ(f.Memo1->toPlainText().toStdString().back(), '\n');
  EXPECT_EQ(f.ProgressBar1->maximum(), kImageCapacity);
  EXPECT_EQ(f.ProgressBar1->value(), 0);
  EXPECT_EQ(f.Label1->text(), "100%");
  for (std::size_t i = 1; i < f.percents.size(); ++i) {
    EXPECT_LE(f.percents[i - 1].chopped(1).toInt(), f.percents[i].chopped(1).toInt());
  }
  // One look at the click, one a frame while the update ran, and the timer's
  // first after its end.
  const auto frames = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() /
                      window::MainFormLogic::kFrameMs;
  EXPECT_LE(f.Logic().Looks(), frames + 2) << "over " << frames << " frames";

  // Idle: no timer wakes the window.
  const int looks = f.Logic().Looks();
  QTest::qWait(200);
  EXPECT_EQ(f.Logic().Looks(), looks);
}

// --- The port list -------------------------------------------------------------

TEST_F(WindowTest, PortListShowsTheSourcesPortsInItsOrder) {
  int calls = 0;
  RecordingForm& f = Show(
      FixedPorts({Port("/dev/ttyUSB1", "CP2102 (10c4:ea60)"),
                  Port("/dev/ttyACM0", "Board (2341:0043) serial 77"), Port("/dev/ttyUSB1", "")},
                 &calls));
  EXPECT_EQ(calls, 1);  // listed when shown
  const auto check = [&] {
    ASSERT_EQ(f.COMPorts->count(), 3);
    EXPECT_EQ(f.COMPorts->itemText(0), "/dev/ttyUSB1");
    EXPECT_EQ(f.COMPorts->itemText(1), "/dev/ttyACM0");
    EXPECT_EQ(f.COMPorts->itemText(2), "/dev/ttyUSB1");
    EXPECT_EQ(f.COMPorts->itemData(0, Qt::ToolTipRole).toString(), "CP2102 (10c4:ea60)");
    EXPECT_EQ(f.COMPorts->itemData(1, Qt::ToolTipRole).toString(), "Board (2341:0043) serial 77");
    EXPECT_EQ(f.COMPorts->currentIndex(), 0);
    EXPECT_EQ(f.COMPorts->currentText(), "/dev/ttyUSB1");
  };
  check();

  // Each opening of the list builds it anew.
  f.COMPorts->setEditText("/dev/typed");
  for (int opening = 0; opening < 2; ++opening) {
    f.COMPorts->showPopup();
    f.COMPorts->hidePopup();
    check();
  }
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(shown.empty());
}

TEST_F(WindowTest, PortListWithoutPortsKeepsTheTypedName) {
  RecordingForm& f = Show();
  f.COMPorts->setEditText("/dev/ttyTyped");
  f.COMPorts->showPopup();
  f.COMPorts->hidePopup();
  EXPECT_EQ(f.COMPorts->count(), 0);
  EXPECT_EQ(f.COMPorts->currentIndex(), -1);
  EXPECT_EQ(f.COMPorts->currentText(), "/dev/ttyTyped");
  EXPECT_TRUE(shown.empty());
}

TEST_F(WindowTest, PortSourceFailureIsShownAndKeepsWhatWasListed) {
  bool fail = false;
  RecordingForm& f = Show([&fail](const PortSink& add) {
    add(Port("/dev/ttyUSB0", "first"));
    if (fail) throw std::runtime_error("Port list unavailable");
    add(Port("/dev/ttyUSB1", "second"));
  });
  ASSERT_EQ(f.COMPorts->count(), 2);
  f.COMPorts->setCurrentIndex(1);

  fail = true;
  f.COMPorts->setEditText("/dev/typed");
  f.COMPorts->showPopup();
  f.COMPorts->hidePopup();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Port list unavailable.");
  EXPECT_EQ(shown[0].caption, "ui_tests");
  ASSERT_EQ(f.COMPorts->count(), 1);
  EXPECT_EQ(f.COMPorts->itemText(0), "/dev/ttyUSB0");
  EXPECT_EQ(f.COMPorts->currentIndex(), 0);
  EXPECT_EQ(f.COMPorts->currentText(), "/dev/ttyUSB0");
}

TEST_F(WindowTest, FailureWhileShowingIsShownAndTheWindowStillAppears) {
  RecordingForm& f = Show([](const PortSink&) { throw 42; });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "");  // not a standard exception: no message
  EXPECT_TRUE(f.isVisible());
}

TEST_F(WindowTest, SystemConsolePortIsMarkedAndNotPickedAtStart) {
  // Files standing in for the kernel's answers.
  const std::string active = dir.Write("active", "tty0 ttyS0\n");
  const std::string commandLine = dir.Write("cmdline", "quiet console=ttyS1,115200n8\n");
  const std::string none = (dir.path() / "missing").string();
  struct Case {
    const char* name;
    ConsoleFiles files;
    std::vector<PortInfo> ports;
    std::vector<bool> console;  // per port
    int selected;
  } const cases[] = {
      {"active list",
       {active, none},
       {Port("/dev/ttyS0", "Serial port"), Port("/dev/ttyUSB0", "CP2102 (10c4:ea60)")},
       {true, false},
       1},
      {"command line",
       {none, commandLine},
       {Port("/dev/ttyS0", "Serial port"), Port("/dev/ttyS1", "Serial port")},
       {false, true},
       0},
      {"both, every port a console",
       {active, commandLine},
       {Port("/dev/ttyS1", "Serial port"), Port("/dev/ttyS0", "Serial port")},
       {true, true},
       0},
      {"neither file",
       {none, none},
       {Port("/dev/ttyS0", "Serial port"), Port("/dev/ttyUSB0", "CP2102 (10c4:ea60)")},
       {false, false},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingForm& f = Show(FixedPorts(c.ports), SystemConsoles(c.files));
    const auto check = [&] {
      ASSERT_EQ(f.COMPorts->count(), static_cast<int>(c.ports.size()));  // all listed
      for (int i = 0; i < f.COMPorts->count(); ++i) {
        const std::string tip = f.COMPorts->itemData(i, Qt::ToolTipRole).toString().toStdString();
        EXPECT_EQ(tip, c.ports[i].description + (c.console[i] ? " (system console)" : ""));
      }
      EXPECT_EQ(f.COMPorts->currentIndex(), c.selected);
    };
    check();
    f.COMPorts->showPopup();  // the list built anew picks the same way
    f.COMPorts->hidePopup();
    check();
    // The user may still choose the console on purpose.
    f.COMPorts->setCurrentIndex(0);
    EXPECT_EQ(f.COMPorts->currentText().toStdString(), c.ports[0].path);
  }
  EXPECT_TRUE(shown.empty());
}

TEST(PortListTest, SystemListOpensNothingAndNamesDevices) {
  const int fdsBefore = testing::CountOpenFds();
  const std::vector<PortInfo> ports = ListSerialPorts();
  EXPECT_EQ(testing::CountOpenFds(), fdsBefore);
  for (const PortInfo& port : ports) {
    SCOPED_TRACE(port.path);
    EXPECT_TRUE(port.path.starts_with("/dev/"));
    EXPECT_FALSE(port.path.starts_with("/dev/pts/"));  // pseudo-terminals have no device
    EXPECT_NE(port.path, "/dev/tty0");                 // nor have virtual consoles
    EXPECT_FALSE(port.description.empty());
  }
}

TEST(PortListTest, DescriptionFromTheUsbAttributes) {
  struct Case {
    const char* manufacturer;
    const char* product;
    const char* vendorId;
    const char* productId;
    const char* serial;
    const char* description;
  } const cases[] = {
      {"Silicon Labs", "CP2102 USB to UART Bridge", "10c4", "ea60", "",
       "CP2102 USB to UART Bridge (10c4:ea60)"},
      {"FTDI", "FT232R USB UART", "0403", "6001", "A50285BI",
       "FT232R USB UART (0403:6001) serial A50285BI"},
      {"Arduino (www.arduino.cc)", "", "2341", "0043", "", "Arduino (www.arduino.cc) (2341:0043)"},
      {"", "", "1a86", "7523", "", "Serial port (1a86:7523)"},
      {"", "", "", "", "", "Serial port"},      // a UART on the board itself
      {"", "", "10c4", "", "", "Serial port"},  // half an id is no id
      {" Maker ", " \n", "", "", " 0001\n", "Maker serial 0001"},
  };
  for (const Case& c : cases) {
    PortInfo info;
    info.manufacturer = c.manufacturer;
    info.product = c.product;
    info.vendorId = c.vendorId;
    info.productId = c.productId;
    info.serialNumber = c.serial;
    EXPECT_EQ(DescribePort(info), c.description);
  }
}

TEST(PortListTest, LegacyPortsWithoutUartAreLeftOut) {
  struct Case {
    const char* sysName;
    const char* type;
    bool leftOut;
  } const cases[] = {
      {"ttyS0", "0", true},      {"ttyS31", "0\n", true}, {"ttyS0", "4", false},
      {"ttyS1", nullptr, false}, {"ttyUSB0", "0", false}, {"ttyACM0", nullptr, false},
      {"ttyS10", "16", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUnbackedLegacyPort(c.sysName, c.type), c.leftOut)
        << c.sysName << " type " << (c.type ? c.type : "(none)");
  }
}

TEST(PortListTest, ConsoleNamesFromTheKernelsTexts) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case activeLists[] = {
      {"ttyS0\n", {"ttyS0"}},
      {"tty0 ttyS0\n", {"tty0", "ttyS0"}},
      {"  ttyAMA0\tttyAMA0 \n", {"ttyAMA0"}},
      {"", {}},
  };
  for (const Case& c : activeLists) {
    EXPECT_EQ(ConsoleNamesFromActiveList(c.text), c.names) << c.text;
  }
  const Case commandLines[] = {
      {"quiet console=ttyS0 reboot=k\n", {"ttyS0"}},
      {"console=tty0 console=ttyS1,115200n8", {"tty0", "ttyS1"}},
      {"console=/dev/ttyUSB0,9600", {"ttyUSB0"}},
      {"earlycon=uart8250,io,0x3f8 xconsole=ttyS2 console=", {}},
      {"root=/dev/sda1 -- console=ttyS3", {}},  // init's arguments
      {"console=ttyS0 console=ttyS0,38400", {"ttyS0"}},
  };
  for (const Case& c : commandLines) {
    EXPECT_EQ(ConsoleNamesFromCommandLine(c.text), c.names) << c.text;
  }
}

TEST(PortListTest, KernelConsoleNamesReadBothFilesAndSurviveMissingOnes) {
  testing::TempDir dir;
  const std::filesystem::path missing = dir.path() / "missing";
  const std::filesystem::path active = dir.Write("active", "tty0 ttyS0\n");
  const std::filesystem::path commandLine = dir.Write("cmdline", "console=ttyS0 console=ttyS2\n");
  using Names = std::vector<std::string>;
  EXPECT_EQ(KernelConsoleNames({active, commandLine}), (Names{"tty0", "ttyS0", "ttyS2"}));
  EXPECT_EQ(KernelConsoleNames({missing, commandLine}), (Names{"ttyS0", "ttyS2"}));
  EXPECT_EQ(KernelConsoleNames({active, missing}), (Names{"tty0", "ttyS0"}));
  EXPECT_EQ(KernelConsoleNames({missing, missing}), Names{});
  EXPECT_EQ(KernelConsoleNames({dir.path(), dir.path()}), Names{});  // folders, not files

  struct Case {
    const char* path;
    bool console;
  } const cases[] = {
      {"/dev/ttyS0", true}, {"/dev/ttyS01", false}, {"/dev/ttyS", false},
      {"ttyS0", true},      {"/dev/tty0", true},    {"/dev/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsConsolePort(c.path, {"ttyS0", "tty0"}), c.console) << c.path;
  }
}

// --- The open dialog -----------------------------------------------------------

// Runs `act` on the open dialog as soon as it is shown, while the window
// waits in it; gives up after the hang guard.
void WhenDialogOpens(std::function<void(QFileDialog&)> act, bool* seen) {
  auto* poll = new QTimer;
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(poll, &QTimer::timeout, [poll, act, seen, started] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      poll->stop();
      poll->deleteLater();
      *seen = true;
      act(*dialog);
    } else if (started->elapsed() > kHangGuardMs) {
      poll->stop();
      poll->deleteLater();
    }
  });
  poll->start(10);
}

TEST_F(WindowTest, OpenDialogSetsTheImageNameOnlyWhenConfirmed) {
  RecordingForm& f = Show();
  f.Edit1->setText("typed by hand");

  bool seen = false;
  WhenDialogOpens([](QFileDialog& dialog) { dialog.reject(); }, &seen);
  QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
  EXPECT_TRUE(seen);
  EXPECT_EQ(f.Edit1->text(), "typed by hand");

  // The user types the name of a file that does not exist yet, and confirms.
  const QString folder = QString::fromStdString(dir.path().string());
  const QString chosen = folder + "/new.hex";
  bool typed = false;
  WhenDialogOpens(
      [&](QFileDialog& dialog) {
        EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_FALSE(dialog.testOption(QFileDialog::ReadOnly));
        EXPECT_EQ(dialog.fileMode(), QFileDialog::AnyFile);
        auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->clear();
        QTest::keyClicks(name, chosen);
        QTest::keyClick(name, Qt::Key_Return);
        typed = true;
        if (dialog.isVisible()) dialog.reject();  // let the test go on
      },
      &seen);
  QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
  ASSERT_TRUE(typed);
  EXPECT_EQ(f.Edit1->text(), chosen);

  // Next time the dialog starts at the last chosen file, not at Edit1's text.
  f.Edit1->setText("/elsewhere/other.hex");
  QString startFolder, startName;
  WhenDialogOpens(
      [&](QFileDialog& dialog) {
        startFolder = dialog.directory().absolutePath();
        if (auto* name = dialog.findChild<QLineEdit*>("fileNameEdit")) startName = name->text();
        dialog.reject();
      },
      &seen);
  QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
  EXPECT_EQ(startFolder, folder);
  EXPECT_EQ(startName, "new.hex");
  EXPECT_EQ(f.Edit1->text(), "/elsewhere/other.hex");
}

// --- Dropping a file onto the window -------------------------------------------

// A drag of `data` that enters the window at `at` (window coordinates), moves
// there and is dropped, as the window system delivers it: to the window,
// which hands it to the widget under the point. The action the drop took, or
// IgnoreAction when it was refused.
Qt::DropAction DragAndDrop(QWidget& window, QPoint at, QMimeData& data,
                           Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction |
                                                     Qt::LinkAction) {
  QWindow* handle = window.windowHandle();
  QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
  enter.setDropAction(Qt::MoveAction);  // as a file manager proposes within a disk
  QApplication::sendEvent(handle, &enter);
  if (!enter.isAccepted()) {
    QDragLeaveEvent leave;
    QApplication::sendEvent(handle, &leave);
    return Qt::IgnoreAction;
  }
  QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
  move.setDropAction(Qt::MoveAction);
  QApplication::sendEvent(handle, &move);
  QDropEvent drop(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
  drop.setDropAction(Qt::MoveAction);
  QApplication::sendEvent(handle, &drop);
  return drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction;
}

QPoint CentreOf(const QWidget& window, const QWidget& widget) {
  return widget.mapTo(&window, widget.rect().center());
}

TEST_F(WindowTest, AFileDroppedAnywhereOnTheWindowFillsTheImageName) {
  RecordingForm& f = Show();
  const std::string image = dir.Write("image.hex", ImageText({4}));
  struct Place {
    const char* name;
    QWidget* widget;
  } const places[] = {{"image name", f.Edit1},
                      {"port box", f.COMPorts},
                      {"log", f.Memo1},
                      {"UPDATE", f.FW},
                      {"progress bar", f.ProgressBar1}};
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    f.Edit1->setText("typed");
    f.COMPorts->setEditText("/dev/ttyUSB0");
    QMimeData data;  // as file managers offer a file: its address, also as text
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(image))});
    data.setText(QUrl::fromLocalFile(QString::fromStdString(image)).toString());
    // Copied (or linked), never moved: a move would make the file manager
    // delete the user's file.
    EXPECT_EQ(DragAndDrop(f, CentreOf(f, *place.widget), data), Qt::CopyAction);
    EXPECT_EQ(f.Edit1->text().toStdString(), image);
    EXPECT_EQ(f.COMPorts->currentText(), "/dev/ttyUSB0");
  }
}

TEST_F(WindowTest, DropsThatAreNotOneFileLeaveTheImageNameAlone) {
  RecordingForm& f = Show();
  const QString a = QString::fromStdString(dir.Write("a.hex", ImageText({4})));
  const QString b = QString::fromStdString(dir.Write("b.hex", ImageText({4})));
  struct Case {
    const char* name;
    QList<QUrl> urls;
    Qt::DropActions offered;
  } const cases[] = {
      {"two files", {QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)}, Qt::CopyAction},
      {"a folder",
       {QUrl::fromLocalFile(QString::fromStdString(dir.path().string()))},
       Qt::CopyAction},
      {"a web address", {QUrl("https://example.org/image.hex")}, Qt::CopyAction},
      {"a file that may only be moved", {QUrl::fromLocalFile(a)}, Qt::MoveAction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.Edit1->setText("typed");
    QMimeData data;
    data.setUrls(c.urls);
    // Onto the log (no box of its own takes it) and onto the image name.
    EXPECT_EQ(DragAndDrop(f, CentreOf(f, *f.Memo1), data, c.offered), Qt::IgnoreAction);
    EXPECT_EQ(f.Edit1->text(), "typed");
    DragAndDrop(f, CentreOf(f, *f.Edit1), data, c.offered);
    EXPECT_FALSE(f.Edit1->text().contains(QStringLiteral(".hex"))) << f.Edit1->text().toStdString();
  }
  // Text dragged into the image name is still typed there, as in any box.
  f.Edit1->setText("");
  QMimeData text;
  text.setText("/from/another/program.hex");
  EXPECT_NE(DragAndDrop(f, CentreOf(f, *f.Edit1), text), Qt::IgnoreAction);
  EXPECT_EQ(f.Edit1->text(), "/from/another/program.hex");
}

// Everything under `folder`, as paths relative to it.
std::vector<std::string> FilesUnder(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    found.push_back(std::filesystem::relative(entry.path(), folder).string());
  }
  return found;
}

// The window keeps no settings: choosing an image with the dialog and closing
// the window leaves the user's folders as they were. Qt keeps per-user
// settings in $XDG_CONFIG_HOME, or in $HOME/.config when that is not set;
// each run gets an empty home folder (and configuration folder) of its own.
TEST(NoFilesTest, ChoosingAnImageAndClosingWritesNothing) {
  testing::TempDir dir;
  const std::string image = dir.Write("image.hex", ImageText({4}));
  struct Case {
    const char* name;
    bool ownConfigHome;
  } const cases[] = {{"configuration under HOME", false}, {"XDG_CONFIG_HOME", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path home = dir.path() / c.name / "home";
    const std::filesystem::path config = dir.path() / c.name / "config";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(config);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_CONFIG_DIRS"}) {
      environment.remove(name);
    }
    environment.insert("HOME", QString::fromStdString(home.string()));
    if (c.ownConfigHome) {
      environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    }
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("LSAN_OPTIONS", "suppressions=" KESTRAVA_LSAN_SUPPRESSIONS);
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(KESTRAVA_DIALOG_PROBE_PATH, {QString::fromStdString(image)});
    ASSERT_TRUE(probe.waitForFinished(kHangGuardMs));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    // The dialog really took the file: Edit1 shows it.
    EXPECT_EQ(probe.readAllStandardOutput().trimmed().toStdString(), image);

    EXPECT_EQ(FilesUnder(home), std::vector<std::string>{});
    EXPECT_EQ(FilesUnder(config), std::vector<std::string>{});
  }
}

// --- The program's own arguments ----------------------------------------------

TEST(WindowArgumentsTest, OneImageFileMadeAbsoluteAnythingElseAUsageError) {
  const QDir base(QStringLiteral("/home/user/work"));
  struct Case {
    QStringList arguments;
    QString imageFile;
    QString error;
  } const cases[] = {
      {{}, "", ""},
      {{"image.hex"}, "/home/user/work/image.hex", ""},
      {{"./fw/../image.hex"}, "/home/user/work/image.hex", ""},
      {{"/tmp/Prüfung ä.hex"}, "/tmp/Prüfung ä.hex", ""},  // the user's name, as given
      {{"--", "-image.hex"}, "/home/user/work/-image.hex", ""},
      {{"--", "--"}, "/home/user/work/--", ""},
      {{"--bogus"}, "", "unknown option '--bogus'"},
      {{"image.hex", "-v"}, "", "unknown option '-v'"},
      {{"-"}, "", "unknown option '-'"},
      {{"a.hex", "b.hex"}, "", "one image file at most ('a.hex' and 'b.hex' were given)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const WindowArguments parsed = ParseWindowArguments(c.arguments, base);
    EXPECT_EQ(parsed.imageFile.toStdString(), c.imageFile.toStdString());
    EXPECT_EQ(parsed.error.toStdString(), c.error.toStdString());
  }
}

// --- The exception display -------------------------------------------------------

// The rule itself is shared (tests/exception_message_test.cpp); what the Qt
// window adds is the conversion and Qt's lower case for letters beyond ASCII.
TEST(ExceptionDisplayTest, CaptionFollowsTheSharedRuleBeyondAscii) {
  EXPECT_EQ(ApplicationTitle(QStringLiteral("/usr/bin/kestrava")), "kestrava");
  EXPECT_EQ(ApplicationTitle(QString::fromUtf8("/opt/\u00C4RGER/\u00C4\u00D6\u00DCber.Tool")),
            QString::fromUtf8("\u00C4\u00F6\u00FCber"));
}

// An object whose event handler throws, like a slot gone wrong.
class ThrowingObject : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("Handler failed");
    return QObject::event(e);
  }
};

TEST(ExceptionDisplayTest, ExceptionFromAnEventHandlerIsShownAndTheProgramGoesOn) {
  std::vector<ShownException> shown;
  SetExceptionDisplay([&](const QString& caption, const QString& text) {
    shown.push_back({caption, text});
  });
  ThrowingObject target;
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  QTest::qWait(1);
  QCoreApplication::processEvents();
  SetExceptionDisplay({});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].caption, ApplicationTitle(QCoreApplication::applicationFilePath()));
  EXPECT_EQ(shown[0].caption, "ui_tests");
  EXPECT_EQ(shown[0].text, "Handler failed.");
}

}  // namespace
}  // namespace kestrava::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Real widgets, without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  kestrava::ui::Application app(argc, argv);
  return RUN_ALL_TESTS();
}
