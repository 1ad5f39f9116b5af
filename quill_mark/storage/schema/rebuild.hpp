#pragma once
// Re-deriving stored hands: the full rebuild (every hand replayed again and
// every derived row written anew), the position-only repair and the
// re-encoding of stored validation texts. Each works inside a transaction
// its caller owns, streams hands by row id and never changes the stored
// sources or their stamps.

#include <string>
#include <string_view>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/startup.hpp"

namespace qm::rebuild {

// The explicit rebuild: the full rebuild inside savepoint "rebuild_facts"
// under the start-up progress scope.
void rebuild(core::Connection& db, std::string_view basis = "rebuild", startup::StartupProgress* startup = nullptr);

// The full rebuild itself, in the caller's savepoint (the migration runs it
// directly with its own basis).
void rebuild_contents(core::Connection& db, std::string_view basis, startup::StartupProgress* startup = nullptr);

// Rewrites position labels of complete hands; true when any fact row changed.
bool repair_positions(core::Connection& db, startup::StartupProgress* startup = nullptr);

// Re-encodes stored validation texts of hands and audit preimages.
void reencode_validation(core::Connection& db, startup::StartupProgress* startup = nullptr);

}  // namespace qm::rebuild
