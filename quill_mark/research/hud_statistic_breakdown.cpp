/*
 * Splits one HUD statistic of an admitted account or person alias by own position, opponent
 * position or both, and on request returns a page of the hands behind it. The report settles
 * manifest, definition, pins and population first, then reads the scalar value and runs one SQL
 * statement whose rows carry a kind number: 0 to 3 feed the page, 4 the groups. The group sums
 * must equal the scalar's counters, and the request is checked against a generation computed from
 * the summary, before any hand is loaded.
 */
#include "quill_mark/research/hud_statistic_breakdown.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/hud/hud_breakdown.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/hud/only_live_opponent.hpp"
#include "quill_mark/reports/alias_reports.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/positional_allocation.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/replay_targets.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::hud_statistic_breakdown {

using core::AnalyticsError;
using core::member;
using core::SqlValue;
using hud_pins::HudManifestConflict;
using nlohmann::json;
using query_filters::QueryFilters;

namespace {


// The report copies these four in order and may replace the one at index 2, which explains the
// opponent axis, so their order matters.
const char* const BOUNDARIES[] = {
    "Manual historical positional breakdown of this admitted HUD population. The current table or replay frame does "
    "not select these positions.",
    "Immutable hit and opportunity counters are pooled; position groups sum exactly to the HUD statistic. Account "
    "rates are never averaged.",
    "The opponent axis is the live bettor or raiser faced before the certified opportunity. Unopened and unanchored "
    "statistics have no applicable facing opponent; missing evidence remains unknown.",
    "History pages deduplicate source hands. Selected account opportunities retain overlap; unknown action anchors "
    "remain inspectable as whole histories without a fabricated replay target."};
const char* const ONLY_LIVE_BOUNDARY =
    "Only-live opponent positions use the digest-bound pair projection immediately before the original opportunity. "
    "Multiway, no-live-opponent and unavailable positions stay separate; future action never chooses an opponent.";
const char* const BVB_BOUNDARY =
    "For this blind-versus-blind statistic the opponent is the other blind proven live before the selected choice. "
    "Heads-up button/SB remains SB; this is not a prior-raiser filter.";

// Together these two turn the dimension into axes: `position` uses only the first,
// `opponent_position` only the second, and any other value uses both.
bool uses_position(const std::string& dimension) { return dimension != "opponent_position"; }
bool uses_opponent(const std::string& dimension) { return dimension != "position"; }

// Drops every other field of a member, so that later comparisons of identities look at room and
// player alone.
json room_players(const json& members) {
    json out = json::array();
    for (const json& item : members) out.push_back({{"room", member(item, "room")}, {"player", member(item, "player")}});
    return out;
}

// The admitted population: the seat's person alias in the room, or its own
// account.
json population_of(const json& manifest, const json& room, const json& player) {
    // A null row means the manifest has no person entry for this player, and the population is
    // then the single account.
    const json row = hud_populations::population(manifest, player.get<std::string>());
    if (row.is_null()) {
        return {{"kind", "account"}, {"members", json::array({{{"room", room}, {"player", player}}})}};
    }
    const json members = room_players(member(row, "members"));
    // Each member must be in the seat's own room, since the report runs for one room; an empty
    // list is refused as well.
    if (members.empty() ||
        std::any_of(members.begin(), members.end(), [&](const json& item) { return item["room"] != room; })) {
        throw HudManifestConflict("The admitted HUD person population differs from this room");
    }
    return {{"kind", "person_alias"},
            {"id", row["alias_id"]},
            {"revision", row["alias_revision"]},
            {"name", member(row, "name")},
            {"members", members}};
}

// The counters are kept as integers beside the document so that they can be summed and compared
// with the scalar later.
struct Group {
    json doc;
    int64_t hits = 0;
    int64_t opportunities = 0;
};

// ---- The page ---------------------------------------------------------------

using Picked = profile_statistic_breakdown::PageRow;
using Net = profile_statistic_breakdown::MemberNet;

using queries::detail::column_json;

const profile_statistic_breakdown::PageMessages HUD_PAGE = {"A certified HUD opportunity lost its exact source action clock",
                                                            "HUD replay targets conflict",
                                                            "Selected HUD account money exceeds exact display units"};

// Exists only when hands were asked for and the bucket could be read as axes; without it the
// statement holds the groups alone.
struct PageRequest {
    profile_statistic_breakdown::BucketAxes bucket;
    std::string mode;
    int64_t limit = 0, offset = 0;
};

// The rows a page statement returns before its hands are read.
struct PageRows {
    // The ids keep the order in which the statement returned them; picks and nets are kept by
    // hand, so their rows need not follow that order.
    std::vector<int64_t> ids;
    int64_t total = 0;
    std::map<int64_t, std::vector<Picked>> picked;
    std::map<int64_t, std::vector<Net>> nets;
    json selected = json::array();  // the picked rows' anchors, for the depth and only-live evidence
};

// Reads one row of a page kind; false for any other row.
bool read_page_row(core::Statement& statement, PageRows& rows) {
    // The first column tells which kind of row this is and so what the other columns mean: 0 is
    // the total, 1 a hand of the page, 2 a picked opportunity and 3 an account's net.
    const int64_t kind = statement.column_int64(0);
    if (kind == 0) {
        rows.total = statement.column_int64(1);
    } else if (kind == 1) {
        rows.ids.push_back(statement.column_int64(3));
    } else if (kind == 3) {
        rows.nets[statement.column_int64(1)].push_back(
            {column_json(statement, 4), column_json(statement, 2), column_json(statement, 14)});
    } else if (kind == 2) {
        Picked row = profile_statistic_breakdown::read_page_pick(statement);
        // The witness is the last of the 16 columns and is read separately here; it is NULL unless
        // only-live evidence was requested.
        row.witness = column_json(statement, 15);
        const int64_t hand = statement.column_int64(1);
        // The evidence entry is filled before the row is moved into `picked`, because the
        // moved-from row can no longer be read.
        rows.selected.push_back({{"hand_row_id", hand},
                                 {"player", row.player},
                                 {"event_index", row.event_index},
                                 {"anchor_state", row.state},
                                 {"profile_opponent", row.opponent},
                                 {"opponent_witness", row.witness}});
        rows.picked[hand].push_back(std::move(row));
    } else {
        // Tells the caller that the row is a group row, which it reads itself.
        return false;
    }
    return true;
}

// The page's hands, ids and total from its rows.
json finish_page(const report_service::ReportService& service, PageRows& page_rows) {
    // Puts each hand together from its stored row, its picked opportunities and its nets, in the
    // order of the ids. It takes the rows by mutable reference, and looking up a hand without
    // picks or nets adds an empty list for it.
    core::Connection& db = service.db();
    const std::vector<int64_t>& ids = page_rows.ids;
    auto& picked_rows = page_rows.picked;
    auto& nets = page_rows.nets;
    json hands = json::array();
    std::map<int64_t, json> stored = queries::rows_by_id(db, ids);
    for (const int64_t id : ids) {
        // A hand with no stored row still gets an entry with its id alone, so the list keeps the
        // same length and order as the ids.
        json hand = stored.contains(id) ? stored[id] : json{{"id", id}};
        const auto& contributing = picked_rows[id];
        json accounts = json::array();
        for (const Picked& row : contributing) {
            // Compares only with the last account added, so the picks of one account must come
            // side by side; otherwise it would appear twice in the list.
            if (accounts.empty() || accounts.back()["player"] != row.player || accounts.back()["room"] != row.room) {
                accounts.push_back({{"room", row.room}, {"player", row.player}, {"hits", 0}, {"opportunities", 0},
                                    {"anchors", json::array()}});
            }
            json& account = accounts.back();
            // Every pick is one opportunity and only a hit of 1 adds to the hits, so three picks
            // with 1, 0 and 1 give 2 hits out of 3.
            account["hits"] = account["hits"].get<int64_t>() + (row.hit == 1 ? 1 : 0);
            account["opportunities"] = account["opportunities"].get<int64_t>() + 1;
            account["anchors"].push_back({{"event_index", row.event_index},
                                          {"kind", row.kind},
                                          {"position", row.position},
                                          {"opponent_position", row.opponent},
                                          {"anchor_state", row.state}});
        }
        hand["breakdown_accounts"] = std::move(accounts);
        hand["replay_targets"] = profile_statistic_breakdown::page_replay_targets(id, contributing, HUD_PAGE);
        const auto& seated = nets[id];
        json members = json::array();
        for (const Net& entry : seated) members.push_back({{"room", entry.room}, {"player", entry.player}, {"net", entry.net}});
        hand["members"] = std::move(members);
        hand["net"] = profile_statistic_breakdown::page_net_sum(seated, HUD_PAGE);
        // More than one net row means that several accounts of the population sat in the same
        // hand.
        hand["overlap"] = seated.size() > 1;
        hands.push_back(std::move(hand));
    }
    // Runs once over the finished list, so the whole page is enriched together and not hand by
    // hand.
    hand_review::enrich_initial_page(db, hands, service.check_callable());
    return {{"hands", std::move(hands)}, {"ids", ids}, {"total", page_rows.total}};
}

// Limit and offset may arrive as text or as numbers: "25" becomes 25, and a number passes through
// unchanged. Text that does not start with a number makes std::stoll throw.
json integer_of(const json& value) {
    return value.is_string() ? json(std::stoll(value.get<std::string>())) : value;
}

}  // namespace

