/*
 * Builds the HUD answer for a set of tables and checks that results still match the configuration
 * they were made under. The main path loads the table configurations, validates pins and admits
 * opponent groups inside one configuration snapshot, then either takes a cached result or
 * assembles each seat from counter reads. Manifest answers and publication checks go through the
 * same snapshot mechanism. The entry points that open a snapshot hold the store lock while they do
 * so, and the helpers below them rely on it being held already.
 */
#include "quill_mark/store/hud_values.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/hud/hud_answer.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_manifests.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::hud_values {

using nlohmann::json;
namespace groups = opponent_group_consumers;

namespace {

// The fields a HUD statistic report is admitted with.
using hud_admission::REPORT_FIELDS;

// A scope without a policy reads as an empty string, which makes the table an ordinary imported
// one. The result decides the eligibility label, the removal of money fields and the rooms handed
// to the base query.
bool reviewed(const json& table) {
    return table["hud_manifest"]["scope"].value("eligibility_policy", std::string()) == hud_eligibility::STARS_POLICY;
}

// The result points into the manifest, so the manifest must outlive it. A missing id throws, which
// fails the whole answer instead of showing a blank statistic.
const json& reference_of(const json& manifest, const std::string& id) {
    for (const json& reference : manifest["definitions"])
        if (reference["id"] == id) return reference;
    throw std::runtime_error("HUD manifest lacks the reference of " + id);
}

// Looks definitions up by id and version together, so another loaded revision of the same id does
// not match. References without a loaded definition are skipped.
std::vector<json> root_definitions(const hud_manifests::Definitions& definitions, const json& manifest) {
    std::vector<json> roots;
    for (const json& reference : manifest["definitions"]) {
        const auto found = definitions.find({reference["id"].get<std::string>(), reference["version"].get<int64_t>()});
        if (found != definitions.end()) roots.push_back(found->second);
    }
    return roots;
}

// Opponent groups the shown definitions capture: the whole union validated
// once, then each table's own admitted for its room; the guards are
// re-checked after the snapshot.
std::vector<groups::Resolved> admit_groups(store::Store& store, const hud_manifests::TableConfigurations& configured) {
    std::vector<json> all;
    for (const auto& [key, definition] : configured.definitions) all.push_back(definition);
    const auto union_groups = groups::dependencies(*store.analytics, all);
    // With no groups in the union, no single table can need one, so both the preflight and the
    // per-table admission are skipped.
    if (union_groups.empty()) return {};
    groups::prior_lines().preflight(*store.db, union_groups, std::nullopt, true);
    std::vector<groups::Resolved> admitted;
    for (const json& table : configured.tables) {
        const auto deps =
            groups::dependencies(*store.analytics, root_definitions(configured.definitions, table["hud_manifest"]));
        // Tables without groups of their own add nothing, so the result can be shorter than the
        // table list and must not be indexed by table.
        if (!deps.empty()) admitted.push_back(groups::ensure(*store.db, deps, table["room"].get<std::string>()));
    }
    return admitted;
}

// Gathers what a cached answer depends on: read revision, context revision, dataset, parameters
// and the manifest bound to each table. A change in one of them gives a different key.
hud_result_cache::Key cache_key(store::Store& store, const json& params, const std::string& dataset,
                                const std::string& read_revision, int64_t context,
                                const hud_manifests::TableConfigurations& configured) {
    hud_result_cache::Key key{read_revision, context, dataset, hud_result_cache::params_text(params), {}, {}};
    for (const json& table : configured.tables)
        key.manifests.emplace_back(table["binding_id"].get<std::string>(),
                                   table["hud_manifest"]["manifest_id"].get<std::string>());
    // The wager generation is one value for the connection, so the first causal definition settles
    // it and the loop stops. Without a causal definition the field keeps its initial value, and a
    // new generation does not change the key.
    for (const auto& [id, definition] : configured.definitions) {
        if (!groups::causal(definition)) continue;
        key.causal_generation = groups::prior_lines().causal_wager_generation(*store.db);
        break;
    }
    return key;
}

// Currency and unit scale come from the seat when it has them and from the table otherwise.
// Betting and game kind come from the manifest's scope, not from the table row.
json seat_scope(const json& table, const json& seat, const json& manifest) {
    const json& scope = manifest["scope"];
    return {{"room", table["room"]},
            {"family", table["family"]},
            {"variant", table["variant"]},
            {"ruleset_id", table["ruleset_id"]},
            {"betting", scope["betting"]},
            {"game_kind", scope["game_kind"]},
            {"currency", seat.value("currency", table["currency"])},
            {"unit_scale", seat.value("unit_scale", table["unit_scale"])},
            {"player", seat["name"]}};
}

// Counter reads in batches the cache accepts.
json read_values(store::Store& store, const std::vector<std::string>& ids, const json& scope, const json& selected,
                 const json& versions) {
    json values = json::object();
    // The inner bound trims the last batch: if the limit were 4, ten ids would be read as 4, 4 and
    // 2. An empty id list makes no call and gives an empty object.
    for (std::size_t at = 0; at < ids.size(); at += hud_answer::VALUES_BATCH) {
        json batch = json::array();
        for (std::size_t i = at; i < std::min(ids.size(), at + hud_answer::VALUES_BATCH); ++i) batch.push_back(ids[i]);
        json part = hud_populations::values(*store.hud_statistics, batch, scope, selected, versions);
        for (auto& [id, record] : part.items()) values[id] = std::move(record);
    }
    return values;
}

// The profile's statistics of one seat: implicit reads reused where they
// counted the pinned revision, the rest read in one more call.
void profile_statistics(store::Store& store, json& seat, const json& manifest, const json& implicit,
                        const json& scope, const json& selected) {
    const json& configuration = manifest["profile"]["configuration"];
    std::vector<std::string> ids;
    std::set<std::string> seen;
    // Collects both lists without repeats, since a statistic may be shown in both: stats [a, b]
    // and popup_stats [b, c] give a, b, c, so b is read once.
    for (const char* list : {"stats", "popup_stats"})
        for (const json& id : configuration.value(list, json::array()))
            if (seen.insert(id.get<std::string>()).second) ids.push_back(id.get<std::string>());

    json values = json::object();
    std::vector<std::string> missing;
    json versions = json::object();
    for (const std::string& id : ids) {
        const json& reference = reference_of(manifest, id);
        const auto found = implicit.find(id);
        // An implicit read was made without pinned versions, so it is reused only if its record
        // names the version in the manifest. A record with no version compares as null and is read
        // again, as are expressions.
        if (found != implicit.end() && reference.value("kind", std::string()) != "expression" &&
            found->value("definition", json::object()).value("version", json()) == reference["version"]) {
            values[id] = *found;
            continue;
        }
        missing.push_back(id);
        versions[id] = reference["version"];
    }
    if (!missing.empty()) {
        json read = read_values(store, missing, scope, selected, versions);
        for (auto& [id, record] : read.items()) values[id] = std::move(record);
    }

    // Walks the configured lists again instead of the merged ids, which keeps the profile's order
    // and repeats. An id for which no value came back is passed on as null.
    for (const auto& [list, field] : {std::pair{"stats", "profile_stats"}, std::pair{"popup_stats", "popup_stats"}}) {
        json records = json::array();
        for (const json& id : configuration.value(list, json::array()))
            records.push_back(hud_answer::statistic_record(reference_of(manifest, id.get<std::string>()),
                                                           values.value(id.get<std::string>(), json())));
        seat[field] = std::move(records);
    }
}

json assemble(store::Store& store, const json& params, const std::string& read_revision,
              const hud_manifests::TableConfigurations& configured, int64_t context) {
    core::Connection& db = *store.db;
    std::vector<std::string> review_rooms;
    for (const json& table : configured.tables)
        if (reviewed(table)) review_rooms.push_back(table["room"].get<std::string>());
    json answer = queries::hud(db, params, read_revision, review_rooms);

    for (json& table : answer["tables"]) {
        const json* configured_table = nullptr;
        for (const json& candidate : configured.tables)
            if (candidate["binding_id"] == table["binding_id"]) configured_table = &candidate;
        // The base query and the configurations must agree on the tables. A row whose binding has
        // no configuration is reported as a changed configuration, because no manifest exists to
        // count its seats with.
        if (configured_table == nullptr) throw hud_pins::HudManifestConflict(hud_admission::CONFIGURATION_CHANGED);
        const json& manifest = (*configured_table)["hud_manifest"];
        table["profile"] = (*configured_table)["profile"];
        table["hud_manifest"] = manifest;
        const bool review = reviewed(*configured_table);
        table["data_eligibility"] = review ? hud_answer::REVIEWED_ELIGIBILITY : hud_answer::IMPORTED_ELIGIBILITY;
        const std::string prefix = hud_answer::id_prefix(table["family"].get<std::string>());
        const auto implicit_ids = hud_answer::implicit_ids(prefix);
        for (json& seat : table["players"]) {
            // A null population adds no field to the seat, but it is still passed to both counter
            // reads below.
            const json selected = hud_populations::population(manifest, seat["name"].get<std::string>());
            if (!selected.is_null()) seat["alias_population"] = selected;
            const json scope = seat_scope(table, seat, manifest);
            // The null versions leave these reads unpinned, so profile_statistics has to compare
            // versions before it reuses them.
            const json implicit = read_values(store, implicit_ids, scope, selected, nullptr);
            hud_answer::fill_seat(seat, implicit, prefix);
            // Must follow fill_seat, so that money fields are gone from a reviewed table's seat
            // whichever earlier step put them there.
            if (review)
                for (const auto field : hud_answer::MONEY_FIELDS) seat.erase(std::string(field));
            profile_statistics(store, seat, manifest, implicit, scope, selected);
        }
    }

    // The answer carries a shared profile only if the tables agree. Profiles A, A give A, while A,
    // B, A give null: B clears it, and the last A differs from null and leaves it cleared. No
    // tables also gives null.
    json profile = answer["tables"].empty() ? json() : answer["tables"][0]["profile"];
    for (const json& table : answer["tables"])
        if (table["profile"] != profile) profile = nullptr;
    answer["profile"] = profile;
    answer["hud_context_revision"] = context;
    answer["hud_ownership_version"] = 1;
    answer["ownership_policy_revision"] = configured.policy_revision;
    return answer;
}

}  // namespace

