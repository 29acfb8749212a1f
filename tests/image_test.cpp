// The image file format, the file handling around it and the block chain.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/BlockChain.h"
#include "image/HexLoader.h"
#include "image/ImageFile.h"
#include "image/Sha256.h"
#ifndef _WIN32
#include "support/PtyPair.h"
#endif

namespace kestrava {
namespace {

using Bytes = std::vector<uint8_t>;

// The image's buffer has a fixed capacity, and only the first size bytes belong to the image.
// Copying just those lets a test compare with a plain list and ignore what an earlier load left
// behind them.
Bytes Loaded(const FirmwareImage& image) {
  return Bytes(image.data.begin(), image.data.begin() + image.size);
}

// Loads `text` fed in chunks of `chunk` bytes (0: all at once); `stoppedAt`
// gets the loader's StoppedAt().
Bytes Load(const std::string& text, std::size_t chunk = 0, int64_t* stoppedAt = nullptr) {
  FirmwareImage image;
  HexLoader loader(image);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // For an empty text the step is 0, but the loop's condition fails at once, so it cannot spin.
  const std::size_t step = chunk == 0 ? text.size() : chunk;
  bool going = true;
  for (std::size_t at = 0; going && at < text.size(); at += step) {
    // Feed returns false once loading has ended early, and nothing more may be fed after that. The
    // min shortens the last chunk to what is left of the text.
    going = loader.Feed(bytes + at, std::min(step, text.size() - at));
  }
  // Finish settles an item still open at the end of the text: in "ABC" the lone C becomes 0C only
  // because no second digit can follow. It is skipped when Feed has already ended the load.
  if (going) loader.Finish();
  if (stoppedAt) *stoppedAt = loader.StoppedAt();
  return Loaded(image);
}

// One text with the bytes it must give and the zero-based offset of the character that ended
// loading: in "12 34 zz 56" that is 6, the first z.
struct LoadCase {
  std::string name;
  std::string text;
  Bytes bytes;
  int64_t stoppedAt;  // -1: read to the end
};

// Built once and shared by the two tests below, so that the whole text and the chunked feeds are
// held to the same results. An item has at most two characters, and a sign uses up one of them:
// "-AB" is -A, or 256 - 10 = F6, and then B alone, 0B. "0x" is an item of value 0, so "0x12" gives
// 00 12. A sign that no digit follows is itself the place where loading stopped, as in "12 +",
// offset 3.
const std::vector<LoadCase>& LoadCases() {
  static const std::vector<LoadCase> cases = {
      {"empty", "", {}, -1},
      {"white space only", " \t\r\n\v\f ", {}, -1},
      {"first character not an item", "zz 12", {}, 0},
      {"Intel HEX", ":100000000C9434000C943E000C943E000C943E0082\r\n", {}, 0},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "12 34",
       {},
       0},
      {"odd digit count", "ABC", {0xAB, 0x0C}, -1},
      {"stops at a bad item", "12 34 zz 56", {0x12, 0x34}, 6},
      {"one block", "0003AABBCC", {0x00, 0x03, 0xAA, 0xBB, 0xCC}, -1},
      {"empty payload block", "0001AA 0000", {0x00, 0x01, 0xAA, 0x00, 0x00}, -1},
      {"both cases", "ff FF fF", {0xFF, 0xFF, 0xFF}, -1},
      {"plus sign", "+F", {0x0F}, -1},
      {"minus sign", "-F", {0xF1}, -1},
      {"minus one", "-1", {0xFF}, -1},
      {"sign takes one of two characters", "-AB", {0xF6, 0x0B}, -1},
      {"run together", "0A1B", {0x0A, 0x1B}, -1},
      {"spaced", "0A 1B", {0x0A, 0x1B}, -1},
      {"one per line", "0A\r\n1B\r\n", {0x0A, 0x1B}, -1},
      {"single digits", "A B", {0x0A, 0x0B}, -1},
      {"0x prefix is an item", "0x12", {0x00, 0x12}, -1},
      {"upper 0X", "0X", {0x00}, -1},
      {"0x then no digit", "0xg", {0x00}, 2},
      {"x after other digit", "1x", {0x01}, 1},
      {"x after two digits", "00x", {0x00}, 2},
      {"Ctrl-Z ends loading",
       "12\x1A"
       "34",
       {0x12},
       2},
      {"NUL is not white space",
       std::string("12\0"
                   "34",
                   5),
       {0x12},
       2},
      {"high byte is not white space",
       "12\x80"
       "34",
       {0x12},
       2},
      {"lone sign at the end", "12 +", {0x12}, 3},
      {"sign then space", "+ 5", {}, 0},
      {"two signs", "+-1", {}, 0},
      {"sign then x", "-x", {}, 0},
      {"digit then sign", "1-2", {0x01, 0xFE}, -1},
  };
  return cases;
}

TEST(HexLoader, ItemGrammar) {
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.name);
    // Neither an offset nor the -1 for a full read, so a result that was never written cannot
    // pass.
    int64_t stoppedAt = -2;
    EXPECT_EQ(Load(c.text, 0, &stoppedAt), c.bytes);
    EXPECT_EQ(stoppedAt, c.stoppedAt);
  }
}

