#include "quill_mark/research/profile_research.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/positional_allocation.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::profile_research {

using alias_scope::AliasScopeConflict;
using core::AnalyticsError;
using core::member;

namespace {

constexpr std::array<std::string_view, 4> PINS = {"expected_dataset", "expected_database_epoch",
                                                  "expected_source_revision", "expected_definition_hash"};

bool present(const json& params, std::string_view key) {
    return params.is_object() && params.contains(key) && !params[std::string(key)].is_null();
}

bool lower_hex(const json& value, std::size_t length) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool admissible(const std::string& key, const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text == "unknown" || (key == "opponent_position" && text == "not_applicable")) return true;
    return std::find(facts::POSITION_LABELS.begin(), facts::POSITION_LABELS.end(), text) !=
           facts::POSITION_LABELS.end();
}

void check_bucket(const json& bucket, const std::string& dimension) {
    if (bucket.is_null()) return;
    json parsed;
    try {
        if (!bucket.is_string()) throw AnalyticsError("");
        const auto& text = bucket.get_ref<const std::string&>();
        const auto decoded = core::decode_utf8(text);
        if (!decoded || decoded->size() > 200) throw AnalyticsError("");
        parsed = core::parse_strict_json(text);
    } catch (const std::exception&) {
        throw AnalyticsError("Choose one exact profile position bucket");
    }
    std::set<std::string> keys;
    if (dimension != "opponent_position") keys.insert("position");
    if (dimension != "position") keys.insert("opponent_position");
    bool exact = parsed.is_object() && parsed.size() == keys.size();
    for (const auto& key : keys) exact = exact && parsed.contains(key) && admissible(key, parsed[key]);
    if (!exact) throw AnalyticsError("Choose one exact returned profile position bucket");
    if (core::canonical_json(parsed) != bucket.get_ref<const std::string&>()) {
        throw AnalyticsError("Profile position buckets must retain their exact canonical identity");
    }
}

// A blind-versus-blind bucket names its actor and the other blind only.
void blind_roles(const json& pin, const json& definition) {
    const auto base = blind_statistics::bvb_base_id(definition);
    if (!base || pin["bucket"].is_null()) return;
    std::string_view rest(*base);
    const auto take = [&](std::string_view prefix) {
        if (!rest.starts_with(prefix)) return false;
        rest.remove_prefix(prefix.size());
        return true;
    };
    std::string actor;
    if (take("bvb_")) {
        if (!take("hu_")) take("folded_");
        if (take("sb_")) actor = "SB";
        else if (take("bb_")) actor = "BB";
    }
    if (actor.empty() || rest.empty()) throw AnalyticsError("The blind-versus-blind actor role is unavailable");
    const std::string counterpart = actor == "SB" ? "BB" : "SB";
    const json key = core::parse_strict_json(pin["bucket"].get<std::string>());
    for (const auto& [axis, value] : key.items()) {
        if (value == "unknown") continue;
        if ((axis == "position" && value == actor) || (axis == "opponent_position" && value == counterpart)) continue;
        throw AnalyticsError(
            "This blind-versus-blind statistic requires its defined actor and the other blind; a different "
            "counterpart cannot substitute that role");
    }
}

json stored_epoch(core::Connection& db) {
    const auto epoch = db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
    return epoch ? json(*epoch) : json(nullptr);
}

// The breakdown request the pin was taken from, without a page.
json breakdown_body(const json& pin) {
    json body = pin;
    body.erase("bucket");
    body["selection"] = nullptr;
    return body;
}

json pin_value(const json& pin, std::string_view field) {
    return field == "expected_definition_hash" ? pin["statistic"]["definition_hash"] : pin[std::string(field)];
}

}  // namespace

json normalize(const json& value) {
    if (!value.is_object() || value.size() != FIELDS.size() ||
        !std::all_of(FIELDS.begin(), FIELDS.end(), [&](std::string_view field) { return value.contains(field); })) {
        throw AnalyticsError("Provide one complete immutable profile Research selection");
    }
    const json filters = profile_statistic_breakdown::request(breakdown_body(value));
    if (filters != value["filters"]) throw AnalyticsError("Profile Research requires the original complete canonical filters");
    if ((value["expected_dataset"] != "user" && value["expected_dataset"] != "demo") ||
        !lower_hex(value["expected_database_epoch"], 32)) {
        throw AnalyticsError("Profile Research requires its exact database identity");
    }
    if (value["expected_source_revision"].is_null()) {
        throw AnalyticsError("Profile Research requires the captured source revision");
    }
    if (!filters["situation"].is_null()) {
        throw AnalyticsError("Profile Research cannot reinterpret an actor-specific situation");
    }
    check_bucket(value["bucket"], value["dimension"].get<std::string>());
    return value;
}

