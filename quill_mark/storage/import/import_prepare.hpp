#pragma once
// The part of importing one record that depends on nothing stored: the
// record's checks, its replay validation, canonical text and digest, and the
// encoded validation. A bounded pipeline of owned worker threads may compute
// it ahead of the import transaction; the results are exactly those of the
// sequential road, each failure kept for its record.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"

namespace qm::import_prepare {

inline constexpr const char* PROVISIONAL_WARNING =
    "Capture is waiting for the end-of-hand record boundary; results and statistics exclude this hand.";
inline constexpr const char* ARCHIVE_REFUSAL =
    "Portable hand archives are manual unreviewed imports; review stored histories separately";

// How an import item enters the record loop.
enum class Kind {
    unsupported,  // a native record of a game without an adapter
    rejected,     // not a map, or a parse-error record
    hand,         // a hand or a verified archive record
};

struct ItemHead {
    Kind kind = Kind::hand;
    nlohmann::json hand_id;  // as given; null when absent
    std::string rejection;   // the parse error, or the not-a-map message
};

// Classifies an item without changing it.
ItemHead item_head(const parser::ParseItem& item);

struct Context {
    bool provisional = false;
    // Provisional, or with a capture source, capture root or review ticket:
    // archive records are refused.
    bool refuse_archives = false;
    // The input was read as English PokerStars text.
    bool stars_adapter = false;
    bool operator==(const Context&) const = default;
};

struct Prepared {
    nlohmann::json record;                              // the hand as validated and stored
    const hand_archive::ArchiveRecord* archive = nullptr;  // set for a verified archive record
    std::string source_text;
    engine::HandValidation validation;
    facts::GameIdentity identity;
    std::string canonical;
    std::string digest;
    std::string raw_sha256;  // of source_text
    std::string status;
    std::string room;
    std::string hand_id;
    bool stars_source = false;
    nlohmann::json validation_json;    // as stored, read back
    core::SqlValue validation_stored;  // encoded for the hands row
    // Derived from record and source_text, for a record that is not an
    // archive literal.
    game_context::DerivedContext context;
    recorded_stakes::DerivedStakes stakes;
    facts::ProjectedAhead projection;  // of a complete hand
};

// Steps of one hand item that read nothing stored; raises the record's
// error. Moves the hand out of a JSON item.
Prepared prepare_record(parser::ParseItem& item, std::string_view whole_text, const Context& context);

// One hand item prepared before its import transaction, off the store lock,
// for the context it was prepared in.
struct Ahead {
    Context context;
    std::optional<Prepared> value;
    std::exception_ptr failure;
};
// prepare_record on a copy of a JSON hand item, which stays as it is;
// nullopt for any other item (an archive record's value points into it).
std::optional<Ahead> prepare_ahead(const parser::ParseItem& item, std::string_view whole_text,
                                   const Context& context);

// Prepares the hand items of `items` in order, ahead of their use, on up to
// `workers` owned threads (0: on the caller's thread at take()), never more
// than `window` records ahead of the consumer. The items must outlive the
// pipeline and must not be touched by anyone else meanwhile.
class Pipeline {
public:
    // `ahead`, when given, holds records prepared earlier by index: without
    // worker threads, one prepared for this context is taken instead of
    // preparing it again.
    Pipeline(parser::ParseResults& items, const std::vector<ItemHead>& heads, std::string_view whole_text,
             Context context, unsigned workers, std::size_t window,
             std::vector<std::optional<Ahead>>* ahead = nullptr, std::vector<Prepared>* spent_sink = nullptr);
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline();

    // The prepared hand item `index` (each taken once, in increasing order);
    // rethrows its failure.
    Prepared take(std::size_t index);

    // Hands a used record back. With worker threads one of them frees it, so
    // that the consumer, which holds the store lock, never pays for that;
    // without them it goes to `spent_sink` when given, for the caller to
    // free once the lock is released.
    void retire(Prepared&& spent);

private:
    struct Slot {
        std::optional<Prepared> value;
        std::exception_ptr failure;
        bool done = false;
    };
    void work();

    parser::ParseResults& items_;
    const std::vector<ItemHead>& heads_;
    std::string_view whole_text_;
    Context context_;
    std::size_t window_;
    std::vector<std::optional<Ahead>>* ahead_;
    std::vector<Prepared>* spent_sink_;
    std::vector<Slot> slots_;
    std::vector<Prepared> spent_;  // retired, not yet freed
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::size_t next_ = 0;      // next index a worker claims
    std::size_t consumed_ = 0;  // indices below are taken
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Worker threads for an import of `records` hand items: none for small
// imports, else up to `requested` (negative: the hardware's count, at most 8).
unsigned worker_count(std::size_t records, int requested);

}  // namespace qm::import_prepare
