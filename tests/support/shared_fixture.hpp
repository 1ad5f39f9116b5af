#pragma once
// Reads a file of the shared fixtures folder (QM_SHARED_FIXTURES), or nullopt
// when the folder is not there; callers skip their test then.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qm::testing {

// Why a test that reads the shared fixtures skips in a checkout without them.
inline const std::string SHARED_FIXTURES_ABSENT = std::string("needs the shared fixtures, absent from ") +
                                                  QM_SHARED_FIXTURES +
                                                  " (a clone without ../shared beside it skips these tests)";

// Whether the shared real PokerStars draw histories are missing.
inline bool shared_histories_absent() {
    return !std::filesystem::is_directory(std::filesystem::path(QM_SHARED_FIXTURES) / "pokerstars-draw");
}

// The whole file as bytes.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline std::optional<std::string> read_shared_fixture(const std::string& relative) {
    const std::filesystem::path path = std::filesystem::path(QM_SHARED_FIXTURES) / relative;
    if (!std::filesystem::exists(path)) return std::nullopt;
    return read_file(path);
}

}  // namespace qm::testing
