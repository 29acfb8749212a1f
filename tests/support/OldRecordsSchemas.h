// Records files as earlier versions of the program left them: each
// version's own statements, written out here as those versions ran them, so
// that a change to the program's migrations cannot change the fixtures too.
#pragma once

#include <string>

namespace kestrava::testing {

// What each version added to the one before it.
inline const char* const kRecordsSchemaSteps[] = {
    // 1
    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
    "CREATE TABLE attempts ("
    "  id TEXT PRIMARY KEY NOT NULL,"
    "  station TEXT NOT NULL, slot TEXT NOT NULL, port TEXT NOT NULL, lot TEXT NOT NULL,"
    "  state TEXT NOT NULL CHECK (state IN ('running', 'ended', 'interrupted')),"
    "  started_ms INTEGER NOT NULL, ended_ms INTEGER,"
    "  serial TEXT, version TEXT, identity BLOB,"
    "  image_path TEXT NOT NULL, image_sha256 TEXT NOT NULL, sent_sha256 TEXT NOT NULL,"
    "  result TEXT, exit_code INTEGER,"
    "  bytes INTEGER NOT NULL DEFAULT 0, total_bytes INTEGER NOT NULL DEFAULT 0,"
    "  blocks INTEGER NOT NULL DEFAULT 0, total_blocks INTEGER NOT NULL DEFAULT 0,"
    "  negative_replies INTEGER NOT NULL DEFAULT 0,"
    "  program_version TEXT NOT NULL,"
    "  owner_pid INTEGER NOT NULL, owner_boot TEXT NOT NULL);",
    // 2
    "ALTER TABLE attempts ADD COLUMN owner_started TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX attempts_by_serial ON attempts (serial, image_sha256);"
    "CREATE INDEX attempts_by_start ON attempts (started_ms);"
    "CREATE INDEX attempts_running ON attempts (station) WHERE state = 'running';"
    "CREATE INDEX attempts_for_yield ON attempts (station, lot, started_ms / 86400000, serial, "
    "  started_ms, result, state);",
    // 3
    "ALTER TABLE attempts ADD COLUMN try_number INTEGER NOT NULL DEFAULT 1;"
    "ALTER TABLE attempts ADD COLUMN already_flashed INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE attempts ADD COLUMN skipped INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE outbox (attempt_id TEXT PRIMARY KEY NOT NULL, queued_ms INTEGER NOT NULL);",
};

// The statements that make a new file of schema `version` (1 to 3), in WAL
// mode as every version left its files.
inline std::string OldRecordsSchema(int version) {
  std::string sql = "PRAGMA journal_mode = WAL;";
  for (int v = 1; v <= version; ++v) sql += kRecordsSchemaSteps[v - 1];
  return sql + "INSERT INTO schema_version (version) VALUES (" + std::to_string(version) + ");";
}

}  // namespace kestrava::testing
