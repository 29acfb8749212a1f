// The Win32 window, driven in-process with messages under wine's null
// graphics driver (no display needed) and read back through its controls, as
// a screen reader or a test tool would.
//
// The suites WindowDevsimUpdate and WindowDevsimHangUp need a device on a COM
// port (tests/win32/run-with-peer.sh names it in KESTRAVA_WIN_TEST_PORT);
// without one they are skipped.
#include <windows.h>

#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SerialCommKey.h"
#include "base/Utf16.h"
#include "serial/ComPort.h"
#include "support/FakeLink.h"
#include "support/ImageText.h"
#include "support/LogText.h"
#include "support/TempDir.h"
#include "update/Messages.h"
#include "update/UpdateCommand.h"
#include "update/UpdateState.h"
#include "win/ExceptionBox.h"
#include "win/MainWindow.h"
#include "win/resource.h"

namespace kestrava::win {
namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Handles the window's messages until `done` holds; false when it does not
// within `ms` (a hang guard, not a time limit under test).
bool PumpUntil(const std::function<bool()>& done, int ms = 30000) {
  const auto giveUp = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > giveUp) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

std::wstring Text(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::vector<std::wstring> ComboItems(HWND combo) {
  std::vector<std::wstring> items;
  const auto count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    std::wstring item(static_cast<std::size_t>(SendMessageW(combo, CB_GETLBTEXTLEN, i, 0)) + 1,
                      L'\0');
    item.resize(static_cast<std::size_t>(
        SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()))));
    items.push_back(item);
  }
  return items;
}

// A dialog the window's thread shows (a message box, the open-file dialog),
// handled from another thread while the window's thread waits in it. `act`
// gets each visible dialog of that thread; it returns true once it has dealt
// with the one it was waiting for.
class DialogWatcher {
 public:
  explicit DialogWatcher(std::function<bool(HWND)> act)
      : act_(std::move(act)), thread_([this] { Watch(); }) {}
  ~DialogWatcher() {
    stop_ = true;
    thread_.join();
  }
  // Waits for the watcher; true when it dealt with its dialog.
  bool Seen() {
    stop_ = true;
    thread_.join();
    thread_ = std::thread([] {});
    return seen_;
  }

