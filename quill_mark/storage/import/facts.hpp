#pragma once
// The fact projection of a complete hand (one summary, one participant record
// per player who took part, one decision record per recorded decision) and
// the writers that keep the derived tables in step with one stored hand:
// facts with running per-scope totals, rosters, table heads and table
// presentations. Facts describe only what was recorded as it happened.

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::facts {

inline constexpr int64_t FACT_VERSION = 10;
inline constexpr int64_t POSITION_VERSION = 3;
// Display rank of any label outside POSITION_LABELS ("UNKNOWN" included).
inline constexpr int UNKNOWN_POSITION_RANK = 68;
inline constexpr std::string_view UNKNOWN_POSITION = "UNKNOWN";

// The 68 labels in first-round order; a label's index is its display rank.
// "MP" is part of the order, but the labelling never assigns it.
extern const std::array<std::string, 68> POSITION_LABELS;

// The explanation of the four stored participant statistics, in this order.
struct StatDefinition {
    std::string_view key;
    std::string_view text;
};
extern const std::array<StatDefinition, 4> STAT_DEFINITIONS;

struct GameIdentity {
    std::string family;
    std::string ruleset_id;
    bool operator==(const GameIdentity&) const = default;
};

// (family, rule set id) of a canonical hand; value errors for an unknown
// legacy variant, a hybrid hand whose family or variant is not its rule
// set's, or an unsupported schema version.
GameIdentity game_identity(const nlohmann::json& hand);

// A hand time as indexed UTC text with six fractional digits and "+00:00";
// a value error unless the text carries an explicit zero UTC offset.
std::string indexed_timestamp(std::string_view text);
std::string indexed_timestamp(const nlohmann::json& value);
inline std::string indexed_timestamp(const char* text) { return indexed_timestamp(std::string_view(text)); }
inline std::string indexed_timestamp(const std::string& text) { return indexed_timestamp(std::string_view(text)); }

// The player's collected amounts minus what he posted, bet, raised and
// called, plus what was returned to him; nullopt when `name` is not a
// nonempty text.
std::optional<int64_t> money_net(const nlohmann::json& hand, const nlohmann::json& name);

// The statistic counters of one player.
struct PlayerCounters {
    int64_t vpip_opportunity = 0;
    int64_t vpip = 0;
    int64_t pfr_opportunity = 0;
    int64_t pfr = 0;
    int64_t showdown_opportunity = 0;
    int64_t showdown = 0;
    int64_t pat_opportunity = 0;
    int64_t pat = 0;
    int64_t draws = 0;
    int64_t drawn_cards = 0;
    int64_t aggressive = 0;
    int64_t calls = 0;
    int64_t invested = 0;
    int64_t won = 0;
    int64_t net = 0;
};
PlayerCounters player_fact(const nlohmann::json& hand, std::string_view name);

// Player name to position label, for seated players only.
std::map<std::string, std::string> positions(const nlohmann::json& hand);

// SQL rank expression for a position column; `column` is always an internal
// expression of the caller, never request input.
std::string position_sort_sql(std::string_view column);
// The same order in memory: (index, "") for a known label, (68, label)
// otherwise (an empty label when missing).
std::pair<int, std::string> position_key(std::optional<std::string_view> label);

// Per-round draw tallies, keyed by the round as decimal text.
struct DrawRound {
    int64_t cards = 0;
    std::map<std::string, int64_t> distribution;  // keyed by cards drawn, as decimal text
    int64_t opportunities = 0;
    int64_t pat_hits = 0;
    bool operator==(const DrawRound&) const = default;
};
using DrawRounds = std::map<std::string, DrawRound>;

// JSON text of an object with sorted keys in the default separators.
std::string draw_rounds_json(const DrawRounds& rounds);
// Reads the "draw_rounds" member of a participant or totals `data` text.
DrawRounds parse_draw_rounds(std::string_view data);

struct HandSummary {
    int64_t hand_row_id = 0;
    int64_t player_count = 0;
    int64_t event_count = 0;
    int64_t big_blind = 0;
    std::string betting;
    int64_t total_pot = 0;
    int64_t rake = 0;
    std::optional<int64_t> hero_net;
};

// One participant record; fields in the column order of participant_facts.
struct ParticipantFact {
    int64_t hand_row_id = 0;
    std::string player;
    std::string room;
    std::string family;
    std::string variant;
    std::string ruleset_id;
    std::string currency;
    int64_t unit_scale = 0;
    std::string timestamp;
    std::string table_name;
    int64_t seat = 0;
    std::string position;
    int64_t hero = 0;
    int64_t net = 0;
    int64_t invested = 0;
    int64_t won = 0;
    int64_t big_blind = 0;
    std::string betting;
    int64_t vpip_opportunity = 0;
    int64_t vpip = 0;
    int64_t pfr_opportunity = 0;
    int64_t pfr = 0;
    int64_t showdown_opportunity = 0;
    int64_t showdown = 0;
    int64_t pat_opportunity = 0;
    int64_t pat = 0;
    int64_t aggressive = 0;
    int64_t calls = 0;
    int64_t draws = 0;
    int64_t drawn_cards = 0;
    std::string data;  // ParticipantFactData text
    // The content of `data`, kept typed for the totals.
    DrawRounds draw_rounds;
    int64_t starting_stack = 0;
    bool participated = false;

    // The fifteen summed totals after `hands`, in NUMERIC_TOTALS order.
    std::array<int64_t, 15> totals() const;
};

// One decision record; fields in the column order of decision_facts.
struct DecisionFact {
    int64_t hand_row_id = 0;
    int64_t event_index = 0;
    std::string player;
    std::optional<int64_t> phase;
    std::optional<int64_t> betting_round;
    std::optional<int64_t> draw_round;
    std::optional<int64_t> source_order;
    std::string kind;
    int64_t amount = 0;
    int64_t pot_before = 0;
    int64_t stack_before = 0;
    int64_t facing_bet = 0;
    int64_t prior_aggressor = 0;
    std::optional<int64_t> draw_count;
    std::optional<int64_t> pat;
    std::string position;
};

struct Projection {
    HandSummary summary;
    std::vector<ParticipantFact> participants;  // in player-list order
    std::vector<DecisionFact> decisions;        // in event order
};

// Projects a complete canonical hand. A hand that lacks a field the
// projection reads raises a value error naming the field.
Projection project_hand(const nlohmann::json& hand, int64_t hand_row_id);

// What the registered sidecar publishers computed ahead for one hand, in
// their order (see SidecarPublisher below).
using PreparedSidecars = std::vector<std::shared_ptr<const void>>;

// project_hand computed ahead of the write, before the hand has a row id,
// or what it raised; with it, optionally, the sidecars' pure work or what
// that raised (raised again where the publication would have raised it).
struct ProjectedAhead {
    std::optional<Projection> projection;  // hand_row_id 0 throughout
    std::exception_ptr failure;
    std::optional<PreparedSidecars> sidecars;
    std::exception_ptr sidecar_failure;
};
ProjectedAhead project_ahead(const nlohmann::json& hand);

// ---- Table identity and presentation ---------------------------------------

// "table_" and the first 32 hex characters of the SHA-256 of the compact
// JSON array [room, table name].
std::string table_binding_id(std::string_view room, std::string_view table_name);

// The 15 values of a table_presentations row, in column order.
struct PresentationRecord {
    std::string binding_id;
    std::string room;
    std::string table_name;
    int64_t hand_row_id = 0;
    std::string hand_digest;
    std::string hand_status;
    std::optional<int64_t> max_seats;
    std::string capacity_evidence;
    std::optional<std::string> capacity_issue;
    std::optional<int64_t> button_seat;
    std::optional<int64_t> hero_seat;
    std::string roster;
    std::string roster_digest;
    std::string lineup_revision;
    std::optional<std::string> betting;
};

// The stored row's own values that a presentation reads.
struct HandRowIdentity {
    int64_t row_id = 0;
    std::string room;
    std::string table_name;
    std::string digest;
    std::string status;
    std::string filename;
};

PresentationRecord presentation_record(const HandRowIdentity& row, const nlohmann::json& hand);

// "<head> VALUES (?1, ...), (...)" for 1 to `most` rows of `width`
// parameters each (entry n - 1 has n rows). Writers whose inserts fire
// triggers put many rows in one statement: every statement run opens a
// statement journal, which cost more than the rows themselves.
std::vector<std::string> multi_row_inserts(std::string_view head, size_t width, size_t most);

// Rows per statement of insert_batched. Each statement run opens a
// statement journal when it fires triggers, and CHECK constraints with IN
// lists build their lookup once per run: one run per row paid both per row.
inline constexpr size_t INSERT_BATCH = 32;

// Inserts `items` in order, INSERT_BATCH rows per statement, through
// `texts` (multi_row_inserts(head, width, INSERT_BATCH)); `bind` binds one
// item at parameter offset `at` (its first parameter is at + 1).
template <class Item, class Bind>
void insert_batched(statement_cache::StatementCache& sql, const std::vector<std::string>& texts, size_t width,
                    const std::vector<Item>& items, Bind bind) {
    for (size_t done = 0; done < items.size();) {
        const size_t rows = std::min(INSERT_BATCH, items.size() - done);
        auto insert = sql.use(texts[rows - 1]);
        for (size_t k = 0; k < rows; ++k) bind(*insert, static_cast<int>(k * width), items[done + k]);
        insert->run();
        done += rows;
    }
}

// The (player, seat) rows hand_rosters holds for a hand, in player-list
// order: named players with an integer seat, each name once.
std::vector<std::pair<std::string, int64_t>> roster_rows(const nlohmann::json& hand);

// ---- Writers ----------------------------------------------------------------

// The writers on one connection, with their statements prepared once. They
// run inside the caller's transaction, never commit, and raise whatever the
// projection or SQL raises (the caller's savepoint undoes partial work).
// The player_totals rows as one import transaction stored them, for the
// writers of its jobs to share (an upload batch applies one job per record).
// Cleared with every rollback of a savepoint a sharing writer wrote under.
class RememberedTotals {
public:
    void clear() { rows_.clear(); }

private:
    friend class FactWriter;
    using ScopeKey = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, int64_t>;
    struct StoredTotals {
        std::array<int64_t, 16> totals{};  // hands, then ParticipantFact::totals()
        DrawRounds rounds;
    };
    std::map<ScopeKey, StoredTotals> rows_;  // rows as stored now; all zero when absent
};

class FactWriter {
public:
    explicit FactWriter(core::Connection& db) : own_(std::in_place, db), cache_(&*own_) {}
    // Writes through a cache that outlives this writer (the store's), so a
    // one-hand import does not prepare every statement and its triggers again.
    explicit FactWriter(statement_cache::StatementCache& shared) : cache_(&shared) {}

    // Replaces the hand's summary, participant and decision rows and its
    // contribution to player_totals; without a hand only removes them.
    void write_facts(int64_t row_id, const nlohmann::json* hand = nullptr,
                     const nlohmann::json* validation = nullptr);
    // The same with the projection of `hand` computed ahead (consumed).
    void write_facts(int64_t row_id, const nlohmann::json& hand, const nlohmann::json* validation,
                     ProjectedAhead& ahead);
    // Adds (sign 1) or subtracts (sign -1) one participant record into its
    // player_totals row; a row whose hands fall to zero is deleted.
    void accumulate(const ParticipantFact& fact, int sign);
    // Replaces the hand's hand_rosters rows.
    void write_roster(int64_t row_id, const nlohmann::json& hand);
    // Moves table heads for the hand's current row and refreshes the
    // presentation of every table it touched. `hand`, when given, is the
    // canonical record of that row (it saves parsing the stored text).
    void write_table_head(int64_t row_id, const nlohmann::json* hand = nullptr);
    // Rebuilds all of table_presentations from the current heads.
    void hydrate_table_presentations(const layout::Check& check = {});

    // From now on, remembers every player_totals row this writer reads or
    // writes, so that adding to it again does not read and parse it back.
    // Only for a caller that changes player_totals through this writer alone
    // and calls forget_totals() whenever a savepoint it wrote under rolls back.
    // `shared`, when given, holds them for the whole transaction instead.
    void remember_totals(RememberedTotals* shared = nullptr) {
        remember_totals_ = true;
        if (shared != nullptr) totals_ = shared;
    }
    void forget_totals() { totals_->clear(); }

private:
    using StoredTotals = RememberedTotals::StoredTotals;

    void write_facts(int64_t row_id, const nlohmann::json* hand, const nlohmann::json* validation,
                     ProjectedAhead* ahead);
    void insert_projection(const Projection& projection);
    void rechoose_head(const std::array<std::string, 5>& key);
    void refresh_presentation(const std::string& room, const std::string& table_name, int64_t given_row,
                              const nlohmann::json* given_hand);
    std::optional<HandRowIdentity> newest_head_hand(const std::string& room, const std::string& table_name);
    void insert_presentation(const HandRowIdentity& row, const nlohmann::json& hand);

    std::optional<statement_cache::StatementCache> own_;
    statement_cache::StatementCache* cache_;
    bool remember_totals_ = false;
    RememberedTotals own_totals_;
    RememberedTotals* totals_ = &own_totals_;
};

// One-shot forms of the writers for callers without a long-lived writer.
void write_facts(core::Connection& db, int64_t row_id, const nlohmann::json* hand = nullptr,
                 const nlohmann::json* validation = nullptr);
void accumulate(core::Connection& db, const ParticipantFact& fact, int sign);
void write_roster(core::Connection& db, int64_t row_id, const nlohmann::json& hand);
void write_table_head(core::Connection& db, int64_t row_id, const nlohmann::json* hand = nullptr);
void hydrate_table_presentations(core::Connection& db, const layout::Check& check = {});

// The sidecar projections (opening flags, continuation bets, raise
// opportunities, research, causal wager) live in higher layers. Each
// registers one publisher, in that order, before the first store opens;
// the import, the content rebuild and the position repair reach them all
// through publish_sidecar_projections, right after a hand's facts. A
// publisher does nothing while its own storage is not ready.
struct SidecarPublisher {
    std::string_view name;
    // The pure part of the work for one complete hand (hand, its projected
    // decisions, its validation, digest and canonical text), computed ahead
    // off the store lock; may be empty.
    std::function<std::shared_ptr<const void>(const nlohmann::json& hand, const Projection& projection,
                                              const nlohmann::json& validation, std::string_view digest,
                                              std::string_view canonical)>
        prepare = {};
    // Writes one hand inside the caller's transaction; `prepared` is what
    // prepare gave for exactly this hand and digest, or null.
    // `statements` are the calling writer's prepared statements on its
    // connection (kept for a whole import).
    std::function<void(statement_cache::StatementCache& statements, int64_t row_id, const nlohmann::json& hand,
                       const nlohmann::json* validation, const Projection& projection, const void* prepared)>
        publish;
};

// Adds a publisher once (a second one of the same name is ignored).
void add_sidecar_publisher(SidecarPublisher publisher);

// The registered publishers' names, in the order they run.
std::vector<std::string_view> sidecar_publisher_names();

PreparedSidecars prepare_sidecars(const nlohmann::json& hand, const Projection& projection,
                                  const nlohmann::json& validation, std::string_view digest,
                                  std::string_view canonical);

// Publishes a complete hand's sidecar projections right after its facts.
// `prepared`, when given, comes from prepare_sidecars for this hand.
void publish_sidecar_projections(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                                 const nlohmann::json* validation, const Projection& projection,
                                 const PreparedSidecars* prepared = nullptr);
void publish_sidecar_projections(statement_cache::StatementCache& statements, int64_t row_id,
                                 const nlohmann::json& hand, const nlohmann::json* validation,
                                 const Projection& projection, const PreparedSidecars* prepared = nullptr);

}  // namespace qm::facts
