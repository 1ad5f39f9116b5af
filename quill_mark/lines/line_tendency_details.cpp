/*
 * Rebuilds the captured line's report and counts which holdings stood behind its members, so that
 * the totals, the hash and the source hands come from one read of the database. A request passes
 * the shared captured-line checks, then report hands run_parent a sink that sees the members one
 * at a time. For each member, Evidence loads the stored records, resolve_holding picks a basis,
 * and descriptor names the group. The sink feeds the counters and the Merkle members together, so
 * run_parent must finish before totals are read, membership is compared or the selection is
 * checked against groups. The result is sealed with a hash over counts, and assert_publication
 * guards it before it leaves.
 */
#include "quill_mark/lines/line_tendency_details.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/lines/captured_lines.hpp"
#include "quill_mark/lines/line_commitments.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/report_snapshots.hpp"

namespace qm::line_tendency_details {

using core::AnalyticsError;
using core::SqlValue;
namespace lt = line_tendencies;
namespace cl = captured_lines;
using lt::one_of;

namespace {

constexpr const char* MEMBERSHIP_CHANGED = "The selected line membership changed; reopen its details";
constexpr const char* UNKNOWN_BUCKET = "unknown";

// Copied into each result as plain text. hash_payload leaves it out, so rewording these sentences
// does not change a detail hash.
const std::array<const char*, 4> BOUNDARIES = {
    "Holding groups retain exactly the original selected line and action opportunities; source histories may "
    "contain several separate selected actor/events.",
    "Cards known at the action and cards shown later and proved unchanged are separate evidence. Unknown cards "
    "remain in every all-opportunity denominator.",
    "Later changed holdings, missing draw chronology and pending replacements never fill earlier cards. Split-game "
    "components and qualifiers use the existing draw classifier.",
    "Holding shares among known cards can be selection-biased. These are recorded historical frequencies, not bluff "
    "intent or expected profit."};

// True for signed and unsigned integers, false for floats and booleans. Callers pair it with ==
// because the JSON library treats 1 and 1.0 as equal.
bool integer(const json& value) { return value.is_number_integer(); }

// Integers of either signedness are one JSON type here.
bool same_value(const json& a, const json& b) {
    // Once either side is an integer, both must be. A stored 3 matches 3 whatever its signedness,
    // but not 3.0, which == alone would accept.
    if (integer(a) || integer(b)) return integer(a) && integer(b) && a == b;
    return a.type() == b.type() && a == b;
}

// Carries the same four keys as a known descriptor, with an empty component list, so later steps
// read both shapes alike. The bucket is a fixed word instead of a hash.
json unknown_group() {
    return {{"bucket", UNKNOWN_BUCKET}, {"state", "unknown"}, {"label", "Unknown cards"}, {"components", json::array()}};
}

// Counts under the three bases.
struct Counts {
    // add keeps all equal to at_action + later + unknown. The shares depend on that sum, so change
    // these fields only through add.
    int64_t all = 0, at_action = 0, later = 0, unknown = 0;
    void add(const std::string& basis) {
        ++all;
        // A basis that is neither of the two known names falls into unknown, so a member can never
        // be counted in the total and missed in the parts.
        if (basis == "known_at_action") ++at_action;
        else if (basis == "later_reveal_unchanged") ++later;
        else ++unknown;
    }
    // The denominator for shares among known cards. With 12 at the action, 3 shown later and 5
    // unknown it is 15, while all is 20.
    int64_t known() const { return at_action + later; }
    // The caller names the key that holds the full count: "opportunities" for coverage and action
    // rows, "decisions" for groups and their cells.
    json to_json(const char* total) const {
        return {{total, all}, {"known_at_action", at_action}, {"later_reveal_unchanged", later}, {"unknown", unknown}};
    }
};

// The descriptor stays null until the first member arrives or report adds an empty unknown group.
// cells holds just the actions seen in this group; report writes zero cells for the rest.
struct Group {
    json descriptor;
    Counts counts;
    std::map<std::string, Counts> cells;
};

// The member's own holding evidence rows, read in the report's snapshot;
// the two per-hand headers once per run of the hand's members.
class Evidence {
public:
    // Prepares the five statements once and reuses them for each member. Preparing fails if a
    // table is absent, which is why report tests schema_ready before it builds this object.
    Evidence(const report_service::ReportService& service, json game)
        : service_(service), game_(std::move(game)),
          research_(service.db().prepare(
              "SELECT state,source_digest,format_version FROM stat_research_hands WHERE hand_row_id=?1")),
          pending_(service.db().prepare("SELECT 1 FROM stat_research_pending WHERE hand_row_id=?1")),
          context_(service.db().prepare(
              "SELECT context FROM stat_research_decisions WHERE hand_row_id=?1 AND player=?2 AND event_index=?3")),
          revealed_hand_(service.db().prepare("SELECT state,source_digest,format_version,research_format FROM "
                                              "revealed_range_hands WHERE hand_row_id=?1")),
          revealed_(service.db().prepare("SELECT classification,observation FROM revealed_range_decisions WHERE "
                                         "hand_row_id=?1 AND player=?2 AND event_index=?3")) {}

