/*
 * Finds where each hand record starts and ends in an import, reading it window by window, and
 * later reads single records back by span. preflight normalizes the selection and runs a Framer,
 * which goes over the source once to hash it and check its UTF-8, then again to cut it into JSON
 * values or runs of PokerStars text lines. Each span goes to the caller's callback and into
 * IndexDigest as it is found, and the totals end up in a PreflightSeal. A fault late in the source
 * throws after earlier spans were handed out, so spans count only once preflight has returned.
 * read_record takes a span as JSON and returns its bytes if their SHA-256 still matches.
 */
#include "quill_mark/hands/import_framing.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/hands/import_sources.hpp"

namespace qm::import_framing {

using nlohmann::json;

namespace {

constexpr const char* NO_HANDS = "JSON must contain a hand or a nonempty array of hands";
constexpr const char* SPAN_REQUIRED = "An exact bounded manual-import record span is required";

// An empty callback is skipped. No result is looked at, so a callback can stop the work only by
// throwing.
inline void run(const Check& check) {
    if (check) check();
}

// One 64 KiB window aligned to a multiple of READ_BYTES, reloaded when a
// position falls outside it.
class Reader {
public:
    // The source and the callback are held by reference and must outlive the reader. The window
    // starts empty at base 0, so window_end() is 0 and the first view() loads.
    Reader(ByteSource& source, int64_t size, const Check& check) : source_(source), size_(size), check_(check) {}

    int64_t size() const { return size_; }
    int64_t window_end() const { return base_ + static_cast<int64_t>(window_.size()); }

    // The bytes from `pos` to the end of its window.
    std::string_view view(int64_t pos) {
        // The returned view points into window_ and goes stale at the next load, so use it up
        // before asking for a position in another window. It holds at least one byte, because load
        // throws for a position outside the source.
        if (pos < base_ || pos >= window_end()) load(pos);
        const auto at = static_cast<size_t>(pos - base_);
        return std::string_view(window_).substr(at);
    }
    unsigned char at(int64_t pos) { return static_cast<unsigned char>(view(pos)[0]); }

    // Up to `n` (at most 4) bytes from `pos`, across a window edge.
    size_t peek(int64_t pos, char* out, size_t n) {
        // Stops at the end of the source, where at() would throw, so the count can be less than n.
        // Bytes are copied singly because two neighbours may lie in different windows.
        size_t got = 0;
        while (got < n && pos + static_cast<int64_t>(got) < size_) {
            out[got] = static_cast<char>(at(pos + static_cast<int64_t>(got)));
            ++got;
        }
        return got;
    }

    void append(int64_t start, int64_t end, std::string& out) {
        // Each turn takes the smaller of what is left and what the window holds. From 65000 to
        // 70000 it takes 536 bytes up to the edge at 65536, then 4464 from the next window.
        while (start < end) {
            auto piece = view(start);
            const auto take = static_cast<size_t>(std::min<int64_t>(end - start, static_cast<int64_t>(piece.size())));
            out.append(piece.data(), take);
            start += static_cast<int64_t>(take);
        }
    }

    void hash(int64_t start, int64_t end, core::Sha256& sha) {
        while (start < end) {
            auto piece = view(start);
            const auto take = static_cast<size_t>(std::min<int64_t>(end - start, static_cast<int64_t>(piece.size())));
            sha.update(piece.substr(0, take));
            start += static_cast<int64_t>(take);
        }
    }

private:
    void load(int64_t pos) {
        if (pos < 0 || pos >= size_) throw FramingError("unexpected_eof", pos, "Unexpected end of source");
        // With 64 KiB windows and a source of 100000 bytes, position 70000 gives base 65536 and a
        // read of 34464 bytes, the short last window.
        const int64_t base = pos - pos % READ_BYTES;
        const int64_t want = std::min(READ_BYTES, size_ - base);
        run(check_);
        std::string bytes = source_.read_at(base, want);
        // Run again after the read, so that a stop asked for during a slow read takes effect
        // before the bytes are used.
        run(check_);
        if (static_cast<int64_t>(bytes.size()) != want) {
            throw FramingError("source_read", base, "Immutable source returned an incomplete or non-byte read");
        }
        // Replaced together with base_ and only after the length check, so a failed read leaves
        // the old window and its base matching.
        window_ = std::move(bytes);
        base_ = base;
    }

    ByteSource& source_;
    int64_t size_;
    const Check& check_;
    std::string window_;
    int64_t base_ = 0;
};

// Length of the well-formed sequence at p (avail bytes there): its length,
// 0 when malformed, -1 when a valid prefix is cut short.
int sequence(const unsigned char* p, size_t avail) {
    // Read without a look at avail, so callers must pass at least one byte.
    const unsigned char c0 = p[0];
    if (c0 < 0x80) return 1;
    int n = 0;
    // These bounds apply to the second byte alone. Raising lo after E0 and F0 shuts out overlong
    // forms, lowering hi after ED shuts out surrogates, and lowering it after F4 stops at
    // U+10FFFF. ED A0 80 thus gives 0, since A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        n = 2;
    } else if (c0 == 0xE0) {
        n = 3;
        lo = 0xA0;
    } else if ((c0 >= 0xE1 && c0 <= 0xEC) || c0 == 0xEE || c0 == 0xEF) {
        n = 3;
    } else if (c0 == 0xED) {
        n = 3;
        hi = 0x9F;
    } else if (c0 == 0xF0) {
        n = 4;
        lo = 0x90;
    } else if (c0 >= 0xF1 && c0 <= 0xF3) {
        n = 4;
    } else if (c0 == 0xF4) {
        n = 4;
        hi = 0x8F;
    } else {
        return 0;
    }
    for (int k = 1; k < n; ++k) {
        // Reached only when the bytes so far were good. E2 82 with two bytes at hand gives -1,
        // while E0 80 gives 0 at once, as no further byte could mend it.
        if (static_cast<size_t>(k) >= avail) return -1;
        const unsigned char b = p[k];
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return n;
}

bool json_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool scalar_end(unsigned char c) { return json_blank(c) || c == ',' || c == ']' || c == '}'; }

// Accepts signed and unsigned integers but no floats. An unsigned value above INT64_MAX is refused
// before the cast, so 2^63 cannot turn negative, and a later get<int64_t> on an accepted value is
// exact.
bool integer_at_least(const json& value, int64_t minimum) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        return n <= static_cast<uint64_t>(INT64_MAX) && static_cast<int64_t>(n) >= minimum;
    }
    return value.get<int64_t>() >= minimum;
}

