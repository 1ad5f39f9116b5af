/*
 * Builds and checks Merkle trees whose leaves are JSON objects describing recorded decisions. A
 * leaf is validated, hashed together with a domain text, and the hashes are folded in pairs, level
 * by level, until a single root remains. The source tree sorts its leaves and remembers where each
 * identity landed, so a proof can be asked for by identity; the other two trees keep the caller's
 * order and leave that index empty. A proof carries one sibling hash per level, and the shared
 * verifier replays the folding from leaf to root with the same node hash and throws at the first
 * disagreement.
 */
#include "quill_mark/lines/line_commitments.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::line_commitments {

using core::AnalyticsError;

namespace {

bool hex64(const json& value) { return line_tendencies::hex64(value); }

// The string test comes first because get_ref would throw on another JSON type; a number or null
// therefore yields false instead of an exception.
template <std::size_t N>
bool one_of(const json& value, const std::array<std::string_view, N>& names) {
    return value.is_string() &&
           std::find(names.begin(), names.end(), value.get_ref<const std::string&>()) != names.end();
}

constexpr std::array<std::string_view, 6> SOURCE_CLASSES = {"fold", "call", "raise", "bluff_candidate",
                                                            "value_candidate", "unknown"};
constexpr std::array<std::string_view, 4> ROOT_ACTIONS = {"fold", "call", "raise", "bet"};
constexpr std::array<std::string_view, 3> BASES = {"known_at_action", "later_reveal_unchanged", "unknown"};
constexpr std::array<std::string_view, 4> RESPONSE_STATES = {"known", "calculating", "unavailable",
                                                             "not_applicable"};
constexpr std::array<std::string_view, 3> OUTCOMES = {"all_opponents_folded", "called_without_raise",
                                                      "faced_raise"};

// The limit counts decoded code points, not bytes: 160 two-byte letters pass although they fill
// 320 bytes, while 161 plain letters fail. Invalid UTF-8, an empty name and control characters
// below 32, such as a tab, are refused too.
bool actor_text(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    const auto decoded = core::decode_utf8(text);
    if (!decoded || decoded->empty() || decoded->size() > 160) return false;
    return std::none_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 32; });
}

// The key check stands first because the lines after it index a const JSON object, where
// operator[] must not be given an absent key. The function returns nothing and reports a bad leaf
// by throwing, so a caller may hash the leaf on the next line.
void check_source_leaf(const json& leaf) {
    line_tendencies::complete(leaf,
                              {"line_id", "hand_id", "source_digest", "actor", "event_index", "source_order", "round",
                               "classification", "full_prefix_hash"},
                              "original line source commitment leaf");
    if (!hex64(leaf["line_id"]) || !hex64(leaf["source_digest"]) || !hex64(leaf["full_prefix_hash"])) {
        throw AnalyticsError("Invalid original source commitment hash");
    }
    line_tendencies::whole(leaf["hand_id"], 1, MAX_LEAVES, "original source row");
    line_tendencies::whole(leaf["event_index"], 0, 4096, "original source event");
    line_tendencies::whole(leaf["round"], 0, 3, "original source round");
    // Null means that no source order was recorded and differs from 0: the null goes into the leaf
    // hash as it is, and source_tree sorts it as -1.
    if (!leaf["source_order"].is_null()) line_tendencies::whole(leaf["source_order"], 0, MAX_LEAVES, "original source order");
    if (!actor_text(leaf["actor"]) || !one_of(leaf["classification"], SOURCE_CLASSES)) {
        throw AnalyticsError("Invalid original line source commitment identity");
    }
}

void check_holding_leaf(const json& leaf) {
    line_tendencies::complete(leaf, {"parent_leaf_hash", "action", "bucket", "basis", "witness_hash"},
                              "holding source leaf");
    // Comparing with the literal is false for a value that is not a string, so hex64 then decides
    // whether the bucket is acceptable.
    const bool bucket = leaf["bucket"] == "unknown" || hex64(leaf["bucket"]);
    if (!hex64(leaf["parent_leaf_hash"]) || !one_of(leaf["action"], ROOT_ACTIONS) || !bucket ||
        !one_of(leaf["basis"], BASES) || !hex64(leaf["witness_hash"])) {
        throw AnalyticsError("Invalid holding source commitment");
    }
}