// Returns the kept configurations for this lineage and key, or builds and keeps them. Shared
// ownership lets a caller go on using the object even if the cache drops it. Callers hold the
// store lock.
std::shared_ptr<const hud_manifests::TableConfigurations> current_configurations(store::Store& store, const json& params,
                                                                  const std::string& dataset,
                                                                  const hud_manifests::Populations& populations) {
    const auto lineage =
        store.hud_statistics ? store.hud_statistics->coverage_proofs().lineage() : std::optional<uint64_t>();
    // The middle flag separates configurations built with a population source from those built
    // without one. For dataset d and parameter text p, the key is d, 1 or 0, and p on separate
    // lines.
    const std::string key = dataset + (populations ? "\n1\n" : "\n0\n") + hud_result_cache::params_text(params);
    if (const auto* kept = store.hud_results.configurations.find(lineage, key)) return *kept;
    auto made = std::make_shared<const hud_manifests::TableConfigurations>(hud_manifests::table_configurations(*store.db, params, dataset, populations));
    store.hud_results.configurations.keep(lineage, key, made);
    return made;
}

json manifest_answer(store::Store& store, const json& params, const std::string& dataset,
                     const hud_manifests::Populations& populations) {
    std::lock_guard guard(store.lock);
    // Declared after the lock guard and therefore destroyed before it, so the coverage snapshot is
    // released while the lock is still held. It stays empty when the store has no HUD statistics.
    std::optional<hud_coverage_proofs::Snapshot> coverage;
    if (store.hud_statistics) coverage.emplace(store.hud_statistics->coverage_snapshot());
    return hud_manifest::configuration_snapshot(*store.db, [&] { store.assert_available(); }, [&] {
        store.assert_available();
        json answer = {{"revision", store.read_revision()}};
        answer["tables"] = current_configurations(store, params, dataset, populations)->tables;
        answer["dataset"] = dataset;
        answer["hud_context_revision"] = hud_scope::context_revision(*store.db);
        answer["hud_ownership_version"] = 1;
        answer["ownership_policy_revision"] = hud_eligibility::ownership_identity(*store.db).policy_revision;
        if (json anchor = hud_pins::replay_anchor(params); !anchor.is_null()) answer["replay_anchor"] = std::move(anchor);
        return answer;
    });
}

