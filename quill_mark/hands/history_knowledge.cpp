/*
 * Turns a claim about which cards were mucked at the end of a hand into checked evidence, and
 * reports what became of it. Raw JSON passes through normalize_terminal_observations, which tests
 * it against the hand's players and game and throws ValueError at the first mismatch;
 * resolve_declared_evidence then holds the result against the hand's own declaration. Once a
 * replay exists, check_terminal_intervals compares the mucked cards with its frames, and
 * settle_terminal_evidence folds the outcome into the replay's errors and knowledge. The to_json
 * overloads write the results with a fixed key order. The functions share no state, so the order
 * of these steps is up to the caller.
 */
#include "quill_mark/hands/history_knowledge.hpp"

#include <algorithm>
#include <bit>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/hands/engine_cards.hpp"
#include "quill_mark/hands/hybrid_rules.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/hands/parser_stars.hpp"
#include "quill_mark/hands/variants.hpp"

namespace qm::history_knowledge {

using core::ValueError;
using nlohmann::json;

namespace {

using engine::detail::int_value;


// Equal size plus the presence of every listed key rules out extra keys, provided the list itself
// has no duplicates. A three-key object with "note" in place of "basis" passes the size test and
// fails the lookup.
bool has_exact_keys(const json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const char* key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

// A JSON value that is not a string compares unequal to each name, so null or a number gives
// nullopt here instead of a type error.
std::optional<Basis> basis_of(const json& value) {
    if (value == "none") return Basis::none;
    if (value == "pokerstars_summary") return Basis::pokerstars_summary;
    if (value == "canonical_terminal") return Basis::canonical_terminal;
    return std::nullopt;
}

// Sets one bit per card code, so two holdings share a card exactly when the AND of their masks is
// nonzero; code 5, for example, sets the bit worth 32. Text that parse_card does not accept adds
// no bit.
uint64_t card_mask(const std::vector<std::string>& cards) {
    uint64_t mask = 0;
    for (const auto& card : cards) {
        if (const auto code = engine::parse_card(card)) mask |= uint64_t{1} << *code;
    }
    return mask;
}

}  // namespace

std::string_view basis_text(Basis basis) {
    switch (basis) {
        case Basis::pokerstars_summary: return "pokerstars_summary";
        case Basis::canonical_terminal: return "canonical_terminal";
        case Basis::none: break;
    }
    return "none";
}

TerminalEnvelope empty_terminal_observations() { return TerminalEnvelope{}; }

// Observations are copied only when there are no errors, while the basis is kept even for an
// invalid result, so a reader can still tell where the refused evidence came from. A null envelope
// without errors gives a valid result with basis none.
HistoryKnowledge knowledge_result(const TerminalEnvelope* envelope, const std::vector<std::string>& errors) {
    HistoryKnowledge result;
    result.valid = errors.empty();
    result.basis = envelope ? envelope->basis : Basis::none;
    if (result.valid && envelope) result.observations = envelope->observations;
    result.errors = errors;
    return result;
}

void settle_terminal_evidence(const TerminalEnvelope& envelope, const std::vector<std::string>& issues,
                              bool applied, std::vector<std::string>& errors, HistoryKnowledge& knowledge) {
    if (!issues.empty()) {
        knowledge = knowledge_result(&envelope, issues);
        for (const auto& issue : issues) {
            std::string error = "Terminal source evidence: " + issue;
            // The search keeps an error from being listed twice when the same issue was already
            // reported.
            if (std::find(errors.begin(), errors.end(), error) == errors.end()) errors.push_back(std::move(error));
        }
    } else if (!envelope.observations.empty() && !applied) {
        // This branch marks only the knowledge as invalid and leaves the replay's error list
        // unchanged. An envelope without observations never gets here, since it had nothing to
        // apply.
        knowledge = knowledge_result(&envelope, {"Cannot apply source summary to an invalid action history"});
    }
}

// The hand's declaration is normalised first, so a malformed one throws even when separate
// evidence is given. The given envelope may have any known basis, and the other overload then
// compares the two in checked form.
std::optional<TerminalEnvelope> resolve_declared_evidence(const json& hand, const json* given) {
    std::optional<TerminalEnvelope> declared;
    if (const auto it = hand.find("terminal_observations"); it != hand.end()) {
        declared = normalize_terminal_observations(hand, *it, true);
    }
    if (given == nullptr) return declared;
    return resolve_declared_evidence(hand, normalize_terminal_observations(hand, *given, false));
}

// Without a declaration in the hand, the given envelope is returned as it came, so the caller must
// already have normalised it against this same hand.
TerminalEnvelope resolve_declared_evidence(const json& hand, const TerminalEnvelope& given) {
    if (const auto it = hand.find("terminal_observations"); it != hand.end()) {
        if (normalize_terminal_observations(hand, *it, true) != given) {
            throw core::ValueError("Resolved terminal evidence does not match its explicit canonical declaration");
        }
    }
    return given;
}

TerminalEnvelope normalize_terminal_observations(const json& hand, const json& envelope, bool canonical) {
    if (!has_exact_keys(envelope, {"basis", "observations", "schema_version"})) {
        throw ValueError("Terminal observations require exact schema_version/basis/observations fields");
    }
    if (int_value(envelope["schema_version"]) != 1) throw ValueError("Terminal observations schema_version must be one");
    const auto basis = basis_of(envelope["basis"]);
    if (!basis || (canonical && *basis != Basis::canonical_terminal)) {
        throw ValueError("Terminal observations have an unsupported basis");
    }
    const json& rows = envelope["observations"];
    if (!rows.is_array() || rows.size() > static_cast<size_t>(MAX_OBSERVATIONS)) {
        throw ValueError("Terminal observations must be a bounded array");
    }
    if (*basis == Basis::none && !rows.empty()) throw ValueError("Absent terminal evidence cannot contain observations");
    TerminalEnvelope out;
    out.basis = *basis;
    // Evidence without rows returns before the hand is read, so it needs neither readable players
    // nor a known variant.
    if (rows.empty()) return out;

    const json* players = hand.is_object() && hand.contains("players") ? &hand["players"] : nullptr;
    std::vector<std::string_view> names;
    bool seated = players != nullptr && players->is_array();
    if (seated) {
        for (const json& player : *players) {
            if (!player.is_object() || !player.contains("name") || !player["name"].is_string()) {
                seated = false;
                break;
            }
            // The views point into the strings held by the hand's JSON, which must therefore stay
            // unchanged while names and distinct are in use.
            names.emplace_back(player["name"].get_ref<const std::string&>());
        }
    }
    if (!seated) throw ValueError("Terminal observations require seated player identities");

    // The exact number of cards each mucked holding must have: five under a hybrid ruleset,
    // otherwise the card count of the hand's variant.
    int holding = 0;
    if (hand.contains("schema_version") && int_value(hand["schema_version"]) == 2) {
        const auto& rule = hybrid_rules::get_hybrid_rule(hand.contains("ruleset_id") ? hand["ruleset_id"] : json());
        if (!hand.contains("family") || hand["family"] != rule.family || !hand.contains("variant") ||
            hand["variant"] != rule.variant) {
            throw ValueError("Terminal observation game does not match the hybrid ruleset");
        }
        holding = 5;
    } else {
        const auto id = variants::normalize_variant(hand.contains("variant") ? hand["variant"] : json());
        // The result of find is dereferenced directly, which relies on normalize_variant returning
        // a key of VARIANTS.
        holding = variants::VARIANTS.find(id)->cards;
    }
    std::vector<std::string_view> distinct = names;
    // Sorting comes first because std::unique drops only neighbouring duplicates. Names A, B, B
    // leave two entries, so three rows are refused. An empty player list leaves none and refuses
    // any row.
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (rows.size() > distinct.size()) throw ValueError("Terminal observations allow at most one row per player");

    // Starting at zero makes the same comparison also demand a positive first line: 12 then 15
    // passes, 12 then 12 fails, and so does a first row with 0.
    int64_t previous_line = 0;
    for (const json& row : rows) {
        if (!has_exact_keys(row, {"kind", "actor", "cards", "source_line"})) {
            throw ValueError("Terminal card observation requires exact kind/actor/cards/source_line fields");
        }
        if (row["kind"] != "mucked") throw ValueError("Terminal card observation kind must be mucked");
        const json& actor = row["actor"];
        // The string test must stay first, because get<std::string>() throws a JSON type error on
        // other values. The last condition looks through the rows accepted so far, so a second row
        // for one actor fails.
        const bool known_actor =
            actor.is_string() && std::find(names.begin(), names.end(), actor.get<std::string>()) != names.end() &&
            std::none_of(out.observations.begin(), out.observations.end(),
                         [&](const TerminalObservation& o) { return o.actor == actor.get<std::string>(); });
        if (!known_actor) throw ValueError("Terminal card actor must be an exact, unique seated player");
        const auto line = int_value(row["source_line"]);
        if (!line || *line <= previous_line || *line > MAX_INTEGER) {
            throw ValueError("Terminal source_line must be strictly increasing positive safe integers");
        }
        previous_line = *line;
        if (!row["cards"].is_array()) throw ValueError("Terminal cards must be an array");
        auto cards = engine::normalize_cards(row["cards"]);
        if (cards.size() != static_cast<size_t>(holding)) {
            throw ValueError("Terminal mucked holding must contain exactly " + std::to_string(holding) + " cards");
        }
        out.observations.push_back({actor.get<std::string>(), std::move(cards), *line});
    }
    return out;
}

// Writes the same four keys that normalize_terminal_observations demands of a row. The kind is a
// constant because no other kind is accepted there.
nlohmann::ordered_json to_json(const TerminalObservation& observation) {
    nlohmann::ordered_json out;
    out["kind"] = "mucked";
    out["actor"] = observation.actor;
    out["cards"] = observation.cards;
    out["source_line"] = observation.source_line;
    return out;
}

namespace {
nlohmann::ordered_json observations_json(const std::vector<TerminalObservation>& observations) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& observation : observations) out.push_back(to_json(observation));
    return out;
}
}  // namespace

