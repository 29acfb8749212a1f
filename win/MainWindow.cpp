#include "win/MainWindow.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/Utf16.h"
#include "kestrava/Version.h"
#include "update/Messages.h"
#include "update/UpdateCommand.h"
#include "win/ExceptionBox.h"
#include "win/resource.h"

namespace kestrava::win {
namespace {

constexpr UINT_PTR kFrameTimer = 1;
constexpr int kClientWidth = 456;
constexpr int kClientHeight = 299;

// Where each control sits at 96 DPI, in the window's client area; at any
// other DPI every figure is scaled (TMainForm::Scaled).
struct Place {
  int x, y, width, height;
};
constexpr Place kPanel1Place{0, 0, 457, 297};
constexpr Place kSpeedButton1Place{376, 40, 73, 33};
constexpr Place kMemo1Place{16, 80, 353, 177};
constexpr Place kProgressBar1Place{16, 272, 353, 17};
constexpr Place kFWPlace{376, 120, 75, 73};
constexpr Place kCOMPortsPlace{16, 16, 121, 21};
constexpr int kCOMPortsListHeight = 160;  // the list that drops down under it
constexpr int kCOMPortsItemHeight = 13;
constexpr Place kEdit1Place{16, 48, 353, 21};
constexpr int kLabel1Width = 39;
constexpr int kLabel1Height = 13;
constexpr int kPercentWidth = 60;  // "100%" is wider than the label
constexpr int kFontPixels = 11;
constexpr int kFolderIconPixels = 28;
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kWindowExStyle = WS_EX_DLGMODALFRAME;

// The log's bytes (the device's identity among them, as the device sent it)
// read in the system's ANSI code page, as a program of single-byte strings
// shows them on this system.
std::wstring AnsiText(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, text.data(), length);
  return text;
}

// The face of the window's text: the outline version of MS Sans Serif where
// the system has it, else the system's dialog face. Both scale to any DPI and
// keep bold bold; the bitmap MS Sans Serif has a few pixel sizes only, and at
// 144 DPI its bold is gone.
const wchar_t* WindowFace() {
  static const wchar_t* const face = [] {
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    const wchar_t kOutline[] = L"Microsoft Sans Serif";
    std::copy(std::begin(kOutline), std::end(kOutline), wanted.lfFaceName);
    bool outline = false;
    HDC dc = GetDC(nullptr);
    EnumFontFamiliesExW(
        dc, &wanted,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD type, LPARAM found) -> int {
          if ((type & TRUETYPE_FONTTYPE) != 0) *reinterpret_cast<bool*>(found) = true;
          return 1;
        },
        reinterpret_cast<LPARAM>(&outline), 0);
    ReleaseDC(nullptr, dc);
    return outline ? L"Microsoft Sans Serif" : L"MS Shell Dlg 2";
  }();
  return face;
}

// The user's Documents folder, where the file dialog opens the first time
// (not the program's own folder, which is where a start from the Start menu
// leaves the current folder); "" when the system has none.
std::wstring DocumentsFolder() {
  PWSTR path = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &path))) folder = path;
  CoTaskMemFree(path);
  return folder;
}

std::wstring WindowText(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

}  // namespace

std::wstring Wide(std::string_view text) {
  return WideFromUtf8(text);
}

std::string Utf8(std::wstring_view text) {
  return Utf8FromWide(text);
}

// No console on Windows: no port is the system's own line.
window::ConsoleSource NoConsole() {
  return [] { return std::vector<std::string>(); };
}

TMainForm::TMainForm(UpdateState& updateState, PortSource portSource, bool quitOnClose)
    : quitOnClose_(quitOnClose), logic_(updateState, *this, std::move(portSource), NoConsole()) {}

// The worker never reaches the window: it may go first, and the logic then
// cancels the update and waits for it.
TMainForm::~TMainForm() {
  if (MainForm != nullptr) DestroyWindow(MainForm);
  if (font_ != nullptr) DeleteObject(font_);
  if (boldFont_ != nullptr) DeleteObject(boldFont_);
  if (folderIcon_ != nullptr) DestroyIcon(folderIcon_);
}

