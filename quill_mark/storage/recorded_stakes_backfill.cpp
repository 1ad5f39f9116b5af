// Start-up backfill of missing and stale recorded-stakes rows. History text
// is read in bounded chunks so that no source larger than the bound is ever
// kept whole.
#include <cstdint>

#include "quill_mark/core/utf8.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"

namespace qm::recorded_stakes {

namespace {

// Brings stored stakes up to date with the hands they describe. It selects hands whose stakes row
// is missing, has another version or carries another digest, then reads the two source texts of
// each hand in chunks. The reader passes the chunks through a decoder that turns the database's
// own encoding into UTF-8, and hashes the text as it goes. From the result the loop picks a
// derived record or an unknown one with an issue, and hands it to the writer. The caller must
// already hold the transaction, and the schema is checked before the first query.
enum class Encoding { Utf8, Utf16Le, Utf16Be };

// Casting a text to BLOB exposes its bytes as the database stores them, so the decoder has to know
// which of SQLite's three encodings is in force before it can read a chunk.
Encoding database_encoding(core::Connection& db) {
    const auto encoding = db.query_text("PRAGMA encoding");
    if (encoding == "UTF-8") return Encoding::Utf8;
    if (encoding == "UTF-16le") return Encoding::Utf16Le;
    if (encoding == "UTF-16be") return Encoding::Utf16Be;
    throw core::ValueError("Unsupported recorded source text encoding");
}

// Incremental strict decoding of the stored bytes into UTF-8. A malformed
// sequence marks the text as unreadable; it is then treated like a text over
// the bound (not retained).
class Utf8Decoder {
public:
    explicit Utf8Decoder(Encoding encoding) : encoding_(encoding) {}

    // Decodes what the chunk completes; false once the input is malformed.
    bool feed(std::string_view chunk, std::string& out) {
        // A chunk is cut by byte count and may split a character, so the undecoded tail of the
        // previous chunk goes in front of the new one. With E2 82 at the end of one chunk and AC
        // at the start of the next, the three bytes are decoded together on the second call.
        pending_.append(chunk);
        size_t pos = 0;
        if (encoding_ == Encoding::Utf8) {
            while (pos < pending_.size()) {
                const size_t length = sequence_length(static_cast<unsigned char>(pending_[pos]));
                if (length == 0) return false;
                // An incomplete sequence is not yet an error: it waits in pending_ for the next
                // chunk, and only finished_cleanly can tell that nothing followed.
                if (pos + length > pending_.size()) break;
                uint32_t cp;
                if (!decode_utf8(std::string_view(pending_).substr(pos, length), &cp)) return false;
                out.append(pending_, pos, length);
                pos += length;
            }
        } else {
            while (pos + 2 <= pending_.size()) {
                const uint32_t unit = read_unit(pos);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (pos + 4 > pending_.size()) break;
                    const uint32_t low = read_unit(pos + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    // Joins a surrogate pair into one code point. For D83D DE00 this is 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600.
                    core::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    pos += 4;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return false;
                } else {
                    core::append_utf8(out, unit);
                    pos += 2;
                }
            }
        }
        // At most three bytes stay behind, so the buffer does not grow with the text. The failing
        // returns above skip this step, which is why a decoder that has returned false must not be
        // fed again.
        pending_.erase(0, pos);
        return true;
    }

    // Meaningful only after the last chunk: leftover bytes then mean that the text ends in the
    // middle of a character.
    bool finished_cleanly() const { return pending_.empty(); }

private:
    // Gives the sequence length from the lead byte, or 0 for a byte that cannot start one. Leaving
    // out C0 and C1 rules out overlong two-byte forms here, so decode_utf8 checks only the longer
    // ones.
    static size_t sequence_length(unsigned char lead) {
        if (lead < 0x80) return 1;
        if (lead >= 0xC2 && lead <= 0xDF) return 2;
        if (lead >= 0xE0 && lead <= 0xEF) return 3;
        if (lead >= 0xF0 && lead <= 0xF4) return 4;
        return 0;
    }

