/*
 * Both directions use the chrono calendar types, with no time zone involved, so what UtcText
 * writes for years 0 to 9999 parses back to the same number.
 */
#include "records/UtcTime.h"

#include <chrono>
#include <cstdio>
#include <regex>

namespace kestrava::records {

using namespace std::chrono;

std::string UtcText(int64_t ms) {
  const sys_time<milliseconds> at{milliseconds(ms)};
  // floor rounds down, not toward zero, so times before 1970 keep a non-negative time of day: -1
  // gives 1969-12-31T23:59:59.999Z.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

std::optional<int64_t> ParseUtc(const std::string& text) {
  static const std::regex form(
      R"((\d{4})-(\d\d)-(\d\d)(?:[T ](\d\d):(\d\d)(?::(\d\d)(?:\.(\d{1,3}))?)?)?Z?)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  // Parts left out count as 0, so a bare date means its midnight.
  auto number = [&m](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  const year_month_day date{year(number(1)), month(static_cast<unsigned>(number(2))),
                            day(static_cast<unsigned>(number(3)))};
  // The pattern admits any digits; this refuses 2026-02-30, hour 24 and a leap second's 60.
  if (!date.ok() || number(4) > 23 || number(5) > 59 || number(6) > 59) return std::nullopt;
  std::string fraction = m[7].matched ? m[7].str() : "0";
  // Pads on the right: ".5" becomes "500", not 5 ms.
  fraction.resize(3, '0');
  const auto at = sys_days(date) + hours(number(4)) + minutes(number(5)) + seconds(number(6)) +
                  milliseconds(std::stoi(fraction));
  return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

}  // namespace kestrava::records