json hud(store::Store& store, const json& params, const std::string& dataset) {
    json answer;
    {
        std::lock_guard guard(store.lock);
        core::Connection& db = *store.db;
        // Read before the snapshot below, which could change the transaction state. Inside a
        // caller's transaction, reads can see uncommitted rows, so the cache is neither consulted
        // nor filled.
        const bool caller_transaction = db.in_transaction();
        std::optional<hud_result_cache::Key> key;
        bool hit = false;
        std::vector<groups::Resolved> admitted;
        {
            // The inner block ends the coverage snapshot before the opponent group guards are
            // checked again, with the store lock still held.
            auto coverage = store.hud_statistics->coverage_snapshot();
            answer = hud_manifest::configuration_snapshot(db, [&] { store.assert_available(); }, [&] {
                store.assert_available();
                const std::string read_revision = store.read_revision();
                const auto current = current_configurations(store, params, dataset,
                                                                           hud_populations::populations);
                const auto& configured = *current;
                // Pins are validated and groups admitted before the cache lookup, so a cached
                // answer goes through the same checks as a newly built one.
                hud_admission::validate_pins(configured.tables, params, !hud_pins::replay_anchor(params).is_null());
                admitted = admit_groups(store, configured);
                const int64_t context = hud_scope::context_revision(db);
                key = cache_key(store, params, dataset, read_revision, context, configured);
                if (!caller_transaction) {
                    if (auto cached = store.hud_results.find(*key)) {
                        // Marks the answer as taken from the cache, so that it is not stored again
                        // after the snapshot.
                        hit = true;
                        return std::move(*cached);
                    }
                }
                return assemble(store, params, read_revision, configured, context);
            });
        }
        // Runs before the store step: if a guard fails here, the exception leaves the new answer
        // both uncached and unreturned.
        for (const auto& resolved : admitted) groups::prior_lines().assert_current(db, *resolved);
        if (!caller_transaction && !hit) store.hud_results.store(*key, answer);
    }
    // Stamped after caching, so the stored copy has no time of its own and a hit carries the time
    // of this request.
    answer["updated_at"] = store::now();
    return answer;
}

