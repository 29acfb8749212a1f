#include "ui/Unit1.h"

#include <QCloseEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <algorithm>

#include "kestrava/Version.h"
#include "ui/ExceptionDisplay.h"
#include "update/Messages.h"
#include "update/UpdateCommand.h"

// The pictures live in this library's resources, which a static library must
// register itself.
static void RegisterResources() {
  Q_INIT_RESOURCE(resources);
}

namespace kestrava::ui {
namespace {

std::string LocalBytes(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString Latin1(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Marks the items of COMPorts that are the system console.
constexpr int kConsoleRole = Qt::UserRole;

QFont BoldFont(QFont font) {
  font.setBold(true);
  return font;
}

// Qt's file dialog reads its history and last folder from the user's shared
// "QtProject" settings when it is made, and writes them back when it is
// destroyed; nothing in Qt turns that off. This program keeps no settings and
// writes no files, so those settings are pointed at a folder that cannot
// exist (a path below /dev/null, which is not a folder, whoever runs the
// program): every read there finds nothing and every write fails quietly.
// The window's own dialog object still remembers the last path for the run.
// Nothing else in the program uses QSettings. (On Windows the dialog's
// settings live in the registry, which this does not reach.)
void KeepDialogSettingsOffDisk() {
#if !defined(Q_OS_WIN)
  const QString nowhere = QStringLiteral("/dev/null/kestrava-keeps-no-settings");
  for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
    for (QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
      QSettings::setPath(format, scope, nowhere);
    }
  }
#endif
}

// The one local file, not a folder, that a drag carries; "" for anything
// else (several files, a web address, text).
QString DraggedImageFile(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls()) return {};
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
  const QString path = urls.front().toLocalFile();
  return QFileInfo(path).isDir() ? QString() : path;
}

// The window only reads the file's name: the drop is a copy, or a link,
// never a move, which would make the source (a file manager) delete the
// user's file. A drag that offers only a move is refused.
bool AcceptWithoutMoving(QDropEvent* event) {
  for (Qt::DropAction action : {Qt::CopyAction, Qt::LinkAction}) {
    if (event->possibleActions() & action) {
      event->setDropAction(action);
      event->accept();
      return true;
    }
  }
  return false;
}

}  // namespace

QPoint CentredOrigin(QSize desktop, QSize window) {
  const window::Point origin =
      window::CentredOrigin(desktop.width(), desktop.height(), window.width(), window.height());
  return {origin.x, origin.y};
}

QFont WindowFont() {
  const QString family = QStringLiteral("MS Sans Serif");
  // Only the family itself: hasFamily() would accept any alias fontconfig offers.
  if (QFontDatabase::families().contains(family, Qt::CaseInsensitive)) return QFont(family, 8);
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(8);
  return font;
}

TPanel::TPanel(const QString& caption, QWidget* parent) : QFrame(parent), caption_(caption) {
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setLineWidth(1);
  setBackgroundRole(QPalette::Window);
  setAutoFillBackground(true);
}

void TPanel::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  painter.drawText(contentsRect(), Qt::AlignCenter, caption_);
}

void TSpeedButton::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    event->accept();
    emit doubleClicked();
    return;
  }
  QToolButton::mouseDoubleClickEvent(event);
}

void TPortComboBox::showPopup() {
  emit dropDown();
  QComboBox::showPopup();
}

