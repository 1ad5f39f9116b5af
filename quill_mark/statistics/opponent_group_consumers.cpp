/*
 * Decides which captured opponent groups a statistic request depends on, admits them, and marks
 * the results with them. A guarded call resolves its definitions, gathers their prior lines, turns
 * those into one union of groups, and runs the caller's entry point inside a depth snapshot with
 * an execution frame inside that. Nested code on the same connection then finds that frame through
 * execution or ensure instead of admitting again. Frames and the collector are thread-local, while
 * the two installed subsystems are process-wide pointers. Receipts are added after the frame has
 * closed, so a result whose groups failed the currency check is not stamped.
 */
#include "quill_mark/statistics/opponent_group_consumers.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "quill_mark/core/json.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"

namespace qm::opponent_group_consumers {

namespace {

using core::AnalyticsError;

// The two messages tell apart where a request outgrew its frame: the first is thrown by a nested
// execution block, the second by ensure for a single prepared plan.
constexpr const char* UNION_ESCAPE = "Opponent groups require one complete resolved room-scoped dependency union";
constexpr const char* LEAF_ESCAPE = "A prepared leaf escaped the admitted opponent dependency union";

// Until the prior-line subsystem exists no line can be evaluated: every
// non-empty union and every prior line is refused, nothing is admitted.
class RefusingPriorLines final : public PriorLines {
public:
    std::vector<json> dependencies(const std::vector<json>& lines) override {
        if (lines.empty()) return {};
        throw AnalyticsError("Prior-line opponent dependencies are not available in this build");
    }
    ResolvedGroups preflight(core::Connection&, const std::vector<json>&, const std::optional<std::string>&,
                             bool) override {
        throw AnalyticsError("Captured opponent groups are not available in this build");
    }
    json assert_current(core::Connection&, const ResolvedGroups&) override {
        throw AnalyticsError("Captured opponent groups are not available in this build");
    }
    json receipt(const std::vector<json>&) override {
        throw AnalyticsError("Captured opponent groups are not available in this build");
    }
    json normalize(const json& value, bool) override {
        // Null passes through because the research entry point normalises its prior_line parameter
        // even when the request has none. Throwing here would refuse every research request under
        // the default implementation.
        if (value.is_null()) return nullptr;
        throw AnalyticsError("Prior-line conditions are not available in this build");
    }
    std::string causal_wager_generation(core::Connection&) override {
        throw AnalyticsError("Causal retained-price proof is not available in this build");
    }
};

bool uses_root_depth(const json& definition) {
    if (!definition.is_object()) return false;
    const auto context = definition.find("decision_context");
    if (context == definition.end() || !context->is_object()) return false;
    const auto schema = context->find("schema_version");
    // The integer test comes before the comparison, so a text "14" or a floating 14.0 does not
    // count as a root-depth context.
    return schema != context->end() && schema->is_number_integer() && *schema == 14;
}

// Without root-depth contexts the snapshot has nothing to hold, so running the
// block directly is exact; a root-depth context itself is refused.
class RefusingDecisionDepth final : public DecisionDepth {
public:
    void snapshot(core::Connection&, analytics::Analytics&, const std::vector<json>& definitions, bool cache_writes,
                  const std::function<void()>& body) override {
        // Cache writes skip the scan and go straight to the body, even when a definition carries a
        // schema 14 context.
        if (!cache_writes && std::any_of(definitions.begin(), definitions.end(), uses_root_depth)) {
            throw AnalyticsError("Root-depth contexts are not available in this build");
        }
        body();
    }
    void validate_root_depth(const json&) override {
        throw AnalyticsError("Root-depth contexts are not available in this build");
    }
    json prepare_root_depth(core::Connection&, const json&, const json&) override {
        throw AnalyticsError("Root-depth contexts are not available in this build");
    }
    json event_depth_contract_pin() override {
        throw AnalyticsError("Event-depth conditions are not available in this build");
    }
    json holding_predicate_contract_pin() override {
        throw AnalyticsError("Holding predicates are not available in this build");
    }
    std::string depth_generation(core::Connection&) override { throw AnalyticsError(NO_DEPTH); }
    json depth_context(core::Connection&, const json&) override { throw AnalyticsError(NO_DEPTH); }
    std::string depth_inputs(core::Connection&, std::string_view, std::string_view) override {
        throw AnalyticsError(NO_DEPTH);
    }
    json only_live_counterparty(const json&) override { throw AnalyticsError(NO_DEPTH); }
    std::map<Anchor, json> root_depth_witnesses(core::Connection&, const json&, const std::vector<Anchor>&) override {
        throw AnalyticsError("Root-depth contexts are not available in this build");
    }

private:
    static constexpr const char* NO_DEPTH = "Same-clock depth evidence is not available in this build";
};

RefusingPriorLines refusing_prior_lines;
RefusingDecisionDepth refusing_decision_depth;
// The pointers are atomic but not owning. An installed implementation must outlive every call made
// through it, because nothing here deletes it or keeps it alive.
std::atomic<PriorLines*> installed_prior_lines{&refusing_prior_lines};
std::atomic<DecisionDepth*> installed_decision_depth{&refusing_decision_depth};

// The connection is compared by address, so a frame belongs to one Connection object and not to a
// database file. The union is shared, so a caller may keep it after the frame is popped.
struct Frame {
    core::Connection* db;
    std::optional<std::string> room;
    Resolved resolved;
};

thread_local std::vector<Frame> frames;
// Engaged exactly while a publication block is open on this thread. An engaged but empty vector
// means a block is open and nothing has been admitted yet.
thread_local std::optional<std::vector<Resolved>> collector;

using statistic_errors::non_empty;

using core::member;

std::optional<int64_t> schema_of(const json& object) {
    const json& schema = member(object, "schema_version");
    // A value with no usable version yields nullopt, which compares unequal to every number.
    // Callers can therefore test for equality directly, but must check for a value before a range
    // test such as 5 to 7, because nullopt also orders below any number.
    if (!schema.is_number_integer()) return std::nullopt;
    return schema.get<int64_t>();
}

bool is_expression(const json& definition) { return member(definition, "kind") == "expression"; }

// Searches from the newest frame back. The returned pointer refers into the frames vector, so a
// later push or pop can leave it dangling; copy what is needed before running other code.
const Frame* innermost(const core::Connection& db) {
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
        if (frame->db == &db) return &*frame;
    }
    return nullptr;
}

Resolved admit(core::Connection& db, const std::vector<json>& deps, const std::optional<std::string>& room) {
    // The false flag selects execution rather than save-time mode. A preflight that throws leaves
    // the collector untouched, so it holds admitted unions alone. Two ensure calls without a frame
    // run the preflight twice and record two entries.
    auto resolved = std::make_shared<const ResolvedGroups>(prior_lines().preflight(db, deps, room, false));
    if (collector) collector->push_back(resolved);
    return resolved;
}

json version_for(const json& versions, const json& id) {
    // A null answer means that no version was pinned for this id, and it is handed to the engine
    // as it is.
    if (!versions.is_object() || !id.is_string()) return nullptr;
    const auto found = versions.find(id.get<std::string>());
    return found == versions.end() ? json() : *found;
}

std::vector<json> resolve_each(analytics::Analytics& engine, const json& ids, const json& versions) {
    std::vector<json> definitions;
    if (!ids.is_array()) return definitions;
    // Keeps the order of the ids and any duplicates. Ids that are not an array give an empty list,
    // which later means no dependencies.
    for (const json& id : ids) definitions.push_back(engine.definition(id, version_for(versions, id)));
    return definitions;
}

// Expects an object keyed by statistic id. Expressions are skipped, as are definitions with no
// text id and ids whose entry is absent or not an object, so a partial result is stamped where it
// can be.
void stamp_entries(json& entries, const std::vector<json>& definitions) {
    if (!entries.is_object()) return;
    for (const json& definition : definitions) {
        if (is_expression(definition)) continue;
        const json& id = member(definition, "id");
        if (!id.is_string()) continue;
        const auto entry = entries.find(id.get<std::string>());
        if (entry != entries.end() && entry->is_object()) stamp(*entry, definition);
    }
}

// Depth-first search that stops at the first feature needing the newer transport. The root counts
// as depth 1 and scalars return before the limit is tested, so with a limit of 32 a container at
// level 33 throws, while a number inside level 32 is fine. A match found earlier ends the walk
// before deeper siblings are measured.
bool transport_walk(const json& value, int depth) {
    if (!value.is_object() && !value.is_array()) return false;
    if (depth > TRANSPORT_DEPTH_LIMIT) {
        throw AnalyticsError("Opponent transport nesting exceeds its closed request bound");
    }
    if (value.is_array()) {
        for (const json& item : value) {
            if (transport_walk(item, depth + 1)) return true;
        }
        return false;
    }
    const auto schema = schema_of(value);
    const auto has = [&](std::string_view key) { return value.contains(key); };
    if (schema == 14 && has("depth_conditions")) {
        // Validation raises an error for a bad root-depth context, so returning true here also
        // means that the context was accepted.
        decision_depth().validate_root_depth(value);
        return true;
    }
    // An absent contract can never equal the pin, so the pin is consulted
    // only for an object that names one.
    if (((schema == 5 && has("stages")) || (schema == 4 && has("path"))) && has("depth_contract") &&
        value["depth_contract"] == decision_depth().event_depth_contract_pin()) {
        return true;
    }
    const json& selection = member(value, "selection");
    if (has("holding_predicate") || (schema == 4 && has("stages")) ||
        (schema == 3 && selection.is_object() && selection.contains("holding_conditions"))) {
        const json& predicate = value.contains("holding_predicate") ? value["holding_predicate"] : json();
        // The pin is fetched last in this chain because the default implementation throws when
        // asked for it. A predicate without schema 1 or without a contract never gets that far.
        if (predicate.is_object() && schema_of(predicate) == 1 && predicate.contains("contract") &&
            predicate["contract"] == decision_depth().holding_predicate_contract_pin()) {
            return true;
        }
        if (schema == 4 && value["stages"].is_array()) {
            for (const json& stage : value["stages"]) {
                if (stage.is_object() && non_empty(member(stage, "holding_conditions"))) return true;
            }
        }
    }
    // Presence of the key is enough here, whatever it holds. For example, schema_version 6 with an
    // empty opponent_groups array returns true, while schema 8 with the same key falls through to
    // its children. Schema 9 counts when its nested prior_line has schema 5.
    if ((schema && *schema >= 5 && *schema <= 7 && has("opponent_groups")) ||
        (schema && *schema >= 10 && *schema <= 12 && has("prior_line")) ||
        (schema == 9 && member(value, "prior_line").is_object() && schema_of(value["prior_line"]) == 5)) {
        return true;
    }
    for (const auto& item : value.items()) {
        if (transport_walk(item.value(), depth + 1)) return true;
    }
    return false;
}

}  // namespace

