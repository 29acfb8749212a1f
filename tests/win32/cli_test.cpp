// kestrava-cli on Windows: the port trouble in Windows' terms, the port list
// from the registry, the progress line's terminal check, and the program
// itself as a process.
#include <windows.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PortsClassDevice.h"
#include "SerialCommKey.h"
#include "base/Utf16.h"
#include "cli/Commands.h"
#include "cli/Output.h"
#include "cli/ProgressTerminal.h"
#include "image/ImageFile.h"
#include "kestrava/Version.h"
#include "serial/PortDiagnosis.h"

namespace kestrava {
namespace {

// A build path as Windows sees it: under wine the Linux root is drive Z:.
std::string WindowsPath(std::string path) {
  // A rooted Linux path gets the drive in front, so "/build/x" becomes "Z:/build/x". A path that
  // already begins with a drive letter passes unchanged, so the same macros serve a native Windows
  // build.
  if (path.starts_with("/")) path = "Z:" + path;
  return path;
}

TEST(PortDiagnosisWin32, ReasonAndFixFollowTheSystemError) {
  // The reason is compared whole, the hint by a fragment, so the wording around the fragment may
  // change without breaking the table.
  struct Case {
    int error;
    std::string reason;
    std::string hint;  // a part of it; "" for none
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, "COM3: no such port", "kestrava-cli ports"},
      {ERROR_PATH_NOT_FOUND, "COM3: no such port", "kestrava-cli ports"},
      {ERROR_ACCESS_DENIED, "COM3: busy, held by another program (Windows does not tell which)",
       "close the program"},
      {ERROR_SHARING_VIOLATION, "COM3: busy, held by another program (Windows does not tell which)",
       "close"},
      {ERROR_NOT_READY, "COM3: no device behind it (unplugged?)", "plug the device in"},
      {ERROR_GEN_FAILURE, "COM3: no device behind it (unplugged?)", "plug"},
      {ERROR_INVALID_FUNCTION, "COM3: not a serial port", "kestrava-cli ports"},
      {0, "COM3: could not be opened", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const PortDiagnosis d = DiagnosePort("COM3", c.error);
    EXPECT_EQ(d.reason, c.reason);
    // An empty hint needs its own comparison: find("") succeeds in every string, so the other
    // branch would let any hint pass.
    if (c.hint.empty()) {
      EXPECT_EQ(d.hint, "");
    } else {
      EXPECT_NE(d.hint.find(c.hint), std::string::npos) << d.hint;
    }
    // "dialout" is the group that owns serial ports on many Linux systems; advice to join it would
    // be useless here.
    EXPECT_EQ(d.hint.find("dialout"), std::string::npos) << "a Linux fix on Windows";
  }
  // An empty name still has to give a readable sentence, so a placeholder stands where the port's
  // name would be.
  EXPECT_EQ(DiagnosePort("", ERROR_FILE_NOT_FOUND).reason, "(no port name): no such port");
  EXPECT_TRUE(PortHolders("\\\\.\\COM3").empty());
}

TEST(PortDiagnosisWin32, RealPortPathTellsTwoNamesOfOnePort) {
  EXPECT_EQ(RealPortPath("COM3"), "\\\\.\\COM3");
  EXPECT_EQ(RealPortPath("com3"), RealPortPath("COM3"));
  // A name that already has the prefix must not get a second one, and its case is levelled as for
  // the bare name.
  EXPECT_EQ(RealPortPath("\\\\.\\com3"), RealPortPath("COM3"));
  EXPECT_NE(RealPortPath("COM3"), RealPortPath("COM13"));
}

TEST(PortDiagnosisWin32, OtherErrorsInTheSystemsWords) {
  // ERROR_CRC is 23 and has no row in the table above, so it takes the path that asks the system
  // for its text.
  const PortDiagnosis d = DiagnosePort("COM3", ERROR_CRC);
  EXPECT_TRUE(d.reason.starts_with("COM3: ")) << d.reason;
  EXPECT_TRUE(d.reason.ends_with(" (error 23)")) << d.reason;
  // The frame without any system text, "COM3:  (error 23)", is 17 characters long, so a longer
  // reason proves that words were put between the name and the number.
  EXPECT_GT(d.reason.size(), std::string("COM3:  (error 23)").size()) << "no words at all";
  // Windows ends its message texts with a line break; left in, it would split the reason over two
  // lines and push "(error 23)" onto the second.
  EXPECT_EQ(d.reason.find('\r'), std::string::npos);
  EXPECT_EQ(d.reason.find('\n'), std::string::npos);
  EXPECT_EQ(SystemErrorText(ERROR_FILE_NOT_FOUND).find(".\r\n"), std::string::npos);
}

// Runs PrepareProgressTerminal with standard error going to `h`.
bool ProgressOn(HANDLE h) {
  // The standard error handle belongs to the whole process, so it is put back before returning;
  // otherwise later output of the test program would go to a handle the caller is about to close.
  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, h);
  const bool on = cli::PrepareProgressTerminal();
  SetStdHandle(STD_ERROR_HANDLE, saved);
  return on;
}

TEST(ProgressTerminalWin32, NoProgressLineIntoPipesFilesOrNul) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  EXPECT_FALSE(ProgressOn(writeEnd));
  CloseHandle(readEnd);
  CloseHandle(writeEnd);
  // NUL is a character device: the C library's isatty would say yes.
  const HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ProgressOn(nul));
  CloseHandle(nul);
  // GetStdHandle gives null in a process that has no standard error at all, which must count as
  // "no terminal" too.
  EXPECT_FALSE(ProgressOn(nullptr));
}

