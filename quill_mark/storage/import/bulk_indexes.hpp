#pragma once
// The bulk road of a large import: when one import transaction adds many
// hands against what is stored, the secondary indexes of the fact tables are
// dropped inside the transaction and created again, from their exact stored
// text, before it commits. Building an index once from sorted rows is far
// cheaper than keeping it ordered through every insert. Only indexes nothing
// of the import reads are dropped (every fact lookup of the import goes by
// the hand's row id, which the primary keys lead with), never a primary key
// or a unique index. A failure or a kill rolls the DDL back with the rows.
//
// The road also leaves out the invalidation triggers that only delete a side
// table's rows of the hand being written. For a hand new to the store (no
// stored row with its identity, and a row id above every side-table row)
// they delete nothing: the import writes those side rows itself, after the
// rows that fire them. They come back from their stored text, in catalogue
// order, before the first record whose identity is stored, or before the
// commit.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace qm::bulk_indexes {

// The indexes the bulk road may drop, when present and not unique.
const std::vector<std::string_view>& droppable();
// The triggers it may leave out, when present.
const std::vector<std::string_view>& droppable_triggers();

// Whether an import of `adding` records into a store of `stored` hands
// takes the bulk road.
bool bulk_rule(int64_t adding, int64_t stored);

// Process-wide hooks for tests: `bulk` forces the road of every later
// import; `dropped` runs once the indexes are gone; `rebuilt` runs after
// each index was created again, with the number created so far;
// `triggers_back` runs once the left-out triggers were created again.
struct TestHooks {
    std::optional<bool> bulk;
    std::function<void()> dropped;
    std::function<void(std::size_t)> rebuilt;
    std::function<void()> triggers_back;
};
void set_test_hooks(TestHooks hooks);

// Runs after the indexes were created again, with the schema cookie the
// transaction started from, so that a marker trusting that exact schema can
// follow it (the schema is the same again, only its cookie moved).
using CookieKeeper = std::function<void(core::Connection&, int64_t cookie_before)>;
void add_cookie_keeper(CookieKeeper keeper);

// One import transaction's road. Construct it inside the open transaction
// before any record is applied; `finish` before the commit. Destroyed
// without `finish` (a failure), it leaves the rollback to restore the
// indexes.
class BulkRoad {
public:
    BulkRoad(core::Connection& db, int64_t adding);
    BulkRoad(const BulkRoad&) = delete;
    BulkRoad& operator=(const BulkRoad&) = delete;

    bool active() const { return !dropped_.empty() || !triggers_.empty(); }
    // The triggers left out, until they are created again.
    std::size_t triggers_left_out() const { return triggers_.size(); }
    // Creates the left-out triggers again now: the next record's identity
    // is stored. Outside any record's savepoint.
    void keep_triggers();
    void finish();

private:
    struct Dropped {
        std::string name;
        std::string sql;
    };
    // The objects `select_sql` lists (name, text) that `names` holds.
    static std::vector<Dropped> listed(core::Connection& db, const std::string& select_sql,
                                       const std::vector<std::string_view>& names);
    // Whether every side table the triggers clean holds rows only of stored
    // hands, so that no new row id has any.
    bool new_ids_are_clean() const;

    core::Connection& db_;
    int64_t cookie_before_ = 0;
    std::vector<Dropped> dropped_;
    std::vector<Dropped> triggers_;
};

}  // namespace qm::bulk_indexes