// ---- ResolvedGroups --------------------------------------------------------

json ResolvedGroups::to_json() const {
    return {{"groups", groups},
            {"rows", rows},
            {"epoch", epoch},
            {"room", room ? json(*room) : json()},
            {"authoring", authoring}};
}

// Reverses to_json, with a null room becoming an absent one. Each field is read with at(), so a
// missing key or a wrong type throws instead of yielding a half-filled union.
ResolvedGroups ResolvedGroups::from_json(const json& value) {
    ResolvedGroups resolved;
    resolved.groups = value.at("groups").get<std::vector<json>>();
    resolved.rows = value.at("rows");
    resolved.epoch = value.at("epoch").get<std::string>();
    if (!value.at("room").is_null()) resolved.room = value.at("room").get<std::string>();
    resolved.authoring = value.at("authoring").get<bool>();
    return resolved;
}

bool ResolvedGroups::covers(const std::vector<json>& union_groups) const {
    // A subset test by full JSON equality, not by alias. With groups A and B, the union {B} is
    // covered and {B, C} is not; a changed capture of B also fails. An empty union is covered by
    // anything.
    return std::all_of(union_groups.begin(), union_groups.end(), [&](const json& group) {
        return std::find(groups.begin(), groups.end(), group) != groups.end();
    });
}