 private:
  void Watch() {
    const auto giveUp = Clock::now() + std::chrono::seconds(20);
    while (!stop_ && Clock::now() < giveUp) {
      HWND dialog = nullptr;
      EnumThreadWindows(
          ownerThread_,
          [](HWND hwnd, LPARAM found) {
            wchar_t cls[32] = {};
            GetClassNameW(hwnd, cls, 32);
            if (std::wstring(cls) != L"#32770" || !IsWindowVisible(hwnd)) return TRUE;
            *reinterpret_cast<HWND*>(found) = hwnd;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&dialog));
      if (dialog != nullptr && act_(dialog)) {
        seen_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::function<bool(HWND)> act_;
  DWORD ownerThread_ = GetCurrentThreadId();
  std::atomic<bool> stop_{false};
  bool seen_ = false;
  std::thread thread_;
};

// The message box the window shows: its caption and text read, then OK.
class BoxWatcher : public DialogWatcher {
 public:
  BoxWatcher()
      : DialogWatcher([this](HWND box) {
          if (GetDlgItem(box, 0xFFFF) == nullptr) return false;
          caption = Text(box);
          text = Text(GetDlgItem(box, 0xFFFF));
          PostMessageW(box, WM_COMMAND, IDOK, 0);
          return true;
        }) {}
  std::wstring caption, text;
};

// The open-file dialog: the name it offers read, then `name` typed and OK
// pressed, or Cancel when `name` is empty.
class OpenDialogWatcher : public DialogWatcher {
 public:
  explicit OpenDialogWatcher(std::wstring name)
      : DialogWatcher([this, name](HWND dialog) {
          const HWND nameBox = GetDlgItem(dialog, kFileNameBox);
          if (nameBox == nullptr) return false;
          offered = Text(nameBox);
          wchar_t in[MAX_PATH] = {};
          if (SendMessageW(dialog, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(in)) > 0) {
            folder = in;
          }
          if (name.empty()) {
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
          } else {
            SetWindowTextW(nameBox, name.c_str());
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
          }
          return true;
        }) {}
  std::wstring offered;
  std::wstring folder;  // where the dialog opened

 private:
  static constexpr int kFileNameBox = 0x47C;  // cmb13: the file name, in the dialog's template
};

// The question asked when the window is closed mid-update: its text and
// buttons read, then answered as a user would: `answer` pressed, or (IDOK)
// Enter on the button that has the focus.
class QuestionWatcher : public DialogWatcher {
 public:
  explicit QuestionWatcher(int answer)
      : DialogWatcher([this, answer](HWND box) {
          if (GetDlgItem(box, 0xFFFF) == nullptr) return false;
          text = Text(GetDlgItem(box, 0xFFFF));
          hasYesNoOnly = GetDlgItem(box, IDYES) != nullptr && GetDlgItem(box, IDNO) != nullptr &&
                         GetDlgItem(box, IDCANCEL) == nullptr && GetDlgItem(box, IDOK) == nullptr;
          // The button drawn as the default one (wine's DM_GETDEFID keeps IDOK).
          for (const int id : {IDYES, IDNO}) {
            const HWND button = GetDlgItem(box, id);
            if (button != nullptr &&
                (GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
              defaultButton = id;
            }
          }
          if (answer == IDOK) {
            GUITHREADINFO gui{};
            gui.cbSize = sizeof gui;
            GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &gui);
            // The window tests run side by side: when another one's window
            // has the activation, the box has no focus and Enter would go
            // nowhere. It is activated, and looked at again in a moment.
            if (gui.hwndFocus == nullptr || !IsChild(box, gui.hwndFocus)) {
              SetForegroundWindow(box);
              return false;
            }
            focused = GetDlgCtrlID(gui.hwndFocus);
            PostMessageW(gui.hwndFocus, WM_KEYDOWN, VK_RETURN, 1);
            PostMessageW(gui.hwndFocus, WM_KEYUP, VK_RETURN, 0xC0000001);
          } else {
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
          }
          return true;
        }) {}
  std::wstring text;
  bool hasYesNoOnly = false;
  int defaultButton = 0;
  int focused = 0;
};

// A length of the layout (designed at 96 DPI) at `dpi`, as Windows scales.
int At(UINT dpi, int pixels) {
  return MulDiv(pixels, static_cast<int>(dpi), 96);
}

// The font a control draws its text with, and its height in pixels.
TEXTMETRICW FontMetrics(HWND control) {
  HDC dc = GetDC(control);
  const HGDIOBJ old =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return metrics;
}

// The size of `text` in `control`'s font.
SIZE TextSize(HWND control, const std::wstring& text) {
  HDC dc = GetDC(control);
  const HGDIOBJ old =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return size;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tests/win32/at-dpi.sh: the system's DPI was set for this run.
    if (const std::string dpi = Env("KESTRAVA_WIN_TEST_DPI"); !dpi.empty()) {
      ASSERT_EQ(GetDpiForSystem(), static_cast<UINT>(std::stoi(dpi)));
    }
    form = std::make_unique<TMainForm>(state, SystemPorts(), false);
    form->Create(GetModuleHandleW(nullptr));
    form->Show(SW_SHOWNORMAL);
  }
  void TearDown() override { form.reset(); }

  RECT ClientRectOf(HWND control) const {
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, form->MainForm, reinterpret_cast<POINT*>(&r), 2);
    return r;
  }
  // Every control at its place scaled for `dpi`, its text in a font of that
  // scale, and every text the window shows fitting where it is shown.
  void ExpectLaidOutFor(UINT dpi) {
    EXPECT_EQ(form->Dpi(), dpi);
    RECT client{};
    GetClientRect(form->MainForm, &client);
    EXPECT_EQ(client.right, At(dpi, 456));
    EXPECT_EQ(client.bottom, At(dpi, 299));
    struct Case {
      HWND control;
      RECT place;  // at 96 DPI, in the window's client area
    } const cases[] = {
        {form->Panel1, {0, 0, 457, 297}},  {form->SpeedButton1, {376, 40, 449, 73}},
        {form->Memo1, {16, 80, 369, 257}}, {form->ProgressBar1, {16, 272, 369, 289}},
        {form->FW, {376, 120, 451, 193}},  {form->COMPorts, {16, 16, 137, 37}},
        {form->Edit1, {16, 48, 369, 69}},
    };
    for (const Case& c : cases) {
      const int id = GetDlgCtrlID(c.control);
      const RECT r = ClientRectOf(c.control);
      EXPECT_EQ(r.left, At(dpi, c.place.left)) << id << " at " << dpi;
      EXPECT_EQ(r.top, At(dpi, c.place.top)) << id << " at " << dpi;
      EXPECT_EQ(r.right - r.left, At(dpi, c.place.right - c.place.left)) << id << " at " << dpi;
      EXPECT_EQ(r.bottom - r.top, At(dpi, c.place.bottom - c.place.top)) << id << " at " << dpi;
      if (c.control != form->Panel1) {
        EXPECT_EQ(FontMetrics(c.control).tmHeight, FontMetrics(form->Panel1).tmHeight) << id;
      }
    }
    EXPECT_EQ(FontMetrics(form->FW).tmWeight, FW_BOLD);
    // The designed 11-pixel font, scaled (the face's leading may add a pixel).
    const LONG fontHeight =
        FontMetrics(form->Edit1).tmHeight - FontMetrics(form->Edit1).tmInternalLeading;
    EXPECT_GE(fontHeight, At(dpi, 11) - 1) << dpi;
    EXPECT_LE(fontHeight, At(dpi, 11) + 1) << dpi;

    // Legible: each text fits its control's client area (the longest of each).
    struct Fit {
      HWND control;
      std::wstring text;
    } const fits[] = {
        {form->FW, L"UPDATE"},
        {form->COMPorts, L"COM256"},
        {form->Edit1, L"Q"},  // one line high
        {form->Memo1, L"COM Port is busy or don't exist!"},
    };
    for (const Fit& f : fits) {
      RECT inside{};
      GetClientRect(f.control, &inside);
      const SIZE size = TextSize(f.control, f.text);
      EXPECT_LE(size.cx, inside.right) << GetDlgCtrlID(f.control) << " at " << dpi;
      EXPECT_LE(size.cy, inside.bottom) << GetDlgCtrlID(f.control) << " at " << dpi;
    }
    // The percentage: centred in the bar, "100%" in bold within the bar.
    RECT bar{};
    GetClientRect(form->ProgressBar1, &bar);
    const RECT label = form->Label1Rect();
    EXPECT_EQ(label.right - label.left, At(dpi, 39));
    EXPECT_LE(std::abs((label.left + label.right) - bar.right), 1) << dpi;
    const SIZE percent = TextSize(form->FW, L"100%");
    EXPECT_LE(label.left + percent.cx, bar.right);
    EXPECT_LE(percent.cy, bar.bottom + 2) << dpi;  // as the 96-DPI layout: 13 px text in 17 px
    // The folder's icon at the scaled size.
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(
        reinterpret_cast<HICON>(SendMessageW(form->SpeedButton1, BM_GETIMAGE, IMAGE_ICON, 0)),
        &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, At(dpi, 28));
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
  }
  // The two ways a user starts an update: the mouse on UPDATE, and the
  // space bar with the focus on it.
  std::vector<std::function<void()>> UpdateStarts() {
    return {[this] { SendMessageW(form->FW, BM_CLICK, 0, 0); },
            [this] {
              SetFocus(form->FW);
              PressSpace();
            }};
  }
  // The space bar on the control that has the keyboard focus.
  void PressSpace() {
    const HWND focus = GetFocus();
    SendMessageW(focus, WM_KEYDOWN, VK_SPACE, 1);
    SendMessageW(focus, WM_KEYUP, VK_SPACE, 0xC0000001);
  }
  void WaitForUpdateEnd() {
    ASSERT_TRUE(PumpUntil([this] { return !form->Logic().UpdateRunning(); }, 60000));
    JoinWorker(state);
    ASSERT_TRUE(PumpUntil([this] { return IsWindowEnabled(form->FW) != FALSE; }));
  }
  void DropDown() {
    SendMessageW(form->COMPorts, CB_SHOWDROPDOWN, TRUE, 0);
    SendMessageW(form->COMPorts, CB_SHOWDROPDOWN, FALSE, 0);
  }
  void ClickUpdateAndWait() {
    SendMessageW(form->FW, BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([this] { return !form->Logic().UpdateRunning(); }, 60000));
    JoinWorker(state);
    ASSERT_TRUE(PumpUntil([this] { return IsWindowEnabled(form->FW) != FALSE; }));
  }
  // The bar's pixels as drawn after the whole window was repainted.
  std::vector<COLORREF> BarPixels() {
    RedrawWindow(form->MainForm, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
    RECT r{};
    GetClientRect(form->ProgressBar1, &r);
    HDC dc = GetDC(form->ProgressBar1);
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP bitmap = CreateCompatibleBitmap(dc, r.right, r.bottom);
    HGDIOBJ old = SelectObject(mem, bitmap);
    BitBlt(mem, 0, 0, r.right, r.bottom, dc, 0, 0, SRCCOPY);
    std::vector<COLORREF> pixels;
    for (int y = 0; y < r.bottom; ++y) {
      for (int x = 0; x < r.right; ++x) pixels.push_back(GetPixel(mem, x, y));
    }
    SelectObject(mem, old);
    DeleteObject(bitmap);
    DeleteDC(mem);
    ReleaseDC(form->ProgressBar1, dc);
    return pixels;
  }

  UpdateState state{std::make_unique<ComPort>()};
  std::unique_ptr<TMainForm> form;
  testing::TempDir dir;
};

TEST_F(WindowTest, ControlsHaveTheirPlacesKindsAndOrder) {
  struct Case {
    HWND TMainForm::*control;
    int id;
    const wchar_t* cls;
  };
  const Case cases[] = {
      {&TMainForm::Panel1, kPanel1, L"Static"},
      {&TMainForm::SpeedButton1, kSpeedButton1, L"Button"},
      {&TMainForm::Memo1, kMemo1, L"Edit"},
      {&TMainForm::ProgressBar1, kProgressBar1, PROGRESS_CLASSW},
      {&TMainForm::FW, kFW, L"Button"},
      {&TMainForm::COMPorts, kCOMPorts, L"ComboBox"},
      {&TMainForm::Edit1, kEdit1, L"Edit"},
  };
  for (const Case& c : cases) {
    const HWND control = (*form).*(c.control);
    ASSERT_NE(control, nullptr) << c.id;
    EXPECT_EQ(GetDlgItem(form->MainForm, c.id), control);
    wchar_t cls[64] = {};
    GetClassNameW(control, cls, 64);
    EXPECT_EQ(_wcsicmp(cls, c.cls), 0) << c.id;
  }
  ExpectLaidOutFor(form->Dpi());
  // The keyboard goes round UPDATE, the port and the image name, in that order.
  EXPECT_EQ(GetNextDlgTabItem(form->MainForm, form->FW, FALSE), form->COMPorts);
  const HWND afterPort = GetNextDlgTabItem(form->MainForm, form->COMPorts, FALSE);
  EXPECT_TRUE(afterPort == form->Edit1 || GetParent(afterPort) == form->COMPorts);
  EXPECT_EQ(GetWindowLongW(form->Memo1, GWL_STYLE) & (ES_MULTILINE | ES_READONLY | WS_VSCROLL),
            ES_MULTILINE | ES_READONLY | WS_VSCROLL);
  EXPECT_EQ(GetWindowLongW(form->COMPorts, GWL_STYLE) & 3, CBS_DROPDOWN);
}

TEST_F(WindowTest, WindowIsAFixedCentredFrameWithItsCaption) {
  EXPECT_EQ(Text(form->MainForm), L"Kestrava 3.0");
  const LONG style = GetWindowLongW(form->MainForm, GWL_STYLE);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX), 0);
  EXPECT_NE(style & WS_SYSMENU, 0);
  RECT frame{};
  GetWindowRect(form->MainForm, &frame);
  const window::Point expected =
      window::CentredOrigin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                            frame.right - frame.left, frame.bottom - frame.top);
  EXPECT_EQ(frame.left, expected.x);
  EXPECT_EQ(frame.top, expected.y);
  EXPECT_TRUE(IsWindowVisible(form->MainForm));
  // At start: an empty log and percentage, an empty bar, UPDATE focused.
  EXPECT_EQ(Text(form->Memo1), L"");
  EXPECT_EQ(form->Label1Text(), L"");
  EXPECT_EQ(SendMessageW(form->ProgressBar1, PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(GetFocus(), form->FW);
  if (form->Dpi() == 96) {
    const RECT label = form->Label1Rect();
    EXPECT_EQ(label.left, 157);
    EXPECT_EQ(label.top, 2);
  }
}

// Moved to a monitor with another DPI: the window and every control scale,
// the client area stays the laid-out one, and back again.
TEST_F(WindowTest, ADpiChangeLaysEverythingOutAgain) {
  const UINT start = form->Dpi();
  for (const UINT dpi : {start == 144 ? 96u : 144u, 192u, 120u, start}) {
    RECT frame{};
    GetWindowRect(form->MainForm, &frame);
    RECT suggested{frame.left + 10, frame.top + 20, frame.left + 500, frame.top + 400};
    SendMessageW(form->MainForm, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                 reinterpret_cast<LPARAM>(&suggested));
    ExpectLaidOutFor(dpi);
    GetWindowRect(form->MainForm, &frame);
    EXPECT_EQ(frame.left, suggested.left);  // where Windows suggested
    EXPECT_EQ(frame.top, suggested.top);
  }
  // Still works: a refusal is logged and shown as before.
  SetWindowTextW(form->COMPorts, L"COM199");
  SetWindowTextW(form->Edit1, Wide(dir.Write("image.hex", testing::ImageText({8}))).c_str());
  ClickUpdateAndWait();
  EXPECT_EQ(Text(form->Memo1), L"COM Port is busy or don't exist!\r\n");
}

// The rules themselves: tests/exception_message_test.cpp.
TEST(ExceptionBoxTest, CaptionIsLowerCasedAsWindowsDoes) {
  EXPECT_EQ(ApplicationTitle(L"C:\\Program Files\\Kestrava\\bin\\KESTRAVA.EXE"), L"Kestrava");
  EXPECT_EQ(ApplicationTitle(L"Z:\\a.b\\window_TESTS.x.exe"), L"window_tests");
  EXPECT_EQ(ApplicationTitle(L"C:\\x\\ÜBER.exe"), L"Über");
}

// --- The port list, from the registry ------------------------------------------

class PortListTest : public WindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key.Clear());
    WindowTest::SetUp();
  }
  testing::SerialCommKey key;
};

