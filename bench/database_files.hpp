#pragma once
// Removes a benchmark's store with the files SQLite and the admission locks
// leave beside it, so that the next round starts from nothing.

#include <filesystem>
#include <string>

namespace bench_files {

inline void remove_database(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", ".admission.lock", ".admission-transition.lock"}) {
        std::filesystem::remove(path + suffix);
    }
}

}  // namespace bench_files
