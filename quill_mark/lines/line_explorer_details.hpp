#pragma once
// Node details: one node of the line explorer tree opened for the selected
// profile alone: every action it took there on one denominator, with the
// holding it had before the decision, the cash that moved from the decision
// on, the paid size and the whole-hand result.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/lines/line_explorer.hpp"

namespace qm::line_explorer_details {

using nlohmann::json;

// The explorer's filters for a request whose selection names one node for
// the selected profile and whose path keeps every cohort; AnalyticsError
// otherwise.
json request(const json& body);
json admission(const json& body);

// The player_line_explorer_details report.
json detail(const line_explorer::Source& source, const json& body);

// One measured quantity: counts, and a compensated (Neumaier) running sum
// so that long runs of mixed magnitudes keep their small values.
class Numeric {
public:
    void not_applicable() { ++not_applicable_; }
    void missing() { ++unknown_; }
    // A finite value of magnitude at most 2^53 - 1, else AnalyticsError.
    void add(double value);
    // {known, unknown, not_applicable, sum, average, minimum, maximum}.
    json packet() const;

private:
    int64_t known_ = 0, unknown_ = 0, not_applicable_ = 0;
    double total_ = 0.0, correction_ = 0.0;
    std::optional<double> minimum_, maximum_;
};

}  // namespace qm::line_explorer_details
