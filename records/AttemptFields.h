// The fields of an attempt's row, in one table: the columns of a station's
// file and of a line's database (their order in every SELECT and in the
// line's upsert), how each is read and bound, and its key in
// `records --json` and its column in `--csv`. A new field is one entry here,
// plus the migrations that add its column.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "records/Attempts.h"

namespace kestrava::records {

enum class FieldKind {
  Text,          // std::string, never null
  OptionalText,  // std::string, null when empty (the result, until the end)
  DeviceText,    // std::string of the device's bytes (a blob), null until it said who it is
  DeviceBlob,    // the same, kept as a blob in a file and given as hex to people
  Int,           // int64_t
  OptionalInt,   // std::optional<int64_t>
  Time,          // int64_t, milliseconds since 1970 (UTC); UTC text for people
  OptionalTime,  // std::optional<int64_t>, the same
  Bool,
};

using AttemptMember = std::variant<std::string Attempt::*, int64_t Attempt::*,
                                   std::optional<int64_t> Attempt::*, bool Attempt::*>;

struct AttemptField {
  const char* column;  // in a file and in a line's database
  const char* key;     // in JSON and CSV
  FieldKind kind;
  AttemptMember member;
  // The file schema that added the column, and what a row of an older file
  // (only read, never migrated) reads as in its place.
  int fileSchema = 1;
  const char* olderFileValue = "NULL";
};

// In the order of the columns every query reads.
extern const std::array<AttemptField, 26> kAttemptFields;

// Whether a device answered: the device's fields are null until then.
inline bool Answered(const Attempt& a) {
  return !a.identity.empty();
}

template <typename T>
T& FieldOf(Attempt& a, const AttemptField& field) {
  return a.*std::get<T Attempt::*>(field.member);
}
template <typename T>
const T& FieldOf(const Attempt& a, const AttemptField& field) {
  return a.*std::get<T Attempt::*>(field.member);
}

// "id, station, ...": every column, in the table's order. A file of schema
// `fileSchema` names the values of the columns it lacks instead.
std::string AttemptColumnList(int fileSchema = 1 << 30);

}  // namespace kestrava::records
