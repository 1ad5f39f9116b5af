#pragma once
// The number one SELECT COUNT(...) statement answers (-1 when it answers no
// row), on a connection or on anything that holds one as `db` (a Store).

#include <cstdint>
#include <string>

#include "quill_mark/core/sqlite.hpp"

namespace qm::testing {

inline int64_t row_count(core::Connection& db, const std::string& sql) { return db.query_int64(sql).value_or(-1); }

template <class Holder>
    requires requires(Holder& holder) { *holder.db; }
int64_t row_count(Holder& holder, const std::string& sql) {
    return row_count(*holder.db, sql);
}

}  // namespace qm::testing
