// What is told about an image file: why it is refused, what a file without
// data looks like, where reading stopped, and its SHA-256. On real files.
#include <string>

#include <gtest/gtest.h>

#include "image/Sha256.h"
#include "support/TempDir.h"
#include "update/ImagePreparation.h"

namespace kestrava {
namespace {

std::string Sha256Of(const std::string& text) {
  Sha256 sha;
  sha.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return sha.HexDigest();
}

TEST(ImageReportTest, ReasonsForEveryRefusalAndTheLooksOfAFileWithoutData) {
  testing::TempDir dir;
  std::string elf(
      "\x7F"
      "ELF\x02\x01\x01",
      7);
  elf += std::string(9, '\0') + "\x02\x00\x3E\x00";
  struct Case {
    std::string name;
    std::string path;
    UpdateResult result;
    std::string reason;  // exactly
  } cases[] = {
      {"empty", dir.Write("empty.hex", ""), UpdateResult::ImageEmpty, "the file is empty"},
      {"white space only", dir.Write("blank.hex", " \r\n\t\n"), UpdateResult::ImageEmpty,
       "the file holds only white space"},
      {"NUL padding only", dir.Write("nul.hex", std::string("\n\0\0\x1A", 4)),
       UpdateResult::ImageEmpty, "the file holds only white space, NUL and Ctrl-Z characters"},
      {"Intel HEX", dir.Write("intel.hex", ":020000040000FA\r\n:00000001FF\r\n"),
       UpdateResult::ImageEmpty,
       "the file is Intel HEX (it begins with ':'), not plain hex bytes; convert it to plain hex "
       "bytes"},
      {"Intel HEX after blank lines", dir.Write("intel2.hex", "\r\n\r\n:00000001FF\r\n"),
       UpdateResult::ImageEmpty,
       "the file is Intel HEX (it begins with ':'), not plain hex bytes; convert it to plain hex "
       "bytes"},
      {"byte-order mark",
       dir.Write("bom.hex",
                 "\xEF\xBB\xBF"
                 "0001AA\n"),
       UpdateResult::ImageEmpty,
       "the file begins with a UTF-8 byte-order mark (EF BB BF), which the image format does not "
       "read; save it without the mark"},
      {"ELF", dir.Write("prog.elf", elf), UpdateResult::ImageEmpty,
       "the file is binary: an ELF program file (it begins with 7F 'ELF'), not an image of hex "
       "text"},
      {"raw binary", dir.Write("raw.bin", std::string("\x00\x20\x00\x20\x91\x01\x00\x08", 8)),
       UpdateResult::ImageEmpty,
       "the file is binary (0x00 at byte 0 is not text), for example a raw .bin; the image must "
       "be text of hex bytes"},
      {"text that is not hex", dir.Write("notes.txt", "\n  version 1.2\n"),
       UpdateResult::ImageEmpty,
       "no hex byte before the first character that cannot begin one: reading stopped at line 2, "
       "column 3 ('v'); the 11 characters after it were not read"},
      {"no name", "", UpdateResult::FileNameEmpty, "no image file was named"},
      {"missing", (dir.path() / "gone.hex").string(), UpdateResult::FileMissing,
       (dir.path() / "gone.hex").string() + ": No such file or directory"},
      {"too big", dir.Write("big.hex", std::string(2 * kImageCapacity + 2, 'A')),
       UpdateResult::ImageTooBig, "more than 262144 image bytes"},
      {"damaged", dir.Write("cut.hex", "0001 AA 0003 BB"), UpdateResult::ImageDamaged,
       "the block at byte 3 runs past the end of the image (6 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareImage image;
    const ImageReport report = InspectImage(c.path, image);
    EXPECT_EQ(report.result, c.result);
    EXPECT_EQ(report.reason, c.reason);
  }
}

TEST(ImageReportTest, AcceptedImageStillTellsWhereReadingStopped) {
  testing::TempDir dir;
  // Half a firmware: the comment line hides the second block.
  const std::string text = "0001 AA\n// block 2\n0001 BB\n";
  const std::string path = dir.Write("half.hex", text);
  FirmwareImage image;
  const ImageReport report = InspectImage(path, image);
  EXPECT_EQ(report.result, UpdateResult::None);
  EXPECT_EQ(report.reason, "");
  EXPECT_EQ(image.size, 3);
  EXPECT_EQ(report.stop,
            "reading stopped at line 2, column 1 ('/'); the 18 characters after it were not read");
  EXPECT_EQ(report.reading.sha256, Sha256Of(text));

  const std::string whole = dir.Write("whole.hex", "0001 AA\n0001 BB\n\n");
  const ImageReport good = InspectImage(whole, image);
  EXPECT_EQ(good.result, UpdateResult::None);
  EXPECT_EQ(good.stop, "");
  EXPECT_EQ(good.chain.blocks, 2);
}

TEST(ImageReportTest, StopInWordsShowsUnprintableCharactersAsBytes) {
  struct Case {
    uint8_t character;
    int64_t unread;
    std::string text;
  } cases[] = {
      {'#', 1, "reading stopped at line 4, column 2 ('#'); the 1 character after it was not read"},
      {0x00, 0,
       "reading stopped at line 4, column 2 (byte 0x00); the 0 characters after it were "
       "not read"},
      {0xEF, 7,
       "reading stopped at line 4, column 2 (byte 0xEF); the 7 characters after it were "
       "not read"},
  };
  for (const Case& c : cases) {
    ReadingStop stop;
    stop.line = 4;
    stop.column = 2;
    stop.character = c.character;
    stop.unread = c.unread;
    EXPECT_EQ(DescribeStop(stop), c.text);
  }
}

}  // namespace
}  // namespace kestrava
