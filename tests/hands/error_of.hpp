#pragma once
// The message of the value error a call raises, or "<no error>".

#include <functional>
#include <string>

#include "quill_mark/core/errors.hpp"

namespace qm::testing {

inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const qm::core::ValueError& error) {
        return error.what();
    }
    return "<no error>";
}

}  // namespace qm::testing
