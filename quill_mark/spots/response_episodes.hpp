#pragma once
// Certified response episodes: after a recorded bet, raise or post-draw
// check, what the opponents certifiably did in the same betting round. Three
// layers, each used on its own elsewhere:
//  - `load` verifies one hand's digest-bound typed evidence (choice stream,
//    causal wager ledger, fact rows, roster) into a `TypedSourceBag`, or says
//    why it is pending or unavailable. Line tendencies and sizing reports
//    load their hands through it and read the bag, `stack`, `safe`,
//    `BETTING` and `MAX_SAFE` directly.
//  - `classify` turns one root and its hand's bag into a certificate.
//  - `report` classifies every root of a prepared Research view (or of a
//    trusted narrower root statement) and aggregates the certificates.
// Nothing here decodes a stored hand history or writes anything. Missing or
// changed evidence is a certificate state, never a failure of the call.
//
// The group ranks below the research engine, so `report` sees the view as
// its text, binds and member map, and asks the engine above for the forced
// conditional coverage through a callable.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/queries/report_snapshots.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::response_episodes {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Row = report_snapshots::Row;

inline constexpr int64_t MAX_SAFE = 9007199254740991;
inline constexpr int64_t MAX_EVENTS = 4096;
inline constexpr int64_t MAX_PARTICIPANTS = 64;
inline constexpr std::array<std::string_view, 5> BETTING = {"bet", "call", "fold", "check", "raise"};
inline constexpr std::array<std::string_view, 7> ROOT_FIELDS = {"hand_row_id", "room",           "player", "event_index",
                                                                "kind",        "decision_round", "amount"};
inline constexpr std::array<std::string_view, 12> FACT_FIELDS = {
    "player",     "kind",         "phase",      "betting_round", "draw_round", "source_order",
    "amount",     "pot_before",   "stack_before", "facing_bet",  "draw_count", "position"};

struct Family {
    std::string_view name;
    std::vector<std::string_view> outcomes;
};
// Families and their outcomes in packet order.
const std::vector<Family>& outcomes();
// Whether `outcome` is one of `family`'s outcomes.
bool is_outcome(std::string_view family, std::string_view outcome);

inline constexpr std::array<std::string_view, 6> BOUNDARIES = {
    "Future recorded consequences retain the selected source actor/event; they are not decision-time knowledge or "
    "legal-action/EV claims.",
    "Each episode family has its own original denominator. Unknown or pending applicable evidence suppresses the "
    "complete percentage; known_frequency is explicitly conditional on known certificates.",
    "Input coverage certifies the original equation allocation before refinements; it can overlap retained event "
    "certificates. An unallocated original root never becomes a healthy zero-opportunity episode.",
    "Original statistic hits and opportunities remain in the outer report. They do not migrate onto later subject "
    "decisions when several original roots converge.",
    "All-in live opponents prevent an uncontested-win label. Unproved automatic folds, side-pot attribution, "
    "missing/duplicate choices and source-proof changes remain explicit.",
    "Recorded decision-forward cashflow remains a separate existing measure; no optimal-action or counterfactual "
    "claim is made."};

// An integer (never a boolean or a fraction) from 0 to MAX_SAFE.
bool safe(const json& value);
bool safe(const core::SqlValue& value);

// One recorded choice-stream event with its decoded live players (those
// still live before it, the actor excluded). `row` keeps every stored column.
struct Event {
    Row row;
    int64_t event_index = 0;
    std::string player;
    std::string kind;
    std::optional<int64_t> phase;
    core::SqlValue amount;
    core::SqlValue source_order;
    std::vector<std::string> live;
    // Where the stored values of FACT_FIELDS sit in `row`, resolved once at
    // load so readers never look a column up by name.
    std::array<int, FACT_FIELDS.size()> places{};
    const core::SqlValue& fact(std::size_t field) const { return row.at(places[field]); }
};

// Positions in FACT_FIELDS (and so in `Event::facts`).
enum FactField : std::size_t {
    F_PLAYER, F_KIND, F_PHASE, F_BETTING_ROUND, F_DRAW_ROUND, F_SOURCE_ORDER, F_AMOUNT, F_POT_BEFORE,
    F_STACK_BEFORE, F_FACING_BET, F_DRAW_COUNT, F_POSITION
};

// One money transition of the causal wager ledger.
struct Transfer {
    Row row;
    int64_t event_index = 0;
    std::string player;
    std::string kind;
    std::optional<int64_t> round, amount, contribution_before, contribution_after, price_before;
    std::optional<int64_t> new_increase_low, new_increase_high;
};

// One betting choice's price proof in the ledger.
struct Money {
    Row row;
    std::string state;
    std::optional<int64_t> wager_event_index;
    std::optional<std::string> wager_actor;
    std::optional<std::string> wager_kind;
    core::SqlValue facing_amount, required_payment, actor_stack;
};