// In report mode this returns the manifest of the admitted report. Otherwise it validates the pins
// against the current configurations and returns null, so success is simply the absence of an
// exception.
json assert_current(store::Store& store, const json& params, const std::string& dataset, bool report) {
    std::lock_guard guard(store.lock);
    core::Connection& db = *store.db;
    std::optional<hud_coverage_proofs::Snapshot> coverage;
    if (store.hud_statistics) coverage.emplace(store.hud_statistics->coverage_snapshot());
    return hud_manifest::configuration_snapshot(db, [&] { store.assert_available(); }, [&]() -> json {
        store.assert_available();
        if (report) {
            json request = params;
            // A request that names a statistic_id is reduced to the report fields plus the
            // expected depth generation, with the statistic moved to "id". Other parameters do not
            // reach admission.
            if (params.contains("statistic_id")) {
                request = json::object();
                for (const auto& [field, value] : params.items())
                    if (REPORT_FIELDS.contains(field) || field == "expected_depth_generation") request[field] = value;
                request["id"] = params["statistic_id"];
            }
            std::vector<std::string> ids;
            if (request.contains("ids") && request["ids"].is_string()) {
                const std::string& text = request["ids"].get_ref<const std::string&>();
                // Splits at commas and keeps empty pieces: "a,,b" gives a, an empty id and b. For
                // the last piece comma is npos, and substr cuts the oversized length at the end of
                // the text.
                for (std::size_t start = 0;;) {
                    const std::size_t comma = text.find(',', start);
                    ids.push_back(text.substr(start, comma - start));
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            } else if (request.contains("id") && request["id"].is_string()) {
                ids.push_back(request["id"].get<std::string>());
            }
            return hud_admission::report_manifest(db, request, dataset, ids, true, hud_populations::populations);
        }
        const auto configured = current_configurations(store, params, dataset, hud_populations::populations);
        hud_admission::validate_pins(configured->tables, params, true);
        return nullptr;
    });
}

// Rechecks a finished reply against the current state before publication. A reply with neither a
// manifest nor a publication context passes without taking the lock.
void check_publication(store::Store& store, const nlohmann::ordered_json& result, const json& controls,
                       const std::string& dataset) {
    if (!result.is_object() || (!result.contains("hud_manifest") && !result.contains("_hud_publication_context_revision")))
        return;
    const auto params = result.find("_hud_publication_params");
    // Parameters embedded in the reply take precedence over the controls, so the check uses the
    // request the reply itself records.
    assert_current(store, params != result.end() ? json(*params) : controls, dataset, true);
    // Only the two context members are read; the rest of the reply is not copied.
    json context = json::object();
    for (const char* key : {"_hud_publication_context_revision", "hud_context_revision"}) {
        if (const auto found = result.find(key); found != result.end()) context[key] = json(*found);
    }
    // Comes after the manifest check, which throws first on a conflict. A context member absent
    // from the reply is left out of the object, not sent as null.
    hud_admission::require_report_context(context, hud_scope::context_revision(*store.db));
}

}  // namespace qm::hud_values
