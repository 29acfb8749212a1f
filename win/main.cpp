// kestrava.exe: the window program. It takes only --help and --version, which
// answer in a message box without opening the window (a window program has
// no console to print to on Windows).
//
// Exit codes: 0 when the window was closed (also in the middle of an update,
// once the user answered Yes to stopping it: the window then cancels it and
// waits for it), 1 when the program could not start; the reason is shown in
// an error box first.
#include <windows.h>

#include <cwchar>
#include <exception>

#include "kestrava/Version.h"
#include "serial/ComPort.h"
#include "update/UpdateCommand.h"
#include "update/UpdateState.h"
#include "win/ExceptionBox.h"
#include "win/MainWindow.h"

namespace {

constexpr const wchar_t* kUsage =
    L"Usage: kestrava [--help | --version]\n"
    L"Opens the Kestrava window: pick a serial port and a firmware image, press UPDATE.\n"
    L"\n"
    L"  -h, --help     show this text and exit\n"
    L"  --version      show the program's version and exit\n"
    L"\n"
    L"The same update from a shell: kestrava-cli --help.\n";

// True when the program's own flags were given and answered.
bool AnsweredOwnFlag(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const wchar_t* text = nullptr;
    if (std::wcscmp(argv[i], L"--help") == 0 || std::wcscmp(argv[i], L"-h") == 0) {
      text = kUsage;
    } else if (std::wcscmp(argv[i], L"--version") == 0) {
      text = L"kestrava " KESTRAVA_VERSION_WIDE L"\n";
    }
    if (text != nullptr) {
      // A console that started the program gets the text too.
      if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        DWORD written = 0;
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        if (GetFileType(out) == FILE_TYPE_CHAR) {
          WriteConsoleW(out, text, static_cast<DWORD>(std::wcslen(text)), &written, nullptr);
        } else {
          const std::string bytes = kestrava::win::Utf8(text);
          WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        }
      } else {
        MessageBoxW(nullptr, text, L"Kestrava", MB_OK | MB_ICONINFORMATION);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  if (AnsweredOwnFlag(__argc, __wargv)) return 0;
  try {
    // The program's one update, made before the window.
    kestrava::UpdateState updateState{std::make_unique<kestrava::ComPort>()};
    kestrava::win::TMainForm MainForm(updateState);
    MainForm.Create(instance);
    MainForm.Show(showCommand);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      // Tab, Shift+Tab and the space bar on the focused button.
      if (IsDialogMessageW(MainForm.Handle(), &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // However the loop ended, the window's end cancels a running update and
    // waits for it before the state goes.
    return 0;
  } catch (...) {
    kestrava::win::ShowException(nullptr, std::current_exception());
    return 1;
  }
}
