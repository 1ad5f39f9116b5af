#pragma once
// Merkle commitments over the original source decisions of one line: the
// source tree of the line report, and the holding and response trees that
// the line details and responses build in the source tree's order. One
// construction with two domain texts per tree; the last hash of an odd level
// is paired with itself. Nothing is stored: trees are rebuilt per report,
// and the verifiers mirror what the web client checks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::line_commitments {

using json = nlohmann::json;

inline constexpr const char* SOURCE_LEAF_DOMAIN = "quillmark.line-tendencies.v2.source-prefix.leaf.v1";
inline constexpr const char* SOURCE_NODE_DOMAIN = "quillmark.line-tendencies.v2.source-prefix.node.v1";
inline constexpr const char* HOLDING_LEAF_DOMAIN = "quillmark.line-tendencies.details.holding.leaf.v1";
inline constexpr const char* HOLDING_NODE_DOMAIN = "quillmark.line-tendencies.details.holding.node.v1";
inline constexpr const char* RESPONSE_LEAF_DOMAIN = "quillmark.line-tendencies.responses.leaf.v1";
inline constexpr const char* RESPONSE_NODE_DOMAIN = "quillmark.line-tendencies.responses.node.v1";
inline constexpr int64_t MAX_LEAVES = 9007199254740991;
inline constexpr std::size_t MAX_SIBLINGS = 53;

// (hand row id, actor, event index): one member of a tree.
using Identity = std::tuple<int64_t, std::string, int64_t>;

// Leaf hashes; each validates its leaf first (AnalyticsError).
std::string source_leaf_hash(const json& leaf);
std::string holding_leaf_hash(const json& leaf);
std::string response_leaf_hash(const json& leaf);

struct Tree {
    json commitment;                       // {root, leaf_count}
    std::vector<std::vector<std::string>> levels;  // leaf hashes first
    std::map<Identity, std::size_t> index;  // source trees only
};

// The source tree over a line's leaves, in any order: sorted by hand, actor
// (code points), event index and source order (null as -1); a repeated
// identity is refused.
Tree source_tree(const std::vector<json>& leaves);
// The holding and response trees over one leaf per member, given in the
// source tree's order.
Tree holding_tree(const std::vector<json>& leaves);
Tree response_tree(const std::vector<json>& leaves);

// {leaf_index, siblings}, bottom level first.
json proof(const Tree& tree, std::size_t leaf_index);
// The proof of one identity of a source tree (AnalyticsError when absent).
json source_proof(const Tree& tree, const Identity& identity);

// True, or AnalyticsError with the tree's own message.
bool verify_source_proof(const json& leaf, const json& commitment, const json& proof);
bool verify_holding_proof(const json& leaf, const json& commitment, const json& proof);
bool verify_response_proof(const json& leaf, const json& commitment, const json& proof);

}  // namespace qm::line_commitments
