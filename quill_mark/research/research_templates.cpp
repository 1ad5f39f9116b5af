/*
 * Defines fixed two-card studies, resolves them against one exact pure-draw game, and runs one
 * chosen card as a research question. A built-in spec becomes a hashed descriptor in `catalog`; a
 * recipe quoting that template hash becomes two hydrated cards under a prepared hash in `prepare`;
 * `research` takes the recipe and the hashes and executes one card. No step stores its result:
 * each later step rebuilds what it needs and compares hashes, so a changed definition or group
 * shows up as a `ResearchTemplateConflict`, while a malformed request is an `AnalyticsError`. The
 * schema number decides which templates and card members exist and is part of the prepared hash,
 * so `prepare` and `research` must be called with the same one.
 */
#include "quill_mark/research/research_templates.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/professional_templates.hpp"
#include "quill_mark/research/research_questions.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::research_templates {

using core::AnalyticsError;
using core::member;
namespace wb = research_workbooks;

namespace {

// Stands for the game's last draw, both inside definition ids and as a whole `round` value.
// `descriptor` replaces both before it looks up a definition or computes a hash.
constexpr const char* FINAL = "{final}";
constexpr const char* GAME_REFUSED = "Prepared studies require one exact supported pure-draw game and ruleset";
// Named because `offered` and `prepared` both single this study out: it needs the `deuce_triple`
// game itself, not just a game with three draws.
constexpr const char* CALLER = "caller-vs-first-raiser";

// `population` and `filters` are checked further in `prepared`; here only the presence of the five
// names counts.
constexpr std::array<std::string_view, 5> RECIPE = {"filters", "population", "template_id", "template_version",
                                                    "expected_template_hash"};
// `expected_prepared_hash` must be present even on a first `prepare`, where null means that
// nothing is pinned yet.
constexpr std::array<std::string_view, 5> PREPARE = {"recipe", "schema_version", "expected_prepared_hash",
                                                     "expected_dataset", "expected_database_epoch"};
// Required in addition to the `PREPARE` members. A caller without a value for one of them still
// has to send the member, since `exactly` tests presence and not content.
constexpr std::array<std::string_view, 7> RUN = {"card",
                                                 "view",
                                                 "refinements",
                                                 "expected_generation",
                                                 "expected_question_hash",
                                                 "expected_source_revision",
                                                 "expected_retrospective_generation"};

// Exactly the members of every `required` list, plus any of `optional`.
bool exactly(const json& value, std::initializer_list<std::span<const std::string_view>> required,
             std::initializer_list<std::string_view> optional = {}) {
    // Without this test a non-object could reach the member lookups below, so any other JSON type
    // is simply not a match.
    if (!value.is_object()) return false;
    // Unknown members are found by counting: when every required key is present, a surplus in
    // `value.size()` must be a name from no list. This needs the lists to be disjoint, as a key
    // named twice would count twice and could hide one unknown member. With `PREPARE` (5) and
    // `RUN` (7) a request has 12 members, or 13 with the one optional key.
    std::size_t found = 0;
    for (const auto keys : required) {
        for (std::string_view key : keys) {
            if (!value.contains(key)) return false;
            ++found;
        }
    }
    // An absent optional key adds nothing, so it neither fails the match nor disturbs the count.
    for (std::string_view key : optional) found += value.contains(key) ? 1 : 0;
    return found == value.size();
}

// ---- The built-in templates --------------------------------------------------------

// A card of the first schemas: the composed card's controls and
// presentation, without its line and constraint members.
json base_card(std::string_view key, std::string_view label, std::string_view statistic, const json& round,
               std::string_view decision, std::string_view dimension = "action") {
    // Round 0 is a filler for the composed card; the real round is set below, because it may be a
    // number or the `{final}` placeholder string.
    json card = professional_templates::card(key, label, statistic, 0, decision, nullptr);
    // These members must be absent, not empty: schema 1 hashes the card without them, and
    // `descriptor` adds empty defaults from schema 2 on. Leaving them in would change the schema 1
    // template hashes.
    for (const char* member : {"constraints", "numeric_constraints", "prior_line"}) card.erase(member);
    card["controls"]["round"] = round;
    card["presentation"]["dimension"] = dimension;
    return card;
}

// The two cards must be passed in the order a, b, because `research` picks a card by its position.
// Name, description and labels all enter the template hash, so even a change of wording makes
// recipes pinned to the old hash conflict.
json base_spec(std::string_view id, std::string_view name, bool triple_only, std::string_view description, json a,
               json b, int64_t version = 1) {
    return {{"id", id},
            {"version", version},
            {"name", name},
            {"triple_only", triple_only},
            {"description", description},
            {"cards", json::array({std::move(a), std::move(b)})}};
}

// Adds a prior line to a card that `base_card` left without one. The templates using it start at
// schema 2, the first schema at which `prepared` carries `prior_line` into the card.
json with_line(json card, json line) {
    card["prior_line"] = std::move(line);
    return card;
}

// The aggressor drew exactly one on the previous draw and then stood pat.
json new_pat_line(int64_t round) {
    // One draw by the bound opponent in round `r`, exchanging exactly `count` cards; a count of 0
    // is standing pat.
    const auto step = [](int64_t r, int64_t count) {
        return json{{"actor", "opponent_1"}, {"mode", "draw"},           {"round", r},
                    {"count", count},        {"constraints", json::array()}, {"numeric_constraints", json::array()}};
    };
    // For round 3 the steps are draw 2 with count 1, then draw 3 with count 0. Both name
    // `opponent_1`, which is bound to the anchor's aggressor, so the two draws belong to the same
    // opponent. The single gap entry lies between the two steps. `round - 1` must be a real draw,
    // so the smallest sensible round is 2.
    return {{"schema_version", 1},
            {"family", "draw"},
            {"bindings", json::array({{{"role", "opponent_1"}, {"basis", "anchor_aggressor"}}})},
            {"steps", json::array({step(round - 1, 1), step(round, 0)})},
            {"gaps", json::array({"later"})},
            {"anchor_gap", "later"}};
}

// The selected player first called pre-draw facing the first raiser, who is
// the current aggressor; version 2 reads certified retained prices.
json caller_line(int64_t version) {
    // One step only, hence an empty `gaps` list. The opponent is bound by the opening raise and
    // related to the current aggressor, which is what makes the player faced now the same one who
    // was called pre-draw.
    json line = {{"schema_version", 3},
                 {"family", "draw"},
                 {"holding_classifier", nullptr},
                 {"bindings",
                  json::array({{{"role", "opponent_1"},
                                {"basis", "opening_first_raiser"},
                                {"anchor_relation", "current_aggressor"}}})},
                 {"steps",
                  json::array({{{"actor", "self"},
                                {"mode", "betting"},
                                {"round", 0},
                                {"actions", {"call"}},
                                {"facing", "positive"},
                                {"facing_actor", "opponent_1"},
                                {"occurrence", "first_actor_betting_in_round"},
                                {"constraints", json::array()},
                                {"numeric_constraints", json::array()},
                                {"holding", nullptr}}})},
                 {"gaps", json::array()},
                 {"anchor_gap", "later"}};
    // Version 2 differs from version 1 in just these two members; bindings and steps stay
    // identical, so a change to the shared part above alters both versions.
    if (version == 2) {
        line["schema_version"] = 4;
        line["wager_basis"] = "causal_retained_price_v1";
    }
    // Used for both cards of the study; the round being asked about comes from each card's own
    // controls, not from this line.
    return line;
}

// `version` does double duty: it selects the line's wager basis and becomes the spec's own
// version, by which a recipe names it.
json caller_spec(int64_t version) {
    std::string description =
        "The selected player first called pre-draw facing the first recorded raiser, then faces that same opponent "
        "after draw 1 or draw 2. Blind calls are included. A raise after limpers still identifies the first raiser; "
        "raise-first-in, legal raise size and unrecorded wager identity are not inferred. Each card counts its own "
        "recorded responses, including another response after a new raise.";
    // The added text keeps the description in step with the line built for version 2. It is hashed
    // with the rest of the entry.
    if (version == 2) {
        description +=
            " Uses certified retained-price origins, including refunded wagers; opening identities remain recorded "
            "actions. Earlier facing actor can have folded; the current anchor actor must remain live.";
    }
    return base_spec(
        CALLER, "Caller versus the first raiser", true, description,
        with_line(base_card("a", "Fold to first raiser after draw 1", "fold_facing_bet_draw_1", 1, "betting"),
                  caller_line(version)),
        with_line(base_card("b", "Fold to first raiser after draw 2", "fold_facing_bet_draw_2", 2, "betting"),
                  caller_line(version)),
        version);
}

// These seven are present at every schema, in this order. Their cards have no `prior_line`, and
// the flag after the name limits a study to games with three draws.
json first_templates() {
    json out = json::array();
    out.push_back(base_spec(
        "opening-responses", "Opening responses", false,
        "Cold-calling a single raise from a non-blind position and calling a 3-bet after opening use different "
        "recorded player-hand opportunities. All-in calls can count; legal re-raise availability is not asserted.",
        base_card("a", "Cold-call an opening raise", "cold_call_open", 0, "betting"),
        base_card("b", "Call a 3-bet after opening", "call_three_bet", 0, "betting")));
    // Still built at every schema, although `hidden` drops it from the catalogue from schema 5, so
    // that a recipe naming it can be prepared.
    out.push_back(base_spec(
        "blind-defence", "Big-blind defence", false,
        "Recorded BB calls or raises facing first-in BTN or SB raises, without an intervening caller. Unknown "
        "positions do not supply opportunities. In heads-up play the SB/button remains SB.",
        base_card("a", "Defend BB versus a button open", "bb_defence_vs_btn", 0, "betting"),
        base_card("b", "Defend BB versus a small-blind open", "bb_defence_vs_sb", 0, "betting")));
    // Card a is presented by `opponent_draw` instead of the default `action`; card b keeps the
    // default.
    out.push_back(base_spec(
        "continuation-betting", "First-draw continuation betting", false,
        "The prior round\u2019s final aggressor\u2019s eligible first check/bet and direct responses to a qualifying "
        "continuation bet have distinct player-hand denominators. Missing chronological projection remains "
        "unavailable.",
        base_card("a", "Continuation bet after draw 1", "cbet_draw_1", 1, "betting", "opponent_draw"),
        base_card("b", "Fold to a continuation bet after draw 1", "fold_to_cbet_draw_1", 1, "betting")));
    // The placeholder lets one study fit games of different length. With three draws card b
    // becomes `fold_vs_pat_draw_3` in round 3; with one draw it becomes `fold_vs_pat_draw_1` in
    // round 1.
    out.push_back(base_spec(
        "final-pat", "Final-round pat play", false,
        "Betting after standing pat against at least one live funded drawing opponent and folding to a current pat "
        "aggressor are separate recorded decision populations. Multiway opponents need not all have the same draw. "
        "No bluff or strength inference.",
        base_card("a", "Bet pat against a drawing opponent", "bet_pat_vs_draw_draw_{final}", FINAL, "betting",
                  "opponent_draw"),
        base_card("b", "Fold to a pat aggressor", "fold_vs_pat_draw_{final}", FINAL, "betting")));
    // Card b asks about round 3, so the study is restricted to three-draw games.
    out.push_back(base_spec(
        "keeping-pat", "Keep or break pat", true,
        "Recorded draw2 and draw3 choices immediately after an own pat. Hits exchange cards; known misses retain pat. "
        "The stages have independent surviving populations; missing or unknown draw counts never mean pat.",
        base_card("a", "Break pat on draw 2", "break_pat_draw_2", 2, "draw"),
        base_card("b", "Break pat on draw 3", "break_pat_draw_3", 3, "draw")));
    // Both cards ask about round 2. They differ in the definition, which separates players by how
    // many cards they took on the first draw.
    out.push_back(base_spec(
        "drawing-into-pat", "Drawing into pat", true,
        "Recorded draw2 pat decisions after drawing exactly one or two cards on draw1. Prior-count populations are "
        "distinct; no hand-strength improvement or unrecorded draw is inferred.",
        base_card("a", "Pat on draw 2 after drawing one", "pat_after_draw_1_draw_2", 2, "draw"),
        base_card("b", "Pat on draw 2 after drawing two", "pat_after_draw_2_draw_2", 2, "draw")));
    out.push_back(base_spec(
        "later-barrels", "Later barrels", true,
        "First unopened check/bet after the actor opened with a bet and remained final aggressor in every preceding "
        "post-draw round. Current checks are misses. This is not pre-draw initiative, a legal-raise certificate or a "
        "whole-hand result.",
        base_card("a", "Bet through draw 2", "barrel_draw_2", 2, "betting", "opponent_draw"),
        base_card("b", "Bet through draw 3", "barrel_draw_3", 3, "betting")));
    return out;
}

// Each card's line uses the card's own round: the draw 2 card looks at draws 1 and 2, the draw 3
// card at draws 2 and 3. Changing a card's round means changing its line too.
json facing_new_pat() {
    return base_spec(
        "facing-new-pat", "Facing a new pat", true,
        "Recorded responses to a current pat aggressor who drew exactly one on the immediately previous draw. Both "
        "draw choices belong to that same opponent before the response. Second- and third-draw questions have "
        "independent decision denominators; new raises can create another response. Missing draw or source proof is "
        "not inferred, and standing pat does not certify a made hand.",
        with_line(base_card("a", "Fold to a new pat after draw 2", "fold_vs_pat_draw_2", 2, "betting"), new_pat_line(2)),
        with_line(base_card("b", "Fold to a new pat after draw 3", "fold_vs_pat_draw_3", 3, "betting"), new_pat_line(3)));
}

// Added from schema 5. All cards are round 0 questions and none depends on the number of draws, so
// the studies are not limited to three-draw games.
json blind_templates() {
    json out = json::array();
    out.push_back(base_spec(
        "sb-call-or-three-bet", "SB versus a non-blind open \u00b7 Call or 3-bet", false,
        "Fold, call and 3-bet share the same first recorded SB response population. Non-blind first-in raisers only, "
        "without intervening callers. Call and 3-bet remain separate actions; the Actions view also shows folds. This "
        "is a recorded response distribution, not a legal-raise certificate.",
        base_card("a", "SB calls a non-blind open", "sb_call_vs_open", 0, "betting"),
        base_card("b", "SB 3-bets a non-blind open", "sb_three_bet_vs_open", 0, "betting")));
    out.push_back(base_spec(
        "bb-call-or-three-bet", "BB versus a non-blind open \u00b7 Call or 3-bet", false,
        "Fold, call and 3-bet share the same first recorded BB response population. Non-blind first-in raisers only, "
        "without intervening callers. The SB is excluded from opener positions and has its own blind-versus-blind "
        "questions. The Actions view also shows folds.",
        base_card("a", "BB calls a non-blind open", "bb_call_vs_open", 0, "betting"),
        base_card("b", "BB 3-bets a non-blind open", "bb_three_bet_vs_open", 0, "betting")));
    out.push_back(base_spec(
        "bvb-bb-call-or-three-bet", "Blind vs blind \u00b7 BB call or 3-bet", false,
        "BB fold, call and 3-bet use one proven blind-versus-blind SB-open population. A live third player excludes "
        "the hand. A heads-up table and a larger table folded to the blinds remain separate variants in the statistic "
        "library.",
        base_card("a", "BB calls the SB open", "bvb_bb_call_vs_open", 0, "betting"),
        base_card("b", "BB 3-bets the SB open", "bvb_bb_three_bet_vs_open", 0, "betting")));
    return out;
}

// Hidden templates still prepare from a recipe; the catalogue no longer
// offers them from the fifth schema on.
bool hidden(const json& spec, int64_t schema) {
    // Schemas below 5 go on listing `blind-defence`, so a catalogue asked for at an older schema
    // keeps its entries. `prepared` does not consult this function.
    return schema >= 5 && (spec["id"] == "blind-defence" || spec["id"] == "position-opening-responses");
}

// `prepared` repeats both tests with an error for each, so a rule changed here has to be changed
// there as well. The caller study is decided first, because its `triple_only` flag alone would
// admit other three-draw games.
bool offered(const json& spec, const variants::VariantRecord& game) {
    if (spec["id"] == CALLER) return game.id == "deuce_triple";
    return spec["triple_only"] == false || game.draws == 3;
}

// The game of exact pure-draw filters, with its number of draws.
std::optional<json> game_of(const json& family, const json& variant, const json& ruleset) {
    // The type tests come first because `get_ref` throws on a value that is not a string. An
    // unsupported family, variant or ruleset gives `nullopt`, which both callers turn into the
    // same refusal.
    if (family != "draw" || !variant.is_string() || !ruleset.is_string()) return std::nullopt;
    const variants::VariantRecord* record = variants::VARIANTS.find(variant.get_ref<const std::string&>());
    // The ruleset must be the one derived from the variant's own id: `deuce_triple` goes with
    // `legacy.deuce_triple.v1` and nothing else. A ruleset belonging to another variant is
    // refused.
    if (record == nullptr || ruleset != "legacy." + std::string(record->id) + ".v1") return std::nullopt;
    return json{{"family", family}, {"variant", variant}, {"ruleset_id", ruleset}, {"draws", record->draws}};
}

// Dereferences the lookup without a test, so `game` must come from `game_of`, which has already
// found this variant.
const variants::VariantRecord& record_of(const json& game) {
    return *variants::VARIANTS.find(game["variant"].get_ref<const std::string&>());
}

// Replaces each occurrence, so `bet_pat_vs_draw_draw_{final}` with 3 draws becomes
// `bet_pat_vs_draw_draw_3`. Searching again from the start terminates because the inserted digits
// cannot form the placeholder. Text without the placeholder comes back unchanged.
std::string resolved_final(std::string text, int64_t draws) {
    const std::string_view placeholder = FINAL;
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
        text.replace(at, placeholder.size(), std::to_string(draws));
    }
    return text;
}

