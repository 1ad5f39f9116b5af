/*
 * Does the costly work on parsed records, such as validation, canonical text, digests and derived
 * facts, before they are applied, and takes no database connection for it. item_head() sorts items
 * without changing them, and prepare_record() then consumes one and returns a Prepared. Pipeline
 * runs prepare_record() on helper threads a limited window ahead of the applying thread, which
 * calls take() in item order and gives used records back through retire(). Without helpers the
 * same calls do the work in place. Failures are kept and rethrown from take(), so they surface at
 * their own record.
 */
#include "quill_mark/storage/import/import_prepare.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/reconstruction_limits.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"

namespace qm::import_prepare {

namespace {

using nlohmann::json;

constexpr const char* NOT_AN_OBJECT = "Hand must be an object";
constexpr std::size_t RETIRE_BATCH = 8;

// A room or hand id as text; empty when absent or null.
std::string identity_text(const json& hand, const char* key) {
    // Numbers and strings meet in one spelling, so an id of 42 equals "42"; other types fall back
    // to their canonical JSON.
    const auto found = hand.find(key);
    if (found == hand.end() || found->is_null()) return {};
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number_integer()) return found->dump();
    return core::canonical_json(*found);
}

// Whether filling missing phases would leave the hand unchanged.
bool all_phases_present(const json& hand) {
    const auto events = hand.find("events");
    // Without a list of events there is nothing to fill, which counts as unchanged.
    if (events == hand.end() || !events->is_array()) return true;
    for (const auto& event : *events) {
        if (event.is_object() && !event.contains("phase")) return false;
    }
    return true;
}

// A spent record's JSON trees, freed bottom-up (cheaper than their
// destructors).
void free_trees(Prepared& spent) {
    core::release_json(spent.record);
    core::release_json(spent.validation_json);
}

}  // namespace

// Only reads the item, so heads have to be taken before prepare_record() moves the JSON out of it.
ItemHead item_head(const parser::ParseItem& item) {
    ItemHead head;
    if (const auto* unsupported = std::get_if<club_native_adapter::UnsupportedRecord>(&item)) {
        head.kind = Kind::unsupported;
        head.hand_id = unsupported->hand_id();
        return head;
    }
    if (const auto* archive = std::get_if<hand_archive::ArchiveRecord>(&item)) {
        head.hand_id = archive->hand().value("hand_id", json());
        return head;
    }
    const json& value = std::get<json>(item);
    if (!value.is_object()) {
        head.kind = Kind::rejected;
        head.rejection = NOT_AN_OBJECT;
        return head;
    }
    // Set before the parse error is looked at, so a rejected record can still be named by its hand
    // id.
    head.hand_id = value.value("hand_id", json());
    if (parser::is_parse_error(value)) {
        head.kind = Kind::rejected;
        head.rejection = value["parse_error"].get<std::string>();
    }
    return head;
}

