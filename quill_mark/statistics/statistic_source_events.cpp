/*
 * Lets statistic SQL read a hand's events from typed rows instead of unpacking the hand's JSON.
 * One step rewrites the known JSON event reads in an expression to a relation named
 * statistic_source_events; another puts that relation's definition at the head of the compiled
 * statement. A rewritten expression runs only inside a statement that has been bound this way, and
 * a text search tells whether a piece of SQL needs it. The compiled patterns are the only shared
 * state.
 */
#include "quill_mark/statistics/statistic_source_events.hpp"

#include <re2/re2.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/study_filters.hpp"

namespace qm::statistic_source_events {

namespace {

// Shared by the rewrite and the search, so the two cannot drift apart. The trailing space keeps a
// longer relation name from matching.
constexpr std::string_view READ = "FROM statistic_source_events ";

struct AliasPair {
    const char* hands;
    const char* events;
};
// The rewriting recognises only these aliases. An expression that uses another pair keeps its JSON
// reads.
constexpr AliasPair ALIAS_PAIRS[] = {
    {"source_hand", "control"}, {"live_source", "live_fold"}, {"outcome_source", "outcome_fold"}};

// The four shapes of one alias pair, compiled once.
struct Shapes {
    std::unique_ptr<RE2> from, hand_id, index, member;
    std::string from_rewrite, hand_id_rewrite, index_rewrite, member_rewrite;
};

const std::vector<Shapes>& shapes() {
    static const std::vector<Shapes> all = [] {
        std::vector<Shapes> out;
        for (const auto& [hands, events] : ALIAS_PAIRS) {
            const std::string h(hands), e(events);
            Shapes shape;
            shape.from = std::make_unique<RE2>("\\bFROM hands " + h + ",\\s*json_each\\(" + h +
                                               "\\.canonical,\\s*'\\$\\.events'\\)\\s+" + e + "\\b");
            shape.from_rewrite = std::string(READ) + e;
            // Matches only with the id on the left of the equals sign. The captured spacing is put
            // back, so "source_hand.id = x" becomes "control.hand_row_id = x".
            shape.hand_id = std::make_unique<RE2>("\\b" + h + "\\.id(\\s*=)");
            shape.hand_id_rewrite = e + ".hand_row_id\\1";
            shape.index = std::make_unique<RE2>("(?i:CAST)\\(\\s*" + e + "\\.key\\s+(?i:AS)\\s+(?i:INTEGER)\\s*\\)");
            shape.index_rewrite = e + ".event_index";
            // Only these three members have typed columns here; json_extract of any other path is
            // left alone.
            shape.member = std::make_unique<RE2>("\\bjson_extract\\(\\s*" + e +
                                                 "\\.value\\s*,\\s*'\\$\\.(actor|kind|automatic)'\\s*\\)");
            shape.member_rewrite = e + ".\\1";
            out.push_back(std::move(shape));
        }
        return out;
    }();
    return all;
}

}  // namespace

BoundStatement bind_source_events(std::string_view sql, const std::vector<core::SqlValue>& values,
                                  std::string_view selected_sql, const std::vector<core::SqlValue>& selected_values) {
    // Tested first, so binding a bound statement again returns it unchanged, with its values and
    // without the selected ones.
    if (sql.substr(0, RELATION_PREFIX.size()) == RELATION_PREFIX) return {std::string(sql), values};
    constexpr std::string_view with = "WITH ";
    if (sql.substr(0, with.size()) != with) throw core::ValueError("Expected a compiled scope");
    BoundStatement out;
    out.sql.reserve(sql.size() + selected_sql.size() + 600);
    out.sql += RELATION_PREFIX;
    out.sql += study_filters::materialized_hint();
    // The stored events of the selected hands: typed rows written with the
    // hands' fact rows, never the canonical text.
    out.sql +=
        "(SELECT source_event.hand_row_id AS hand_row_id, source_event.event_index AS event_index, "
        "source_event.actor AS actor, source_event.kind AS kind, source_event.automatic AS automatic FROM (";
    // This text must be a WITH clause that defines "eligible" with a hand_row_id column and stops
    // before its final SELECT, which the next piece supplies. DISTINCT matters for the join: a
    // hand with two eligible rows and ten events would otherwise give twenty event rows.
    out.sql += selected_sql;
    out.sql +=
        " SELECT DISTINCT hand_row_id FROM eligible) source_event_selected, fact_source_events source_event WHERE "
        "source_event.hand_row_id=source_event_selected.hand_row_id), ";
    // The new relation already opened the WITH list, so the original keyword is cut and its
    // relations follow after the comma.
    out.sql += sql.substr(with.size());
    // Values follow the order of the text. The selection is written first, so with two selected
    // values and three original ones, the originals move to places three to five.
    out.values = selected_values;
    out.values.insert(out.values.end(), values.begin(), values.end());
    return out;
}

std::string source_event_expression(std::string_view sql) {
    std::string out(sql);
    for (const auto& shape : shapes()) {
        RE2::GlobalReplace(&out, *shape.from, shape.from_rewrite);
        RE2::GlobalReplace(&out, *shape.hand_id, shape.hand_id_rewrite);
        RE2::GlobalReplace(&out, *shape.index, shape.index_rewrite);
        RE2::GlobalReplace(&out, *shape.member, shape.member_rewrite);
    }
    return out;
}

bool reads_source_events(std::string_view sql) { return sql.find(READ) != std::string_view::npos; }

}  // namespace qm::statistic_source_events
