// The image file on Windows: only a file on a disk is opened for loading.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "OpenHandles.h"
#include "base/Utf16.h"
#include "image/ImageFile.h"
#include "support/TempDir.h"

namespace kestrava {
namespace {

using testing::OpenHandles;

TEST(ImageFileWin32, OpensOnlyFilesOnADiskAndNeverWaits) {
  testing::TempDir dir;
  // A pipe with a listening end: connecting to it would succeed.
  const std::string pipeName =
      "\\\\.\\pipe\\kestrava-image-" + std::to_string(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1,
                                       1024, 1024, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  struct Case {
    std::string path;
    ImageOpenResult expected;
  } cases[] = {
      {"", ImageOpenResult::NameEmpty},
      {(dir.path() / "missing.hex").string(), ImageOpenResult::CannotOpen},
      {dir.path().string(), ImageOpenResult::CannotOpen},
      {"NUL", ImageOpenResult::CannotOpen},
      {pipeName, ImageOpenResult::CannotOpen},
      {std::string("good.hex\0x", 10), ImageOpenResult::CannotOpen},
      {dir.Write("good.hex", "00 01 AA"), ImageOpenResult::Opened},
  };
  const DWORD handlesBefore = OpenHandles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ImageFile file;
    EXPECT_EQ(file.Open(c.path), c.expected);
    EXPECT_EQ(file.IsOpen(), c.expected == ImageOpenResult::Opened);
    if (c.expected == ImageOpenResult::CannotOpen) {
      EXPECT_NE(file.LastSystemError(), 0);
    }
  }
  EXPECT_EQ(OpenHandles(), handlesBefore);
  CloseHandle(pipe);
}

// Another program holds the image open (an editor, a build tool that writes
// or renames it): the loader still opens it, and reads what is in it now.
// Only a program that shares nothing at all keeps it out.
TEST(ImageFileWin32, FileHeldOpenByAnotherProgramIsRead) {
  testing::TempDir dir;
  const std::string path = dir.Write("busy.hex", "0001AB");
  const std::wstring wide = WideFromUtf8(path);
  struct Case {
    const char* holder;
    DWORD access;
    DWORD share;
    bool opens;
  } const cases[] = {
      {"writer sharing reading", GENERIC_WRITE, FILE_SHARE_READ, true},
      {"writer sharing reading and writing", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
       true},
      {"reader and writer", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
       true},
      {"renamer sharing reading", DELETE, FILE_SHARE_READ, true},
      {"writer sharing nothing", GENERIC_WRITE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    const HANDLE holder =
        CreateFileW(wide.c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
    ImageFile file;
    if (c.opens) {
      ASSERT_EQ(file.Open(path), ImageOpenResult::Opened) << file.LastSystemError();
      FirmwareImage image;
      EXPECT_EQ(file.LoadInto(image), ImageLoadResult::Loaded);
      EXPECT_EQ(image.size, 3);
    } else {
      EXPECT_EQ(file.Open(path), ImageOpenResult::CannotOpen);
      EXPECT_EQ(file.LastSystemError(), ERROR_SHARING_VIOLATION);
    }
    CloseHandle(holder);
  }
}

}  // namespace
}  // namespace kestrava