void check_response_leaf(const json& leaf) {
    line_tendencies::complete(leaf, {"parent_leaf_hash", "root_action", "state", "outcome", "reason", "witness_hash"},
                              "response source leaf");
    bool valid = hex64(leaf["parent_leaf_hash"]) && one_of(leaf["root_action"], ROOT_ACTIONS) &&
                 one_of(leaf["state"], RESPONSE_STATES) && hex64(leaf["witness_hash"]);
    // Outcome and reason exclude each other. A known response needs one of the listed outcomes and
    // a null reason; the other states need a null outcome and a nonempty reason. For example,
    // "calculating" together with "faced_raise" is refused.
    if (valid && leaf["state"] == "known") {
        valid = one_of(leaf["outcome"], OUTCOMES) && leaf["reason"].is_null();
    } else if (valid) {
        valid = leaf["outcome"].is_null() && leaf["reason"].is_string() &&
                !leaf["reason"].get_ref<const std::string&>().empty();
    }
    if (!valid) throw AnalyticsError("Invalid response source commitment");
    // This runs after the shape test, so root_action is one of the four names here. A fold or call
    // must be "not_applicable", whereas a bet or raise may carry any of the four states.
    const bool wager = leaf["root_action"] == "bet" || leaf["root_action"] == "raise";
    if (!wager && leaf["state"] != "not_applicable") {
        throw AnalyticsError("Only a recorded wager can have a wager response");
    }
}

// The domain is part of the hashed object, so equal leaf content gives different hashes in
// different trees, and a leaf hash is built from other input than a node hash. Changing a domain
// text changes every root made with it.
std::string leaf_hash(const char* domain, const json& leaf) {
    return hud_manifest::canonical_hash(json{{"domain", domain}, {"leaf", leaf}});
}

// Left and right are separate keys, so swapping the children changes the hash. That is why verify
// has to derive from the index on which side the running hash belongs.
std::string node_hash(const char* domain, const std::string& left, const std::string& right) {
    return hud_manifest::canonical_hash(json{{"domain", domain}, {"left", left}, {"right", right}});
}

// Expects at least one hash, since the root is read with front(); both callers refuse an empty
// list beforehand. Five leaves give levels of 5, 3, 2 and 1 hashes. A single leaf skips the loop,
// and its own hash is the root.
void build_levels(Tree& tree, std::vector<std::string> hashes, const char* node_domain) {
    // The count is taken before the next statement moves the hashes away.
    tree.commitment = {{"leaf_count", hashes.size()}};
    tree.levels.push_back(std::move(hashes));
    while (tree.levels.back().size() > 1) {
        // This reference points into tree.levels and ends its use before the push_back below,
        // which may reallocate the vector.
        const auto& level = tree.levels.back();
        std::vector<std::string> next;
        next.reserve((level.size() + 1) / 2);
        for (std::size_t i = 0; i < level.size(); i += 2) {
            const std::string& right = i + 1 < level.size() ? level[i + 1] : level[i];
            next.push_back(node_hash(node_domain, level[i], right));
        }
        tree.levels.push_back(std::move(next));
    }
    tree.commitment["root"] = tree.levels.back().front();
}

// The hash function validates as it hashes, so a bad leaf throws before a tree exists. The
// caller's order becomes the leaf order, and repeated leaves are accepted here, unlike in
// source_tree.
Tree member_tree(const std::vector<json>& leaves, std::string (*hash)(const json&), const char* node_domain) {
    if (leaves.empty()) throw AnalyticsError("A selected line requires original source members");
    std::vector<std::string> hashes;
    hashes.reserve(leaves.size());
    for (const json& leaf : leaves) hashes.push_back(hash(leaf));
    Tree tree;
    build_levels(tree, std::move(hashes), node_domain);
    return tree;
}

// One text per way a verification can fail, so the three trees share verify and keep their own
// wording. The commitment, proof, count and index texts are handed to the shape and range checks;
// the other five are thrown as they stand.
struct Messages {
    const char* commitment;
    const char* proof;
    const char* root;
    const char* count;
    const char* index;
    const char* siblings;
    const char* missing;
    const char* odd;
    const char* mismatch;
};

