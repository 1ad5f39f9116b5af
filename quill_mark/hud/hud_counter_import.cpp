// Import-time counting: one newly completed hand is added to the counter rows
// that reads already made for its accounts, never creating a row.
//
// The hand is evaluated once per source for all the keys it touches (grouped
// by the accounts' scope columns) and each row takes its key's share; rows
// whose statistic needs the opponent-group guard, and every row when a test
// asks, go through one evaluation per key instead. Both give the same counts.
// What a hand needs from the definitions (bodies, fingerprints, prepared
// statements) is kept across hands on the connection until the schema, the
// saved definitions or a projection generation moves.

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_cache.hpp"
#include "quill_mark/hud/hud_counter_keys.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::hud_cache {

using nlohmann::json;

namespace {

std::atomic<bool> per_key_only{false};

// The rows whose account is one of the hand's participants; an old-shape
// row (empty betting) takes every betting structure. Game kind is left to
// the evaluation; naming the kinds a key can hold lets every column of the
// scope index narrow the search instead of walking all players of a game.
constexpr const char* CANDIDATES_SQL =
    "SELECT c.id, c.definition_id, c.definition_version, c.definition_hash, c.room, c.family, c.variant,"
    " c.ruleset_id, c.betting, c.game_kind, c.currency, c.unit_scale, c.player"
    " FROM participant_facts p JOIN hud_statistic_cache c"
    " ON c.room=p.room AND c.family=p.family AND c.variant=p.variant AND c.ruleset_id=p.ruleset_id"
    " AND c.betting IN ('', p.betting) AND c.game_kind IN ('', 'cash', 'tournament', 'unknown')"
    " AND c.currency=p.currency AND c.unit_scale=p.unit_scale AND c.player=p.player"
    " WHERE p.hand_row_id=?1 ORDER BY c.id";
constexpr const char* COMPLETE_SQL =
    "SELECT 1 FROM hands h WHERE h.id=?1 AND h.status='complete'"
    " AND EXISTS (SELECT 1 FROM participant_facts p WHERE p.hand_row_id=h.id)";
constexpr const char* MARK_SQL = "INSERT OR IGNORE INTO hud_cache_completions(hand_row_id) VALUES (?1)";
constexpr const char* REMOVE_SQL = "DELETE FROM hud_statistic_cache WHERE id=?1";
constexpr const char* ADD_SQL =
    "UPDATE hud_statistic_cache SET hits=hits+?1, opportunities=opportunities+?2 WHERE id=?3";
constexpr const char* META_SQL =
    "SELECT (SELECT value FROM hud_cache_meta WHERE key='format_version' AND typeof(value)='text'),"
    " (SELECT value FROM hud_cache_meta WHERE key='context_revision' AND typeof(value)='text')";

// A counter row the hand may touch, with its key's nine scope fields.
struct Row {
    int64_t id;
    std::string definition_id;
    std::optional<int64_t> version;  // none: not an exact version
    std::string hash;
    std::string room, family, variant, ruleset_id, betting, game_kind, currency, player;
    int64_t unit_scale = 0;