// A plain top-level window with a dialog's frame: title, system menu and
// close button only. Not Qt::Dialog: a dialog without a parent is made
// transient for the application, and some desktops then leave the program's
// only window out of their task bar.
TMainForm::TMainForm(UpdateState& updateState, PortSource portSource, ConsoleSource consoleSource)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      logic_(updateState, *this, std::move(portSource), std::move(consoleSource)) {
  frameTimer_ = new QTimer(this);
  connect(frameTimer_, &QTimer::timeout, this,
          [this] { Guarded([this] { logic_.FrameTimerFired(); }); });
  RegisterResources();
  setWindowTitle(QStringLiteral("Kestrava " KESTRAVA_VERSION_SHORT));
  setFixedSize(456, 299);
  setFont(WindowFont());
  setBackgroundRole(QPalette::Window);
  setAutoFillBackground(true);
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128}) {
    icon.addFile(QStringLiteral(":/kestrava/kestrava-%1.png").arg(size), QSize(size, size));
  }
  setWindowIcon(icon);
  CreateControls();
  FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::CreateControls() {
  Panel1 = new TPanel(QStringLiteral("Panel1"), this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(0, 0, 457, 297);

  SpeedButton1 = new TSpeedButton(Panel1);
  SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
  SpeedButton1->setGeometry(376, 40, 73, 33);
  SpeedButton1->setAutoRaise(false);
  SpeedButton1->setFocusPolicy(Qt::NoFocus);
  SpeedButton1->setIcon(QIcon(QStringLiteral(":/kestrava/folder.png")));
  SpeedButton1->setIconSize(QSize(28, 28));
  connect(SpeedButton1, &QToolButton::clicked, this,
          [this] { Guarded([this] { SpeedButton1Click(); }); });
  connect(SpeedButton1, &TSpeedButton::doubleClicked, this,
          [this] { Guarded([this] { SpeedButton1DblClick(); }); });

  Label1 = new QLabel(QStringLiteral("Label1"), Panel1);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(200, 16, 39, 13);
  Label1->setFont(BoldFont(font()));

  Memo1 = new QPlainTextEdit(QStringLiteral("Memo1"), Panel1);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setGeometry(16, 80, 353, 177);
  Memo1->setReadOnly(true);
  // Not a tab stop, but a click gives it the focus, so that a selection can
  // be copied with Ctrl+C.
  Memo1->setFocusPolicy(Qt::ClickFocus);

  ProgressBar1 = new QProgressBar(Panel1);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setGeometry(16, 272, 353, 17);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);  // Label1 shows the percentage

  FW = new QPushButton(QStringLiteral("UPDATE"), Panel1);
  FW->setObjectName(QStringLiteral("FW"));
  FW->setGeometry(376, 120, 75, 73);
  FW->setFont(BoldFont(font()));
  FW->setAutoDefault(false);
  connect(FW, &QPushButton::clicked, this, [this] { Guarded([this] { logic_.FWClick(); }); });

  COMPorts = new TPortComboBox(this);
  COMPorts->setObjectName(QStringLiteral("COMPorts"));
  COMPorts->setGeometry(16, 16, 121, 21);
  COMPorts->setEditable(true);
  COMPorts->setInsertPolicy(QComboBox::NoInsert);
  connect(COMPorts, &TPortComboBox::dropDown, this,
          [this] { Guarded([this] { logic_.RefreshPortList(); }); });

  Edit1 = new QLineEdit(this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setGeometry(16, 48, 353, 21);

  // A file dropped onto the text boxes fills the image name too, instead of
  // its address being typed into them.
  setAcceptDrops(true);
  Edit1->installEventFilter(this);
  COMPorts->lineEdit()->installEventFilter(this);

  // The keyboard's way round the window: UPDATE, the port, the image name.
  setTabOrder(FW, COMPorts);
  setTabOrder(COMPorts, Edit1);
  FW->setFocus();
}

void TMainForm::FormCreate() {
  // The percentage's box sits in the middle of the progress bar, over it.
  Label1->hide();
  Label1->setParent(ProgressBar1);
  Label1->move(ProgressBar1->width() / 2 - Label1->width() / 2,
               ProgressBar1->height() / 2 - Label1->height() / 2);
  Label1->show();
  Label1->setAutoFillBackground(false);  // the bar shows through
  // The label stays where it is: every percentage begins at its left edge.
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  Label1->setText(QString());
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;  // the window system's own, e.g. when restored
  Guarded([this] { logic_.FormShow(); });
  if (!centred_) {
    centred_ = true;
    CentreWithFrame();
    // A window manager adds its frame only once the window is on the screen:
    // the centring above knows only the window itself. The manager's word on
    // the frame centres it again, frame included. After that the window is
    // left where the user puts it.
    frameWatcher_ = std::make_unique<FrameExtentsWatcher>(
        *this, [this](FrameExtents frame) { CentreWithAnnouncedFrame(frame); });
    if (const std::optional<FrameExtents> frame = frameWatcher_->Current()) {
      CentreWithAnnouncedFrame(*frame);
    }
  }
}

// A close in the middle of an update would leave the device with part of
// its firmware: the logic asks first (No keeps the window and the update
// going), and on Yes cancels the update and waits for it.
void TMainForm::closeEvent(QCloseEvent* event) {
  if (!logic_.CloseRequested()) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

bool TMainForm::TakeImageDrop(QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      return !DraggedImageFile(drag->mimeData()).isEmpty() && AcceptWithoutMoving(drag);
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const QString path = DraggedImageFile(drop->mimeData());
      if (path.isEmpty() || !AcceptWithoutMoving(drop)) return false;
      Edit1->setText(path);
      return true;
    }
    default:
      return false;
  }
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
  if (!TakeImageDrop(event)) QWidget::dragEnterEvent(event);
}

void TMainForm::dragMoveEvent(QDragMoveEvent* event) {
  if (!TakeImageDrop(event)) QWidget::dragMoveEvent(event);
}

void TMainForm::dropEvent(QDropEvent* event) {
  if (!TakeImageDrop(event)) QWidget::dropEvent(event);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  return TakeImageDrop(event) || QWidget::eventFilter(watched, event);
}