// Orders by room, then player, so that the membership hash does not depend on the order in which
// the group lists its accounts. Each member must have both fields as strings.
json sorted_members(json members) {
    std::sort(members.begin(), members.end(), [](const json& a, const json& b) {
        return std::tie(a["room"].get_ref<const std::string&>(), a["player"].get_ref<const std::string&>()) <
               std::tie(b["room"].get_ref<const std::string&>(), b["player"].get_ref<const std::string&>());
    });
    return members;
}

// Narrows a hydrated card to the keys listed in `QUESTION`. The definition body and the run
// settings go to `execute_question` as separate arguments.
json question_of(const json& card) {
    json question = json::object();
    for (const auto key : research_questions::QUESTION) question[std::string(key)] = member(card, key);
    return question;
}

std::string prepared_hash(int64_t schema, const json& context, const json& template_pin, const json& recipe,
                          const json& cards) {
    // Covers the database epoch through `context`, and the recipe as the caller sent it. The
    // source revision is not an input, so new source data leaves this hash alone and `research`
    // compares the revision separately.
    return hud_manifest::canonical_hash({{"schema_version", schema},
                                         {"context", context},
                                         {"template", template_pin},
                                         {"recipe", recipe},
                                         {"cards", cards}});
}

}  // namespace

json templates(int64_t schema) {
    json out = first_templates();
    if (schema >= 2) out.push_back(facing_new_pat());
    // The two caller versions do not coexist: schema 3 has version 1 and later schemas have
    // version 2. A recipe for version 1 therefore prepares under schema 3 alone.
    if (schema == 3) out.push_back(caller_spec(1));
    if (schema >= 4) out.push_back(caller_spec(2));
    if (schema >= 5) {
        // The range loop keeps the returned array alive until it ends, so its elements can be
        // moved out.
        for (json& spec : blind_templates()) out.push_back(std::move(spec));
        for (json& spec : professional_templates::specs()) out.push_back(std::move(spec));
    }
    return out;
}