TEST_F(PortListTest, ListIsTheRegistrysPortsInItsOrderRebuiltOnEachDropDown) {
  ASSERT_TRUE(key.SetText("\\Device\\Serial0", "COM4"));
  ASSERT_TRUE(key.SetText("\\Device\\Serial1", "COM1"));
  ASSERT_TRUE(key.SetText("\\Device\\Serial2", "COM1"));
  SetWindowTextW(form->COMPorts, L"typed");
  DropDown();
  DropDown();  // no item twice
  EXPECT_EQ(ComboItems(form->COMPorts), (std::vector<std::wstring>{L"COM4", L"COM1", L"COM1"}));
  EXPECT_EQ(SendMessageW(form->COMPorts, CB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(Text(form->COMPorts), L"COM4");  // the typed name gives way to the first port
}

TEST_F(PortListTest, WithoutPortsTheTypedNameStays) {
  SetWindowTextW(form->COMPorts, L"COM9");
  DropDown();
  EXPECT_TRUE(ComboItems(form->COMPorts).empty());
  EXPECT_EQ(SendMessageW(form->COMPorts, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(Text(form->COMPorts), L"COM9");
}

// A value that is not text (a driver's odd value) opens no box, neither on a
// drop-down nor while the window is first shown: the ports around it are
// listed.
TEST_F(PortListTest, ValueThatIsNotTextOpensNoBoxAndThePortsAroundItAreListed) {
  ASSERT_TRUE(key.SetText("\\Device\\Serial0", "COM3"));
  ASSERT_TRUE(key.Set("\\Device\\Serial1", REG_DWORD, {1, 0, 0, 0}));
  ASSERT_TRUE(key.SetText("\\Device\\Serial2", "COM5"));
  {
    BoxWatcher box;
    DropDown();
    EXPECT_FALSE(box.Seen()) << "a box said: " << Utf8FromWide(box.text);
  }
  EXPECT_EQ(ComboItems(form->COMPorts), (std::vector<std::wstring>{L"COM3", L"COM5"}));
  EXPECT_EQ(SendMessageW(form->COMPorts, CB_GETCURSEL, 0, 0), 0);

  form.reset();
  ASSERT_TRUE(key.Set("\\Device\\Serial1", REG_BINARY, {1, 2}));
  form = std::make_unique<TMainForm>(state, SystemPorts(), false);
  form->Create(GetModuleHandleW(nullptr));
  BoxWatcher box;
  form->Show(SW_SHOWNORMAL);
  EXPECT_FALSE(box.Seen()) << "a box said: " << Utf8FromWide(box.text);
  EXPECT_TRUE(IsWindowVisible(form->MainForm));
  EXPECT_EQ(ComboItems(form->COMPorts), (std::vector<std::wstring>{L"COM3", L"COM5"}));
}

// --- The image file ------------------------------------------------------------------

// The folder button opens the open-file dialog on a click and on a double
// click; a chosen name goes into the file name field, Cancel leaves it.
TEST_F(WindowTest, FolderButtonOpensTheFileDialogOnClickAndDoubleClick) {
  const std::wstring first = Wide(dir.Write("first.hex", testing::ImageText({8})));
  const std::wstring second = Wide(dir.Write("second file.hex", testing::ImageText({8})));
  {
    OpenDialogWatcher dialog(first);
    SendMessageW(form->SpeedButton1, BM_CLICK, 0, 0);
    ASSERT_TRUE(dialog.Seen());
    EXPECT_EQ(dialog.offered, L"");
    // The first time in the user's Documents, wherever the program was started.
    PWSTR documents = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &documents)));
    EXPECT_EQ(dialog.folder, documents);
    CoTaskMemFree(documents);
  }
  EXPECT_EQ(Text(form->Edit1), first);
  {
    OpenDialogWatcher dialog(second);
    SendMessageW(form->SpeedButton1, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(5, 5));
    ASSERT_TRUE(dialog.Seen());
    EXPECT_EQ(dialog.offered, L"first.hex");  // the last choice again, in its folder
    EXPECT_EQ(dialog.folder, Wide(dir.path().string()));
  }
  EXPECT_EQ(Text(form->Edit1), second);
  {
    OpenDialogWatcher dialog(L"");
    SendMessageW(form->SpeedButton1, BM_CLICK, 0, 0);
    ASSERT_TRUE(dialog.Seen());
    EXPECT_EQ(dialog.offered, L"second file.hex");
  }
  EXPECT_EQ(Text(form->Edit1), second);  // cancelled: as it was
}

// --- Text and pictures ---------------------------------------------------------------

// UPDATE's caption and the percentage are bold at every DPI: an outline face
// (the bitmap MS Sans Serif has a few pixel sizes only, and loses its bold at
// 144 DPI), at the laid-out size for the window's DPI.
TEST_F(WindowTest, TextIsAnOutlineFaceAndBoldStaysBold) {
  const auto metricsOf = [](HWND control) {
    TEXTMETRICW metrics{};
    HDC dc = GetDC(control);
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return metrics;
  };
  const TEXTMETRICW bold = metricsOf(form->FW);
  const TEXTMETRICW plain = metricsOf(form->Edit1);
  EXPECT_NE(bold.tmPitchAndFamily & TMPF_TRUETYPE, 0) << "a bitmap face";
  EXPECT_NE(plain.tmPitchAndFamily & TMPF_TRUETYPE, 0) << "a bitmap face";
  EXPECT_GE(bold.tmWeight, FW_BOLD);
  EXPECT_LT(plain.tmWeight, FW_BOLD);
  EXPECT_EQ(bold.tmHeight - bold.tmInternalLeading, MulDiv(11, static_cast<int>(form->Dpi()), 96));
}

// The folder's picture comes in every size a DPI from 96 to 192 asks for.
TEST(FolderIconTest, CarriesEverySizeFrom16To48) {
  const HMODULE module = GetModuleHandleW(nullptr);
  const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(IDI_FOLDER), RT_GROUP_ICON);
  ASSERT_NE(found, nullptr);
  const auto* group = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
  ASSERT_NE(group, nullptr);
  // A group header (reserved, type, count), then 14 bytes an image, its width first.
  const int count = group[4] | group[5] << 8;
  std::vector<int> widths;
  for (int i = 0; i < count; ++i) widths.push_back(group[6 + 14 * i]);
  for (const int size : {16, 24, 28, 32, 42, 48}) {
    EXPECT_NE(std::find(widths.begin(), widths.end(), size), widths.end()) << size;
  }
}

