#pragma once
// Opportunity anchors of the whole-hand opening built-ins `vpip`, `pfr`,
// `hybrid_vpip` and `hybrid_pfr` (anchor contract 2): the context event of a
// player-hand is its first opening-round decision in the certified choice
// stream, chosen independently of the hit. A missing or stale proof never
// falls back to a later fact. Also the shared rules of both anchor modules:
// contract versions, the `opportunity_context` a result carries, and the
// storage check.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::core_opening_anchors {

inline constexpr int64_t CONTRACT_VERSION = 2;
inline constexpr std::array<std::string_view, 4> CORE = {"vpip", "pfr", "hybrid_vpip", "hybrid_pfr"};
inline constexpr const char* LABEL = "Context: first opening decision; hit: any qualifying opening-round action";
inline constexpr const char* STORAGE_REFUSED =
    "Prior lines require the current database format and certified prefix projection";

// 2 for CORE ids and 3 for the legacy ids at exactly the integer version 1
// (a boolean does not count); 1 for anything else.
int64_t contract_version(const nlohmann::json& ident, const nlohmann::json& version);

// The core base id of a participant definition (through its anchor pin, or
// its own id as an unchanged version-1 built-in), or nullopt.
std::optional<std::string> base_id(const nlohmann::json& definition);

namespace detail {
// The base id of a participant definition: its anchor pin's when it has
// one (at `contract`, base version 1), else its own as an unchanged
// version-1 built-in; nullopt unless `member` accepts the id.
std::optional<std::string> base_id_of(const nlohmann::json& definition, int64_t contract,
                                      bool (*member)(std::string_view));
}  // namespace detail

// The contract-2 context of a core definition, else the legacy module's
// (contract 3), else null: the one entry point of reports and research.
nlohmann::json metadata(const nlohmann::json& definition);

// Stores `metadata` of `definition` (or of the packet's own `definition`
// member) as the packet's `opportunity_context` when it is not null.
nlohmann::json& attach(nlohmann::json& packet, const nlohmann::json* definition = nullptr);

// The prior-line storage check both anchor modules delegate to.
// AnalyticsError with STORAGE_REFUSED.
void assert_storage(core::Connection& db);

// Scalar subquery: the event index of the actor's first opening-round
// decision in the choice stream. ValueError for an id outside CORE or an
// actor other than "s" or "e".
std::string index_sql(std::string_view ident, std::string_view actor = "s");

// The proof `opening_proof` and the choice `opening_choice`, as left joins
// for the alias pairs ("h", "d") and ("context_hand", "ctx").
std::string joins(std::string_view hand = "h", std::string_view event = "d");

// "pending", "unavailable" or "known" for the event alias "d" or "ctx".
std::string state_sql(std::string_view event = "d");

}  // namespace qm::core_opening_anchors