// The three sets are filled by position, so a field added to Messages needs its text at the same
// place in each of them.
constexpr Messages SOURCE = {"captured source commitment",
                             "original source inclusion proof",
                             "Invalid captured source root",
                             "captured source leaf count",
                             "source leaf index",
                             "Invalid source sibling proof",
                             "Missing original source proof level",
                             "Invalid duplicated odd source leaf",
                             "Original source proof does not match the captured summary"};
constexpr Messages HOLDING = {"captured holding commitment",
                              "holding source proof",
                              "Invalid holding source root",
                              "holding source count",
                              "holding source index",
                              "Invalid holding source proof path",
                              "Incomplete holding source proof",
                              "Invalid odd holding source proof",
                              "Holding source proof differs from captured details"};
constexpr Messages RESPONSE = {"captured response commitment",
                               "response source proof",
                               "Invalid response source root",
                               "response source count",
                               "response source index",
                               "Invalid response source proof path",
                               "Incomplete response source proof",
                               "Invalid odd response source proof",
                               "Response source proof differs from the captured summary"};

// Follows index and width up the tree. With 5 leaves and index 4, the widths are 5, 3 and 2 and
// the indexes 4, 2 and 1: the first two siblings must repeat the running hash, the third is hashed
// on its left, and width 1 ends the walk after three siblings. leaf_first decides whether a bad
// leaf or a bad commitment is reported when both are wrong.
bool verify(const json& leaf, const json& commitment, const json& proof, const Messages& text,
            std::string (*hash)(const json&), const char* node_domain, bool leaf_first) {
    std::string current;
    if (leaf_first) current = hash(leaf);
    line_tendencies::complete(commitment, {"root", "leaf_count"}, text.commitment);
    line_tendencies::complete(proof, {"leaf_index", "siblings"}, text.proof);
    if (!hex64(commitment["root"])) throw AnalyticsError(text.root);
    // A count of at least 1 keeps the index range on the next line nonempty, and an index below
    // the count stays below the width at every level.
    const int64_t count = line_tendencies::whole(commitment["leaf_count"], 1, MAX_LEAVES, text.count);
    int64_t index = line_tendencies::whole(proof["leaf_index"], 0, count - 1, text.index);
    const json& siblings = proof["siblings"];
    // The entries are checked before the loop reads them as strings. MAX_SIBLINGS is enough for
    // the largest count: 2^53 - 1 leaves need 53 rounded-up halvings to reach a width of 1.
    if (!siblings.is_array() || siblings.size() > MAX_SIBLINGS ||
        !std::all_of(siblings.begin(), siblings.end(), [](const json& s) { return hex64(s); })) {
        throw AnalyticsError(text.siblings);
    }
    if (!leaf_first) current = hash(leaf);
    int64_t width = count;
    std::size_t level = 0;
    while (width > 1) {
        if (level >= siblings.size()) throw AnalyticsError(text.missing);
        const std::string& sibling = siblings[level].get_ref<const std::string&>();
        if (index % 2 == 1) {
            current = node_hash(node_domain, sibling, current);
        } else {
            // An even index at the end of a level means that the level has an odd width and the
            // node has no neighbour, so the proof has to repeat the node's own hash.
            if (index == width - 1 && sibling != current) throw AnalyticsError(text.odd);
            current = node_hash(node_domain, current, sibling);
        }
        width = (width + 1) / 2;
        index /= 2;
        ++level;
    }
    // Leftover siblings are refused as well as a wrong root, so a proof has exactly the length
    // that the leaf count calls for.
    if (level != siblings.size() || current != commitment["root"].get_ref<const std::string&>()) {
        throw AnalyticsError(text.mismatch);
    }
    return true;
}

}  // namespace

std::string source_leaf_hash(const json& leaf) {
    check_source_leaf(leaf);
    return leaf_hash(SOURCE_LEAF_DOMAIN, leaf);
}

std::string holding_leaf_hash(const json& leaf) {
    check_holding_leaf(leaf);
    return leaf_hash(HOLDING_LEAF_DOMAIN, leaf);
}

std::string response_leaf_hash(const json& leaf) {
    check_response_leaf(leaf);
    return leaf_hash(RESPONSE_LEAF_DOMAIN, leaf);
}

