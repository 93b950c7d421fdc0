// store_sql.h - owned SQLite handles for the store: the connection, prepared statements, a use
// of a statement that resets it when done, and a transaction that rolls back unless committed.
// Each belongs to the thread holding the store's lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct sqlite_closer {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using unique_sqlite = std::unique_ptr<sqlite3, sqlite_closer>;

// Runs sql (no results); false with SQLite's reason in *why on failure.
inline bool sql_exec(sqlite3* db, const char* sql, std::string* why) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  if (why) *why = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return false;
}

// One prepared statement, finalised when destroyed.
class sql_statement {
 public:
  sql_statement() = default;
  sql_statement(const sql_statement&) = delete;
  sql_statement& operator=(const sql_statement&) = delete;
  ~sql_statement() { sqlite3_finalize(st_); }

  // Prepares sql on db; false with SQLite's reason in *why.
  bool prepare(sqlite3* db, const char* sql, std::string* why) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) == SQLITE_OK)
      return true;
    if (why) *why = sqlite3_errmsg(db);
    return false;
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// One execution of a statement: binds, steps, reads columns; resets the statement and clears
// its bindings when destroyed, so no read stays open between uses.
class sql_query {
 public:
  explicit sql_query(const sql_statement& s) : st_(s.get()) {}
  sql_query(const sql_query&) = delete;
  sql_query& operator=(const sql_query&) = delete;
  ~sql_query() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  sql_query& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  sql_query& bind(int i, std::string_view s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  sql_query& bind_blob(int i, std::string_view s) {
    sqlite3_bind_blob(st_, i, s.empty() ? "" : s.data(), static_cast<int>(s.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(st_); }
  // Steps to the end; true when it got there without an error.
  bool run() { return step() == SQLITE_DONE; }

  std::int64_t int64(int col) const { return sqlite3_column_int64(st_, col); }
  std::string text(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string();
  }

 private:
  sqlite3_stmt* st_;
};

// BEGIN IMMEDIATE now, ROLLBACK when destroyed without a successful commit.
class sql_transaction {
 public:
  sql_transaction(sqlite3* db, std::string* why) : db_(db) {
    open_ = sql_exec(db, "BEGIN IMMEDIATE", why);
  }
  sql_transaction(const sql_transaction&) = delete;
  sql_transaction& operator=(const sql_transaction&) = delete;
  ~sql_transaction() {
    if (open_) sql_exec(db_, "ROLLBACK", nullptr);
  }

  bool ok() const { return open_; }
  bool commit(std::string* why) {
    if (!open_ || !sql_exec(db_, "COMMIT", why)) return false;
    open_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};
