#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/notes/statistical_studies.hpp"
#include "quill_mark/research/research_workbooks.hpp"

namespace {

// The service registers the side tables before its first store opens; so do
// these tests, whichever of them runs first.
const bool sidecars_registered =
    (qm::sidecars::register_sidecars(), qm::research_workbooks::register_storage(),
     qm::statistical_studies::register_storage(), true);

}  // namespace