// The index hash covers these exact bytes, so key order, spacing and the line feed are part of the
// result. The adapter and digest go in without escaping and must not hold quotes or backslashes.
void append_index_line(std::string& out, const RecordSpan& span) {
    out += "{\"adapter\":\"";
    out += span.adapter;
    out += "\",\"end\":";
    out += std::to_string(span.end);
    out += ",\"ordinal\":";
    out += std::to_string(span.ordinal);
    out += ",\"sha256\":\"";
    out += span.sha256;
    out += "\",\"start\":";
    out += std::to_string(span.start);
    out += "}\n";
}

// A strict check of one record without building it, for the common case:
// plain strings without \u escapes in keys or in "room", integers of at most
// 18 digits, fractions without exponents, no NaN or Infinity, nesting well
// inside the limit. It answers "valid" (with the record's top-level "room",
// when it is a plain string) only when the strict reader would accept the
// record; anything else is left to that reader, which then gives its own
// answer and message.
class QuickRecordCheck {
public:
    struct Result {
        // False means undecided, not invalid; the strict reader then has to judge the record.
        bool sure = false;
        bool object = false;
        bool has_room = false;
        bool plain_room = false;  // the room is a string without escapes
        // Points into the checked text, so it is good only while that text stays unchanged.
        std::string_view room;    // its raw characters
    };

    // `keys` is scratch space kept by the caller across records.
    QuickRecordCheck(std::string_view text, const Check& check, std::deque<std::vector<std::string_view>>& keys)
        : p_(text.data()), end_(text.data() + text.size()), check_(check), keys_(keys) {}

    // The whole text must be one value with blanks around it. Each failure returns a fresh Result,
    // so a room noted before the failure does not reach the caller.
    Result run() {
        Result out;
        skip();
        if (p_ < end_ && *p_ == '{') out.object = true;
        root_ = &out;
        if (!value(0)) return Result{};
        skip();
        if (p_ != end_) return Result{};
        out.sure = true;
        return out;
    }

private:
    void skip() {
        while (p_ < end_ && json_blank(static_cast<unsigned char>(*p_))) ++p_;
    }

    // A string at p_ (its quote); `plain` tells whether it held no escape.
    bool string(std::string_view* raw, bool* plain) {
        // On success p_ is past the closing quote and raw holds the characters between the quotes,
        // escapes undecoded.
        const char* start = ++p_;
        *plain = true;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                *raw = std::string_view(start, static_cast<size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                *plain = false;
                if (p_ + 1 >= end_) return false;
                const char e = p_[1];
                if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
                    return false;
                }
                p_ += 2;
                continue;
            }
            ++p_;
        }
        return false;
    }

    bool digits(int* count) {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        *count = static_cast<int>(p_ - start);
        return *count > 0;
    }

    bool number() {
        if (*p_ == '-') ++p_;
        if (p_ >= end_) return false;
        int whole = 0;
        // A leading zero ends the whole part. For 01 the cursor stays on the 1, where the caller
        // finds neither a comma nor a closing bracket and gives up.
        if (*p_ == '0') {
            ++p_;
            whole = 1;
        } else if (!digits(&whole)) {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            int fraction = 0;
            // At most 300 digits in all keeps the value below 1e300, inside the range of a double,
            // so it cannot become infinite.
            if (!digits(&fraction) || whole + fraction > 300) return false;
            if (check_) check_();
        } else if (whole > 18) {
            // Eighteen digits always fit a signed 64-bit integer: 999999999999999999 is below
            // 2^63, about 9.22e18. Nineteen may not fit.
            return false;
        }
        return p_ >= end_ || (*p_ != 'e' && *p_ != 'E');
    }

    // What follows the word is not examined here. For nullx the cursor stops at the x and the
    // caller's test for a delimiter fails.
    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // Recursive descent in which depth counts the containers around the value. On true the cursor
    // stands just past the value; on false its place means nothing and the whole check is given
    // up.
    bool value(int depth) {
        if (p_ >= end_) return false;
        switch (*p_) {
            case '{': {
                if (depth >= 900) return false;
                ++p_;
                skip();
                std::vector<std::string_view>& keys = keys_for(depth);
                // The list may still hold keys of a sibling object, or views into the text of an
                // earlier record, so it must be emptied before any comparison.
                keys.clear();
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    if (check_) check_();
                    return true;
                }
                while (true) {
                    if (p_ >= end_ || *p_ != '"') return false;
                    // Names are compared by their raw characters, so a key with an escape is
                    // refused: "a\/b" and "a/b" are one name in two spellings. An object may have
                    // 64 keys; the 65th makes the record undecided.
                    std::string_view key;
                    bool plain = false;
                    // Large objects are left to the strict reader (the
                    // duplicate test here is quadratic).
                    if (!string(&key, &plain) || !plain || keys.size() >= 64) return false;
                    for (const auto& seen : keys) {
                        if (seen == key) return false;
                    }
                    keys.push_back(key);
                    skip();
                    if (p_ >= end_ || *p_ != ':') return false;
                    ++p_;
                    skip();
                    // Only a field of the outermost object counts. A string is scanned here
                    // directly to keep its raw characters; a room of any other type goes through
                    // value() and leaves plain_room false.
                    const bool room = depth == 0 && key == "room";
                    if (room) {
                        root_->has_room = true;
                        if (p_ < end_ && *p_ == '"') {
                            std::string_view raw;
                            bool plain_value = false;
                            if (!string(&raw, &plain_value)) return false;
                            root_->plain_room = plain_value;
                            root_->room = raw;
                        } else if (!value(depth + 1)) {
                            return false;
                        }
                    } else if (!value(depth + 1)) {
                        return false;
                    }
                    skip();
                    if (p_ < end_ && *p_ == ',') {
                        ++p_;
                        skip();
                        continue;
                    }
                    if (p_ < end_ && *p_ == '}') {
                        ++p_;
                        if (check_) check_();
                        return true;
                    }
                    return false;
                }
            }
            case '[': {
                if (depth >= 900) return false;
                ++p_;
                skip();
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    return true;
                }
                while (true) {
                    if (!value(depth + 1)) return false;
                    skip();
                    if (p_ < end_ && *p_ == ',') {
                        ++p_;
                        skip();
                        continue;
                    }
                    if (p_ < end_ && *p_ == ']') {
                        ++p_;
                        return true;
                    }
                    return false;
                }
            }
            case '"': {
                std::string_view raw;
                bool plain = false;
                return string(&raw, &plain);
            }
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) && number();
        }
    }

    // One list per depth is enough, since an object at some depth is finished before its next
    // sibling at that depth begins.
    std::vector<std::string_view>& keys_for(int depth) {
        if (keys_.size() <= static_cast<size_t>(depth)) keys_.resize(static_cast<size_t>(depth) + 1);
        return keys_[static_cast<size_t>(depth)];
    }

    const char* p_;
    const char* end_;
    const Check& check_;
    Result* root_ = nullptr;
    std::deque<std::vector<std::string_view>>& keys_;  // deque: growing keeps outer frames' references
};