ResearchTemplates::ResearchTemplates(core::Connection& db, analytics::Analytics& analytics,
                                     std::function<void()> check)
    : db_(db), analytics_(analytics), check_(std::move(check)) {
    // Refused here because an empty `std::function` would otherwise throw only at the first
    // `check()`, in the middle of a request. The database and analytics objects are held by
    // reference and must outlive this service.
    if (!check_) throw core::ValueError("Prepared Research check must be callable");
}

void ResearchTemplates::check() { check_(); }

// Resolves a spec for one game and schema. `catalog` shows the result and `prepared` rebuilds it
// to compare hashes, so both must go through this one path.
json ResearchTemplates::descriptor(const json& spec, const json& game, int64_t schema) {
    const int64_t draws = game["draws"].get<int64_t>();
    bool available = true;
    json cards = json::array();
    for (const json& source : spec["cards"]) {
        // Outside the `try` below, so an exception from the caller's check ends the request and is
        // not taken for an unavailable card.
        check();
        json card = source;
        json& definition = card["definition"];
        definition["id"] = resolved_final(definition["id"].get<std::string>(), draws);
        if (card["controls"]["round"] == FINAL) card["controls"]["round"] = draws;
        // From schema 2 the three members are always present, empty or null by default. Schema 1
        // leaves them out, so the same study has a different hash there.
        if (schema >= 2) {
            for (const char* key : {"constraints", "numeric_constraints"}) {
                if (!card.contains(key)) card[key] = json::array();
            }
            if (!card.contains("prior_line")) card["prior_line"] = nullptr;
        }
        // The normalized line is what gets hashed, so a study can hash differently at schema 4 and
        // schema 5 even when its spec is the same. Null means no prior line and is left alone.
        if (schema >= 5 && !card["prior_line"].is_null()) card["prior_line"] = prior_lines::normalize(card["prior_line"]);
        // Usable: it exists, passes the structural check under another id,
        // and is an ordinary pure-draw percentage with a certified anchor.
        json body;
        try {
            // `body` keeps the definition's own id, since only the `structural` copy is renamed;
            // the definition hash below is taken from `body`.
            body = analytics_.definition(definition["id"], definition["version"]);
            json structural = body;
            structural["id"] = "research_template_validation";
            analytics::validate_definition(analytics_, structural);
            if (!research_questions::ordinary_draw_percentage(body)) body = nullptr;
        } catch (const core::ValueError&) {
            // `body` may already be filled when validation throws, so it has to be cleared to
            // reach the unavailable branch. Exception types other than `ValueError` leave this
            // method.
            body = nullptr;
        }
        if (body.is_object()) {
            definition["definition_hash"] = hud_manifest::canonical_hash(body);
            card["description"] = member(body, "description");
            card["opportunity_context"] = core_opening_anchors::metadata(body);
        } else {
            // One unusable card makes the whole study unavailable, yet both cards are still
            // listed, this one with null in place of its hash and context.
            available = false;
            definition["definition_hash"] = nullptr;
            card["description"] = CARD_UNAVAILABLE;
            card["opportunity_context"] = nullptr;
        }
        cards.push_back(std::move(card));
    }
    json entry = {{"id", spec["id"]},
                  {"version", spec["version"]},
                  {"name", spec["name"]},
                  {"description", spec["description"]},
                  {"available", available},
                  {"unavailable_reason", available ? json(nullptr) : json(UNAVAILABLE_REASON)},
                  {"cards", std::move(cards)}};
    // The hash is taken before `template_hash` is added, so it does not cover itself. The game is
    // hashed but not returned in the entry, which ties a hash to one variant and ruleset: the same
    // study in another game gets another hash.
    json hashed = entry;
    hashed["game"] = game;
    entry["template_hash"] = hud_manifest::canonical_hash(hashed);
    return entry;
}