    // Returns the six-key knowledge record for one member. Hand-level problems answer at once;
    // otherwise the stored context and, where the hand's reveals are usable, the stored
    // observation go to resolve_holding. The row must hold integers for the hand, event and phase,
    // since std::get throws on another type.
    json read(const lt::CandidateRow& row) {
        const int64_t hand = std::get<int64_t>(row["hand_row_id"]);
        const SqlValue& digest = row["digest"];
        const SqlValue& player = row["player"];
        const int64_t event_index = std::get<int64_t>(row["event_index"]);
        // The headers are reloaded when the hand differs from that of the preceding row. Rows
        // grouped by hand cost one load per hand; scattered rows still get the right headers, only
        // with more queries. The digest of the first row in a run decides for the whole run.
        if (hand != hand_) load_hand(hand, digest);
        // A reason set for the hand applies to each of its members, so the two per-decision
        // queries are skipped. The record keeps the same six keys as resolve_holding, with nulls,
        // so the witness has one shape.
        if (research_reason_) {
            return {{"basis", "unknown"}, {"state", "unavailable"}, {"reason", *research_reason_},
                    {"context", nullptr},  {"observation", nullptr},  {"detail", nullptr}};
        }
        service_.check();
        // SQLite refuses new bindings on a statement that has been stepped and not reset. The
        // reset after the step ends the read, and this one also covers a statement left open by an
        // exception.
        context_.reset();
        context_.bind(1, hand).bind(2, player).bind(3, event_index);
        // No row gives a null context, which resolve_holding reports as
        // holding_context_unavailable.
        const json context = context_.step() ? bounded(context_.column_value(0)) : json();
        context_.reset();
        json observation;
        if (reveals_) {
            service_.check();
            revealed_.reset();
            revealed_.bind(1, hand).bind(2, player).bind(3, event_index);
            if (revealed_.step()) {
                const SqlValue classification = revealed_.column_value(0);
                observation = bounded(revealed_.column_value(1));
                const auto* text = std::get_if<std::string>(&classification);
                // The classification column and the one inside the JSON must be the same text. On
                // a mismatch the reveal is dropped and counts as absent. The object test comes
                // first because value() throws on other types.
                if (!observation.is_object() || text == nullptr || observation.value("classification", json()) != *text) {
                    observation = nullptr;
                }
            }
            revealed_.reset();
        }
        const json order = response_episodes::value_json(row["source_order"]);
        const int64_t round = std::get<int64_t>(row["phase"]);
        return resolve_holding(context, observation, game_, event_index, order, round);
    }

private:
    // Sets the hand-wide state that read relies on: research_reason_ and reveals_. Both are
    // recomputed on each call, so nothing from the previous hand carries over.
    void load_hand(int64_t hand, const SqlValue& digest) {
        hand_ = hand;
        service_.check();
        research_.reset();
        research_.bind(1, hand);
        // The research header counts only with state "known", the digest of the member's own row,
        // and format 3. A header built from other source data has a different digest and is
        // refused.
        const bool current = research_.step() && research_.column_value(0) == SqlValue(std::string("known")) &&
                             research_.column_value(1) == digest && research_.column_value(2) == SqlValue(int64_t{3});
        research_.reset();
        service_.check();
        pending_.reset();
        pending_.bind(1, hand);
        const bool queued = pending_.step();
        pending_.reset();
        research_reason_.reset();
        // A queued hand is reported as pending even when its header is also out of date; the other
        // reason is used only when nothing is queued.
        if (queued) research_reason_ = "holding_projection_pending";
        else if (!current) research_reason_ = "holding_projection_unavailable";
        service_.check();
        revealed_hand_.reset();
        revealed_hand_.bind(1, hand);
        // Needs the same digest, its own format 1 and research format 3. Failing this only
        // withholds later reveals: members whose cards were known at the action still count as
        // known.
        reveals_ = revealed_hand_.step() && revealed_hand_.column_value(0) == SqlValue(std::string("known")) &&
                   revealed_hand_.column_value(1) == digest && revealed_hand_.column_value(2) == SqlValue(int64_t{1}) &&
                   revealed_hand_.column_value(3) == SqlValue(int64_t{3});
        revealed_hand_.reset();
    }

