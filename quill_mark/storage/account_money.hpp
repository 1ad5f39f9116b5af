#pragma once
// Money sums per account, hero flag, position and big blind over the
// complete hands' participant rows, so that a results breakdown of one
// player or of the hero sums a few rows per account instead of every
// participant row. Amounts stay per currency and unit scale (both are part
// of the key) and exact integers. They are trusted only at the fact rows'
// generation they were counted under (the statistic counts' generation,
// moved by triggers on every fact-row write and hand deletion); imports
// advance them in their own transaction, the full rebuild recounts them,
// and anything else leaves them stale until the maintenance recount, the
// reads answering from the rows meanwhile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace qm::account_money {

// Creates the tables and the reader's index when missing, in `schema`
// ("temp" beside a read-only file). A file with participant rows starts
// stale; an empty one current.
void install_schema(core::Connection& db, std::string_view schema = "main");
std::vector<std::string> table_names();
bool schema_ready(core::Connection& db);

// Whether the sums stand for the current fact rows on this connection.
bool current(core::Connection& db);

// The sums of every complete hand, with the generation they were read at.
struct Counted {
    int64_t generation = 0;
    std::vector<std::vector<core::SqlValue>> rows;  // key columns, then the four sums
};
// None without the layout, or when a sum leaves the integer range.
std::optional<Counted> count(core::Connection& db);

// Replaces the sums and marks them current unless the fact rows moved since
// they were counted (false). Inside the caller's transaction.
bool publish(core::Connection& db, const Counted& counted);

// Counts and publishes on one connection (the full rebuild, tests).
bool recount(core::Connection& db);

// Adds an import's newly inserted hands inside its writing transaction.
// Advanced only when the sums were current before these hands' fact rows
// were written (the generation moved by exactly their rows); otherwise, or
// when a sum would leave the integer range, they stay stale.
bool add(core::Connection& db, const std::vector<int64_t>& row_ids);

// The sums' key columns as the reads group them, and the sums.
inline constexpr const char* KEY_COLUMNS =
    "room,player,family,variant,ruleset_id,currency,unit_scale,betting,hero,position,big_blind";
inline constexpr const char* SUM_COLUMNS = "hands,net,won,invested";

}  // namespace qm::account_money

// What a count keyed by reported stakes read, with the fact rows'
// generation and the recorded stakes revision it was read at.
namespace qm::stakes_counts {

struct Counted {
    int64_t generation = 0;
    int64_t revision = 0;
    std::vector<std::vector<core::SqlValue>> rows;  // key columns, then the totals
};

}  // namespace qm::stakes_counts

// The stakes inventory's hand counts: per participant room, betting,
// currency and unit scale and the hand's reported stakes, the complete
// hands and those whose stakes record is unavailable, so that the unfiltered
// inventory reads a few rows instead of every participant row. They depend
// on the fact rows and on the stakes and context records, so they are
// trusted only at both the fact rows' generation and the recorded stakes
// revision they were counted under. Imports add their new hands in their own
// transaction, the full rebuild and the maintenance recount count afresh.
namespace qm::inventory_sums {

void install_schema(core::Connection& db, std::string_view schema = "main");
bool schema_ready(core::Connection& db);
bool current(core::Connection& db);

using Counted = stakes_counts::Counted;  // key columns, hands, unavailable hands
std::optional<Counted> count(core::Connection& db);
// Replaces the sums unless the fact rows or the records moved since they
// were counted (false). Inside the caller's transaction.
bool publish(core::Connection& db, const Counted& counted);
bool recount(core::Connection& db);
// Adds an import's newly inserted hands inside its writing transaction, when
// the sums were current before them: the generation moved by exactly their
// fact rows and the revision by exactly their stakes and context rows.
bool add(core::Connection& db, const std::vector<int64_t>& row_ids);

// The key as the inventory orders it, then the two counts.
inline constexpr const char* KEY_COLUMNS =
    "room,betting,currency,unit_scale,small_blind,big_blind,small_bet,big_bet,ante_amount,ante_mode";

}  // namespace qm::inventory_sums

// Money sums per account, hero flag, position and accounting big blind as
// the money sums keep them, further keyed by the hand's game kind and
// reported stakes, with the hands whose stakes record is unavailable, so
// that results by stakes of one player or of the hero sum a few rows per
// account. Trusted, added and recounted as the inventory's counts are.
namespace qm::account_stakes {

void install_schema(core::Connection& db, std::string_view schema = "main");
bool schema_ready(core::Connection& db);
bool current(core::Connection& db);

using Counted = stakes_counts::Counted;  // key columns, then the five sums
std::optional<Counted> count(core::Connection& db);
bool publish(core::Connection& db, const Counted& counted);
bool recount(core::Connection& db);
bool add(core::Connection& db, const std::vector<int64_t>& row_ids);

// The stakes columns are named as the results' stakes rows name them.
inline constexpr const char* KEY_COLUMNS =
    "room,player,family,variant,ruleset_id,currency,unit_scale,betting,hero,position,big_blind,game_kind,"
    "stakes_small_blind,stakes_big_blind,stakes_small_bet,stakes_big_bet,stakes_ante_amount,stakes_ante_mode";
inline constexpr const char* SUM_COLUMNS = "hands,net,won,invested,unavailable_hands";

}  // namespace qm::account_stakes
