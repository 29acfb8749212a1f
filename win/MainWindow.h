// The main window on Win32: port and image choice, the UPDATE button, the log,
// the progress bar with its percentage. Standard controls only (comctl32 v6),
// so that screen readers and test tools can read them.
//
// Every control is a child of the window itself, at the same client position
// it has inside Panel1 (which fills the client area from 0, 0): that keeps
// the controls' notifications (WM_COMMAND) with the window. Panel1 lies below
// them all.
//
// Threads: the window and its controls belong to the thread that called
// Create. The update's worker never reaches them: while an update runs the
// window looks at the update's model on a frame timer (MainFormLogic).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "update/UpdateState.h"
#include "window/MainFormLogic.h"

namespace kestrava::win {

// The controls' ids, for GetDlgItem (tests and outside tools find them so).
enum ControlId : int {
  kPanel1 = 100,
  kSpeedButton1 = 101,
  kMemo1 = 102,
  kProgressBar1 = 103,
  kFW = 104,
  kCOMPorts = 105,
  kEdit1 = 106,
};

inline constexpr wchar_t kWindowClass[] = L"KestravaMainForm";

using window::PortSink;
using window::PortSource;
using window::SystemPorts;

// UTF-8 <-> UTF-16 at the Win32 boundary. Bytes that are not UTF-8 are read
// in the ANSI code page (the registry's port names come so).
std::wstring Wide(std::string_view text);
std::string Utf8(std::wstring_view text);

// The window's controls and the system's calls; what it does lives in
// MainFormLogic.
class TMainForm final : public window::MainFormSurface {
 public:
  // `updateState` is the program's one update state; it must outlive the
  // window. Closing the window while an update runs first asks whether to
  // stop it (No keeps it running); Yes cancels it and waits for it.
  // With `quitOnClose` closing ends the thread's message loop
  // (PostQuitMessage), as the program's only window does.
  explicit TMainForm(UpdateState& updateState, PortSource portSource = SystemPorts(),
                     bool quitOnClose = true);
  ~TMainForm() override;
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // Makes the window and its controls (FormCreate runs here), hidden.
  // Throws std::runtime_error when Windows refuses.
  void Create(HINSTANCE instance);
  // Shows the window: FormShow, then centred on the desktop the first time.
  void Show(int showCommand = SW_SHOWNORMAL);

  HWND Handle() const { return MainForm; }
  // The DPI the window is laid out for (96: the sizes as designed).
  UINT Dpi() const { return dpi_; }

  window::MainFormLogic& Logic() { return logic_; }
  const window::MainFormLogic& Logic() const { return logic_; }

  HWND MainForm = nullptr;
  HWND Panel1 = nullptr;
  HWND SpeedButton1 = nullptr;
  HWND Memo1 = nullptr;
  HWND ProgressBar1 = nullptr;
  HWND FW = nullptr;
  HWND COMPorts = nullptr;
  HWND Edit1 = nullptr;
  // Label1 is drawn by ProgressBar1 itself: its text, its rectangle in the
  // bar's client coordinates (its left edge is where every percentage begins).
  std::wstring Label1Text() const { return label1Text_; }
  RECT Label1Rect() const { return label1Rect_; }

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
  void ShowPercent(const std::string& text) override;
  void EnableUpdate(bool enabled) override;
  void FocusUpdate() override;
  void StartFrameTimer(int ms) override;
  void StopFrameTimer() override;
  bool AskStopUpdate() override;

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK BarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id,
                                  DWORD_PTR self);
  static LRESULT CALLBACK SpeedButtonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id,
                                          DWORD_PTR self);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  void OnCommand(int id, int code);
  void CreateControls();
  HWND MakeControl(const wchar_t* cls, const wchar_t* text, DWORD style, int id, DWORD exStyle = 0);
  void UseDpi(UINT dpi);
  void FitPortBox();
  void FitClientArea();
  void PlaceLabel1();
  int Scaled(int pixels) const;
  SIZE FrameSize() const;
  void DrawPercent(HDC dc);
  void OpenImageFile();
  void GiveFocusBack(HWND previous);

  bool quitOnClose_;
  UINT dpi_ = 96;
  HFONT font_ = nullptr;
  HFONT boldFont_ = nullptr;
  HICON folderIcon_ = nullptr;
  std::wstring label1Text_;
  RECT label1Rect_{};
  std::wstring lastChosenFile_;
  bool centred_ = false;
  bool frameTimerRunning_ = false;
  // Last: its end waits for a running update, while the window still exists.
  window::MainFormLogic logic_;
};

}  // namespace kestrava::win