class Framer {
public:
    Framer(ByteSource& source, int64_t size, json selection, const EmitRange& emit, const Check& check,
           const ProgressSink& progress)
        : reader_(source, size, check),
          size_(size),
          selection_(std::move(selection)),
          emit_(emit),
          check_(check),
          progress_(progress) {
        // A null selection leaves format_ empty and room_ null: the first significant byte then
        // picks the adapter, and check_room accepts each record.
        if (!selection_.is_null()) {
            format_ = selection_["format"].get<std::string>();
            room_ = selection_["room"];
        }
    }

    // The order matters. whole_stream proves the source to be UTF-8 before any framing, so a bad
    // byte near the end is reported before a single span is emitted. The index digest is finished
    // only after the last emit.
    PreflightSeal run_pass() {
        PreflightSeal seal;
        seal.source_bytes = size_;
        seal.source_sha256 = whole_stream();
        int64_t pos = 0;
        // Skips byte order marks, several in a row if present. The length test comes first because
        // at() throws past the end.
        while (pos + 3 <= size_ && reader_.at(pos) == 0xEF && reader_.at(pos + 1) == 0xBB && reader_.at(pos + 2) == 0xBF) {
            pos += 3;
        }
        pos = skip_outer(pos);
        if (pos >= size_) throw FramingError("empty_source", pos, "No hand-history text supplied");
        report("preflight", pos);

        const unsigned char first = reader_.at(pos);
        const bool bracket = first == '[' || first == '{';
        // A selected format is held against the first byte instead of being overridden by it.
        // Without a selection, a bracket or brace means JSON and anything else is tried as
        // PokerStars text.
        if (format_ == ADAPTER_STARS && bracket) {
            throw FramingError("source_format", pos, "Selected English PokerStars text format does not match JSON input");
        }
        if (bracket || format_ == ADAPTER_JSON) {
            adapter_ = ADAPTER_JSON;
            int64_t end = 0;
            if (first == '[') {
                seal.container = "array";
                end = frame_array(pos, 1);
                if (count_ == 0) throw FramingError("json_container", pos, NO_HANDS);
            } else if (first == '{') {
                end = frame_object(pos, seal.container);
            } else {
                throw FramingError("json_container", pos, NO_HANDS);
            }
            // White space may follow the document. A second JSON value may not, even though the
            // spans of the first have already been emitted by now.
            if (skip_outer(end) < size_) {
                throw FramingError("json_syntax", end, "Unexpected content after JSON document");
            }
        } else {
            adapter_ = ADAPTER_STARS;
            seal.container = "pokerstars_text";
            frame_stars(pos);
        }
        seal.adapter = adapter_;
        seal.selection_fingerprint = import_sources::selection_fingerprint(selection_);
        seal.record_count = count_;
        seal.index_sha256 = index_.finish_hex();
        report("complete", size_);
        return seal;
    }

private:
    void report(std::string_view phase, int64_t checked) {
        if (progress_) progress_(Progress{phase, size_, checked, count_});
    }

