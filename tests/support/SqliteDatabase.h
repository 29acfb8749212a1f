// A records file as the tests' own SQL sees it, beside the program that
// writes it.
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrava::testing {

// A row as the test's own SQL reads it: column name -> value as text ("NULL"
// for none), blobs as their bytes.
using Row = std::map<std::string, std::string>;

class Database {
 public:
  explicit Database(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Database() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }

  std::vector<Row> Query(const std::string& sql) {
    std::vector<Row> rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      Row& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        row[sqlite3_column_name(stmt, i)] =
            sqlite3_column_type(stmt, i) == SQLITE_NULL
                ? "NULL"
                : std::string(bytes ? bytes : "",
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  std::string One(const std::string& sql) {
    const auto rows = Query(sql);
    return rows.empty() || rows.front().empty() ? "" : rows.front().begin()->second;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace kestrava::testing
