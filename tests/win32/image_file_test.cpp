// The image file on Windows: only a file on a disk is opened for loading.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "OpenHandles.h"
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

TEST(ImageFileWin32, FileBeingWrittenElsewhereWaitsUntilTheWriterIsDone) {
  testing::TempDir dir;
  const std::string path = dir.Write("busy.hex", "0001AB");
  // A program that keeps the file open for writing, letting others read: the
  // loader shares reading only, so it is kept out rather than load half a file.
  const HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  ImageFile file;
  EXPECT_EQ(file.Open(path), ImageOpenResult::CannotOpen);
  EXPECT_EQ(file.LastSystemError(), ERROR_SHARING_VIOLATION);
  CloseHandle(writer);
  ASSERT_EQ(file.Open(path), ImageOpenResult::Opened);
  FirmwareImage image;
  EXPECT_EQ(file.LoadInto(image), ImageLoadResult::Loaded);
  EXPECT_EQ(image.size, 3);
  EXPECT_FALSE(file.IsOpen());
}

}  // namespace
}  // namespace kestrava
