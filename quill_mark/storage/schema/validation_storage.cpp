/*
 * Writes validations as JSON text, packs that text into a SQLite value and reads it back. On the
 * way in, ValidationWriter or json_text builds the text and encode_text keeps it as it is or
 * compresses it into a blob with a checked header. On the way out, decode_text undoes this and
 * loads parses the result. The audit runs the same decoding over each row of a table, so a change
 * to the blob layout must be made in encode_text and decode_blob together.
 */
#include "quill_mark/storage/schema/validation_storage.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <charconv>
#include <set>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/engine_cards.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/hybrid_engine.hpp"

namespace qm::validation_storage {

using qm::core::Blob;
using qm::core::SqlValue;

namespace {

// Being noreturn, it can end a function that returns a value, as in decode_text, without a return
// after it.
[[noreturn]] void fail(const char* message) { throw ValidationStorageError(message); }

// One zlib stream at the default level (6). Each thread keeps its own
// compressor: allocating one costs more than compressing a validation.
std::string deflate_stream(std::string_view raw) {
    struct Free {
        void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
    };
    thread_local std::unique_ptr<libdeflate_compressor, Free> compressor(libdeflate_alloc_compressor(6));
    if (!compressor) fail("Validation storage compression failed.");
    // The bound is the largest size the stream can need, so the output always fits before it is
    // cut to its real length.
    std::string stream(libdeflate_zlib_compress_bound(compressor.get(), raw.size()), '\0');
    const std::size_t size =
        libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), stream.data(), stream.size());
    if (size == 0) fail("Validation storage compression failed.");
    stream.resize(size);
    return stream;
}

// The checks run from cheap to costly, and each protects the next: the header must be complete
// before its fixed offsets are read, and the length must be within its limit before a buffer of
// that size is made.
std::string decode_blob(std::string_view blob) {
    if (blob.size() > MAX_BLOB_BYTES) fail("Validation storage blob exceeds its size limit.");
    if (blob.size() < HEADER_SIZE) fail("Validation storage blob header is incomplete.");
    if (blob.substr(0, 4) != MAGIC) fail("Validation storage blob format is unsupported.");
    if (static_cast<unsigned char>(blob[4]) != STORAGE_VERSION) fail("Validation storage blob version is unsupported.");
    std::uint64_t declared = 0;
    // The length is big-endian. Bytes 00 00 00 00 00 00 04 D2 give 4 * 256 + 210 = 1234. The
    // unsigned cast keeps a byte such as D2 from being sign-extended over the higher bytes.
    for (std::size_t i = 5; i < 13; ++i) declared = (declared << 8) | static_cast<unsigned char>(blob[i]);
    if (declared > MAX_BLOB_BYTES) fail("Validation storage blob declares an invalid size.");

    // Room for one byte more than declared, so that a stream that expands
    // past its declaration is caught without inflating it all.
    std::string raw(static_cast<std::size_t>(declared) + 1, '\0');
    // The zeroed struct leaves the allocator hooks null, which makes zlib use its own.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) fail("Validation storage compressed payload is invalid.");
    const std::string_view payload = blob.substr(HEADER_SIZE);
    // zlib's input pointer is not const by default, but inflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    stream.avail_in = static_cast<uInt>(payload.size());
    stream.next_out = reinterpret_cast<Bytef*>(raw.data());
    stream.avail_out = static_cast<uInt>(raw.size());
    // The loop stops at the end of the stream, on an error or when the buffer is full. With 1234
    // bytes declared the buffer has 1235: a correct stream ends with one byte free, while a longer
    // one fills all 1235 and fails the length check. A cut-off stream runs out of input and ends
    // in Z_BUF_ERROR.
    int rc = Z_OK;
    while (rc == Z_OK && stream.avail_out > 0) rc = inflate(&stream, Z_NO_FLUSH);
    const bool ended = rc == Z_STREAM_END;
    const std::size_t produced = raw.size() - stream.avail_out;
    const std::size_t unread = stream.avail_in;
    inflateEnd(&stream);
    // Z_BUF_ERROR is let through here because the two checks below report a short or unfinished
    // stream in clearer words.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        fail("Validation storage compressed payload is invalid.");
    }
    if (produced != declared) fail("Validation storage blob length does not match its declaration.");
    // The length can be right while the stream still lacks its closing checksum, or while more
    // bytes follow its end.
    if (!ended || unread > 0) fail("Validation storage blob payload is incomplete or has trailing data.");
    // Drops the spare byte, which would otherwise be part of the digest and of the returned text.
    raw.resize(produced);
    // The digest covers the uncompressed text, as in encode_text, so it also catches a stream that
    // inflates well but to other content.
    const auto digest = qm::core::sha256_bytes(raw);
    if (blob.substr(13, 32) != std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) {
        fail("Validation storage blob checksum does not match.");
    }
    if (!qm::core::is_utf8(raw)) fail("Validation storage blob is not valid UTF-8.");
    return raw;
}

