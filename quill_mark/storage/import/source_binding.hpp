#pragma once
// What the hand-metadata writers (game context, recorded stakes) share: the
// first line of a retained source, the stored row a write must match, and
// the binding of a hand object to its stored canonical literal.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::source_binding {

// The text up to its first line feed, without a trailing carriage return.
std::string_view first_line(std::string_view raw_text);

// A PokerStars header line cut at the end of its matched prefix.
struct StarsHeader {
    std::string_view hand_id;    // the pattern's group 1
    std::string_view game_part;  // everything after the ":" that ends the match
};

// A derivation computed ahead of its write (on another thread, say): the
// value, or what computing it raised, which get() raises again.
template <class T>
struct Derived {
    std::optional<T> value;
    std::exception_ptr failure;
    const T& get() const {
        if (failure) std::rethrow_exception(failure);
        return *value;
    }
};

template <class T, class Derive>
Derived<T> compute_ahead(Derive&& derive) {
    Derived<T> derived;
    try {
        derived.value = derive();
    } catch (...) {
        derived.failure = std::current_exception();
    }
    return derived;
}

// Matches the PokerStars header pattern at the start of the line.
std::optional<StarsHeader> stars_header(std::string_view line);

struct StoredHand {
    std::string digest;
    std::string raw_text;
    std::string canonical;
};

// Runs `statement` (which selects digest, raw_text and canonical of the hand
// row bound as ?1) for one row id; nullopt when the row does not exist.
std::optional<StoredHand> read_stored_hand(core::Statement& statement, int64_t row_id);

// The hand must be the one the stored literal spells under its digest;
// raises the canonical-identity errors otherwise.
void bind(const nlohmann::json& hand, std::string_view digest, const std::string& literal);


}  // namespace qm::source_binding