// The update goes on while the question waits for its answer: the box's own
// event loop runs the frame timer.
bool TMainForm::AskStopUpdate() {
  QMessageBox question(QMessageBox::Question, windowTitle(),
                       QString::fromLatin1(msg::kStopUpdateQuestion),
                       QMessageBox::Yes | QMessageBox::No, this);
  question.setObjectName(QStringLiteral("StopUpdateQuestion"));
  question.setDefaultButton(QMessageBox::No);
  question.setEscapeButton(QMessageBox::No);
  return question.exec() == QMessageBox::Yes;
}

// Centred with the frame as Qt knows it (on X11 before the window is shown:
// none; elsewhere the real one).
void TMainForm::CentreWithFrame() {
  if (const QScreen* desktop = screen()) {
    move(CentredOrigin(desktop->geometry().size(), frameGeometry().size()));
  }
}

void TMainForm::CentreWithAnnouncedFrame(FrameExtents frame) {
  if (centredWithFrame_) return;
  centredWithFrame_ = true;
  const QScreen* desktop = screen();
  QWindow* window = windowHandle();
  if (desktop == nullptr || window == nullptr) return;
  // The client area's place, frame worked out here: Qt's own idea of the
  // frame may still be stale.
  window->setPosition(CentredClientOrigin(desktop->geometry().size(), size(), frame));
}

void TMainForm::SpeedButton1Click() {
  OpenImageFile();
}

void TMainForm::SpeedButton1DblClick() {
  OpenImageFile();
}

void TMainForm::OpenImageFile() {
  if (OpenDialog1 == nullptr) {
    KeepDialogSettingsOffDisk();  // before the dialog first reads them
    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::AnyFile);  // a typed name may be new
  }
  if (!lastChosenFile_.isEmpty()) OpenDialog1->selectFile(lastChosenFile_);
  if (OpenDialog1->exec() != QDialog::Accepted) return;
  const QStringList chosen = OpenDialog1->selectedFiles();
  if (chosen.isEmpty()) return;
  lastChosenFile_ = chosen.first();
  Edit1->setText(lastChosenFile_);
}

// --- What the logic draws --------------------------------------------------------

void TMainForm::ShowPorts(const std::vector<window::PortChoice>& ports, int selected) {
  const QString typed = COMPorts->currentText();
  COMPorts->clear();
  COMPorts->setEditText(typed);
  for (const window::PortChoice& port : ports) {
    COMPorts->addItem(
        QString::fromLocal8Bit(port.path.data(), static_cast<qsizetype>(port.path.size())));
    const int index = COMPorts->count() - 1;
    COMPorts->setItemData(
        index, QString::fromLocal8Bit(port.tip.data(), static_cast<qsizetype>(port.tip.size())),
        Qt::ToolTipRole);
    COMPorts->setItemData(index, port.console, kConsoleRole);
  }
  // The box chooses its first entry by itself when it is filled.
  COMPorts->setCurrentIndex(selected);
  if (selected < 0) COMPorts->setEditText(typed);
}

std::string TMainForm::PortText() const {
  return LocalBytes(COMPorts->currentText());
}

std::string TMainForm::ImageText() const {
  return LocalBytes(Edit1->text());
}

void TMainForm::ShowLog(const std::string& text) {
  QString shown = Latin1(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  Memo1->setPlainText(shown);
  Memo1->moveCursor(QTextCursor::End);
  Memo1->ensureCursorVisible();
}

void TMainForm::ShowProgress(int32_t maximum, int32_t position) {
  ProgressBar1->setRange(0, maximum);
  ProgressBar1->setValue(position);
  // The bar redraws itself only after a large enough step since its last
  // paint, and each new percentage paints it under Label1: small steps would
  // never show. Ask for the whole bar; updates merge.
  ProgressBar1->update();
}

void TMainForm::ShowPercent(const std::string& text) {
  Label1->setText(Latin1(text));
}

void TMainForm::EnableUpdate(bool enabled) {
  if (enabled) {
    FW->setEnabled(true);
    // Back on UPDATE, unless the user has put the focus elsewhere since.
    if (focusWidget() == this || focusWidget() == nullptr) FW->setFocus();
  } else {
    // Qt hands the focus of a widget it disables to the next in the tab
    // chain: the port's box, with its text selected, where a second press of
    // the space bar would replace the port's name. The window itself holds
    // the focus instead, where keys do nothing.
    if (focusWidget() == FW) setFocus(Qt::OtherFocusReason);
    FW->setEnabled(false);
  }
}

void TMainForm::FocusUpdate() {
  activateWindow();
  FW->setFocus();
}

void TMainForm::StartFrameTimer(int ms) {
  if (!frameTimer_->isActive()) frameTimer_->start(ms);
}

void TMainForm::StopFrameTimer() {
  frameTimer_->stop();
}

}  // namespace kestrava::ui
