// A prepared SQLite statement that finalizes itself, with the few calls the
// record store needs. Every value goes in through a parameter.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrava::records {

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  // One of the statements a store keeps prepared, null when it could not be
  // prepared (the database's words are in db then): reset, and its
  // parameters cleared, instead of finalized.
  Statement(sqlite3* db, sqlite3_stmt* kept) : db_(db), stmt_(kept), kept_(true) {
    if (!kept) rc_ = sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errcode(db) : SQLITE_ERROR;
  }
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
  int code() const { return rc_; }

  // Parameters count from 1. Text and blobs are copied, with their length:
  // any byte, a 0 byte included, goes in as it is.
  void Text(int i, std::string_view text) {
    Keep(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  void Blob(int i, std::string_view bytes) {
    Keep(sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()),
                           SQLITE_TRANSIENT));
  }
  void Int(int i, int64_t value) { Keep(sqlite3_bind_int64(stmt_, i, value)); }
  void Null(int i) { Keep(sqlite3_bind_null(stmt_, i)); }

  // True while there is a row; then false at the end or on an error (ok()).
  bool Step() {
    if (!ok()) return false;
    rc_ = sqlite3_step(stmt_);
    return rc_ == SQLITE_ROW;
  }
  // Runs a statement that returns no rows.
  bool Run() {
    Step();
    return rc_ == SQLITE_DONE;
  }

  std::string ColumnText(int i) const {
    const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                : std::string();
  }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::optional<int64_t> ColumnOptionalInt(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
  }

  // The database's words for the last failure.
  std::string Error() const { return sqlite3_errmsg(db_); }

 private:
  void Keep(int rc) {
    if (rc_ == SQLITE_OK && rc != SQLITE_OK) rc_ = rc;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
  int rc_ = SQLITE_OK;
};

}  // namespace kestrava::records