    json key() const {
        return {{"room", room},       {"family", family},         {"variant", variant},
                {"ruleset_id", ruleset_id}, {"betting", betting}, {"game_kind", game_kind},
                {"currency", currency}, {"unit_scale", unit_scale}, {"player", player}};
    }
};

std::vector<Row> candidates(core::Statement& select) {
    std::vector<Row> rows;
    while (select.step()) {
        Row row;
        row.id = select.column_int64(0);
        row.definition_id = select.column_text(1);
        if (select.column_type(2) == core::ColumnType::Integer) {
            const int64_t version = select.column_int64(2);
            if (version >= 1 && version <= hud_counter_keys::MAX_VERSION) row.version = version;
        }
        row.hash = select.column_text(3);
        row.room = select.column_text(4);
        row.family = select.column_text(5);
        row.variant = select.column_text(6);
        row.ruleset_id = select.column_text(7);
        row.betting = select.column_text(8);
        row.game_kind = select.column_text(9);
        row.currency = select.column_text(10);
        row.unit_scale = select.column_int64(11);
        row.player = select.column_text(12);
        rows.push_back(std::move(row));
    }
    return rows;
}

// One key's rows in batches of at most 64 ids, never two versions of one id
// in a batch: each id queues its versions, the ids take turns in a ring.
std::vector<std::vector<const Row*>> batches(const std::vector<const Row*>& rows) {
    std::vector<std::string> order;
    std::map<std::string, std::deque<const Row*>> queues;
    for (const Row* row : rows) {
        auto& queue = queues[row->definition_id];
        if (queue.empty()) order.push_back(row->definition_id);
        queue.push_back(row);
    }
    std::deque<std::string> ring(order.begin(), order.end());
    std::vector<std::vector<const Row*>> out;
    while (!ring.empty()) {
        const size_t size = std::min(hud_counter_keys::MAX_STATISTICS, ring.size());
        std::vector<const Row*> batch;
        for (size_t taken = 0; taken < size; ++taken) {
            const std::string id = ring.front();
            ring.pop_front();
            auto& queue = queues[id];
            batch.push_back(queue.front());
            queue.pop_front();
            if (!queue.empty()) ring.push_back(id);
        }
        out.push_back(std::move(batch));
    }
    return out;
}

// The additions of a hand, by counter row: (hits, opportunities).
using Additions = std::vector<std::pair<const Row*, std::pair<int64_t, int64_t>>>;

// The rows of each key counted by their own batches on the single hand.
void count_per_key(analytics::Analytics& engine, int64_t row_id, const std::vector<const Row*>& rows,
                   Additions& additions) {
    std::vector<std::string> key_order;
    std::map<std::string, std::vector<const Row*>> by_key;
    for (const Row* row : rows) {
        const std::string key = row->key().dump();
        auto& group = by_key[key];
        if (group.empty()) key_order.push_back(key);
        group.push_back(row);
    }
    const json hand_ids = json::array({row_id});
    for (const std::string& key : key_order) {
        const std::vector<const Row*>& group = by_key[key];
        for (const auto& batch : batches(group)) {
            json ids = json::array();
            json versions = json::object();
            for (const Row* row : batch) {
                ids.push_back(row->definition_id);
                versions[row->definition_id] = *row->version;
            }
            statistic_batches::ManyOptions options;
            options.hand_ids = hand_ids;
            options.reviewed_ownership = true;
            options.versions = versions;
            const json totals = statistic_batches::evaluate_many(engine, ids, group.front()->key(), options);
            for (const Row* row : batch) {
                const json& record = totals.at(row->definition_id);
                additions.push_back(
                    {row, {record.at("hits").get<int64_t>(), record.at("opportunities").get<int64_t>()}});
            }
        }
    }
}

// Whether an account row of the hand falls under a counter key (its game
// kind aside): the key's exact scope columns, empty betting taking any.
bool under_key(const statistic_batches::HandAccount& account, const Row& key) {
    return account.room == key.room && account.family == key.family && account.variant == key.variant &&
           account.ruleset_id == key.ruleset_id && (key.betting.empty() || account.betting == key.betting) &&
           account.currency == key.currency && account.unit_scale == key.unit_scale && account.player == key.player;
}

}  // namespace

void force_per_key_import(bool on) { per_key_only = on; }

// What add_hand keeps on its connection between hands.
struct HudCache::ImportState {
    explicit ImportState(HudCache& cache) : counts(cache.analytics()) {}

    // A definition at an exact version as counting needs it.
    struct Known {
        std::optional<json> definition;  // none: unknown
        bool guarded = false;            // captured opponent groups: admitted per hand, counted per key
        bool grouped = false;            // may take the grouped evaluation
        bool continuation = false;       // the fingerprint reads the continuation-bet generation
        bool raise = false;              // ... the raise-opportunity generation
    };
    struct Fingerprint {
        std::optional<std::string> hash;  // none: never current
        std::string continuation, raise;  // the generations it was made under, when it reads them
    };

    sqlite3* handle = nullptr;
    int64_t cookie = -1;
    int64_t definitions_mark = -1;
    bool admitted = false;
    std::unique_ptr<statement_cache::StatementCache> statements;
    statistic_batches::HandCounts counts;
    std::map<std::pair<std::string, int64_t>, Known> known;
    std::map<std::tuple<std::string, int64_t, std::string>, Fingerprint> fingerprints;
};

namespace {

using ImportState = HudCache::ImportState;

// The full admission reads and normalises the stored text of every HUD
// object, a large share of one imported hand's cost. Its verdict on the
// layout holds while the schema cookie stays; the meta rows it checks are
// data and are read every time, and anything unusual takes the full road,
// which raises the proper error. Whatever is kept is dropped when the schema
// or the saved definitions moved.
void admit_import(ImportState& state, core::Connection& db) {
    if (state.handle != db.handle() || !state.statements) {
        state.statements = std::make_unique<statement_cache::StatementCache>(db);
        state.handle = db.handle();
        state.cookie = -1;
    }
    const auto read = [&](const char* sql) {
        auto select = state.statements->use(sql);
        return select->step() ? select->column_int64(0) : int64_t{-1};
    };
    const int64_t cookie = read("PRAGMA schema_version");
    const int64_t mark = read("SELECT COALESCE(MAX(rowid), 0) FROM statistic_definitions");
    if (state.cookie != cookie || state.definitions_mark != mark) {
        state.statements = std::make_unique<statement_cache::StatementCache>(db);
        state.counts.clear();
        state.known.clear();
        state.fingerprints.clear();
        state.admitted = false;
        state.handle = db.handle();
        state.cookie = cookie;
        state.definitions_mark = mark;
    }
    if (state.admitted) {
        auto meta = state.statements->use(META_SQL);
        if (meta->step() && !meta->column_is_null(0) && !meta->column_is_null(1) &&
            meta->column_text(0) == CACHE_FORMAT_VERSION && hud_scope::canonical_revision(meta->column_text(1)) &&
            hud_eligibility::cache_hooks_version(*state.statements) == 1) {
            return;
        }
        state.admitted = false;
    }
    hud_scope::assert_hud_storage(db);
    state.admitted = true;
}

// Per hand: whether each row may still be trusted, from what the state keeps
// and the projection generations read at most once.
class Trust {
public:
    Trust(ImportState& state, core::Connection& db, analytics::Analytics& engine)
        : state_(state), db_(db), engine_(engine) {}

