#pragma once
// The message of whatever `body` raises, or "(no error)".

#include <exception>
#include <string>

namespace qm::testing {

template <typename F>
std::string error_text(F&& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace qm::testing
