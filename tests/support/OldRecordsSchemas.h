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
    // 4: the yield's summary and the triggers that keep it, as a file of
    // version 4 holds them in sqlite_master (built from no attempts: empty).
    "CREATE TABLE yield_summary (  station TEXT NOT NULL, lot TEXT NOT NULL, day INTEGER NOT "
    "NULL,  attempts INTEGER NOT NULL, passed INTEGER NOT NULL, failed INTEGER NOT NULL,  int"
    "errupted INTEGER NOT NULL, running INTEGER NOT NULL,  devices INTEGER NOT NULL DEFAULT 0"
    ", first_pass_devices INTEGER NOT NULL DEFAULT 0,  PRIMARY KEY (station, lot, day)) WITHO"
    "UT ROWID;"
    "CREATE TRIGGER yield_before_insert BEFORE INSERT ON attempts WHEN NEW.serial IS NOT NULL"
    "  BEGIN UPDATE yield_summary  SET devices = devices - (SELECT count(*) > 0 FROM attempts"
    " WHERE station = NEW.station AND lot = NEW.lot  AND started_ms / 86400000 = NEW.started_"
    "ms / 86400000 AND serial = NEW.serial),    first_pass_devices = first_pass_devices - (SE"
    "LECT      coalesce(min(started_ms * 2 + (result IS 'succeeded')) & 1, 0)      FROM attem"
    "pts WHERE station = NEW.station AND lot = NEW.lot  AND started_ms / 86400000 = NEW.start"
    "ed_ms / 86400000 AND serial = NEW.serial)  WHERE station = NEW.station AND lot = NEW.lot"
    " AND day = NEW.started_ms / 86400000    AND NEW.serial IS NOT NULL; END;"
    "CREATE TRIGGER yield_after_insert AFTER INSERT ON attempts  BEGIN INSERT INTO yield_summ"
    "ary (station, lot, day, attempts, passed, failed, interrupted,    running)  VALUES (NEW."
    "station, NEW.lot, NEW.started_ms / 86400000, 1, NEW.result IS 'succeeded',    coalesce(N"
    "EW.state = 'ended' AND NEW.result <> 'succeeded', 0),    NEW.state = 'interrupted', NEW."
    "state = 'running')  ON CONFLICT DO UPDATE SET attempts = attempts + 1, passed = passed +"
    " excluded.passed,    failed = failed + excluded.failed, interrupted = interrupted + excl"
    "uded.interrupted,    running = running + excluded.running; UPDATE yield_summary  SET dev"
    "ices = devices + (SELECT count(*) > 0 FROM attempts WHERE station = NEW.station AND lot "
    "= NEW.lot  AND started_ms / 86400000 = NEW.started_ms / 86400000 AND serial = NEW.serial"
    "),    first_pass_devices = first_pass_devices + (SELECT      coalesce(min(started_ms * 2"
    " + (result IS 'succeeded')) & 1, 0)      FROM attempts WHERE station = NEW.station AND l"
    "ot = NEW.lot  AND started_ms / 86400000 = NEW.started_ms / 86400000 AND serial = NEW.ser"
    "ial)  WHERE station = NEW.station AND lot = NEW.lot AND day = NEW.started_ms / 86400000 "
    "   AND NEW.serial IS NOT NULL; END;"
    "CREATE TRIGGER yield_before_update  BEFORE UPDATE OF station, lot, started_ms, state, re"
    "sult, serial ON attempts  WHEN OLD.serial IS NOT NULL OR NEW.serial IS NOT NULL  BEGIN U"
    "PDATE yield_summary  SET devices = devices - (SELECT count(*) > 0 FROM attempts WHERE st"
    "ation = OLD.station AND lot = OLD.lot  AND started_ms / 86400000 = OLD.started_ms / 8640"
    "0000 AND serial = OLD.serial),    first_pass_devices = first_pass_devices - (SELECT     "
    " coalesce(min(started_ms * 2 + (result IS 'succeeded')) & 1, 0)      FROM attempts WHERE"
    " station = OLD.station AND lot = OLD.lot  AND started_ms / 86400000 = OLD.started_ms / 8"
    "6400000 AND serial = OLD.serial)  WHERE station = OLD.station AND lot = OLD.lot AND day "
    "= OLD.started_ms / 86400000    AND OLD.serial IS NOT NULL; UPDATE yield_summary  SET dev"
    "ices = devices - (SELECT count(*) > 0 FROM attempts WHERE station = NEW.station AND lot "
    "= NEW.lot  AND started_ms / 86400000 = NEW.started_ms / 86400000 AND serial = NEW.serial"
    "),    first_pass_devices = first_pass_devices - (SELECT      coalesce(min(started_ms * 2"
    " + (result IS 'succeeded')) & 1, 0)      FROM attempts WHERE station = NEW.station AND l"
    "ot = NEW.lot  AND started_ms / 86400000 = NEW.started_ms / 86400000 AND serial = NEW.ser"
    "ial)  WHERE station = NEW.station AND lot = NEW.lot AND day = NEW.started_ms / 86400000 "
    "   AND NEW.serial IS NOT NULL    AND NOT (NEW.station IS OLD.station AND NEW.lot IS OLD."
    "lot      AND NEW.started_ms / 86400000 IS OLD.started_ms / 86400000      AND NEW.serial "
    "IS OLD.serial); END;"
    "CREATE TRIGGER yield_after_update  AFTER UPDATE OF station, lot, started_ms, state, resu"
    "lt, serial ON attempts  BEGIN INSERT INTO yield_summary (station, lot, day, attempts, pa"
    "ssed, failed, interrupted,    running)  VALUES (NEW.station, NEW.lot, NEW.started_ms / 8"
    "6400000, 1, NEW.result IS 'succeeded',    coalesce(NEW.state = 'ended' AND NEW.result <>"
    " 'succeeded', 0),    NEW.state = 'interrupted', NEW.state = 'running')  ON CONFLICT DO U"
    "PDATE SET attempts = attempts + 1, passed = passed + excluded.passed,    failed = failed"
    " + excluded.failed, interrupted = interrupted + excluded.interrupted,    running = runni"
    "ng + excluded.running; UPDATE yield_summary SET attempts = attempts - 1,    passed = pas"
    "sed - (OLD.result IS 'succeeded'),    failed = failed - coalesce(OLD.state = 'ended' AND"
    " OLD.result <> 'succeeded', 0),    interrupted = interrupted - (OLD.state = 'interrupted"
    "'),    running = running - (OLD.state = 'running')  WHERE station = OLD.station AND lot "
    "= OLD.lot AND day = OLD.started_ms / 86400000;DELETE FROM yield_summary  WHERE station ="
    " OLD.station AND lot = OLD.lot AND day = OLD.started_ms / 86400000    AND attempts = 0; "
    "UPDATE yield_summary  SET devices = devices + (SELECT count(*) > 0 FROM attempts WHERE s"
    "tation = OLD.station AND lot = OLD.lot  AND started_ms / 86400000 = OLD.started_ms / 864"
    "00000 AND serial = OLD.serial),    first_pass_devices = first_pass_devices + (SELECT    "
    "  coalesce(min(started_ms * 2 + (result IS 'succeeded')) & 1, 0)      FROM attempts WHER"
    "E station = OLD.station AND lot = OLD.lot  AND started_ms / 86400000 = OLD.started_ms / "
    "86400000 AND serial = OLD.serial)  WHERE station = OLD.station AND lot = OLD.lot AND day"
    " = OLD.started_ms / 86400000    AND OLD.serial IS NOT NULL; UPDATE yield_summary  SET de"
    "vices = devices + (SELECT count(*) > 0 FROM attempts WHERE station = NEW.station AND lot"
    " = NEW.lot  AND started_ms / 86400000 = NEW.started_ms / 86400000 AND serial = NEW.seria"
    "l),    first_pass_devices = first_pass_devices + (SELECT      coalesce(min(started_ms * "
    "2 + (result IS 'succeeded')) & 1, 0)      FROM attempts WHERE station = NEW.station AND "
    "lot = NEW.lot  AND started_ms / 86400000 = NEW.started_ms / 86400000 AND serial = NEW.se"
    "rial)  WHERE station = NEW.station AND lot = NEW.lot AND day = NEW.started_ms / 86400000"
    "    AND NEW.serial IS NOT NULL    AND NOT (NEW.station IS OLD.station AND NEW.lot IS OLD"
    ".lot      AND NEW.started_ms / 86400000 IS OLD.started_ms / 86400000      AND NEW.serial"
    " IS OLD.serial); END;"
    "CREATE TRIGGER yield_before_delete BEFORE DELETE ON attempts WHEN OLD.serial IS NOT NULL"
    "  BEGIN UPDATE yield_summary  SET devices = devices - (SELECT count(*) > 0 FROM attempts"
    " WHERE station = OLD.station AND lot = OLD.lot  AND started_ms / 86400000 = OLD.started_"
    "ms / 86400000 AND serial = OLD.serial),    first_pass_devices = first_pass_devices - (SE"
    "LECT      coalesce(min(started_ms * 2 + (result IS 'succeeded')) & 1, 0)      FROM attem"
    "pts WHERE station = OLD.station AND lot = OLD.lot  AND started_ms / 86400000 = OLD.start"
    "ed_ms / 86400000 AND serial = OLD.serial)  WHERE station = OLD.station AND lot = OLD.lot"
    " AND day = OLD.started_ms / 86400000    AND OLD.serial IS NOT NULL; END;"
    "CREATE TRIGGER yield_after_delete AFTER DELETE ON attempts  BEGIN UPDATE yield_summary S"
    "ET attempts = attempts - 1,    passed = passed - (OLD.result IS 'succeeded'),    failed "
    "= failed - coalesce(OLD.state = 'ended' AND OLD.result <> 'succeeded', 0),    interrupte"
    "d = interrupted - (OLD.state = 'interrupted'),    running = running - (OLD.state = 'runn"
    "ing')  WHERE station = OLD.station AND lot = OLD.lot AND day = OLD.started_ms / 86400000"
    ";DELETE FROM yield_summary  WHERE station = OLD.station AND lot = OLD.lot AND day = OLD."
    "started_ms / 86400000    AND attempts = 0; UPDATE yield_summary  SET devices = devices +"
    " (SELECT count(*) > 0 FROM attempts WHERE station = OLD.station AND lot = OLD.lot  AND s"
    "tarted_ms / 86400000 = OLD.started_ms / 86400000 AND serial = OLD.serial),    first_pass"
    "_devices = first_pass_devices + (SELECT      coalesce(min(started_ms * 2 + (result IS 's"
    "ucceeded')) & 1, 0)      FROM attempts WHERE station = OLD.station AND lot = OLD.lot  AN"
    "D started_ms / 86400000 = OLD.started_ms / 86400000 AND serial = OLD.serial)  WHERE stat"
    "ion = OLD.station AND lot = OLD.lot AND day = OLD.started_ms / 86400000    AND OLD.seria"
    "l IS NOT NULL; END;",
    // 5: the device's bytes as blobs (the rows of a new file: none), and the
    // readable view, as a file of version 5 holds it in sqlite_master.
    "CREATE VIEW attempts_readable AS SELECT id, station, slot, port, lot, try_number, state,"
    "  strftime('%Y-%m-%dT%H:%M:%fZ', started_ms / 1000.0, 'unixepoch') AS started,  strftime"
    "('%Y-%m-%dT%H:%M:%fZ', ended_ms / 1000.0, 'unixepoch') AS ended,  CASE WHEN serial IS NU"
    "LL THEN NULL  WHEN length(CAST(serial AS TEXT)) = length(CAST(serial AS BLOB))    AND CA"
    "ST(serial AS TEXT) NOT GLOB '*[^ -~]*' THEN CAST(serial AS TEXT)  ELSE 'x''' || hex(seri"
    "al) || '''' END AS serial, CASE WHEN version IS NULL THEN NULL  WHEN length(CAST(version"
    " AS TEXT)) = length(CAST(version AS BLOB))    AND CAST(version AS TEXT) NOT GLOB '*[^ -~"
    "]*' THEN CAST(version AS TEXT)  ELSE 'x''' || hex(version) || '''' END AS version,  hex("
    "identity) AS identity_hex, image_path, image_sha256, sent_sha256, result, exit_code,  by"
    "tes, total_bytes, blocks, total_blocks, negative_replies, already_flashed, skipped,  pro"
    "gram_version FROM attempts;",
};

