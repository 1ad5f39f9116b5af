#pragma once
// The durable HUD counter cache: its three tables and index (counters per
// statistic revision and exact account scope, the completion ledger of hands
// already counted, the cache meta rows), the cache format, the construction
// and upgrade of that storage, and the read-only admission every HUD read and
// the start-up planner run. Current storage is never rebuilt silently.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hud/hud_coverage_proofs.hpp"
#include "quill_mark/storage/schema/hud_storage.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::analytics {
class Analytics;
}

namespace qm::hud_cache {

// The counter storage itself belongs to the storage layer; its names stay
// reachable here for the HUD's own code.
using hud_storage::assert_cache_storage;
using hud_storage::CACHE_FORMAT_VERSION;
using hud_storage::CACHE_INDEX_SQL;
using hud_storage::CACHE_META_SQL;
using hud_storage::CACHE_TABLE_SQL;
using hud_storage::COMPLETIONS_SQL;
using hud_storage::normal_sql;
using hud_storage::plan_storage;
using hud_storage::repair_reason;
using hud_storage::reset_after_position_repair;
using hud_storage::SCOPE_FIELDS;
using hud_storage::StoragePlan;

inline constexpr const char* SAVEPOINT_PREFIX = "hud_cache_";

// What add_hand did: whether the hand entered the ledger now, how many
// counter rows received it (an addition may be zero), how many of those the
// hand's grouped evaluation counted, and, when nothing was added,
// "not_complete" or "already_counted".
struct AddedHand {
    bool added = false;
    int64_t updated = 0;
    int64_t grouped = 0;
    std::optional<std::string> reason;
};

class HudCache {
public:
    // Checks or builds the storage on the store's write connection, which the
    // statistics engine must share.
    HudCache(core::Connection& db, analytics::Analytics& analytics);
    HudCache(const HudCache&) = delete;
    HudCache& operator=(const HudCache&) = delete;

    // Deletes every counter and ledger row and marks every complete hand, so
    // the next read of each key recounts it from the current facts.
    void invalidate_all();

    // Adds one newly completed hand to the counter rows already read for its
    // accounts, inside the cache savepoint; marks it in the ledger once.
    AddedHand add_hand(int64_t row_id);
    AddedHand add_hand(bool) = delete;

    core::Connection& db() const { return *db_; }
    analytics::Analytics& analytics() const { return *analytics_; }

    // Counter reads: {id: value record} in the order of the distinct ids, for
    // up to 64 statistics over one account scope (the full scope with player,
    // or an older shape). Missing or stale rows are counted and stored.
    nlohmann::json values(const nlohmann::json& ids, const nlohmann::json& scope,
                          const nlohmann::json& versions = nullptr);
    // The same with counts summed over 1 to 100 distinct {room, player}
    // members of the scope's room; the scope's own player selects no rows.
    nlohmann::json combined_values(const nlohmann::json& ids, const nlohmann::json& scope,
                                   const nlohmann::json& members, const nlohmann::json& versions = nullptr);
    // Opens a coverage session for the enclosing block, or joins the open one.
    hud_coverage_proofs::Snapshot coverage_snapshot() { return proofs_.open(); }
    // The one way reads change counter rows; returns the statement's changes.
    int64_t cache_write(std::string_view sql, const std::vector<core::SqlValue>& args) {
        return proofs_.write(sql, args);
    }
    hud_coverage_proofs::Proofs& coverage_proofs() { return proofs_; }

    // The coverage of a statistic without a decision context over one
    // identity, kept like the proofs. An import that is the only write since
    // it was kept need not end it: the hands the import counted for the
    // identity's accounts are owed, and added to the provider records on
    // the next read that wants it.
    struct KeptCoverage {
        nlohmann::json coverage;  // null where no provider applies
        // The provider records, when hands may be added to them.
        std::optional<std::vector<nlohmann::json>> parts;
        std::vector<std::pair<std::string, std::string>> accounts;  // (room, player)
        std::vector<int64_t> owed;
        // The scope without its player and the options the coverage was
        // counted under: kept coverages of one definition alike in these
        // settle their owed hands in one statement grouped by account.
        nlohmann::json scope;
        bool reviewed_ownership = false;
        bool participated_only = false;
        // The number of carries before the first whose hands are owed. Kept
        // coverages with the same number owe, each for its own accounts,
        // exactly the hands those accounts played in the same carries.
        uint64_t owed_since = 0;
    };
    // By (fingerprint, identity).
    using CoverageMemo = hud_coverage_proofs::LineageMemo<std::pair<std::string, std::string>, KeptCoverage>;
    CoverageMemo& coverage_memo() { return coverages_; }
    // How many imports the kept coverage was carried across.
    uint64_t carries() const { return carries_; }

    // The import road's bounds: after `import_began`, add_hand notes every
    // hand it counts; `import_committed` closes the list once the import's
    // transaction committed. Kept coverage survives only when nothing else
    // wrote between the last clean read and the next one.
    void import_began();
    void import_committed();

    // The selected definitions of one read with their fingerprints for the
    // scope's room.
    struct Selected {
        std::vector<nlohmann::json> definitions;
        std::vector<std::string> fingerprints;
    };
    struct ImportState;

private:
    void build();
    // Brings the coverage memo to `lineage`, carrying it across a committed
    // import when that import is the only write since it was kept.
    void carry_coverage(std::optional<uint64_t> lineage);
    // Storage admission, and the game context's when `game_kind` is set,
    // once per lineage.
    void admit(std::optional<uint64_t> lineage, const nlohmann::json& key);
    // The definitions of `ids` at `versions` for the key's family, kept per
    // lineage with their fingerprints for the key's room, except where a
    // decision context or an expression leaves fingerprinting to the read.
    std::shared_ptr<const Selected> select(std::optional<uint64_t> lineage, const nlohmann::json& ids,
                                           const nlohmann::json& key, const nlohmann::json& versions);
    // `selected` with every fingerprint.
    std::shared_ptr<const Selected> fingerprinted(std::shared_ptr<const Selected> selected,
                                                  const nlohmann::json& key);

    core::Connection* db_;
    analytics::Analytics* analytics_;
    hud_coverage_proofs::Proofs proofs_{*db_};
    // What warm reads would otherwise derive again from the database:
    // admissions and selections.
    std::optional<uint64_t> storage_admitted_, context_admitted_;
    hud_coverage_proofs::LineageMemo<std::string, std::shared_ptr<const Selected>> selections_;
    CoverageMemo coverages_;
    // An import that began where the last clean read ended: the lineage it
    // started from, the hands it counted and, once committed, where it left
    // the database. Imports in a row extend one carry.
    struct Carry {
        uint64_t from = 0;
        std::vector<int64_t> hands;
        bool open = true;
        std::pair<hud_coverage_proofs::Guard, int64_t> to;
    };
    std::optional<Carry> carry_;
    uint64_t carries_ = 0;
    // The context and policy revisions the kept coverage was made under.
    std::pair<int64_t, int64_t> coverage_revisions_{-1, -1};
    // add_hand's definitions and prepared statements, made on first use.
    std::shared_ptr<ImportState> import_;
    // The counter row select every single-account read runs, parsed once.
    statement_cache::StatementCache reads_{*db_};
};

// Tests: with `true`, add_hand counts every row by its own key's batches
// instead of one grouped evaluation of the hand.
void force_per_key_import(bool on);

// Runs `body` inside the cache savepoint ("hud_cache_" and a fresh UUID):
// released on success, undone and released on failure while the transaction
// is still open. Without a caller transaction its release commits.
void atomic(core::Connection& db, const std::function<void()>& body);

}  // namespace qm::hud_cache
