#pragma once
// The read-only report facade over one caller-owned snapshot connection.
// It owns no lock, thread, cache or connection: it checks its setting once,
// runs every report method between two calls of the caller's check, and
// hands the work to the engine that owns it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/storage/queries/report_snapshots.hpp"

namespace qm::alias_reports {
class AliasReports;
}

namespace qm::report_service {

using Check = std::function<void()>;

// The tables every report reads; a snapshot without one of them is refused.
inline constexpr std::array<std::string_view, 11> REQUIRED_TABLES{
    "hands",   "hand_rosters", "hand_summaries",  "participant_facts",     "decision_facts", "player_totals",
    "imports", "notes",        "player_aliases",  "statistic_definitions", "sources"};

struct ReportServiceOptions {
    std::optional<std::string> path = std::nullopt;
    Check check = nullptr;  // none: no check
    std::string dataset = "user";
    nlohmann::json require_hud_manifest = false;  // must be an exact boolean
    nlohmann::json support_capture = nullptr;
    std::optional<std::string> source_revision = std::nullopt;
};

// A report source for report snapshots and typed source batches.
class ReportService : public report_snapshots::ReportSource {
public:
    // Refuses (qm::core::ValueError) a snapshot that lacks a required table
    // and a context other than dataset "user"/"demo" with a boolean manifest
    // demand. The check runs before and after these checks; what it raises
    // passes through.
    explicit ReportService(core::Connection& db, ReportServiceOptions options = {});
    ~ReportService() override;
    ReportService(const ReportService&) = delete;
    ReportService& operator=(const ReportService&) = delete;

    core::Connection& db() const { return *db_; }
    const std::string& dataset() const { return dataset_; }
    const std::optional<std::string>& source_revision() const { return source_revision_; }
    analytics::Analytics& analytics() const { return *analytics_; }
    alias_reports::AliasReports& alias_reports() const { return *alias_reports_; }
    bool require_hud_manifest() const { return require_hud_manifest_; }
    const nlohmann::json& support_capture() const { return support_capture_; }
    const std::string& path() const { return path_; }
    // The caller's check, or a no-op.
    void check() const { check_(); }
    const Check& check_callable() const { return check_; }

    core::Connection& report_connection() const override { return *db_; }
    std::optional<std::string> report_revision() const override { return source_revision_; }
    void report_check() const override { check_(); }

    // {hands, total}: one page of the filtered hand list.
    nlohmann::json list_hands(const nlohmann::json& params) const;
    // The hands behind one legacy statistic of one player.
    nlohmann::json drilldown(const nlohmann::json& params) const;
    // The stored detail of one hand, or null when no hand has that id.
    nlohmann::ordered_json hand(int64_t row_id) const;
    // The eight newest import jobs, newest first.
    nlohmann::json recent_jobs() const;
    // The dashboard with the recent jobs and the explanations of the four
    // stored participant statistics.
    nlohmann::json dashboard(const nlohmann::json& params) const;
    // One statistic over the request's report filters.
    nlohmann::json statistic(const nlohmann::json& params) const;
    // An ordered batch of statistics at their default revisions over the
    // request's report filters, with the observed participant hands.
    nlohmann::json statistic_batch(const nlohmann::json& params) const;
    // One page of a statistic's contributing hands, hydrated into list rows.
    nlohmann::json statistic_hands(const nlohmann::json& params) const;
    // One page of the hands the report filters select, hydrated.
    nlohmann::json filtered_hands(const nlohmann::json& params) const;
    // Results by position, accounting big blind or recorded stakes, one
    // group's hand page, and the recorded-stakes choices of the selection.
    nlohmann::json results(const nlohmann::json& params) const;
    nlohmann::json results_hands(const nlohmann::json& params) const;
    nlohmann::json stakes_inventory(const nlohmann::json& params) const;
    // The Sessions report, and one session's hand page with review previews
    // when the request opts in.
    nlohmann::json sessions(const nlohmann::json& params) const;
    nlohmann::json session_hands(const nlohmann::json& params) const;
    // The profit series of one account group and the hands behind a stretch.
    nlohmann::json results_series(const nlohmann::json& params) const;
    nlohmann::json results_series_hands(const nlohmann::json& params) const;
    // The overview of one exact room account, and of a saved alias pinned to
    // `alias_revision` (with the alias context and its publication guard).
    nlohmann::json player_overview(const nlohmann::json& params) const;
    nlohmann::json alias_overview(const nlohmann::json& params) const;
    // Pooled reads over a saved alias (`id`), pinned when the request carries
    // `alias_revision` (and then stamped with the alias context): the summary
    // report, a hand page, one statistic, and a person alias's Sessions and
    // one session's hands.
    nlohmann::json alias_report(const nlohmann::json& params) const;
    nlohmann::json alias_hands(const nlohmann::json& params) const;
    nlohmann::json alias_statistic(const nlohmann::json& params) const;
    nlohmann::json alias_sessions(const nlohmann::json& params) const;
    nlohmann::json alias_session_hands(const nlohmann::json& params) const;