// Uses the item up: a JSON record is moved out, so it can be prepared once only. For an archive
// the result keeps a pointer into the item, which must then outlive it. The item must be one of
// these two kinds; an unsupported record makes std::get throw.
Prepared prepare_record(parser::ParseItem& item, std::string_view whole_text, const Context& context) {
    Prepared out;
    bool has_raw_text = false;
    out.archive = std::get_if<hand_archive::ArchiveRecord>(&item);
    if (out.archive != nullptr) {
        if (context.refuse_archives) throw core::ValueError(ARCHIVE_REFUSAL);
        out.record = out.archive->hand();
        out.source_text = out.archive->raw_text();
    } else {
        out.record = std::move(std::get<json>(item));
        const auto raw = out.record.find("_raw_text");
        has_raw_text = raw != out.record.end() && raw->is_string();
        if (has_raw_text) {
            out.source_text = raw->get<std::string>();
        } else {
            // Without its own raw text a record is taken to come from the whole input.
            out.source_text = std::string(whole_text);
        }
    }
    // Runs ahead of validation, so a record refused by the limits costs no reconstruction.
    if (auto refusal = reconstruction_limits::preflight_error(out.record)) throw core::ValueError(*refusal);
    // A PokerStars hand still exactly as the parser made it from its own
    // text is validated against itself instead of parsing that text again.
    const bool parsed_stars = context.stars_adapter && !context.provisional && out.archive == nullptr &&
                              has_raw_text && all_phases_present(out.record);
    // Both edits must follow the choice of parsed_stars: once the phases are filled in,
    // all_phases_present() could no longer tell that the record differs from what the parser made.
    if (context.provisional) out.record["complete"] = false;
    if (out.archive == nullptr) parser::fill_missing_phases(out.record);

    auto checked = parsed_stars ? history_knowledge::validate_parsed_source_hand(out.record, out.source_text,
                                                                                 out.record)
                                : history_knowledge::validate_source_hand(out.record, std::string_view(out.source_text));
    out.validation = std::move(checked.validation);
    // The JSON copy is taken before the provisional warning exists, so the warning is added to
    // both the copy and the validation to keep them in step.
    nlohmann::ordered_json stored = engine::to_json(out.validation);
    if (context.provisional) {
        out.validation.warnings.emplace_back(PROVISIONAL_WARNING);
        stored["warnings"].push_back(PROVISIONAL_WARNING);
    }
    out.identity = facts::game_identity(out.record);
    // An archive brings its canonical text and hash along, and that hash becomes the digest. For
    // other records the digest is computed from the canonical text made here.
    if (out.archive != nullptr) {
        out.canonical = canonical_identity::bind_canonical(out.record, out.archive->canonical_sha256(),
                                                           out.archive->canonical_json());
        out.digest = out.archive->canonical_sha256();
    } else {
        out.canonical = canonical_identity::stable_canonical(out.record);
        out.digest = core::sha256_hex(out.canonical);
    }
    out.status = std::string(engine::hand_status(out.validation));
    out.room = identity_text(out.record, "room");
    out.hand_id = identity_text(out.record, "hand_id");
    // An empty string counts as missing, the same as null.
    if (out.room.empty() || out.hand_id.empty()) throw core::ValueError("Hand requires room and hand_id");
    out.stars_source = out.archive == nullptr && context.stars_adapter && out.room == "PokerStars";

    // The replay writer spells exactly dumps_text(stored) of a draw hand, the
    // provisional warning included. A hybrid replay's text is its own
    // result's, which never holds the provisional warning.
    out.validation_stored = validation_storage::encode_text(validation_storage::dumps_replay_text(out.validation));
    out.validation_json = json(stored);
    out.raw_sha256 = core::sha256_hex(out.source_text);
    if (out.archive == nullptr) {
        out.context = game_context::derive_ahead(out.record, out.source_text);
        out.stakes = recorded_stakes::derive_ahead(out.record, out.source_text);
        // Facts are projected for complete hands only; a pending one leaves the projection empty.
        if (out.status == "complete") {
            out.projection = facts::project_ahead(out.record);
            if (out.projection.projection) {
                // A failure in the sidecars is stored with the record instead of being thrown, so
                // the rest of the prepared work is kept.
                try {
                    out.projection.sidecars = facts::prepare_sidecars(out.record, *out.projection.projection,
                                                                      out.validation_json, out.digest, out.canonical);
                } catch (...) {
                    out.projection.sidecar_failure = std::current_exception();
                }
            }
        }
    }
    return out;
}

// Zero means the work is done in place. With 100 records at most 100 / 16 = 6 helpers start: a
// negative request on 4 hardware threads gives 4, on 16 it is first capped at 8 and then cut to 6.
// A positive request is not held to 8, only to the number of records.
unsigned worker_count(std::size_t records, int requested) {
    constexpr std::size_t PER_WORKER = 16;  // below this a thread costs more than it saves
    if (records < 2 * PER_WORKER || requested == 0) return 0;
    unsigned wanted = static_cast<unsigned>(requested);
    if (requested < 0) wanted = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<unsigned>(std::min<std::size_t>(wanted, records / PER_WORKER));
}

std::optional<Ahead> prepare_ahead(const parser::ParseItem& item, std::string_view whole_text,
                                   const Context& context) {
    const auto* hand = std::get_if<json>(&item);
    if (hand == nullptr || item_head(item).kind != Kind::hand) return std::nullopt;
    Ahead out;
    // Stored so that take() can tell whether this early result was made under the conditions that
    // finally apply.
    out.context = context;
    // Works on a copy, because the original must stay whole in case the early result is thrown
    // away and the record prepared again.
    parser::ParseItem copy = *hand;
    try {
        out.value.emplace(prepare_record(copy, whole_text, context));
    } catch (...) {
        out.failure = std::current_exception();
    }
    return out;
}

