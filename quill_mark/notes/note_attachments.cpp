/*
 * Decides which stored hands a note may cite, and tests the saved citations again when the note is
 * served. Supplied JSON first becomes typed citations; resolve then reads the current hand row,
 * holds it against the note's bound statistic context and, for a researched depth context, adds
 * the exact action with its proofs and replay target. Malformed input throws ValueError, while
 * evidence that no longer fits the database throws NoteLibraryConflict. Availability turns such
 * failures into a false flag on the single attachment, so a note can still be shown when its hand
 * has changed.
 */
#include "quill_mark/notes/note_attachments.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/notes/note_fields.hpp"
#include "quill_mark/notes/note_research.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/replay_targets.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"

namespace qm::note_attachments {

using core::ValueError;
using note_contexts::NoteLibraryConflict;
using nlohmann::json;
using nlohmann::ordered_json;
using note_fields::member;

namespace {

// The keys that served copies from a saved attachment, in output order. They match what
// resolve_hand writes for each hand; root_target is handled apart because only some attachments
// have it.
constexpr const char* MEMBERS[] = {"hand_row_id", "hand_id", "room", "digest", "table_name", "timestamp",
                                   "status_at_attach"};

// The accounts that may cite a hand: the population's members, else the
// read's own account.
json accounts(const note_contexts::Binding& binding, const std::string& player) {
    json players = json::array();
    // A population object replaces the player entirely: the read's own account counts only if it
    // is also a member.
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
    // Limits the compiled scope to this one hand, so the test doesn't have to work through the
    // whole sample.
    options.hand_ids = json::array({hand_row_id});
    options.reviewed_ownership = context["source"] == "hud";
    const json& population = member(context, "population");
    if (population.is_object()) {
        // The population's members name the accounts here. A player filter left in place would
        // still narrow the question to one account.
        filters.erase("player");
        options.identities = population["members"];
    }
    const auto scope = statistic_evaluation::scope(env.engine, query_filters::QueryFilters::parse(filters), options);
    // The scope's SQL comes first, so its placeholders do too. With three scope values, they take
    // positions 1 to 3 and the hand id takes 4.
    auto select = env.db.prepare(scope.sql + " SELECT 1 FROM eligible WHERE hand_row_id = ? LIMIT 1");
    int index = 1;
    for (const auto& value : scope.values) select.bind(index++, value);
    select.bind(index, hand_row_id);
    return select.step();
}

}  // namespace

// Parses the supplied list and keeps its order; an empty array gives an empty result. One bad
// entry rejects the whole list.
std::vector<Citation> citations(const json& attachments) {
    if (!attachments.is_array()) throw ValueError("Hand attachments require only the exact row and source digest");
    if (attachments.size() > MAX_ATTACHMENTS) throw ValueError("Attach at most eight source hands per read");
    std::vector<Citation> out;
    std::set<int64_t> seen;
    for (const auto& attachment : attachments) {
        // The two contains tests make the row and digest compulsory, while root_target may be left
        // out.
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
        // Carried along unchecked. Its shape is tested by check_root_target once the hand's digest
        // and the player are known.
        citation.root_target = member(attachment, "root_target");
        // insert reports false for an id already seen, so rows 7, 9, 7 fail at the third entry
        // even if the digests differ.
        if (!seen.insert(citation.hand_row_id).second) throw ValueError("An attached hand must appear once per read");
        out.push_back(std::move(citation));
    }
    return out;
}

// Accepts a target only if it names this player and this hand's digest. The same four members are
// written by cite_action, so a target it produced can be handed back later.
void check_root_target(const json& target, const std::string& player, const std::string& digest) {
    // Accepts 0 to 2^53-1, the range in which a double holds every integer exactly. Unsigned
    // values are compared as unsigned, since reading a huge one as int64_t could turn it negative.
    // A number such as 3.0 is refused because it is not stored as an integer.
    const auto safe = [](const json& value) {
        return value.is_number_integer() && (value.is_number_unsigned() ? value.get<uint64_t>() <= 9007199254740991u
                                                                        : value.get<int64_t>() >= 0 &&
                                                                              value.get<int64_t>() <= 9007199254740991);
    };
    // The member test must come first: the indexed reads after it rely on all four keys being
    // present.
    const bool valid =
        note_fields::exact_members(target, {"player", "event_index", "source_order", "canonical_digest"}) &&
        target["player"].is_string() && !player.empty() && target["player"] == player && safe(target["event_index"]) &&
        (target["source_order"].is_null() || safe(target["source_order"])) && target["canonical_digest"] == digest;
    if (!valid) throw ValueError("Choose the exact original source action for this note account and hand");
}

// Builds the receipt from the current database and source revision. A null supplied value simply
// yields the fresh receipt; any other value must equal it, which proves the note was prepared
// against the same evidence.
json depth_execution(const note_contexts::Environment& env, const note_contexts::Binding& binding,
                     const json& supplied) {
    if (!binding.depth || member(binding.context, "source") != "history") {
        throw ValueError("Depth note execution requires an immutable historical context 14 statistic");
    }
    std::string revision;
    // Without a callback the revision stays empty and fails the test below, so a depth receipt
    // can't be made without a source snapshot.
    if (env.source_revision) revision = env.source_revision();
    const auto points = core::decode_utf8(revision);
    // The length is counted in code points, not bytes: 1 to 2000 of them, with no control
    // characters below 32. Invalid UTF-8 fails as well.
    const bool exact = points && !points->empty() && points->size() <= 2000 &&
                       std::none_of(points->begin(), points->end(), [](char32_t c) { return c < 32; });
    if (!exact) throw NoteLibraryConflict("Root-depth notes require their current source snapshot");
    json receipt = root_depth_context::receipt(env.db, binding.definition);
    // Both fields are added before the comparison, so a supplied receipt from another source
    // revision is refused even if the depth evidence is equal.
    receipt["schema_version"] = 1;
    receipt["source_revision"] = revision;
    if (!supplied.is_null()) {
        // Equal size plus every receipt key being present means the key sets are the same. The
        // canonical texts then compare the values without regard to key order.
        bool same = supplied.is_object() && supplied.size() == receipt.size();
        for (const auto& item : receipt.items()) same = same && supplied.contains(item.key());
        if (!same || core::canonical_json(supplied) != core::canonical_json(receipt)) {
            throw NoteLibraryConflict("The note source or original depth evidence changed; refresh its exact question");
        }
    }
    return receipt;
}

namespace {

// The Research question of a bound context over this one hand: its filters
// (without the player when a population cites), the selection's members and
// the statistic, on the context's members and ownership.
stat_research::ResearchView prepare_question(stat_research::StatResearch& research,
                                             const note_contexts::Binding& binding, int64_t hand_row_id) {
    const json& context = binding.context;
    json params = context["filters"];
    const json& population = member(context, "population");
    stat_research::PrepareOptions options;
    if (population.is_object()) {
        params.erase("player");
        options.identities = population["members"];
    }
    options.reviewed_ownership = context["source"] == "hud";
    // The question is read for the cited hand only, never for the whole
    // population.
    options.scope_options = {{"hand_ids", json::array({hand_row_id})}};
    const json& selection = member(context, "research");
    // The selection's controls overwrite filters of the same name. The statistic id and version
    // are set after them, so the bound context has the last word on both.
    if (!selection.is_null()) params.update(note_research::question_controls(selection));
    params["statistic_id"] = context["id"];
    params["version"] = context["version"];
    return research.prepare(params, options);
}

// "AND <dimension>=?" for the view's selected bucket, or nothing.
std::string bucket_condition(const stat_research::ResearchView& view, std::vector<core::SqlValue>& args,
                             std::string_view row) {
    // Also appends the bucket's value to args, so the call must be made exactly where the returned
    // text joins the SQL. An earlier or later call would pair the values with the wrong
    // placeholders.
    const json& bucket = member(view.members, "bucket");
    if (bucket.is_null()) return "";
    // The dimension is one of the engine's closed dimension names.
    const std::string dimension = view.members["dimension"].get<std::string>();
    // The value is bound, but a column name can't be, which is why the dimension is joined into
    // the text.
    args.emplace_back(bucket.get<std::string>());
    return " AND " + std::string(row) + "." + dimension + "=?";
}

// Binds by position from 1, so args must follow the order of the question marks in the text.
core::Statement bound_statement(core::Connection& db, const std::string& sql, const std::vector<core::SqlValue>& args) {
    auto select = db.prepare(sql);
    int index = 1;
    for (const auto& value : args) select.bind(index++, value);
    return select;
}

// The cited original action: the player's earliest decision of the hand in
// the question (or exactly the given one), its depth proofs and its replay
// target, added to `out`.
void cite_action(const note_contexts::Environment& env, const note_contexts::Binding& binding,
                 const stat_research::ResearchView& view, const std::string& player, json& out,
                 const json& root_target) {
    // The row id and digest come from the object resolve_hand has already filled, so this step
    // must run after the hand was read.
    const int64_t hand = out["hand_row_id"].get<int64_t>();
    const std::string digest = out["digest"].get<std::string>();
    // Starts from a copy of the view's values, because the view's SQL opens the statement and its
    // placeholders come first.
    std::vector<core::SqlValue> args = view.args;
    std::string sql = view.sql +
                      " SELECT r.event_index,f.source_order,f.kind,COALESCE(f.phase,f.betting_round),f.amount,"
                      "f.draw_count FROM research r JOIN decision_facts f ON f.hand_row_id=r.hand_row_id AND "
                      "f.player=r.player AND f.event_index=r.event_index WHERE r.hand_row_id=? AND r.player=?";
    args.emplace_back(hand);
    args.emplace_back(player);
    sql += bucket_condition(view, args, "r");
    if (!root_target.is_null()) {
        // IS is needed because source_order may be NULL: a comparison with = would never match
        // such a row.
        sql += " AND r.event_index=? AND f.source_order IS ?";
        args.emplace_back(root_target["event_index"].get<int64_t>());
        if (root_target["source_order"].is_null()) {
            args.emplace_back(nullptr);
        } else {
            args.emplace_back(root_target["source_order"].get<int64_t>());
        }
    }
    // Without a given target this picks the lowest event index. With one, the conditions above
    // have already fixed the event.
    sql += " ORDER BY r.event_index,r.player LIMIT 1";
    auto select = bound_statement(env.db, sql, args);
    if (!select.step()) throw NoteLibraryConflict("The captured original action is outside this exact statistic question");
    replay_targets::Target target;
    target.player = player;
    target.event_index = select.column_int64(0);
    target.source_order = select.column_optional_int64(1);
    target.kind = select.column_text(2);
    target.round = select.column_optional_int64(3).value_or(0);
    target.amount = select.column_int64(4);
    target.draw_count = select.column_optional_int64(5);
    select.reset();
    // Built from the row just read rather than from the supplied target, in the same shape that
    // the depth witnesses carry as their source.
    const json cited = {{"player", player},
                        {"event_index", target.event_index},
                        {"source_order", target.source_order ? json(*target.source_order) : json(nullptr)},
                        {"canonical_digest", digest}};
    const auto found = root_depth_context::witnesses(env.db, binding.definition, {{hand, player, target.event_index}});
    const auto proofs = found.find({hand, player, target.event_index});
    // An empty list must count as unproven, since the loop below would otherwise pass it without
    // testing anything.
    bool proven = proofs != found.end() && proofs->second.is_array() && !proofs->second.empty();
    if (proven) {
        for (const json& witness : proofs->second) {
            // One failing witness is enough to refuse the action. The source must equal the cited
            // action in all four members, so a proof for another event or digest doesn't count.
            proven = proven && member(witness, "state") == "match" && member(witness, "source") == cited;
        }
    }
    if (!proven) {
        throw NoteLibraryConflict("The original action depth evidence is unavailable; keep the note and refresh its source");
    }
    // The three results are added only once the proof holds, so a refused action leaves none of
    // them in the object.
    out["root_target"] = cited;
    out["root_depth_witnesses"] = proofs->second;
    out["replay_targets"] = replay_targets::packet(hand, {target}, true);
}

// Runs the checks from cheap to specific: depth controls, the live hand row, its digest, the
// statistic sample, the research question and finally the cited action. Each failure throws, so a
// returned object has passed every check that its binding calls for.
json resolve_hand(const note_contexts::Environment& env, const std::string& room, const std::string& player,
                  int64_t hand_row_id, const note_contexts::Binding& binding, const Controls& controls) {
    if (env.check) env.check();
    // Depth controls.
    json receipt = nullptr;
    if (binding.depth) {
        // depth_execution would answer a null with a fresh receipt, so this test is what forces
        // the caller to present the one it worked from.
        if (controls.root_depth.is_null()) {
            throw ValueError("Original-depth attachments require the fresh note execution receipt");
        }
        receipt = depth_execution(env, binding, controls.root_depth);
    } else if (!controls.root_depth.is_null() || !controls.root_target.is_null()) {
        throw ValueError("Original-depth controls require an immutable context 14 note");
    }
    // The accounts travel as one JSON text that json_each unfolds, so the statement stays the same
    // for one player or a whole population. A single listed account on the roster is enough.
    auto select = env.db.prepare(
        "SELECT h.id, h.hand_id, h.room, h.digest, h.table_name, h.timestamp, h.status FROM hands h "
        "WHERE h.id = ?1 AND h.room = ?2 AND h.status IN ('complete', 'pending') AND EXISTS ("
        "SELECT 1 FROM hand_rosters r WHERE r.hand_row_id = h.id AND r.player IN (SELECT value FROM json_each(?3)))");
    select.bind(1, hand_row_id).bind(2, room).bind(3, accounts(binding, player).dump());
    // A missing hand, another room, another status and a roster without the accounts all end in
    // this one message.
    if (!select.step()) throw NoteLibraryConflict(UNAVAILABLE);
    json out = json::object();
    out["hand_row_id"] = select.column_int64(0);
    out["hand_id"] = select.column_text(1);
    out["room"] = select.column_text(2);
    out["digest"] = select.column_text(3);
    out["table_name"] = select.column_text(4);
    out["timestamp"] = select.column_text(5);
    out["status_at_attach"] = select.column_text(6);
    select.reset();
    // Compares with the digest read just now, so a hand that was altered since the caller saw it
    // is refused. A null expectation skips the test.
    if (!controls.expected_digest.is_null() && controls.expected_digest != out["digest"]) {
        throw NoteLibraryConflict("Attached hand changed; reopen its current replay before saving the read");
    }
    // A note without a bound statistic has no sample to belong to, so only the row checks apply to
    // it.
    if (binding.bound() && !in_sample(env, binding, hand_row_id)) {
        throw NoteLibraryConflict("Attached hand is outside this statistic context or its reviewed HUD population");
    }
    if (binding.researched()) {
        stat_research::StatResearch research(env.db, env.check);
        const auto view = prepare_question(research, binding, hand_row_id);
        std::vector<core::SqlValue> args = view.args;
        // The hand's placeholder precedes the bucket's, and the values are appended in that same
        // order.
        std::string sql = view.sql + " SELECT 1 FROM research q WHERE q.hand_row_id=?";
        args.emplace_back(hand_row_id);
        sql += bucket_condition(view, args, "q") + " LIMIT 1";
        auto member_row = bound_statement(env.db, sql, args);
        if (!member_row.step()) {
            throw NoteLibraryConflict("Attached hand is outside the recorded research question; refresh its selected sample");
        }
        member_row.reset();
        if (binding.depth) {
            // The shape must be settled before cite_action, which reads the target's fields
            // without testing them.
            if (!controls.root_target.is_null()) check_root_target(controls.root_target, player, out["digest"]);
            cite_action(env, binding, view, player, out, controls.root_target);
            // Comes after the evidence has been read and tests the receipt made at the start
            // against the database once more.
            analysis_depth_conditions::assert_publication(env.db, nlohmann::ordered_json(receipt));
        }
    }
    return out;
}

}  // namespace

// Wraps the same body in up to two layers: a savepoint for a depth read, and around it the group
// execution when the binding has a group. The savepoint is thus taken inside the group's callback.
json resolve(const note_contexts::Environment& env, const std::string& room, const std::string& player,
             int64_t hand_row_id, const note_contexts::Binding& binding, const Controls& controls) {
    const auto body = [&] { return resolve_hand(env, room, player, hand_row_id, binding, controls); };
    // A depth read pins one read state for all its reads.
    const auto pinned = [&] {
        // An already open transaction is used as it stands, without a savepoint of its own.
        if (binding.depth && !env.db.in_transaction()) return core::with_savepoint(env.db, "note_depth_", body);
        return body();
    };
    if (!binding.group) return pinned();
    json out;
    // The callback returns nothing, so the result is handed out through the captured variable.
    opponent_group_consumers::execution(env.db, note_contexts::group_dependencies(env, binding), room,
                                        [&](const opponent_group_consumers::Resolved&) { out = pinned(); });
    return out;
}

// Drops the parts that resolve derives anew and keeps root_target, which still identifies the
// cited action. For a hand without depth evidence the erasures do nothing.
json stored(json resolved) {
    resolved.erase("root_depth_witnesses");
    resolved.erase("replay_targets");
    return resolved;
}

// Prepared once and reused for every attachment. Row status and roster membership come back as
// separate columns because a HUD read tests only the former here.
Availability::Availability(const note_contexts::Environment& env)
    : env_(env),
      current_(env.db.prepare(
          "SELECT h.room, h.hand_id, h.digest, h.status IN ('complete', 'pending'), EXISTS (SELECT 1 FROM hand_rosters "
          "r WHERE r.hand_row_id = h.id AND r.player = ?2) FROM hands h WHERE h.id = ?1")) {}

ordered_json Availability::served(const json& attachments, const std::string& room, const std::string& player,
                                  const json& statistic, const std::function<void()>& check) {
    // A HUD read is resolved again in full; its context is bound once.
    // A HUD group context only asks that the hand stay in its HUD scope.
    const bool hud = member(statistic, "source") == "hud";
    std::optional<note_contexts::Binding> binding;
    bool bindable = true;
    bool scope_only = false;
    if (hud) {
        // A context that can't be bound doesn't fail the call: its attachments are still listed,
        // each marked unavailable.
        try {
            scope_only = note_contexts::group_context(env_.engine, statistic);
            binding = note_contexts::bind(env_, statistic, room, player,
                                          scope_only ? note_contexts::Mode::View : note_contexts::Mode::Full);
        } catch (const std::exception&) {
            bindable = false;
        }
    }
    ordered_json out = ordered_json::array();
    for (const auto& attachment : attachments) {
        // Stands outside the try block, so what it throws ends the whole call instead of marking
        // one hand unavailable.
        if (check) check();
        ordered_json served = ordered_json::object();
        // The saved values are copied before any test, so an unavailable hand still shows what was
        // attached.
        for (const char* key : MEMBERS) served[key] = member(attachment, key);
        if (attachment.contains("root_target")) served["root_target"] = attachment["root_target"];
        bool available = false;
        try {
            current_.reset();
            current_.bind(1, attachment.at("hand_row_id").get<int64_t>()).bind(2, player);
            // The step must succeed before a column is read. Room, hand id and digest must all
            // equal the saved ones, so a row id that now holds a different hand doesn't pass.
            available = current_.step() && current_.column_text(0) == attachment.at("room") &&
                        current_.column_text(1) == attachment.at("hand_id") &&
                        current_.column_text(2) == attachment.at("digest") && current_.column_int64(3) == 1;
            // Read before the reset, which ends access to the row.
            const bool on_roster = available && current_.column_int64(4) == 1;
            current_.reset();
            const int64_t hand = attachment["hand_row_id"].get<int64_t>();
            // Testing bindable first matters in both HUD branches, as the binding is empty when it
            // is false. Neither branch uses on_roster; the scope or the full resolution decides
            // which accounts count.
            if (available && hud && scope_only) {
                available = bindable && in_sample(env_, *binding, hand);
            } else if (available && hud) {
                // resolve is called only for its exceptions: the comma operator discards the
                // object and yields true, and a throw lands in the handler below.
                available = bindable && (resolve(env_, room, player, hand, *binding,
                                                 {.expected_digest = attachment["digest"]}),
                                         true);
            } else if (available) {
                available = on_roster;
            }
        } catch (const std::exception&) {
            // Also covers a saved attachment that lacks a key or holds a wrong type, since at and
            // get throw; the remaining attachments are still tested.
            available = false;
        }
        served["available"] = available;
        out.push_back(std::move(served));
    }
    return out;
}

}  // namespace qm::note_attachments
