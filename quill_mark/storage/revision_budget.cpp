#include "quill_mark/storage/revision_budget.hpp"

#include <string>

namespace qm::revision_budget {

int64_t rows_after_save(core::Connection& db, const Library& library, std::string_view id) {
    const std::string t(library.table), i(library.id), v(library.version), d(library.deleted);
    // One pass over the primary key: the row count and head of every record,
    // then the head's removal mark.
    auto count = db.prepare("SELECT COALESCE(SUM(g.n),0) FROM (SELECT " + i + " AS id, COUNT(*) AS n, MAX(" + v +
                            ") AS head FROM " + t + " GROUP BY " + i + ") AS g JOIN " + t + " AS h ON h." + i +
                            "=g.id AND h." + v + "=g.head WHERE g.id=?1 OR h." + d + "=0");
    count.bind(1, id);
    count.step();
    return count.column_int64(0) + 1;
}

bool admits(core::Connection& db, const Library& library, std::string_view id, bool removal, int64_t limit) {
    return removal || rows_after_save(db, library, id) <= limit;
}

}  // namespace qm::revision_budget
