#pragma once
// Reads a file of the shared fixtures folder (QM_SHARED_FIXTURES), or nullopt
// when the folder is not there; callers skip their test then.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qm::testing {

inline std::optional<std::string> read_shared_fixture(const std::string& relative) {
    const std::filesystem::path path = std::filesystem::path(QM_SHARED_FIXTURES) / relative;
    if (!std::filesystem::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace qm::testing
