/*
 * Decides whether a HUD request may be answered under the configuration its client pinned, and
 * ties the answer to that configuration. A table request has its shape checked first, and once
 * tables are built their manifest ids must equal the pinned ones. A statistic report rebuilds the
 * table of its binding, compares context, pins, profile, scope and statistics with it, and gets
 * the manifest back. The lineage step takes that manifest, hashes the definitions in the result
 * and compares them with the admitted references. ValueError marks a request that cannot be
 * accepted as written, HudManifestConflict one whose pinned state no longer matches.
 */
#include "quill_mark/hud/hud_admission.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"

namespace qm::hud_admission {

namespace {

using core::ValueError;
using hud_pins::HudManifestConflict;
using nlohmann::json;

// 2^53 - 1: up to here a double holds every integer exactly, so a version survives a client that
// reads JSON numbers as doubles.
constexpr int64_t MAX_VERSION = 9007199254740991;

// A key outside this set is refused, not ignored. Both the single pin and the manifest map are
// listed, while REPORT_FIELDS has only the single one.
const std::set<std::string, std::less<>> TABLE_FIELDS = {
    "room", "family", "variant", "ruleset_id", "betting", "game_kind", "currency", "unit_scale", "table",
    "table_name", "profile", "binding_id", "expected_dataset", "expected_database_epoch", "expected_lineup_revision",
    "expected_hud_manifest", "expected_hud_manifests", "replay_hand_id", "expected_replay_hand_digest"};

// An explicit JSON null counts as absent, so a pin sent as null means no pin. A plain contains()
// would treat it as given.
bool present(const json& params, const char* key) {
    if (!params.is_object()) return false;
    const auto found = params.find(key);
    return found != params.end() && !found->is_null();
}

using core::member;

// The form is table_ plus exactly 32 lowercase hex digits, 6 + 32 = 38 characters. Uppercase
// digits are refused, so bindings can be compared as plain text.
bool table_binding(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 38 && text.starts_with("table_") &&
           std::all_of(text.begin() + 6, text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "Unsupported ... fields: " and the unknown names, sorted.
void refuse_unknown(const json& params, const std::set<std::string, std::less<>>& allowed, const char* prefix,
                    const char* extra = nullptr) {
    std::set<std::string> unknown;
    for (const auto& item : params.items()) {
        // extra admits one more key for a single call without widening the shared set;
        // report_manifest passes expected_depth_generation this way.
        if (!allowed.contains(item.key()) && (extra == nullptr || item.key() != extra)) unknown.insert(item.key());
    }
    if (unknown.empty()) return;
    std::string names;
    for (const auto& name : unknown) names += (names.empty() ? "" : ", ") + name;
    throw ValueError(prefix + names);
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. For é,
// stored as C3 A9, the first byte counts and the second does not, giving 1.
size_t code_points(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The parsed manifest map of `expected_hud_manifests`.
std::map<std::string, std::string> manifest_map(const json& raw) {
    // The length is bounded before the text is parsed, so an oversized map costs no parse.
    if (!raw.is_string() || code_points(raw.get_ref<const std::string&>()) > MAX_MANIFEST_MAP_CHARACTERS) {
        throw ValueError("expected_hud_manifests must be a bounded JSON object");
    }
    json parsed;
    try {
        // The strict parser reports a repeated key with its own exception. Keeping just one of two
        // pins for the same table would hide that the request contradicts itself.
        parsed = core::parse_strict_json(raw.get<std::string>());
    } catch (const core::JsonDuplicateField&) {
        throw ValueError("Duplicate HUD table manifest key");
    } catch (const std::exception&) {
        throw ValueError("expected_hud_manifests must be a JSON object");
    }
    if (!parsed.is_object() || parsed.size() > MAX_MANIFESTS) {
        throw ValueError("Choose at most 100 exact HUD table manifests");
    }
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : parsed.items()) {
        if (!table_binding(json(key))) throw ValueError("Choose exact table bindings for HUD manifests");
        // Each value passes through hud_manifest::digest before it is stored, so the finished map
        // can be compared with the current manifest ids as a whole.
        out[key] = hud_manifest::digest(value);
    }
    return out;
}

// A version control: an integer, or a text of digits read as one.
int64_t statistic_version(const json& value) {
    // Zero stands for unusable input: floats, booleans and unreadable text leave it in place, and
    // the range check at the end refuses it.
    int64_t version = 0;
    if (value.is_number_integer()) {
        // Unsigned values are compared before conversion, because one above the int64_t range
        // would otherwise turn into an unrelated number.
        version = value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(MAX_VERSION) ? 0 : value.get<int64_t>();
    } else if (value.is_string()) {
        std::string text = value.get<std::string>();
        // Digits are judged before leading zeros are stripped. "007" becomes "7" and reads as 7;
        // "000" becomes empty, reads as 0 and is refused below. At most 16 remaining digits keep
        // std::stoll well inside int64_t.
        const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        text.erase(0, std::min(text.find_first_not_of('0'), text.size()));
        if (digits && text.size() <= 16) version = text.empty() ? 0 : std::stoll(text);
    }
    if (version < 1 || version > MAX_VERSION) throw ValueError("HUD statistic version must be a positive safe integer");
    return version;
}

// The admitted revision's depth evidence is read now and compared with the
// pin; a moved generation is a conflict the client answers by reopening.
void compare_root_depth_generation(core::Connection& db, const json& definition, const json& expected_generation) {
    opponent_group_consumers::decision_depth().prepare_root_depth(
        db, definition, {{"expected_depth_generation", expected_generation}});
}

std::string canonical_definition_hash(const json& result) {
    return hud_manifest::canonical_hash(member(result, "definition"));
}

}  // namespace

// Judges the request alone, before any table is built. Whether a pin still matches is left to
// validate_pins.
void validate_table_request(const json& params, bool required) {
    if (!params.is_object()) throw ValueError("HUD table request must be an object");
    refuse_unknown(params, TABLE_FIELDS, "Unsupported HUD table fields: ");
    if (params.contains("profile") && !params["profile"].is_string()) {
        throw ValueError("HUD profile must be a saved profile id");
    }
    // Called for its checks on the replay pair; the anchor it returns is not needed here.
    replay_anchor(params);
    if (required && !present(params, "expected_hud_manifest") && !present(params, "expected_hud_manifests")) {
        throw ValueError(ADMIT_FIRST);
    }
}

// Builds two maps from binding to manifest id, one expected and one current, and requires them to
// be equal as a whole. A table that vanished, a table that was added and a changed manifest all
// fail that one comparison.
void validate_pins(const json& tables, const json& params, bool required) {
    const bool single = present(params, "expected_hud_manifest");
    const bool mapped = present(params, "expected_hud_manifests");
    if (single && mapped) throw ValueError("Choose a single HUD manifest or a table manifest map");
    std::map<std::string, std::string> expected;
    if (single) {
        const std::string digest = hud_manifest::digest(params["expected_hud_manifest"]);
        const json& binding = member(params, "binding_id");
        if (!table_binding(binding)) throw ValueError("A pinned HUD requires an exact table binding_id");
        // A single pin speaks for exactly one table. A wrong table is reported here with its own
        // message; a changed manifest on the right table reaches the general conflict at the end.
        if (tables.size() != 1 || member(tables[0], "binding_id") != binding) {
            throw HudManifestConflict("The HUD table or game changed. Review its current configuration.");
        }
        expected[binding.get<std::string>()] = digest;
    } else if (mapped) {
        const json& binding = member(params, "binding_id");
        if (!binding.is_null() && binding != "") throw ValueError("A bound HUD uses one expected_hud_manifest");
        expected = manifest_map(params["expected_hud_manifests"]);
    } else {
        if (required) throw ValueError(ADMIT_FIRST);
        return;
    }
    std::map<std::string, std::string> current;
    for (const json& table : tables) {
        current[member(table, "binding_id").get<std::string>()] =
            member(member(table, "hud_manifest"), "manifest_id").get<std::string>();
    }
    // Two tables of one binding would collapse into one entry; never equal then.
    if (current.size() != tables.size() || current != expected) throw HudManifestConflict(CONFIGURATION_CHANGED);
}

// Works in stages: the request's shape, then the table built from current data, then the
// comparisons between the two. A null return means no manifest applies, and attach_lineage leaves
// the result untouched when given that null.
json report_manifest(core::Connection& db, const json& params, const std::string& dataset,
                     const std::vector<std::string>& ids, bool required, const hud_manifests::Populations& populations) {
    const json anchor = replay_anchor(params);
    const bool hud = member(params, "scope") == "hud";
    if (!anchor.is_null() && !hud) throw ValueError("Replay HUD anchors require scope=hud");
    // A replay report needs admission whatever the caller passed as required.
    required = required || !anchor.is_null();
    const bool pinned = present(params, "expected_hud_manifest") || present(params, "expected_hud_manifests");
    if (!hud) {
        if (pinned) throw ValueError("HUD manifest controls require scope=hud");
        return nullptr;
    }
    if (!required && !pinned) return nullptr;
    // expected_hud_manifests is not in REPORT_FIELDS, so a HUD report that sends the map form
    // stops here and only the single pin goes on.
    refuse_unknown(params, REPORT_FIELDS, "Unsupported HUD report fields: ", "expected_depth_generation");
    const json& binding = member(params, "binding_id");
    if (!table_binding(binding)) throw ValueError("A HUD report requires an exact table binding_id");
    const json& profile = member(params, "profile");
    if (!profile.is_string()) throw ValueError("A HUD report requires its explicit admitted profile");
    json fields = json::object();
    // Only fields the request carries are copied, so normalize_scope sees a missing field as
    // missing and not as null.
    for (const auto field : hud_scope::HUD_SCOPE_FIELDS) {
        if (params.contains(field)) fields[std::string(field)] = params[std::string(field)];
    }
    if (params.contains("player")) fields["player"] = params["player"];
    const json scope = hud_scope::normalize_scope(fields, true);

    // The table is looked up by binding and profile. The scope the request claims is left out and
    // compared with the manifest's own scope further down.
    json request = {{"binding_id", binding}, {"profile", profile}};
    if (!anchor.is_null()) {
        for (const char* key : {"replay_hand_id", "expected_replay_hand_digest", "expected_dataset",
                                "expected_database_epoch"}) {
            if (params.contains(key)) request[key] = params[key];
        }
    }
    const auto configured = hud_manifests::table_configurations(db, request, dataset, populations);
    const json& tables = configured.tables;
    if (tables.empty()) {
        throw HudManifestConflict("The HUD table is no longer available. Select and admit its current configuration.");
    }
    const json& table = tables[0];
    const json& manifest = table["hud_manifest"];
    if (!anchor.is_null()) {
        const json& seated = member(table, "players");
        if (std::none_of(seated.begin(), seated.end(),
                         [&](const json& seat) { return member(seat, "name") == scope["player"]; })) {
            throw HudManifestConflict("The selected player is not seated in this replay hand");
        }
    }
    // The epoch comes from the manifest just built, so the request is held against current data.
    hud_pins::require_context(params, dataset, manifest["database_epoch"].get<std::string>());
    // Passing true catches a report that needed a pin but came without one; it fails with
    // ADMIT_FIRST. Success also proves that tables has a single entry, so tables[0] above is the
    // pinned table.
    validate_pins(tables, params, true);
    const json& admitted_profile = manifest["profile"]["id"];
    if (profile != (admitted_profile.is_null() ? json("") : admitted_profile)) {
        throw HudManifestConflict("The selected HUD profile changed. Admit its current configuration.");
    }
    for (const auto field : hud_scope::HUD_SCOPE_FIELDS) {
        if (scope[std::string(field)] != manifest["scope"][std::string(field)]) {
            throw HudManifestConflict("The HUD room or game scope changed. Review its current configuration.");
        }
    }
    // The operator[] lookups below rely on the membership check that follows. Without it an
    // unknown id would insert a null entry instead of being refused.
    std::map<std::string, json> admitted;
    for (const json& reference : manifest["definitions"]) admitted[reference["id"].get<std::string>()] = reference;
    if (ids.empty() || std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !admitted.contains(id); })) {
        throw ValueError("Choose only statistics in the admitted HUD configuration");
    }
    if (present(params, "version")) {
        const int64_t version = statistic_version(params["version"]);
        // A version pin speaks for one statistic, so several ids fail with the same conflict as a
        // changed version.
        if (ids.size() != 1 || admitted[ids[0]]["version"] != version) {
            throw HudManifestConflict("The HUD statistic definition changed. Reopen its admitted configuration.");
        }
    }
    if (present(params, "expected_depth_generation")) {
        if (ids.size() != 1) throw ValueError("A root-depth dependency pin requires one admitted immutable statistic");
        const json& reference = admitted[ids[0]];
        const auto& definitions = configured.definitions;
        const auto found = definitions.find({ids[0], reference["version"].get<int64_t>()});
        // A definition that is not found gives a null schema. Null differs from 14 and throws,
        // which keeps found->second valid in the call below.
        const json& schema = found == definitions.end()
                                 ? json(nullptr)
                                 : member(member(found->second, "decision_context"), "schema_version");
        if (schema != 14) throw ValueError("Only immutable context 14 admits a root-depth dependency pin");
        compare_root_depth_generation(db, found->second, params["expected_depth_generation"]);
    }
    return manifest;
}

// Hashes are computed from the definitions in the result, and replace any definition_hash it
// already carried. The result is returned only when its checks pass; otherwise a conflict is
// thrown.
json attach_lineage(json result, const json& manifest, const json& statistic_id, const json& params) {
    if (manifest.is_null()) return result;
    result["hud_manifest"] = manifest;
    if (json anchor = replay_anchor(params); !anchor.is_null()) result["replay_anchor"] = std::move(anchor);
    std::map<std::string, json> admitted;
    for (const json& reference : member(manifest, "definitions")) {
        admitted[member(reference, "id").get<std::string>()] = reference;
    }
    // An id that is not a string or not admitted yields null. A computed hash is text and never
    // equals null, so the comparisons fail without a separate test.
    const auto admitted_hash = [&](const json& id) {
        const auto found = id.is_string() ? admitted.find(id.get<std::string>()) : admitted.end();
        return found == admitted.end() ? json(nullptr) : member(found->second, "definition_hash");
    };
    if (result.contains("expression_context")) {
        // An expression is checked twice: its root must equal the admitted reference in full, and
        // the definition answered must hash to the leaf's definition_hash. The early return skips
        // the checks below, which would compare the leaf with the root's hash.
        const json context = statistic_expressions::context_shape(result["expression_context"]);
        const auto root = statistic_id.is_string() ? admitted.find(statistic_id.get<std::string>()) : admitted.end();
        if (root == admitted.end() || context["root"] != root->second) {
            throw HudManifestConflict("The expression component differs from its admitted root");
        }
        result["definition_hash"] = canonical_definition_hash(result);
        if (result["definition_hash"] != member(context["leaf"], "definition_hash")) {
            throw HudManifestConflict("The expression leaf differs from its immutable revision");
        }
        return result;
    }
    if (!statistic_id.is_null()) {
        result["definition_hash"] = canonical_definition_hash(result);
        if (result["definition_hash"] != admitted_hash(statistic_id)) throw HudManifestConflict(DEFINITION_DIFFERS);
    }
    if (result.contains("statistics") && result["statistics"].is_array()) {
        // Each entry is matched by the id in its own definition, and one that differs rejects the
        // whole answer.
        for (json& entry : result["statistics"]) {
            entry["definition_hash"] = canonical_definition_hash(entry);
            if (entry["definition_hash"] != admitted_hash(member(member(entry, "definition"), "id"))) {
                throw HudManifestConflict(DEFINITION_DIFFERS);
            }
        }
    }
    return result;
}

void require_report_context(const json& result, int64_t current_revision) {
    // The publication revision wins whenever its key exists. If its value is null, the integer
    // test fails; there is no fall back to hud_context_revision.
    const json& used = result.contains("_hud_publication_context_revision")
                           ? result["_hud_publication_context_revision"]
                           : member(result, "hud_context_revision");
    if (!used.is_number_integer() || used.get<int64_t>() != current_revision) {
        throw HudManifestConflict(REPORT_CONTEXT_MOVED);
    }
}

}  // namespace qm::hud_admission
