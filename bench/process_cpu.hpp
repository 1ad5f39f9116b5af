#pragma once
// CPU seconds of the whole process (every thread), for per-hand CPU figures
// that a busy machine's wall time would blur.

#include <time.h>

namespace bench_cpu {

inline double process_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace bench_cpu
