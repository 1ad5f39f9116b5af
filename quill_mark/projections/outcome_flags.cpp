#include "quill_mark/projections/outcome_flags.hpp"

#include <algorithm>
#include <cstdio>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/projections/sidecar.hpp"

namespace qm::outcome_flags {

const std::string_view TABLE_DDL =
    "CREATE TABLE outcome_flags(\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    player TEXT NOT NULL,\n"
    "    draw_outcome_participated INTEGER CHECK(draw_outcome_participated IN (0,1)),\n"
    "    draw_outcome_saw_first INTEGER NOT NULL CHECK(draw_outcome_saw_first IN (0,1)),\n"
    "    draw_outcome_terminal_known INTEGER NOT NULL CHECK(draw_outcome_terminal_known IN (0,1)),\n"
    "    draw_outcome_went INTEGER CHECK(draw_outcome_went IN (0,1)),\n"
    "    draw_outcome_wtsd_opportunity INTEGER NOT NULL CHECK(draw_outcome_wtsd_opportunity IN (0,1)),\n"
    "    PRIMARY KEY(hand_row_id,player)\n"
    ") WITHOUT ROWID";

namespace {

using Tri = std::optional<bool>;

Tri tri_and(Tri a, Tri b) {
    if (a == false || b == false) return false;
    if (!a || !b) return std::nullopt;
    return true;
}

Tri tri_or(Tri a, Tri b) {
    if (a == true || b == true) return true;
    if (!a || !b) return std::nullopt;
    return false;
}

bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A hand's rows, searched as the engine's correlated tests search them.
class Hand {
public:
    Hand(const std::vector<Participant>& participants, const std::vector<Decision>& decisions,
         const std::vector<std::string>& automatic)
        : participants_(participants), decisions_(decisions), automatic_(automatic) {}

    static Tri participated(const Participant& z) { return tri_or(z.participated, z.showdown == 1); }

    bool folded(const std::string& who) const {
        for (const auto& d : decisions_) {
            if (d.player == who && d.kind == "fold") return true;
        }
        return std::find(automatic_.begin(), automatic_.end(), who) != automatic_.end();
    }

    // True only when taking part is known and the player never folded.
    bool active(const Participant& z) const { return participated(z) == true && !folded(z.player); }

    int64_t live() const {
        return std::count_if(participants_.begin(), participants_.end(), [&](const auto& z) { return active(z); });
    }

    bool final_draw(int64_t round, const std::string& who, bool all_in) const {
        for (const auto& d : decisions_) {
            if (d.phase == round && d.player == who && d.kind == "draw" && d.draw_count && *d.draw_count >= 0 &&
                (!all_in || d.stack_before == 0)) {
                return true;
            }
        }
        return false;
    }

    bool settled(int64_t round, const std::string& who) const {
        int64_t last_aggression = -1;
        for (const auto& d : decisions_) {
            if (d.phase == round && is_one_of(d.kind, {"bet", "raise"}) && d.amount > 0)
                last_aggression = std::max(last_aggression, d.event_index);
        }
        for (const auto& d : decisions_) {
            if (d.phase != round || d.player != who || !is_one_of(d.kind, {"check", "call", "bet", "raise"})) continue;
            if (d.event_index >= last_aggression) return true;
            if (is_one_of(d.kind, {"call", "bet", "raise"}) && d.amount >= d.stack_before && d.stack_before > 0)
                return true;
        }
        if (final_draw(round, who, true)) return true;
        return std::none_of(participants_.begin(), participants_.end(), [&](const Participant& other) {
            return other.player != who && active(other) && !final_draw(round, other.player, true);
        });
    }

    bool contest(int64_t round, int64_t live_count) const {
        if (live_count < 2) return false;
        return std::none_of(participants_.begin(), participants_.end(), [&](const Participant& c) {
            return active(c) && !(final_draw(round, c.player, false) && settled(round, c.player));
        });
    }

    bool sole(int64_t live_count) const {
        return live_count == 1 && std::any_of(participants_.begin(), participants_.end(),
                                              [&](const Participant& g) { return folded(g.player); });
    }