json ResearchTemplates::catalog(const json& params, const std::string& dataset, const json& source_revision) {
    static constexpr std::array<std::string_view, 5> MEMBERS = {"family", "variant", "ruleset_id", "expected_dataset",
                                                                "expected_database_epoch"};
    // `schema_version` is the one member that may be missing; it then counts as 1.
    if (!exactly(params, {MEMBERS}, {"schema_version"})) {
        throw AnalyticsError("Saved Research template catalogue request has unsupported or missing fields");
    }
    const int64_t schema = params.contains("schema_version")
                               ? wb::query_whole(params["schema_version"], "Template catalogue schema", 1, MAX_SCHEMA)
                               : 1;
    const json context = wb::database_context(db_, params, dataset);
    wb::source_revision_text(source_revision);
    const auto game = game_of(params["family"], params["variant"], params["ruleset_id"]);
    if (!game) throw AnalyticsError(GAME_REFUSED);
    const variants::VariantRecord& record = record_of(*game);
    json entries = json::array();
    for (const json& spec : templates(schema)) {
        // Skipped before `descriptor` runs, so no definitions are looked up for studies that will
        // not be listed.
        if (hidden(spec, schema) || !offered(spec, record)) continue;
        entries.push_back(descriptor(spec, *game, schema));
    }
    return wb::wire(json{{"schema_version", schema},
                         {"kind", "research_workbook_templates"},
                         {"dataset", dataset},
                         {"database_epoch", context["database_epoch"]},
                         {"source_revision", source_revision},
                         {"game", *game},
                         {"templates", std::move(entries)}});
}

