#include "quill_mark/statistics/projected_evidence.hpp"

#include "quill_mark/projections/draw_continuation.hpp"

namespace qm::projected_evidence {

namespace {

std::vector<std::string> continuation_rounds(const nlohmann::json& definition) {
    std::vector<std::string> out;
    for (const int64_t round : draw_continuation::definition_rounds(definition)) {
        out.push_back("@.round=" + std::to_string(round));
    }
    return out;
}

}  // namespace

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
    static const std::vector<Projection> all = {continuation()};
    return all;
}

}  // namespace qm::projected_evidence
