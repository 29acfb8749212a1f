// kestrava-cli.exe as a child process of a test, in a console of its own so
// that it can be sent a Ctrl-C: its standard output and error either
// collected together as they come (Pipe), or left on that console (Console),
// whose screen the test can read.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Utf16.h"

namespace kestrava::testing {

// Hang guard only: each run here takes a few seconds at most.
constexpr int kCliWaitMs = 30000;

// A build path as Windows sees it: under wine the Linux root is drive Z:.
inline std::string WindowsPath(std::string path) {
  if (path.starts_with("/")) path = "Z:" + path;
  return path;
}

class CliProcess {
 public:
  enum class Output { Pipe, Console };

  CliProcess(const std::vector<std::string>& args, Output output = Output::Pipe) {
    // The test itself is attached to a child's console while it sends the
    // Ctrl-C, and gets it too: it lets it pass. (A handler, not the "ignore"
    // flag, which the children would inherit.)
    static const bool swallowing = SetConsoleCtrlHandler([](DWORD) { return TRUE; }, TRUE);
    (void)swallowing;
    std::string command = "\"" + WindowsPath(KESTRAVA_CLI_PATH) + "\"";
    for (const std::string& a : args) command += " \"" + a + "\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    HANDLE writeEnd = nullptr;
    if (output == Output::Pipe) {
      SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
      HANDLE readEnd = nullptr;
      if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe: " << GetLastError();
        return;
      }
      SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdOutput = writeEnd;
      si.hStdError = writeEnd;
      reader_ = std::thread([this, readEnd] { Read(readEnd); });
    }
    std::wstring wide = WideFromUtf8(command);
    // Only the pipe is handed down: on a console of its own the child's
    // standard handles are that console's.
    const BOOL started =
        CreateProcessW(nullptr, wide.data(), nullptr, nullptr, writeEnd != nullptr,
                       CREATE_NEW_CONSOLE | CREATE_SUSPENDED, nullptr, nullptr, &si, &info_);
    if (writeEnd) CloseHandle(writeEnd);
    if (!started) {
      ADD_FAILURE() << "CreateProcess " << command << ": " << GetLastError();
      return;
    }
    // In the test's job before it runs: a station left running by a test
    // program that was ended (a hang) would flash the next run's devices.
    EXPECT_TRUE(AssignProcessToJobObject(Children(), info_.hProcess)) << GetLastError();
    ResumeThread(info_.hThread);
  }

  ~CliProcess() {
    if (info_.hProcess) {
      if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(info_.hProcess, 99);
      }
      CloseHandle(info_.hProcess);
      CloseHandle(info_.hThread);
    }
    if (reader_.joinable()) reader_.join();
  }

  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Pipe: waits until `done` holds for the output so far; false after
  // kCliWaitMs or when the output ended without it.
  bool WaitFor(const std::function<bool(const std::string&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kCliWaitMs), [&] {
      return done(out_) || closed_;
    }) && done(out_);
  }
  bool WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& out) { return out.find(text) != std::string::npos; });
  }

  std::string Text() {
    std::lock_guard lock(mutex_);
    return out_;
  }

  // Ctrl-C in its console, as a user's key press there.
  void CtrlC() {
    std::lock_guard lock(ConsoleMutex());
    FreeConsole();
    if (!AttachConsole(info_.dwProcessId)) {
      ADD_FAILURE() << "AttachConsole: " << GetLastError();
      return;
    }
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    FreeConsole();
  }

  // The console's rows, blanks at their ends left out, up to the last that
  // is not blank. It may be read in the middle of a write.
  std::vector<std::string> Screen() {
    std::lock_guard lock(ConsoleMutex());
    FreeConsole();
    if (!AttachConsole(info_.dwProcessId)) return {};  // ended, and its console with it
    std::vector<std::string> rows = ReadScreen();
    FreeConsole();
    return rows;
  }

  // Ctrl-C, then the console's rows as the program left them when it ended
  // (the console lives on while the test is attached to it).
  std::vector<std::string> CtrlCAndLastScreen() {
    std::lock_guard lock(ConsoleMutex());
    FreeConsole();
    if (!AttachConsole(info_.dwProcessId)) {
      ADD_FAILURE() << "AttachConsole: " << GetLastError();
      return {};
    }
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(info_.hProcess, kCliWaitMs), WAIT_OBJECT_0) << "did not end";
    std::vector<std::string> rows = ReadScreen();
    FreeConsole();
    return rows;
  }

  // The exit code; ended (99) after kCliWaitMs.
  DWORD Wait() {
    if (WaitForSingleObject(info_.hProcess, kCliWaitMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "kestrava-cli did not end; ended";
      TerminateProcess(info_.hProcess, 99);
      WaitForSingleObject(info_.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    if (reader_.joinable()) reader_.join();
    return code;
  }

 private:
  // The rows of the console this process is attached to.
  static std::vector<std::string> ReadScreen() {
    std::vector<std::string> rows;
    const HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (out != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(out, &screen)) {
      std::wstring row(static_cast<std::size_t>(screen.dwSize.X), L' ');
      for (SHORT y = 0; y < screen.dwSize.Y; ++y) {
        DWORD n = 0;
        ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), COORD{0, y},
                                    &n);
        const std::size_t end = row.find_last_not_of(L' ', n == 0 ? 0 : n - 1);
        rows.push_back(end == std::wstring::npos ? "" : Utf8FromWide(row.substr(0, end + 1)));
      }
      while (!rows.empty() && rows.back().empty()) rows.pop_back();
    }
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return rows;
  }

  // Ends every child when the test program ends, however it ends.
  static HANDLE Children() {
    static const HANDLE job = [] {
      const HANDLE j = CreateJobObjectW(nullptr, nullptr);
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
      return j;
    }();
    return job;
  }

  // One console at a time: a process has at most one.
  static std::mutex& ConsoleMutex() {
    static std::mutex m;
    return m;
  }

  void Read(HANDLE h) {
    char buffer[4096];
    DWORD n = 0;
    for (;;) {
      const BOOL ok = ReadFile(h, buffer, sizeof buffer, &n, nullptr);
      std::lock_guard lock(mutex_);
      if (!ok || n == 0) {
        closed_ = true;
        changed_.notify_all();
        break;
      }
      out_.append(buffer, n);
      changed_.notify_all();
    }
    CloseHandle(h);
  }

  PROCESS_INFORMATION info_{};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  bool closed_ = false;
};

// The output's lines that are JSON objects, parsed.
template <typename Json>
std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (!line.starts_with("{")) continue;
    Json parsed = Json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << line;
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

}  // namespace kestrava::testing