// An account comes back unchanged, a group with a `membership_hash` added. The closed member lists
// mean a caller cannot supply that hash in the recipe.
json ResearchTemplates::population(const json& value) {
    if (!value.is_object()) throw AnalyticsError("Choose one exact prepared account or frozen research group");
    const json& kind = member(value, "kind");
    if (kind == "account") {
        if (!exactly(value, {std::array<std::string_view, 3>{"kind", "room", "player"}})) {
            throw AnalyticsError("Saved Research prepared account has unsupported or missing fields");
        }
        wb::text(value["room"], "Room", 160);
        wb::text(value["player"], "Player", 160);
        return value;
    }
    if (kind != "group") throw AnalyticsError("Prepared studies require one exact account or research group");
    if (!exactly(value, {std::array<std::string_view, 3>{"kind", "alias_id", "alias_revision"}})) {
        throw AnalyticsError("Saved Research prepared group has unsupported or missing fields");
    }
    // Checked outside the `try` below, so a malformed revision is not reported as a changed group.
    core::as_analytics([&] { return alias_scope::validate_revision(value["alias_revision"]); });
    if (!value["alias_id"].is_string()) throw AnalyticsError("Choose an exact frozen group ID");
    alias_scope::ResolvedAlias resolved;
    try {
        // Resolves the group at the exact revision in the recipe. Both kinds of failure become one
        // conflict, which tells the caller to choose the group again instead of correcting the
        // request.
        resolved = alias_scope::resolve_alias(db_, value["alias_id"], "report", nullptr, nullptr, value["alias_revision"]);
    } catch (const core::ValueError&) {
        throw ResearchTemplateConflict("The prepared group changed or is unavailable");
    } catch (const core::ConflictError&) {
        throw ResearchTemplateConflict("The prepared group changed or is unavailable");
    }
    if (member(resolved.alias, "kind") != "group") {
        throw AnalyticsError("Prepared studies accept research groups, not person or HUD authority");
    }
    json members = json::array();
    // Only room and player are kept, so other details of a member do not affect the hash.
    for (const json& item : resolved.members) members.push_back({{"room", item["room"]}, {"player", item["player"]}});
    json out = value;
    // Travels inside the population handed to each card draft, so the draft states which accounts
    // the group stood for and not just its id and revision.
    out["membership_hash"] = hud_manifest::canonical_hash({{"members", sorted_members(std::move(members))}});
    return out;
}