// ---- call sites ------------------------------------------------------------

PriorLines& prior_lines() { return *installed_prior_lines.load(); }

// The default is reported as null, so a caller can pass the returned pointer back later to restore
// the earlier state, whether that was the default or another implementation.
PriorLines* install_prior_lines(PriorLines* implementation) {
    PriorLines* previous = installed_prior_lines.exchange(implementation ? implementation : &refusing_prior_lines);
    return previous == &refusing_prior_lines ? nullptr : previous;
}

DecisionDepth& decision_depth() { return *installed_decision_depth.load(); }

DecisionDepth* install_decision_depth(DecisionDepth* implementation) {
    DecisionDepth* previous =
        installed_decision_depth.exchange(implementation ? implementation : &refusing_decision_depth);
    return previous == &refusing_decision_depth ? nullptr : previous;
}

// ---- lines and receipts ----------------------------------------------------

json line(const json& value) { return member(member(value, "decision_context"), "prior_line"); }

bool causal(const json& value) {
    // Accepts two shapes: an object with a decision_context or id key is treated as a definition
    // and its line is looked up; anything else is taken as the prior line itself.
    const bool definition = value.is_object() && (value.contains("decision_context") || value.contains("id"));
    const json prior = definition ? line(value) : value;
    if (!prior.is_object() || prior.empty()) return false;
    const auto schema = schema_of(prior);
    // Schema 4 qualifies by version alone. Schemas 5 to 7 need one further sign: the named actor
    // basis, a bound row whose presence is all_in or actionable, or a non-empty
    // checked_through_rounds. Thus schema 6 with a single all_in row is causal, and schema 8 is
    // not whatever it contains.
    if (schema == 4) return true;
    if (!schema || *schema < 5 || *schema > 7) return false;
    if (member(prior, "actor_basis") == "causal_retained_price_v1") return true;
    const json& bound = member(prior, "bound_context");
    if (bound.is_array()) {
        for (const json& row : bound) {
            const json& presence = member(row, "presence");
            if (presence == "all_in" || presence == "actionable") return true;
        }
    }
    return non_empty(member(member(prior, "sequence"), "checked_through_rounds"));
}

