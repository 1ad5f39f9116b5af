/*
 * Checks pins that a client sends back against the current database, and answers with a
 * size-bounded JSON packet or throws. status() compares the dataset and epoch first, then rebuilds
 * a capture from each stored alias row under the client's pin and passes the captures through
 * prior_opponent_groups::preflight. detail() unwraps its request, confirms that the question still
 * hashes to the selected line, reruns the sample for the selected anchor and compares the witness
 * it finds with the selection before building a packet. In status(), OpponentGroupConflict means
 * that stored state differs from what the client captured, while AnalyticsError covers malformed
 * requests.
 */
#include "quill_mark/prior_lines/prior_opponent_group_proof.hpp"

#include <algorithm>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/prior_lines/prior_wager.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::prior_opponent_group_proof {

using core::AnalyticsError;
using opponent_group_consumers::OpponentGroupConflict;

namespace {

constexpr const char* STATUS_FIELDS = "Opponent group status requires the closed schema 1 database and group pins";
constexpr const char* DATABASE_CHANGED = "The captured opponent database changed; refresh its current groups";
constexpr const char* INVENTORY = "Choose a bounded unique group pin inventory";
constexpr const char* PIN_FIELDS = "Current group pins require exact fields";
constexpr const char* PIN_IDS = "Current group pins require unique ordered IDs";
constexpr const char* PIN_ORDER = "Current group pins must use canonical alias ID order";
constexpr const char* REMOVED = "A captured opponent group was removed";
constexpr const char* CHANGED = "A captured opponent group changed";
constexpr const char* WRAPPER = "Selected opponent evidence requires one closed schema 1 question and witness";
constexpr const char* QUESTION_CHANGED = "The selected captured-opponent question changed";
constexpr const char* BORROWED = "Recorded opponent roles cannot borrow causal authority";
constexpr const char* PINS = "Selected opponent evidence requires complete source and generation pins";
constexpr const char* WITNESS_GONE = "The selected captured-opponent witness is no longer in this exact sample";
constexpr const char* SOURCE_CHANGED = "Selected opponent witness source authority changed";
constexpr const char* PRICE_CHANGED = "The selected price authority changed";
constexpr const char* EVIDENCE_CHANGED = "Selected retained-price evidence changed";
constexpr std::string_view CAUSAL_PIN = "expected_causal_wager_generation";

// Equal size plus presence of each name leaves no room for an extra key, provided the names in the
// list are distinct. With three names, a four-key object fails on size alone.
bool exact_keys(const json& value, std::initializer_list<std::string_view> names) {
    return value.is_object() && value.size() == names.size() &&
           std::all_of(names.begin(), names.end(), [&](std::string_view name) { return value.contains(name); });
}

// Accepts 1 to 100 ASCII letters, digits, underscores and hyphens. The ranges are spelled out, so
// the result does not depend on the locale: "team_7-b" passes and "team 7" fails on its space.
bool alias_id(const json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The capture of the stored alias under a client's pin, or the conflict.
json current_capture(core::Connection& db, const json& pin) {
    auto statement = db.prepare("SELECT data, deleted FROM player_aliases WHERE id = ?1");
    statement.bind(1, pin["alias_id"].get_ref<const std::string&>());
    // A row that is absent and a row flagged as deleted give the same conflict. The order matters,
    // because a column can be read only after step() has produced a row.
    if (!statement.step() || statement.column_int64(1) != 0) throw OpponentGroupConflict(REMOVED);
    try {
        json snapshot = alias_scope::normalize_alias(core::parse_strict_json(statement.column_text(0)));
        // normalize_group accepts an exact key set for the snapshot, and a leftover "revision" key
        // would make it refuse the capture.
        snapshot.erase("revision");
        // A capture must list its members in ascending room, then player order, and
        // normalize_group refuses an unsorted list instead of sorting it.
        std::sort(snapshot["members"].begin(), snapshot["members"].end(), [](const json& a, const json& b) {
            return std::tie(a["room"].get_ref<const std::string&>(), a["player"].get_ref<const std::string&>()) <
                   std::tie(b["room"].get_ref<const std::string&>(), b["player"].get_ref<const std::string&>());
        });
        // The pins come from the client but the snapshot comes from the row. normalize_group
        // recomputes both hashes from the snapshot, so the call succeeds only while the stored
        // alias still matches what the client pinned.
        return prior_opponent_groups::normalize_group({{"alias_id", pin["alias_id"]},
                                                       {"alias_revision", pin["alias_revision"]},
                                                       {"membership_hash", pin["membership_hash"]},
                                                       {"snapshot", std::move(snapshot)}});
    } catch (const std::exception&) {
        // Unparsable data, a record that is no longer a group and a hash mismatch all reach the
        // client as one conflict.
        throw OpponentGroupConflict(CHANGED);
    }
}

}  // namespace

// Returns the reference it was given, so the argument must outlive the use of the result. A text
// of exactly `limit` bytes still passes.
const json& bounded(const json& value, std::size_t limit, const char* over, const char* unwritable) {
    core::JsonTextOptions spaced;
    spaced.spaced = true;
    std::size_t size = 0;
    try {
        size = core::json_text(value, spaced).size();
    } catch (const core::ValueError&) {
        throw AnalyticsError(unwritable);
    }
    if (size > limit) throw AnalyticsError(over);
    return value;
}

json status(core::Connection& db, const std::string& dataset, const json& params) {
    // The integer test is needed beside the comparison because nlohmann::json treats 1.0 and 1 as
    // equal.
    if (!exact_keys(params, {"schema_version", "expected_dataset", "expected_database_epoch", "group_pins"}) ||
        !params["schema_version"].is_number_integer() || params["schema_version"] != 1) {
        throw AnalyticsError(STATUS_FIELDS);
    }
    bounded(params, STATUS_BYTES);
    const auto epoch = migrations::meta_value(db, "database_epoch");
    // A database without an epoch is handled like a changed one, since no pin can be matched
    // against it.
    if (!epoch || params["expected_dataset"] != dataset || params["expected_database_epoch"] != *epoch) {
        throw OpponentGroupConflict(DATABASE_CHANGED);
    }
    const json& pins = params["group_pins"];
    if (!pins.is_array() || pins.empty() || pins.size() > MAX_PINS) throw AnalyticsError(INVENTORY);
    std::vector<json> groups;
    std::vector<std::string> ids;
    for (const json& pin : pins) {
        if (!exact_keys(pin, {"alias_id", "alias_revision", "membership_hash"})) throw AnalyticsError(PIN_FIELDS);
        // The form of a pin is checked before its row is read, so a malformed pin raises its own
        // error and not a conflict.
        alias_scope::validate_revision(pin["alias_revision"]);
        alias_scope::validate_revision(pin["membership_hash"]);
        // alias_id() runs first, which guarantees that the conversion to a string on the next line
        // sees a string.
        if (!alias_id(pin["alias_id"]) ||
            std::find(ids.begin(), ids.end(), pin["alias_id"].get<std::string>()) != ids.end()) {
            throw AnalyticsError(PIN_IDS);
        }
        ids.push_back(pin["alias_id"].get<std::string>());
        groups.push_back(current_capture(db, pin));
    }
    // Order is judged only once every pin was found current, so that a
    // changed group is reported before a client's ordering mistake.
    if (!std::is_sorted(ids.begin(), ids.end())) throw AnalyticsError(PIN_ORDER);
    // Authoring mode with no room lets preflight skip its room checks and register no SQL
    // function. It also returns the groups together with the rows and epoch they were checked
    // against.
    auto admitted = std::make_shared<const opponent_group_consumers::ResolvedGroups>(
        prior_opponent_groups::preflight(db, groups, std::nullopt, true));
    // The collector shares ownership of the resolved groups, so they stay alive after this call
    // returns.
    if (opponent_group_consumers::open_publication() != nullptr) {
        opponent_group_consumers::publication(
            [&](std::vector<opponent_group_consumers::Resolved>& collected) { collected.push_back(admitted); });
    }
    json packet = {{"schema_version", 1},
                   {"kind", "opponent_group_authority"},
                   {"dataset", dataset},
                   {"database_epoch", *epoch},
                   {"opponent_group_receipt", prior_opponent_groups::receipt(admitted->groups)}};
    bounded(packet, STATUS_BYTES);
    return packet;
}

std::pair<json, json> request(const json& value) {
    if (!exact_keys(value, {"request", "schema_version", "selected_anchor"}) ||
        !value["schema_version"].is_number_integer() || value["schema_version"] != 1 || !value["request"].is_object()) {
        throw AnalyticsError(WRAPPER);
    }
    return {value["request"], prior_wager_proof::normalize_selected(value["selected_anchor"])};
}

json detail(prior_wager_proof::ProofService& service, const json& value) {
    const auto [question, selected] = request(value);
    const json line = prior_lines::request_line(service.analytics(), question);
    // The line is derived again from the question, and its hash must equal the one in the
    // selection. The object test comes first because value() throws on anything else.
    if (!line.is_object() || line.value("schema_version", json()) != 5 ||
        hud_manifest::canonical_hash(line) != selected["line_hash"]) {
        throw AnalyticsError(QUESTION_CHANGED);
    }
    const bool retained = line["actor_basis"] == prior_opponent_groups::RETAINED;
    // A recorded line that carries the causal pin is refused, not answered with the pin ignored.
    if (!retained && question.contains(CAUSAL_PIN)) throw AnalyticsError(BORROWED);
    prior_wager_proof::require_pins(question, retained, PINS);

    const json rerun = prior_wager_proof::sample_rerun(question);
    const json page = service.stat_research(rerun, selected);
    const std::vector<json> found = prior_wager_proof::candidates(page, selected, 5);
    if (found.empty()) throw AnalyticsError(WITNESS_GONE);
    const json& witness = found.front();
    // An absent witness field reads as null here, so it counts as a mismatch against any expected
    // string.
    if (witness.value("source_digest", json()) != selected["source_digest"] ||
        witness.value("line_hash", json()) != selected["line_hash"] ||
        witness.value("actor_basis", json()) != line["actor_basis"]) {
        throw AnalyticsError(SOURCE_CHANGED);
    }
    // The array stays empty for a recorded line, so the packet has a "price_proofs" field on both
    // paths, while "causal_wager_generation" appears only on the retained one.
    json proofs = json::array();
    std::string generation;
    if (retained) {
        generation = prior_wager::request_generation(service.db(), question[CAUSAL_PIN], true);
        if (witness.value("causal_wager_generation", json()) != generation) throw AnalyticsError(PRICE_CHANGED);
        proofs = prior_wager_proof::price_proofs(service, selected, witness, generation, EVIDENCE_CHANGED);
    }

    json packet = prior_wager_proof::packet_head("prior_opponent_group_proof", service.dataset(), page, selected);
    packet["opponent_group_receipt"] = page.value("opponent_group_receipt", json());
    packet["witness"] = witness;
    packet["price_proofs"] = std::move(proofs);
    if (retained) packet["causal_wager_generation"] = generation;
    prior_wager_proof::add_hud_publication(packet, page, rerun);
    // The size is measured last so that it includes what add_hud_publication contributed.
    bounded(packet, PROOF_BYTES);
    return packet;
}

}  // namespace qm::prior_opponent_group_proof
