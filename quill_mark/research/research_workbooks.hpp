#pragma once
// Saved Research workbooks: the append-only revision table and its start-up
// checks, the revision record (one or two question cards bound to one
// database selection) with its twelve schema levels, card hydration against
// the current database, stored-card and record validation, the options of a
// card run and its causal wager pin, and the answer byte budget. Rows are
// never updated or deleted; every change is a new revision whose body is
// the record as canonical JSON. Nothing here holds a lock or a thread: the
// service that lists, saves and runs workbooks passes its connection in.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/storage/revision_budget.hpp"

namespace qm::research_workbooks {

using json = nlohmann::json;

inline constexpr std::string_view META_KEY = "research_workbooks_version";
inline constexpr std::string_view FORMAT_VERSION = "1";
inline constexpr std::string_view TABLE = "research_workbook_revisions";
inline constexpr std::string_view INDEX = "research_workbook_revisions_names";
inline constexpr int64_t MAX_ACTIVE = 50;
inline constexpr int64_t MAX_REVISIONS = 1000;
inline constexpr std::size_t MAX_HTTP_BYTES = 1048576;
inline constexpr std::size_t MAX_BYTES = 4194304;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 8388608;
inline constexpr int64_t MAX_SCHEMA = 12;
inline constexpr int64_t SAFE_MAX = 9007199254740991;

// The revision table as the append-only budget counts it.
inline constexpr revision_budget::Library LIBRARY{.table = TABLE};

extern const std::string TABLE_SQL;
extern const std::string INDEX_SQL;

// The request transports that may send up to 2 MiB; every other workbook or
// template body keeps the 1 MiB budget.
bool large_transport(const json& schema_version);
inline constexpr const char* LEGACY_BUDGET = "Legacy Saved Research requests retain their 1 MiB byte budget";


// The conflicts of Saved Research a client cures by reloading (409).
class ResearchWorkbookConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

// ---- Storage ---------------------------------------------------------------

// True when the table and its index exist exactly as expected, false when
// neither does; any other object of the namespace or on the table, or a
// changed text, raises (runtime errors ending "preserve the database").
bool schema_ready(core::Connection& db);
// Before a migration: `version` is the stored schema (1 when missing).
void preflight_schema(core::Connection& db, int64_t version);
// Inside the caller's transaction: the table, the index and the format key.
void install_schema(core::Connection& db);
// The guard every read and write of the service runs first (AnalyticsError
// for a schema outside 43 to 47, else the preflight's refusals).
void assert_storage(core::Connection& db);
// Adds the storage to the migration's subsystem list; idempotent, and only
// before the first store opens.
void register_storage();

// ---- Validators shared with the prepared templates ---------------------------

// Each raises AnalyticsError with the message the name suggests.
void closed(const json& value, std::initializer_list<std::string_view> keys, std::string_view label);
int64_t whole(const json& value, std::string_view label, int64_t lo = 0, int64_t hi = SAFE_MAX);
// As `whole`, also reading "0" or decimal digits without a leading zero.
int64_t query_whole(const json& value, std::string_view label, int64_t lo = 0, int64_t hi = SAFE_MAX);
std::string text(const json& value, std::string_view label, std::size_t limit);
std::string hash(const json& value);
std::string workbook_id(const json& value);
// The {dataset, database_epoch} a request pins, equal to the snapshot's,
// else the workbook conflicts.
json database_context(core::Connection& db, const json& body, const std::string& dataset);
// The snapshot's source revision: text of 1 to 2000 characters without
// control characters.
void source_revision_text(const json& value);
// The packet unchanged when its spaced JSON text fits 8 MiB.
const nlohmann::ordered_json& wire(const nlohmann::ordered_json& packet);
const json& wire(const json& packet);

// ---- Records ------------------------------------------------------------------

// The Unicode default full case folding of a name (the row's `name_key`).
std::string name_key(std::string_view name);
// `canonical_hash` of the record without its `record_hash`.
std::string record_hash(const json& record);
// The record, `record_hash` included, as the row's body.
std::string body_text(const json& record);
// Sets the `record_hash` of a complete record and returns its body text,
// writing the record's canonical text only once.
std::string seal(json& record);

// The hashed identity of a card's question, and its hash.
json question_value(const json& card);
std::string question_hash(const json& card);
// The least record schema a stored or hydrated card needs.
int64_t card_level(const json& card);
// Whether a card needs schema 2 for its named holdings.
bool named_holding(const json& card);
// The draft a client would send for a stored card.
json draft_card(const json& card);

// What card hydration and record reads consulted that another writer can
// change, so that work done on a read snapshot can be re-checked cheaply on
// the write connection before its result is used there. Stored workbook
// rows never change once written; only the latest version can.
struct ReadPins {
    // Each definition revision loaded ({id, version}), with the body read.
    std::vector<std::pair<json, json>> definitions;
    // Each alias resolved, with the stored text read (none: no live alias).
    std::map<std::string, std::optional<std::string>> aliases;
    // Each union of captured opponent groups admitted.
    std::vector<opponent_group_consumers::ResolvedGroups> groups;
    // Something was read that these pins do not cover (an exact-study card's
    // admission, an expression's operands, a definition revision that was
    // missing).
    bool unpinned = false;

    // Whether everything pinned still reads the same on `db`, whose engine is
    // `analytics`.
    bool hold(core::Connection& db, analytics::Analytics& analytics) const;
};

// Card and record operations over one connection and a statistics engine
// on it (constructed without initialising anything).
class Cards {
public:
    Cards(core::Connection& db, analytics::Analytics& analytics, std::function<void()> check = {});

    // The stored form of a draft card, checked against the current
    // definitions and aliases; `opponent_current` also admits the captured
    // opponent groups the card depends on.
    json hydrate(const json& card, bool opponent_current = false);
    // Checks a stored card without consulting any current definition or
    // alias.
    void validate_card(const json& card);
    // The record of `version`, or of the latest one when null; null when no
    // row exists. Every integrity failure raises; nothing is repaired.
    json read(const json& id, const json& version = nullptr);

    // What the hydrations and reads so far consulted.
    const ReadPins& reads() const { return reads_; }

    // What the exact studies borrow for their own checks.
    core::Connection& db() const { return db_; }
    analytics::Analytics& analytics() const { return analytics_; }
    const std::function<void()>& check_callable() const { return check_; }

private:
    // A frozen group resolved at its pinned revision: the alias's kind and
    // name and its sorted members with their hash.
    struct Roster {
        json kind;
        json name;
        json members;
        std::string hash;
    };
    const Roster& roster(const json& alias_id, const json& alias_revision);

    core::Connection& db_;
    analytics::Analytics& analytics_;
    std::function<void()> check_;
    // Both cards of a workbook often share one group; a Cards object lives
    // within one transaction, where a pinned revision resolves only one way.
    std::map<std::string, Roster> rosters_;
    // Stored groups whose frozen roster already passed its integrity check;
    // the check depends on nothing but the population itself.
    std::vector<json> intact_groups_;
    ReadPins reads_;
};

// ---- Runs ---------------------------------------------------------------------

struct RunOptions {
    json view;
    json refinements;
    json sample;  // null for a report
};

// The checked view, refinements and sample selection of a card run.
RunOptions read_options(core::Connection& db, const json& body, const json& holding_basis, bool hands = false,
                        const json& analysis_recipe = nullptr, const json& depth_transport = nullptr);

// The current causal wager generation when the run must pin it, else null.
json execution_generation(core::Connection& db, const json& body, const json& card, bool hands, const json& view);

}  // namespace qm::research_workbooks