// Members in their own order, ", " and ": ", non-ASCII escaped, NaN and the
// infinities as bare words.
constexpr qm::core::JsonTextOptions LAYOUT{false, true, true, true};

// Takes both the ordered and the sorted JSON type. Writer errors are turned into
// ValidationStorageError, so callers have one error type to handle.
template <class J>
std::string write_validation(const J& value) {
    if (!value.is_object()) fail("Validation serialization requires a JSON object.");
    try {
        return qm::core::json_text(value, LAYOUT);
    } catch (const qm::core::JsonWriteError&) {
        fail("Validation object cannot be serialized as JSON.");
    }
}

// The text of engine::to_json(validation) under LAYOUT, written member by
// member. Depths are those of the values inside the whole validation, so the
// nesting limit applies to a copied event exactly as before.
class ValidationWriter {
public:
    explicit ValidationWriter(std::string& out) : out_(out) {}

    void validation(const qm::engine::HandValidation& v) {
        // The last argument is true, so a reconstruction version of 0 is written here, unlike in
        // the hybrid form.
        document(v, &ValidationWriter::frame, qm::engine::to_json(v.totals), true);
    }

    // The text of hybrid_engine::to_json(validation), likewise member by
    // member: the tree of a long hybrid hand costs more than its replay.
    void hybrid(const qm::hybrid_engine::HybridValidation& v) {
        document(v, &ValidationWriter::hybrid_frame, qm::hybrid_engine::to_json(v.totals),
                 v.reconstruction_version != 0);
    }

private:
    // The caller owns this string. Text may only be appended while a writer is in use, because
    // written_ holds offsets into it.
    std::string& out_;

