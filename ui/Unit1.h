// The main window: port and image choice, the UPDATE button, the log, the
// progress bar with its percentage.
#pragma once

#include <memory>
#include <string>

#include <QComboBox>
#include <QFrame>
#include <QPoint>
#include <QSize>
#include <QToolButton>
#include <QWidget>

#include "ui/FrameExtents.h"
#include "update/UpdateState.h"
#include "window/MainFormLogic.h"

class QFileDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kestrava::ui {

using window::ConsoleSource;
using window::PortSink;
using window::PortSource;
using window::SystemConsoles;
using window::SystemPorts;

// Where a window of `window` size is placed to be centred on a desktop of
// `desktop` size (window::CentredOrigin).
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

// The window's widgets and Qt's calls; what it does lives in MainFormLogic.
class TMainForm : public QWidget, public window::MainFormSurface {
  Q_OBJECT
 public:
  // `updateState` is the program's one update state; it must outlive the
  // window. Closing the window while an update runs asks whether to stop it
  // (kStopUpdateQuestion, No by default); Yes cancels the update and waits
  // for it, No keeps the window open and the update going. The port list
  // shows the ports of `portSource` and marks those that `consoleSource`
  // names.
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

  window::MainFormLogic& Logic() { return logic_; }
  const window::MainFormLogic& Logic() const { return logic_; }

  // The handlers of their own; UPDATE, the port list's drop-down and showing
  // the window are MainFormLogic's (FWClick, RefreshPortList, FormShow).
  void FormCreate();
  void SpeedButton1Click();
  void SpeedButton1DblClick();

  // window::MainFormSurface: the drawing that MainFormLogic asks for (tests
  // draw through it too).
  void ShowPorts(const std::vector<window::PortChoice>& ports, int selected) override;
  std::string PortText() const override;
  std::string ImageText() const override;
  void ShowLog(const std::string& text) override;
  void ShowProgress(int32_t maximum, int32_t position) override;
  // Shows the percentage on Label1.
  void ShowPercent(const std::string& text) override;
  void EnableUpdate(bool enabled) override;
  void FocusUpdate() override;
  void StartFrameTimer(int ms) override;
  void StopFrameTimer() override;
  bool AskStopUpdate() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // A file dropped anywhere on the window fills Edit1.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  // Takes a drag or drop of one image file (true), or leaves the event alone.
  bool TakeImageDrop(QEvent* event);
  void OpenImageFile();
  void CentreWithFrame();
  void CentreWithAnnouncedFrame(FrameExtents frame);

  QTimer* frameTimer_ = nullptr;
  QString lastChosenFile_;
  bool centred_ = false;
  // Centred again, once, when a window manager announces its frame.
  std::unique_ptr<FrameExtentsWatcher> frameWatcher_;
  bool centredWithFrame_ = false;
  // Last: its end waits for a running update, while the widgets still exist.
  window::MainFormLogic logic_;
};

}  // namespace kestrava::ui