nlohmann::ordered_json to_json(const TerminalEnvelope& envelope) {
    nlohmann::ordered_json out;
    out["schema_version"] = HISTORY_KNOWLEDGE_VERSION;
    out["basis"] = basis_text(envelope.basis);
    out["observations"] = observations_json(envelope.observations);
    return out;
}

// With its five keys this object is a report, not an envelope: normalize_terminal_observations
// would refuse it.
nlohmann::ordered_json to_json(const HistoryKnowledge& knowledge) {
    nlohmann::ordered_json out;
    out["schema_version"] = HISTORY_KNOWLEDGE_VERSION;
    out["status"] = knowledge.valid ? "valid" : "invalid";
    out["basis"] = basis_text(knowledge.basis);
    out["observations"] = observations_json(knowledge.observations);
    out["errors"] = knowledge.errors;
    return out;
}

// For each observation, finds the span of frames in which the player held the mucked cards, then
// looks for the same card elsewhere during that span. If a player draws two cards at frame 4, has
// none pending and folds at frame 7, the span is 4 to 7, and cards seen with others before frame 4
// do not count.
void check_terminal_intervals(const json& /*hand*/, const std::vector<engine::ReplayFrame>& frames,
                              const std::vector<TerminalObservation>& observations) {
    // Without this return, frames.size() - 1 below would wrap around to a huge index.
    if (frames.empty()) return;
    auto event_by = [](const engine::ReplayFrame& frame, std::string_view kind, const std::string& actor) {
        return !frame.event.is_null() && frame.event.text_of(engine::EventKey::kind) == kind &&
               frame.event.text_of(engine::EventKey::actor) == actor;
    };
    auto snapshot_of = [](const engine::ReplayFrame& frame, const std::string& actor) -> const engine::PlayerSnapshot* {
        for (const auto& s : frame.players) {
            if (s.name == actor) return &s;
        }
        return nullptr;
    };
    // Both ends are inclusive frame indexes; a start beyond the end means an empty span.
    struct Interval {
        size_t start;
        size_t end;
        uint64_t cards;
    };
    std::vector<Interval> intervals;
    intervals.reserve(observations.size());
    for (const auto& observation : observations) {
        size_t end = frames.size() - 1;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (event_by(frames[i], "fold", observation.actor)) {
                end = i;
                break;
            }
        }
        // The holding counts from the last exchange that replaced cards; pat
        // draws do not restart it.
        size_t start = 0;
        // Testing before decrementing lets the unsigned index run from end down to 0 without
        // wrapping.
        for (size_t i = end + 1; i-- > 0;) {
            if (!event_by(frames[i], "draw", observation.actor)) continue;
            if (frames[i].event.int_of(engine::EventKey::draw_count).value_or(0) > 0) {
                start = i;
                break;
            }
        }
        // Skips frames in which the player still waits for replacement cards, as the final holding
        // is not complete there. If that lasts through end, start becomes end + 1, and both
        // collision checks pass over the span.
        while (start <= end) {
            const auto* self = snapshot_of(frames[start], observation.actor);
            if (self == nullptr || self->pending_replacements == 0) break;
            ++start;
        }
        const uint64_t mucked = card_mask(observation.cards);
        for (size_t i = start; i <= end && i < frames.size(); ++i) {
            for (const auto& other : frames[i].players) {
                // A folded player no longer holds cards at this frame, so a match with them is not
                // a collision.
                if (other.name == observation.actor || other.folded) continue;
                uint64_t known = 0;
                for (auto card : other.cards) known |= uint64_t{1} << card;
                if (known & mucked) throw ValueError("Summary cards collide with a simultaneously observed holding");
            }
        }
        intervals.push_back({start, end, mucked});
    }
    // Compares the mucked holdings with each other, which the frame check covers only where a
    // snapshot shows the other player's cards. Spans 4 to 7 and 7 to 9 overlap, as 7 <= 7; spans 2
    // to 5 and 6 to 9 do not, as 6 > 5.
    for (size_t a = 0; a < intervals.size(); ++a) {
        for (size_t b = a + 1; b < intervals.size(); ++b) {
            const bool overlap = std::max(intervals[a].start, intervals[b].start) <=
                                 std::min(intervals[a].end, intervals[b].end);
            if (overlap && (intervals[a].cards & intervals[b].cards)) {
                throw ValueError("Summary cards collide across simultaneous final holdings");
            }
        }
    }
}

}  // namespace qm::history_knowledge