// Each port as the device manager names it where SetupAPI has a name for it
// (without the "(COM12)" the port column shows), else by its device.
TEST(PortsCommandWin32, ListsTheRegistrysPortsWithTheirFriendlyNames) {
  // Declared before the device, so it is destroyed after it. Its constructor puts the machine's
  // own entries aside and its destructor writes them back, also when an ASSERT leaves the test
  // early.
  testing::SerialCommKey key;
  ASSERT_TRUE(key.Clear());
  // COM1 gets a registry entry but no device of the Ports class, so its description has to fall
  // back to the device path. COM12 gets both.
  ASSERT_TRUE(testing::SerialCommKey::SetText("\\Device\\Serial0", "COM1"));
  ASSERT_TRUE(testing::SerialCommKey::SetText("\\Device\\VCP0", "COM12"));
  const testing::PortsClassDevice usb(L"COM12", L"USB Serial Device (COM12)");
  ASSERT_EQ(usb.error(), "");

  std::ostringstream out;
  std::ostringstream err;
  {
    // The inner scope ends the Output before the string is read, so anything it might still write
    // on destruction is included.
    cli::Output output(out, err, {});
    EXPECT_EQ(cli::RunPorts(output), kExitOk);
  }
  // The port column is as wide as the longest name plus two spaces: "COM12" and 2 spaces, "COM1"
  // and 3, both 7 characters.
  EXPECT_EQ(out.str(), "COM1   \\Device\\Serial0\nCOM12  USB Serial Device\n");

  std::ostringstream json;
  {
    cli::OutputOptions options;
    options.json = true;
    cli::Output output(json, err, options);
    EXPECT_EQ(cli::RunPorts(output), kExitOk);
  }
  // The fragment also fixes the form of the JSON: description directly after path, with no spaces
  // between.
  EXPECT_NE(json.str().find(R"("path":"COM12","description":"USB Serial Device")"),
            std::string::npos)
      << json.str();
  EXPECT_NE(json.str().find(R"("count":2)"), std::string::npos) << json.str();
  // Both runs share this stream, so the check covers the text and the JSON form together.
  EXPECT_EQ(err.str(), "");
}

// --- The program ---------------------------------------------------------------

