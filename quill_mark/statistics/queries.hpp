#pragma once
// The indexed read layer over stored hands: report filters as one SQL
// condition on `hands h`, the compact hand list row every hand page reuses,
// the paged hand list and session page, the dashboard, the legacy player
// statistics with the player directory and drilldown, and the table
// line-ups of imported history. Every function is a plain read over the
// caller's connection (the store connection under the store lock, or a
// report snapshot); none keeps state, takes a lock or decodes whole stored
// hands.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/queries/read_indexes.hpp"
#include "quill_mark/storage/queries/stakes_filters.hpp"

namespace qm::queries {

inline constexpr int SESSION_REVIEW_VERSION = 1;
inline constexpr int64_t POSITIVE_MAX = 100000000;
inline constexpr size_t MAX_PAGE = 500;
inline constexpr size_t MAX_SERIES = 500;
inline constexpr size_t MAX_TABLES = 100;
inline constexpr size_t MAX_STAT_PLAYERS = 10;

// A condition over `hands h` and its bound values in placeholder order.
using Selection = stakes_filters::SqlPredicate;

// A request control read as an integer: "25" is accepted; what cannot be
// read fails with "<name> must be an integer"; a boolean, a negative number
// or one above `maximum` with "<name> is outside supported range".
int64_t positive(const nlohmann::json& value, std::string_view name, int64_t maximum = POSITIVE_MAX);

// Every request key, with the parsed filter record laid over the filter keys.
nlohmann::json normalized(const nlohmann::json& params);

// The hand-level condition of report filters (always starting with "1=1");
// `default_status` applies when the request names no status.
Selection selection(const nlohmann::json& params, std::string_view default_status = "");

// The same selection as a condition over participant row `f` alone (always
// starting with "1=1"), when the request selects nothing but complete hands
// of given games (family, variant, rule set, room, currency, unit scale):
// participant rows exist only for complete hands and carry their hand's
// game and money identity. nullopt for any other request.
std::optional<Selection> facts_selection(const nlohmann::json& params);

// The select prefix of hand list rows. Its columns, in order: h.id,
// h.digest, h.hand_id, h.room, h.family, h.variant, h.ruleset_id,
// h.timestamp, h.table_name, h.hero, h.status, h.currency, h.unit_scale,
// [betting], s.player_count, s.event_count, saved_review_tags, net. It ends
// with "FROM hands h LEFT JOIN hand_summaries s ON s.hand_row_id=h.id " so a
// caller may append a JOIN or WHERE; with a player it holds exactly one
// placeholder (the player's name, bound before anything the caller adds).
std::string row_sql(bool with_player, bool include_betting = false);

// One row selected with row_sql as a hand list row: note tags decoded into
// `tags`, `variant_name` added, a missing summary count read as 0; columns
// a caller added are kept as selected.
nlohmann::json row_view(const core::Statement& row);

// The list rows of the hands `ids` (no player; with `betting` when
// `include_betting`), keyed by hand row id; a hand no longer stored is
// simply absent, so a caller decides what that means.
std::map<int64_t, nlohmann::json> rows_by_id(core::Connection& db, const std::vector<int64_t>& ids,
                                             bool include_betting = false);

// {hands, total}: the filtered hands, newest first, one page.
nlohmann::json list_hands(core::Connection& db, const nlohmann::json& params);

// The number of stored hands whose roster names `player`.
int64_t player_hands(core::Connection& db, const std::string& player);

// The same number when the player is in every stored hand and that follows
// from his running totals and the hands that are not complete, at a cost
// that grows with those hands rather than his; nullopt when it does not.
std::optional<int64_t> every_hand_total(core::Connection& db, const std::string& player);

// The list rows of one session page in the order of `ids`, in the money
// perspective of `player`; `check` runs between rows.
nlohmann::json session_hand_rows(core::Connection& db, const nlohmann::json& ids, const nlohmann::json& player,
                                 const std::function<void()>& check = {});

// Hand count, money groups per currency and unit scale, per-game rows, the
// newest 500 points of the running result, and the player reads.
nlohmann::json dashboard(core::Connection& db, const nlohmann::json& params);

// The explanation texts of the four stored participant statistics, by key.
nlohmann::json stat_definitions();

// ---- Player statistics -------------------------------------------------------

// Per-account statistics of the hands under `selected`, ordered by hands
// descending, then player. `participant_filters` (a filter map or null)
// narrows the participant rows; `players` (null, or at most ten exact
// names) restricts the accounts.
nlohmann::json stats_for_selection(core::Connection& db, const Selection& selected,
                                   const std::optional<std::string>& player = std::nullopt, int64_t minimum = 0,
                                   const nlohmann::json& participant_filters = nullptr,
                                   const nlohmann::json& players = nullptr);

// The player page without its saved aliases: `players` (the per-account
// statistics of the complete hands the request selects, for its `player`
// and `min_hands`) and `player_directory`.
nlohmann::json players_page(core::Connection& db, const nlohmann::json& params);

// One row per exact room account, pooling its games; money kept per
// currency and unit scale.
nlohmann::json player_directory(core::Connection& db, const nlohmann::json& params);

// The hands behind one legacy statistic of one player.
nlohmann::json drilldown(core::Connection& db, const nlohmann::json& params);

// ---- Table line-ups ------------------------------------------------------------

// The current tables of imported history, newest head first, at most 100.
nlohmann::json table_lineups(core::Connection& db, const nlohmann::json& params);

// One exact table with its seated players, or null.
nlohmann::json table_lookup(core::Connection& db, const nlohmann::json& binding_id,
                            const nlohmann::json& params = nlohmann::json::object());

// The current tables as line-up rows (newest head first, at most 100), or
// the one replay row of the request's replay anchor with its `players` and
// `replay_anchor`. A replay hand that changed or does not match the
// requested table or game is a HudManifestConflict.
nlohmann::json table_rows(core::Connection& db, const nlohmann::json& params);

// The HUD table read: {tables, revision, scope, replay_anchor?}, every table
// with its roster players; the legacy statistics of each player are read
// (ten players per call) only for rooms outside `review_rooms`, whose
// values the caller supplies from the HUD counters.
nlohmann::json hud(core::Connection& db, const nlohmann::json& params, const nlohmann::json& revision,
                   const std::vector<std::string>& review_rooms = {});

// Whether collecting the `matches` selected hands of a page and sorting them
// beats walking the time index from the newest hand until `wanted` (offset
// plus limit) matches are found.
bool few_enough_to_sort(core::Connection& db, int64_t matches, int64_t wanted);

// The read indexes belong to the storage layer's migration.
using read_indexes::install_read_indexes;


// ---- Shared shaping --------------------------------------------------------------

// 100 * hits / opportunities (or value / denominator with `scale` 1),
// rounded to `decimals` with ties to even; null when the denominator is 0.
nlohmann::json rate(int64_t hits, int64_t opportunities, int decimals, double scale = 100.0);
double round_half_even(double value, int decimals);

}  // namespace qm::queries