// One hand's verified typed evidence, or a pending ("calculating") or
// "unavailable" state with its reason. Owned by one call; `checked_rounds`
// caches the checked-through certification per round.
struct TypedSourceBag {
    std::string state = "unavailable";
    std::optional<std::string> reason;
    Row source;  // id, room, digest, status, family of the hand row
    Row header;  // the causal wager header, every column
    std::vector<Event> events;
    std::map<int64_t, std::size_t> events_by_index;
    std::map<std::string, int64_t> starting;
    std::vector<Transfer> transfers;
    std::map<int64_t, Money> money;
    std::map<int64_t, std::size_t> transfer;  // the last transfer at each event index
    std::map<int64_t, int64_t> checked_rounds;

    bool known() const { return state == "known"; }
    int64_t hand_row_id() const;
    std::string room() const;
    std::string digest() const;
};

// The player's stack before event `index`: the starting stack plus returns
// minus every other transfer before it. ValueError when the player has no
// starting stack or the result is not safe.
int64_t stack(const TypedSourceBag& bag, const std::string& player, int64_t index);
// The player's street contribution in `round` over transfers before `index`.
int64_t street(const TypedSourceBag& bag, const std::string& player, int64_t index, int64_t round);
// {player, event_index, kind, amount, source_order, round}.
json pointer(const Event& event);

// Whether the narrow read entry `hands_context_scope` (id, room, hero,
// digest, status, family, ...) can answer reads of a hand's identity
// columns by its id through INDEXED BY: the same values without reading
// the wide row behind which digest and family lie.
bool hand_identity_entries(core::Connection& db);

// Loads and verifies one hand. `typed`, a batch of the same report snapshot,
// is only a read cache: the bag is the same with or without it. AnalyticsError
// "The typed source rows belong to another report snapshot" for a batch of
// another service or connection.
TypedSourceBag load(const report_service::ReportService& service, int64_t hand_row_id,
                    report_snapshots::TypedSourceBatch* typed = nullptr);

// Loads hands of one call with its statements kept prepared: callers that
// stream many hands (a report, line tendencies) keep one.
class Loader {
public:
    explicit Loader(const report_service::ReportService& service);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    TypedSourceBag load(int64_t hand_row_id, report_snapshots::TypedSourceBatch* typed = nullptr);
    // `checked_round` of a bag this loader's call holds, its statement
    // prepared once per round.
    int64_t checked_round(TypedSourceBag& bag, int64_t round);
    const report_service::ReportService& service() const { return *service_; }

    struct Statements;  // prepared reads and the column positions they met

private:
    const report_service::ReportService* service_;
    std::unique_ptr<Statements> statements_;
};

// The whole-round checked-through certification of one round (1 certifies;
// no row counts as 3), cached in the bag. AnalyticsError "Checked-through
// proof contract changed" when the prior-line round stages no longer hold
// their anchor-round test exactly once.
int64_t checked_round(const report_service::ReportService& service, TypedSourceBag& bag, int64_t round);
// Its statement over `parts` (the round's stages): the hand's stream, a
// known wager header and an anchor before every round, with the anchor-round
// test replaced by the stored hand's completeness. Binds: the hand row id
// twice.
std::string checked_round_sql(const std::vector<std::string>& parts, int64_t round);

// The certificate of one root ({hand_row_id, room, player, event_index,
// kind, decision_round, amount}) against its hand's bag; a call's `loader`
// keeps the checked-through statements prepared.
json classify(const report_service::ReportService& service, const json& root, TypedSourceBag& bag,
              Loader* loader = nullptr);

// What `report` needs of a prepared Research view.
struct View {
    std::string sql;
    std::vector<core::SqlValue> args;
    json members;
};

// The result of the trusted root statement, read by a caller that needs
// its rows too: its column names and each row's values in their order.
struct RootRows {
    std::vector<std::string> names;
    std::vector<std::vector<core::SqlValue>> rows;
};

struct ReportOptions {
    std::optional<std::string> roots_sql;
    std::optional<std::vector<core::SqlValue>> roots_args;
    json witnesses = false;  // must be a boolean
    // The view's forced conditional coverage packet (or null); computed by
    // the engine on the service's connection inside the report's snapshot.
    std::function<json()> coverage;
    // `roots_sql`'s rows as the caller read them in this snapshot: taken
    // instead of running the statement again (requires `roots_sql`).
    std::optional<RootRows> roots_read;
    // With witnesses, where the certificates go instead of the packet's
    // `certificates`: a caller keeping them as JSON need not copy 50,000 of
    // them into the ordered packet and back.
    std::vector<json>* certificates = nullptr;
};

// Runs the trusted root statement on the service's connection, the
// service's check before the statement and before each row.
RootRows read_roots(const report_service::ReportService& service, const std::string& sql,
                    const std::vector<core::SqlValue>& args);

// The "recorded_response_episodes" packet; with witnesses, `certificates`
// (or `options.certificates`).
ordered_json report(const report_service::ReportService& service, const View& view, const ReportOptions& options);

// A read value as JSON; a blob reads as null.
json value_json(const core::SqlValue& value);

}  // namespace qm::response_episodes