struct CliRun {
  // Stays at this value when the process could not be started, so a test's check of the exit code
  // fails as well.
  DWORD exitCode = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

// Reads until ReadFile fails or gives 0 bytes. A pipe ends the first way, once its last write
// handle is closed; a file ends the second way, which is why the record files can be read with it
// too.
std::string ReadAll(HANDLE h) {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  return text;
}

// Starts the program with both outputs going to pipes, collects them until the program closes its
// ends, then fetches the exit code. Trouble in the harness itself is reported with ADD_FAILURE,
// and the caller still gets a CliRun.
CliRun RunCli(const std::vector<std::string>& args) {
  CliRun run;
  std::string command = "\"" + WindowsPath(KESTRAVA_CLI_PATH) + "\"";
  // Each argument is quoted, so a path with a space, such as the "Prüfung 1234" folders below,
  // arrives as one argument.
  for (const std::string& a : args) command += " \"" + a + "\"";

  // TRUE makes the pipe handles inheritable; without it the child could not use the write ends it
  // is given.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
      !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe: " << GetLastError();
    return run;
  }
  // The read ends stay with this process. A child holding a copy of them would keep its own pipes
  // open after this side had closed.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag the three handles below are ignored.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  // UTF-8 arguments, handed over as UTF-16 as a shell would.
  std::wstring wide = WideFromUtf8(command);
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer and
  // not a constant. The TRUE lets the child inherit the write ends.
  const BOOL started = CreateProcessW(nullptr, wide.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // This process has to drop its copies of the write ends before reading: while one is open the
  // pipe does not end, and ReadAll would wait for ever after the child had exited.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!started) {
    ADD_FAILURE() << "CreateProcess " << command << ": " << GetLastError();
    CloseHandle(outRead);
    CloseHandle(errRead);
    return run;
  }
  // Both pipes are drained at once. Read one after the other, a child that filled the second
  // pipe's buffer would block on it while this side waited on the first. The thread touches
  // run.err alone, and join comes before anyone else reads it.
  std::thread errReader([&] { run.err = ReadAll(errRead); });
  run.out = ReadAll(outRead);
  errReader.join();
  // Hang guard only.
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 99);
    ADD_FAILURE() << command << " did not end";
  }
  // Asked after the wait, because a process that is still running yields STILL_ACTIVE (259) in
  // place of its exit code.
  GetExitCodeProcess(pi.hProcess, &run.exitCode);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(outRead);
  CloseHandle(errRead);
  return run;
}

// The help speaks of Windows: its port names, and its ways of stopping a
// program (there are no signals to speak of).
TEST(CliProgramWin32, HelpSpeaksOfComPortsAndCtrlC) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"update", "--help"},
        std::vector<std::string>{"info", "--help"}}) {
    SCOPED_TRACE(args[0]);
    const CliRun help = RunCli(args);
    EXPECT_EQ(help.exitCode, 0u);
    EXPECT_NE(help.out.find("COM3"), std::string::npos) << help.out;
    for (const char* unsaid : {"/dev/", "SIGTERM", "SIGHUP"}) {
      EXPECT_EQ(help.out.find(unsaid), std::string::npos) << unsaid << " in " << help.out;
    }
  }
  const CliRun help = RunCli({"--help"});
  EXPECT_NE(help.out.find("kestrava-cli update -p COM3 firmware.hex"), std::string::npos);
  EXPECT_NE(help.out.find("stopped by Ctrl-C (130), or by Ctrl-Break"), std::string::npos)
      << help.out;
}