json validate_params(const json& params) {
    const json pin = normalize(params.is_object() ? params.value("profile_selection", json()) : json());
    for (const auto key : AUTHORITIES) {
        if (present(params, key)) {
            throw AnalyticsError("Profile Research is historical and cannot borrow another population authority");
        }
    }
    json filters = json::object();
    for (const auto& [key, value] : params.items())
        if (query_filters::is_filter_key(key)) filters[key] = value;
    if (query_filters::QueryFilters::parse(filters).to_json() != pin["filters"]) {
        throw AliasScopeConflict("The profile Research filters changed; reopen its exact positional selection");
    }
    json version = params.value("version", json());
    if (version.is_string()) {
        const auto& text = version.get_ref<const std::string&>();
        const bool decimal = !text.empty() && text.size() <= 10 && (text == "0" || text[0] != '0') &&
                             std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (decimal) version = std::stoll(text);
    }
    if (params.value("statistic_id", json()) != pin["statistic"]["id"] || version != pin["statistic"]["version"]) {
        throw AliasScopeConflict("The profile Research statistic changed; reopen its immutable revision");
    }
    for (const auto field : PINS) {
        if (params.contains(field) && params[std::string(field)] != pin_value(pin, field)) {
            throw AliasScopeConflict("The profile Research " + std::string(field) +
                                     " changed; reopen the original selection");
        }
    }
    return pin;
}

json admit(const report_service::ReportService& service, const json& params) {
    const json pin = validate_params(params);
    for (const auto field : PINS) {
        if (!present(params, field)) throw AnalyticsError("Profile Research requires matching outer " + std::string(field));
    }
    if (pin["expected_dataset"] != service.dataset() || !service.source_revision() ||
        pin["expected_source_revision"] != *service.source_revision()) {
        throw AliasScopeConflict("The profile Research source changed; reopen its statistic breakdown");
    }
    if (pin["expected_database_epoch"] != stored_epoch(service.db())) {
        throw AliasScopeConflict("The profile Research database changed; reopen its statistic breakdown");
    }
    const json definition = service.analytics().definition(pin["statistic"]["id"], pin["statistic"]["version"]);
    if (hud_manifest::canonical_hash(definition) != pin["statistic"]["definition_hash"]) {
        throw AliasScopeConflict("The profile Research definition changed; reopen its immutable revision");
    }
    blind_roles(pin, definition);
    const auto capability = decision_context::authoring(definition);
    if (definition.value("kind", json()) == "expression" || definition.value("unit", json("percent")) != "percent" ||
        (capability && member(*capability, "supported") != true)) {
        throw AnalyticsError("Profile Research requires an ordinary percentage with a certified opportunity anchor");
    }
    if (pin["population"]["kind"] == "alias") profile_statistic_breakdown::members(service.db(), pin["population"]);
    return pin;
}

Root prepare(core::Connection& db, analytics::Analytics& engine, const json& params, const json& definition) {
    Root root;
    root.pin = validate_params(params);
    const json& pin = root.pin;
    if (hud_manifest::canonical_hash(definition) != pin["statistic"]["definition_hash"]) {
        throw AliasScopeConflict("The profile Research definition no longer matches its pinned revision");
    }
    blind_roles(pin, definition);
    if (pin["expected_database_epoch"] != stored_epoch(db)) {
        throw AliasScopeConflict("The profile Research database changed");
    }
    root.members = profile_statistic_breakdown::members(db, pin["population"]);

    const std::string source = definition.value("source", std::string("participant"));
    std::set<std::string> referenced = scope_compiler::referenced_fields(member(definition, "opportunity"));
    referenced.merge(scope_compiler::referenced_fields(member(definition, "hit")));
    std::set<std::string> columns = scope_compiler::report_projection(source, referenced);
    for (const char* column : {"room", "family", "variant", "ruleset_id", "player", "currency", "unit_scale",
                               "timestamp", "net", "position"}) {
        columns.insert(column);
    }
    const positional_allocation::Source chain_source{
        db, [&](const json& members, const json& evaluated, const query_filters::QueryFilters& filters) {
            return statistic_evaluation::evaluation_query(engine, evaluated, filters, false, false, members, columns,
                                                          false);
        }};
    const auto chain = positional_allocation::query(chain_source, definition,
                                                    query_filters::QueryFilters::parse(pin["filters"]), root.members);
    // The engine's own `evaluated` is the bucket's; the shared one is renamed
    // throughout, its stage head exactly once.
    const std::string refusal = "Shared source evaluation contract changed";
    sql_rewrite::replace_marker(chain.sql, "evaluated AS", "evaluated AS", 1, refusal);
    const auto renamed =
        sql_rewrite::rewrite(chain.sql, {{sql_rewrite::Rule::Kind::identifier, "evaluated", "profile_evaluated"}});
    root.sql = renamed.sql;
    root.args = chain.values;

    root.sql += ",profile_selected AS (SELECT * FROM profile_context WHERE 1=1";
    if (!pin["bucket"].is_null()) {
        // Keys in sorted order, values bound.
        const json key = core::parse_strict_json(pin["bucket"].get<std::string>());
        for (const auto& [axis, value] : key.items()) {
            root.sql += axis == "position" ? " AND profile_position=?" : " AND profile_opponent=?";
            root.args.emplace_back(value.get<std::string>());
        }
    }
    root.sql += ")";
    root.sql += ",evaluated AS (SELECT e.* FROM profile_evaluated e WHERE e.opportunity=1 AND EXISTS (SELECT 1 FROM "
                "profile_selected s WHERE s.hand_row_id=e.hand_row_id AND s.room=e.room AND s.player=e.player";
    if (source == "decision") root.sql += " AND s.event_index IS e.event_index";
    root.sql += "))";
    root.sql += ",anchors AS (SELECT hand_row_id,player,event_index,hit AS stat_hit FROM profile_selected)";
    return root;
}