// --- Updates ----------------------------------------------------------------------

TEST_F(WindowTest, UpdateWithoutAPortOnlySaysSo) {
  SetWindowTextW(form->COMPorts, L"COM199");
  SetWindowTextW(form->Edit1, Wide(dir.Write("image.hex", testing::ImageText({8}))).c_str());
  ClickUpdateAndWait();
  EXPECT_EQ(form->Logic().Shown().log, "COM Port is busy or don't exist!\r\n");
  EXPECT_EQ(Text(form->Memo1), L"COM Port is busy or don't exist!\r\n");
  EXPECT_TRUE(IsWindowEnabled(form->FW));
}

// UPDATE loses the focus while it is disabled; once the update is over the
// keyboard works on it again, however the update was started: Space starts
// the next one.
TEST_F(WindowTest, FocusIsBackOnUpdateAfterEveryUpdate) {
  SetWindowTextW(form->COMPorts, L"COM199");
  SetWindowTextW(form->Edit1, Wide(dir.Write("image.hex", testing::ImageText({8}))).c_str());
  const std::vector<std::function<void()>> starts = UpdateStarts();
  for (const auto& start : starts) {
    SetFocus(form->Edit1);
    uint64_t changes = form->Logic().Model().Changes();
    start();
    WaitForUpdateEnd();
    EXPECT_GT(form->Logic().Model().Changes(), changes) << "no update started";
    EXPECT_EQ(form->Logic().Shown().log, msg::kPortBusy);
    EXPECT_EQ(GetFocus(), form->FW);
    changes = form->Logic().Model().Changes();
    PressSpace();
    WaitForUpdateEnd();
    EXPECT_GT(form->Logic().Model().Changes(), changes) << "Space did not start the next update";
    EXPECT_EQ(form->Logic().Shown().log, msg::kPortBusy);
    EXPECT_EQ(GetFocus(), form->FW);
  }
}