TEST(CliProgramWin32, VersionAndCheckAnswerWithWindowsLineEnds) {
  const CliRun version = RunCli({"--version"});
  EXPECT_EQ(version.exitCode, 0u);
  // The whole output is compared, so the "\r\n" shows that the program writes its line ends as
  // Windows text, and that nothing follows the version.
  EXPECT_EQ(version.out, "kestrava-cli " KESTRAVA_VERSION "\r\n");

  const std::string examples = WindowsPath(KESTRAVA_EXAMPLES_DIR);
  const CliRun tiny = RunCli({"check", examples + "/tiny.hex"});
  EXPECT_EQ(tiny.exitCode, 0u) << tiny.err;
  // tiny.hex holds 00 03 AA BB CC: two length bytes saying 3, then three data bytes, so one block
  // of 2 + 3 = 5 bytes. The two hashes differ because the first is over the file's text and the
  // second over the decoded bytes.
  EXPECT_EQ(tiny.out,
            "Image OK: 5 bytes, 1 block(s), smallest 5 bytes, largest 5 bytes (length bytes "
            "included)\r\nFile SHA-256: "
            "9199cbabc9ab508f3a15eae537f36a8975a98eebcd9ef921ce0b7fcefbc6e7a8; SHA-256 of the "
            "bytes sent: cd5360e2f879f8ac5c2bc5c7b17d52630fff8a738568883e8288abeada5bd5b7\r\n");
  EXPECT_EQ(tiny.err, "");

  const CliRun damaged = RunCli({"check", examples + "/damaged.hex"});
  EXPECT_EQ(damaged.exitCode, 2u);
  EXPECT_TRUE(damaged.out.starts_with("Firmware file is damaged!\r\n")) << damaged.out;

  const CliRun missing = RunCli({"check", examples + "/no-such.hex"});
  EXPECT_EQ(missing.exitCode, 2u);
  EXPECT_NE(missing.out.find("Reason: " + examples + "/no-such.hex: "), std::string::npos)
      << missing.out;
  // Error 2 is ERROR_FILE_NOT_FOUND.
  EXPECT_NE(missing.out.find("(error 2)"), std::string::npos) << missing.out;
}

// Names outside the ANSI code page reach the program and the file (wmain,
// CreateFileW): a missing one is "not found", not an invalid name.
TEST(CliProgramWin32, UnicodePathOpens) {
  wchar_t temp[MAX_PATH] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  // The process id keeps test runs that share the temporary folder apart; CreateDirectoryW would
  // fail on a folder that already exists.
  const std::wstring folder =
      std::wstring(temp) + L"Pr\u00fcfung " + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
  const std::wstring file = folder + L"\\fw \u20ac.hex";
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string tiny = "00 03 AA BB CC\r\n";  // as examples/tiny.hex
  DWORD written = 0;
  WriteFile(h, tiny.data(), static_cast<DWORD>(tiny.size()), &written, nullptr);
  // The file was opened with no sharing, so it must be closed before ImageFile or the program can
  // open it.
  CloseHandle(h);

  const std::string path = Utf8FromWide(file);
  ImageFile direct;
  // Opened in this process first: if this passes and the run below fails, the name was lost on the
  // way through the command line and not in ImageFile.
  EXPECT_EQ(direct.Open(path), ImageOpenResult::Opened) << direct.LastSystemError();
  direct.Close();
  const CliRun check = RunCli({"check", path});
  EXPECT_EQ(check.exitCode, 0u) << check.out << check.err;
  EXPECT_TRUE(check.out.starts_with("Image OK: 5 bytes")) << check.out;
  const CliRun missing = RunCli({"check", path + ".not"});
  EXPECT_EQ(missing.exitCode, 2u);
  EXPECT_NE(missing.out.find("(error 2)"), std::string::npos) << missing.out;  // not found
  // The file goes first, since RemoveDirectoryW removes empty folders only.
  DeleteFileW(file.c_str());
  RemoveDirectoryW(folder.c_str());
}