    // Every live saved alias, ordered by name then id.
    nlohmann::json aliases() const;
    // The player page: per-account statistics of the selected complete
    // hands, the saved aliases and the player directory.
    nlohmann::json players(const nlohmann::json& params) const;
    // {aliases, database_epoch} for a request of exactly `expected_dataset`
    // and `expected_database_epoch`; a stale context is AliasScopeConflict.
    nlohmann::json alias_metadata(const nlohmann::json& params) const;

    // The four tournament pages.
    nlohmann::json tournament_accounts(const nlohmann::json& params) const;
    nlohmann::json tournaments(const nlohmann::json& params) const;
    nlohmann::json tournament_detail(const nlohmann::json& params) const;
    nlohmann::json tournament_history(const nlohmann::json& params) const;
    // The canonical bundle of every stored hand (`export`; the word is
    // reserved in C++), refused whole when it would exceed the bound.
    nlohmann::ordered_json export_bundle(const std::string& dataset,
                                         const std::optional<std::string>& exported_at = std::nullopt) const;
    // Stored hand records with the optional exact filters.
    nlohmann::json all_records(const std::string& variant = "", const std::string& player = "",
                               const std::string& status = "", const std::string& family = "",
                               const std::string& ruleset_id = "") const;
    nlohmann::ordered_json counts() const;
    nlohmann::ordered_json diagnostics() const;
    // Every stored hand in row-id order as a verified archive record object
    // (canonical_json, canonical_sha256, raw_text, raw_sha256), handed to
    // `yield` one at a time on the caller's own snapshot transaction. Each
    // row's lengths are measured in SQL before its texts are read; a row
    // over `max_record_bytes` (an integer from 1 to 16 MiB) or with non-text
    // storage ends the walk. Whatever `yield` throws passes through, and the
    // cursor is closed on every exit.
    using ArchiveYield = std::function<void(const nlohmann::ordered_json& record)>;
    void iter_archive_records(const ArchiveYield& yield, const nlohmann::json& max_record_bytes = 7340032) const;
    // The support summary "quillmark.support" of this snapshot, with the
    // capture summary the caller attached; only the two context controls
    // are accepted.
    nlohmann::ordered_json support_report(const nlohmann::json& params) const;

    // The opponent-group admissions of the last wrapped call that ended
    // normally, in admission order; null before the first one.
    const std::optional<std::vector<opponent_group_consumers::Resolved>>& opponent_publication_guards() const {
        return opponent_publication_guards_;
    }

    // A report method built above this layer, run inside the same wrapper.
    template <class Work>
    auto wrapped(const nlohmann::json& params, Work&& work) const {
        return checked(std::forward<Work>(work), &params);
    }

private:
    // The report wrapper every public report method runs inside: the check
    // before and after; the pinned definitions of `params` resolved first
    // when given; the root-depth snapshot of those definitions and the
    // request's collector of opponent-group admissions (shared with nested
    // wrapped calls) around the work; each admission re-asserted before the
    // guards are kept. A failed call leaves the guards as they were.
    template <class Work>
    auto checked(Work&& work, const nlohmann::json* params = nullptr) const {
        check_();
        const std::vector<nlohmann::json> definitions = params ? pinned_definitions(*params) : std::vector<nlohmann::json>{};
        decltype(work()) result;
        std::vector<opponent_group_consumers::Resolved> guards;
        opponent_group_consumers::decision_depth().snapshot(*db_, *analytics_, definitions, false, [&] {
            opponent_group_consumers::publication([&](std::vector<opponent_group_consumers::Resolved>& collected) {
                result = work();
                for (const auto& resolved : collected) {
                    if (resolved) opponent_group_consumers::prior_lines().assert_current(*db_, *resolved);
                }
                guards = collected;
            });
        });
        opponent_publication_guards_ = std::move(guards);
        check_();
        return result;
    }

    // `result` with dataset, stored epoch and source revision.
    nlohmann::json& alias_context(nlohmann::json& result) const;
    // The one definition a statistic request pins (none for a HUD request
    // without `version`, whose version the admitted manifest gives).
    std::vector<nlohmann::json> pinned_definitions(const nlohmann::json& params) const;

    core::Connection* db_;
    Check check_;
    std::string dataset_;
    std::optional<std::string> source_revision_;
    bool require_hud_manifest_ = false;
    nlohmann::json support_capture_;
    std::string path_;
    std::unique_ptr<analytics::Analytics> analytics_;
    std::unique_ptr<alias_reports::AliasReports> alias_reports_;
    mutable std::optional<std::vector<opponent_group_consumers::Resolved>> opponent_publication_guards_;
};

}  // namespace qm::report_service
