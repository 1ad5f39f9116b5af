#pragma once
// Polls `condition` until it holds or `limit` has passed; true when it held.
// For waiting on another thread's progress without assuming its timing.

#include <chrono>
#include <thread>

namespace qm::testing {

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qm::testing
