/*
 * Describes two projection tables, raise opportunities and draw continuations, as data that
 * general code can work through. Each description joins a table name with the functions that check
 * its schema, list its fields, build expressions and name the evidence rows a definition needs.
 */
#include "quill_mark/statistics/projected_evidence.hpp"

#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"

namespace qm::projected_evidence {

namespace {

std::vector<std::string> continuation_rounds(const nlohmann::json& definition) {
    std::vector<std::string> out;
    for (const int64_t round : draw_continuation::definition_rounds(definition)) {
        // Rounds 1 and 2 give "@.round=1" and "@.round=2"; no rounds give an empty list.
        out.push_back("@.round=" + std::to_string(round));
    }
    return out;
}

// One row per player-hand, whichever raise field is read.
std::vector<std::string> raise_rows(const nlohmann::json& definition) {
    // An empty list means no evidence is needed, whereas one blank entry still asks for a row.
    if (raise_opportunities::definition_fields(definition).empty()) return {};
    return {""};
}

}  // namespace

const Projection& raise_opportunity() {
    // Built once on first use. Designated initialisers must follow the member order of Projection.
    static const Projection projection{
        .component = "raise_opportunity",
        .table = raise_opportunities::TABLE,
        .base = "raise_base",
        .schema_ready = raise_opportunities::schema_ready,
        .fields = raise_opportunities::fields,
        .expression = raise_opportunities::expression,
        .evidence = raise_rows,
        .kind = "raise_opportunity",
        .unavailable_reason = RAISE_UNAVAILABLE,
        .definition_families = true,
    };
    return projection;
}

const Projection& continuation() {
    static const Projection projection{
        .component = "draw_continuation",
        .table = draw_continuation::TABLE,
        .base = "continuation_base",
        .schema_ready = draw_continuation::schema_ready,
        .fields = draw_continuation::fields,
        .expression = draw_continuation::expression,
        .evidence = continuation_rounds,
        .kind = {},
        .unavailable_reason = {},
        .definition_families = false,
    };
    return projection;
}

const std::vector<Projection>& projections() {
    // The list holds copies, so its elements have other addresses than the accessors' objects.
    static const std::vector<Projection> all = {raise_opportunity(), continuation()};
    return all;
}

}  // namespace qm::projected_evidence
