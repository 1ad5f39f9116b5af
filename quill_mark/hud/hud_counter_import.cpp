// Import-time counting: one newly completed hand is added to the counter rows
// that reads already made for its accounts, never creating a row.

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_cache.hpp"
#include "quill_mark/hud/hud_counter_keys.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"

namespace qm::hud_cache {

using nlohmann::json;

namespace {

// The rows whose account is one of the hand's participants; an old-shape
// row (empty betting) takes every betting structure. Game kind is left to
// the evaluation.
constexpr const char* CANDIDATES_SQL =
    "SELECT c.id, c.definition_id, c.definition_version, c.definition_hash, c.room, c.family, c.variant,"
    " c.ruleset_id, c.betting, c.game_kind, c.currency, c.unit_scale, c.player"
    " FROM participant_facts p JOIN hud_statistic_cache c"
    " ON c.room=p.room AND c.family=p.family AND c.variant=p.variant AND c.ruleset_id=p.ruleset_id"
    " AND c.betting IN ('', p.betting) AND c.currency=p.currency AND c.unit_scale=p.unit_scale"
    " AND c.player=p.player"
    " WHERE p.hand_row_id=?1 ORDER BY c.id";

struct Row {
    int64_t id;
    std::string definition_id;
    std::optional<int64_t> version;  // none: not an exact version
    std::string hash;
    json key;  // the nine scope fields
};

std::vector<Row> candidates(core::Connection& db, int64_t row_id) {
    std::vector<Row> rows;
    auto select = db.prepare(CANDIDATES_SQL);
    select.bind(1, row_id);
    while (select.step()) {
        Row row;
        row.id = select.column_int64(0);
        row.definition_id = select.column_text(1);
        if (select.column_type(2) == core::ColumnType::Integer) {
            const int64_t version = select.column_int64(2);
            if (version >= 1 && version <= hud_counter_keys::MAX_VERSION) row.version = version;
        }
        row.hash = select.column_text(3);
        row.key = json::object();
        for (int field = 0; field < static_cast<int>(SCOPE_FIELDS.size()); ++field) {
            const std::string name(SCOPE_FIELDS[static_cast<size_t>(field)]);
            if (name == "unit_scale") {
                row.key[name] = select.column_int64(4 + field);
            } else {
                row.key[name] = select.column_text(4 + field);
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Per call: each (id, version) resolved once, each (id, version, room)
// admitted and fingerprinted once.
class Trust {
public:
    Trust(core::Connection& db, analytics::Analytics& engine) : db_(db), engine_(engine), fingerprints_(db) {}

    bool current(const Row& row) {
        if (!row.version) return false;
        const json* definition = resolve(row.definition_id, *row.version);
        if (definition == nullptr) return false;
        const std::string room = row.key.at("room").get<std::string>();
        const auto key = std::make_tuple(row.definition_id, *row.version, room);
        auto found = fingerprints_by_room_.find(key);
        if (found == fingerprints_by_room_.end()) {
            std::optional<std::string> fingerprint;
            if (admitted(*definition, room)) fingerprint = fingerprints_(*definition, room);
            found = fingerprints_by_room_.emplace(key, std::move(fingerprint)).first;
        }
        return found->second && *found->second == row.hash;
    }

private:
    const json* resolve(const std::string& id, int64_t version) {
        auto found = definitions_.find({id, version});
        if (found == definitions_.end()) {
            std::optional<json> definition;
            try {
                definition = engine_.definition(id, version);
            } catch (const statistic_errors::UnknownStatisticDefinition&) {
            }
            found = definitions_.emplace(std::make_pair(id, version), std::move(definition)).first;
        }
        return found->second ? &*found->second : nullptr;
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

    core::Connection& db_;
    analytics::Analytics& engine_;
    hud_counter_keys::Fingerprints fingerprints_;
    std::map<std::pair<std::string, int64_t>, std::optional<json>> definitions_;
    std::map<std::tuple<std::string, int64_t, std::string>, std::optional<std::string>> fingerprints_by_room_;
};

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

}  // namespace

AddedHand HudCache::add_hand(int64_t row_id) {
    if (row_id < 1) throw core::AnalyticsError("Hand row id must be a positive integer");
    core::Connection& db = *db_;
    hud_scope::assert_hud_storage(db);
    AddedHand result;
    atomic(db, [&] {
        auto complete = db.prepare(
            "SELECT 1 FROM hands h WHERE h.id=?1 AND h.status='complete'"
            " AND EXISTS (SELECT 1 FROM participant_facts p WHERE p.hand_row_id=h.id)");
        if (!complete.bind(1, row_id).step()) {
            result.reason = "not_complete";
            return;
        }
        auto mark = db.prepare("INSERT OR IGNORE INTO hud_cache_completions(hand_row_id) VALUES (?1)");
        mark.bind(1, row_id).run();
        if (db.changes() == 0) {
            result.reason = "already_counted";
            return;
        }
        result.added = true;

        const std::vector<Row> rows = candidates(db, row_id);
        if (rows.empty()) return;
        Trust trust(db, *analytics_);
        auto remove = db.prepare("DELETE FROM hud_statistic_cache WHERE id=?1");
        std::vector<std::string> key_order;
        std::map<std::string, std::vector<const Row*>> by_key;
        for (const Row& row : rows) {
            if (!trust.current(row)) {
                remove.bind(1, row.id).run();
                remove.reset();
                continue;
            }
            const std::string key = row.key.dump();
            auto& group = by_key[key];
            if (group.empty()) key_order.push_back(key);
            group.push_back(&row);
        }

        auto add = db.prepare("UPDATE hud_statistic_cache SET hits=hits+?1, opportunities=opportunities+?2 WHERE id=?3");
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
                const json totals = statistic_batches::evaluate_many(*analytics_, ids, group.front()->key, options);
                for (const Row* row : batch) {
                    const json& record = totals.at(row->definition_id);
                    add.bind(1, record.at("hits").get<int64_t>())
                        .bind(2, record.at("opportunities").get<int64_t>())
                        .bind(3, row->id)
                        .run();
                    add.reset();
                    result.updated += 1;
                }
            }
        }
    });
    return result;
}

}  // namespace qm::hud_cache
