#include "quill_mark/core/memory.hpp"

#include <malloc.h>

#include <gperftools/malloc_extension_c.h>

// Weak: the library is also linked without tcmalloc (sanitizer builds), and
// then these stay null.
#pragma weak MallocExtension_MarkThreadIdle
#pragma weak MallocExtension_ReleaseFreeMemory

namespace qm::core {

void release_free_memory() {
    if (MallocExtension_ReleaseFreeMemory != nullptr) {
        if (MallocExtension_MarkThreadIdle != nullptr) MallocExtension_MarkThreadIdle();
        MallocExtension_ReleaseFreeMemory();
        return;
    }
    ::malloc_trim(0);
}

}  // namespace qm::core
