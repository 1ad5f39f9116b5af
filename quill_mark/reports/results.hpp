#pragma once
// Whole-hand results of the selected accounts broken down by position,
// accounting big blind or recorded stakes, with money kept per currency and unit scale and a
// hand page behind every group. Reads the caller's connection only: no
// lock, no transaction, no write.

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::results {

inline constexpr int64_t MAX_SAFE_INTEGER = 9007199254740991;
inline constexpr int64_t MAX_PAGE = 200;
inline constexpr std::size_t MAX_GROUP_BYTES = 4096;

// Refuses (AnalyticsError) an integer beyond MAX_SAFE_INTEGER and a
// non-finite real anywhere in `value`.
void safe(const nlohmann::json& value);

class ResultsReports {
public:
    // `check` runs between steps and rows; what it raises passes through.
    explicit ResultsReports(core::Connection& db, std::function<void()> check = {});

    // The breakdown of the selection with its money groups.
    nlohmann::json report(const nlohmann::json& params) const;
    // One page of the hands of one group of that breakdown.
    nlohmann::json hands(const nlohmann::json& params) const;
    // The exact recorded-stakes selectors present in the selection, for the
    // `stakes` filter of every report; no recorded-hero default.
    nlohmann::json stakes_inventory(const nlohmann::json& params) const;
    // The profit series of one account group and the hands behind it, on
    // the same connection and check.
    nlohmann::json series(const nlohmann::json& params) const;
    nlohmann::json series_hands(const nlohmann::json& params) const;

private:
    void check() const {
        if (check_) check_();
    }

    core::Connection* db_;
    std::function<void()> check_;
};

}  // namespace qm::results
