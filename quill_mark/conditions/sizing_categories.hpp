#pragma once
// The user's library of named pot-percentage ranges. Every change appends
// an immutable revision; a statistic never refers to a category but copies
// the predicate terms of one exact revision, so later edits never change a
// saved statistic.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/sizing_storage.hpp"

namespace qm::sizing_categories {

inline constexpr int64_t SCHEMA_VERSION = 1;
inline constexpr std::string_view META_KEY = sizing_storage::META_KEY;
inline constexpr int64_t MAX_VERSION = 9007199254740991;
inline constexpr int64_t MAX_BPS = 1000000000;
inline constexpr int64_t MAX_ACTIVE = 200;
inline constexpr int64_t MAX_REVISIONS = 10000;
inline constexpr std::string_view UNIT = "percent_of_preaction_pot";
inline constexpr std::string_view FIELDS[] = {"bet_pot_percent", "call_pot_percent"};

// A stale, limited or unverifiable write or read (409). `current` is the
// category's head revision, or null.
class SizingCategoryConflict : public core::ConflictError {
public:
    SizingCategoryConflict(const std::string& message, nlohmann::json current = nullptr)
        : core::ConflictError(message), current_(std::move(current)) {}
    const nlohmann::json& current() const { return current_; }
    // The HTTP body {"error", "current"}.
    nlohmann::ordered_json body() const { return {{"error", what()}, {"current", current_}}; }

private:
    nlohmann::json current_;
};

using sizing_storage::install_schema;
using sizing_storage::schema_ready;

// The SHA-256 of a served revision's canonical JSON without `record_hash`.
std::string record_hash(const nlohmann::json& value);

// The statistic predicate terms of one revision: {"all": [gte, and lt when
// there is an upper bound]}, in percent.
nlohmann::json predicate(const nlohmann::json& category);

class SizingCategories {
public:
    using Check = std::function<void()>;

    // Verifies readiness; `check` (the store's availability) runs first.
    SizingCategories(core::Connection& db, const std::string& dataset = "user", Check check = {});

    // GET "/api/sizing-categories" and "/api/sizing-categories/revision";
    // `params` without the database context the store has checked.
    nlohmann::json dispatch_read(std::string_view path, const nlohmann::json& params);
    // POST "/api/sizing-categories", "/delete" and "/expand"; the body
    // without the context members.
    nlohmann::json dispatch_write(std::string_view path, const nlohmann::json& data);

private:
    void ready();
    nlohmann::json envelope(nlohmann::json members) const;
    nlohmann::json list(const nlohmann::json& params);
    nlohmann::json revision(const nlohmann::json& params);
    nlohmann::json expand(const nlohmann::json& data);
    nlohmann::json write(const nlohmann::json& data, bool removal);

    core::Connection* db_;
    std::string dataset_;
    Check check_;
    std::string epoch_;
};

}  // namespace qm::sizing_categories
