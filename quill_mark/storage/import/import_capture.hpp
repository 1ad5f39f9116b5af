#pragma once
// The import's call site of the folder-capture work: once an independent
// import accepts a hand that an open captured record still publishes, that
// record loses its publication authority. The capture work fills this in
// with its open-record storage; until that storage exists there is no open
// record to protect.

#include <cstdint>

#include "quill_mark/core/sqlite.hpp"

namespace qm::import_capture {

void protect_external(core::Connection& db, int64_t job_id);

}  // namespace qm::import_capture