    // A hybrid result leaves out a reconstruction version of 0.
    template <class V, class Frame>
    void document(const V& v, void (ValidationWriter::*write_frame)(const Frame&),
                  const nlohmann::ordered_json& totals, bool with_version) {
        // The keys and separators are written by hand here and below, so they must agree with
        // LAYOUT. A different blank or key order would make this text differ from that of the JSON
        // tree.
        out_ += "{\"valid\": ";
        boolean(v.valid);
        out_ += ", \"complete\": ";
        boolean(v.complete);
        out_ += ", \"errors\": ";
        texts(v.errors);
        out_ += ", \"warnings\": ";
        texts(v.warnings);
        out_ += ", \"frames\": [";
        for (size_t i = 0; i < v.frames.size(); ++i) {
            if (i) out_ += ", ";
            (this->*write_frame)(v.frames[i]);
        }
        out_ += "], \"totals\": ";
        qm::core::append_json_text(out_, totals, LAYOUT, 1);
        if (with_version) {
            out_ += ", \"reconstruction_version\": ";
            integer(v.reconstruction_version);
        }
        out_ += ", \"history_knowledge\": ";
        qm::core::append_json_text(out_, qm::history_knowledge::to_json(v.history_knowledge), LAYOUT, 1);
        out_ += '}';
    }

    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void integer(int64_t value) {
        // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out
        // of room and its error code is not needed.
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        out_.append(buffer, end);
    }
    void text(std::string_view value) { qm::core::append_json_string(out_, value, LAYOUT); }
    void texts(const std::vector<std::string>& values) {
        out_ += '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) out_ += ", ";
            text(values[i]);
        }
        out_ += ']';
    }
    template <class Cards>
    void cards(const Cards& list) {
        out_ += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out_ += ", ";
            text(qm::engine::card_text(list[i]));
        }
        out_ += ']';
    }

    template <class T>
    void optional_integer(const std::optional<T>& value) {
        // An absent number becomes null, which keeps it apart from a real 0.
        if (value) {
            integer(*value);
        } else {
            out_ += "null";
        }
    }

    // players() copies this text for a snapshot that compares equal to the one before. A field
    // written here must therefore take part in PlayerSnapshot's comparison, or a change in it
    // would be lost.
    void snapshot(const qm::engine::PlayerSnapshot& s) {
        out_ += "{\"name\": ";
        text(s.name);
        out_ += ", \"seat\": ";
        integer(s.seat);
        out_ += ", \"stack\": ";
        integer(s.stack);
        out_ += ", \"contributed\": ";
        integer(s.contributed);
        out_ += ", \"street_contributed\": ";
        integer(s.street_contributed);
        out_ += ", \"folded\": ";
        boolean(s.folded);
        out_ += ", \"cards\": ";
        cards(s.cards);
        out_ += ", \"draw_count\": ";
        optional_integer(s.draw_count);
        out_ += ", \"pat\": ";
        boolean(s.pat);
        out_ += ", \"unknown_count\": ";
        integer(s.unknown_count);
        out_ += ", \"pending_replacements\": ";
        integer(s.pending_replacements);
        out_ += ", \"public_cards\": ";
        cards(s.public_cards);
        out_ += ", \"sitting_out\": ";
        boolean(s.sitting_out);
        out_ += ", \"dead_contributed\": ";
        integer(s.dead_contributed);
        out_ += '}';
    }

    // Where the text of each seat's latest snapshot lies in the output: most
    // players do not change from one frame to the next, and their text is
    // copied instead of written again.
    struct Written {
        // Points into the validation being written, which must stay alive and unchanged until the
        // writer is done.
        const qm::engine::PlayerSnapshot* snapshot = nullptr;
        // An offset and not a pointer, because the output may move in memory as it grows.
        size_t at = 0;
        size_t size = 0;
    };
    std::vector<Written> written_;

    void players(const std::vector<qm::engine::PlayerSnapshot>& list) {
        // Entries are matched by position in the list, not by seat number. The vector never
        // shrinks, so a shorter frame keeps the later entries for frames after it.
        if (written_.size() < list.size()) written_.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out_ += ", ";
            Written& last = written_[i];
            const size_t at = out_.size();
            if (last.snapshot != nullptr && *last.snapshot == list[i]) {
                // The source lies in the same string as the target, so room is made first and
                // data() is read after any move. With a text of 180 bytes at offset 500 and the
                // output at 900, bytes 500 to 679 are repeated from 900 on.
                out_.reserve(at + last.size);
                out_.append(out_.data() + last.at, last.size);
            } else {
                snapshot(list[i]);
            }
            // The entry moves on to the newest copy even when nothing changed, so the next frame
            // is compared with this one.
            last = {&list[i], at, out_.size() - at};
        }
    }

    // The event's members as recorded; one kept whole sits at depth 3.
    void event(const qm::engine::FrameEvent& e) {
        using Type = qm::engine::FrameEvent::Type;
        // An event comes in three forms, tested in this order: null, a whole JSON value that is
        // copied as it is, or a list of typed members.
        if (e.is_null()) {
            out_ += "null";
            return;
        }
        if (const nlohmann::json* whole = e.whole()) {
            qm::core::append_json_text(out_, *whole, LAYOUT, 3);
            return;
        }
        out_ += '{';
        bool first = true;
        for (const auto& m : e.members()) {
            if (!first) out_ += ", ";
            first = false;
            // The key goes out without escaping, so event_key_name must not return a name with
            // quotes, backslashes or control characters.
            out_ += '"';
            out_ += qm::engine::event_key_name(m.key);
            out_ += "\": ";
            switch (m.type) {
                case Type::null: out_ += "null"; break;
                case Type::boolean: boolean(m.number != 0); break;
                case Type::integer:
                case Type::unsigned_integer: integer(m.number); break;
                case Type::text: text(m.text); break;
                case Type::cards: cards(m.cards); break;
            }
        }
        out_ += '}';
    }

    // A frame object sits at depth 3: validation, frames, frame.
    void frame(const qm::engine::ReplayFrame& f) {
        out_ += "{\"index\": ";
        integer(f.index);
        out_ += ", \"phase\": ";
        integer(f.phase);
        out_ += ", \"label\": ";
        text(f.label);
        out_ += ", \"pot\": ";
        integer(f.pot);
        out_ += ", \"players\": [";
        players(f.players);
        out_ += "], \"event\": ";
        event(f.event);
        // An ordinary frame leaves these keys out altogether instead of writing them as null.
        if (f.history_summary) terminal_summary(f.terminal_observations, f.basis, f.source_line);
        out_ += '}';
    }

    void terminal_summary(const std::vector<qm::history_knowledge::TerminalObservation>& observations,
                          qm::history_knowledge::Basis basis, int64_t source_line) {
        // Starts with a comma, so it must be called after at least one member and before the
        // closing brace of the frame.
        out_ += ", \"frame_kind\": \"history_summary\", \"basis\": ";
        text(qm::history_knowledge::basis_text(basis));
        out_ += ", \"source_line\": ";
        integer(source_line);
        out_ += ", \"terminal_observations\": [";
        for (size_t i = 0; i < observations.size(); ++i) {
            if (i) out_ += ", ";
            // Counting as in document(), where totals is at 1, the frames list is at 1, a frame at
            // 2, this list at 3 and one observation at 4.
            qm::core::append_json_text(out_, qm::history_knowledge::to_json(observations[i]), LAYOUT, 4);
        }
        out_ += ']';
    }

    // Writes one member of an evaluation as an object with a value for each half. The member
    // pointer picks what is written, so scores, qualifies, labels and witnesses share the same key
    // handling.
    void half(std::string_view key, const qm::hybrid_eval::HalfEvaluation& omaha,
              const qm::hybrid_eval::HalfEvaluation& draw, std::string_view draw_key,
              void (ValidationWriter::*member)(const qm::hybrid_eval::HalfEvaluation&)) {
        out_ += ", ";
        text(key);
        out_ += ": {";
        // One key when the two halves share a name: the draw half, assigned
        // last, is the one that stays.
        if (draw_key != qm::hybrid_eval::OMAHA_HIGH) {
            text(qm::hybrid_eval::OMAHA_HIGH);
            out_ += ": ";
            (this->*member)(omaha);
            out_ += ", ";
        }
        text(draw_key);
        out_ += ": ";
        (this->*member)(draw);
        out_ += '}';
    }
    void score(const qm::hybrid_eval::HalfEvaluation& h) {
        out_ += '[';
        for (auto it = h.score.begin(); it != h.score.end(); ++it) {
            if (it != h.score.begin()) out_ += ", ";
            integer(*it);
        }
        out_ += ']';
    }
    // The argument is ignored and the result is always true. The parameter is there to fit the
    // member pointer that half() takes.
    void qualifies(const qm::hybrid_eval::HalfEvaluation&) { out_ += "true"; }
    void label(const qm::hybrid_eval::HalfEvaluation& h) { text(h.label); }
    void witness(const qm::hybrid_eval::HalfEvaluation& h) {
        out_ += "{\"hole_cards\": ";
        cards(h.witness.hole_cards());
        out_ += ", \"board_cards\": ";
        cards(h.witness.board_cards());
        out_ += ", \"cards\": [";
        bool first = true;
        // The cards list is the hole cards followed by the board cards. One flag serves both
        // parts, so a comma also falls between the last hole card and the first board card. The
        // braces need both calls to return the same type.
        for (const auto& part : {h.witness.hole_cards(), h.witness.board_cards()}) {
            for (const auto card : part) {
                if (!first) out_ += ", ";
                first = false;
                text(qm::engine::card_text(card));
            }
        }
        out_ += "]}";
    }

    // Needs e.rule to be set. The score of the whole is null because each half carries its own
    // under scores.
    void evaluation(const qm::hybrid_eval::HybridEvaluation& e) {
        out_ += "{\"rule_id\": ";
        text(e.rule->id);
        out_ += ", \"variant\": ";
        text(e.rule->variant);
        out_ += ", \"score_order\": \"lower_is_better\", \"score\": null";
        half("scores", e.omaha, e.draw, e.draw_component, &ValidationWriter::score);
        half("qualifies", e.omaha, e.draw, e.draw_component, &ValidationWriter::qualifies);
        half("labels", e.omaha, e.draw, e.draw_component, &ValidationWriter::label);
        half("witnesses", e.omaha, e.draw, e.draw_component, &ValidationWriter::witness);
        out_ += '}';
    }

    // A hybrid frame also sits at depth 3; its evaluations and offers at 4.
    void hybrid_frame(const qm::hybrid_engine::HybridFrame& f) {
        out_ += "{\"index\": ";
        integer(f.index);
        out_ += ", \"source_order\": ";
        optional_integer(f.source_order);
        out_ += ", \"phase\": null, \"betting_round\": ";
        integer(f.betting_round);
        out_ += ", \"draw_round\": ";
        optional_integer(f.draw_round);
        out_ += ", \"completed_draw_rounds\": ";
        integer(f.completed_draw_rounds);
        out_ += ", \"stage\": ";
        text(f.stage);
        out_ += ", \"board\": ";
        cards(f.board);
        out_ += ", \"pot\": ";
        integer(f.pot);
        out_ += ", \"players\": [";
        players(f.players);
        out_ += "], \"evaluations\": {";
        // Later entries of one name replace earlier ones in place, as an
        // object's assignment does.
        for (size_t i = 0; i < f.evaluations.size(); ++i) {
            const std::string& name = f.evaluations[i].first;
            bool repeated = false;
            // For the names A, B, A, the first pass writes A with the value of the third entry,
            // the second writes B, and the third is skipped as a repeat. The result is A, B, with
            // the newest A in the oldest place.
            for (size_t j = 0; j < i && !repeated; ++j) repeated = f.evaluations[j].first == name;
            if (repeated) continue;
            size_t last = i;
            for (size_t j = i + 1; j < f.evaluations.size(); ++j) {
                if (f.evaluations[j].first == name) last = j;
            }
            // A written evaluation ends in a closing brace, so an opening brace at the end of the
            // output means that none has been written yet.
            if (out_.back() != '{') out_ += ", ";
            text(name);
            out_ += ": ";
            evaluation(f.evaluations[last].second);
        }
        out_ += "}, \"event\": ";
        qm::core::append_json_text(out_, f.event, LAYOUT, 3);
        out_ += ", \"label\": ";
        text(f.label);
        // With one_open set, the key is present even when there are no offers, as an empty list.
        if (f.one_open) {
            out_ += ", \"public_offers\": [";
            for (size_t i = 0; i < f.public_offers.size(); ++i) {
                if (i) out_ += ", ";
                const auto& offer = f.public_offers[i];
                out_ += "{\"offer_id\": ";
                text(offer.offer_id);
                out_ += ", \"actor\": ";
                text(offer.actor);
                out_ += ", \"card\": ";
                text(qm::engine::card_text(offer.card));
                out_ += ", \"status\": ";
                text(qm::hybrid_engine::offer_status_text(offer.status));
                out_ += '}';
            }
            out_ += ']';
        }
        if (f.history_summary) terminal_summary(f.terminal_observations, f.basis, f.source_line);
        out_ += '}';
    }
};

