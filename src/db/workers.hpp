#pragma once
// The worker slots: the table copy of the central server's list, and the atomic claim of a slot.
#include <array>
#include <optional>
#include <string>

#include "db/db.hpp"

namespace pemrox::db {

// The fourteen worker fields, in table order; console and central server items use the same names.
inline constexpr std::array<const char*, 14> kWorkerColumns = {
    "worker_id", "type",         "name",          "user_id",          "team_id",
    "is_locked", "lock_session", "lock_datetime", "is_allocate",      "allocate_user_id",
    "is_active", "time_used",    "time_limit",    "last_run_datetime"};

// Whether an item is stored at all: it has a worker_id that is not null or empty.
bool has_worker_id(const Json& item);
// For an item with a worker_id: the first of the fourteen fields that it lacks or that holds a
// list or an object, or nothing when the item can be stored.
std::optional<std::string> worker_item_problem(const Json& item);

// Replaces the whole worker table in one transaction: items without a worker_id (absent, null or
// empty) are skipped, the first item of a given worker_id wins. An item with a worker_id that lacks
// one of the other fields throws, and the table keeps its previous rows.
void replace_workers(const Json& items);

// Every worker row as an object of its columns, in table order.
Json all_workers(Connection& c);

// Takes the first free slot (is_locked = 0) in table order, of the given type when one is named,
// and locks it for the session, as one step: two callers never take the same slot. Answers the row
// as it was selected (still reading is_locked 0), or nothing when no slot is free.
std::optional<Json> claim_free_worker(const std::string& session_id,
                                      const std::optional<std::string>& type);
// The same claim inside the caller's write transaction (a db::Transaction on `c`), so that what
// the run writes next commits with it; nothing is locked when it answers nothing.
std::optional<Json> claim_free_worker(Connection& c, const std::string& session_id,
                                      const std::optional<std::string>& type);

}  // namespace pemrox::db