    bool saw_first(const std::string& who) const {
        return std::any_of(decisions_.begin(), decisions_.end(), [&](const Decision& d) {
            return d.player == who && d.phase == 1 && d.kind == "draw" && d.draw_count && *d.draw_count >= 0;
        });
    }

private:
    const std::vector<Participant>& participants_;
    const std::vector<Decision>& decisions_;
    const std::vector<std::string>& automatic_;
};

// Text affinity applied to a stored actor, as a comparison with a player
// column converts it.
std::optional<std::string> as_text(const core::SqlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* integer = std::get_if<int64_t>(&value)) return std::to_string(*integer);
    if (const auto* real = std::get_if<double>(&value)) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.15g", *real);
        std::string out = buffer;
        if (out.find_first_of(".eni") == std::string::npos) out += ".0";
        return out;
    }
    return std::nullopt;
}

bool equals_one(const core::SqlValue& value) {
    if (const auto* integer = std::get_if<int64_t>(&value)) return *integer == 1;
    if (const auto* real = std::get_if<double>(&value)) return *real == 1.0;
    return false;
}

std::string trigger_text(const std::string& name, std::string_view event, std::string_view table,
                         std::string_view hands) {
    return "CREATE TRIGGER " + name + " " + std::string(event) + " ON " + std::string(table) +
           " BEGIN DELETE FROM outcome_flags WHERE hand_row_id " + std::string(hands) + "; END";
}

constexpr const char* INSERT_ROWS =
    "INSERT INTO outcome_flags(hand_row_id,player,draw_outcome_participated,draw_outcome_saw_first,"
    "draw_outcome_terminal_known,draw_outcome_went,draw_outcome_wtsd_opportunity) VALUES (?1,?2,?3,?4,?5,?6,?7)";

core::SqlValue stored(const Tri& value) {
    if (!value) return nullptr;
    return int64_t{*value ? 1 : 0};
}

void insert_rows(statement_cache::StatementCache& sql, int64_t row_id, const std::vector<Flags>& rows) {
    for (const auto& row : rows) {
        auto insert = sql.use(INSERT_ROWS);
        insert->bind(1, row_id)
            .bind(2, row.player)
            .bind(3, stored(row.participated))
            .bind(4, int64_t{row.saw_first})
            .bind(5, int64_t{row.terminal_known})
            .bind(6, stored(row.went))
            .bind(7, int64_t{row.wtsd_opportunity})
            .run();
    }
}