void TMainForm::Create(HINSTANCE instance) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_KESTRAVA));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_KESTRAVA), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);  // already registered by an earlier window: fine

  dpi_ = GetDpiForSystem();
  const SIZE size = FrameSize();
  const std::wstring caption = L"Kestrava " + Wide(KESTRAVA_VERSION_SHORT);
  MainForm =
      CreateWindowExW(kWindowExStyle, kWindowClass, caption.c_str(), kWindowStyle, CW_USEDEFAULT,
                      CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, instance, this);
  if (MainForm == nullptr) {
    throw std::runtime_error("Cannot create the window (error " + std::to_string(GetLastError()) +
                             ")");
  }
  // The window's own DPI once it exists (the monitor it opened on).
  if (const UINT dpi = GetDpiForWindow(MainForm); dpi != 0 && dpi != dpi_) {
    dpi_ = dpi;
    const SIZE scaled = FrameSize();
    SetWindowPos(MainForm, nullptr, 0, 0, scaled.cx, scaled.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  FitClientArea();
  CreateControls();
  UseDpi(dpi_);
  FormCreate();
}

int TMainForm::Scaled(int pixels) const {
  return MulDiv(pixels, static_cast<int>(dpi_), 96);
}

// The whole window's size for a client area of the laid-out size at dpi_.
SIZE TMainForm::FrameSize() const {
  RECT frame{0, 0, Scaled(kClientWidth), Scaled(kClientHeight)};
  AdjustWindowRectExForDpi(&frame, kWindowStyle, FALSE, kWindowExStyle, dpi_);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

// Fonts and the folder's icon for the DPI at hand, every control moved to its
// scaled place: at creation and whenever the window moves to a monitor with
// another DPI. The old fonts and icon go once nothing uses them.
void TMainForm::UseDpi(UINT dpi) {
  dpi_ = dpi;
  const auto makeFont = [this](int weight) {
    return CreateFontW(-Scaled(kFontPixels), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, WindowFace());
  };
  const HFONT oldFont = std::exchange(font_, makeFont(FW_NORMAL));
  const HFONT oldBoldFont = std::exchange(boldFont_, makeFont(FW_BOLD));
  const auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(MainForm, GWLP_HINSTANCE));
  const HICON oldIcon = std::exchange(
      folderIcon_,
      static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_FOLDER), IMAGE_ICON,
                                    Scaled(kFolderIconPixels), Scaled(kFolderIconPixels), 0)));
  const std::pair<HWND, Place> places[] = {
      {Panel1, kPanel1Place}, {SpeedButton1, kSpeedButton1Place},
      {Memo1, kMemo1Place},   {ProgressBar1, kProgressBar1Place},
      {FW, kFWPlace},         {COMPorts, kCOMPortsPlace},
      {Edit1, kEdit1Place}};
  for (const auto& [control, place] : places) {
    const int listHeight = control == COMPorts ? kCOMPortsListHeight : 0;
    SetWindowPos(control, nullptr, Scaled(place.x), Scaled(place.y), Scaled(place.width),
                 Scaled(place.height + listHeight), SWP_NOZORDER | SWP_NOACTIVATE);
    const HFONT font = control == FW ? boldFont_ : font_;
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
  SendMessageW(SpeedButton1, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(folderIcon_));
  FitPortBox();
  PlaceLabel1();
  if (oldFont != nullptr) DeleteObject(oldFont);
  if (oldBoldFont != nullptr) DeleteObject(oldBoldFont);
  if (oldIcon != nullptr) DestroyIcon(oldIcon);
}

HWND TMainForm::MakeControl(const wchar_t* cls, const wchar_t* text, DWORD style, int id,
                            DWORD exStyle) {
  HWND control = CreateWindowExW(
      exStyle, cls, text, style | WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, MainForm,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
      reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(MainForm, GWLP_HINSTANCE)), nullptr);
  if (control == nullptr) {
    throw std::runtime_error("Cannot create a control (error " + std::to_string(GetLastError()) +
                             ")");
  }
  return control;
}