    std::string whole_stream() {
        core::Sha256 sha;
        Utf8Stream utf8;
        // Offsets are multiples of READ_BYTES, so each view is a whole window and no byte is
        // skipped or hashed twice. An empty source runs no turn and is rejected later by run_pass.
        for (int64_t offset = 0; offset < size_; offset += READ_BYTES) {
            const auto piece = reader_.view(offset);
            sha.update(piece);
            if (auto failure = utf8.feed(piece)) throw FramingError("utf8", failure->offset, failure->message);
            report("seal", offset + static_cast<int64_t>(piece.size()));
        }
        if (auto failure = utf8.finish()) throw FramingError("utf8", failure->offset, failure->message);
        return sha.finish_hex();
    }

    // Outer white space: the parser's trimming set.
    int64_t skip_outer(int64_t pos) {
        while (pos < size_) {
            const unsigned char c = reader_.at(pos);
            if (c < 0x80) {
                if (!core::detail::ascii_white_space(c)) return pos;
                ++pos;
                continue;
            }
            // A non-ASCII blank takes several bytes and may straddle a window edge, so it is
            // copied out before the test. An unrecognized character ends the skipping.
            char bytes[4];
            const size_t got = reader_.peek(pos, bytes, 4);
            size_t length = 0;
            if (!core::white_space_at(std::string_view(bytes, got), 0, &length) || length == 0) return pos;
            pos += static_cast<int64_t>(length);
        }
        return pos;
    }

    int64_t skip_blanks(int64_t pos) {
        while (pos < size_ && json_blank(reader_.at(pos))) ++pos;
        return pos;
    }

    // Single exit for finished records. The ordinal is count_ before the increment, so the first
    // span has ordinal 0, and the index digest sees spans in the order of the callback.
    void emit(int64_t start, int64_t end, std::string sha256) {
        if (end - start > MAX_RECORD_BYTES) {
            throw FramingError("record_limit", start, "Record exceeds the manual record limit");
        }
        RecordSpan span{count_, start, end, std::move(sha256), adapter_};
        emit_(span);
        index_.add(span);
        ++count_;
        report("preflight", end);
    }

    // ---- JSON ----------------------------------------------------------------

    json decode(const std::string& text, int64_t start) {
        try {
            return core::parse_strict_json(text, check_);
        } catch (const core::JsonSyntaxError& error) {
            // Syntax errors carry a position within the text, moved here to a source offset: byte
            // 12 of a record at 500 is reported as 512. The other faults name the start of the
            // text.
            throw FramingError("json_syntax", start + static_cast<int64_t>(error.byte_offset()),
                               "Invalid JSON: " + error.description());
        } catch (const core::JsonTooDeep&) {
            throw FramingError("json_depth", start, core::TOO_DEEP_MESSAGE);
        } catch (const core::JsonDuplicateField& error) {
            throw FramingError("json_document", start, error.what());
        } catch (const core::JsonNonFinite& error) {
            throw FramingError("json_document", start, error.what());
        } catch (const core::JsonIntegerTooLarge& error) {
            throw FramingError("json_document", start, error.what());
        }
    }

    // The extent of the value at `start`, its bytes appended to `out`.
    // `depth` counts the containers around the value.
    int64_t extent(int64_t start, std::string& out, int depth) {
        const unsigned char c = reader_.at(start);
        if (c == '"') return scan_string(start, out);
        if (c == '[' || c == '{') return scan_container(start, out, depth);
        // A number or word runs up to a blank, comma or closing bracket and is not judged here. An
        // empty one, as in [,1], is passed on with no bytes and left to the parse.
        int64_t pos = start;
        while (pos < size_) {
            if (pos - start >= MAX_RECORD_BYTES) {
                throw FramingError("record_limit", start, "JSON value exceeds the manual record limit");
            }
            const auto piece = reader_.view(pos);
            size_t i = 0;
            while (i < piece.size() && !scalar_end(static_cast<unsigned char>(piece[i]))) ++i;
            out.append(piece.data(), i);
            pos += static_cast<int64_t>(i);
            if (i < piece.size()) break;
            run(check_);
        }
        // Needed besides the test in the loop, because one turn may add up to a whole window and
        // step over the limit.
        if (pos - start > MAX_RECORD_BYTES) {
            throw FramingError("record_limit", start, "JSON value exceeds the manual record limit");
        }
        return pos;
    }

    // Takes the position of the opening quote and returns the one past the closing quote, with
    // both quotes in out. It only finds the end; whether the escapes are valid is for decode to
    // say.
    int64_t scan_string(int64_t start, std::string& out) {
        int64_t pos = start + 1;
        out.push_back('"');
        // Kept outside the loop so that a backslash as the last byte of one window still covers
        // the first byte of the next.
        bool escape = false;
        while (true) {
            if (pos >= size_) throw FramingError("json_syntax", pos, "Unterminated JSON string");
            if (pos - start >= MAX_RECORD_BYTES) {
                throw FramingError("record_limit", start, "JSON string exceeds the manual record limit");
            }
            const auto piece = reader_.view(pos);
            // Looks no further than the record limit, so a string of exactly the limit passes and
            // a longer one stops the scan at the top of the next turn.
            const size_t limit =
                std::min(piece.size(), static_cast<size_t>(MAX_RECORD_BYTES - (pos - start)));
            size_t i = 0;
            for (; i < limit; ++i) {
                const auto c = static_cast<unsigned char>(piece[i]);
                if (escape) {
                    escape = false;
                } else if (c == '\\') {
                    escape = true;
                } else if (c == '"') {
                    out.append(piece.data(), i + 1);
                    return pos + static_cast<int64_t>(i) + 1;
                } else if (c < 0x20) {
                    throw FramingError("json_syntax", pos + static_cast<int64_t>(i),
                                       "Unescaped control character in JSON string");
                }
            }
            out.append(piece.data(), i);
            pos += static_cast<int64_t>(i);
            run(check_);
        }
    }

