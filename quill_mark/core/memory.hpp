#pragma once
// Giving freed memory back to the operating system.

namespace qm::core {

// Returns the calling thread's cached and the process's free memory to the
// system: tcmalloc's release when the program allocates through it, the C
// library's trim otherwise. After a large request this brings resident
// memory back near its idle figure instead of keeping the peak.
void release_free_memory();

}  // namespace qm::core
