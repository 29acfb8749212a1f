// The main window: port and image choice, the UPDATE button, the log, the
// progress bar with its percentage.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QComboBox>
#include <QFrame>
#include <QPoint>
#include <QSize>
#include <QToolButton>
#include <QWidget>

#include "serial/PortList.h"
#include "serial/SystemConsole.h"
#include "ui/FrameExtents.h"
#include "update/PacedWindowView.h"
#include "update/UpdateEvents.h"
#include "update/UpdateState.h"
#include "update/WindowPresenter.h"
#include "update/WindowView.h"

class QFileDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kestrava::ui {

// Where the port list comes from: the source hands each port to `add`, in
// its own order. It may throw; the ports added until then stay listed.
using PortSink = std::function<void(const PortInfo&)>;
using PortSource = std::function<void(const PortSink& add)>;

// The system's serial ports (ForEachSerialPort).
PortSource SystemPorts();

// The names ("ttyS0") of the terminals that carry the kernel's console, asked
// each time the port list is built. It must not throw.
using ConsoleSource = std::function<std::vector<std::string>()>;

// The kernel's answer (KernelConsoleNames) from `files`.
ConsoleSource SystemConsoles(ConsoleFiles files = {});

// Where a window of `window` size is placed to be centred on a desktop of
// `desktop` size: each coordinate halved with truncation, and never below 0.
QPoint CentredOrigin(QSize desktop, QSize window);

// The font of the window: "MS Sans Serif" 8 pt where that family is
// installed; elsewhere (as on most Linux desktops) the platform's general
// sans font at 8 points.
QFont WindowFont();

// A raised panel that shows its caption in its middle, behind its children.
class TPanel : public QFrame {
 public:
  TPanel(const QString& caption, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString caption_;
};

// A picture button that tells about double clicks apart from single ones.
class TSpeedButton : public QToolButton {
  Q_OBJECT
 public:
  using QToolButton::QToolButton;

 signals:
  void doubleClicked();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// A combo box that tells when its list is about to drop down.
class TPortComboBox : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;
  void showPopup() override;

 signals:
  void dropDown();
};

class TMainForm : public QWidget, public UpdateListener, public PacedWindowView {
  Q_OBJECT
 public:
  // `updateState` is the program's one update state; it must outlive the
  // window. Its settings' timings are used for every update the window
  // starts. Closing the window while an update runs asks whether to stop it
  // (kStopUpdateQuestion, No by default); Yes cancels the update and waits
  // for it, No keeps the window open and the update going.
  // The port list shows the ports of `portSource` and marks those that
  // `consoleSource` names.
  explicit TMainForm(UpdateState& updateState, PortSource portSource = SystemPorts(),
                     ConsoleSource consoleSource = SystemConsoles());
  ~TMainForm() override;

  TPanel* Panel1 = nullptr;
  TSpeedButton* SpeedButton1 = nullptr;
  QLabel* Label1 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QPushButton* FW = nullptr;
  TPortComboBox* COMPorts = nullptr;
  QLineEdit* Edit1 = nullptr;
  QFileDialog* OpenDialog1 = nullptr;  // made when first needed, then kept

  void FormCreate();
  void FormShow();
  void RefreshPortList();
  void COMPortsDropDown();
  void FWClick();
  void SpeedButton1Click();
  void SpeedButton1DblClick();

  // The update's events, turned into the window's changes by the presenter.
  void OnEvent(const UpdateEvent& event) override;

  // WindowView (through PacedWindowView): calls from another thread are
  // queued and carried out on the window's thread, in the order they were
  // made, at most once a frame; the caller never waits.

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // A file dropped anywhere on the window fills Edit1.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Shows the percentage on Label1.
  virtual void ShowPercent(const QString& text);

 private:
  void CreateControls();
  // Takes a drag or drop of one image file (true), or leaves the event alone.
  bool TakeImageDrop(QEvent* event);
  // Asks whether to stop the running update; true for Yes.
  bool ConfirmStopUpdate();
  void OpenImageFile();
  bool OnWindowThread() const override;
  void Wake() override;
  void StartDrainTimer(int ms) override;
  void Apply(const ViewOp& op) override;
  void ShowLog() override;
  void SelectPreferredPort();
  void CentreWithFrame();
  void CentreWithAnnouncedFrame(FrameExtents frame);

  UpdateState& updateState_;
  PortSource portSource_;
  WindowPresenter presenter_{*this};
  ConsoleSource consoleSource_;
  QTimer* drainTimer_ = nullptr;  // a drain put off to the next frame
  QString lastChosenFile_;
  bool centred_ = false;
  bool askingToStop_ = false;  // the stop question is open
  // Centred again, once, when a window manager announces its frame.
  std::unique_ptr<FrameExtentsWatcher> frameWatcher_;
  bool centredWithFrame_ = false;
};

}  // namespace kestrava::ui