// Whichever control had the focus before, the window gives it to UPDATE
// when it is activated.
TEST_F(WindowTest, ActivationPutsTheFocusOnUpdate) {
  const HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                                     nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  for (const HWND before : {form->Edit1, form->FW, form->MainForm}) {
    SetFocus(before);
    SetActiveWindow(other);
    ASSERT_EQ(GetActiveWindow(), other);
    SetActiveWindow(form->MainForm);
    ASSERT_EQ(GetActiveWindow(), form->MainForm);
    EXPECT_EQ(GetFocus(), form->FW) << GetDlgCtrlID(before);
  }
  DestroyWindow(other);
}

// The folder button never takes the focus: not from a press dragged off it
// (which clicks nothing), the press itself still going on.
TEST_F(WindowTest, FolderButtonNeverTakesTheFocus) {
  OpenDialogWatcher dialog(L"");  // a dialog opened by mistake is cancelled
  SetFocus(form->Edit1);
  SendMessageW(form->SpeedButton1, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  EXPECT_EQ(GetFocus(), form->Edit1);
  EXPECT_NE(SendMessageW(form->SpeedButton1, BM_GETSTATE, 0, 0) & BST_PUSHED, 0);
  EXPECT_EQ(GetCapture(), form->SpeedButton1);
  SendMessageW(form->SpeedButton1, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(-40, -40));
  SendMessageW(form->SpeedButton1, WM_LBUTTONUP, 0, MAKELPARAM(-40, -40));
  EXPECT_EQ(GetFocus(), form->Edit1);
  EXPECT_EQ(SendMessageW(form->SpeedButton1, BM_GETSTATE, 0, 0) & BST_PUSHED, 0);
  EXPECT_FALSE(dialog.Seen()) << "dragged off: no click";
}

// --- Closing ------------------------------------------------------------------------

// Any dialog at all is answered Yes, and remembered.
class AnyDialogWatcher : public DialogWatcher {
 public:
  AnyDialogWatcher()
      : DialogWatcher([](HWND box) {
          PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
          return true;
        }) {}
};

TEST_F(WindowTest, ClosingWithoutAnUpdateAsksNothing) {
  AnyDialogWatcher anyDialog;
  SendMessageW(form->MainForm, WM_CLOSE, 0, 0);
  EXPECT_FALSE(anyDialog.Seen());
  EXPECT_EQ(form->MainForm, nullptr);  // closed at once
}

// The worker never posts to the window (Windows refuses posts beyond 10000
// queued for a thread, and a worker reports every block): the window looks at
// the update's model on its frame timer, at most once a frame, and only while
// an update runs.
TEST_F(WindowTest, WindowFollowsAFastUpdateAtMostOnceAFrameAndIdlesAfterIt) {
  testing::FakeLink::Script script;
  script.atOpen = {kGreeting};
  script.atOpen.resize(1 + kIdentitySize, '0');
  UpdateState fast{std::make_unique<testing::FakeLink>(script)};
  struct FormGoesFirst {  // the window waits for `fast`'s worker when it goes
    std::unique_ptr<TMainForm>& form;
    ~FormGoesFirst() { form.reset(); }
  } formGoesFirst{form};
  form = std::make_unique<TMainForm>(fast, SystemPorts(), false);
  form->Create(GetModuleHandleW(nullptr));
  form->Show(SW_SHOWNORMAL);
  constexpr int kBlocks = kImageCapacity / 2;  // no payload, each acknowledged at once
  SetWindowTextW(form->COMPorts, L"COM7");
  SetWindowTextW(
      form->Edit1,
      Wide(dir.Write("image.hex", testing::ImageText(std::vector<int>(kBlocks, 0)))).c_str());
  const ULONGLONG started = GetTickCount64();
  SendMessageW(form->FW, BM_CLICK, 0, 0);
  ASSERT_TRUE(PumpUntil([this] { return IsWindowEnabled(form->FW) != FALSE; }, 60000));
  const ULONGLONG took = GetTickCount64() - started;
  ASSERT_EQ(fast.outcome.result, UpdateResult::Succeeded);
  EXPECT_TRUE(form->Logic().Shown().log.ends_with(msg::kSucceeded)) << form->Logic().Shown().log;
  EXPECT_EQ(Text(form->Memo1), Wide(form->Logic().Shown().log));
  EXPECT_EQ(SendMessageW(form->ProgressBar1, PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(SendMessageW(form->ProgressBar1, PBM_GETRANGE, FALSE, 0), kImageCapacity);
  EXPECT_EQ(form->Label1Text(), L"100%");
  // One look at the click, one a frame while the update ran, the timer's
  // first after its end; the timer's resolution under wine may add a few.
  const auto frames = static_cast<int>(took / window::MainFormLogic::kFrameMs);
  EXPECT_LE(form->Logic().Looks(), frames + 2) << "over " << frames << " frames";

  // Idle: no timer wakes the window, nothing waits in its queue.
  const int looks = form->Logic().Looks();
  PumpUntil([] { return false; }, 200);
  EXPECT_EQ(form->Logic().Looks(), looks);
}

// The device's identity is bytes: the log shows them as this system's
// programs of single-byte text do, in the ANSI code page (in 1252, the
// Western one, 0x80 is the euro sign, where Latin-1 has a control).
TEST_F(WindowTest, IdentityBytesAreReadInTheAnsiCodePage) {
  const std::string bytes = "\x80\x8A\x9F\xE4\xFF";
  form->ShowLog(std::string(msg::kVersionLabel) + bytes + msg::kLineEnd);
  const std::wstring shown = Text(form->Memo1);
  if (GetACP() == 1252) {
    EXPECT_EQ(shown, L"Current firmware version:\u20AC\u0160\u0178\u00E4\u00FF\r\n");
  } else {
    wchar_t wide[8] = {};
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes.data(), 5, wide, 8), 5) << GetACP();
    EXPECT_EQ(shown, L"Current firmware version:" + std::wstring(wide) + L"\r\n") << GetACP();
  }
}

// The bar paints the percentage itself: a full repaint of the window keeps it.
TEST_F(WindowTest, PercentageIsStillDrawnAfterAFullRepaint) {
  const std::vector<COLORREF> blank = BarPixels();
  form->ShowProgress(100, 0);
  form->ShowPercent("42%");
  const std::vector<COLORREF> shown = BarPixels();
  EXPECT_NE(shown, blank);
  EXPECT_EQ(BarPixels(), shown);  // repainted again: the same picture
  InvalidateRect(form->ProgressBar1, nullptr, TRUE);
  UpdateWindow(form->ProgressBar1);
  EXPECT_EQ(BarPixels(), shown);
  // Only the label's area changed.
  RECT bar{};
  GetClientRect(form->ProgressBar1, &bar);
  const RECT label = form->Label1Rect();
  for (int y = 0; y < bar.bottom; ++y) {
    for (int x = 0; x < bar.right; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * bar.right + x);
      if (shown[i] != blank[i]) {
        EXPECT_GE(x, label.left);
        EXPECT_LT(x, label.left + At(form->Dpi(), 60));
        ASSERT_GE(y, 0);
      }
    }
  }
}