// Checked between the steps of the audit; passes the caller's error through.
void call(const std::function<void()>& check) {
    // Calling an empty std::function would throw, so a caller without a check may pass an empty
    // one.
    if (check) check();
}

}  // namespace

// Returns a plain string or a blob, and decode_text tells them apart by that type alone. Text
// stays plain when it is too short, too long or would not shrink enough.
SqlValue encode_text(std::string_view text) {
    if (!qm::core::is_utf8(text)) fail("Validation storage text is not valid UTF-8.");
    // Text above the limit must stay plain, because decode_blob refuses a declared length that
    // large.
    if (text.size() < COMPRESS_MIN_BYTES || text.size() > MAX_BLOB_BYTES) return std::string(text);
    const std::string stream = deflate_stream(text);
    const std::size_t blob_size = HEADER_SIZE + stream.size();
    // The header counts against the saving. The test adds to blob_size instead of subtracting from
    // text.size(), which would wrap around when the blob is larger than the text.
    if (blob_size > MAX_BLOB_BYTES || text.size() < blob_size + MIN_NET_SAVING) return std::string(text);

    Blob blob;
    blob.bytes.reserve(blob_size);
    blob.bytes.append(MAGIC);
    blob.bytes.push_back(static_cast<char>(STORAGE_VERSION));
    const std::uint64_t length = text.size();
    // Writes the highest byte first, as decode_blob reads it: 1234 becomes six zero bytes, then 04
    // and D2.
    for (int shift = 56; shift >= 0; shift -= 8) blob.bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
    const auto digest = qm::core::sha256_bytes(text);
    // The order of the fields fixes the offsets that decode_blob uses: magic at 0, version at 4,
    // length at 5, digest at 13, then the stream.
    blob.bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    blob.bytes.append(stream);
    return blob;
}