TEST(HexLoader, ChunkBoundariesDoNotMatter) {
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.name);
    // With chunks this small, items are cut between sign and digit, between two digits and between
    // the 0 and the x, so the loader has to carry a half-read item from one Feed to the next.
    for (std::size_t chunk : {1, 2, 3}) {
      int64_t stoppedAt = -2;
      EXPECT_EQ(Load(c.text, chunk, &stoppedAt), c.bytes);
      EXPECT_EQ(stoppedAt, c.stoppedAt);
    }
  }
}

TEST(HexLoader, FillsTheBufferExactlyAndNoFurther) {
  std::string full;
  // Two digits an item and no spaces: the buffer is full exactly at the last digit, and whatever
  // the tail adds comes after that.
  for (int i = 0; i < kImageCapacity; ++i) full += "5A";
  struct Case {
    std::string name;
    std::string tail;
    bool overflow;
  } cases[] = {
      {"exactly full", "", false},
      {"full then trailing space and junk", "  zz", false},
      {"one item more", " 01", true},
      {"one digit more", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareImage image;
    HexLoader loader(image);
    const std::string text = full + c.tail;
    // Finish is needed for the single digit in the tail, which is a whole item only once the text
    // is known to have ended.
    if (loader.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size())) loader.Finish();
    // Junk after a full buffer ends the load without an overflow, because it is not an item; only
    // a further item counts.
    EXPECT_EQ(loader.Overflowed(), c.overflow);
    EXPECT_EQ(image.size, kImageCapacity);
    // The last byte must still be 5A: an item too many may neither replace it nor raise the size.
    EXPECT_EQ(image.data.back(), 0x5A);
  }
}

// A second loader on the same image must begin again at byte 0. If it went on from the old size,
// the result would be 01 02 03 AA instead of AA.
TEST(HexLoader, ReloadStartsFromPositionZero) {
  FirmwareImage image;
  {
    HexLoader loader(image);
    const std::string text = "01 02 03";
    loader.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    loader.Finish();
  }
  HexLoader loader(image);
  const std::string text = "AA";
  loader.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  loader.Finish();
  EXPECT_EQ(Loaded(image), (Bytes{0xAA}));
}

class ImageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // processes out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrava-image-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode keeps every CR, LF, NUL and Ctrl-Z as given, which the offsets and hashes in these
  // tests depend on. The stream is a temporary, closed at the end of its statement, so the text is
  // on file before the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::filesystem::path dir_;
};