// The statements that make a new file of schema `version` (1 to 5), in WAL
// mode as every version left its files.
inline std::string OldRecordsSchema(int version) {
  // The journal mode comes first because SQLite refuses to change into WAL inside a transaction.
  // The text opens none, so a caller that wraps the whole string in BEGIN and COMMIT would make
  // this first statement fail. WAL is also a lasting property of the database file, so a
  // connection that opens the fixture later finds it in that mode without asking for it. The
  // result is many statements in one string: it needs a runner that goes through all of them, as
  // sqlite3_exec does, since sqlite3_prepare_v2 compiles just the first and leaves the rest as its
  // tail.
  std::string sql = "PRAGMA journal_mode = WAL;";
  // Steps build on each other, so they run from the oldest up: step 2 alters the attempts table
  // that step 1 creates, and the view of step 5 reads already_flashed and skipped, added by step
  // 3. Version v sits at index v - 1, so version 3 appends entries 0, 1 and 2 and gets the outbox
  // but no yield_summary. Every entry ends in a semicolon, which lets them be joined with nothing
  // between. Nothing here checks the range: the caller must keep to it, since the array has five
  // entries, and 0 would append no step and leave the INSERT below without its table.
  for (int v = 1; v <= version; ++v) sql += kRecordsSchemaSteps[v - 1];
  // The steps record no version themselves, so this leaves one row with the final number, not one
  // per step: version 3 ends in VALUES (3). Attempts stay empty. From version 4 on, attempts a
  // test adds fire the yield triggers, which take a device's old share out before the change and
  // put its new one in after. The low bit of min(started_ms * 2 + succeeded) tells how the
  // earliest attempt went: a failure at 1000 and a success at 2000 give 2000 and 4001, the minimum
  // is even, so the device counts once but not as first pass.
  return sql + "INSERT INTO schema_version (version) VALUES (" + std::to_string(version) + ");";
}

}  // namespace kestrava::testing