// Plain text is returned as stored, and only a blob goes through the checks of decode_blob. A null
// or a number is refused.
std::string decode_text(const SqlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* blob = std::get_if<Blob>(&value)) return decode_blob(blob->bytes);
    fail("Validation storage requires text or a versioned blob.");
}

nlohmann::json loads(const SqlValue& value) {
    // Decoding stays outside the try block, so its more exact messages reach the caller unchanged.
    const std::string text = decode_text(value);
    nlohmann::json parsed;
    try {
        parsed = qm::core::parse_json(text, qm::core::JsonReadOptions{true, true});
    } catch (const qm::core::ValueError&) {
        fail("Stored validation must be a JSON object.");
    }
    // Well-formed JSON such as a list or a bare number is refused too.
    if (!parsed.is_object()) fail("Stored validation must be a JSON object.");
    return parsed;
}

// The ordered type keeps members in the order they were added, while the plain one sorts them by
// key, so the same data can give two different texts.
std::string dumps_text(const nlohmann::ordered_json& value) { return write_validation(value); }
std::string dumps_text(const nlohmann::json& value) { return write_validation(value); }

SqlValue dumps(const nlohmann::ordered_json& value) { return encode_text(dumps_text(value)); }
SqlValue dumps(const nlohmann::json& value) { return encode_text(dumps_text(value)); }

