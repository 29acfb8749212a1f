// Comma-separated values as `records --csv` writes them (RFC 4180): fields in
// quotes may hold commas, doubled quotes and line breaks; records end with
// CR LF. Anything else (a stray quote, a byte outside quotes that is none of
// these, a record without its CR LF) fails the test that reads it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrava::testing {

inline std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  bool wasQuoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      EXPECT_TRUE(field.empty() && !wasQuoted) << "a quote inside an unquoted field";
      quoted = wasQuoted = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
      wasQuoted = false;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(field);
      field.clear();
      wasQuoted = false;
      rows.emplace_back();
      ++i;
    } else {
      ADD_FAILURE() << "unexpected byte " << int(c) << " outside quotes at " << i;
    }
  }
  EXPECT_FALSE(quoted) << "unterminated quote";
  EXPECT_TRUE(rows.back().empty() && field.empty()) << "the last record has no CR LF";
  rows.pop_back();
  return rows;
}

}  // namespace kestrava::testing
