#pragma once
// The statistics engine bound to one connection. This build holds its
// definition storage: the write-capable engine creates the table of custom
// statistic revisions; a read-only engine only probes it.

#include "quill_mark/core/sqlite.hpp"

namespace qm::analytics {

class Analytics {
public:
    // With `initialize`, creates statistic_definitions when missing;
    // otherwise refuses a database without it with AnalyticsError
    // "Existing statistics schema is required for read-only analytics".
    explicit Analytics(core::Connection& db, bool initialize = true);

    core::Connection& db() const { return *db_; }

private:
    core::Connection* db_;
};

}  // namespace qm::analytics