// The numbered steps depend on their order: each refusal of an unsuitable request comes before the
// allocation, the generation needs the finished groups, and hands are loaded only once both the
// generation and the bucket have been checked.
json report(const report_service::ReportService& service, const json& params, bool hands) {
    // 1. The request, the check, the requested definition.
    const json authority = hud_breakdown::admission(params, hands);
    service.check();
    core::Connection& db = service.db();
    const json id = authority["id"];
    // The result is dropped here; the definition used from step 3 on is looked up again with the
    // version the manifest gives.
    service.analytics().definition(id, authority["version"]);

    // 2. One snapshot for the only-live evidence (the root-depth snapshot is
    // the report wrapper's).
    const bool only_live = only_live_opponent::requested(params);
    // Lives until the function returns, so the evidence, the allocation and the attached hands are
    // all read while it exists.
    only_live_opponent::Snapshot live(db, only_live);

    // 3. The current manifest and its exact definition of the statistic.
    const json manifest = hud_admission::report_manifest(db, authority, service.dataset(), {id.get<std::string>()},
                                                         true, hud_populations::populations);
    // The manifest's entry for this statistic is kept whole, because its version, its definition
    // hash and its place in the generation are all needed below.
    json reference;
    for (const json& entry : manifest["definitions"])
        if (entry["id"] == id) reference = entry;
    const json definition = service.analytics().definition(id, reference["version"]);

    // 4. The root-depth pin belongs to context-14 statistics only.
    const bool depth = !root_depth_context::selected(definition).is_null();
    // The pin is required for root-depth statistics and forbidden for all others, so a generation
    // can never be sent along without being used.
    if (depth && !params.contains("expected_depth_generation")) {
        throw AnalyticsError("HUD root-depth inspection requires its exact dependency generation");
    }
    if (!depth && params.contains("expected_depth_generation")) {
        throw AnalyticsError("Only an immutable context14 HUD statistic admits a root-depth generation");
    }
    // An empty object stands for no receipt, so merging it into the evidence later changes
    // nothing.
    const json depth_receipt = depth ? root_depth_context::prepare(db, definition, params) : json::object();

    // 5. The only-live evidence.
    const json opponent_evidence = only_live_opponent::prepare(db, params, definition, hands);

    // 6. Only ordinary percentages and action ratios split.
    const json unit = definition.value("unit", json("percent"));
    // A missing unit counts as percent, but a missing source stays null and is refused by the test
    // below.
    const json source = definition.value("source", json());
    if (definition.value("kind", json()) == "expression" || (unit != "percent" && unit != "ratio") ||
        (source != "participant" && source != "decision")) {
        throw AnalyticsError("Choose an ordinary HUD percentage or action ratio; formula components remain separate");
    }
    // For a percentage, the misses mode already covers the opportunities that are not hits; a
    // separate denominator has a meaning only for a ratio.
    if (hands && params["mode"] == "denominator" && unit != "ratio") {
        throw AnalyticsError("Denominator histories belong to an action ratio");
    }

    // 7. The bounded source snapshot.
    const auto& source_revision = service.source_revision();
    // The revision becomes part of the generation, so without one the summary could not be tied to
    // a state of the data.
    if (!source_revision || source_revision->empty()) {
        throw AnalyticsError("HUD position inspection requires a bounded source snapshot");
    }
    if (params.contains("expected_source_revision") && params["expected_source_revision"] != *source_revision) {
        // Raised as a manifest conflict, unlike the plain errors above: the request is well formed
        // but was made against another revision.
        throw HudManifestConflict("The HUD position source changed. Refresh its summary.");
    }

    // 8. The population.
    const json& room = authority["room"];
    const json& player = authority["player"];
    const json population = population_of(manifest, room, player);
    const bool alias = population["kind"] == "person_alias";
    // Refers into `population`, and the counter callback below holds it by reference, so
    // `population` has to outlive the allocation.
    const json& members = population["members"];

    // 9. The scalar, on the same path as the HUD value.
    const json scalar = service.statistic(authority);
    // These counters serve as the reference for step 13, where the groups must add up to them.
    json counts = statistic_predicates::statistic_counts(definition, scalar.value("hits", int64_t{0}),
                                                         scalar.value("opportunities", int64_t{0}));
    // The value is taken from the scalar and replaces whatever the counters gave, so this report
    // shows the same number as the HUD.
    counts["value"] = scalar.value("value", json());
    const json coverage = scalar.value("coverage", json());
    if (!coverage.is_null()) counts["coverage"] = coverage;

    // 10 and 11. The allocation rows, grouped in position order.
    json scope = json::object();
    for (const auto field : hud_scope::HUD_SCOPE_FIELDS) scope[std::string(field)] = authority[std::string(field)];
    scope["player"] = player;
    // These filters still name the player and are the ones returned in the answer; the chain runs
    // on the copy made next.
    const json filters = QueryFilters::parse(query_filters::filter_subset(hud_scope::normalize_scope(scope, true))).to_json();
    json chain_filters = filters;
    // With a person alias, the member list decides which accounts count. Leaving the player in
    // would cut the population down to the one seat.
    if (alias) chain_filters["player"] = "";
    const QueryFilters parsed = QueryFilters::parse(chain_filters);
    const alias_reports::AliasReports& reports = service.alias_reports();
    const positional_allocation::Source counter{
        db, [&reports, &members](const json& selected, const json& evaluated_definition, const QueryFilters& scoped) {
            // The callback gets the identities handed back and refuses any list other than the
            // admitted one, so the counters cannot come from another population.
            if (selected != members) throw AnalyticsError("HUD positional identities changed");
            return reports.evaluated(selected, evaluated_definition, scoped, true);
        }};
    const std::string dimension = params["dimension"].get<std::string>();
    const bool own = uses_position(dimension), faced = uses_opponent(dimension);
    // The history page is read in the summary's statement, so the
    // allocation runs once; a bucket that names no group reads no page and
    // is refused below.
    std::optional<PageRequest> page_request;
    if (hands) {
        // A bucket that cannot be read leaves the request empty, and the allocation then runs as
        // for a summary.
        if (const auto axes = profile_statistic_breakdown::bucket_axes(dimension, params.value("bucket", json()))) {
            page_request = PageRequest{*axes, params["mode"].get<std::string>(),
                                       integer_of(params["limit"]).get<int64_t>(),
                                       integer_of(params["offset"]).get<int64_t>()};
        }
    }
    // Declared outside the callback because steps 13 to 16 use what the statement fills in.
    std::vector<Group> groups;
    PageRows page_rows;
    const auto dependencies = opponent_group_consumers::dependencies(service.analytics(), {definition});
    // The whole allocation, from building the text to reading its rows, runs inside this call, so
    // the statement is finished before execution returns.
    opponent_group_consumers::execution(db, dependencies, room.get<std::string>(), [&](const opponent_group_consumers::Resolved&) {
        const scope_compiler::CompiledScope chain = positional_allocation::query(counter, definition, parsed, members);
        // As in the profile breakdown, a page's nets are looked up by hand.
        std::string chain_sql = page_request ? statistic_evaluation::inline_chain(chain.sql) : chain.sql;
        std::string relation = "profile_context";
        // The only-live allocation replaces the chain and also the name of the relation to read,
        // so both must be taken over together.
        if (only_live) std::tie(chain_sql, relation) = only_live_opponent::allocate(db, chain_sql);
        std::string axes;
        for (const auto& [used, column] : {std::pair{own, "profile_position"}, std::pair{faced, "profile_opponent"}}) {
            // Gives `profile_position`, `profile_opponent`, or both joined by a comma; the same
            // text serves the select list and both GROUP BY clauses.
            if (used) axes += std::string(axes.empty() ? "" : ",") + column;
        }
        const auto rank = [](bool used, const char* column) {
            // An unused axis still fills its two columns, so a group row has its position in
            // column 2 and its opponent in column 4 whatever the dimension is.
            return used ? facts::position_sort_sql(column) + "," + column : std::string("NULL,NULL");
        };
        // Per account-hand first, so the distinct counts need no DISTINCT
        // over pairs. Group rows are kind 4, ordered by each axis's
        // position rank and then its text.
        const std::string grouped =
            "SELECT 4," + rank(own, "profile_position") + "," + rank(faced, "profile_opponent") +
            ",SUM(n),SUM(hits),COUNT(DISTINCT hand_row_id),COUNT(*),NULL,NULL,NULL,NULL,NULL,NULL,NULL FROM (SELECT " +
            axes + ",hand_row_id,player,COUNT(*) AS n,SUM(hit=1) AS hits FROM " + relation + " GROUP BY " + axes +
            ",hand_row_id,player) GROUP BY " + axes;
        // Starts with the chain's values and is passed on to the page statement; whatever it holds
        // afterwards is bound in order, so it must follow the placeholders of the final text.
        std::vector<SqlValue> binds = chain.values;
        if (page_request) {
            const std::string& mode = page_request->mode;
            // The mode becomes a condition on the hit column: hits takes 1, misses and denominator
            // both take 0, and any other mode takes every opportunity.
            auto [ctes, rows] = profile_statistic_breakdown::page_statement(
                {.prefix = "hud_",
                 .relation = relation,
                 .bucket = page_request->bucket,
                 .hit = mode == "hits"                             ? std::optional<int64_t>(1)
                        : mode == "misses" || mode == "denominator" ? std::optional<int64_t>(0)
                                                                    : std::nullopt,
                 .limit = page_request->limit,
                 .offset = page_request->offset,
                 .witness = only_live ? "opponent_witness" : "NULL"},
                binds);
            // The page's stages must follow the chain directly, before the first SELECT. UNION ALL
            // needs equal column counts, which is why the group rows are padded with seven NULLs
            // to 16 columns.
            chain_sql += ctes + " " + grouped + " UNION ALL " + rows;
        } else {
            chain_sql += " " + grouped;
        }
        // Sorting by kind first brings the page rows ahead of the groups. For group rows, columns
        // 2 to 5 are the rank and text of each axis, which gives the position order.
        auto statement = db.prepare(chain_sql + " ORDER BY 1,2,3,4,5");
        // SQLite numbers its parameters from 1, hence the added one.
        for (std::size_t i = 0; i < binds.size(); ++i) statement.bind(static_cast<int>(i + 1), binds[i]);
        while (statement.step()) {
            // Checked at every row, page rows included, so a long result does not run on without a
            // check.
            service.check();
            if (read_page_row(statement, page_rows)) continue;
            // 12. Each group's counters, with the scalar's coverage.
            Group group;
            const json position = own ? column_json(statement, 2) : json(nullptr);
            const json opponent = faced ? column_json(statement, 4) : json(nullptr);
            // These are sums over account-hands: one account with 3 decisions in a hand and
            // another with 1 in the same hand give 4 opportunities, 1 unique hand and 2 account
            // hands.
            group.opportunities = statement.column_int64(5);
            group.hits = statement.column_int64(6);
            group.doc = statistic_predicates::statistic_counts(definition, group.hits, group.opportunities);
            group.doc["bucket"] = profile_statistic_breakdown::bucket_text(dimension, position, opponent);
            group.doc["position"] = position;
            group.doc["opponent_position"] = opponent;
            group.doc["unique_hands"] = statement.column_int64(7);
            group.doc["account_hands"] = statement.column_int64(8);
            if (!coverage.is_null()) {
                group.doc["coverage"] = coverage;
                // While the coverage is not ready the group keeps its counters but shows no value,
                // since a rate over partial data could be taken for the final one.
                if (member(coverage, "state") != "ready") group.doc["value"] = nullptr;
            }
            groups.push_back(std::move(group));
        }
    });

    // 13. The groups reconcile with the scalar.
    int64_t hits = 0, opportunities = 0;
    // Groups of 3 out of 10 and 2 out of 5 must meet a scalar of 5 out of 15. An opportunity lost
    // or counted twice by the split shows up here, and the report fails instead of giving a wrong
    // split.
    for (const Group& group : groups) {
        hits += group.hits;
        opportunities += group.opportunities;
    }
    if (hits != counts["hits"].get<int64_t>() || opportunities != counts["opportunities"].get<int64_t>()) {
        throw AnalyticsError("HUD positional allocation differs from its admitted scalar counters");
    }

    // 14. The summary pin.
    json evidence = json::object();
    // Copied only when the scalar has them, so a key that is absent there is absent from the
    // evidence too and not set to null.
    for (const char* key : {"causal_wager_generation", "opponent_group_receipt"}) {
        if (scalar.contains(key)) evidence[key] = scalar[key];
    }
    evidence.update(depth_receipt);
    evidence.update(opponent_evidence);
    json group_docs = json::array();
    for (const Group& group : groups) group_docs.push_back(group.doc);
    const json subject = {{"room", room}, {"player", player}};
    // Covers the counts, the groups, the population and the evidence, so it can be computed only
    // after the allocation has run. A page request therefore goes through the whole summary again.
    const std::string generation = hud_breakdown::generation({.manifest = manifest["manifest_id"],
                                                              .source_revision = *source_revision,
                                                              .subject = subject,
                                                              .statistic = reference,
                                                              .dimension = dimension,
                                                              .counts = counts,
                                                              .groups = group_docs,
                                                              .population = population,
                                                              .evidence = evidence});
    // Has to come before the hands are loaded, so that a page is not put together under a summary
    // the request did not mean.
    hud_breakdown::require_generation(params, generation);

    // 15. The answer.
    json selection = nullptr;
    // Stays null in a summary. For a page it repeats the request, with limit and offset turned
    // into integers.
    if (hands) {
        selection = {{"bucket", params.value("bucket", json())},
                     {"mode", params["mode"]},
                     {"limit", integer_of(params["limit"])},
                     {"offset", integer_of(params["offset"])}};
    }
    // Describes the summary; the page fields start empty or null and are filled in step 16 only
    // when hands were asked for.
    json result = {{"schema_version", only_live ? 2 : 1},
                   {"kind", "hud_statistic_breakdown"},
                   {"dataset", service.dataset()},
                   {"database_epoch", manifest["database_epoch"]},
                   {"source_revision", *source_revision},
                   {"generation", generation},
                   {"subject", subject},
                   {"population", population},
                   {"filters", filters},
                   {"definition", definition},
                   {"definition_hash", reference["definition_hash"]},
                   {"dimension", dimension},
                   {"counts", counts},
                   {"groups", group_docs},
                   {"counting_unit", source == "decision" ? "recorded decisions" : "player hands"},
                   {"selection", selection},
                   {"hands", json::array()},
                   {"ids", json::array()},
                   {"total", nullptr},
                   {"limit", nullptr},
                   {"offset", nullptr},
                   {"hud_context_revision", scalar.value("hud_context_revision", json())},
                   {"hud_ownership_version", 1},
                   {"ownership_policy_revision", manifest["ownership"]["policy_revision"]}};
    // Puts the evidence keys at the top level of the answer, where they would replace a field of
    // the same name.
    result.update(evidence);
    json boundaries = json::array({BOUNDARIES[0], BOUNDARIES[1], BOUNDARIES[2], BOUNDARIES[3]});
    if (only_live) boundaries[2] = ONLY_LIVE_BOUNDARY;
    // Tested after the only-live case, so for a blind-versus-blind statistic this text wins when
    // both apply.
    if (blind_statistics::bvb_base_id(definition)) boundaries[2] = BVB_BOUNDARY;
    result["boundaries"] = std::move(boundaries);
    if (const auto capability = decision_context::authoring(definition)) result["context_authoring"] = *capability;
    core_opening_anchors::attach(result, &definition);

    // 16. The history page.
    if (hands) {
        const json& bucket = selection["bucket"];
        // A bucket that no group carries is refused, which also covers one that could not be read
        // as axes. A null bucket names no group and passes this check.
        if (!bucket.is_null() && std::none_of(groups.begin(), groups.end(),
                                              [&](const Group& group) { return group.doc["bucket"] == bucket; })) {
            throw HudManifestConflict("The position bucket is not in this exact HUD summary");
        }
        // The page's rows came with the summary's statement; only now are the stored hands behind
        // them loaded.
        json paged = finish_page(service, page_rows);
        result["hands"] = std::move(paged["hands"]);
        // Works on the hands already placed in the result, so it must follow the assignment above;
        // the same holds for the only-live evidence on the next line.
        if (depth) result = hud_breakdown::depth_hands(db, std::move(result), definition, page_rows.selected);
        if (only_live) result = only_live_opponent::attach_hands(std::move(result), page_rows.selected);
        result["ids"] = paged["ids"];
        // The total comes from the statement's own row of kind 0, so it does not depend on how
        // many hands this page holds.
        result["total"] = paged["total"];
        result["limit"] = selection["limit"].get<int64_t>();
        result["offset"] = selection["offset"].get<int64_t>();
    }

    // 17. What the HTTP layer re-checks before publishing.
    result["_hud_publication_params"] = authority;
    // Copied from the public field, so the two agree when the answer leaves this function.
    result["_hud_publication_context_revision"] = result["hud_context_revision"];
    // Added only for a person alias, whose member list is stored apart from the single account the
    // request names.
    if (alias) result["_alias_publication_guard"] = hud_breakdown::alias_guard(db, population, room, player);

    // 18.
    service.check();
    // The lineage goes on last, over the finished result, together with the manifest and authority
    // that admitted it.
    return hud_admission::attach_lineage(std::move(result), manifest, id, authority);
}

}  // namespace qm::hud_statistic_breakdown