json attach(const report_service::ReportService& service, const json& params, json result) {
    const json pin = admit(service, params);
    const json breakdown = profile_statistic_breakdown::detail(service, breakdown_body(pin));
    const json& base = breakdown["counts"];
    json counts = base;
    if (!pin["bucket"].is_null()) {
        const auto group = std::find_if(breakdown["groups"].begin(), breakdown["groups"].end(),
                                        [&](const json& item) { return item["bucket"] == pin["bucket"]; });
        if (group != breakdown["groups"].end()) {
            counts = *group;
            for (const char* key : {"bucket", "position", "opponent_position", "unique_hands", "account_hands"}) {
                counts.erase(key);
            }
        } else {
            counts = statistic_predicates::statistic_counts(breakdown["definition"], 0, 0);
            if (base.contains("coverage")) {
                counts["coverage"] = base["coverage"];
                if (member(base["coverage"], "state") != "ready") counts["value"] = nullptr;
            }
        }
    }

    const std::string mode = params.value("population", json("opportunities")).is_string()
                                 ? params.value("population", std::string("opportunities"))
                                 : std::string();
    if (mode != "opportunities" && mode != "hits" && mode != "misses") {
        throw AnalyticsError("Unknown original profile inventory population");
    }
    const Root root = prepare(service.db(), service.analytics(), params, breakdown["definition"]);
    const std::string unanchored = std::string("anchor_state<>'known'") +
                                   (mode == "hits" ? " AND hit=1" : mode == "misses" ? " AND hit=0" : "");
    auto statement = service.db().prepare(
        root.sql + " SELECT COUNT(DISTINCT hand_row_id),(SELECT COUNT(*) FROM (SELECT DISTINCT hand_row_id,player FROM "
                   "profile_selected)),SUM(anchor_state='known'),SUM(anchor_state='unavailable'),"
                   "SUM(anchor_state='not_applicable'),COUNT(DISTINCT CASE WHEN " + unanchored +
                   " THEN hand_row_id END),SUM(" + unanchored + "),SUM(" + unanchored +
                   " AND anchor_state='unavailable'),SUM(" + unanchored +
                   " AND anchor_state='not_applicable') FROM profile_selected");
    for (std::size_t i = 0; i < root.args.size(); ++i) statement.bind(static_cast<int>(i + 1), root.args[i]);
    std::array<int64_t, 9> totals{};
    if (statement.step()) {
        for (int i = 0; i < 9; ++i) totals[i] = statement.column_is_null(i) ? 0 : statement.column_int64(i);
    }
    service.check();

    json receipt = {{"schema_version", pin["schema_version"]},
                    {"selection_hash", hud_manifest::canonical_hash(pin)},
                    {"counts", counts},
                    {"base_counts", base},
                    {"unique_hands", totals[0]},
                    {"account_hands", totals[1]},
                    {"anchors", {{"known", totals[2]}, {"unavailable", totals[3]}, {"not_applicable", totals[4]}}}};
    if (pin["schema_version"] == 2) receipt["coverage_allocation"] = breakdown.value("coverage_allocation", json());
    result["profile_selection"] = pin;
    result["profile_selection_receipt"] = std::move(receipt);
    result["dataset"] = service.dataset();
    result["database_epoch"] = pin["expected_database_epoch"];
    result["source_revision"] = *service.source_revision();
    result["profile_original_inventory"] = {{"schema_version", 1},
                                            {"kind", "unanchored_original_profile_sources"},
                                            {"basis", "original_profile_selection"},
                                            {"refinements_applied", false},
                                            {"mode", mode},
                                            {"total", totals[5]},
                                            {"root_total", totals[6]},
                                            {"anchors", {{"unavailable", totals[7]}, {"not_applicable", totals[8]}}},
                                            {"ids", json::array()},
                                            {"hands", json::array()},
                                            {"limit", nullptr},
                                            {"offset", nullptr}};
    if (breakdown.contains("alias")) {
        result["profile_alias"] = breakdown["alias"];
        result["_alias_publication_guard"] = breakdown["alias"];
    }
    return result;
}

}  // namespace qm::profile_research
