/*
 * Builds a JSON manifest for each table row the line-up query returns, pinning the chosen HUD
 * profile, its statistic references, the scope, the ownership identity and the database epoch
 * under one hash. table_configurations reads the shared inputs once, then for each table picks a
 * profile, has the Resolver check it, and assembles and hashes the manifest. One Resolver serves
 * the whole call, so tables with the same profile and family share lookups, checks and verdicts.
 * It writes into the definitions map of the result being built, so that map must outlive it. An
 * exception for one table ends the whole call.
 */
#include "quill_mark/hud/hud_manifests.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hud/hud_cache.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/hud/hud_popups.hpp"
#include "quill_mark/hud/hud_profile_selection.hpp"
#include "quill_mark/hud/hud_profiles.hpp"
#include "quill_mark/hud/hud_result_cache.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::hud_manifests {

namespace {

using core::ValueError;
using hud_pins::HudManifestConflict;
using nlohmann::json;

// Equals 2^53 - 1, the top of the range in which a double holds each whole number exactly. It is
// the inclusive upper bound for a profile's pinned statistic versions.
constexpr int64_t MAX_VERSION = 9007199254740991;
constexpr const char* OPERAND_UNAVAILABLE = "An expression operand is no longer available; review the profile";
// Ends in a colon and a space because ordinary_candidate appends the underlying error text.
constexpr const char* AUTOMATIC_UNVERIFIED =
    "Automatic HUD profile could not be verified. Review its statistics or explicitly choose a profile: ";

using core::member;

// Uppercase digits fail, and so does text of any other length, which is rejected before its
// characters are scanned.
bool lower_hex(const std::string& text, size_t size) {
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// For draw_community, "vpip" becomes "hybrid_vpip"; for other families the id is returned
// unchanged.
std::string prefixed(const std::string& family, const char* id) {
    return (family == "draw_community" ? "hybrid_" : "") + std::string(id);
}

// The built-in configuration a table shows when no saved profile applies;
// its hash is taken over exactly these nine members.
json default_configuration(const std::string& family) {
    // The null id makes Resolver::configuration file this under an empty string plus the family,
    // so each family gets its own checked default.
    return {{"id", nullptr},
            {"name", "Default statistics"},
            {"family", family},
            {"stats", json::array({prefixed(family, "vpip"), prefixed(family, "pfr"), prefixed(family, "pat")})},
            {"popup_stats", json::array()},
            {"opacity", 1},
            {"layout", "grid"},
            {"preferred_seat", nullptr},
            {"updated_at", nullptr}};
}

// Gives nullopt when the schema version is not an integer, which table_configurations treats as an
// operand that need not be kept.
std::optional<int64_t> context_schema(const json& definition) {
    const json& schema = member(member(definition, "decision_context"), "schema_version");
    if (!schema.is_number_integer()) return std::nullopt;
    return schema.get<int64_t>();
}

// A configuration checked for one family.
struct Checked {
    json popup;                       // normalised popup routing or null
    json references;                  // in the popup module's order
    std::vector<json> roots;          // resolved definitions, same order
    std::vector<json> expressions;    // the expression roots
    std::vector<json> operands;       // resolved operands of the expressions
    int expression_schema = 0;        // 0 none, 1 schema 1 only, 2 some schema 2
};

// One call's definition lookups and configuration checks, each done once.
class Resolver {
public:
    // Keeps a reference to the caller's map. Lookups fill only the private memo; a definition
    // reaches the caller's map through keep alone.
    Resolver(core::Connection& db, Definitions& definitions) : engine_(db, false), definitions_(definitions) {}

    analytics::Analytics& engine() { return engine_; }

    // The automatic-candidate verdicts by (profile id, family).
    std::map<std::pair<std::string, std::string>, bool> candidates;

    // The definition of (id, version); a null version is the default revision.
    const json& lookup(const std::string& id, const json& version) {
        // A null version is keyed as 0, a number check refuses in a profile's own pins by
        // requiring at least 1.
        const auto key = std::make_pair(id, version.is_null() ? int64_t{0} : version.get<int64_t>());
        auto found = memo_.find(key);
        // If the engine throws, nothing is stored, so a failed lookup is tried again next time.
        // Map entries do not move on later inserts, so the returned reference stays valid as long
        // as the resolver.
        if (found == memo_.end()) found = memo_.emplace(key, engine_.definition(id, version)).first;
        return found->second;
    }

    // The operand of one expression pin, or null when it is missing or no
    // longer the pinned revision.
    json operand(const json& pin) {
        const json& reference = member(pin, "reference");
        const json& id = member(reference, "id");
        const json& version = member(reference, "version");
        if (!id.is_string() || !version.is_number_integer()) return nullptr;
        try {
            const json& found = lookup(id.get<std::string>(), version);
            // Id and version alone are not enough: a definition whose content differs from what
            // the expression was saved against has another hash and counts as unavailable.
            if (hud_manifest::canonical_hash(found) != member(reference, "definition_hash")) return nullptr;
            return found;
        } catch (const statistic_errors::UnknownStatisticDefinition&) {
            // Only an unknown definition turns into null here; other errors from the lookup reach
            // the caller.
            return nullptr;
        }
    }

    // Files the definition under its own version number, so one found through a null version is
    // not stored under 0. emplace leaves an existing entry alone, which makes repeated calls from
    // several tables harmless.
    void keep(const json& definition) {
        definitions_.emplace(std::make_pair(definition.at("id").get<std::string>(), definition.at("version").get<int64_t>()),
                             definition);
    }

    const Checked& configuration(const json& shown, const std::string& family) {
        // The key holds the profile id and family but not the content, so one id must mean one
        // configuration for the resolver's whole life. table_configurations meets this by reading
        // the saved profiles once. A check that throws leaves no entry.
        const auto key = std::make_pair(shown["id"].is_string() ? shown["id"].get<std::string>() : std::string(), family);
        auto found = checked_.find(key);
        if (found == checked_.end()) found = checked_.emplace(key, check(shown, family)).first;
        return found->second;
    }

private:
    // Works in stages: normalise the popup, collect the distinct ids, validate the version pins,
    // resolve each statistic, then count and resolve the operands of its expressions. A failure at
    // any stage throws, so a Checked that is returned is complete.
    Checked check(const json& shown, const std::string& family) {
        Checked out;
        const json& main = member(shown, "stats");
        const json& popup_stats = member(shown, "popup_stats");
        out.popup = hud_popups::normalize(member(shown, "popup_configuration"), main, popup_stats);
        // The normalised popup goes into a copy because the manifest later hashes and stores shown
        // exactly as it was given.
        json routed = shown;
        routed["popup_configuration"] = out.popup;
        const std::vector<std::string> ids = hud_popups::ordered_ids(routed);
        // The message spells out the limit, so it has to change together with MAX_DISTINCT_STATS.
        if (ids.empty() || ids.size() > MAX_DISTINCT_STATS) {
            throw ValueError("A HUD configuration requires 1 to 64 distinct statistics");
        }
        const json& pins = member(shown, "stat_versions");
        if (!pins.is_null()) {
            bool valid = pins.is_object();
            // A value that is not an object starts at its end, so the loop is skipped and valid
            // stays false. A pin for a statistic the configuration does not show is refused as
            // well.
            for (auto it = valid ? pins.begin() : pins.end(); valid && it != pins.end(); ++it) {
                valid = std::find(ids.begin(), ids.end(), it.key()) != ids.end() && it->is_number_integer() &&
                        it->get<int64_t>() >= 1 && it->get<int64_t>() <= MAX_VERSION;
            }
            if (!valid) throw ValueError("HUD profile statistic revisions are unavailable; review the saved profile");
        }
        out.references = json::array();
        for (const std::string& id : ids) {
            // Pins may cover only some statistics: with {"vpip": 3}, vpip resolves to version 3
            // and pfr to its default revision.
            const json version = pins.is_object() && pins.contains(id) ? pins[id] : json(nullptr);
            const json& definition = lookup(id, version);
            const auto families = statistic_predicates::definition_families(definition);
            if (std::find(families.begin(), families.end(), family) == families.end()) {
                throw ValueError("A HUD statistic is incompatible with the selected game family");
            }
            // References and roots are appended in the same step, so equal indexes describe the
            // same statistic.
            out.references.push_back(statistic_expressions::definition_reference(definition));
            out.roots.push_back(definition);
            if (statistic_expressions::is_expression(definition)) out.expressions.push_back(definition);
        }
        // Counts distinct operands: two expressions that both use A and B give two pins, not four.
        // The count comes before any operand is looked up, so an oversized profile fails without
        // that work.
        std::set<std::tuple<json, json, json>> pinned;
        for (const json& expression : out.expressions) {
            const json& schema = member(member(expression, "expression"), "schema_version");
            // Schema 2 counts as 2 and anything else as 1. The maximum means one schema 2
            // expression decides for the whole configuration.
            out.expression_schema = std::max(out.expression_schema, schema == 2 ? 2 : 1);
            for (const auto& part : statistic_expressions::ordered_parts(expression)) {
                const json& reference = member(part.pin, "reference");
                pinned.emplace(member(reference, "id"), member(reference, "version"), member(reference, "definition_hash"));
            }
        }
        if (pinned.size() > MAX_OPERAND_PINS) throw ValueError("Choose at most 128 pinned expression operands");
        for (const json& expression : out.expressions) {
            for (const auto& part : statistic_expressions::ordered_parts(expression)) {
                // Operands are not made distinct here, so one shared by two expressions appears
                // twice in the list.
                json found = operand(part.pin);
                if (found.is_null()) throw HudManifestConflict(OPERAND_UNAVAILABLE);
                out.operands.push_back(std::move(found));
            }
        }
        return out;
    }

    analytics::Analytics engine_;
    Definitions& definitions_;
    std::map<std::pair<std::string, int64_t>, json> memo_;
    std::map<std::pair<std::string, std::string>, Checked> checked_;
};

// Whether a profile may be chosen without the user naming it: its whole
// configuration verifies, and nothing it shows needs captured opponent
// groups. A broken profile stops the choice rather than being skipped.
bool ordinary_candidate(Resolver& resolver, const json& profile, const std::string& family) {
    const auto key = std::make_pair(profile["id"].is_string() ? profile["id"].get<std::string>() : std::string(), family);
    // Only finished verdicts are remembered. A profile that threw has no entry and throws again if
    // it is asked about again.
    if (const auto known = resolver.candidates.find(key); known != resolver.candidates.end()) return known->second;
    try {
        const Checked& checked = resolver.configuration(profile, family);
        std::vector<const json*> plain;
        for (const json& root : checked.roots) {
            if (statistic_expressions::is_expression(root)) {
                // Called for the exception it raises on a bad expression; the result is not used.
                statistic_expressions::normalize(root, resolver.engine());
            } else {
                plain.push_back(&root);
            }
        }
        // Operands go through the same validation and group test as the statistics that are not
        // expressions, so an expression cannot hide a need for captured groups.
        for (const json& operand : checked.operands) plain.push_back(&operand);
        bool needs_groups = false;
        for (const json* definition : plain) {
            // The id is replaced on a copy, which leaves the definition held by the resolver
            // unchanged.
            json copy = *definition;
            copy["id"] = "hud_profile_validation_copy";
            analytics::validate_definition(resolver.engine(), copy);
            const json prior = opponent_group_consumers::line(*definition);
            // Once one definition needs groups, the dependency test is skipped for the rest, but
            // the loop runs on so that the remaining definitions are still validated.
            needs_groups = needs_groups || (statistic_errors::non_empty(prior) &&
                                            !opponent_group_consumers::prior_lines().dependencies({prior}).empty());
        }
        resolver.candidates[key] = !needs_groups;
        return !needs_groups;
    } catch (const core::ValueError& error) {
        throw HudManifestConflict(AUTOMATIC_UNVERIFIED + std::string(error.what()));
    } catch (const HudManifestConflict& error) {
        // The operand message is kept after the prefix, so the user sees both that the automatic
        // choice failed and why.
        throw HudManifestConflict(AUTOMATIC_UNVERIFIED + std::string(error.what()));
    } catch (const nlohmann::json::exception& error) {
        throw HudManifestConflict(AUTOMATIC_UNVERIFIED + std::string(error.what()));
    }
}

// The expression schema picks the row and combining picks the column, so schema 2 with combined
// aliases gives 10. A popup matters only without expressions, giving 5 or 6; with schema 1
// expressions and a popup the result is still 7 or 8.
int schema_version(const Checked& checked, bool combined) {
    static constexpr int by_expressions[3][2] = {{3, 4}, {7, 8}, {9, 10}};
    if (checked.expression_schema == 0 && !checked.popup.is_null()) return combined ? 6 : 5;
    return by_expressions[checked.expression_schema][combined ? 1 : 0];
}

// A missing or malformed epoch throws, so no manifest is built without a database identity.
std::string database_epoch(core::Connection& db) {
    const auto epoch = migrations::meta_value(db, "database_epoch");
    if (!epoch || !lower_hex(*epoch, 32)) throw ValueError("The HUD database epoch is unavailable");
    return *epoch;
}

}  // namespace

json table_scope(const json& table) {
    json fields = json::object();
    // Only the listed scope fields are copied, so other columns of the row cannot change the scope
    // or, through it, the manifest's hash.
    for (const auto field : hud_scope::HUD_SCOPE_FIELDS) fields[std::string(field)] = member(table, std::string(field).c_str());
    json scope = hud_scope::normalize_scope(fields);
    // Added after normalisation and chosen from the normalised room, not from the raw value in the
    // row.
    scope["eligibility_policy"] = hud_eligibility::requires_ownership(scope["room"].get<std::string>())
                                      ? "pokerstars_reviewed_own_participated_v2"
                                      : "completed_imported_hands_v1";
    return scope;
}

TableConfigurations table_configurations(core::Connection& db, const json& params, const std::string& dataset,
                                         const Populations& populations) {
    if (dataset != "user" && dataset != "demo") throw ValueError("Unknown HUD dataset");
    const std::string epoch = database_epoch(db);
    // The caller's dataset and epoch pins are compared only for a replay request; without an
    // anchor they are not looked at here.
    if (!hud_pins::replay_anchor(params).is_null()) hud_pins::require_context(params, dataset, epoch);
    hud_scope::assert_hud_storage(db);
    const auto identity = hud_eligibility::ownership_identity(db);
    const json ownership = identity.to_json();
    const json saved = hud_profiles::profiles(db);
    const json selection = hud_profile_selection::read_document(db);
    const json& requested = member(params, "profile");
    // A profile named in the request must exist before any table is read. An empty or non-string
    // value skips this test and goes on to profile_for_game as it is.
    if (requested.is_string() && !requested.get_ref<const std::string&>().empty() &&
        std::none_of(saved.begin(), saved.end(), [&](const json& profile) { return member(profile, "id") == requested; })) {
        throw HudManifestConflict(PROFILE_UNAVAILABLE);
    }

    TableConfigurations out;
    out.policy_revision = identity.policy_revision;
    Resolver resolver(db, out.definitions);
    // Taken by value because the row is extended below and then moved into the result.
    for (json table : queries::table_rows(db, params)) {
        const json scope = table_scope(table);
        const std::string family = scope["family"].get<std::string>();
        std::optional<json> chosen;
        try {
            chosen = hud_profile_selection::profile_for_game(
                saved, scope, selection, requested,
                [&](const json& profile) { return ordinary_candidate(resolver, profile, family); });
        } catch (const HudManifestConflict&) {
            // Listed first so that a conflict, including one from ordinary_candidate, passes on
            // with its own text. The handlers below turn the other selection failures into the
            // same type.
            throw;
        } catch (const hud_profile_selection::HudProfileSelectionConflict& error) {
            throw HudManifestConflict(error.what());
        } catch (const ValueError& error) {
            throw HudManifestConflict(error.what());
        }
        const json shown = chosen ? *chosen : default_configuration(family);
        // Outside the try block, so a ValueError found here keeps its type. A profile already
        // verified as an automatic candidate comes from the cache.
        const Checked& checked = resolver.configuration(shown, family);
        for (const json& root : checked.roots) resolver.keep(root);
        for (const json& operand : checked.operands) {
            const auto schema = context_schema(operand);
            // The definitions of shown statistics are all kept, but an operand only when its
            // context schema is 9 to 14: 9 is kept, 8 or no schema is not.
            if (schema && *schema >= 9 && *schema <= 14) resolver.keep(operand);
        }
        // The observed-hands statistic is resolved at its default revision and recorded for each
        // table, whether or not the profile shows it.
        const json& observed = resolver.lookup(prefixed(family, "observed_hands"), nullptr);
        resolver.keep(observed);

        const bool combined = member(shown, "combine_person_aliases") == true;
        // The revision is the profile's updated_at, or null for the built-in default. The
        // configuration is stored as shown, and profile_hash is taken over that same value.
        json manifest = {
            {"schema_version", schema_version(checked, combined)},
            {"evaluation_version", EVALUATION_VERSION},
            {"fact_projection_version", FACT_PROJECTION_VERSION},
            {"dataset", dataset},
            {"database_epoch", epoch},
            {"scope", scope},
            {"ownership", ownership},
            {"profile",
             {{"id", member(shown, "id")},
              {"revision", chosen ? member(shown, "updated_at") : json(nullptr)},
              {"profile_hash", hud_manifest::canonical_hash(shown)},
              {"configuration", shown}}},
            {"main_stat_ids", member(shown, "stats")},
            {"popup_stat_ids", member(shown, "popup_stats")},
            {"definitions", checked.references},
            {"observed_hand_definition", statistic_expressions::definition_reference(observed)},
        };
        if (combined) {
            // The person-alias populations belong to the payload work; a
            // combining profile cannot be pinned without them.
            if (!populations) throw ValueError("Combined person-alias HUD profiles are not available here");
            manifest["alias_populations"] = populations(db, table);
        }
        // Must stay the last member added: the hash covers what is present at this point,
        // including any alias populations. Checking a manifest means removing manifest_id and
        // hashing the rest.
        manifest["manifest_id"] = hud_manifest::canonical_hash(manifest);
        // Measures the compact text in bytes, manifest_id included; exactly 65536 bytes still
        // passes. The strict handler throws on invalid UTF-8 instead of replacing it.
        if (manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict).size() > MAX_MANIFEST_BYTES) {
            throw ValueError(TOO_LARGE);
        }
        // Null tells the reader that no saved profile applied, even though the manifest carries
        // the default configuration in full.
        table["profile"] = chosen ? *chosen : json(nullptr);
        table["hud_manifest"] = std::move(manifest);
        out.tables.push_back(std::move(table));
    }
    return out;
}

}  // namespace qm::hud_manifests
