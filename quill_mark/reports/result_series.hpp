#pragma once
// The cumulative profit graph of one account group over its whole
// selection, in hand order, each hand classed as showdown, non-showdown or
// unknown from recorded facts only, reduced to at most `points` bucket
// endpoints; and the hands behind any stretch of it, proved to read the same
// selection by a SHA-256 token over the exact rows. Reads only.

#include <functional>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::result_series {

inline constexpr int64_t MAX_POINTS = 500;

class ResultsSeries {
public:
    explicit ResultsSeries(core::Connection& db, std::function<void()> check = {});

    nlohmann::json report(const nlohmann::json& params) const;
    nlohmann::json hands(const nlohmann::json& params) const;

    // A validated copy of a series group selector (object or JSON text).
    static nlohmann::json group(const nlohmann::json& value);

private:
    void check() const {
        if (check_) check_();
    }

    core::Connection* db_;
    std::function<void()> check_;
};

}  // namespace qm::result_series
