#pragma once
// SQLite connections kept open for the agent's life in a small pool, bound parameters always.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/pyjson.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pemrox::db {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, bool damaged_file = false)
      : std::runtime_error(what), damaged_file_(damaged_file) {}
  // SQLite found the file not a database at all, or its content malformed: no statement on it
  // can succeed until the file is replaced.
  bool damaged_file() const { return damaged_file_; }

 private:
  bool damaged_file_;
};

// The most page cache each open connection keeps.
inline constexpr std::size_t kPageCacheBytes = 512 * 1024;

// The database file, relative to the working directory.
std::filesystem::path database_path();
// Tests and tools may point the layer at another file; the agent never does.
void set_database_path(std::filesystem::path path);

// An open connection and the statements it keeps prepared (db.cpp).
struct Handle;

// One prepared statement of a connection, made by Connection::prepare. On destruction it is reset
// and kept by the connection for the next use of the same text: the statements that write the
// log compile every trigger on the table, which costs more than running them.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1. A JSON value binds as its scalar (bool as 0/1); a JSON array
  // or object is refused.
  void bind(int index, std::nullptr_t);
  void bind(int index, std::int64_t v);
  void bind(int index, int v) { bind(index, static_cast<std::int64_t>(v)); }
  void bind(int index, double v);
  void bind(int index, std::string_view v);
  void bind(int index, const std::string& v) { bind(index, std::string_view(v)); }
  void bind(int index, const char* v) { bind(index, std::string_view(v)); }
  void bind(int index, const Json& v);
  template <class T>
  void bind(int index, const std::optional<T>& v) {
    if (v)
      bind(index, *v);
    else
      bind(index, nullptr);
  }

  // Advances to the next row; false once the statement is done.
  bool step();
  // Rewinds the statement for another run with new bindings.
  void reset();
  int column_count() const;
  std::string column_name(int i) const;
  bool is_null(int i) const;
  std::int64_t integer(int i) const;
  double real(int i) const;
  std::string text(int i) const;
  // The bytes of a column as text, valid until the statement steps or is reset.
  std::string_view text_view(int i) const;
  std::optional<std::string> text_opt(int i) const;
  Json value(int i) const;  // by storage class: integer, real, text or null
  Json row_object() const;  // the current row as {column: value} in column order

 private:
  friend class Connection;
  Statement(Handle& handle, std::string_view sql);

  Handle* handle_;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;  // the text it is kept under
};

// One connection for one operation of one thread: borrowed from the pool of open connections of
// the database file (a new one is opened when none is idle) and given back on destruction, rolled
// back first when a transaction is still open. Keeping connections open spares the checkpoint and
// removal of the WAL that closing the last connection on the file costs.
class Connection {
 public:
  // The database file of the working directory (WAL journal, busy time-out).
  Connection();
  // Another file: pooled when it is the database file, opened and closed for this use otherwise.
  explicit Connection(const std::filesystem::path& path);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs statements without parameters (several separated by ';').
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);

  template <class... A>
  Statement query(std::string_view sql, const A&... args) {
    Statement st = prepare(sql);
    int i = 0;
    (st.bind(++i, args), ...);
    return st;
  }
  // Runs one statement to its end and answers the number of rows it changed.
  template <class... A>
  int run(std::string_view sql, const A&... args) {
    Statement st = query(sql, args...);
    while (st.step()) {
    }
    return changes();
  }
  template <class... A>
  std::optional<Json> one(std::string_view sql, const A&... args) {
    Statement st = query(sql, args...);
    if (!st.step()) return std::nullopt;
    return st.row_object();
  }
  template <class... A>
  Json all(std::string_view sql, const A&... args) {
    Statement st = query(sql, args...);
    Json rows = Json::array();
    while (st.step()) rows.push_back(st.row_object());
    return rows;
  }

  int changes() const;
  // Rows changed by every statement this connection has run, triggers' work included.
  std::int64_t total_changes() const;
  std::int64_t last_insert_id() const;
  // Statements the connection keeps prepared for their next use (at most a fixed bound).
  std::size_t kept_statements() const;

 private:
  Handle* handle_ = nullptr;
  std::uint64_t generation_ = 0;  // of the pool it goes back to; 0: not pooled
};

// Closes the idle connections of the pool (the last one to close checkpoints the WAL).
void close_idle_connections();

// BEGIN IMMEDIATE on construction (the write lock is taken at once, waiting out the busy time-out);
// rolled back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& c);
  Transaction(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& c_;
  bool done_ = false;
};

// A savepoint inside the caller's transaction: one part of a larger group of writes. Released by
// release(); rolled back to (and released) on destruction otherwise, so that a part that fails
// leaves the group's other writes in place.
class Savepoint {
 public:
  explicit Savepoint(Connection& c);
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();
  void release();

 private:
  Connection& c_;
  bool done_ = false;
};

}  // namespace pemrox::db
