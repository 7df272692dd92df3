#include "db/db.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace pemrox::db {
namespace {

// How long a statement waits for another connection's write to end. A log written by an older
// build gets its indexes made in the background after the start, one statement each, which holds
// the write lock for seconds on a large log (11.5 s at 5M rows, measured): a run's own writes
// wait for it rather than fail.
constexpr int kBusyTimeoutMs = 60000;
// Idle connections kept open; more may be open while many threads work at once, the extra ones
// are closed when given back.
constexpr std::size_t kIdleConnections = 4;

// WAL with synchronous=NORMAL: a commit is in the WAL file (the operating system's cache) when it
// returns, so it survives a crash of the agent; the WAL is synced at each checkpoint, so a power
// cut can lose the commits since the last one but never corrupts the file. The page cache of each
// connection is bounded at kPageCacheBytes (SQLite's own default is 2 MiB): the log grows with
// every run and each connection would otherwise keep the newest pages it touched until its cache
// is full, several MiB over all connections; pages beyond the bound come from the operating
// system's file cache.
const std::string& connection_settings() {
  static const std::string settings =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=8388608; "
      "PRAGMA cache_size=-" +
      std::to_string(kPageCacheBytes / 1024) + ";";
  return settings;
}

// Statements a connection keeps prepared, the least recently used given up first. A run uses
// about twenty distinct texts; the bound keeps a connection's memory flat whatever runs on it.
constexpr std::size_t kKeptStatements = 32;

}  // namespace

struct Handle {
  sqlite3* db;
  // Reset statements by their text, the most recently given back last.
  std::vector<std::pair<std::string, sqlite3_stmt*>> kept;

  explicit Handle(sqlite3* db) : db(db) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    for (auto& k : kept) sqlite3_finalize(k.second);
    sqlite3_close_v2(db);
  }

  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      if (it->first != sql) continue;
      sqlite3_stmt* st = it->second;
      kept.erase(std::next(it).base());
      return st;
    }
    return nullptr;
  }

  void keep(std::string sql, sqlite3_stmt* st) {
    if (kept.size() >= kKeptStatements) {
      sqlite3_finalize(kept.front().second);
      kept.erase(kept.begin());
    }
    kept.emplace_back(std::move(sql), st);
  }
};

namespace {

struct Pool {
  std::mutex mutex;
  std::filesystem::path path = "data.db";
  // Changes with the path: a connection of an earlier path is closed when given back.
  std::uint64_t generation = 1;
  std::vector<Handle*> idle;
};

// Never destroyed: a connection may still be given back while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

bool damaged(int code) {
  code &= 0xff;  // the primary result code
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"),
              db && damaged(sqlite3_extended_errcode(db)));
}

void exec_on(sqlite3* db, std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw Error(msg, damaged(rc));
  }
}

// A file that holds bytes but not SQLite's header is no database, whatever lies beside it: with
// a WAL file left over from another database, SQLite would take that WAL's pages for the
// database and write them into the file at the next checkpoint. Read through SQLite's own
// descriptor: opening and closing another one on the file would let go of the locks that this
// process's connections hold on it (POSIX record locks belong to the process, and any close of
// the file drops them all).
bool foreign_file(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return false;
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size == 0) return false;  // new
  constexpr char kHeader[] = "SQLite format 3";  // 16 bytes with its terminating zero
  char head[sizeof kHeader] = {};
  const int rc = file->pMethods->xRead(file, head, sizeof head, 0);
  if (rc == SQLITE_IOERR_SHORT_READ) return true;  // shorter than a header
  return rc == SQLITE_OK && std::memcmp(head, kHeader, sizeof head) != 0;
}

sqlite3* open_connection(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // SQLite takes a file name as UTF-8 on every system.
  const std::u8string name = path.u8string();
  if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw Error("cannot open database " + path.string() + ": " + msg);
  }
  if (foreign_file(db)) {
    sqlite3_close(db);
    throw Error("cannot open database " + path.string() + ": file is not a database", true);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  try {
    // The first statements read the file's header: a file that is not a database fails here,
    // and is left as it is.
    exec_on(db, connection_settings());
  } catch (const Error& e) {
    sqlite3_close(db);
    throw Error("cannot open database " + path.string() + ": " + e.what(), e.damaged_file());
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  return db;
}

void close_all(std::vector<Handle*>& handles) {
  for (Handle* h : handles) delete h;
  handles.clear();
}

// A connection goes back to the pool only clean: no transaction open, no statement still running.
// Statements that are prepared but reset stay: the keyword index keeps its own on the connection,
// and counting those closed every connection that had written a log row (the last one on the
// file then pays a checkpoint and the WAL's removal).
bool clean(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) {
    try {
      exec_on(db, "ROLLBACK");
    } catch (...) {
    }
  }
  if (!sqlite3_get_autocommit(db)) return false;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
    if (sqlite3_stmt_busy(s)) return false;
  return true;
}

}  // namespace

