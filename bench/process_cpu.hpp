#pragma once
// CPU seconds of the whole process (every thread) or of the calling thread,
// for per-hand CPU figures that a busy machine's wall time would blur, and
// the wall seconds they are set beside.

#include <time.h>

#include <chrono>

namespace bench_cpu {

inline double process_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double wall_seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_cpu

#include <fstream>
#include <map>
#include <string>

namespace bench_io {

// The process's I/O counters (/proc/self/io): `wchar` and `rchar` are bytes
// through write and read calls (SQLite's pages to the log and the file,
// whether or not they reach the disk), `write_bytes` what went to storage.
// Empty where the file cannot be read.
inline std::map<std::string, double> counters() {
    std::map<std::string, double> out;
    std::ifstream file("/proc/self/io");
    std::string name;
    double value = 0;
    while (file >> name >> value) {
        if (!name.empty() && name.back() == ':') name.pop_back();
        out[name] = value;
    }
    return out;
}

// Pages of `page_size` bytes per unit of `key` between two readings (0
// where either reading lacks it).
inline double pages_per(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                        const std::string& key, double units, double page_size = 4096) {
    const auto from = before.find(key);
    const auto to = after.find(key);
    if (units <= 0 || from == before.end() || to == after.end()) return 0;
    return (to->second - from->second) / page_size / units;
}

}  // namespace bench_io
