/*
 * Writes a game context as JSON and reads one from a hand's declaration, refusing a declaration
 * whose fields are not exactly as expected with one fixed error.
 */
#include "quill_mark/hands/game_declaration.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/metadata_text.hpp"

namespace qm::game_declaration {

namespace {

bool is_label(const nlohmann::json& value, size_t limit) {
    return value.is_string() && metadata_text::is_label(value.get_ref<const std::string&>(), limit);
}

// The type test is needed because nlohmann compares numbers across types, so 1.0 == 1 would hold.
bool is_integer_one(const nlohmann::json& value) {
    return value.is_number_integer() && value == 1;
}

}  // namespace

nlohmann::json GameContext::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["schema_version"] = CONTEXT_VERSION;
    out["kind"] = kind;
    out["tournament_id"] = metadata_text::optional_json(tournament_id);
    out["level"] = metadata_text::optional_json(level);
    out["basis"] = basis;
    out["issue"] = metadata_text::optional_json(issue);
    return out;
}

GameContext parse_declaration(const nlohmann::json& value) {
    const auto invalid = [] { return core::ValueError(INVALID_ISSUE); };
    // Four members with all four names present means that no unknown member can be there.
    if (!value.is_object() || value.size() != 4 || !value.contains("schema_version") || !value.contains("kind") ||
        !value.contains("tournament_id") || !value.contains("level")) {
        throw invalid();
    }
    if (!is_integer_one(value["schema_version"])) throw invalid();
    const auto& kind = value["kind"];
    const auto& tournament_id = value["tournament_id"];
    const auto& level = value["level"];
    GameContext context;
    context.basis = "canonical";
    // A `kind` that is not text equals none of the three words and ends in the last branch, so
    // get<std::string> below meets a string. A tournament needs an id but may have a null level;
    // the other kinds must have both null.
    if (kind == "tournament") {
        if (!is_label(tournament_id, TOURNAMENT_ID_LIMIT) || !(level.is_null() || is_label(level, LEVEL_LIMIT))) {
            throw invalid();
        }
        context.tournament_id = tournament_id.get<std::string>();
        if (!level.is_null()) context.level = level.get<std::string>();
    } else if (kind == "cash" || kind == "unknown") {
        if (!tournament_id.is_null() || !level.is_null()) throw invalid();
    } else {
        throw invalid();
    }
    context.kind = kind.get<std::string>();
    return context;
}

}  // namespace qm::game_declaration