    // A stored record of at most 1 MiB read as strict JSON, else absent.
    static json bounded(const SqlValue& value) {
        const auto* text = std::get_if<std::string>(&value);
        if (text == nullptr || text->size() > MAX_EVIDENCE_BYTES) return nullptr;
        try {
            return core::parse_strict_json(*text);
        } catch (const std::exception&) {
            // The null reaches resolve_holding as absent evidence, so one unreadable record
            // affects that member's holding and does not stop the report.
            return nullptr;
        }
    }

    // Held by reference, so the service must outlive this object. report keeps the object inside a
    // single snapshot call.
    const report_service::ReportService& service_;
    json game_;
    core::Statement research_, pending_, context_, revealed_hand_, revealed_;
    int64_t hand_ = -1;
    // Empty means the hand's research header is usable; a value is the reason given to its
    // members.
    std::optional<std::string> research_reason_;
    bool reveals_ = false;
};

void check_selection(const json& selection) {
    // Must run first: the lookups below use operator[] on a const object, which is undefined for a
    // missing key. limit and offset are named here but their values are not tested in this
    // function.
    lt::complete(selection, {"bucket", "action", "basis", "limit", "offset"}, "holding source selection");
    const json& bucket = selection["bucket"];
    // Null selects all groups, the literal "unknown" selects the unknown group, and anything else
    // must have the form of a group id. Whether that group exists is known only after the members
    // are counted, so report tests it later.
    if (!bucket.is_null() && bucket != UNKNOWN_BUCKET && !lt::hex64(bucket)) {
        throw AnalyticsError("Choose an exact holding group");
    }
    const json& basis = selection["basis"];
    // A null action means no action filter. For the basis the open choice is the word "all", which
    // is not one of BASES and so is compared separately.
    if ((!selection["action"].is_null() && !one_of(selection["action"], ACTIONS)) ||
        (basis != "all" && !one_of(basis, BASES))) {
        throw AnalyticsError("Choose a recorded action and holding evidence");
    }
}

// The wording and the selection check that cl::request uses for this kind of report. The
// initialisers match the fields by position, so their order must follow RequestTexts.
constexpr cl::RequestTexts TEXTS = {"selected line holding request",
                                    "Unsupported line details schema",
                                    "Line details require the captured original source and summary",
                                    "expected_detail_hash",
                                    "Invalid captured line details hash",
                                    "Holding source hands require their captured details",
                                    "Use the holding source endpoint for a hand selection",
                                    "holding source",
                                    check_selection};

}  // namespace

json request(const json& body, bool hands) { return cl::request(body, hands, TEXTS); }

json admission(const json& body, bool hands) { return lt::admitted(request(body, hands), body["question"]); }

// Works down a ladder and stops at the first rung that decides: is the context for this action,
// were the cards complete then, may a reveal fill them, is the reveal certified, and does it agree
// with the cards already known. A partial context holding card X becomes later_reveal_unchanged
// only if a certified, complete reveal also contains X; without X the reason is
// reveal_contradicts_known_cards.
json resolve_holding(const json& context, const json& observation, const json& game, int64_t event_index,
                     const json& source_order, int64_t round) {
    auto knowledge = [](const char* basis, json state, json reason, json snapshot, json seen, json detail) {
        return json{{"basis", basis},
                    {"state", std::move(state)},
                    {"reason", std::move(reason)},
                    {"context", std::move(snapshot)},
                    {"observation", std::move(seen)},
                    {"detail", std::move(detail)}};
    };
    // The order matters: value() throws on a non-object, and the const lookups need their key to
    // be present. Event and source order must both match, so a context stored for another action
    // of the same hand is not used.
    const bool bound = context.is_object() && integer(context.value("source_event", json())) &&
                       context["source_event"] == event_index && context.contains("source_order") &&
                       same_value(context["source_order"], source_order);
    if (!bound) return knowledge("unknown", "unavailable", "holding_context_unavailable", nullptr, nullptr, nullptr);
    // Only these three members go on into the witness. A missing one is written as 0, which keeps
    // the key set fixed.
    const json snapshot = {{"cards", context.value("cards", json(0))},
                           {"unknown_count", context.value("unknown_count", json(0))},
                           {"pending_replacements", context.value("pending_replacements", json(0))}};
    const json at_action = holding_composition::classify(context, game["family"], game["variant"], game["ruleset_id"]);
    const json state = at_action["state"];
    // Complete cards at the action settle the matter. The observation is not consulted and is
    // returned as null, so a later reveal cannot alter or demote this basis.
    if (state == "known") return knowledge("known_at_action", state, nullptr, snapshot, nullptr, at_action);
    // Keeps the classifier's own state and detail beside the reason, so the witness still shows
    // what was known although the member counts as unknown.
    auto unknown = [&](json reason) { return knowledge("unknown", state, std::move(reason), snapshot, nullptr, at_action); };
    // Only partial or unknown cards may be completed by a reveal. With replacements pending, the
    // cards seen later need not be those held at the action, so that state ends here with its own
    // reason.
    if (state != "partial" && state != "unknown") {
        return unknown(state == "pending" ? "pending_replacements" : "holding_context_unavailable");
    }
    const json classification = observation.is_object() ? observation.value("classification", json()) : json();
    if (classification != "unchanged_complete") {
        // A stored classification other than unchanged_complete is passed through as the reason
        // and becomes a key of its own in holding_reasons. Without a string there the reason is
        // no_certified_reveal.
        return unknown(classification.is_string() ? classification : json("no_certified_reveal"));
    }
    if (!lt::certified_reveal(observation, event_index, round)) return unknown("reveal_certificate_unavailable");
    // A certified reveal must still classify as known. The result replaces the partial detail, so
    // the group comes from the revealed cards.
    const json later = holding_composition::classify(observation, game["family"], game["variant"], game["ruleset_id"]);
    if (later["state"] != "known") return unknown("reveal_cards_unavailable");
    // A reveal that lacks a card known at the action shows another holding.
    const json& shown = observation.value("cards", json::array());
    const json held = context.value("cards", json::array());
    // A held value that is not an array skips this test, and an empty one passes. If cards were
    // held but the reveal has no card array, the first held card already counts as a
    // contradiction.
    if (held.is_array()) {
        for (const json& card : held) {
            if (!shown.is_array() || std::find(shown.begin(), shown.end(), card) == shown.end()) {
                return unknown("reveal_contradicts_known_cards");
            }
        }
    }
    // The snapshot still shows the incomplete cards known at the action, while state and detail
    // describe the reveal, so a reader of the witness can tell the two apart.
    return knowledge("later_reveal_unchanged", "known", nullptr, snapshot, observation, later);
}

// Reduces a classifier result to what names the group. Two results that agree on the label and the
// six kept component members get one bucket, however else they differ. The pin is hashed too, so
// another classifier version gives other ids for the same holding.
json descriptor(const json& detail, const json& pin) {
    json components = json::array();
    for (const json& component : detail.value("components", json::array())) {
        json kept = json::object();
        for (const char* member : {"half", "category", "ranks", "qualifies", "label", "card_count"}) {
            // An absent member is stored as null, so the hashed components have the same keys for
            // each holding.
            kept[member] = component.value(member, json());
        }
        components.push_back(std::move(kept));
    }
    const json label = detail.value("label", json());
    // Hash before the return below moves components away; after the move the hash would no longer
    // cover them.
    const std::string bucket =
        hud_manifest::canonical_hash(json{{"classifier", pin}, {"label", label}, {"components", components}});
    return {{"bucket", bucket}, {"state", "known"}, {"label", label}, {"components", std::move(components)}};
}

// Builds a reduced copy and leaves the result as it is. Selection, paging and boundaries are not
// copied, so they have no influence on the hash. A missing member is hashed as null and raises no
// error.
json hash_payload(const json& result) {
    json payload = json::object();
    for (const char* member : {"definition", "dataset", "database_epoch", "source_revision", "question", "line_id",
                               "generations", "coverage", "actions", "groups", "holding_reasons", "holding_commitment"}) {
        payload[member] = result.value(member, json());
    }
    // Shares can be worked out again from the counts and denominators that stay in place, so a
    // change in how they are rounded does not alter the hash. Erasing an absent key does nothing.
    for (json& group : payload["groups"]) {
        group.erase("share_known");
        group.erase("share_all");
        for (json& cell : group["actions"]) {
            cell.erase("share_known");
            cell.erase("share_all");
            cell.erase("action_share");
        }
    }
    payload["parent"] = cl::parent_payload(result["parent"]);
    return payload;
}

// The text is part of the identity: definition_hash covers the whole record, so even a change of
// wording gives a new definition and makes assert_publication refuse results carrying the old one.
// The parent definition and classifier contract are included, so a change in either has the same
// effect.
const json& contract() {
    static const json record = {
        {"version", 1},
        {"parent_definition", line_tendencies_v2::definition_hash()},
        {"classifier", holding_composition::semantic_contract_sha256()},
        {"membership",
         "Members are every original actor/event of the captured version2 line, with its unchanged prefix proof and "
         "replay clock; no other cohort enters."},
        {"holding",
         "Complete classifier groups by principal ranks. Known at the action, certified unchanged later reveal and "
         "unknown stay apart. Pending replacements never borrow later cards; no cutoff or payout inference."},
        {"group",
         "Known group id=sha256(canonical {classifier,label,components}) with principal component members and no "
         "kicker score. The unknown group is the literal unknown with no components."},
        {"counts",
         "All original opportunities partition into known_at_action, later_reveal_unchanged and unknown, globally "
         "and per action. Known shares exclude unknown holdings; all-opportunity shares include them."},
        {"detail_hash",
         "detail_hash covers definition, dataset, epoch, source revision, question, line id, generations, coverage, "
         "actions, groups, holding reasons, holding commitment and the parent pins with integer counts; displayed "
         "shares stay outside."},
        {"source",
         {{"leaf_domain", line_commitments::HOLDING_LEAF_DOMAIN},
          {"node_domain", line_commitments::HOLDING_NODE_DOMAIN},
          {"leaf_fields", {"action", "basis", "bucket", "parent_leaf_hash", "witness_hash"}},
          {"leaf",
           "canonical_hash({domain:leaf_domain,leaf:closed_leaf}); parent_leaf_hash is the member's source leaf hash; "
           "witness_hash=canonical_hash(holding_witness)."},
          {"tree",
           "Leaves in source tree order; parent canonical_hash({domain:node_domain,left,right}); duplicate last hash "
           "at each odd width. holding_proof shares the source leaf_index; verify against the captured source "
           "commitment."}}},
        {"generations",
         "Research, causal wager and later-reveal generations are all pinned, also in fold mode; the parent's "
         "guards stay unchanged."}};
    return record;
}

const std::string& definition_hash() {
    static const std::string hash = hud_manifest::canonical_hash(contract());
    return hash;
}

// Reads the live generations again and compares them with those stored in the result, so evidence
// rebuilt in between raises a conflict. The type tests run before the nested lookups, so a
// malformed result raises the same conflict.
void assert_publication(core::Connection& db, const json& result) {
    static const char* CHANGED = "Line holding evidence changed; reopen the exact line";
    const json schema = result.value("schema_version", json());
    const json definition = result.value("definition", json());
    const json parent = result.value("parent", json());
    const json parent_definition = parent.is_object() ? parent.value("definition", json()) : json();
    if (!integer(schema) || schema != 1 || result.value("kind", json()) != KIND ||
        result.value("generations", json()) != lt::live_generations(db, true) || !definition.is_object() ||
        definition.value("hash", json()) != definition_hash() || !parent_definition.is_object() ||
        parent_definition.value("hash", json()) != line_tendencies_v2::definition_hash()) {
        throw alias_scope::AliasScopeConflict(CHANGED);
    }
}

// The summary and hands routes do the same full count; a hands request also collects the members
// that fit its selection. Everything runs inside one report_snapshot call, so the parent report
// and the holding evidence are read from the same state of the database.
ordered_json report(const report_service::ReportService& service, const json& body, bool hands) {
    const json filters = request(body, hands);
    // Null on the summary route, which turns off both the matching in the sink and the selection
    // checks below.
    const json selection = hands ? body["selection"] : json();
    const json& question = body["question"];
    const std::string line_id = body["line_id"].get<std::string>();
    const json& captured = body["source_commitment"];
    const bool bluffs = question["mode"] == "bluffs";
    const json game = {{"family", "draw"}, {"variant", filters["variant"]}, {"ruleset_id", filters["ruleset_id"]}};
    return report_snapshots::report_snapshot(service, [&](report_snapshots::ReportSnapshot&) -> ordered_json {
        core::Connection& db = service.db();
        // 1
        service.check();
        if (!revealed_range_projection::schema_ready(db)) {
            throw AnalyticsError("Certified holding evidence is unavailable");
        }
        // Takes the same second argument as the call in assert_publication; the two values are
        // compared for equality and must be built alike.
        const json generations = lt::live_generations(db, true);
        const json pin = holding_composition::pin_for("draw", game["variant"].get<std::string>(),
                                                      game["ruleset_id"].get<std::string>());
        // 2-4
        Evidence evidence(service, game);
        Counts coverage;
        std::map<std::string, Counts> actions;
        std::map<std::string, Group> groups;
        std::map<std::string, int64_t> reasons;
        cl::Members members(service, selection, line_id, line_commitments::holding_leaf_hash,
                            "A line holding member appeared twice");
        // Receives one original member at a time while run_parent works. It captures locals by
        // reference, so it must not be kept beyond this call.
        auto sink = [&](const lt::CandidateRow& row, lt::TypedSourceBag& bag, const json& key,
                        const std::string& classification, const json& full_prefix, const json& holding) {
            const json knowledge = evidence.read(row);
            const std::string basis = knowledge["basis"].get<std::string>();
            // Partly known cards do not form a group of their own: members with an unknown basis
            // share one bucket, and their detail survives only in the witness.
            const json group = basis == "unknown" ? unknown_group() : descriptor(knowledge["detail"], pin);
            const std::string bucket = group["bucket"].get<std::string>();
            json witness = {{"schema_version", 1}, {"source", cl::witness_source(row)}, {"bucket", bucket}};
            witness.update(knowledge);
            const std::string action = std::get<std::string>(row["kind"]);
            // Members are added whether or not they fit the selection. The commitment must cover
            // the whole line, or each filter would give a different tree.
            members.add(row, classification, full_prefix,
                        {{"action", action},
                         {"bucket", bucket},
                         {"basis", basis},
                         {"witness_hash", hud_manifest::canonical_hash(witness)}});
            // One member raises four counters by one. A fold known at the action in group G adds
            // to coverage, to the fold row, to G and to G's fold cell, which is what makes the
            // sums agree.
            coverage.add(basis);
            actions[action].add(basis);
            Group& counted = groups[bucket];
            if (counted.descriptor.is_null()) counted.descriptor = group;
            counted.counts.add(basis);
            counted.cells[action].add(basis);
            if (basis == "unknown") {
                const json& reason = knowledge["reason"];
                ++reasons[reason.is_string() ? reason.get<std::string>() : "unknown_holding"];
            }
            if (selection.is_object() && (selection["bucket"].is_null() || selection["bucket"] == bucket) &&
                (selection["action"].is_null() || selection["action"] == action) &&
                (selection["basis"] == "all" || selection["basis"] == basis)) {
                // Moves the witness, so it has to follow the leaf above, which hashes it.
                members.matched(row, bag, key, classification, full_prefix, holding, std::move(witness));
            }
        };
        // Fills the counters, groups, reasons and members through the sink. Until it returns they
        // are empty or incomplete.
        const cl::Parent parent = cl::run_parent(service, question, line_id, sink);
        // 5
        cl::require_membership(parent.line, captured, members.count(), MEMBERSHIP_CHANGED);
        // 6
        const std::vector<std::string> allowed = cl::allowed_actions(bluffs, parent.line);
        // Checked only now because the groups exist only after the run. The unknown bucket is
        // accepted even with no members and then selects nothing.
        if (selection.is_object()) {
            if (!selection["action"].is_null() &&
                std::find(allowed.begin(), allowed.end(), selection["action"].get<std::string>()) == allowed.end()) {
                throw AnalyticsError("This action is outside the captured line");
            }
            if (!selection["bucket"].is_null() && selection["bucket"] != UNKNOWN_BUCKET &&
                !groups.contains(selection["bucket"].get<std::string>())) {
                throw AnalyticsError("Choose one captured holding group");
            }
        }
        // 7
        if (!groups.contains(UNKNOWN_BUCKET)) groups[UNKNOWN_BUCKET].descriptor = unknown_group();
        // 8-9
        json action_rows = json::array();
        // Rows follow the order of the allowed actions. Indexing the map creates a zero row for an
        // action that no member took, so each allowed action appears.
        for (const std::string& action : allowed) {
            json row = actions[action].to_json("opportunities");
            row["action"] = action;
            action_rows.push_back(std::move(row));
        }
        // Pointers into the groups map, taken after the unknown group is in place. Do not erase
        // from the map while they are in use.
        std::vector<const Group*> ordered;
        for (const auto& [bucket, group] : groups) ordered.push_back(&group);
        // Unknown goes last whatever its size, then larger groups first, then label, then bucket.
        // Counts of 5, 9 and 20 unknown come out as 9, 5, unknown. The unique bucket breaks the
        // last ties, so the order, which the hash depends on, is reproducible.
        std::sort(ordered.begin(), ordered.end(), [](const Group* a, const Group* b) {
            const bool ua = a->descriptor["bucket"] == UNKNOWN_BUCKET;
            const bool ub = b->descriptor["bucket"] == UNKNOWN_BUCKET;
            if (ua != ub) return ub;
            if (a->counts.all != b->counts.all) return a->counts.all > b->counts.all;
            const auto& la = a->descriptor["label"].get_ref<const std::string&>();
            const auto& lb = b->descriptor["label"].get_ref<const std::string&>();
            if (la != lb) return la < lb;
            return a->descriptor["bucket"].get_ref<const std::string&>() <
                   b->descriptor["bucket"].get_ref<const std::string&>();
        });
        json group_rows = json::array();
        for (const Group* group : ordered) {
            const bool unknown = group->descriptor["bucket"] == UNKNOWN_BUCKET;
            json row = group->descriptor;
            row.update(group->counts.to_json("decisions"));
            json cells = json::array();
            for (const std::string& action : allowed) {
                const auto found = group->cells.find(action);
                // An action not seen in this group still gets a cell with zeros.
                const Counts cell = found == group->cells.end() ? Counts{} : found->second;
                const Counts& of_action = actions[action];
                json item = {{"action", action}};
                item.update(cell.to_json("decisions"));
                // Three denominators for one cell. Take 3 decisions, an action with 20
                // opportunities of which 5 are unknown, and a group of 6: share_known is 3 of 15,
                // share_all is 3 of 20, and action_share is 3 of 6.
                item["known_denominator"] = of_action.known();
                item["all_denominator"] = of_action.all;
                item["holding_denominator"] = group->counts.all;
                item["share_known"] = unknown ? json(nullptr) : cl::percent(cell.all, of_action.known());
                item["share_all"] = cl::percent(cell.all, of_action.all);
                item["action_share"] = cl::percent(cell.all, group->counts.all);
                cells.push_back(std::move(item));
            }
            row["actions"] = std::move(cells);
            // The known denominator excludes the unknown group's own members, so a share of it
            // would mean nothing there and null is given instead.
            row["share_known"] = unknown ? json(nullptr) : cl::percent(group->counts.all, coverage.known());
            row["share_all"] = cl::percent(group->counts.all, coverage.all);
            group_rows.push_back(std::move(row));
        }
        // 10
        const cl::Trees trees = cl::trees(members.members(), captured,
                                          "Holding members differ from the original line commitment",
                                          line_commitments::holding_tree);
        // 11
        json result = cl::result_head(KIND, parent, question, line_id);
        result["definition"] = {{"version", 1}, {"hash", definition_hash()}, {"classifier", pin}};
        result["generations"] = generations;
        result["coverage"] = coverage.to_json("opportunities");
        result["actions"] = std::move(action_rows);
        result["groups"] = std::move(group_rows);
        // The map is ordered by reason, so the JSON keys come out in a stable order.
        result["holding_reasons"] = reasons;
        result["holding_commitment"] = trees.own.commitment;
        result["selection"] = selection;
        result["boundaries"] = BOUNDARIES;
        // The members that hash_payload reads must be set before this line; one assigned later
        // would be hashed as null without an error. The expected hash from the request ties a page
        // of hands to the summary it was opened from.
        cl::seal(result, "detail_hash", hash_payload(result), body["expected_detail_hash"],
                 "The line holding details changed; reopen its source sample");
        // 12-13: the page, the parent's guard and both publication checks.
        return cl::finish(service, parent, result, {members, trees, "holding_witness", "holding_proof"},
                          assert_publication,
                          {"schema_version", "kind", "dataset", "database_epoch", "source_revision", "question", "line_id",
                           "parent", "definition", "generations", "coverage", "actions", "groups", "holding_reasons",
                           "holding_commitment", "selection", "total", "limit", "offset", "ids", "hands", "boundaries",
                           "detail_hash", "_alias_publication_guard"});
    });
}

}  // namespace qm::line_tendency_details