    int64_t scan_container(int64_t start, std::string& out, int depth) {
        // Holds the closing brackets still expected, innermost last, which keeps deep nesting off
        // the call stack. Brackets inside strings are skipped, so "]" as text cannot end a record.
        // Commas, colons and words are left to the strict checks.
        stack_.clear();
        bool in_string = false, escape = false;
        int64_t pos = start;
        while (true) {
            if (pos >= size_) {
                throw FramingError("json_syntax", pos,
                                   in_string ? "Unterminated JSON string" : "Unterminated JSON container");
            }
            if (pos - start >= MAX_RECORD_BYTES) {
                throw FramingError("record_limit", start, "JSON record exceeds the manual record limit");
            }
            const auto piece = reader_.view(pos);
            const size_t limit =
                std::min(piece.size(), static_cast<size_t>(MAX_RECORD_BYTES - (pos - start)));
            const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
            for (size_t i = 0; i < limit; ++i) {
                const unsigned char c = p[i];
                if (in_string) {
                    if (escape) {
                        escape = false;
                    } else if (c == '\\') {
                        escape = true;
                    } else if (c == '"') {
                        in_string = false;
                    } else if (c < 0x20) {
                        throw FramingError("json_syntax", pos + static_cast<int64_t>(i),
                                           "Unescaped control character in JSON string");
                    }
                    continue;
                }
                switch (c) {
                    case '"':
                        in_string = true;
                        break;
                    case '[':
                    case '{':
                        // The containers around the record count as well. Inside a "hands" array
                        // depth is 2, for the object and the array, so a hand may open MAX_NESTING
                        // - 2 levels of its own.
                        if (stack_.size() + static_cast<size_t>(depth) >= static_cast<size_t>(MAX_NESTING)) {
                            throw FramingError("json_depth", pos + static_cast<int64_t>(i), core::TOO_DEEP_MESSAGE);
                        }
                        stack_.push_back(c == '[' ? ']' : '}');
                        break;
                    case ']':
                    case '}':
                        if (stack_.empty() || stack_.back() != static_cast<char>(c)) {
                            throw FramingError("json_syntax", pos + static_cast<int64_t>(i),
                                               "Mismatched JSON container");
                        }
                        stack_.pop_back();
                        if (stack_.empty()) {
                            // The closer that empties the stack ends the record. The bytes up to
                            // and including it join those from earlier windows, so out equals the
                            // source range exactly.
                            out.append(piece.data(), i + 1);
                            return pos + static_cast<int64_t>(i) + 1;
                        }
                        break;
                    default:
                        break;
                }
            }
            out.append(piece.data(), limit);
            pos += static_cast<int64_t>(limit);
            run(check_);
        }
    }

    // Strictly decodes one record and checks its room; the quick check
    // answers the usual record without building it.
    void check_record(const std::string& text, int64_t number, int64_t start) {
        // A sure answer is enough if no room is selected or the raw room equals the selected one.
        // A differing, missing or escaped room takes the slow path, where check_room compares
        // decoded values and words the error.
        const auto quick = QuickRecordCheck(text, check_, keys_).run();
        if (quick.sure && (room_.is_null() || (quick.object && quick.plain_room && room_.is_string() &&
                                               quick.room == room_.get_ref<const std::string&>()))) {
            return;
        }
        json value = decode(text, start);
        check_room(value, number, start);
        core::release_json(value);
    }

    void check_room(const json& record, int64_t number, int64_t start) {
        if (room_.is_null()) return;
        // A record that is not an object, such as a bare number in an array, fails like one
        // without a room. Nothing of this applies when no room is selected.
        const auto room = record.is_object() ? record.find("room") : record.end();
        if (!record.is_object() || room == record.end() || *room != room_) {
            throw FramingError("selected_room", start,
                               "Canonical source room does not match the selected room at record " +
                                   std::to_string(number) + "; no hands from this input were imported");
        }
    }

    // Frames the array at `start` ('[', itself `depth` deep), each element
    // one span; returns the position after its closing bracket.
    int64_t frame_array(int64_t start, int depth) {
        // An empty array returns without emitting; the callers detect that by count_ still being
        // 0.
        int64_t pos = skip_blanks(start + 1);
        if (pos < size_ && reader_.at(pos) == ']') return pos + 1;
        int64_t number = 0;
        while (true) {
            run(check_);
            if (pos >= size_) throw FramingError("json_syntax", pos, "Unterminated JSON array");
            record_.clear();
            const int64_t end = extent(pos, record_, depth);
            // The number is 1-based and used in messages, while the span's ordinal starts at 0.
            // The check comes before emit, so a record that fails it is never handed out.
            check_record(record_, ++number, pos);
            emit(pos, end, core::sha256_hex(record_));
            pos = skip_blanks(end);
            if (pos >= size_) throw FramingError("json_syntax", pos, "Unterminated JSON array");
            const unsigned char c = reader_.at(pos);
            if (c == ']') return pos + 1;
            if (c != ',') throw FramingError("json_syntax", pos, "Expected comma or closing array");
            // Looks past the comma at once, so [1,] is reported as a trailing comma and the next
            // turn starts on a byte that exists.
            pos = skip_blanks(pos + 1);
            if (pos >= size_ || reader_.at(pos) == ']') {
                throw FramingError("json_syntax", pos, "JSON array has a trailing comma or missing value");
            }
        }
    }

