/*
 * Builds the response report of one captured line inside a report snapshot. The parent report is
 * run again with a sink that takes a row at a time, classifies what followed a bet or raise, and
 * feeds the verdict both to a Tally and to the member list behind the response tree. The member
 * count is checked against the parent line and the captured commitment before the totals become a
 * result. That result is then hashed and handed to the shared finishing step, so the fields the
 * hash covers must be in place by then.
 */
#include "quill_mark/lines/line_tendency_responses.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/lines/captured_lines.hpp"
#include "quill_mark/lines/line_commitments.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/spots/response_episodes.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/report_snapshots.hpp"

namespace qm::line_tendency_responses {

using core::AnalyticsError;
namespace lt = line_tendencies;
namespace cl = captured_lines;
using lt::one_of;
using response_episodes::value_json;

namespace {

// These names both zero the tally and choose what is copied into the result. A counter that
// `record` raised without being listed here would never reach the report.
constexpr std::array<const char*, 7> COVERAGE = {"opportunities", "known",          "calculating",         "unavailable",
                                                 "not_applicable", "wager_roots", "wager_not_applicable"};

const std::array<const char*, 4> BOUNDARIES = {
    "Responses retain the exact original selected line. Fold and Call roots are not applicable to responses after a "
    "Bet/Raise and remain inspectable.",
    "Response percentages use every original Bet/Raise as their denominator. Incomplete or not-applicable wager "
    "evidence withholds complete percentages; it never becomes a fold or call.",
    "Everyone folds, called without a raise and faced a raise are mutually exclusive same-round consequences, "
    "including multiway play. A prior caller followed by a raise belongs to faced a raise.",
    "Replay starts before the original measured action. The separate certified end pointer identifies the recorded "
    "response; no later own decision, legality or expected-profit claim is made."};

// Decides two things that must agree: whether a root action goes to the classifier, and whether it
// counts in the percentage denominator.
bool wager(const std::string& action) { return action == "bet" || action == "raise"; }

// Plugged into TEXTS as the selection hook of the shared request check. "all" is accepted apart
// from CLASSES because it is a filter, not a class a member can have. The values of limit and
// offset are not examined here.
void check_selection(const json& selection) {
    lt::complete(selection, {"classification", "limit", "offset"}, "response source selection");
    if (selection["classification"] != "all" && !one_of(selection["classification"], CLASSES)) {
        throw AnalyticsError("Choose one recorded response or evidence state");
    }
}

// The initializers are positional and nearly all plain strings, so swapping two would still
// compile and attach the wrong wording to a refusal. The fourth is the name of the body member
// that `report` later passes to the seal, so the two must stay the same.
constexpr cl::RequestTexts TEXTS = {"selected line response request",
                                    "Unsupported line response schema",
                                    "Line responses require the captured original source and summary",
                                    "expected_response_hash",
                                    "Invalid captured line response hash",
                                    "Response source hands require their captured response summary",
                                    "Use the response source endpoint for a hand selection",
                                    "response source",
                                    check_selection};

}  // namespace

json request(const json& body, bool hands) { return cl::request(body, hands, TEXTS); }

json admission(const json& body, bool hands) { return lt::admitted(request(body, hands), body["question"]); }

// Zero-filling lets `outcome_rows` and `report` use `at` on a line that never raised a counter,
// and makes zeros show up as rows. The root action and reason maps start empty and gain keys only
// as members arrive.
Tally::Tally() {
    for (const char* name : COVERAGE) coverage[name] = 0;
    for (const auto outcome : OUTCOMES) outcomes[std::string(outcome)] = 0;
}

// Every check comes before the first increment, so a refused pairing leaves the tally as it was.
// For example, a raise with state known and outcome faced_raise adds one each to opportunities,
// known, wager_roots, the raise count and the faced_raise count.
void record(Tally& tally, const std::string& root_action, const json& certificate) {
    // A missing member reads as null. A null state is refused by the next check, while a null
    // outcome or reason is judged according to the state.
    const json& state = certificate.value("state", json());
    if (!one_of(json(root_action), ACTIONS) || !one_of(state, STATES)) {
        throw AnalyticsError("Unsupported recorded line response");
    }
    const json& outcome = certificate.value("outcome", json());
    const json& reason = certificate.value("reason", json());
    if (state == "known") {
        if (!wager(root_action) || !one_of(outcome, OUTCOMES) || !reason.is_null()) {
            throw AnalyticsError("Invalid known line response");
        }
    } else if (!outcome.is_null() || !reason.is_string() || reason.get_ref<const std::string&>().empty()) {
        // Outside the known state the outcome must be null and the reason a non-empty string,
        // because the reason becomes half of the key under which the member is counted. The string
        // is only read once its type has been confirmed.
        throw AnalyticsError("An unresolved line response must retain its reason");
    }
    // This leaves folds and calls with not_applicable alone, so known, calculating and unavailable
    // hold wagers only. The sum of those three and wager_not_applicable equals wager_roots because
    // of it.
    if (!wager(root_action) && state != "not_applicable") {
        throw AnalyticsError("A non-wager cannot acquire a wager response");
    }
    const std::string state_text = state.get<std::string>();
    ++tally.coverage["opportunities"];
    // The state text doubles as the counter name. It was checked against STATES above, so no stray
    // key can appear.
    ++tally.coverage[state_text];
    ++tally.root_actions[root_action];
    if (wager(root_action)) {
        ++tally.coverage["wager_roots"];
        // not_applicable mixes folds and calls with wagers the classifier could not apply to, so
        // the wager share is kept apart. Two folds and one such bet give not_applicable 3 and
        // wager_not_applicable 1.
        if (state == "not_applicable") ++tally.coverage["wager_not_applicable"];
    }
    if (state == "known") {
        ++tally.outcomes[outcome.get<std::string>()];
    } else {
        ++tally.reasons[{state_text, reason.get<std::string>()}];
    }
}

// With four wagers of which three are known, the rows still show their counts over a denominator
// of 4, but all percents are null, since 3 differs from 4. The test for roots above zero keeps a
// line of only folds and calls from asking for a share of nothing.
json outcome_rows(const Tally& tally) {
    const int64_t roots = tally.coverage.at("wager_roots");
    const bool complete = roots > 0 && tally.coverage.at("known") == roots;
    json rows = json::array();
    for (const auto outcome : OUTCOMES) {
        const int64_t decisions = tally.outcomes.at(std::string(outcome));
        rows.push_back({{"classification", outcome},
                        {"decisions", decisions},
                        {"denominator", roots},
                        {"percent", complete ? cl::percent(decisions, roots) : json(nullptr)}});
    }
    return rows;
}

// Selection and boundaries are not in the list, so the chosen class, limit and offset do not enter
// the hash directly. The parent must already be present in the result, and it goes in through its
// own reduced payload instead of being copied whole.
json hash_payload(const json& result) {
    json payload = json::object();
    for (const char* member : {"definition", "dataset", "database_epoch", "source_revision", "question", "line_id",
                               "generations", "coverage", "root_actions", "outcomes", "reasons", "response_commitment"}) {
        // An absent member is stored as null instead of being skipped, so the payload has the same
        // set of keys whatever the result holds.
        payload[member] = result.value(member, json());
    }
    // Only the payload's copy loses its percents; the result keeps them. They follow from the
    // counts and denominators that stay in the hash.
    for (json& row : payload["outcomes"]) row.erase("percent");
    payload["parent"] = cl::parent_payload(result["parent"]);
    return payload;
}

// The whole record is hashed into the definition, wording included. Editing any sentence here
// changes `definition_hash`, and results carrying the earlier hash are then refused by
// `assert_publication`. The parent's definition hash is embedded, so a change there carries over
// too.
const json& contract() {
    static const json record = {
        {"version", 1},
        {"parent_definition", line_tendencies_v2::definition_hash()},
        {"membership",
         "Members are every original actor/event of the captured version2 line; fold and call roots stay as "
         "not_applicable."},
        {"response",
         "Certified same-round response classifier of the response episodes on the already verified typed hand, for "
         "original bets and raises only: all_opponents_folded, called_without_raise or faced_raise. A multiway call "
         "followed by a raise is faced_raise. Unresolved evidence keeps the classifier's state and reason."},
        {"counts",
         "known+calculating+unavailable+not_applicable=opportunities; known+calculating+unavailable+"
         "wager_not_applicable=wager_roots. Every outcome's denominator is wager_roots; percents only when every "
         "wager root is known."},
        {"response_hash",
         "response_hash covers definition, dataset, epoch, source revision, question, line id, generations, coverage, "
         "root actions, outcomes, reasons, response commitment and the parent pins; only each outcome percent stays "
         "outside."},
        {"source",
         {{"leaf_domain", line_commitments::RESPONSE_LEAF_DOMAIN},
          {"node_domain", line_commitments::RESPONSE_NODE_DOMAIN},
          {"leaf_fields", {"outcome", "parent_leaf_hash", "reason", "root_action", "state", "witness_hash"}},
          {"leaf",
           "canonical_hash({domain:leaf_domain,leaf:closed_leaf}); parent_leaf_hash is the member's source leaf hash; "
           "witness_hash=canonical_hash(response_witness)."},
          {"tree",
           "Leaves in source tree order; parent canonical_hash({domain:node_domain,left,right}); duplicate last hash "
           "at each odd width. prefix_proof and response_proof share one leaf_index against the captured source and "
           "response commitments."}}},
        {"generations",
         "Exactly the parent question's generations: research and causal wager, with revealed only for a bluff "
         "question."}};
    return record;
}

// Computed on first use and kept for the life of the process, so the returned reference stays
// valid.
const std::string& definition_hash() {
    static const std::string hash = hud_manifest::canonical_hash(contract());
    return hash;
}

void assert_publication(core::Connection& db, const json& result) {
    const json schema = result.value("schema_version", json());
    // The integer test is needed because JSON comparison treats 1.0 as equal to 1. Missing members
    // read as null and end in the same conflict.
    if (!schema.is_number_integer() || schema != 1 || result.value("kind", json()) != KIND ||
        result.value("definition", json()) != json{{"version", 1}, {"hash", definition_hash()}}) {
        throw alias_scope::AliasScopeConflict("The line response definition changed; reopen the exact line");
    }
    const json question = result.value("question", json());
    const json parent = result.value("parent", json());
    // The version-2 check gets a small stand-alone envelope instead of this result, whose kind and
    // schema version are its own. If question or parent is not an object, null is passed on, since
    // a member lookup on it would throw a JSON type error.
    line_tendencies_v2::assert_publication(
        db, {{"schema_version", 2},
             {"kind", lt::KIND},
             {"mode", question.is_object() ? question.value("mode", json()) : json()},
             {"definition", parent.is_object() ? parent.value("definition", json()) : json()},
             {"generations", result.value("generations", json())}});
}

ordered_json report(const report_service::ReportService& service, const json& body, bool hands) {
    // Must run before the lookups below, because a const JSON lookup requires the key to exist.
    // Only its refusal matters here; the returned value is not used.
    request(body, hands);
    // Without hands the selection is null: the sink then matches no member for display, but still
    // counts each row and adds it to the tree.
    const json selection = hands ? body["selection"] : json();
    const json& question = body["question"];
    const std::string line_id = body["line_id"].get<std::string>();
    const json& captured = body["source_commitment"];
    const bool bluffs = question["mode"] == "bluffs";
    return report_snapshots::report_snapshot(service, [&](report_snapshots::ReportSnapshot&) -> ordered_json {
        // 1
        service.check();
        // Created inside the callback, so the counts of one run cannot leak into another.
        Tally tally;
        cl::Members members(service, selection, line_id, line_commitments::response_leaf_hash,
                            "A line response member appeared twice");
        // 2-3
        auto sink = [&](const lt::CandidateRow& row, lt::TypedSourceBag& bag, const json& key,
                        const std::string& classification, const json& full_prefix, const json& holding) {
            const std::string action = std::get<std::string>(row["kind"]);
            auto value = [&](const char* name) { return value_json(row[name]); };
            json certificate;
            if (wager(action)) {
                // The row's `phase` is handed to the classifier under the name decision_round; the
                // other members keep their column names.
                const json root = {{"hand_row_id", value("hand_row_id")}, {"room", value("room")},
                                   {"player", value("player")},           {"event_index", value("event_index")},
                                   {"kind", action},                      {"amount", value("amount")},
                                   {"decision_round", value("phase")}};
                certificate = response_episodes::classify(service, root, bag);
            } else {
                // Folds and calls get a hand-built certificate with the members read below. Its
                // reason cannot be empty, or `record` would refuse it. Three folds and two calls
                // add 5 to the count for this state and reason.
                certificate = {{"subject",
                                {{"hand_row_id", value("hand_row_id")},
                                 {"room", value("room")},
                                 {"player", value("player")},
                                 {"event_index", value("event_index")}}},
                               {"family", nullptr},
                               {"state", "not_applicable"},
                               {"reason", "unsupported_root_action"},
                               {"outcome", nullptr},
                               {"root", nullptr},
                               {"end", nullptr},
                               {"proof", nullptr}};
            }
            // The same witness object is hashed into the leaf and passed on for matched members,
            // which is what ties displayed evidence to the tree.
            const json witness = {{"schema_version", 1},
                                  {"source", cl::witness_source(row)},
                                  {"root_action", action},
                                  {"certificate", certificate}};
            // Done before the selection is looked at, because the membership count and the tree
            // cover the whole line and not just the chosen class.
            members.add(row, classification, full_prefix,
                        {{"root_action", action},
                         {"state", certificate["state"]},
                         {"outcome", certificate["outcome"]},
                         {"reason", certificate["reason"]},
                         {"witness_hash", hud_manifest::canonical_hash(witness)}});
            record(tally, action, certificate);
            // Folds outcome and state into one value from CLASSES: a known raise that was raised
            // again is filed as faced_raise, an unresolved bet as calculating or unavailable.
            const json selected_class = certificate["state"] == "known" ? certificate["outcome"] : certificate["state"];
            if (selection.is_object() &&
                (selection["classification"] == "all" || selection["classification"] == selected_class)) {
                members.matched(row, bag, key, classification, full_prefix, holding, witness);
            }
        };
        // The sink runs during this call, so the tally and the members are complete only after it
        // returns.
        const cl::Parent parent = cl::run_parent(service, question, line_id, sink);
        // 4
        cl::require_membership(parent.line, captured, members.count(),
                               "The selected line membership changed; reopen its responses");
        // 5
        const std::vector<std::string> allowed = cl::allowed_actions(bluffs, parent.line);
        // Rows follow the allowed list, so an action without members still gets one. If bet and
        // raise are allowed and the line holds three bets, the rows are bet 3 and raise 0.
        json root_actions = json::array();
        for (const std::string& action : allowed) {
            const auto found = tally.root_actions.find(action);
            root_actions.push_back({{"action", action}, {"decisions", found == tally.root_actions.end() ? 0 : found->second}});
        }
        // 6
        const cl::Trees trees = cl::trees(members.members(), captured,
                                          "Response members differ from the original line commitment",
                                          line_commitments::response_tree);
        // 7
        json reasons = json::array();
        // The map iterates sorted by state and then reason, so this hashed array does not depend
        // on the order in which members arrived.
        for (const auto& [key, decisions] : tally.reasons) {
            reasons.push_back({{"state", key.first}, {"reason", key.second}, {"decisions", decisions}});
        }
        json coverage = json::object();
        for (const char* name : COVERAGE) coverage[name] = tally.coverage.at(name);
        json result = cl::result_head(KIND, parent, question, line_id);
        result["definition"] = {{"version", 1}, {"hash", definition_hash()}};
        result["generations"] = parent.report["generations"];
        result["coverage"] = std::move(coverage);
        result["root_actions"] = std::move(root_actions);
        result["outcomes"] = outcome_rows(tally);
        result["reasons"] = std::move(reasons);
        // Putting the commitment under the response hash ties that hash to the evidence of the
        // individual members, not just to the totals.
        result["response_commitment"] = trees.own.commitment;
        result["selection"] = selection;
        result["boundaries"] = BOUNDARIES;
        // The payload is taken here, after the last covered field is set. Changing one of those
        // fields later would leave the hash out of step with the result.
        cl::seal(result, "response_hash", hash_payload(result), body["expected_response_hash"],
                 "The line responses changed; reopen their source sample");
        // 8-9: the page, the parent's guard and both publication checks.
        return cl::finish(service, parent, result, {members, trees, "response_witness", "response_proof"},
                          assert_publication,
                          {"schema_version", "kind", "dataset", "database_epoch", "source_revision", "question", "line_id",
                           "parent", "definition", "generations", "coverage", "root_actions", "outcomes", "reasons",
                           "response_commitment", "selection", "total", "limit", "offset", "ids", "hands", "boundaries",
                           "response_hash", "_alias_publication_guard"});
    });
}

}  // namespace qm::line_tendency_responses