ResearchTemplates::Prepared ResearchTemplates::prepared(const json& recipe, const json& context, int64_t schema,
                                                        const json& source_revision) {
    if (!exactly(recipe, {RECIPE})) throw AnalyticsError("Saved Research prepared recipe has unsupported or missing fields");
    const int64_t version = wb::whole(recipe["template_version"], "Template version", 1);
    if (!recipe["template_id"].is_string()) throw AnalyticsError("Choose an exact prepared study");
    json spec;
    // Looks through all templates of the schema, including those hidden from the catalogue, and
    // needs both id and version to match. `spec` stays null without a match: caller version 1
    // under schema 4 ends in the refusal below.
    for (json& candidate : templates(schema)) {
        if (candidate["id"] == recipe["template_id"] && candidate["version"] == version) spec = std::move(candidate);
    }
    if (spec.is_null()) throw AnalyticsError("This prepared study revision is unavailable");
    const std::string expected = wb::hash(recipe["expected_template_hash"]);
    json filters;
    try {
        filters = query_filters::QueryFilters::parse(recipe["filters"]).to_json();
    } catch (const core::ValueError&) {
        filters = nullptr;
    }
    // The filters must already equal their own parsed form. A set that parses but would be
    // completed or rewritten is refused, because the recipe is hashed as sent and one population
    // should not have several spellings. An unparsable set arrives here as null.
    if (!recipe["filters"].is_object() || filters.is_null() ||
        core::canonical_json(filters) != core::canonical_json(recipe["filters"])) {
        throw AnalyticsError("Prepared studies require complete canonical report filters");
    }
    const auto game = game_of(filters["family"], filters["variant"], filters["ruleset_id"]);
    if (!game) throw AnalyticsError(GAME_REFUSED);
    const variants::VariantRecord& record = record_of(*game);
    if (spec["id"] == CALLER && record.id != "deuce_triple") {
        throw AnalyticsError("This caller study requires exact 2\u20137 Triple Draw");
    }
    if (spec["triple_only"] == true && record.draws != 3) {
        throw AnalyticsError("This prepared study requires an actual three-draw game");
    }
    json entry = descriptor(spec, *game, schema);
    // Compared before availability. An unavailable study has a hash too, so a matching pin does
    // not show that it can run; the next test does.
    if (entry["template_hash"] != expected) throw ResearchTemplateConflict("The pinned template changed; reopen its catalogue");
    if (entry["available"] != true) throw ResearchTemplateConflict(entry["unavailable_reason"].get<std::string>());
    check();
    // Resolved after the template has been accepted, so a stale template is reported before a
    // changed group.
    const json chosen = population(recipe["population"]);
    wb::Cards hydration(db_, analytics_, check_);
    json cards = json::array();
    for (const json& card : entry["cards"]) {
        check();
        // At schema 1 the entry's cards lack these members, and indexing a const JSON object with
        // a missing key is undefined, so the empty values must come from here.
        const bool carried = schema >= 2;
        // Both cards share the same filters and population and differ in definition, controls and
        // line. The holding basis is fixed to before the decision, with no retrospective
        // selection.
        json draft = {{"key", card["key"]},
                      {"label", card["label"]},
                      {"definition",
                       {{"id", card["definition"]["id"]},
                        {"version", card["definition"]["version"]},
                        {"definition_hash", card["definition"]["definition_hash"]}}},
                      {"controls", card["controls"]},
                      {"presentation", card["presentation"]},
                      {"filters", filters},
                      {"population", chosen},
                      {"constraints", carried ? card["constraints"] : json::array()},
                      {"numeric_constraints", carried ? card["numeric_constraints"] : json::array()},
                      {"prior_line", carried ? card["prior_line"] : json(nullptr)},
                      {"holding_basis", research_questions::BEFORE_DECISION},
                      {"retrospective_selection", nullptr}};
        // The hydrated card is what gets hashed, and `research` later reads its `question_hash`
        // and the definition's `body`.
        cards.push_back(hydration.hydrate(draft));
    }
    json pin = {{"id", entry["id"]},
                {"version", entry["version"]},
                {"name", entry["name"]},
                {"description", entry["description"]},
                {"template_hash", entry["template_hash"]}};
    Prepared out;
    // The hash must be computed before `pin` is moved into the answer. The answer then takes a
    // copy of `cards`, because the original is moved into `out` afterwards for `research` to use.
    out.hash = prepared_hash(schema, context, pin, recipe, cards);
    out.answer = {{"schema_version", schema},
                  {"kind", "prepared_research_workbook"},
                  {"dataset", context["dataset"]},
                  {"database_epoch", context["database_epoch"]},
                  {"source_revision", source_revision},
                  {"template", std::move(pin)},
                  {"recipe", recipe},
                  {"prepared_hash", out.hash},
                  {"cards", cards}};
    out.entry = std::move(entry);
    out.cards = std::move(cards);
    return out;
}