    const ImportState::Known* current(const Row& row) {
        if (!row.version) return nullptr;
        const ImportState::Known& known = resolve(row.definition_id, *row.version);
        if (!known.definition) return nullptr;
        const std::string& room = row.room;
        if (known.guarded) {
            // Captured groups change with the data: admitted and
            // fingerprinted afresh on every hand.
            const auto found = guarded_.find({row.definition_id, *row.version, room});
            if (found != guarded_.end()) return found->second == row.hash ? &known : nullptr;
            std::optional<std::string> hash;
            if (admitted(*known.definition, room)) hash = fingerprints()(*known.definition, room);
            guarded_[{row.definition_id, *row.version, room}] = hash;
            return hash == row.hash ? &known : nullptr;
        }
        const auto key = std::make_tuple(row.definition_id, *row.version, room);
        auto found = state_.fingerprints.find(key);
        if (found != state_.fingerprints.end() &&
            ((known.continuation && found->second.continuation != continuation()) ||
             (known.raise && found->second.raise != raise()))) {
            state_.fingerprints.erase(found);
            found = state_.fingerprints.end();
        }
        if (found == state_.fingerprints.end()) {
            ImportState::Fingerprint made;
            made.hash = fingerprints()(*known.definition, room);
            if (known.continuation) made.continuation = continuation();
            if (known.raise) made.raise = raise();
            found = state_.fingerprints.emplace(key, std::move(made)).first;
        }
        return found->second.hash == row.hash ? &known : nullptr;
    }

private:
    const ImportState::Known& resolve(const std::string& id, int64_t version) {
        auto found = state_.known.find({id, version});
        if (found != state_.known.end()) return found->second;
        ImportState::Known known;
        try {
            known.definition = engine_.definition(id, version);
        } catch (const statistic_errors::UnknownStatisticDefinition&) {
        }
        if (known.definition) {
            const json& definition = *known.definition;
            known.guarded = !opponent_group_consumers::dependencies(engine_, {definition}).empty();
            const std::string source = definition.value("source", std::string("participant"));
            const auto context = definition.find("decision_context");
            known.grouped = !known.guarded && !statistic_expressions::is_expression(definition) &&
                            (source == "participant" || source == "decision") &&
                            (context == definition.end() || context->is_null());
            known.continuation = !draw_continuation::definition_rounds(definition).empty();
            known.raise = !raise_opportunities::definition_fields(definition).empty();
        }
        return state_.known.emplace(std::make_pair(id, version), std::move(known)).first->second;
    }

    // A row whose captured opponent groups changed is stale; other admission
    // errors are real failures.
    bool admitted(const json& definition, const std::string& room) {
        const auto deps = opponent_group_consumers::dependencies(engine_, {definition});
        if (deps.empty()) return true;
        try {
            opponent_group_consumers::ensure(db_, deps, room);
            return true;
        } catch (const opponent_group_consumers::OpponentGroupConflict&) {
            return false;
        }
    }

    hud_counter_keys::Fingerprints& fingerprints() {
        if (!fingerprints_) fingerprints_.emplace(db_);
        return *fingerprints_;
    }
    const std::string& continuation() {
        if (!continuation_) continuation_ = draw_continuation::generation(db_);
        return *continuation_;
    }
    const std::string& raise() {
        if (!raise_) raise_ = raise_opportunities::generation(db_);
        return *raise_;
    }

