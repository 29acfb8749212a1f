/*
 * Loads an image file and puts the outcome into words a user can act on. InspectImage opens the
 * file, loads it into the caller's image, checks the chain of blocks and lets JudgeImage weigh all
 * three findings into one result. The Describe functions then turn that result into a reason,
 * working from the ImageReading that the load left behind. The small helpers above them format
 * bytes and counts, so that each message shows them alike.
 */
#include "update/ImageInspection.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "image/Sha256.h"
#include "serial/PortDiagnosis.h"
#include "update/ImagePreparation.h"

namespace kestrava {
namespace {

// Whole mebibytes, rounded down: 1572864 bytes give "1 MiB".
std::string MiB(int64_t bytes) {
  return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

// Two digits at least, so 10 gives "0x0A": four characters and the closing NUL, which fit the
// buffer.
std::string Hex(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// A character as a person can read it in a message.
std::string Shown(uint8_t c) {
  if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  if (c == ' ') return "a space";
  return "byte " + Hex(c);
}

// The range from tab to carriage return is 9 to 13, so line feed, vertical tab and form feed count
// too, whatever the locale.
bool IsSpace(uint8_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Bytes no text file has: control characters other than white space.
// Bytes from 0x80 up may be UTF-8 text, so they are not counted.
bool IsBinary(uint8_t c) {
  return (c < 0x20 && !IsSpace(c)) || c == 0x7F;
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "0x" or "0X" and a hex digit, at the start or after white space.
bool WritesHexPrefix(const std::vector<uint8_t>& head) {
  // The bound leaves room for the two bytes after i, so a "0x" that ends the head does not count.
  // In "10x41" the 0 follows a digit, not white space, so that does not count either.
  for (std::size_t i = 0; i + 2 < head.size(); ++i) {
    if (head[i] == '0' && (head[i + 1] == 'x' || head[i + 1] == 'X') &&
        std::isxdigit(head[i + 2]) && (i == 0 || IsSpace(head[i - 1]))) {
      return true;
    }
  }
  return false;
}

// "the block at line 1, column 9 (image byte 3) claims 3 payload bytes, but
// only 1 byte follows its length bytes"
std::string DescribeDamagedBlock(const std::string& path, const FirmwareImage& image, int32_t at) {
  std::string where = "the block at image byte " + std::to_string(at);
  ImageFile file;
  // The file is opened a second time to find the place in its text. If that fails, the message
  // still gives the image byte.
  if (file.Open(path) == ImageOpenResult::Opened) {
    if (const auto place = file.PlaceOfImageByte(at)) {
      where = "the block at line " + std::to_string(place->line) + ", column " +
              std::to_string(place->column) + " (image byte " + std::to_string(at) + ")";
    }
  }
  // With at 3, an image size of 6 and a block length of 5, left is 3, the claim is 5 - 2 = 3
  // payload bytes, and 3 - 2 = 1 byte follows. A single byte left over must return first, because
  // the block length takes two bytes to read.
  const int32_t left = image.size - at;
  if (left < 2) {
    return where + " is a lone length byte at the end of the image: a block needs two";
  }
  const int32_t claimed = BlockLengthAt(image, at) - 2;
  return where + " claims " + Plural(claimed, "payload byte", "payload bytes") + ", but only " +
         Plural(left - 2, "byte follows", "bytes follow") + " its length bytes";
}

}  // namespace

std::string DescribeStop(const ReadingStop& stop) {
  const std::string unread = Plural(stop.unread, "character", "characters");
  return "reading stopped at line " + std::to_string(stop.line) + ", column " +
         std::to_string(stop.column) + " (" + Shown(stop.character) + "); " +
         (stop.unreadIsAtLeast ? "at least the " : "the ") + unread + " after it " +
         (stop.unread == 1 && !stop.unreadIsAtLeast ? "was" : "were") + " not read";
}

// Needs reading.stop to be set. Without dataAfterStop the text says that the search ended early,
// so call it only when one of the two holds.
std::string DescribeDataAfterStop(const ImageReading& reading) {
  const ReadingStop& stop = *reading.stop;
  const std::string where = "line " + std::to_string(stop.line) + ", column " +
                            std::to_string(stop.column) + " (" + Shown(stop.character) + ")";
  if (const auto& data = reading.dataAfterStop) {
    return "more image data at line " + std::to_string(data->line) + ", column " +
           std::to_string(data->column) + " was not read: reading stopped before it, at " + where +
           ", which cannot begin a hex byte, so only the bytes before that would be sent "
           "(comments are not part of the image format)";
  }
  return "reading stopped at " + where + " and the file goes on for more than " +
         MiB(ImageReading::kLookPastStop) +
         " after it with no Ctrl-Z or NUL: whether more image data follows was not looked for";
}

// The order of the tests matters: the specific formats come first, because an ELF file would
// otherwise be reported as just any binary and Intel HEX as a bad first character.
std::string DescribeNoData(const ImageReading& reading) {
  const std::vector<uint8_t>& head = reading.head;
  if (reading.fileBytes == 0) return "the file is empty";
  if (head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
    return "the file begins with a UTF-8 byte-order mark (EF BB BF), which the image format does "
           "not read; save it without the mark";
  }
  if (head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
    return "the file is binary: an ELF program file (it begins with 7F 'ELF'), not an image of "
           "hex text";
  }
  // Leading blank lines are skipped before looking for the ':'. A head of nothing but white space
  // gives end(), which must not be read.
  const auto first = std::find_if_not(head.begin(), head.end(), IsSpace);
  if (first != head.end() && *first == ':') {
    return "the file is Intel HEX (it begins with ':'), not plain hex bytes; convert it to "
           "plain hex bytes";
  }
  // This has to come before the IsBinary test, which counts NUL and Ctrl-Z as binary: a file of
  // mere padding would be called a raw .bin. It also ensures that the last return has a stop to
  // describe.
  if (!reading.stop) {
    const bool padded =
        std::any_of(head.begin(), head.end(), [](uint8_t c) { return !IsSpace(c); });
    return padded ? "the file holds only white space, NUL and Ctrl-Z characters"
                  : "the file holds only white space";
  }
  // The position counts from 0, so a NUL as the fourth byte is "0x00 at byte 3".
  if (const auto odd = std::find_if(head.begin(), head.end(), IsBinary); odd != head.end()) {
    return "the file is binary (" + Hex(*odd) + " at byte " + std::to_string(odd - head.begin()) +
           " is not text), for example a raw .bin; the image must be text of hex bytes";
  }
  return "no hex byte before the first character that cannot begin one: " +
         DescribeStop(*reading.stop);
}

ImageReport InspectImage(const std::string& path, FirmwareImage& image) {
  ImageReport report;
  ImageFile file;
  // Cleared before opening, so that the early returns below do not leave the size of an earlier
  // image in place.
  image.size = 0;
  report.result = OpenImage(file, path);
  if (report.result == UpdateResult::FileNameEmpty) {
    report.reason = "no image file was named";
    return report;
  }
  if (report.result == UpdateResult::FileMissing) {
    report.reason = path + ": " +
                    (file.NotRegularFile() ? std::string("not a regular file (a FIFO, a pipe or a "
                                                         "device); name the image file itself")
                                           : SystemErrorText(file.LastSystemError()));
    return report;
  }
  file.HashWhileLoading(true);
  const ImageLoadResult loaded = file.LoadInto(image);
  // Taken after the load, which is what fills it; JudgeImage and the descriptions below rely on
  // it.
  report.reading = file.Reading();
  report.chain = CheckBlockChain(image);
  report.result = JudgeImage(loaded, report.chain, report.reading);
  if (report.reading.stop) report.stop = DescribeStop(*report.reading.stop);
  // Only an image judged good gets a digest, taken over the loaded bytes and not over the file's
  // text.
  if (report.result == UpdateResult::None) {
    Sha256 sent;
    sent.Update(image.data.data(), static_cast<std::size_t>(image.size));
    report.imageSha256 = sent.HexDigest();
  }
  switch (report.result) {
    case UpdateResult::ImageTooBig:
      report.reason = "more than " + std::to_string(kImageCapacity) + " image bytes";
      break;
    case UpdateResult::ImageEmpty:
      report.reason = DescribeNoData(report.reading);
      break;
    case UpdateResult::ImageDamaged:
      // The cause is named before its effect: a failed read or an early stop can cut a block
      // short, and the chain would then be blamed for it. The chain is described only when neither
      // explains the damage.
      if (loaded == ImageLoadResult::ReadError) {
        report.reason = path + ": cannot be read: " + SystemErrorText(file.LastSystemError());
      } else if (report.reading.stop &&
                 (report.reading.dataAfterStop || report.reading.lookCutShort)) {
        report.reason = DescribeDataAfterStop(report.reading);
      } else if (report.chain.damagedAt >= 0) {
        report.reason = DescribeDamagedBlock(path, image, report.chain.damagedAt);
        if (WritesHexPrefix(report.reading.head)) {
          report.reason +=
              "; the file writes its bytes as \"0x00\": \"0x\" is not part of the image "
              "format (it reads as a 0 byte of its own), write \"00\"";
        }
      }
      break;
    default:
      break;
  }
  return report;
}

}  // namespace kestrava