// Collects lines in definition order without removing duplicates, since merging them into a union
// is the work of PriorLines::dependencies.
std::vector<json> lines(analytics::Analytics& engine, const std::vector<json>& definitions) {
    std::vector<json> found;
    for (const json& definition : definitions) {
        // An expression's lines are those of its resolved operands; a failed
        // operand is evaluated as unavailable and depends on nothing.
        if (is_expression(definition)) {
            for (const auto& [slot, leaf] : statistic_expressions::resolve(engine, definition)) {
                if (!leaf.resolved()) continue;
                json prior = line(leaf.operand);
                if (non_empty(prior)) found.push_back(std::move(prior));
            }
            continue;
        }
        json prior = line(definition);
        if (non_empty(prior)) found.push_back(std::move(prior));
    }
    return found;
}

std::vector<json> dependencies(analytics::Analytics& engine, const std::vector<json>& definitions,
                               const std::vector<json>& extra) {
    std::vector<json> all = lines(engine, definitions);
    for (const json& prior : extra) {
        if (non_empty(prior)) all.push_back(prior);
    }
    // With no lines the installed subsystem is not consulted at all, so ordinary statistics keep
    // working under the refusing default.
    if (all.empty()) return {};
    return prior_lines().dependencies(all);
}

// Covers the definition's own groups, not the whole request union, so two statistics in one
// request can carry different receipts. Null comes back both when there is no prior line and when
// the line captures no groups.
json scalar_receipt(const json& definition) {
    const json prior = line(definition);
    if (!non_empty(prior)) return nullptr;
    const std::vector<json> groups = prior_lines().dependencies({prior});
    if (groups.empty()) return nullptr;
    return prior_lines().receipt(groups);
}

json& stamp(json& result, const json& definition) {
    json receipt = scalar_receipt(definition);
    // The result must be an object or null, since nlohmann's keyed access throws on other JSON
    // types. Without a receipt the result is left exactly as it was.
    if (!receipt.is_null()) result["opponent_group_receipt"] = std::move(receipt);
    return result;
}

// ---- request state ---------------------------------------------------------

void publication(const std::function<void(std::vector<Resolved>&)>& body) {
    if (collector) {
        body(*collector);
        return;
    }
    collector.emplace();
    // The destructor also runs when the body throws. Otherwise the collector would stay engaged,
    // and a later block on this thread would take the nested path and see old unions.
    struct Close {
        ~Close() { collector.reset(); }
    } close;
    body(*collector);
}

// The pointer is valid until the block that created the collector ends.
const std::vector<Resolved>* open_publication() { return collector ? &*collector : nullptr; }