json ResearchTemplates::prepare(const json& body, const std::string& dataset, const json& source_revision) {
    if (!exactly(body, {PREPARE})) throw AnalyticsError("Saved Research prepare request has unsupported or missing fields");
    const int64_t schema = wb::whole(body["schema_version"], "Prepared request schema", 1, MAX_SCHEMA);
    const json context = wb::database_context(db_, body, dataset);
    wb::source_revision_text(source_revision);
    const json& pin = body["expected_prepared_hash"];
    // A pin is checked for form before the costly rebuild. Null asks for the questions without
    // comparing them, and the answer's `prepared_hash` can then serve as the pin of the next
    // request.
    if (!pin.is_null()) wb::hash(pin);
    Prepared result = prepared(body["recipe"], context, schema, source_revision);
    if (!pin.is_null() && pin != result.hash) {
        throw ResearchTemplateConflict("The prepared questions or database epoch changed; inspect the recipes again");
    }
    return wb::wire(result.answer);
}

// Answers both the statistics request and the sample-hands request. They share the same checks and
// the same execution; `hands` adds a required `selection` and is passed on to the run.
ordered_json ResearchTemplates::research(const json& body, const std::string& dataset, const json& source_revision,
                                         bool hands) {
    static constexpr std::array<std::string_view, 1> SELECTION = {"selection"};
    const bool closed = hands ? exactly(body, {PREPARE, RUN, SELECTION}, {"expected_causal_wager_generation"})
                              : exactly(body, {PREPARE, RUN}, {"expected_causal_wager_generation"});
    if (!closed) {
        throw AnalyticsError(hands ? "Saved Research prepared hands request has unsupported or missing fields"
                                   : "Saved Research prepared Research request has unsupported or missing fields");
    }
    const int64_t schema = wb::whole(body["schema_version"], "Prepared request schema", 1, MAX_SCHEMA);
    const json context = wb::database_context(db_, body, dataset);
    wb::source_revision_text(source_revision);
    // Tested before the study is rebuilt, so a run against changed source data is refused early.
    // The prepared hash would not reveal the change.
    if (body["expected_source_revision"] != source_revision) {
        throw ResearchTemplateConflict("Source changed \u2014 Run both again");
    }
    const std::string pinned = wb::hash(body["expected_prepared_hash"]);
    const std::string question_pin = wb::hash(body["expected_question_hash"]);
    // Everything is rebuilt from the recipe, so the cards that run come from the current
    // definitions and group and not from the caller. The hash comparison then proves they are the
    // questions the caller inspected.
    const Prepared result = prepared(body["recipe"], context, schema, source_revision);
    if (result.hash != pinned) throw ResearchTemplateConflict("The exact prepared questions changed; inspect them again");
    const json& key = body["card"];
    if (key != "a" && key != "b") throw AnalyticsError("Choose prepared card a or b");
    // Relies on the cards being in the order a, b, as `base_spec` stores them and `prepared` keeps
    // them.
    const json& card = result.cards[key == "a" ? 0 : 1];
    if (card["question_hash"] != question_pin) throw ResearchTemplateConflict("The prepared card question changed");
    // Event-depth selections belong to the sixth schema only.
    const wb::RunOptions options =
        wb::read_options(db_, body, research_questions::BEFORE_DECISION, hands, nullptr, json(schema == 6));
    // Can be null, in which case the answer carries no `causal_wager_generation`. Otherwise the
    // same value goes into the run and into the answer.
    const json generation = wb::execution_generation(db_, body, card, hands, options.view);
    check();
    // Designated initializers must follow the order in which `Execution` declares its members, so
    // a new setting has to be placed accordingly. The expected generations can be read directly
    // because `exactly` has already required them.
    research_questions::Execution run{
        .population = card["population"],
        .view = options.view,
        .refinements = options.refinements,
        .expected_generation = body["expected_generation"],
        .expected_retrospective_generation = body["expected_retrospective_generation"],
        .source_revision = source_revision,
        .dataset = dataset,
        .epoch = context["database_epoch"].get<std::string>(),
        .check = check_,
        .hands = hands,
        .sample = options.sample,
        .row_axis = nullptr,
        .expected_causal_wager_generation = generation,
    };
    // The body comes from the hydrated card, whose definition hash was part of the comparison
    // above.
    ordered_json answer =
        research_questions::execute_question(db_, card["definition"]["body"], question_of(card), run);
    if (!generation.is_null()) answer["causal_wager_generation"] = generation;
    // Repeats the pins the answer was computed under, so a reader can match it to its card,
    // prepared study and refinements.
    answer["prepared_context"] = ordered_json{{"schema_version", schema},
                                              {"prepared_hash", result.hash},
                                              {"card", key},
                                              {"question_hash", card["question_hash"]},
                                              {"source_revision", source_revision},
                                              {"refinements", options.refinements}};
    // The return value of `wire` is not used here, unlike in `catalog` and `prepare`: the ordered
    // answer itself goes back, with its members in insertion order.
    wb::wire(answer);
    return answer;
}

ordered_json read_action(report_service::ReportService& reports, const json& params, const std::string& action) {
    // The constructor refuses an empty check, so a report service without one gets a check that
    // does nothing.
    ResearchTemplates service(reports.db(), reports.analytics(), reports.check_callable() ? reports.check_callable()
                                                                                          : std::function<void()>([] {}));
    // A missing revision is passed on as JSON null, so the three methods take one argument type in
    // both cases.
    const json source = reports.source_revision() ? json(*reports.source_revision()) : json(nullptr);
    if (action == "catalog") return service.catalog(params, reports.dataset(), source);
    if (action == "prepare") return service.prepare(params, reports.dataset(), source);
    // Both actions take the same path; the last argument tells them apart.
    if (action == "research" || action == "hands") {
        return service.research(params, reports.dataset(), source, action == "hands");
    }
    // An unknown action is a `ValueError`, not the `AnalyticsError` used for a request with wrong
    // contents.
    throw core::ValueError("Unknown prepared Research read action");
}

}  // namespace qm::research_templates