std::filesystem::path database_path() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.path;
}

void set_database_path(std::filesystem::path path) {
  Pool& p = pool();
  std::vector<Handle*> old;
  {
    std::lock_guard lock(p.mutex);
    p.path = std::move(path);
    ++p.generation;
    old.swap(p.idle);
  }
  close_all(old);
}

void close_idle_connections() {
  Pool& p = pool();
  std::vector<Handle*> old;
  {
    std::lock_guard lock(p.mutex);
    old.swap(p.idle);
  }
  close_all(old);
}

Statement::Statement(Handle& handle, std::string_view sql)
    : handle_(&handle), db_(handle.db), stmt_(handle.take(sql)), sql_(sql) {
  if (stmt_) return;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt_, nullptr) != SQLITE_OK)
    fail(db_, "prepare");
}

Statement::Statement(Statement&& other) noexcept
    : handle_(other.handle_), db_(other.db_), stmt_(other.stmt_), sql_(std::move(other.sql_)) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  try {
    handle_->keep(std::move(sql_), stmt_);
  } catch (...) {
    sqlite3_finalize(stmt_);
  }
}

void Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
}
void Statement::bind(int index, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) fail(db_, "bind");
}
void Statement::bind(int index, double v) {
  if (sqlite3_bind_double(stmt_, index, v) != SQLITE_OK) fail(db_, "bind");
}
void Statement::bind(int index, std::string_view v) {
  if (sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    fail(db_, "bind");
}
void Statement::bind(int index, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return bind(index, nullptr);
    case Json::value_t::boolean:
      return bind(index, static_cast<std::int64_t>(v.get<bool>()));
    case Json::value_t::number_integer:
      return bind(index, v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      // Beyond SQLite's integers an unsigned value is kept as a real, as SQLite keeps an integer
      // literal too large for its integers (never wrapped round to a negative number).
      const std::uint64_t u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return bind(index, static_cast<double>(u));
      return bind(index, static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float:
      return bind(index, v.get<double>());
    case Json::value_t::string:
      return bind(index, std::string_view(v.get_ref<const std::string&>()));
    default:
      throw Error("Error binding parameter " + std::to_string(index) + ": type '" +
                  std::string(v.type_name()) + "' is not supported");
  }
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int i) const { return sqlite3_column_name(stmt_, i); }
bool Statement::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
std::int64_t Statement::integer(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::text(int i) const { return std::string(text_view(i)); }

std::string_view Statement::text_view(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::optional<std::string> Statement::text_opt(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}

Json Statement::value(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return integer(i);
    case SQLITE_FLOAT:
      return real(i);
    case SQLITE_NULL:
      return nullptr;
    default:
      return text(i);
  }
}

Json Statement::row_object() const {
  Json row = Json::object();
  for (int i = 0; i < column_count(); ++i) row[column_name(i)] = value(i);
  return row;
}

Connection::Connection() {
  Pool& p = pool();
  std::filesystem::path path;
  {
    std::lock_guard lock(p.mutex);
    generation_ = p.generation;
    if (!p.idle.empty()) {
      handle_ = p.idle.back();
      p.idle.pop_back();
      return;
    }
    path = p.path;
  }
  handle_ = new Handle(open_connection(path));
}

Connection::Connection(const std::filesystem::path& path) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (path == p.path) {
      generation_ = p.generation;
      if (!p.idle.empty()) {
        handle_ = p.idle.back();
        p.idle.pop_back();
        return;
      }
    }
  }
  handle_ = new Handle(open_connection(path));
}

Connection::~Connection() {
  if (!handle_) return;
  if (generation_ != 0 && clean(handle_->db)) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (generation_ == p.generation && p.idle.size() < kIdleConnections) {
      p.idle.push_back(handle_);
      return;
    }
  }
  delete handle_;
}

void Connection::exec(std::string_view sql) { exec_on(handle_->db, sql); }

Statement Connection::prepare(std::string_view sql) { return Statement(*handle_, sql); }
int Connection::changes() const { return sqlite3_changes(handle_->db); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(handle_->db); }
std::int64_t Connection::last_insert_id() const { return sqlite3_last_insert_rowid(handle_->db); }
std::size_t Connection::kept_statements() const { return handle_->kept.size(); }

Transaction::Transaction(Connection& c) : c_(c) { c_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!done_) {
    try {
      c_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  c_.exec("COMMIT");
  done_ = true;
}

Savepoint::Savepoint(Connection& c) : c_(c) { c_.exec("SAVEPOINT part"); }

Savepoint::~Savepoint() {
  if (!done_) {
    try {
      c_.exec("ROLLBACK TO part; RELEASE part");
    } catch (...) {
    }
  }
}

void Savepoint::release() {
  c_.exec("RELEASE part");
  done_ = true;
}

}  // namespace pemrox::db
