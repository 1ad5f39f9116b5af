#include "quill_mark/notes/note_attachments.hpp"

#include <set>

#include "quill_mark/notes/note_fields.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"

namespace qm::note_attachments {

using core::ValueError;
using note_contexts::NoteLibraryConflict;
using nlohmann::json;
using nlohmann::ordered_json;
using note_fields::member;

namespace {

constexpr const char* MEMBERS[] = {"hand_row_id", "hand_id", "room", "digest", "table_name", "timestamp",
                                   "status_at_attach"};

// The accounts that may cite a hand: the population's members, else the
// read's own account.
json accounts(const note_contexts::Binding& binding, const std::string& player) {
    json players = json::array();
    const json& population = member(binding.context, "population");
    if (population.is_object()) {
        for (const auto& entry : population["members"]) players.push_back(entry["player"]);
    } else {
        players.push_back(player);
    }
    return players;
}

// Whether the hand is among the question's eligible player-hands.
bool in_sample(const note_contexts::Environment& env, const note_contexts::Binding& binding, int64_t hand_row_id) {
    const json& context = binding.context;
    json filters = context["filters"];
    scope_compiler::ScopeOptions options;
    options.hand_ids = json::array({hand_row_id});
    options.reviewed_ownership = context["source"] == "hud";
    const json& population = member(context, "population");
    if (population.is_object()) {
        filters.erase("player");
        options.identities = population["members"];
    }
    const auto scope = statistic_evaluation::scope(env.engine, query_filters::QueryFilters::parse(filters), options);
    auto select = env.db.prepare(scope.sql + " SELECT 1 FROM eligible WHERE hand_row_id = ? LIMIT 1");
    int index = 1;
    for (const auto& value : scope.values) select.bind(index++, value);
    select.bind(index, hand_row_id);
    return select.step();
}

}  // namespace

std::vector<Citation> citations(const json& attachments) {
    if (!attachments.is_array()) throw ValueError("Hand attachments require only the exact row and source digest");
    if (attachments.size() > MAX_ATTACHMENTS) throw ValueError("Attach at most eight source hands per read");
    std::vector<Citation> out;
    std::set<int64_t> seen;
    for (const auto& attachment : attachments) {
        if (!note_fields::members_within(attachment, {"hand_row_id", "digest", "root_target"}) ||
            !attachment.contains("hand_row_id") || !attachment.contains("digest")) {
            throw ValueError("Hand attachments require only the exact row and source digest");
        }
        if (!note_fields::lower_hex(attachment["digest"], 64)) {
            throw ValueError("Attached hand requires its exact source digest");
        }
        Citation citation;
        citation.hand_row_id =
            note_fields::bounded_integer(attachment["hand_row_id"], "Attached hand", 1, note_fields::MAX_VERSION);
        citation.digest = attachment["digest"].get<std::string>();
        citation.root_target = member(attachment, "root_target");
        if (!seen.insert(citation.hand_row_id).second) throw ValueError("An attached hand must appear once per read");
        out.push_back(std::move(citation));
    }
    return out;
}

json resolve(const note_contexts::Environment& env, const std::string& room, const std::string& player,
             int64_t hand_row_id, const json& expected_digest, const note_contexts::Binding& binding) {
    auto select = env.db.prepare(
        "SELECT h.id, h.hand_id, h.room, h.digest, h.table_name, h.timestamp, h.status FROM hands h "
        "WHERE h.id = ?1 AND h.room = ?2 AND h.status IN ('complete', 'pending') AND EXISTS ("
        "SELECT 1 FROM hand_rosters r WHERE r.hand_row_id = h.id AND r.player IN (SELECT value FROM json_each(?3)))");
    select.bind(1, hand_row_id).bind(2, room).bind(3, accounts(binding, player).dump());
    if (!select.step()) throw NoteLibraryConflict(UNAVAILABLE);
    json stored = json::object();
    stored["hand_row_id"] = select.column_int64(0);
    stored["hand_id"] = select.column_text(1);
    stored["room"] = select.column_text(2);
    stored["digest"] = select.column_text(3);
    stored["table_name"] = select.column_text(4);
    stored["timestamp"] = select.column_text(5);
    stored["status_at_attach"] = select.column_text(6);
    if (!expected_digest.is_null() && expected_digest != stored["digest"]) {
        throw NoteLibraryConflict("Attached hand changed; reopen its current replay before saving the read");
    }
    if (binding.bound() && !in_sample(env, binding, hand_row_id)) {
        throw NoteLibraryConflict("Attached hand is outside this statistic context or its reviewed HUD population");
    }
    return stored;
}

Availability::Availability(const note_contexts::Environment& env)
    : env_(env),
      current_(env.db.prepare(
          "SELECT h.room, h.hand_id, h.digest, h.status IN ('complete', 'pending'), EXISTS (SELECT 1 FROM hand_rosters "
          "r WHERE r.hand_row_id = h.id AND r.player = ?2) FROM hands h WHERE h.id = ?1")) {}

ordered_json Availability::served(const json& attachments, const std::string& room, const std::string& player,
                                  const json& statistic, const std::function<void()>& check) {
    // A HUD read is resolved again in full; its context is bound once.
    const bool hud = member(statistic, "source") == "hud";
    std::optional<note_contexts::Binding> binding;
    bool bindable = true;
    if (hud) {
        try {
            binding = note_contexts::bind(env_, statistic, room, player, note_contexts::Mode::Full);
        } catch (const std::exception&) {
            bindable = false;
        }
    }
    ordered_json out = ordered_json::array();
    for (const auto& attachment : attachments) {
        if (check) check();
        ordered_json served = ordered_json::object();
        for (const char* key : MEMBERS) served[key] = member(attachment, key);
        if (attachment.contains("root_target")) served["root_target"] = attachment["root_target"];
        bool available = false;
        try {
            current_.reset();
            current_.bind(1, attachment.at("hand_row_id").get<int64_t>()).bind(2, player);
            available = current_.step() && current_.column_text(0) == attachment.at("room") &&
                        current_.column_text(1) == attachment.at("hand_id") &&
                        current_.column_text(2) == attachment.at("digest") && current_.column_int64(3) == 1;
            const bool on_roster = available && current_.column_int64(4) == 1;
            current_.reset();
            if (available && hud) {
                available = bindable && (resolve(env_, room, player, attachment["hand_row_id"].get<int64_t>(),
                                                 attachment["digest"], *binding),
                                         true);
            } else if (available) {
                available = on_roster;
            }
        } catch (const std::exception&) {
            available = false;
        }
        served["available"] = available;
        out.push_back(std::move(served));
    }
    return out;
}

}  // namespace qm::note_attachments