// When a hybrid result is present it is written in place of the outer validation, whose own frames
// and totals are then left out.
std::string dumps_replay_text(const qm::engine::HandValidation& validation) {
    const size_t frames = validation.hybrid ? validation.hybrid->frames.size() : validation.frames.size();
    size_t players = 0;
    if (validation.hybrid) {
        if (!validation.hybrid->frames.empty()) players = validation.hybrid->frames.front().players.size();
    } else if (!validation.frames.empty()) {
        players = validation.frames.front().players.size();
    }
    std::string out;
    // Only an estimate, based on the players of the first frame: 100 frames with 6 players reserve
    // 1024 + 100 * (200 + 1800) = 201024 bytes. A wrong guess costs memory or a reallocation but
    // does not change the text.
    out.reserve(1024 + frames * (200 + 300 * players));
    try {
        if (validation.hybrid) {
            // Each call makes a new writer, since the remembered offsets hold for one output
            // string only.
            ValidationWriter(out).hybrid(*validation.hybrid);
        } else {
            ValidationWriter(out).validation(validation);
        }
    } catch (const qm::core::JsonWriteError&) {
        fail("Validation object cannot be serialized as JSON.");
    }
    return out;
}

SqlValue dumps_replay(const qm::engine::HandValidation& validation) { return encode_text(dumps_replay_text(validation)); }

// Returns how many rows were decoded. The first row that cannot be decoded throws, so a returned
// count covers the whole table.
std::int64_t audit_storage(qm::core::Connection& db, const std::function<void()>& check) {
    call(check);
    std::optional<std::string> type;
    {
        // The inner block ends the lookup statement before the caller's check runs.
        auto lookup = db.prepare("SELECT type FROM main.sqlite_master WHERE name = 'validation_audits'");
        if (lookup.step()) type = lookup.column_text(0);
    }
    call(check);
    if (!type) {
        // Schemas before 27 may lack the table; later ones must have it.
        static const std::set<std::string> EARLY = {"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",
                                                    "10", "11", "12", "13", "14", "15", "16", "17", "18",
                                                    "19", "20", "21", "22", "23", "24", "25", "26"};
        // Stays false when the meta table or its version row is missing, or the version is not
        // stored as text, so an unknown version is refused and not taken for an old one.
        bool early = false;
        auto meta = db.prepare("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'meta'");
        if (meta.step()) {
            auto version = db.prepare("SELECT value FROM main.meta WHERE key = 'schema_version'");
            if (version.step() && version.column_type(0) == qm::core::ColumnType::Text) {
                // The version is compared as text without conversion, so a form such as 07 does
                // not count as early.
                early = EARLY.contains(version.column_text(0));
            }
        }
        call(check);
        if (early) return 0;
        fail("Historical validation storage is unavailable; preserve the database.");
    }
    // Another kind of object, such as a view, can hold this name too.
    if (*type != "table") fail("Historical validation storage layout is unsupported; preserve the database.");
    call(check);
    std::int64_t count = 0;
    auto rows = db.prepare("SELECT validation_before FROM main.validation_audits ORDER BY id");
    while (rows.step()) {
        // The text itself is dropped, as the call is made for the errors it throws. The JSON
        // inside is not parsed here.
        decode_text(rows.column_value(0));
        ++count;
        call(check);
    }
    call(check);
    return count;
}

}  // namespace qm::validation_storage
