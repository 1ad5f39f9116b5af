/*
 * Decides how two snapshots of one hand relate from two kinds of evidence: the parsed fields and,
 * for PokerStars text, the raw bytes. pending_upgrade consults both through canonical_extension
 * and line_prefix, first for the incoming hand continuing the stored one and then, if it is marked
 * unfinished, the other way round. When neither direction holds it throws. Nothing here writes or
 * keeps state, so the caller has to act on the verdict.
 */
#include "quill_mark/storage/import/pending_imports.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/import_sources.hpp"

namespace qm::pending_imports {

namespace {

using nlohmann::json;

bool list_prefix(const json& shorter, const json& longer) {
    if (!shorter.is_array() || !longer.is_array() || shorter.size() > longer.size()) return false;
    for (std::size_t i = 0; i < shorter.size(); ++i) {
        if (shorter[i] != longer[i]) return false;
    }
    return true;
}

bool exact_envelope(const json& value) {
    return value.is_object() && value.size() == 3 && value.contains("basis") && value.contains("observations") &&
           value.contains("schema_version");
}

bool observations_extend(const json& previous, const json& following) {
    return exact_envelope(previous) && exact_envelope(following) &&
           previous["schema_version"] == following["schema_version"] && previous["basis"] == following["basis"] &&
           list_prefix(previous["observations"], following["observations"]);
}

// A rake stored as the float 0.0 fails this test and must then match the incoming value like an
// ordinary field.
bool zero_integer(const json& value) { return value.is_number_integer() && value.get<int64_t>() == 0; }

}  // namespace

bool line_prefix(std::string_view shorter, std::string_view longer) {
    if (!import_sources::match_stars_header(shorter, 0)) return false;
    if (!longer.starts_with(shorter)) return false;
    if (longer.size() == shorter.size()) return true;
    const char next = longer[shorter.size()];
    // Refuses a cut inside a line: "bets 1" is a byte prefix of "bets 10", but the next character
    // is "0", so the longer text may say something else.
    return next == '\r' || next == '\n';
}

bool canonical_extension(const json& previous, const json& following) {
    if (!previous.is_object() || !following.is_object()) return false;
    for (const auto& [key, value] : previous.items()) {
        if ((!key.empty() && key.front() == '_') || key == "complete") continue;
        const auto found = following.find(key);
        if (found == following.end()) return false;
        const json& incoming = *found;
        if (key == "events" || key == "players" || key == "source_messages") {
            if (!list_prefix(value, incoming)) return false;
        } else if (key == "terminal_observations") {
            if (!observations_extend(value, incoming)) return false;
        } else if (key == "hero" && value.is_null()) {
            continue;
        } else if (key == "rake" && zero_integer(value)) {
            continue;
        } else if (value != incoming) {
            return false;
        }
    }
    return true;
}

Upgrade pending_upgrade(const json& previous, const json& following, std::string_view retained_raw,
                        std::string_view incoming_raw, bool stars_source) {
    const bool texts_differ = retained_raw != incoming_raw;
    // Runs before the upgrade test because fields that are equal on both sides would pass as an
    // extension there. texts_differ is needed since line_prefix also accepts equal texts.
    if (stars_source && texts_differ && line_prefix(incoming_raw, retained_raw)) return Upgrade::stale;
    if (canonical_extension(previous, following) || (stars_source && line_prefix(retained_raw, incoming_raw))) {
        return Upgrade::upgrade;
    }
    const auto complete = following.is_object() ? following.find("complete") : following.end();
    const bool unfinished = following.is_object() && complete != following.end() && complete->is_boolean() &&
                            !complete->get<bool>();
    // Without an explicit boolean false in "complete", a hand with fewer fields is a conflict, not
    // an older snapshot.
    if (unfinished &&
        (canonical_extension(following, previous) || (stars_source && line_prefix(incoming_raw, retained_raw)))) {
        return Upgrade::stale;
    }
    throw core::ValueError(CONFLICT);
}

}  // namespace qm::pending_imports
