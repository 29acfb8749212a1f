// The rules for what a window shows when an exception escapes one of its
// handlers, shared by both windows: the text, the caption, the message taken
// from any exception.
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "update/ExceptionMessage.h"

namespace kestrava {
namespace {

TEST(ExceptionMessageTest, TextGetsAFullStopUnlessItEndsInPunctuation) {
  struct Case {
    const char* message;
    const char* text;
  } const cases[] = {
      {"", ""},
      {"Port lost", "Port lost."},
      {"Code 7", "Code 7."},  // '7' is above '.'
      {"a/", "a/."},          // '/' is just above '.'
      {"Done.", "Done."},
      {"Stop!", "Stop!"},
      {"(closed)", "(closed)"},
      {"it's'", "it's'"},
      {"dash-", "dash-"},  // '-' is just below '.'
      {"ends in blank ", "ends in blank "},
      {"Fehler \xc3\xa4", "Fehler \xc3\xa4."},  // a byte above 0x7F counts as above '.'
      {"Invalid data type for 'x'", "Invalid data type for 'x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExceptionText(c.message), c.text) << c.message;
}

std::string AsciiLower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

TEST(ExceptionMessageTest, CaptionIsTheProgramsNameWithoutFolderOrExtensions) {
  struct Case {
    const char* path;
    const char* caption;
  } const cases[] = {
      {"/usr/bin/kestrava", "kestrava"},
      {"/x/KESTRAVA.bin", "Kestrava"},
      {"/opt/kT/Flash.Tool.v2", "Flash"},
      {"/a.b/kESTRAVA", "kestrava"},  // a dot in a folder's name does not count
      {"kestrava", "kestrava"},
      {"/x/.hidden", ""},
      {"/usr/bin/", ""},
#ifdef _WIN32
      {"C:\\Program Files\\Kestrava\\KESTRAVA.EXE", "Kestrava"},
#else
      {"/x/Back\\SLASH", "Back\\slash"},  // only '/' ends a folder here
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplicationTitle<char>(c.path, AsciiLower), c.caption) << c.path;
  }
}

TEST(ExceptionMessageTest, CaptionKeepsAFirstCharacterOutsideTheBasicPlaneWhole) {
  // U+1D400 (two UTF-16 units), then "AB": only "AB" is lower-cased.
  const std::u16string path = u"/x/\U0001D400AB.exe";
  std::u16string seen;
  const std::u16string caption = ApplicationTitle<char16_t>(path, [&](std::u16string_view rest) {
    seen = rest;
    return std::u16string(u"ab");
  });
  EXPECT_EQ(seen, u"AB");
  EXPECT_EQ(caption, u"\U0001D400ab");
}

TEST(ExceptionMessageTest, MessageIsWhatOrNothing) {
  EXPECT_EQ(ExceptionMessage(std::make_exception_ptr(std::runtime_error("Port lost"))),
            "Port lost");
  EXPECT_EQ(ExceptionMessage(std::make_exception_ptr(42)), "");
}

}  // namespace
}  // namespace kestrava
