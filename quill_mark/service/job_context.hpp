#pragma once
// The database context that every request about a long-running job (manual
// imports, hand archives) carries: exactly the route's fields plus
// expected_dataset, expected_database_epoch and
// expected_selection_generation, checked in one order with the route
// family's own messages.

#include <cstdint>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::job_context {

struct Context {
    std::string dataset;
    std::string epoch;
    int64_t generation = 0;
};

// The refusals of one route family, in checking order.
struct Messages {
    const char* fields;      // not exactly the context and the route's fields
    const char* database;    // dataset not "user"/"demo" or epoch not 32 lowercase hex
    const char* canonical;   // a query generation that is not canonical decimal text
    const char* generation;  // not an integer from 0 to 9007199254740991
};

// "0", or a digit 1 to 9 followed by digits, at most `max_digits` in all.
bool canonical_decimal(const nlohmann::json& value, size_t max_digits = 16);

// Checks the controls (query text values when `query`, else a JSON body)
// and returns the context; core::ValueError with the family's message.
Context checked(const nlohmann::json& controls, bool query, std::initializer_list<const char*> fields,
                const Messages& messages);

}  // namespace qm::job_context