    // Walks the top-level fields by hand so that a "hands" array can be framed in place instead of
    // being parsed whole. Without such a field, the object itself becomes the single record.
    int64_t frame_object(int64_t start, std::string& container) {
        std::set<std::string> keys;
        json tags = json::object();
        int64_t metadata = 0;
        bool has_hands = false;
        int64_t hands_at = start;
        int64_t pos = skip_blanks(start + 1);
        if (pos >= size_) throw FramingError("json_syntax", pos, "Unterminated JSON object");
        if (reader_.at(pos) == '}') {
            ++pos;
        } else {
            while (true) {
                run(check_);
                if (reader_.at(pos) != '"') {
                    throw FramingError("json_syntax", pos, "JSON object requires a quoted field name");
                }
                record_.clear();
                const int64_t key_end = scan_string(pos, record_);
                // Decoded before the lookup, so two spellings of one name count as duplicates.
                // This also allows just one "hands", hence one numbered array per source.
                const std::string key = decode(record_, pos).get<std::string>();
                if (!keys.insert(key).second) {
                    throw FramingError("json_document", pos, core::DUPLICATE_FIELDS_MESSAGE + key);
                }
                // Counts the bytes of the names and of the values outside "hands". For
                // {"schema_version":1,"hands":[...]} that is 16 + 1 + 7 = 24, however long the
                // array is.
                metadata += key_end - pos;
                if (metadata > MAX_METADATA_BYTES) {
                    throw FramingError("metadata_limit", pos, "JSON wrapper metadata exceeds the 16 MiB limit");
                }
                pos = skip_blanks(key_end);
                if (pos >= size_ || reader_.at(pos) != ':') {
                    throw FramingError("json_syntax", pos, "JSON object requires a colon");
                }
                pos = skip_blanks(pos + 1);
                if (pos >= size_ || reader_.at(pos) == ',' || reader_.at(pos) == '}') {
                    throw FramingError("json_syntax", pos, "JSON object field has no value");
                }
                if (key == "hands") {
                    if (reader_.at(pos) != '[') throw FramingError("json_container", pos, NO_HANDS);
                    has_hands = true;
                    hands_at = pos;
                    pos = frame_array(pos, 2);
                } else {
                    record_.clear();
                    const int64_t end = extent(pos, record_, 1);
                    json value = decode(record_, pos);
                    metadata += end - pos;
                    if (metadata > MAX_METADATA_BYTES) {
                        throw FramingError("metadata_limit", pos,
                                           "JSON wrapper metadata exceeds the 16 MiB limit; portable archives must "
                                           "use the existing bounded archive import");
                    }
                    // Other values were parsed only to prove them valid and are dropped here.
                    // These three are needed once the closing brace is reached.
                    if (key == "schema_version" || key == "export_format" || key == "export_format_version") {
                        tags[key] = std::move(value);
                    }
                    pos = end;
                }
                pos = skip_blanks(pos);
                if (pos >= size_) throw FramingError("json_syntax", pos, "Unterminated JSON object");
                const unsigned char c = reader_.at(pos);
                if (c == '}') {
                    ++pos;
                    break;
                }
                if (c != ',') throw FramingError("json_syntax", pos, "Expected comma or closing object");
                pos = skip_blanks(pos + 1);
                if (pos >= size_ || reader_.at(pos) == '}') {
                    throw FramingError("json_syntax", pos, "JSON object has a trailing comma or missing field");
                }
            }
        }
        const int64_t closing = pos - 1;
        // An empty array stands in for the hands, since only their presence is passed on. The
        // check must wait until here because a tag may come after the array in the source.
        if (has_hands) tags["hands"] = json::array();
        hand_archive::ExportTag tag = hand_archive::ExportTag::none;
        try {
            tag = hand_archive::validate_export_discriminants(tags);
        } catch (const core::ValueError& error) {
            throw FramingError("export_discriminant", closing, error.what());
        }
        // An archive is refused even if its hands have been emitted already. The size decides only
        // which error code the caller gets.
        if (tag == hand_archive::ExportTag::archive) {
            throw FramingError(size_ <= static_cast<int64_t>(hand_archive::MAX_ARCHIVE_BYTES) ? "archive_route"
                                                                                              : "archive_limit",
                               closing,
                               "Portable hand archives require the existing manual archive import path and its 7 MiB "
                               "part limit; no ordinary hand ranges are authorized");
        }
        if (has_hands) {
            if (count_ == 0) throw FramingError("json_container", hands_at, NO_HANDS);
            container = tag == hand_archive::ExportTag::canonical_bundle ? "canonical_bundle" : "hands";
            return pos;
        }
        if (pos - start > MAX_RECORD_BYTES) {
            throw FramingError("record_limit", start, "Record exceeds the manual record limit");
        }
        // The fields were scanned piece by piece, so the object is read again in one go. Its hash
        // then covers the braces, blanks and commas between them too.
        record_.clear();
        reader_.append(start, pos, record_);
        json value = decode(record_, start);
        check_room(value, 1, start);
        core::release_json(value);
        container = "single";
        emit(start, pos, core::sha256_hex(record_));
        return pos;
    }

    // ---- PokerStars text -------------------------------------------------------

    // The line from `pos` through its line feed (or the end) into `out`.
    int64_t read_line(int64_t pos, std::string& out) {
        // The line feed stays in the line and a carriage return before it is kept, so hashing the
        // lines gives the same digest as hashing the source bytes. The last line may lack a line
        // feed.
        const int64_t start = pos;
        out.clear();
        while (pos < size_) {
            if (pos - start >= MAX_RECORD_BYTES) {
                throw FramingError("record_limit", start, "A source line exceeds the manual record limit");
            }
            const auto piece = reader_.view(pos);
            const auto* newline = static_cast<const char*>(std::memchr(piece.data(), '\n', piece.size()));
            const size_t take = newline ? static_cast<size_t>(newline - piece.data()) + 1 : piece.size();
            out.append(piece.data(), take);
            pos += static_cast<int64_t>(take);
            if (newline) break;
            run(check_);
        }
        if (pos - start > MAX_RECORD_BYTES) {
            throw FramingError("record_limit", start, "A source line exceeds the manual record limit");
        }
        return pos;
    }

