// The real kestrava.exe from outside, as a test tool or a screen reader sees
// it: started as a process, found by its window class, filled and clicked
// with messages, its log read back. With a device on a COM port
// (tests/win32/run-with-peer.sh, KESTRAVA_WIN_TEST_PORT) the update goes to
// it; without one the port does not exist and the log says so.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/Utf16.h"
#include "support/LogText.h"

namespace kestrava {
namespace {

using Clock = std::chrono::steady_clock;

std::wstring TextOf(HWND hwnd) {
  wchar_t text[4096] = {};
  DWORD_PTR length = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                      5000, &length);
  return std::wstring(text, length);
}

// A build path as Windows sees it: under wine the Linux root is drive Z:.
std::wstring WindowsPath(const std::string& path) {
  std::wstring wide = L"Z:" + WideFromUtf8(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

// Polls `done` every 20 ms; false when it does not hold within `ms` (a hang
// guard, not a time limit under test).
// The visible main window of process `pid`: other tests may show windows of
// the same class and caption at the same time.
struct WindowSearch {
  DWORD pid;
  HWND found;
};
BOOL CALLBACK FindProcessWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t className[64] = {};
  GetClassNameW(window, className, 64);
  if (pid != search->pid || std::wstring(className) != L"KestravaMainForm" ||
      !IsWindowVisible(window)) {
    return TRUE;
  }
  search->found = window;
  return FALSE;
}

HWND VisibleWindowOf(DWORD pid) {
  WindowSearch search{pid, nullptr};
  EnumWindows(FindProcessWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

template <typename Done>
bool WaitFor(Done done, int ms) {
  const auto giveUp = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(WindowFromOutside, FillClickAndReadTheLogBack) {
  const char* port = std::getenv("KESTRAVA_WIN_TEST_PORT");
  const std::string portName = port != nullptr ? port : "COM199";
  const std::string expected = port != nullptr
                                   ? testing::kStart + testing::kConnected + testing::kSuccess
                                   : "COM Port is busy or don't exist!\r\n";

  std::wstring command = L"\"" + WindowsPath(KESTRAVA_WINDOW_PATH) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const auto start = Clock::now();
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi))
      << GetLastError();
  // The window exists while it still makes its children: wait until it is
  // shown. Only this child's window counts.
  HWND window = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        window = VisibleWindowOf(pi.dwProcessId);
        return window != nullptr;
      },
      30000));
  std::cout << "window visible after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
            << " ms\n";
  const HWND ports = GetDlgItem(window, 105);
  const HWND file = GetDlgItem(window, 106);
  const HWND log = GetDlgItem(window, 102);
  const HWND update = GetDlgItem(window, 104);
  ASSERT_TRUE(ports && file && log && update);
  EXPECT_EQ(TextOf(update), L"UPDATE");

  const std::wstring portText = WideFromUtf8(portName);
  const std::wstring image = WindowsPath(KESTRAVA_EXAMPLES_DIR "/multi-block.hex");
  DWORD_PTR result = 0;
  SendMessageTimeoutW(ports, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(portText.c_str()),
                      SMTO_ABORTIFHUNG, 5000, &result);
  SendMessageTimeoutW(file, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(image.c_str()),
                      SMTO_ABORTIFHUNG, 5000, &result);
  EXPECT_EQ(TextOf(file), image);
  PostMessageW(update, BM_CLICK, 0, 0);

  const std::wstring wanted = WideFromUtf8(expected);
  EXPECT_TRUE(WaitFor([&] { return TextOf(log) == wanted && IsWindowEnabled(update); }, 60000))
      << Utf8FromWide(TextOf(log));

  PostMessageW(window, WM_CLOSE, 0, 0);
  const DWORD waited = WaitForSingleObject(pi.hProcess, 30000);
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);  // leave nothing behind
  DWORD exitCode = 99;
  GetExitCodeProcess(pi.hProcess, &exitCode);
  EXPECT_EQ(exitCode, 0u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

}  // namespace
}  // namespace kestrava