void execution(core::Connection& db, const std::vector<json>& deps, const std::optional<std::string>& room,
               const std::function<void(const Resolved&)>& body) {
    // An empty union pushes no frame and gets no currency check, even when an outer frame exists
    // on this connection.
    if (deps.empty()) {
        body(nullptr);
        return;
    }
    if (const Frame* frame = innermost(db)) {
        // The room must match exactly, and no room differs from any named room. If the frame holds
        // A and B, a nested block for A runs with the full union, while one for A and C throws
        // before its body starts.
        if (frame->room != room || !frame->resolved->covers(deps)) throw AnalyticsError(UNION_ESCAPE);
        // Holds its own reference because the body may open frames on other connections, which can
        // reallocate the vector and invalidate the frame pointer.
        const Resolved reused = frame->resolved;
        body(reused);
        return;
    }
    const Resolved resolved = admit(db, deps, room);
    frames.push_back({&db, room, resolved});
    // The size after the push identifies this frame. If the stack grows from 1 to 2, depth is 2
    // and the cleanup erases from index 1, which removes this frame and anything left above it but
    // keeps the outer one.
    const std::size_t depth = frames.size();
    struct Pop {
        std::size_t depth;
        ~Pop() {
            if (frames.size() >= depth) frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(depth - 1), frames.end());
        }
    } pop{depth};
    body(resolved);
    // Runs while the frame is still on the stack and is skipped if the body throws. A conflict
    // raised here leaves through the same cleanup, so the body's result does not reach the caller
    // as a success.
    prior_lines().assert_current(db, *resolved);
}

// Inside a frame the caller receives the frame's whole union, which may be larger than deps.
// Outside one it admits without pushing a frame, so a second call does not reuse the first
// admission and no currency check follows here.
Resolved ensure(core::Connection& db, const std::vector<json>& deps, const std::optional<std::string>& room) {
    if (deps.empty()) return nullptr;
    if (const Frame* frame = innermost(db)) {
        if (frame->room != room || !frame->resolved->covers(deps)) throw AnalyticsError(LEAF_ESCAPE);
        return frame->resolved;
    }
    return admit(db, deps, room);
}

Resolved authoring(core::Connection& db, analytics::Analytics& engine, const std::vector<json>& definitions) {
    const std::vector<json> deps = dependencies(engine, definitions);
    if (deps.empty()) return nullptr;
    // Goes around both the frames and the collector: a save-time check has no room and must not be
    // recorded among the unions that a publication holds.
    return std::make_shared<const ResolvedGroups>(prior_lines().preflight(db, deps, std::nullopt, true));
}

std::size_t execution_depth() { return frames.size(); }

// ---- guarded entry points --------------------------------------------------

namespace {

json run_guarded(std::string_view kind, analytics::Analytics& engine, core::Connection& db,
                 const std::vector<json>& definitions, const std::vector<json>& extra, const json& filters,
                 const std::function<json()>& entry);

}  // namespace

json guarded(std::string_view kind, analytics::Analytics& engine, core::Connection& db,
             const std::vector<json>& definitions, const json& filters, const std::function<json()>& entry) {
    // The kinds single, alias and research are rejected because they take their definition from
    // the call's own parameters. An unsuitable kind is a programming error, hence invalid_argument
    // and not an AnalyticsError.
    if (kind != "cache" && kind != "many" && kind != "accounts" && kind != "full") {
        throw std::invalid_argument("Resolved definitions cannot serve the guarded entry point: " + std::string(kind));
    }
    return run_guarded(kind, engine, db, definitions, {}, filters, entry);
}

json guarded(std::string_view kind, analytics::Analytics& engine, core::Connection& db, const json& arguments,
             const std::function<json()>& entry) {
    std::vector<json> definitions;
    std::vector<json> extra;
    // A call without filters falls back to its scope. The value is used here solely to find the
    // room, and the entry point applies its own filtering.
    json filters = arguments.contains("filters") ? arguments["filters"] : member(arguments, "scope");
    if (kind == "single" || kind == "alias") {
        definitions.push_back(engine.definition(member(arguments, "definition_id"), member(arguments, "version")));
    } else if (kind == "full") {
        // Full calls bring whole definitions, so they are copied without asking the engine.
        const json& given = member(arguments, "definitions");
        if (given.is_array()) definitions.assign(given.begin(), given.end());
    } else if (kind == "cache") {
        definitions = resolve_each(engine, member(arguments, "ids"), member(arguments, "versions"));
    } else if (kind == "many" || kind == "accounts") {
        definitions = resolve_each(engine, member(arguments, "definition_ids"), member(arguments, "versions"));
    } else if (kind == "research") {
        const json& params = member(arguments, "params");
        // Research filters sit beside other parameters such as statistic_id, so a new object is
        // built from the known filter keys alone.
        filters = json::object();
        for (std::string_view key : query_filters::FILTER_KEYS) {
            if (params.is_object() && params.contains(key)) filters[std::string(key)] = params[std::string(key)];
        }
        const json& given = member(arguments, "_definition");
        definitions.push_back(given.is_null()
                                  ? engine.definition(member(params, "statistic_id"), member(params, "version"))
                                  : given);
        // The request may add a prior line of its own. It joins the definition's line in the
        // union, so both are admitted together under one frame.
        json prior = prior_lines().normalize(member(params, "prior_line"), true);
        if (!prior.is_null()) extra.push_back(std::move(prior));
    } else {
        throw std::invalid_argument("Unknown guarded statistic entry point: " + std::string(kind));
    }
    return run_guarded(kind, engine, db, definitions, extra, filters, entry);
}

