#pragma once
// The synthetic example hands behind "/api/demo": a fixed, deterministic set
// of heads-up limit hands, six for each draw game, that replay cleanly and
// let a new user explore every page without histories of their own.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::demo {

inline constexpr const char* DEMO_FILENAME = "Quillmark synthetic examples";
inline constexpr int HANDS_PER_VARIANT = 6;

// The 72 canonical hand records, games in registry order and six hands each
// in index order; every call returns equal lists. Members keep the order in
// which the records are written out.
std::vector<nlohmann::ordered_json> demo_hands();

// The import text of the demo: {"hands": [...]} with ", " and ": " and
// non-ASCII characters as escapes.
std::string demo_import_text();

}  // namespace qm::demo