// FIFOs, terminals and file modes are POSIX: tests/win32/image_file_test.cpp
// has the Windows counterparts.
#ifndef _WIN32
TEST_F(ImageFileTest, OpensOnlyRegularFilesAndNeverBlocks) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing::PtyPair pty;
  struct Case {
    std::string path;
    ImageOpenResult expected;
  } cases[] = {
      {"", ImageOpenResult::NameEmpty},
      {(dir_ / "missing.hex").string(), ImageOpenResult::CannotOpen},
      {dir_.string(), ImageOpenResult::CannotOpen},
      {fifo, ImageOpenResult::CannotOpen},  // no writer: must not wait for one
      {"/dev/zero", ImageOpenResult::CannotOpen},
      {"/dev/null", ImageOpenResult::CannotOpen},
      {pty.path(), ImageOpenResult::CannotOpen},
      {Write("good.hex", "00 01 AA"), ImageOpenResult::Opened},
  };
  // Counted after the terminal pair has been opened and the table's file written, so a difference
  // at the end can only come from the opens in the loop. Each ImageFile ends with its round and
  // must give up its descriptor by then.
  const int fdsBefore = testing::CountOpenFds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ImageFile file;
    EXPECT_EQ(file.Open(c.path), c.expected);
    EXPECT_EQ(file.IsOpen(), c.expected == ImageOpenResult::Opened);
  }
  EXPECT_EQ(testing::CountOpenFds(), fdsBefore);
}

TEST_F(ImageFileTest, UnreadableFileCannotBeOpened) {
  // File modes do not hold root back, so the open would succeed there and the test would fail for
  // no reason.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = Write("secret.hex", "00 00");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  ImageFile file;
  EXPECT_EQ(file.Open(path), ImageOpenResult::CannotOpen);
}
#endif

TEST_F(ImageFileTest, LoadsAcrossReadChunksAndClosesTheFile) {
  // Items straddle the 64 KiB read chunks: odd spacing shifts them around.
  std::string text;
  Bytes expected;
  for (int i = 0; i < 100000; ++i) {
    // The multiplier is odd, so the low byte takes all 256 values before it repeats, and a lost or
    // doubled item shows up as a mismatch.
    const uint8_t b = static_cast<uint8_t>(i * 7);
    char item[4];
    snprintf(item, sizeof item, "%02X", b);
    text += item;
    // Three items take 9 characters: six digits, a space and a CR LF. The chunk boundary at 262144
    // is 29127 such groups and 1 character in, so it falls between the two digits of an item.
    text += (i % 3 == 0) ? " " : (i % 3 == 1 ? "\r\n" : "");
    expected.push_back(b);
  }
  ImageFile file;
  ASSERT_EQ(file.Open(Write("big.hex", text)), ImageOpenResult::Opened);
  FirmwareImage image;
  EXPECT_EQ(file.LoadInto(image), ImageLoadResult::Loaded);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(Loaded(image), expected);
}

TEST_F(ImageFileTest, TooManyItemsIsReported) {
  std::string text;
  // The <= makes one item more than the buffer holds, the smallest count that must be refused.
  for (int i = 0; i <= kImageCapacity; ++i) text += "00 ";
  ImageFile file;
  ASSERT_EQ(file.Open(Write("huge.hex", text)), ImageOpenResult::Opened);
  FirmwareImage image;
  EXPECT_EQ(file.LoadInto(image), ImageLoadResult::TooBig);
  EXPECT_EQ(image.size, kImageCapacity);
}