    ImportState& state_;
    core::Connection& db_;
    analytics::Analytics& engine_;
    std::optional<hud_counter_keys::Fingerprints> fingerprints_;
    std::optional<std::string> continuation_, raise_;
    std::map<std::tuple<std::string, int64_t, std::string>, std::optional<std::string>> guarded_;
};

// Whether the hand falls under a game kind exactly as the evaluation's game
// filter reads its recorded context.
bool game_kind_matches(ImportState& state, int64_t row_id, const std::string& kind) {
    const auto filter = game_filters::compile_game_filter(game_filters::GameFilter{kind, ""}, "h");
    auto select = state.statements->use("SELECT 1 FROM hands h WHERE h.id=? AND " + filter.sql);
    select->bind(1, row_id);
    for (std::size_t i = 0; i < filter.values.size(); ++i) select->bind(static_cast<int>(i + 2), filter.values[i]);
    return select->step();
}

// Every row counted from one grouped evaluation of the hand per room and
// source: each row sums the accounts under its key, or nothing when the
// hand's game kind is not the key's.
void count_grouped(ImportState& state, int64_t row_id, const std::vector<const Row*>& rows, Additions& additions) {
    std::map<std::string, std::vector<const Row*>> by_room;
    for (const Row* row : rows) by_room[row->room].push_back(row);
    std::map<std::string, bool> kinds;
    for (const auto& [room, room_rows] : by_room) {
        std::vector<const json*> definitions;
        std::map<std::pair<std::string, int64_t>, std::size_t> position;
        for (const Row* row : room_rows) {
            const auto [at, added] =
                position.emplace(std::make_pair(row->definition_id, *row->version), definitions.size());
            if (added) definitions.push_back(&*state.known.at(at->first).definition);
        }
        const auto accounts = state.counts(definitions, room, row_id);
        for (const Row* row : room_rows) {
            const std::string& kind = row->game_kind;
            std::pair<int64_t, int64_t> sum{0, 0};
            bool counted = kind.empty();
            if (!counted) {
                auto found = kinds.find(kind);
                if (found == kinds.end()) found = kinds.emplace(kind, game_kind_matches(state, row_id, kind)).first;
                counted = found->second;
            }
            if (counted) {
                const std::size_t k = position.at({row->definition_id, *row->version});
                for (const auto& account : accounts) {
                    if (!under_key(account, *row)) continue;
                    sum.first += account.counts[k].first;
                    sum.second += account.counts[k].second;
                }
            }
            additions.push_back({row, sum});
        }
    }
}

}  // namespace

void HudCache::import_began() {
    const auto at = proofs_.position();
    if (carry_ && !carry_->open && carry_->to == at) {
        carry_->open = true;
        return;
    }
    carry_.reset();
    if (const auto from = proofs_.published_lineage()) carry_ = Carry{.from = *from, .hands = {}, .open = true, .to = {}};
}

void HudCache::import_committed() {
    if (!carry_ || !carry_->open) {
        carry_.reset();
        return;
    }
    carry_->open = false;
    carry_->to = proofs_.position();
}

AddedHand HudCache::add_hand(int64_t row_id) {
    if (row_id < 1) throw core::AnalyticsError("Hand row id must be a positive integer");
    core::Connection& db = *db_;
    if (!import_) import_ = std::make_shared<ImportState>(*this);
    ImportState& state = *import_;
    admit_import(state, db);
    AddedHand result;
    atomic(db, [&] {
        {
            auto complete = state.statements->use(COMPLETE_SQL);
            if (!complete->bind(1, row_id).step()) {
                result.reason = "not_complete";
                return;
            }
        }
        state.statements->use(MARK_SQL)->bind(1, row_id).run();
        if (db.changes() == 0) {
            result.reason = "already_counted";
            return;
        }
        result.added = true;
        if (carry_ && carry_->open) carry_->hands.push_back(row_id);

        std::vector<Row> rows;
        {
            auto select = state.statements->use(CANDIDATES_SQL);
            select->bind(1, row_id);
            rows = candidates(*select);
        }
        if (rows.empty()) return;
        Trust trust(state, db, *analytics_);
        std::vector<const Row*> grouped, per_key;
        for (const Row& row : rows) {
            const ImportState::Known* known = trust.current(row);
            if (known == nullptr) {
                state.statements->use(REMOVE_SQL)->bind(1, row.id).run();
                continue;
            }
            (known->grouped && !per_key_only ? grouped : per_key).push_back(&row);
        }

        Additions additions;
        if (!grouped.empty()) count_grouped(state, row_id, grouped, additions);
        result.grouped = static_cast<int64_t>(additions.size());
        if (!per_key.empty()) count_per_key(*analytics_, row_id, per_key, additions);
        for (const auto& [row, counts] : additions) {
            // A row the hand adds nothing to needs no write.
            if (counts.first != 0 || counts.second != 0) {
                state.statements->use(ADD_SQL)->bind(1, counts.first).bind(2, counts.second).bind(3, row->id).run();
            }
            result.updated += 1;
        }
    });
    return result;
}

}  // namespace qm::hud_cache