// In the order the keyboard goes round them: UPDATE, the port, the image name.
// Sizes, places and fonts come from UseDpi.
void TMainForm::CreateControls() {
  Panel1 =
      MakeControl(L"STATIC", L"Panel1", SS_CENTER | SS_CENTERIMAGE, kPanel1, WS_EX_DLGMODALFRAME);
  SpeedButton1 = MakeControl(L"BUTTON", L"", BS_PUSHBUTTON | BS_ICON, kSpeedButton1);
  SetWindowSubclass(SpeedButton1, SpeedButtonProc, 1, reinterpret_cast<DWORD_PTR>(this));
  Memo1 = MakeControl(L"EDIT", L"Memo1", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL,
                      kMemo1, WS_EX_CLIENTEDGE);
  ProgressBar1 = MakeControl(PROGRESS_CLASSW, L"", 0, kProgressBar1);
  SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, 100);
  SendMessageW(ProgressBar1, PBM_SETPOS, 0, 0);
  SetWindowSubclass(ProgressBar1, BarProc, 1, reinterpret_cast<DWORD_PTR>(this));
  FW = MakeControl(L"BUTTON", L"UPDATE", BS_PUSHBUTTON | WS_TABSTOP, kFW);
  COMPorts = MakeControl(L"COMBOBOX", L"", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP,
                         kCOMPorts);
  Edit1 = MakeControl(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, kEdit1, WS_EX_CLIENTEDGE);
  // Panel1 under everything else.
  SetWindowPos(Panel1, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// The port box's edit field as high as laid out: its height follows the
// selection field's item height, and the frame around it differs between
// themes and fonts.
void TMainForm::FitPortBox() {
  // What was set, not what is read back: some systems read back more.
  LRESULT itemHeight = SendMessageW(COMPorts, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
  for (int tries = 0; tries < 3; ++tries) {
    RECT box{};
    GetWindowRect(COMPorts, &box);
    const LONG off = Scaled(kCOMPortsPlace.height) - (box.bottom - box.top);
    if (off == 0 || itemHeight <= 0 || itemHeight + off <= 0) break;
    itemHeight += off;
    SendMessageW(COMPorts, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), itemHeight);
  }
  SendMessageW(COMPorts, CB_SETITEMHEIGHT, 0, Scaled(kCOMPortsItemHeight));
}

// The client area exactly as laid out at dpi_, whatever the frame around it
// takes: it may not yet be scaled for a new DPI when the window is.
void TMainForm::FitClientArea() {
  RECT client{};
  GetClientRect(MainForm, &client);
  const int dx = Scaled(kClientWidth) - client.right;
  const int dy = Scaled(kClientHeight) - client.bottom;
  if (dx == 0 && dy == 0) return;
  RECT frame{};
  GetWindowRect(MainForm, &frame);
  SetWindowPos(MainForm, nullptr, 0, 0, frame.right - frame.left + dx,
               frame.bottom - frame.top + dy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The percentage sits in the middle of the bar, over it: a 39 x 13 label
// centred once; every percentage begins at its left edge.
void TMainForm::PlaceLabel1() {
  RECT bar{};
  GetClientRect(ProgressBar1, &bar);
  const int width = Scaled(kLabel1Width);
  const int height = Scaled(kLabel1Height);
  label1Rect_.left = bar.right / 2 - width / 2;
  label1Rect_.top = bar.bottom / 2 - height / 2;
  label1Rect_.right = label1Rect_.left + width;
  label1Rect_.bottom = label1Rect_.top + height;
  InvalidateRect(ProgressBar1, nullptr, TRUE);
}

void TMainForm::FormCreate() {
  label1Text_.clear();
  InvalidateRect(ProgressBar1, nullptr, TRUE);
}

void TMainForm::Show(int showCommand) {
  ShowWindow(MainForm, showCommand);
  Guarded(MainForm, [this] { logic_.FormShow(); });
  if (!centred_) {
    centred_ = true;
    RECT frame{};
    GetWindowRect(MainForm, &frame);
    const window::Point origin =
        window::CentredOrigin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                              frame.right - frame.left, frame.bottom - frame.top);
    SetWindowPos(MainForm, nullptr, origin.x, origin.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  UpdateWindow(MainForm);
}

void TMainForm::SpeedButton1Click() {
  OpenImageFile();
}

void TMainForm::SpeedButton1DblClick() {
  OpenImageFile();
}

void TMainForm::OpenImageFile() {
  std::vector<wchar_t> file(32768, L'\0');
  std::copy(lastChosenFile_.begin(), lastChosenFile_.end(), file.begin());
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = MainForm;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  // The first time in Documents; afterwards in the last chosen file's folder.
  const std::wstring documents = lastChosenFile_.empty() ? DocumentsFolder() : std::wstring();
  if (!documents.empty()) dialog.lpstrInitialDir = documents.c_str();
  // A typed name may be new: the update command tells about a missing file.
  dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&dialog)) return;
  lastChosenFile_ = file.data();
  SetWindowTextW(Edit1, lastChosenFile_.c_str());
}

// One click must not leave a device with half a firmware: the user is asked
// first, No being the default. The update goes on meanwhile (the box's own
// message loop runs the frame timer); when it ended before the answer, Yes
// simply closes.
bool TMainForm::AskStopUpdate() {
  const std::wstring caption = WindowText(MainForm);
  return MessageBoxW(MainForm, Wide(msg::kStopUpdateQuestion).c_str(), caption.c_str(),
                     MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

// --- Messages ------------------------------------------------------------------

LRESULT CALLBACK TMainForm::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<TMainForm*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->MainForm = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TMainForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->Handle(msg, wp, lp);
}

LRESULT TMainForm::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      OnCommand(LOWORD(wp), HIWORD(wp));
      return 0;
    case WM_TIMER:
      if (wp == kFrameTimer) {
        Guarded(MainForm, [this] { logic_.FrameTimerFired(); });
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC:
      // The read-only log on white, as an edit field; the panel on the face colour.
      if (reinterpret_cast<HWND>(lp) == Memo1) {
        SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      break;
    case WM_DPICHANGED: {
      // On a monitor with another DPI, or its scale changed: everything is
      // scaled anew, at the place Windows suggests but with the size worked
      // out here, so that the client area is exactly the laid-out one.
      UseDpi(HIWORD(wp));
      const auto* suggested = reinterpret_cast<const RECT*>(lp);
      const SIZE size = FrameSize();
      SetWindowPos(MainForm, nullptr, suggested->left, suggested->top, size.cx, size.cy,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      FitClientArea();
      return 0;
    }
    case WM_ACTIVATE:
      // DefWindowProcW would give the focus to the window itself, where the
      // keyboard reaches no control.
      if (LOWORD(wp) != WA_INACTIVE && IsWindowEnabled(FW) && !IsIconic(MainForm)) {
        SetFocus(FW);
        return 0;
      }
      break;
    case WM_CLOSE:
      // Asked first while an update runs; on Yes the update is cancelled and
      // waited for before the window goes.
      if (logic_.CloseRequested()) DestroyWindow(MainForm);
      return 0;
    case WM_DESTROY: {
      const HWND gone = MainForm;
      MainForm = nullptr;
      KillTimer(gone, kFrameTimer);
      frameTimerRunning_ = false;
      SetWindowLongPtrW(gone, GWLP_USERDATA, 0);
      if (quitOnClose_) PostQuitMessage(0);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(MainForm, msg, wp, lp);
}

void TMainForm::OnCommand(int id, int code) {
  if (id == kFW && code == BN_CLICKED) {
    Guarded(MainForm, [this] { logic_.FWClick(); });
  } else if (id == kSpeedButton1 && code == BN_CLICKED) {
    Guarded(MainForm, [this] { SpeedButton1Click(); });
  } else if (id == kCOMPorts && code == CBN_DROPDOWN) {
    Guarded(MainForm, [this] { logic_.RefreshPortList(); });
  }
}

// A double click on the folder button is its own handler, not a second click.
LRESULT CALLBACK TMainForm::SpeedButtonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR,
                                            DWORD_PTR self) {
  auto* form = reinterpret_cast<TMainForm*>(self);
  switch (msg) {
    case WM_LBUTTONDBLCLK:
      Guarded(form->MainForm, [form] { form->SpeedButton1DblClick(); });
      return 0;
    case WM_SETFOCUS:
      // A speed button never takes the focus: a press (even one dragged off
      // the button, which clicks nothing) hands it straight back. The button
      // is told nothing of it, so that its press and its click go on.
      form->GiveFocusBack(reinterpret_cast<HWND>(wp));
      return 0;
    case WM_KILLFOCUS:
      return 0;  // it never had the focus as far as the button knows
    case WM_NCDESTROY:
      RemoveWindowSubclass(hwnd, SpeedButtonProc, 1);
      break;
    default:
      break;
  }
  return DefSubclassProc(hwnd, msg, wp, lp);
}

// The focus back to the control of this window that had it, else to UPDATE
// when it can take it, else to the window.
void TMainForm::GiveFocusBack(HWND previous) {
  if (previous != nullptr && previous != SpeedButton1 && IsChild(MainForm, previous) &&
      IsWindowEnabled(previous)) {
    SetFocus(previous);
  } else {
    SetFocus(IsWindowEnabled(FW) ? FW : MainForm);
  }
}

// The bar draws Label1's text itself, after its own painting: a label window
// over the bar would lose its text whenever the bar repaints.
LRESULT CALLBACK TMainForm::BarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR,
                                    DWORD_PTR self) {
  auto* form = reinterpret_cast<TMainForm*>(self);
  if (msg == WM_PAINT && wp == 0) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    DefSubclassProc(hwnd, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    form->DrawPercent(dc);
    EndPaint(hwnd, &ps);
    return 0;
  }
  if (msg == WM_PRINTCLIENT || (msg == WM_PAINT && wp != 0)) {
    const LRESULT result = DefSubclassProc(hwnd, msg, wp, lp);
    form->DrawPercent(reinterpret_cast<HDC>(wp));
    return result;
  }
  if (msg == WM_NCDESTROY) RemoveWindowSubclass(hwnd, BarProc, 1);
  return DefSubclassProc(hwnd, msg, wp, lp);
}

void TMainForm::DrawPercent(HDC dc) {
  if (label1Text_.empty()) return;
  const HGDIOBJ old = SelectObject(dc, boldFont_);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  RECT area = label1Rect_;
  area.right = area.left + Scaled(kPercentWidth);
  DrawTextW(dc, label1Text_.c_str(), static_cast<int>(label1Text_.size()), &area,
            DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
  SelectObject(dc, old);
}

// --- What the logic draws --------------------------------------------------------

// A CBS_DROPDOWN list has no tooltips of its own: the ports' names only.
void TMainForm::ShowPorts(const std::vector<window::PortChoice>& ports, int selected) {
  const std::wstring typed = WindowText(COMPorts);
  SendMessageW(COMPorts, CB_RESETCONTENT, 0, 0);
  SetWindowTextW(COMPorts, typed.c_str());
  for (const window::PortChoice& port : ports) {
    SendMessageW(COMPorts, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(port.path).c_str()));
  }
  if (selected >= 0) SendMessageW(COMPorts, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

std::string TMainForm::PortText() const {
  return Utf8(WindowText(COMPorts));
}

std::string TMainForm::ImageText() const {
  return Utf8(WindowText(Edit1));
}

void TMainForm::ShowLog(const std::string& text) {
  SetWindowTextW(Memo1, AnsiText(text).c_str());
  const LRESULT end = GetWindowTextLengthW(Memo1);
  SendMessageW(Memo1, EM_SETSEL, static_cast<WPARAM>(end), end);
  SendMessageW(Memo1, EM_SCROLLCARET, 0, 0);
}

void TMainForm::ShowProgress(int32_t maximum, int32_t position) {
  SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, maximum);
  SendMessageW(ProgressBar1, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  InvalidateRect(ProgressBar1, nullptr, TRUE);
}

void TMainForm::ShowPercent(const std::string& text) {
  label1Text_ = AnsiText(text);
  InvalidateRect(ProgressBar1, nullptr, TRUE);
}

// A disabled button cannot keep the focus: it waits with the window itself
// while the update runs (never in an editable box, where a key would change
// the next update's port or file), and is back on UPDATE when it is over. An
// inactive window gets it back on WM_ACTIVATE.
void TMainForm::EnableUpdate(bool enabled) {
  if (!enabled && GetFocus() == FW) SetFocus(MainForm);
  EnableWindow(FW, enabled ? TRUE : FALSE);
  if (enabled && GetActiveWindow() == MainForm &&
      (GetFocus() == nullptr || GetFocus() == MainForm)) {
    SetFocus(FW);
  }
}

void TMainForm::FocusUpdate() {
  SetForegroundWindow(MainForm);
  SetFocus(FW);
}

void TMainForm::StartFrameTimer(int ms) {
  if (frameTimerRunning_ || MainForm == nullptr) return;
  frameTimerRunning_ = SetTimer(MainForm, kFrameTimer, static_cast<UINT>(ms), nullptr) != 0;
}

void TMainForm::StopFrameTimer() {
  if (frameTimerRunning_ && MainForm != nullptr) KillTimer(MainForm, kFrameTimer);
  frameTimerRunning_ = false;
}

}  // namespace kestrava::win
