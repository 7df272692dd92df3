/*
 * Keeps the worker table in step with a JSON list and hands out its free rows. A replacement
 * deletes and refills the table inside one transaction. A claim selects the first unlocked row by
 * rowid and then locks it with a guarded update; the overload without a connection wraps those two
 * steps in its own transaction.
 */
#include "db/workers.hpp"

#include <fmt/format.h>

namespace pemrox::db {
namespace {

// Built once from kWorkerColumns, so the placeholders stand in the same order as the binds in
// replace_workers. OR IGNORE lets a repeated worker_id pass without an error, which keeps its
// first item.
const std::string& insert_sql() {
  static const std::string sql = [] {
    std::string cols, marks;
    for (const char* c : kWorkerColumns) {
      cols += cols.empty() ? "" : ", ";
      cols += c;
      marks += marks.empty() ? "?" : ", ?";
    }
    return fmt::format("INSERT OR IGNORE INTO worker ({}) VALUES ({})", cols, marks);
  }();
  return sql;
}

}  // namespace

bool has_worker_id(const Json& item) {
  if (!item.is_object()) return false;
  auto it = item.find("worker_id");
  if (it == item.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

std::optional<std::string> worker_item_problem(const Json& item) {
  for (const char* col : kWorkerColumns) {
    auto it = item.find(col);
    if (it == item.end() || it->is_structured()) return col;
  }
  return std::nullopt;
}

void replace_workers(const Json& items) {
  Connection c;
  Transaction tx(c);
  c.run("DELETE FROM worker");
  // Anything but an array inserts nothing, yet the commit below still runs and leaves the table
  // empty.
  if (items.is_array()) {
    for (const Json& item : items) {
      if (!has_worker_id(item)) continue;
      // The throw leaves before the commit, so the DELETE above does not take effect either.
      if (auto field = worker_item_problem(item))
        throw Error(fmt::format("worker item {} has no usable field '{}'", item["worker_id"].dump(),
                                *field));
      Statement st = c.prepare(insert_sql());
      int i = 0;
      for (const char* col : kWorkerColumns) st.bind(++i, item.at(col));
      while (st.step()) {
      }
    }
  }
  tx.commit();
}

Json all_workers(Connection& c) { return c.all("SELECT * FROM worker ORDER BY rowid"); }

std::optional<Json> claim_free_worker(Connection& c, const std::string& session_id,
                                      const std::optional<std::string>& type) {
  // Under the caller's BEGIN IMMEDIATE the select and the lock happen under one write lock.
  std::optional<Json> row =
      type ? c.one("SELECT * FROM worker WHERE is_locked = 0 AND type = ? ORDER BY rowid LIMIT 1",
                   *type)
           : c.one("SELECT * FROM worker WHERE is_locked = 0 ORDER BY rowid LIMIT 1");
  if (!row) return std::nullopt;
  c.run("UPDATE worker SET is_locked = 1, lock_session = ? WHERE worker_id = ? AND is_locked = 0",
        session_id, (*row)["worker_id"]);
  // The update repeats is_locked = 0, so a row locked since the select changes nothing and the
  // claim answers nothing.
  if (c.changes() != 1) return std::nullopt;
  return row;
}

std::optional<Json> claim_free_worker(const std::string& session_id,
                                      const std::optional<std::string>& type) {
  Connection c;
  Transaction tx(c);
  auto row = claim_free_worker(c, session_id, type);
  if (row) tx.commit();
  return row;
}

}  // namespace pemrox::db