// A name outside the ANSI code page is the user's name everywhere it goes:
// in the text lines, in the JSON "reason", as the --record file's own name
// and in the record's "image".
TEST(CliProgramWin32, UnicodeNamesStayTheUsersNames) {
  wchar_t temp[MAX_PATH] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  // Windows-1252 has the ü and the € but not the Cyrillic letter, so a detour through that code
  // page would lose part of the name.
  const std::wstring folder =
      std::wstring(temp) + L"Pr\u00fcfung \u0416 " + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
  const std::wstring image = folder + L"\\fw \u20ac.hex";
  const HANDLE h = CreateFileW(image.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string tiny = "00 03 AA BB CC\r\n";
  DWORD written = 0;
  WriteFile(h, tiny.data(), static_cast<DWORD>(tiny.size()), &written, nullptr);
  CloseHandle(h);
  const std::wstring record = folder + L"\\protokoll \u00e4.jsonl";
  // A plain name too: the image's name in the record on its own.
  const std::wstring plainRecord =
      std::wstring(temp) + L"record-" + std::to_wstring(GetCurrentProcessId()) + L".jsonl";
  const std::string imagePath = Utf8FromWide(image);
  const std::string missing = imagePath + ".not";

  struct Case {
    // With a missing image, update ends with 2 although COM199 does not exist either: the image is
    // judged before the port. With a good image the port decides, hence the 3 in the last two
    // rows, which also leave the records read below.
    std::vector<std::string> args;
    DWORD exitCode;
    std::string text;    // a line of the output, whole; "" for none
    std::string reason;  // the start of the JSON result's "reason"; "" for none
  } const cases[] = {
      {{"check", missing}, 2, "Reason: " + missing + ": ", ""},
      {{"--json", "check", missing}, 2, "", missing + ": "},
      {{"update", "--port", "COM199", missing}, 2, "Reason: " + missing + ": ", ""},
      {{"--json", "update", "--port", "COM199", missing}, 2, "", missing + ": "},
      {{"update", "--port", "COM199", "--record", Utf8FromWide(record), imagePath}, 3, "", ""},
      {{"update", "--port", "COM199", "--record", Utf8FromWide(plainRecord), imagePath}, 3, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const CliRun run = RunCli(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    if (!c.text.empty()) {
      // The leading "\n" demands that the reason starts a line of its own, after at least one
      // other line.
      EXPECT_NE(run.out.find("\n" + c.text), std::string::npos) << run.out;
      // A "\x" would mean that bytes of the name were printed as escapes and not as letters.
      EXPECT_EQ(run.out.find("\\x"), std::string::npos) << run.out;
    }
    if (!c.reason.empty()) {
      // The result is the last object printed. Searching back for '{' finds its start as long as
      // the result has no object nested in it.
      const std::string last = run.out.substr(run.out.rfind('{'));
      const auto result = nlohmann::json::parse(last);
      // A missing "reason" reads as "", which fails the check, as c.reason is not empty here.
      EXPECT_TRUE(result.value("reason", "").starts_with(c.reason)) << last;
    }
  }

  // Each record under its own name, the image's name in it as given.
  for (const std::wstring& name : {record, plainRecord}) {
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "no file of that name: " << GetLastError();
    const std::string line = ReadAll(file);
    CloseHandle(file);
    DeleteFileW(name.c_str());
    ASSERT_FALSE(line.empty());
    // parse rejects text after the first value, so this also proves that the file holds a single
    // record.
    EXPECT_EQ(nlohmann::json::parse(line).value("image", ""), imagePath) << line;
  }

  DeleteFileW(image.c_str());
  // Removal succeeds on an empty folder only, so a record written under a garbled name beside the
  // right one would show up here.
  EXPECT_TRUE(RemoveDirectoryW(folder.c_str())) << "a file of another name was left";
}

TEST(CliProgramWin32, PortThatDoesNotExistIsExitCode3WithTheReason) {
  const std::string examples = WindowsPath(KESTRAVA_EXAMPLES_DIR);
  // update gets a valid image, so that the port is what it fails on; info needs none.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update", "--port", "COM199", examples + "/tiny.hex"},
        std::vector<std::string>{"info", "--port", "COM199"}}) {
    SCOPED_TRACE(args[0]);
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.exitCode, 3u);
    // The "\r\n" directly after the reason shows that no error number or system text is appended
    // to it.
    EXPECT_NE(run.out.find("Reason: COM199: no such port\r\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Fix: check the name and the cable"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace kestrava
