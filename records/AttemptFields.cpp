/*
 * Ties each column of an attempt's row to the member of Attempt that holds it, and turns that
 * table into the column list of a SELECT or an INSERT. Order is the contract: code that walks
 * kAttemptFields to read or bind values by position has to meet the columns in the order
 * AttemptColumnList wrote them. An entry's kind must also fit its member's type, because readers
 * choose FieldOf's type from the kind and std::get throws when the variant holds another.
 */
#include "records/AttemptFields.h"

namespace kestrava::records {

// clang-format off
const std::array<AttemptField, 26> kAttemptFields = {{
    {"id",               "id",               FieldKind::Text,         &Attempt::id},
    {"station",          "station",          FieldKind::Text,         &Attempt::station},
    {"slot",             "slot",             FieldKind::Text,         &Attempt::slot},
    {"port",             "port",             FieldKind::Text,         &Attempt::port},
    {"lot",              "lot",              FieldKind::Text,         &Attempt::lot},
    {"state",            "state",            FieldKind::Text,         &Attempt::state},
    {"started_ms",       "started",          FieldKind::Time,         &Attempt::startedMs},
    {"ended_ms",         "ended",            FieldKind::OptionalTime, &Attempt::endedMs},
    {"serial",           "serial",           FieldKind::DeviceText,   &Attempt::serial},
    {"version",          "version",          FieldKind::DeviceText,   &Attempt::version},
    {"identity",         "identity_hex",     FieldKind::DeviceBlob,   &Attempt::identity},
    {"image_path",       "image",            FieldKind::Text,         &Attempt::imagePath},
    {"image_sha256",     "sha256",           FieldKind::Text,         &Attempt::imageSha256},
    {"sent_sha256",      "sent_sha256",      FieldKind::Text,         &Attempt::sentSha256},
    {"result",           "result",           FieldKind::OptionalText, &Attempt::result},
    {"exit_code",        "exit_code",        FieldKind::OptionalInt,  &Attempt::exitCode},
    {"bytes",            "bytes",            FieldKind::Int,          &Attempt::bytes},
    {"total_bytes",      "total_bytes",      FieldKind::Int,          &Attempt::totalBytes},
    {"blocks",           "blocks",           FieldKind::Int,          &Attempt::blocks},
    {"total_blocks",     "total_blocks",     FieldKind::Int,          &Attempt::totalBlocks},
    {"negative_replies", "negative_replies", FieldKind::Int,          &Attempt::negativeReplies},
    {"program_version",  "program_version",  FieldKind::Text,         &Attempt::programVersion},
    {"try_number",       "try",              FieldKind::Int,          &Attempt::tryNumber,       3, "1"},
    {"already_flashed",  "already_flashed",  FieldKind::Bool,         &Attempt::alreadyFlashed,  3, "0"},
    {"skipped",          "skipped",          FieldKind::Bool,         &Attempt::skipped,         3, "0"},
    {"label",            "label",            FieldKind::Text,         &Attempt::label,           6, "''"},
}};
// clang-format on

std::string AttemptColumnList(int fileSchema) {
  std::string list;
  for (const AttemptField& field : kAttemptFields) {
    if (!list.empty()) list += ", ";
    // A column newer than the file is replaced by its SQL literal, so the list keeps its length
    // and no later position shifts. With fileSchema 2 the last four entries come out as 1, 0, 0,
    // ''; with 3 only label is replaced, by ''. The default argument, 1 << 30, lies above every
    // entry's schema and gives the real names.
    list += field.fileSchema <= fileSchema ? field.column : field.olderFileValue;
  }
  return list;
}

}  // namespace kestrava::records
