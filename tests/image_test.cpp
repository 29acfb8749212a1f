// The image file format, the file handling around it and the block chain.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/BlockChain.h"
#include "image/HexLoader.h"
#include "image/ImageFile.h"
#ifndef _WIN32
#include "support/PtyPair.h"
#endif

namespace kestrava {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Loaded(const FirmwareImage& image) {
  return Bytes(image.data.begin(), image.data.begin() + image.size);
}

// Loads `text` fed in chunks of `chunk` bytes (0: all at once).
Bytes Load(const std::string& text, std::size_t chunk = 0) {
  FirmwareImage image;
  HexLoader loader(image);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t step = chunk == 0 ? text.size() : chunk;
  bool going = true;
  for (std::size_t at = 0; going && at < text.size(); at += step) {
    going = loader.Feed(bytes + at, std::min(step, text.size() - at));
  }
  if (going) loader.Finish();
  return Loaded(image);
}

struct LoadCase {
  std::string name;
  std::string text;
  Bytes bytes;
};

const std::vector<LoadCase>& LoadCases() {
  static const std::vector<LoadCase> cases = {
      {"empty", "", {}},
      {"white space only", " \t\r\n\v\f ", {}},
      {"first character not an item", "zz 12", {}},
      {"Intel HEX", ":100000000C9434000C943E000C943E000C943E0082\r\n", {}},
      {"byte-order mark", "\xEF\xBB\xBF" "12 34", {}},
      {"odd digit count", "ABC", {0xAB, 0x0C}},
      {"stops at a bad item", "12 34 zz 56", {0x12, 0x34}},
      {"one block", "0003AABBCC", {0x00, 0x03, 0xAA, 0xBB, 0xCC}},
      {"empty payload block", "0001AA 0000", {0x00, 0x01, 0xAA, 0x00, 0x00}},
      {"both cases", "ff FF fF", {0xFF, 0xFF, 0xFF}},
      {"plus sign", "+F", {0x0F}},
      {"minus sign", "-F", {0xF1}},
      {"minus one", "-1", {0xFF}},
      {"sign takes one of two characters", "-AB", {0xF6, 0x0B}},
      {"run together", "0A1B", {0x0A, 0x1B}},
      {"spaced", "0A 1B", {0x0A, 0x1B}},
      {"one per line", "0A\r\n1B\r\n", {0x0A, 0x1B}},
      {"single digits", "A B", {0x0A, 0x0B}},
      {"0x prefix is an item", "0x12", {0x00, 0x12}},
      {"upper 0X", "0X", {0x00}},
      {"0x then no digit", "0xg", {0x00}},
      {"x after other digit", "1x", {0x01}},
      {"x after two digits", "00x", {0x00}},
      {"Ctrl-Z ends loading", "12\x1A" "34", {0x12}},
      {"NUL is not white space", std::string("12\0" "34", 5), {0x12}},
      {"high byte is not white space", "12\x80" "34", {0x12}},
      {"lone sign at the end", "12 +", {0x12}},
      {"sign then space", "+ 5", {}},
      {"two signs", "+-1", {}},
      {"sign then x", "-x", {}},
      {"digit then sign", "1-2", {0x01, 0xFE}},
  };
  return cases;
}

TEST(HexLoader, ItemGrammar) {
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(c.text), c.bytes);
  }
}

TEST(HexLoader, ChunkBoundariesDoNotMatter) {
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {1, 2, 3}) EXPECT_EQ(Load(c.text, chunk), c.bytes);
  }
}

TEST(HexLoader, FillsTheBufferExactlyAndNoFurther) {
  std::string full;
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
    if (loader.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size())) loader.Finish();
    EXPECT_EQ(loader.Overflowed(), c.overflow);
    EXPECT_EQ(image.size, kImageCapacity);
    EXPECT_EQ(image.data.back(), 0x5A);
  }
}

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
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrava-image-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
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
    const uint8_t b = static_cast<uint8_t>(i * 7);
    char item[4];
    snprintf(item, sizeof item, "%02X", b);
    text += item;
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
  for (int i = 0; i <= kImageCapacity; ++i) text += "00 ";
  ImageFile file;
  ASSERT_EQ(file.Open(Write("huge.hex", text)), ImageOpenResult::Opened);
  FirmwareImage image;
  EXPECT_EQ(file.LoadInto(image), ImageLoadResult::TooBig);
  EXPECT_EQ(image.size, kImageCapacity);
}

TEST(BlockChain, Verdicts) {
  struct Case {
    std::string name;
    Bytes bytes;
    ChainVerdict verdict;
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
  image.data[at] = static_cast<uint8_t>(rest >> 8);
  image.data[at + 1] = static_cast<uint8_t>(rest & 0xFF);
  image.size = kImageCapacity;
  const ChainSummary s = CheckBlockChain(image);
  EXPECT_EQ(s.verdict, ChainVerdict::Ok);
  EXPECT_EQ(s.blocks, 4);
  EXPECT_EQ(s.largest, 65537);
}

}  // namespace
}  // namespace kestrava