std::string quote_identifier(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

std::vector<Flags> hand_flags(const std::vector<Participant>& participants, const std::vector<Decision>& decisions,
                              const std::vector<std::string>& automatic) {
    const Hand hand(participants, decisions, automatic);
    const int64_t live = hand.live();
    std::vector<Flags> out;
    out.reserve(participants.size());
    for (const auto& p : participants) {
        Flags row;
        row.player = p.player;
        row.participated = Hand::participated(p);
        row.saw_first = hand.saw_first(p.player);
        const auto* variant = variants::VARIANTS.find(p.variant);
        const bool folded = hand.folded(p.player);
        if (p.family == "draw" && variant != nullptr) {
            const int64_t round = variant->draws;
            row.terminal_known = folded || hand.sole(live) || hand.contest(round, live);
        }
        row.went = tri_and(row.participated, row.terminal_known && !folded && live >= 2);
        row.wtsd_opportunity = row.saw_first && row.terminal_known;
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<std::string> automatic_folds(const std::vector<fact_events::SourceEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        if (event.kind != "fold" || !equals_one(event.automatic)) continue;
        if (auto actor = as_text(event.actor)) out.push_back(std::move(*actor));
    }
    return out;
}

void publish_hand(statement_cache::StatementCache& sql, int64_t row_id, const nlohmann::json& hand,
                  const std::vector<facts::ParticipantFact>& participants,
                  const std::vector<facts::DecisionFact>& decisions) {
    sidecar::require_transaction(sql.db(), "Outcome flag publication requires a transaction");
    if (!sidecar::cached_ready(sql, "outcome_flags", [&] { return layout::table_exists(sql.db(), TABLE); })) return;
    std::vector<Participant> rows;
    rows.reserve(participants.size());
    for (const auto& p : participants) {
        rows.push_back({.player = p.player,
                        .participated = p.participated,
                        .showdown = p.showdown,
                        .family = p.family,
                        .variant = p.variant});
    }
    std::vector<Decision> moves;
    moves.reserve(decisions.size());
    for (const auto& d : decisions) {
        moves.push_back({.event_index = d.event_index,
                         .player = d.player,
                         .kind = d.kind,
                         .phase = d.phase,
                         .draw_count = d.draw_count,
                         .amount = d.amount,
                         .stack_before = d.stack_before});
    }
    const auto automatic = automatic_folds(fact_events::source_events(hand, row_id));
    // A hand published again with unchanged facts (a rebuild, a position
    // repair) replaces its rows.
    {
        auto remove = sql.use("DELETE FROM outcome_flags WHERE hand_row_id=?1");
        remove->bind(1, row_id).run();
    }
    insert_rows(sql, row_id, hand_flags(rows, moves, automatic));
}

const std::vector<Trigger>& triggers() {
    static const std::vector<Trigger> out = [] {
        std::vector<Trigger> made;
        // An update clears only when it touches a column the flags read
        // (relabelled positions keep them).
        struct Source {
            const char* table;
            const char* stem;
            const char* read;
        };
        for (const auto& [table, stem, read] :
             {Source{"participant_facts", "participant", "hand_row_id,player,data,showdown,family,variant"},
              Source{"decision_facts", "decision",
                     "hand_row_id,event_index,player,kind,phase,draw_count,amount,stack_before"},
              Source{"fact_source_events", "source_event", "hand_row_id,actor,kind,automatic"}}) {
            const std::string name = "outcome_flags_" + std::string(stem);
            made.push_back({name + "_insert", trigger_text(name + "_insert", "AFTER INSERT", table, "=NEW.hand_row_id")});
            made.push_back({name + "_update", trigger_text(name + "_update", "AFTER UPDATE OF " + std::string(read),
                                                           table, "IN (OLD.hand_row_id,NEW.hand_row_id)")});
            made.push_back({name + "_delete", trigger_text(name + "_delete", "AFTER DELETE", table, "=OLD.hand_row_id")});
        }
        return made;
    }();
    return out;
}

bool schema_ready(core::Connection& db) {
    const auto table = layout::catalogue_entry(db, TABLE);
    if (!table || table->type != "table" || !table->sql || !layout::same_blanks(*table->sql, TABLE_DDL)) return false;
    for (const auto& trigger : triggers()) {
        const auto entry = layout::catalogue_entry(db, trigger.name);
        if (!entry || entry->type != "trigger" || !entry->sql || *entry->sql != trigger.sql) return false;
    }
    return true;
}

bool install_schema(core::Connection& db, bool leave_empty, const layout::Check& check) {
    if (!db.in_transaction()) throw core::ValueError("Outcome flag installation requires a transaction");
    if (schema_ready(db)) return false;
    layout::run_check(check);
    // Rows kept while a trigger was missing may be stale: everything is made
    // again.
    for (const auto& trigger : triggers()) {
        if (const auto entry = layout::catalogue_entry(db, trigger.name)) {
            db.exec("DROP " + entry->type + " " + quote_identifier(trigger.name));
        }
    }
    if (const auto entry = layout::catalogue_entry(db, TABLE)) {
        db.exec("DROP " + entry->type + " " + std::string(TABLE));
    }
    db.exec(TABLE_DDL);
    for (const auto& trigger : triggers()) db.exec(trigger.sql);
    if (!leave_empty) backfill(db, check);
    return true;
}

void backfill(core::Connection& db, const layout::Check& check) {
    if (!db.in_transaction()) throw core::ValueError("Outcome flag backfill requires a transaction");
    db.exec("DELETE FROM outcome_flags");
    auto participants = db.prepare(
        "SELECT hand_row_id, player, json_extract(data,'$.participated')=1, showdown, family, variant "
        "FROM participant_facts ORDER BY hand_row_id");
    auto decisions = db.prepare(
        "SELECT hand_row_id, event_index, player, kind, phase, draw_count, amount, stack_before FROM decision_facts "
        "ORDER BY hand_row_id, event_index");
    auto events = db.prepare(
        "SELECT hand_row_id, event_index, actor, kind, automatic FROM fact_source_events WHERE kind='fold' ORDER BY "
        "hand_row_id");
    statement_cache::StatementCache sql(db);
    bool more_participants = participants.step();
    bool more_decisions = decisions.step();
    bool more_events = events.step();
    int64_t hands = 0;
    while (more_participants) {
        if (++hands % 1000 == 0) layout::run_check(check);
        const int64_t hand = participants.column_int64(0);
        std::vector<Participant> rows;
        while (more_participants && participants.column_int64(0) == hand) {
            const auto took_part = participants.column_optional_int64(2);
            rows.push_back({.player = participants.column_text(1),
                            .participated = took_part ? Tri(*took_part == 1) : std::nullopt,
                            .showdown = participants.column_int64(3),
                            .family = participants.column_text(4),
                            .variant = participants.column_text(5)});
            more_participants = participants.step();
        }
        while (more_decisions && decisions.column_int64(0) < hand) more_decisions = decisions.step();
        std::vector<Decision> moves;
        while (more_decisions && decisions.column_int64(0) == hand) {
            moves.push_back({.event_index = decisions.column_int64(1),
                             .player = decisions.column_text(2),
                             .kind = decisions.column_text(3),
                             .phase = decisions.column_optional_int64(4),
                             .draw_count = decisions.column_optional_int64(5),
                             .amount = decisions.column_int64(6),
                             .stack_before = decisions.column_int64(7)});
            more_decisions = decisions.step();
        }
        while (more_events && events.column_int64(0) < hand) more_events = events.step();
        std::vector<fact_events::SourceEvent> folds;
        while (more_events && events.column_int64(0) == hand) {
            folds.push_back({.hand_row_id = hand,
                             .event_index = events.column_int64(1),
                             .actor = events.column_value(2),
                             .kind = events.column_text(3),
                             .automatic = events.column_value(4)});
            more_events = events.step();
        }
        insert_rows(sql, hand, hand_flags(rows, moves, automatic_folds(folds)));
    }
    layout::run_check(check);
}

CompiledScope instance_scope(core::Connection& db, AdmissionCache& cache, const std::vector<std::string>& derived,
                             const std::vector<std::pair<std::string, std::string>>& expressions,
                             const std::function<CompiledScope(const std::vector<std::string>&)>& compile) {
    const auto is_field = [](std::string_view name) {
        return std::find(std::begin(FIELDS), std::end(FIELDS), name) != std::end(FIELDS);
    };
    if (std::none_of(derived.begin(), derived.end(), is_field) || !db.in_transaction()) return compile(derived);
    const int64_t version = db.query_int64("PRAGMA schema_version").value_or(0);
    if (cache.schema_version != version) {
        cache.ready = schema_ready(db);
        cache.schema_version = version;
    }
    if (!cache.ready) return compile(derived);

    std::vector<std::string> rest;
    std::string selections;
    for (const auto& name : derived) {
        if (!is_field(name)) {
            rest.push_back(name);
            continue;
        }
        const auto found = std::find_if(expressions.begin(), expressions.end(),
                                        [&](const auto& entry) { return entry.first == name; });
        if (found == expressions.end()) return compile(derived);
        const std::string& text = found->second;
        const auto split = text.rfind(" AS ");
        if (split == std::string::npos) return compile(derived);
        if (!selections.empty()) selections += ",";
        // The scope's own rows may not carry every column the expression
        // reads, so a missing row is computed over its participant row.
        selections += "CASE WHEN stored_outcome.hand_row_id IS NULL THEN (SELECT " + text.substr(0, split) +
                      " FROM participant_facts p WHERE p.hand_row_id=outcome_row.hand_row_id AND "
                      "p.player=outcome_row.player) ELSE stored_outcome." +
                      quote_identifier(name) + " END AS " + text.substr(split + 4);
    }
    CompiledScope inner = compile(rest);
    inner.sql = "WITH eligible AS " + std::string(core::materialized_hint()) + "(" + inner.sql + " SELECT outcome_row.*," +
                selections +
                " FROM eligible outcome_row LEFT JOIN outcome_flags stored_outcome ON "
                "stored_outcome.hand_row_id=outcome_row.hand_row_id AND stored_outcome.player=outcome_row.player)";
    return inner;
}

}  // namespace qm::outcome_flags