namespace {

json run_guarded(std::string_view kind, analytics::Analytics& engine, core::Connection& db,
                 const std::vector<json>& definitions, const std::vector<json>& extra, const json& filters,
                 const std::function<json()>& entry) {
    const std::vector<json> deps = dependencies(engine, definitions, extra);
    json result;
    // Nothing to admit, but the entry point still runs inside the snapshot because a root-depth
    // context can exist without opponent groups. Filters are not parsed on this path.
    if (deps.empty()) {
        decision_depth().snapshot(db, engine, definitions, kind == "cache", [&] { result = entry(); });
        return result;
    }
    const std::string room_filter = query_filters::QueryFilters::parse(filters).room;
    // An empty room becomes an absent one, the form that nested execution and ensure calls must
    // pass to match this frame.
    const std::optional<std::string> room =
        room_filter.empty() ? std::nullopt : std::optional<std::string>(room_filter);
    // The frame sits inside the snapshot, so the admission, the entry point and the closing
    // currency check all happen before the snapshot block ends.
    decision_depth().snapshot(db, engine, definitions, kind == "cache",
                              [&] { execution(db, deps, room, [&](const Resolved&) { result = entry(); }); });

    if (kind == "single" || kind == "alias") {
        if (result.is_object()) stamp(result, definitions.front());
    } else if (kind == "many" || kind == "cache") {
        stamp_entries(result, definitions);
    } else if (kind == "accounts") {
        // Read at the first causal entry and then reused, so all accounts carry the same
        // generation. A request without causal statistics makes no such call, which the default
        // implementation would refuse.
        std::optional<std::string> generation;
        if (!result.is_object() && !result.is_array()) return result;
        for (auto& account : result) {
            stamp_entries(account, definitions);
            for (const json& definition : definitions) {
                if (!causal(definition) || !account.is_object()) continue;
                const auto entry = account.find(member(definition, "id").get<std::string>());
                if (entry == account.end() || !entry->is_object()) continue;
                if (!generation) generation = prior_lines().causal_wager_generation(db);
                (*entry)["causal_wager_generation"] = *generation;
            }
        }
    } else if (kind == "full") {
        if (!result.is_object() || !member(result, "statistics").is_array()) return result;
        {
            for (json& item : result["statistics"]) {
                // Each item is stamped from the definition it carries. The copy stays independent
                // of the item, which stamp then modifies.
                const json definition = member(item, "definition");
                if (item.is_object() && !is_expression(definition)) stamp(item, definition);
            }
        }
    } else {  // research
        // Unlike the other kinds, this receipt covers the whole union, including the request's
        // extra prior line.
        result["opponent_group_receipt"] = prior_lines().receipt(deps);
    }
    return result;
}

}  // namespace

// ---- newer transport -------------------------------------------------------

bool new_transport(const json& value, analytics::Analytics* engine) {
    // The value itself is searched first, so a match avoids loading a definition, and nesting that
    // is too deep throws with or without an engine.
    if (transport_walk(value, 1)) return true;
    if (engine == nullptr || !value.is_object()) return false;
    // Accepts a wrapped or a bare reference. A definition object holding a statistic_id and
    // version 3 is looked up by that pair; without an integer version nothing is pinned and the
    // answer is false.
    const json& reference = member(value, "definition").is_object() ? value["definition"] : value;
    const json& id = reference.contains("statistic_id") ? reference["statistic_id"] : member(reference, "id");
    const json& version = member(reference, "version");
    if (id.is_null() || !version.is_number_integer()) return false;
    const json definition = engine->definition(id, version);
    const auto schema = schema_of(member(definition, "decision_context"));
    if (schema == 13 || schema == 14) return true;
    // A stored definition also qualifies through its captured groups. For an expression this
    // includes the lines of its resolved operands.
    return !dependencies(*engine, {definition}).empty();
}

}  // namespace qm::opponent_group_consumers