Tree source_tree(const std::vector<json>& leaves) {
    if (leaves.empty() || leaves.size() > static_cast<uint64_t>(MAX_LEAVES)) {
        throw AnalyticsError("Choose a nonempty bounded original source population");
    }
    // Sort keys read once per leaf, so the comparator does no JSON lookups. The actor and leaf
    // pointers refer into the caller's vector, which has to stay unchanged while this function
    // runs.
    struct Keyed {
        int64_t hand;
        const std::string* actor;
        int64_t event;
        int64_t order;
        const json* leaf;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(leaves.size());
    for (const json& leaf : leaves) {
        // Validation precedes the typed reads below, which would otherwise throw a JSON library
        // error on a wrong type.
        check_source_leaf(leaf);
        keyed.push_back({leaf["hand_id"].get<int64_t>(), &leaf["actor"].get_ref<const std::string&>(),
                         leaf["event_index"].get<int64_t>(),
                         leaf["source_order"].is_null() ? -1 : leaf["source_order"].get<int64_t>(), &leaf});
    }
    // String comparison is bytewise, which for valid UTF-8 gives the same order as comparing code
    // points; actor_text has already refused invalid text.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.hand != b.hand) return a.hand < b.hand;
        if (const int c = a.actor->compare(*b.actor); c != 0) return c < 0;
        if (a.event != b.event) return a.event < b.event;
        // Leaves that differ only here share an identity, so the emplace below refuses them
        // whichever comes first.
        return a.order < b.order;
    });
    Tree tree;
    std::vector<std::string> hashes;
    hashes.reserve(keyed.size());
    for (const Keyed& k : keyed) {
        // The size before the push is the position this leaf's hash is about to take in the bottom
        // level, which is the leaf index that proof expects.
        const bool fresh = tree.index.emplace(Identity{k.hand, *k.actor, k.event}, hashes.size()).second;
        if (!fresh) throw AnalyticsError("Duplicate original line source commitment identity");
        hashes.push_back(leaf_hash(SOURCE_LEAF_DOMAIN, *k.leaf));
    }
    build_levels(tree, std::move(hashes), SOURCE_NODE_DOMAIN);
    return tree;
}

Tree holding_tree(const std::vector<json>& leaves) {
    return member_tree(leaves, holding_leaf_hash, HOLDING_NODE_DOMAIN);
}

Tree response_tree(const std::vector<json>& leaves) {
    return member_tree(leaves, response_leaf_hash, RESPONSE_NODE_DOMAIN);
}

// leaf_index must lie below the leaf count. The top level is skipped because the root has no
// sibling, so a one-leaf tree gives an empty list. With 5 leaves and index 4, positions 5 and 3 do
// not exist on the first two levels and the node's own hash is used; on the third level, index 1
// takes the hash at position 0.
json proof(const Tree& tree, std::size_t leaf_index) {
    json siblings = json::array();
    std::size_t index = leaf_index;
    for (std::size_t level = 0; level + 1 < tree.levels.size(); ++level) {
        const auto& hashes = tree.levels[level];
        const std::size_t sibling = index % 2 == 1 ? index - 1 : index + 1;
        siblings.push_back(sibling < hashes.size() ? hashes[sibling] : hashes[index]);
        index /= 2;
    }
    return {{"leaf_index", leaf_index}, {"siblings", std::move(siblings)}};
}

json source_proof(const Tree& tree, const Identity& identity) {
    const auto found = tree.index.find(identity);
    if (found == tree.index.end()) throw AnalyticsError("The source decision is not a member of its line");
    return proof(tree, found->second);
}

// The source verifier hashes the leaf first, so a bad leaf is reported ahead of a bad commitment;
// the other two verifiers check commitment and proof first.
bool verify_source_proof(const json& leaf, const json& commitment, const json& proof) {
    return verify(leaf, commitment, proof, SOURCE, source_leaf_hash, SOURCE_NODE_DOMAIN, true);
}

bool verify_holding_proof(const json& leaf, const json& commitment, const json& proof) {
    return verify(leaf, commitment, proof, HOLDING, holding_leaf_hash, HOLDING_NODE_DOMAIN, false);
}

bool verify_response_proof(const json& leaf, const json& commitment, const json& proof) {
    return verify(leaf, commitment, proof, RESPONSE, response_leaf_hash, RESPONSE_NODE_DOMAIN, false);
}

}  // namespace qm::line_commitments
