#include "quill_mark/storage/import/import_capture.hpp"

namespace qm::import_capture {

void protect_external(core::Connection&, int64_t) {}

}  // namespace qm::import_capture
