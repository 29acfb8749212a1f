// What is told about an image file: why it is refused, what a file without
// data looks like, where reading stopped, and its SHA-256. On real files.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "image/Sha256.h"
#include "support/TempDir.h"
#include "update/ImageInspection.h"
#include "update/ImagePreparation.h"

namespace kestrava {
namespace {

// Checks what a report says about an image file: verdict, exact reason, where reading stopped and
// the hash of the file's text. Tables of file contents are written to a temporary folder and
// passed to InspectImage; where a file can be opened and read, most tests then repeat the load
// with OpenImage and LoadImage, which must reach the same verdict. Very large files check how far
// each of the two paths reads past the stop. The last test feeds DescribeStop directly, without a
// file.
std::string Sha256Of(const std::string& text) {
  Sha256 sha;
  sha.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return sha.HexDigest();
}

TEST(ImageReportTest, ReasonsForEveryRefusalAndTheLooksOfAFileWithoutData) {
  testing::TempDir dir;
  // The literal is split after 7F because E is a hex digit and would otherwise be read as part of
  // the escape. The length is passed along with it, so the string is exactly these 7 bytes.
  std::string elf(
      "\x7F"
      "ELF\x02\x01\x01",
      7);
  elf += std::string(9, '\0') + "\x02\x00\x3E\x00";
  // Nothing ever writes to this FIFO, so an open that waited for a writer would hang the test
  // instead of returning a refusal.
  const std::string fifo = (dir.path() / "image.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string notRegular =
      ": not a regular file (a FIFO, a pipe or a device); name the image file itself";
  // The files are written while this table is being built, before the loop starts, so each needs a
  // name of its own. Positions in the reasons count lines and columns from 1 and image bytes from
  // 0. In "0001 AA -1 +5" the first block takes bytes 0 to 2; -1 gives FF and +5 gives 05, so the
  // block at byte 3 claims FF05, or 65285, bytes with none left. In "0x00 0x03 0xAA" each "0x" is
  // a 0 byte, giving 00 00 00 03 00 AA: an empty block, then one at byte 2 that claims 3 bytes and
  // has 2.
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
      {"a FIFO", fifo, UpdateResult::FileMissing, fifo + notRegular},
      {"a device", "/dev/null", UpdateResult::FileMissing, "/dev/null" + notRegular},
      {"a folder", dir.path().string(), UpdateResult::FileMissing,
       dir.path().string() + ": Is a directory"},
      {"too big", dir.Write("big.hex", std::string(2 * kImageCapacity + 2, 'A')),
       UpdateResult::ImageTooBig, "more than 262144 image bytes"},
      // A damaged chain: where its block is in the file, what it claims, what is left.
      {"damaged", dir.Write("cut.hex", "0001 AA 0003 BB"), UpdateResult::ImageDamaged,
       "the block at line 1, column 9 (image byte 3) claims 3 payload bytes, but only 1 byte "
       "follows its length bytes"},
      {"a signed item begins the block", dir.Write("signed.hex", "0001 AA -1 +5"),
       UpdateResult::ImageDamaged,
       "the block at line 1, column 9 (image byte 3) claims 65285 payload bytes, but only 0 "
       "bytes follow its length bytes"},
      {"a lone length byte of one digit", dir.Write("lone.hex", "0 1\r\nAA 1\r\n"),
       UpdateResult::ImageDamaged,
       "the block at line 2, column 4 (image byte 3) is a lone length byte at the end of the "
       "image: a block needs two"},
      {"bytes written as 0x..", dir.Write("prefixed.hex", "0x00 0x03 0xAA"),
       UpdateResult::ImageDamaged,
       "the block at line 1, column 6 (image byte 2) claims 3 payload bytes, but only 2 bytes "
       "follow its length bytes; the file writes its bytes as \"0x00\": \"0x\" is not part of "
       "the image format (it reads as a 0 byte of its own), write \"00\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareImage image;
    const ImageReport report = InspectImage(c.path, image);
    EXPECT_EQ(report.result, c.result);
    // The whole sentence is compared, so any change to the wording, the singular and plural forms
    // included, has to be made in this table as well.
    EXPECT_EQ(report.reason, c.reason);
  }
}

// Reading stops quietly at a character that cannot begin a hex byte. When
// a later line begins with one, the blocks before the stop are only part of
// the image: refused, by the window's load and by the report alike. Text
// after the last block, and whatever follows a Ctrl-Z or NUL, are not.
TEST(ImageReportTest, ImageDataAfterWhereReadingStoppedIsRefused) {
  testing::TempDir dir;
  // A refusal is put together as the place of the later data, this text, the place and character
  // of the stop, then the text below. The table therefore spells out only the two positions that
  // differ from case to case.
  const std::string notRead = " was not read: reading stopped before it, at ";
  const std::string onlyBefore =
      ", which cannot begin a hex byte, so only the bytes before that would be sent (comments "
      "are not part of the image format)";
  // Columns count characters, a tab as one: in the indented case a tab and a space put the data at
  // column 3. The count in a stop runs to the end of the file, past any Ctrl-Z or NUL. After the
  // '#' of "# end", the Ctrl-Z case has 4 characters of comment, the Ctrl-Z, a line feed and the 7
  // of the next line, 13 in all.
  struct Case {
    std::string name;
    std::string text;
    UpdateResult result;
    std::string reason;  // exactly, for a refusal
    std::string stop;    // the warning's text, for an image that is sent
  } cases[] = {
      {"a comment line between two blocks", "0001 AA\n// block 2\n0001 BB\n",
       UpdateResult::ImageDamaged,
       "more image data at line 3, column 1" + notRead + "line 2, column 1 ('/')" + onlyBefore, ""},
      {"a comment after a block, the next one indented", "0001AA ; first\r\n\t 0001BB\r\n",
       UpdateResult::ImageDamaged,
       "more image data at line 2, column 3" + notRead + "line 1, column 8 (';')" + onlyBefore, ""},
      {"a later line begins with a signed item", "0001AA\n#\n-1 -1\n", UpdateResult::ImageDamaged,
       "more image data at line 3, column 1" + notRead + "line 2, column 1 ('#')" + onlyBefore, ""},
      {"lines that end in a lone CR", "0001AA\r# 2\r0001BB\r", UpdateResult::ImageDamaged,
       "more image data at line 3, column 1" + notRead + "line 2, column 1 ('#')" + onlyBefore, ""},
      {"a word that begins with a hex digit counts as data", "0001AA\n# end\nDone\n",
       UpdateResult::ImageDamaged,
       "more image data at line 3, column 1" + notRead + "line 2, column 1 ('#')" + onlyBefore, ""},
      {"a closing comment", "0001AA\n0001BB\n# end of image\n# built 2026\n", UpdateResult::None,
       "", "reading stopped at line 3, column 1 ('#'); the 27 characters after it were not read"},
      {"text on the stop's own line is no later line", "0001AA ; 0001BB\n", UpdateResult::None, "",
       "reading stopped at line 1, column 8 (';'); the 8 characters after it were not read"},
      {"data after a Ctrl-Z", "0001AA\n# end\x1A\n0001BB\n", UpdateResult::None, "",
       "reading stopped at line 2, column 1 ('#'); the 13 characters after it were not read"},
      {"data after a NUL", std::string("0001AA\n#\n\0\n0001BB\n", 18), UpdateResult::None, "",
       "reading stopped at line 2, column 1 ('#'); the 10 characters after it were not read"},
      {"reading stopped at the Ctrl-Z", "0001AA\x1A\n0001BB\n", UpdateResult::None, "",
       "reading stopped at line 1, column 7 (byte 0x1A); the 8 characters after it were not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("image.hex", c.text);
    FirmwareImage image;
    const ImageReport report = InspectImage(path, image);
    EXPECT_EQ(report.result, c.result);
    EXPECT_EQ(report.reason, c.reason);
    // The table leaves the stop blank for refusals, where the position is already part of the
    // reason, so it is compared only for images that are accepted.
    if (c.result == UpdateResult::None) {
      EXPECT_EQ(report.stop, c.stop);
    }
    // The hash covers the file's text, not the decoded bytes. Every case here stops early, so it
    // matches only if the rest of the file was read and hashed as well.
    EXPECT_EQ(report.reading.sha256, Sha256Of(c.text));
    // The window's load comes to the same verdict without the description.
    ImageFile file;
    ASSERT_EQ(OpenImage(file, path), UpdateResult::None);
    EXPECT_EQ(LoadImage(file, image), c.result);
    // Reading stopped early in each of these cases, yet this path records no stop: the position is
    // worked out for the report alone.
    EXPECT_FALSE(file.Reading().stop.has_value());
  }
}

// 4 GiB sparse files (NULs after their first bytes, on no disk): the
// window reads one chunk, the report at most kLookPastStop past the stop and
// says "at least"; a file that goes on past that bound with neither data nor
// an end-of-file mark is refused: what lies beyond was not looked at.
TEST(ImageReportTest, TheLookPastTheStopIsBounded) {
  testing::TempDir dir;
  const int64_t bound = ImageReading::kLookPastStop + 64 * 1024;  // a read chunk more at most
  struct Case {
    const char* name;
    std::string head;  // then NULs up to 4 GiB: an end-of-file mark
    UpdateResult result;
    std::string stop;  // how the report's stop begins
  } const cases[] = {
      {"a block and a closing comment", "0001AA\n#", UpdateResult::None,
       "reading stopped at line 2, column 1 ('#'); at least the "},
      {"a letter first: no data at all", "z", UpdateResult::ImageEmpty,
       "reading stopped at line 1, column 1 ('z'); at least the "},
  };
  FirmwareImage image;
  // One ImageFile and one image serve all the cases, so each open and load must also work on
  // objects that were used before.
  ImageFile file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sparse = dir.Write("sparse.hex", c.head);
    // Growing the file this way leaves a gap that reads as NULs. The int64_t matters: 4 shifted
    // left by 30 does not fit a 32-bit int.
    ASSERT_EQ(truncate(sparse.c_str(), int64_t{4} << 30), 0);
    const ImageReport report = InspectImage(sparse, image);
    EXPECT_EQ(report.result, c.result);
    EXPECT_TRUE(report.reading.stop && report.reading.stop->unreadIsAtLeast);
    // The stop lies inside the head, so the head's length plus the bound is an upper limit on what
    // may be read, wherever the read chunks happen to end.
    EXPECT_LE(report.reading.fileBytes, static_cast<int64_t>(c.head.size()) + bound);
    EXPECT_FALSE(report.reading.readToEnd);
    EXPECT_EQ(report.reading.sha256, "") << "a hash of part of the file is no file hash";
    // Only the beginning is compared, because the count that follows depends on how far the report
    // read.
    EXPECT_TRUE(report.stop.starts_with(c.stop)) << report.stop;
    ASSERT_EQ(OpenImage(file, sparse), UpdateResult::None);
    EXPECT_EQ(LoadImage(file, image), c.result);
    // The NULs begin right after the head, so the first 64 KiB chunk already holds the end-of-file
    // mark that settles the verdict.
    EXPECT_LE(file.Reading().fileBytes, 64 * 1024) << "the window reads on only until it knows";
  }

  ImageReport report;
  std::string endless = "0001AA\n# notes: ";
  // The filler has no line break, Ctrl-Z or NUL, so nothing in it can settle whether more data
  // follows. The extra character makes sure the file outlasts the bound and the look ends there,
  // not at the end of the file.
  endless.resize(endless.size() + static_cast<std::size_t>(bound) + 1, 'x');
  const std::string long_ = dir.Write("endless.hex", endless);
  report = InspectImage(long_, image);
  EXPECT_EQ(report.result, UpdateResult::ImageDamaged);
  EXPECT_EQ(report.reason,
            "reading stopped at line 2, column 1 ('#') and the file goes on for more than 4 MiB "
            "after it with no Ctrl-Z or NUL: whether more image data follows was not looked for");
  // The 7 is the offset of the '#', after the six digits and the line feed of the first line; the
  // bound counts from there.
  EXPECT_LE(report.reading.fileBytes, 7 + bound);
  ASSERT_EQ(OpenImage(file, long_), UpdateResult::None);
  // The window has to refuse this file too, although it gives no reason, so the bound on looking
  // further holds for both paths.
  EXPECT_EQ(LoadImage(file, image), UpdateResult::ImageDamaged);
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
    // Only the four fields that the sentence uses are filled in. The expected texts have no "at
    // least", so a new stop must start out with an exact count.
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