    // A record runs from one header line to the next. The first starts at byte 0 and the last ends
    // at size_, so the spans cover the source without gaps, and blank lines after a hand belong to
    // that hand.
    void frame_stars(int64_t first) {
        std::string line;
        int64_t pos = read_line(first, line);
        if (!import_sources::match_stars_header(line)) {
            throw FramingError("source_format", first,
                               "Unrecognized source; expected canonical JSON or an English PokerStars hand header");
        }
        int64_t record_start = 0;
        std::optional<core::Sha256> sha(std::in_place);
        // Brings byte order marks and blanks before the first header into the first digest,
        // matching its start at 0. Without it, read_record would compute another hash for that
        // span.
        reader_.hash(0, first, *sha);
        sha->update(line);
        const auto record_limit = [&] {
            if (pos - record_start > MAX_RECORD_BYTES) {
                throw FramingError("record_limit", record_start,
                                   "PokerStars record exceeds the 16 MiB manual-import limit");
            }
        };
        record_limit();
        // Bytes of lines known to continue the current record, not yet
        // hashed; always inside the current window.
        int64_t pending = pos;
        const auto flush = [&](int64_t to) {
            if (to > pending) reader_.hash(pending, to, *sha);
            pending = to;
        };
        while (pos < size_) {
            run(check_);
            // The next view() will replace the window, so bytes still waiting are hashed while
            // they are in memory. Without this they would have to be read again.
            if (pos == reader_.window_end()) flush(pos);
            const auto piece = reader_.view(pos);
            // Only lines starting with P are copied and tried as headers; the others are just
            // measured up to their line feed. If match_stars_header came to accept another first
            // byte, this test would have to change with it.
            if (piece[0] != 'P') {
                const int64_t line_start = pos;
                std::string_view rest = piece;
                while (true) {
                    const auto* newline = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
                    if (newline) {
                        pos += static_cast<int64_t>(newline - rest.data()) + 1;
                        break;
                    }
                    pos += static_cast<int64_t>(rest.size());
                    // The line goes on in the next window, so this part is hashed before view()
                    // replaces it.
                    flush(pos);
                    if (pos - line_start > MAX_RECORD_BYTES) {
                        throw FramingError("record_limit", line_start, "A source line exceeds the manual record limit");
                    }
                    if (pos >= size_) break;
                    run(check_);
                    rest = reader_.view(pos);
                }
                if (pos - line_start > MAX_RECORD_BYTES) {
                    throw FramingError("record_limit", line_start, "A source line exceeds the manual record limit");
                }
            } else {
                // The waiting bytes belong to the current record and must be hashed before it can
                // be closed. With a second header at 200 ending at 260, bytes up to 200 are
                // flushed, span 0 to 200 is emitted, and the new digest starts with the header
                // line, leaving pending at 260.
                flush(pos);
                const int64_t line_start = pos;
                pos = read_line(pos, line);
                if (import_sources::match_stars_header(line)) {
                    emit(record_start, line_start, sha->finish_hex());
                    // A fresh digest for the new record, as the old one has been finished.
                    sha.emplace();
                    record_start = line_start;
                }
                sha->update(line);
                pending = pos;
            }
            record_limit();
        }
        flush(pos);
        // No later header closes the last record, so the end of the source does.
        emit(record_start, size_, sha->finish_hex());
    }

    Reader reader_;
    int64_t size_;
    json selection_;
    std::string format_;
    json room_;
    const EmitRange& emit_;
    const Check& check_;
    const ProgressSink& progress_;
    std::string adapter_;
    int64_t count_ = 0;
    IndexDigest index_;
    // Reused for keys, values and whole records to save allocations. Each use overwrites the one
    // before, so a key is copied out before its value is scanned.
    std::string record_;
    std::vector<char> stack_;
    std::deque<std::vector<std::string_view>> keys_;
};

}  // namespace