Pipeline::Pipeline(parser::ParseResults& items, const std::vector<ItemHead>& heads, std::string_view whole_text,
                   Context context, unsigned workers, std::size_t window, std::vector<std::optional<Ahead>>* ahead,
                   std::vector<Prepared>* spent_sink)
    : items_(items),
      heads_(heads),
      whole_text_(whole_text),
      context_(context),
      window_(std::max<std::size_t>(1, window)),
      ahead_(ahead),
      spent_sink_(spent_sink),
      slots_(items.size()) {
    // Helpers use the items, the heads and the text until they are joined, so these must outlive
    // the pipeline. The heads need an entry for each item, since work() looks them up by item
    // index.
    threads_.reserve(workers);
    // A constructor that throws gets no destructor call, and destroying a running std::thread ends
    // the program. Threads already started are therefore stopped and joined here.
    try {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        space_.notify_all();
        for (auto& thread : threads_) thread.join();
        throw;
    }
}

Pipeline::~Pipeline() {
    {
        std::lock_guard guard(mutex_);
        // Helpers finish the record in hand and free the spent pile, but start no further records.
        stopping_ = true;
    }
    space_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void Pipeline::work() {
    // The applying thread is the critical path; helpers yield to it.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    for (;;) {
        std::vector<Prepared> garbage;
        std::optional<std::size_t> index;
        {
            std::unique_lock guard(mutex_);
            for (;;) {
                // Freeing comes before the stop test, so the pile is emptied even during shutdown,
                // and before new work, which keeps memory down.
                if (!spent_.empty()) {
                    garbage.swap(spent_);
                    break;
                }
                if (stopping_) return;
                while (next_ < slots_.size() && heads_[next_].kind != Kind::hand) ++next_;
                // The window bounds how many finished records can wait: with 3 consumed and a
                // window of 4, index 6 may still start and index 7 has to wait.
                if (next_ < slots_.size() && next_ < consumed_ + window_) {
                    index = next_++;
                    break;
                }
                space_.wait(guard);
            }
        }
        // Freed after the lock is released, so that long destructions do not hold up the applying
        // thread.
        for (auto& spent : garbage) free_trees(spent);
        garbage.clear();
        if (!index) continue;
        Slot result;
        try {
            // Runs without the lock. Each index is handed out once under it, so no two helpers
            // touch the same item.
            result.value.emplace(prepare_record(items_[*index], whole_text_, context_));
        } catch (...) {
            result.failure = std::current_exception();
        }
        {
            // Value, failure and done change together under the lock, so take() cannot see a
            // half-filled slot.
            std::lock_guard guard(mutex_);
            slots_[*index].value = std::move(result.value);
            slots_[*index].failure = result.failure;
            slots_[*index].done = true;
        }
        ready_.notify_all();
    }
}

void Pipeline::retire(Prepared&& spent) {
    if (threads_.empty()) {
        // With no helpers to do it, the trees go to the caller's sink for later or are freed at
        // once.
        if (spent_sink_ != nullptr) {
            spent_sink_->push_back(std::move(spent));
        } else {
            free_trees(spent);
        }
        return;
    }
    bool wake = false;
    {
        std::lock_guard guard(mutex_);
        spent_.push_back(std::move(spent));
        // Waking a sleeping helper for every record would cost more than it
        // saves; busy helpers pick the pile up between records anyway.
        wake = spent_.size() >= RETIRE_BATCH;
    }
    if (wake) space_.notify_one();
}

// Call it with rising indexes, once for each item whose head is a hand. With helpers running,
// another index would wait without end: items of other kinds are skipped by work(), and a slot is
// emptied when taken.
Prepared Pipeline::take(std::size_t index) {
    if (threads_.empty()) {
        consumed_ = index + 1;
        if (ahead_ != nullptr && index < ahead_->size()) {
            std::optional<Ahead> early = std::move((*ahead_)[index]);
            (*ahead_)[index].reset();
            // An early result made under another context is dropped and the untouched item is
            // prepared again.
            if (early && early->context == context_) {
                if (early->failure) std::rethrow_exception(early->failure);
                return std::move(*early->value);
            }
        }
        return prepare_record(items_[index], whole_text_, context_);
    }
    Slot slot;
    {
        std::unique_lock guard(mutex_);
        consumed_ = index + 1;
        // Workers sleep while the window is full; they are woken only once
        // half of it has been used, not for every record.
        if (next_ < slots_.size() && next_ <= consumed_ + window_ / 2) space_.notify_all();
        // The wait cannot stall on an unclaimed record: if next_ has not passed this index, the
        // wake-up condition above holds as well, and a helper is roused to reach it.
        ready_.wait(guard, [&] { return slots_[index].done; });
        slot = std::move(slots_[index]);
        slots_[index] = Slot();
    }
    // Rethrown on the applying thread and outside the lock, just as if the record had been
    // prepared here.
    if (slot.failure) std::rethrow_exception(slot.failure);
    return std::move(*slot.value);
}

}  // namespace qm::import_prepare