// --- Against the device simulator on a COM port ----------------------------------

std::string PeerLine(const std::string& prefix) {
  const std::string log = Env("KESTRAVA_WIN_TEST_PEER_LOG");
  const auto giveUp = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < giveUp) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

class DeviceWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    port = Env("KESTRAVA_WIN_TEST_PORT");
    if (port.empty()) GTEST_SKIP() << "needs a device: tests/win32/run-with-peer.sh";
    WindowTest::SetUp();
    form->Logic().timings.connectTimeoutMs = 5000;
    form->Logic().timings.blockTimeoutMs = 2000;
  }
  // The image under a name outside the ANSI code page, typed into Edit1.
  void Run(const std::string& imageText) {
    const std::wstring folder = Wide(dir.path().string()) + L"\\Pr\u00fcfung";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
    const std::wstring file = folder + L"\\fw \u20ac.hex";
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, imageText.data(), static_cast<DWORD>(imageText.size()), &written, nullptr);
    CloseHandle(h);
    SetWindowTextW(form->COMPorts, Wide(port).c_str());
    SetWindowTextW(form->Edit1, file.c_str());
    ClickUpdateAndWait();
    DeleteFileW(file.c_str());
    RemoveDirectoryW(folder.c_str());
  }
  std::string port;
};
using WindowDevsimUpdate = DeviceWindowTest;
using WindowDevsimHangUp = DeviceWindowTest;

