#pragma once
// The names by which an unfinished offline recovery is recognised beside a
// database file; opening a database tests them before anything else.

#include <string>

#include "quill_mark/core/platform.hpp"

namespace qm::offline_recovery {

inline constexpr const char* CONTROL_SUFFIX = ".offline-recovery-state.json";
inline constexpr const char* REVIEW_SUFFIX = ".reviewed-recovery.json";

// Whether offline recovery can settle an interrupted restore on `platform`
// (it refuses Windows); a restore is offered only where it can.
bool offline_recovery_available(core::Platform platform);

// True when the path followed by CONTROL_SUFFIX exists or is a symbolic
// link (also a dangling one). Reads no content.
bool recovery_pending(const std::string& path);

// The three file guards of opening a database: an interrupted restore, an
// unfinished offline recovery and a reviewed recovery awaiting
// acknowledgement. A runtime error names what to preserve or finish.
void check_open_guards(const std::string& path);

}  // namespace qm::offline_recovery