std::string MemoryByteSource::read_at(int64_t offset, int64_t length) {
    // A start beyond the end gives an empty string, and substr shortens a length that runs over
    // it. Reader::load notices either by the byte count.
    if (offset < 0 || length < 0 || offset > size()) return {};
    return std::string(bytes_.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
}

// The message shown carries the offset, as in "Unexpected end of source (byte 70000)", while text_
// keeps the bare sentence and offset_ the number.
FramingError::FramingError(std::string code, int64_t offset, const std::string& text)
    : core::ValueError(text + " (byte " + std::to_string(offset) + ")"),
      code_(std::move(code)),
      offset_(offset),
      text_(text) {}

json RecordSpan::to_json() const {
    return {{"ordinal", ordinal}, {"start", start}, {"end", end}, {"sha256", sha256}, {"adapter", adapter}};
}

json PreflightSeal::to_json() const {
    return {{"version", version},
            {"source_bytes", source_bytes},
            {"source_sha256", source_sha256},
            {"adapter", adapter},
            {"container", container},
            {"selection_fingerprint", selection_fingerprint},
            {"record_count", record_count},
            {"index_sha256", index_sha256},
            {"max_record_bytes", max_record_bytes},
            {"max_metadata_bytes", max_metadata_bytes}};
}

// Hashes all fields of to_json, the two limits included, so a change to any of them gives another
// token, as does adding a field there.
std::string PreflightSeal::token() const { return core::sha256_hex(core::canonical_json(to_json())); }

// The line buffer lives beside the hash so that its storage is reused from span to span.
struct IndexDigest::State {
    core::Sha256 sha;
    std::string line;
};

IndexDigest::IndexDigest() : state_(new State) {}
IndexDigest::~IndexDigest() { delete state_; }

// Order counts. Feeding the same spans in the same sequence to another IndexDigest gives the
// seal's index_sha256.
void IndexDigest::add(const RecordSpan& span) {
    state_->line.clear();
    append_index_line(state_->line, span);
    state_->sha.update(state_->line);
}

std::string IndexDigest::finish_hex() { return state_->sha.finish_hex(); }

std::optional<Utf8Stream::Failure> Utf8Stream::feed(std::string_view piece) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const size_t n = piece.size();
    const int64_t base = consumed_;
    size_t i = 0;
    // Completes a character cut by the end of the last piece, one byte at a time. With E2 82
    // carried and AC first in this piece, the third byte makes a sequence of 3, the carry is
    // emptied and scanning goes on at i = 1.
    while (carried_ > 0) {
        const int r = sequence(carry_.data(), static_cast<size_t>(carried_));
        // The offset is where the character began: with 65536 bytes consumed, one carried and one
        // taken from this piece, 65536 - 2 + 1 = 65535.
        if (r == 0) return Failure{base - carried_ + static_cast<int64_t>(i), "Source must be valid UTF-8"};
        if (r > 0) {
            carried_ = 0;
            break;
        }
        if (i == n) {
            // The piece ran out with the character still open. It is counted as consumed and the
            // carry waits for the next call.
            consumed_ += static_cast<int64_t>(n);
            return std::nullopt;
        }
        carry_[static_cast<size_t>(carried_++)] = p[i++];
    }
    while (i < n) {
        if (i + 8 <= n) {
            // Skips eight ASCII bytes at once: the mask tests the top bit of each, whatever the
            // byte order. memcpy is used because p + i need not be aligned.
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const int r = sequence(p + i, n - i);
        if (r > 0) {
            i += static_cast<size_t>(r);
        } else if (r == 0) {
            return Failure{base + static_cast<int64_t>(i), "Source must be valid UTF-8"};
        } else {
            // At most three bytes are left here, since the longest sequence has four and this one
            // is incomplete.
            carried_ = static_cast<int>(n - i);
            std::memcpy(carry_.data(), p + i, n - i);
            i = n;
        }
    }
    consumed_ += static_cast<int64_t>(n);
    return std::nullopt;
}

std::optional<Utf8Stream::Failure> Utf8Stream::finish() {
    // Must follow the last feed; a carry left at this point is a character the source never
    // finished.
    if (carried_ == 0) return std::nullopt;
    return Failure{consumed_ - carried_, "Source ends with incomplete UTF-8"};
}

bool is_sha256_hex(std::string_view text) {
    // Uppercase digits are refused because digests are compared as text.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

PreflightSeal preflight(ByteSource& source, const json& selection, const EmitRange& emit_range, const Check& check,
                        const ProgressSink& progress) {
    // The selection is settled before the source is touched, so a bad one fails without any read.
    json normalized = import_sources::normalize_selection(selection);
    if (!normalized.is_null() && normalized["format"] == import_sources::NATIVE_FORMAT) {
        throw core::ValueError(
            "Native draw archive framing is supported by the direct file/paste adapter, not the resumable upload "
            "reader");
    }
    const int64_t size = source.size();
    if (size < 0) throw core::ValueError("Immutable byte source requires a nonnegative signed 64 size");
    Framer framer(source, size, std::move(normalized), emit_range, check, progress);
    return framer.run_pass();
}

std::string read_record(ByteSource& source, const json& span, const Check& check) {
    const int64_t size = source.size();
    // The order protects the lookups: operator[] on a const object requires the key to exist, so
    // each contains() comes first. Five fields with these five names also rules out extras.
    const bool shaped = span.is_object() && span.size() == 5 && span.contains("ordinal") && span.contains("start") &&
                        span.contains("end") && span.contains("adapter") && span.contains("sha256") &&
                        integer_at_least(span["ordinal"], 0) && integer_at_least(span["start"], 0) &&
                        integer_at_least(span["end"], 1) && span["sha256"].is_string() &&
                        is_sha256_hex(span["sha256"].get_ref<const std::string&>()) &&
                        (span["adapter"] == ADAPTER_JSON || span["adapter"] == ADAPTER_STARS);
    if (!shaped) throw core::ValueError(SPAN_REQUIRED);
    const int64_t start = span["start"].get<int64_t>();
    const int64_t end = span["end"].get<int64_t>();
    // Both numbers are nonnegative by now and start < end is tested first, so the subtraction
    // cannot overflow. A span of exactly the limit passes.
    if (!(start < end && end <= size && end - start <= MAX_RECORD_BYTES)) throw core::ValueError(SPAN_REQUIRED);
    Reader reader(source, size, check);
    std::string bytes;
    bytes.reserve(static_cast<size_t>(end - start));
    reader.append(start, end, bytes);
    // Compared before anything is returned, so a caller gets either the bytes that preflight
    // hashed or an error, and not a partial record.
    if (core::sha256_hex(bytes) != span["sha256"].get<std::string>()) {
        throw FramingError("source_changed", start, "Sealed source record bytes changed");
    }
    return bytes;
}

}  // namespace qm::import_framing