TEST_F(WindowDevsimUpdate, WholeImageArrivesByteForByte) {
  std::vector<uint8_t> image;
  Run(testing::ImageText({256, 0, 1000}, &image));
  EXPECT_EQ(form->Logic().Shown().log, testing::kStart + testing::kConnected + testing::kSuccess);
  EXPECT_EQ(Text(form->Memo1), Wide(form->Logic().Shown().log));
  EXPECT_EQ(form->Label1Text(), L"100%");
  EXPECT_EQ(SendMessageW(form->ProgressBar1, PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(SendMessageW(form->ProgressBar1, PBM_GETRANGE, FALSE, 0),
            static_cast<LRESULT>(image.size()));
  const std::string n = std::to_string(image.size());
  EXPECT_EQ(PeerLine("Session 1:"), "Session 1: 3 blocks acknowledged, " + n + " image bytes, " +
                                        n + " bytes received, host closed the port");
}

TEST_F(WindowDevsimHangUp, FailingDeviceEndsWithTheSameLogAsEveryWindow) {
  Run(testing::ImageText({256, 0, 1000}));
  EXPECT_EQ(form->Logic().Shown().log,
            testing::kStart + testing::kConnected + testing::kDisconnected);
  EXPECT_EQ(Text(form->Memo1), Wide(form->Logic().Shown().log));
  EXPECT_EQ(SendMessageW(form->ProgressBar1, PBM_GETPOS, 0, 0), 0);
  EXPECT_TRUE(IsWindowEnabled(form->FW));
}

// Closing while an update runs (a device that takes its time with every
// block) asks first, No being the default: Enter keeps the update running to
// its end, and a close after it asks nothing; Yes stops it at once.
class WindowDevsimSlowTest : public DeviceWindowTest {
 protected:
  // Starts an update of 20 blocks and waits until the device is sending.
  void StartSlowUpdate() {
    SetWindowTextW(form->COMPorts, Wide(port).c_str());
    SetWindowTextW(
        form->Edit1,
        Wide(dir.Write("slow.hex", testing::ImageText(std::vector<int>(20, 16)))).c_str());
    SendMessageW(form->FW, BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil(
        [this] { return form->Logic().Shown().log.find(msg::kInProgress) != std::string::npos; }));
  }
};
using WindowDevsimSlow = WindowDevsimSlowTest;

// While an update runs UPDATE is off and cannot keep the focus, which must
// not land in the port's box or the image name either; once the update is
// over the keyboard works on UPDATE again, however the update was started:
// Space starts the next one. (A refused update never turns UPDATE off.)
TEST_F(WindowDevsimSlow, FocusIsBackOnUpdateAfterAnUpdateThatRan) {
  SetWindowTextW(form->COMPorts, Wide(port).c_str());
  SetWindowTextW(form->Edit1, Wide(dir.Write("short.hex", testing::ImageText({8, 8}))).c_str());
  // UPDATE off: the window shows the update running (0.1 s a block, two blocks).
  const auto running = [this] {
    return PumpUntil([this] { return !IsWindowEnabled(form->FW); }, 10000);
  };
  const auto editable = [this](HWND w) {
    return w == form->Edit1 || w == form->COMPorts || IsChild(form->COMPorts, w);
  };
  // The window tests run side by side: another one's window may have taken
  // the activation while the update ran. The focus must then come back when
  // this window is activated again (the other way it comes back to UPDATE).
  const auto focusAfterTheUpdate = [this] {
    if (GetActiveWindow() != form->MainForm) SetActiveWindow(form->MainForm);
    return GetFocus();
  };
  const std::vector<std::function<void()>> starts = UpdateStarts();
  for (const auto& start : starts) {
    SetActiveWindow(form->MainForm);
    SetFocus(form->Edit1);
    start();
    ASSERT_TRUE(running());
    EXPECT_FALSE(editable(GetFocus())) << GetDlgCtrlID(GetFocus());
    WaitForUpdateEnd();
    EXPECT_EQ(form->Logic().Shown().log, testing::kStart + testing::kConnected + testing::kSuccess);
    EXPECT_EQ(focusAfterTheUpdate(), form->FW);
    PressSpace();
    ASSERT_TRUE(running()) << "Space did not start the next update";
    WaitForUpdateEnd();
    EXPECT_EQ(form->Logic().Shown().log, testing::kStart + testing::kConnected + testing::kSuccess);
    EXPECT_EQ(focusAfterTheUpdate(), form->FW);
  }
}

TEST_F(WindowDevsimSlow, ClosingMidUpdateAndAnsweringNoKeepsItRunning) {
  StartSlowUpdate();
  {
    QuestionWatcher question(IDOK);  // Enter: the default answer
    SendMessageW(form->MainForm, WM_CLOSE, 0, 0);
    ASSERT_TRUE(question.Seen());
    EXPECT_EQ(Wide(msg::kStopUpdateQuestion), question.text);
    EXPECT_TRUE(question.hasYesNoOnly);
    EXPECT_EQ(question.defaultButton, IDNO);
    EXPECT_EQ(question.focused, IDNO);
  }
  ASSERT_NE(form->MainForm, nullptr);
  EXPECT_TRUE(IsWindowVisible(form->MainForm));
  EXPECT_TRUE(form->Logic().UpdateRunning());
  WaitForUpdateEnd();
  EXPECT_EQ(form->Logic().Shown().log, testing::kStart + testing::kConnected + testing::kSuccess);
  // Over now: closing asks nothing.
  AnyDialogWatcher anyDialog;
  SendMessageW(form->MainForm, WM_CLOSE, 0, 0);
  EXPECT_FALSE(anyDialog.Seen());
  EXPECT_EQ(form->MainForm, nullptr);
}

TEST_F(WindowDevsimSlow, ClosingMidUpdateAndAnsweringYesStopsIt) {
  StartSlowUpdate();
  QuestionWatcher question(IDYES);
  SendMessageW(form->MainForm, WM_CLOSE, 0, 0);
  ASSERT_TRUE(question.Seen());
  EXPECT_EQ(form->MainForm, nullptr);  // closed
  EXPECT_FALSE(IsUpdateRunning(state));
  EXPECT_FALSE(form->Logic().UpdateRunning());
  const std::string log = form->Logic().Shown().log;
  EXPECT_EQ(log.find(msg::kSucceeded), std::string::npos) << log;
  EXPECT_NE(log.find(msg::kCancelled), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrava::win