    static bool decode_utf8(std::string_view bytes, uint32_t* out) {
        uint32_t cp = static_cast<unsigned char>(bytes[0]) & (bytes.size() == 2 ? 0x1F : bytes.size() == 3 ? 0x0F : 0x07);
        if (bytes.size() == 1) cp = static_cast<unsigned char>(bytes[0]);
        for (size_t i = 1; i < bytes.size(); ++i) {
            const auto next = static_cast<unsigned char>(bytes[i]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // The bit pattern alone admits forms that strict UTF-8 forbids. E0 80 80 decodes to 0 and
        // is overlong, ED A0 80 gives the surrogate D800, and F4 90 80 80 gives 0x110000, beyond
        // the last code point.
        if ((bytes.size() == 3 && cp < 0x800) || (bytes.size() == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        *out = cp;
        return true;
    }

    uint32_t read_unit(size_t pos) const {
        const auto a = static_cast<unsigned char>(pending_[pos]);
        const auto b = static_cast<unsigned char>(pending_[pos + 1]);
        return encoding_ == Encoding::Utf16Le ? (a | (b << 8)) : ((a << 8) | b);
    }

    Encoding encoding_;
    std::string pending_;
};

struct BoundedText {
    std::optional<std::string> text;  // nullopt when over the bound or unreadable
    std::string sha256;               // of the UTF-8 form (of the stored bytes when unreadable)
};

class BoundedReader {
public:
    // Both statements are prepared once and rebound for each row and chunk. The BLOB cast makes
    // substr count bytes instead of characters. The check callback is held by reference, so it
    // must outlive the reader.
    BoundedReader(core::Connection& db, Encoding encoding, const std::function<void()>& check)
        : encoding_(encoding),
          check_(check),
          canonical_(db.prepare("SELECT substr(CAST(canonical AS BLOB),?2,?3) FROM hands WHERE id=?1")),
          raw_text_(db.prepare("SELECT substr(CAST(raw_text AS BLOB),?2,?3) FROM hands WHERE id=?1")) {}

    BoundedText read(int64_t row_id, std::string_view column) {
        core::Statement* statement = column == "canonical" ? &canonical_ : column == "raw_text" ? &raw_text_ : nullptr;
        if (!statement) throw core::ValueError("Invalid internal recorded source column");
        Utf8Decoder decoder(encoding_);
        core::Sha256 hash;
        std::string text;
        bool retained = true;
        bool readable = true;
        // substr counts from 1, so the offsets run 1, 65537, 131073 and so on.
        for (int64_t offset = 1;; offset += static_cast<int64_t>(READ_CHUNK_BYTES)) {
            run_check();
            statement->reset();
            statement->bind(1, row_id).bind(2, offset).bind(3, static_cast<int64_t>(READ_CHUNK_BYTES));
            // No row means the hand is gone, and a NULL column does not come back as a blob.
            // Either one ends the whole backfill with an exception instead of recording an issue
            // for the hand.
            if (!statement->step() || statement->column_type(0) != core::ColumnType::Blob) {
                statement->reset();
                throw core::ValueError("Retained recorded source is unavailable");
            }
            const std::string chunk = statement->column_blob(0).bytes;
            statement->reset();
            std::string decoded;
            if (readable && !decoder.feed(chunk, decoded)) readable = false;
            if (readable) {
                hash.update(decoded);
                // Going over the bound drops the text but not the hashing, so the digest still
                // covers the whole source. A text of exactly 16777216 bytes is kept; one byte more
                // discards it.
                if (retained) {
                    text += decoded;
                    if (text.size() > SOURCE_LIMIT_BYTES) {
                        retained = false;
                        text.clear();
                        text.shrink_to_fit();
                    }
                }
            } else {
                hash.update(chunk);
            }
            run_check();
            // A short chunk marks the end. A source of exactly 65536 bytes therefore needs a
            // second read past its end, which comes back empty.
            if (chunk.size() < READ_CHUNK_BYTES) break;
        }
        if (!decoder.finished_cleanly()) readable = false;
        BoundedText result;
        result.sha256 = hash.finish_hex();
        if (retained && readable) result.text = std::move(text);
        return result;
    }

private:
    void run_check() {
        if (check_) check_();
    }

    Encoding encoding_;
    const std::function<void()>& check_;
    core::Statement canonical_;
    core::Statement raw_text_;
};

}  // namespace

int64_t backfill(core::Connection& db, const std::function<void()>& check) {
    const auto run_check = [&] {
        if (check) check();
    };
    if (!db.in_transaction()) throw core::ValueError("Recorded stakes backfill requires a transaction");
    run_check();
    assert_schema(db, true);
    run_check();
    const Encoding encoding = database_encoding(db);
    run_check();
    // The list is collected in full before the first write, because the loop below changes the
    // same table that this query joins.
    std::vector<std::pair<int64_t, std::string>> stale;
    {
        // IS NOT compares NULL like an ordinary value, so a NULL on one side counts as a
        // difference instead of dropping the row from the result.
        auto select = db.prepare(
            "SELECT h.id, h.digest FROM hands h LEFT JOIN hand_recorded_stakes rs ON rs.hand_row_id=h.id "
            "WHERE rs.hand_row_id IS NULL OR rs.stakes_version IS NOT 1 OR rs.canonical_digest IS NOT h.digest "
            "ORDER BY h.id");
        while (select.step()) stale.emplace_back(select.column_int64(0), select.column_text(1));
    }
    run_check();
    BoundedReader reader(db, encoding, check);
    StakesWriter writer(db);
    for (const auto& [row_id, digest] : stale) {
        run_check();
        const BoundedText canonical = reader.read(row_id, "canonical");
        const BoundedText raw = reader.read(row_id, "raw_text");
        nlohmann::json hand;
        if (canonical.text) {
            try {
                hand = core::parse_strict_json(*canonical.text);
            } catch (const core::ValueError&) {
                hand = nullptr;
            }
        }
        RecordedStakes record;
        // The stored digest must equal the SHA-256 of the canonical text as UTF-8. A canonical
        // text that is too large or does not parse leaves the hand null, so it ends here as
        // invalid even when its digest matches.
        if (canonical.sha256 != digest || !hand.is_object()) {
            record = unknown_record(hand, std::string(INVALID_ISSUE));
        } else if (!raw.text) {
            record = unknown_record(hand, std::string(UNAVAILABLE_ISSUE));
        } else {
            record = derive_stakes(hand, *raw.text);
        }
        // The row is stored under the digest of the hands row, not the computed one, so a hand
        // recorded with an issue counts as current and is not picked again on the next run.
        writer.store(row_id, record, digest, raw.sha256);
        run_check();
    }
    run_check();
    return static_cast<int64_t>(stale.size());
}

}  // namespace qm::recorded_stakes
