#pragma once
// The per-dataset library of at most six captured profit comparisons. A
// snapshot is a recorded report value, stored exactly as received and
// never recomputed; a ledger keeps the identity hash of every id ever saved,
// so an id can only come back with identical content. Saves are
// compare-and-set on the library version. The tables are installed by the
// migration (storage/schema/report_library_schema).

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::result_comparisons {

inline constexpr int64_t SCHEMA_VERSION = 1;
inline constexpr size_t MAX_SNAPSHOTS = 6;
inline constexpr size_t MAX_BYTES = 3145728;
inline constexpr size_t MAX_HTTP_BYTES = 4194304;

// A stale library version, a changed snapshot id or a foreign capture
// (answered 409).
class ResultComparisonConflict : public core::ConflictError {
public:
    using ConflictError::ConflictError;
};

// Canonical text with every finite integral real written as an integer, so
// 12.0 and 12 share one identity; and its SHA-256.
std::string identity_json(const nlohmann::json& value);
std::string identity_hash(const nlohmann::json& value);

// One snapshot checked in order; returned unchanged.
nlohmann::json validate_snapshot(const nlohmann::json& item);

class ResultComparisons {
public:
    ResultComparisons(core::Connection& db, const std::string& dataset, const std::string& epoch,
                      std::function<void()> check = {});

    nlohmann::json read() const;
    nlohmann::json save(const nlohmann::json& data, bool adopt) const;

private:
    nlohmann::json library_snapshots(int64_t& version) const;
    void check() const {
        if (check_) check_();
    }

    core::Connection* db_;
    std::string dataset_;
    std::string epoch_;
    std::function<void()> check_;
};

}  // namespace qm::result_comparisons