TEST_F(ImageFileTest, TellsWhereReadingStoppedBeforeTheEnd) {
  // A stop beyond the first 64 KiB read chunk, on line 20001.
  std::string longText;
  // These lines take 7 characters each, 140000 in all, so the stop lies in the third read chunk
  // and the line count has to carry over from chunk to chunk.
  for (int i = 0; i < 20000; ++i) longText += "00 00\r\n";  // 10000 blocks of nothing
  const std::string longStop = longText + "  ; end\n0000\n";
  // Line and column count from 1, and unread is the number of characters after the stopping one up
  // to the end of the file. For "# second half" that is 13 to the end of its line and 7 for the
  // next line, 20 in all.
  struct Stop {
    int64_t line, column;
    char character;
    int64_t unread;
  };
  struct Case {
    std::string name;
    std::string text;
    std::optional<Stop> stop;
  } cases[] = {
      {"read to the end", "0001AA\n0001BB\n", std::nullopt},
      {"a comment line between blocks", "0001AA\n# second half\n0001BB\n", Stop{2, 1, '#', 20}},
      {"a stray character in a line", "0001 AA\r\n0002 BB,CC\r\n", Stop{2, 8, ',', 4}},
      {"the last character", "0001AA\n?", Stop{2, 1, '?', 0}},
      {"a sign without a digit is where reading stopped", "0001AA  +\n", Stop{1, 9, '+', 1}},
      {"a sign at the very end", "0001AA -", Stop{1, 8, '-', 0}},
      {"trailing NULs", std::string("0001AA\n\0\0\0", 10), std::nullopt},
      {"Ctrl-Z and white space at the end", "0001AA\r\n\x1A\r\n", std::nullopt},
      {"data after a Ctrl-Z",
       "0001AA\x1A"
       "0001BB",
       Stop{1, 7, '\x1A', 6}},
      {"data after a NUL",
       std::string("0001AA\0"
                   "0001BB",
                   13),
       Stop{1, 7, '\0', 6}},
      {"far into the file", longStop, Stop{20001, 3, ';', 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("image.hex", c.text);
    ImageFile file;
    ASSERT_EQ(file.Open(path), ImageOpenResult::Opened);
    FirmwareImage image;
    // LoadInto does not judge what follows the stop, so even "0001BB" on a later line counts as
    // loaded here. Refusing such a file is left to LoadImage.
    EXPECT_EQ(file.LoadInto(image), ImageLoadResult::Loaded);
    EXPECT_FALSE(file.IsOpen());
    // The same bytes as the loader alone gives: reporting changes nothing.
    EXPECT_EQ(Loaded(image), Load(c.text));
    const ImageReading& r = file.Reading();
    // The size is that of the whole file even after an early stop, because the rest is read
    // through to count the unread characters.
    EXPECT_EQ(r.fileBytes, static_cast<int64_t>(c.text.size()));
    // A file that ends in NULs, or in a Ctrl-Z and white space, has no stop to report and yet did
    // not reach the end: an empty stop alone does not mean that everything was read.
    EXPECT_EQ(r.reachedEnd, c.name == "read to the end");
    // An ASSERT, because the lines below dereference both stops.
    ASSERT_EQ(r.stop.has_value(), c.stop.has_value());
    if (!c.stop) continue;
    EXPECT_EQ(r.stop->line, c.stop->line);
    EXPECT_EQ(r.stop->column, c.stop->column);
    EXPECT_EQ(r.stop->character, static_cast<uint8_t>(c.stop->character));
    EXPECT_EQ(r.stop->unread, c.stop->unread);
    EXPECT_EQ(static_cast<uint8_t>(c.text[static_cast<std::size_t>(r.stop->offset)]),
              r.stop->character);
  }
}

TEST(Sha256, StandardTestVectors) {
  struct Case {
    std::string text;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55 and 56 bytes: the length still fits after the padding bit, or no longer does.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
    Sha256 whole;
    whole.Update(bytes, c.text.size());
    EXPECT_EQ(whole.HexDigest(), c.digest);
    // Fed in uneven pieces, across the 64-byte blocks.
    Sha256 pieces;
    // The position moves by the old step before the next one is worked out, so no byte is skipped
    // or fed twice. The steps run 1, 14, 27, 40 and so on up to 105, then drop to 21, since 105 %
    // 97 + 13 = 21, which keeps shifting where a piece ends within a 64-byte block.
    for (std::size_t at = 0, step = 1; at < c.text.size(); at += step, step = step % 97 + 13) {
      pieces.Update(bytes + at, std::min(step, c.text.size() - at));
    }
    EXPECT_EQ(pieces.HexDigest(), c.digest);
  }
}

TEST_F(ImageFileTest, HashesTheWholeFileWhenAsked) {
  std::string big;
  // 350000 characters, which takes six chunks of 64 KiB, while the 140000 bytes they stand for
  // still fit the image.
  for (int i = 0; i < 70000; ++i) big += "0000 ";  // more than one read chunk
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"read to the end", "0001AA\n"},
      {"stopped early: the rest counts too", "0001AA\n# note\n"},
      {"several read chunks", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sha256 expected;
    expected.Update(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
    const std::string path = Write("image.hex", c.text);
    ImageFile file;
    FirmwareImage image;
    ASSERT_EQ(file.Open(path), ImageOpenResult::Opened);
    // Hashing has to be asked for before LoadInto, which reads the file once and closes it.
    file.HashWhileLoading(true);
    EXPECT_EQ(file.LoadInto(image), ImageLoadResult::Loaded);
    EXPECT_EQ(file.Reading().sha256, expected.HexDigest());
    ImageFile unhashed;
    ASSERT_EQ(unhashed.Open(path), ImageOpenResult::Opened);
    EXPECT_EQ(unhashed.LoadInto(image), ImageLoadResult::Loaded);
    EXPECT_EQ(unhashed.Reading().sha256, "") << "only when asked";
  }
}

TEST(BlockChain, Verdicts) {
  struct Case {
    std::string name;
    Bytes bytes;
    ChainVerdict verdict;
    // The sizes include a block's two length bytes, so three payload bytes make a block of 5.
    // Blocks before the damage still count: in 00 00 00 an empty block of size 2 comes first, and
    // damagedAt is 2, where the lone length byte stands.
    int32_t blocks, smallest, largest, damagedAt;
  } cases[] = {
      {"nothing", {}, ChainVerdict::Empty, 0, 0, 0, -1},
      {"one block", {0x00, 0x03, 0xAA, 0xBB, 0xCC}, ChainVerdict::Ok, 1, 5, 5, -1},
      {"empty payload last", {0x00, 0x01, 0xAA, 0x00, 0x00}, ChainVerdict::Ok, 2, 2, 3, -1},
      {"lone length byte", {0x00}, ChainVerdict::Damaged, 0, 0, 0, 0},
      {"length byte after a block", {0x00, 0x00, 0x00}, ChainVerdict::Damaged, 1, 2, 2, 2},
      {"payload runs past the end", {0x00, 0x05, 0xAA}, ChainVerdict::Damaged, 0, 0, 0, 0},
      {"largest length", {0xFF, 0xFF, 0x01}, ChainVerdict::Damaged, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareImage image;
    std::copy(c.bytes.begin(), c.bytes.end(), image.data.begin());
    image.size = static_cast<int32_t>(c.bytes.size());
    const ChainSummary s = CheckBlockChain(image);
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.blocks, c.blocks);
    EXPECT_EQ(s.smallest, c.smallest);
    EXPECT_EQ(s.largest, c.largest);
    EXPECT_EQ(s.damagedAt, c.damagedAt);
  }
}

TEST(BlockChain, LargestBlocksFillTheImage) {
  // Four blocks of 65535 payload bytes plus 4 * 2 length bytes exceed the
  // buffer; three of them and a filler tile it exactly.
  FirmwareImage image;
  int32_t at = 0;
  for (int i = 0; i < 3; ++i) {
    image.data[at] = 0xFF;
    image.data[at + 1] = 0xFF;
    at += 65537;
  }
  const int32_t rest = kImageCapacity - at - 2;
  // The three full blocks take 196611 bytes, which leaves 262144 - 196611 - 2 = 65531 for the last
  // payload, or FF FB with the high byte first. The chain then ends exactly at the end of the
  // buffer.
  image.data[at] = static_cast<uint8_t>(rest >> 8);
  image.data[at + 1] = static_cast<uint8_t>(rest & 0xFF);
  image.size = kImageCapacity;
  const ChainSummary s = CheckBlockChain(image);
  EXPECT_EQ(s.verdict, ChainVerdict::Ok);
  EXPECT_EQ(s.blocks, 4);
  // The last block is 65533 bytes with its length, a little less than the others, so the largest
  // is still a full block: 65535 + 2.
  EXPECT_EQ(s.largest, 65537);
}

}  // namespace
}  // namespace kestrava
