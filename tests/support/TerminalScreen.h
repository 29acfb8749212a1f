// A terminal's screen, as far as a program's progress lines need one, for
// tests that read what a program drew on a pseudo-terminal: text, "\r",
// "\n", and the escape sequences CSI n A (cursor up), CSI K (erase to the
// end of the row) and CSI J (erase to the end of the screen). Text that runs
// past the last column wraps onto the next row, and a resize rewraps every
// line and keeps the cursor on its character, as most terminals do today
// (which is what leaves broken lines behind a program that redraws by rows).
// Any other escape sequence is counted and otherwise ignored.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace kestrava::testing {

class TerminalScreen {
 public:
  explicit TerminalScreen(int columns) : width_(std::max(columns, 1)) {}

  void Write(std::string_view bytes) {
    for (const char c : bytes) Take(c);
  }

  // The terminal is made `columns` wide: the lines rewrap, the cursor stays
  // with the character it is on.
  void Resize(int columns) { width_ = std::max(columns, 1); }

  // Every row that holds anything, top to bottom, without trailing blanks.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const std::string& line : lines_) {
      for (std::size_t at = 0; at < line.size(); at += Width()) {
        std::string row = line.substr(at, Width());
        row.erase(row.find_last_not_of(' ') + 1);
        if (!row.empty()) rows.push_back(row);
      }
    }
    return rows;
  }

  int OtherEscapes() const { return otherEscapes_; }

 private:
  std::size_t Width() const { return static_cast<std::size_t>(width_); }
  std::size_t RowsOf(const std::string& line) const {
    return std::max<std::size_t>(1, (line.size() + Width() - 1) / Width());
  }
  std::string& Line() { return lines_[line_]; }
  std::size_t Row() const { return offset_ / Width(); }
  std::size_t Column() const { return offset_ % Width(); }

  void Take(char c) {
    if (!escape_.empty()) return TakeEscape(c);
    if (c == '\x1b') {
      escape_ = "\x1b";
    } else if (c == '\r') {
      offset_ = Row() * Width();
    } else if (c == '\n') {
      Down();
    } else {
      std::string& line = Line();
      if (line.size() < offset_) line.resize(offset_, ' ');
      if (line.size() == offset_) {
        line.push_back(c);
      } else {
        line[offset_] = c;
      }
      ++offset_;
    }
  }

  void TakeEscape(char c) {
    escape_.push_back(c);
    if (escape_.size() == 2) {
      if (c != '[') {
        ++otherEscapes_;
        escape_.clear();
      }
      return;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == ';' || c == '?') return;
    const std::string digits = escape_.substr(2, escape_.size() - 3);
    const int n = digits.empty() ? 1 : std::stoi(digits);
    escape_.clear();
    if (c == 'A') {
      for (int i = 0; i < n; ++i) Up();
    } else if (c == 'K' && digits.empty()) {
      std::string& line = Line();
      const std::size_t rowEnd = (Row() + 1) * Width();
      if (rowEnd >= line.size()) {
        if (line.size() > offset_) line.resize(offset_);
      } else {
        std::fill(line.begin() + static_cast<std::ptrdiff_t>(offset_),
                  line.begin() + static_cast<std::ptrdiff_t>(rowEnd), ' ');
      }
    } else if (c == 'J' && digits.empty()) {
      if (Line().size() > offset_) Line().resize(offset_);
      lines_.resize(line_ + 1);
    } else {
      ++otherEscapes_;
    }
  }

  void Up() {
    if (Row() > 0) {
      offset_ -= Width();
    } else if (line_ > 0) {
      const std::size_t column = Column();
      --line_;
      offset_ = (RowsOf(Line()) - 1) * Width() + column;
    }
  }

  void Down() {
    if (Row() + 1 < RowsOf(Line())) {
      offset_ += Width();
      return;
    }
    const std::size_t column = Column();
    ++line_;
    if (line_ == lines_.size()) lines_.emplace_back();
    offset_ = column;
  }

  int width_;
  std::vector<std::string> lines_{1};  // each as long as it was written, wrapped or not
  std::size_t line_ = 0;               // the cursor's line, and its place in it
  std::size_t offset_ = 0;
  std::string escape_;  // an escape sequence not yet ended
  int otherEscapes_ = 0;
};

}  // namespace kestrava::testing
