#pragma once
// The framer of a sealed upload: turns the immutable bytes of one file into
// an index of record ranges without importing anything. It hashes and
// strictly checks the whole stream as UTF-8, finds the outer container of a
// canonical JSON document or the hand boundaries of English PokerStars
// text, and reports each record as a span. Only the seal returned at the very
// end authorises the index; a refused or stopped pass returns none.
//
// Memory stays bounded for any file size: reads go through one 64 KiB window
// and at most one record or one wrapper value (each at most 16 MiB) is held.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"

namespace qm::import_framing {

inline constexpr int64_t READ_BYTES = 65536;
inline constexpr int64_t MAX_RECORD_BYTES = 16777216;
inline constexpr int64_t MAX_METADATA_BYTES = 16777216;
inline constexpr int MAX_NESTING = 1000;
inline constexpr int64_t VERSION = 1;
inline constexpr int64_t MAX_SOURCE_SIZE = INT64_MAX;

inline constexpr const char* ADAPTER_JSON = "canonical_json";
inline constexpr const char* ADAPTER_STARS = "pokerstars_english_draw";

using Check = std::function<void()>;

// The bytes being framed. read_at returns exactly min(length, size - offset)
// bytes, moves no cursor and never changes; the framer asks for at most
// READ_BYTES at a time.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual int64_t size() const = 0;
    virtual std::string read_at(int64_t offset, int64_t length) = 0;
};

// Bytes held in memory (tests, pasted text, benchmarks).
class MemoryByteSource : public ByteSource {
public:
    explicit MemoryByteSource(std::string_view bytes) : bytes_(bytes) {}
    int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
    std::string read_at(int64_t offset, int64_t length) override;

private:
    std::string_view bytes_;
};

// A refusal of the framer: a value error with its code and byte offset; the
// message is the text followed by " (byte N)".
class FramingError : public core::ValueError {
public:
    FramingError(std::string code, int64_t offset, const std::string& text);
    const std::string& code() const noexcept { return code_; }
    int64_t offset() const noexcept { return offset_; }
    const std::string& text() const noexcept { return text_; }

private:
    std::string code_;
    int64_t offset_;
    std::string text_;
};

struct RecordSpan {
    int64_t ordinal = 0;
    int64_t start = 0;
    int64_t end = 0;
    std::string sha256;
    std::string adapter;

    nlohmann::json to_json() const;
    bool operator==(const RecordSpan&) const = default;
};

struct PreflightSeal {
    int64_t version = VERSION;
    int64_t source_bytes = 0;
    std::string source_sha256;
    std::string adapter;
    std::string container;
    std::string selection_fingerprint;
    int64_t record_count = 0;
    std::string index_sha256;
    int64_t max_record_bytes = MAX_RECORD_BYTES;
    int64_t max_metadata_bytes = MAX_METADATA_BYTES;

    nlohmann::json to_json() const;
    // SHA-256 of the seal's canonical JSON: the index token a session keeps.
    std::string token() const;
};

struct Progress {
    std::string_view phase;  // "seal", "preflight" or "complete"
    int64_t source_bytes = 0;
    int64_t checked_bytes = 0;
    int64_t records = 0;
};

using EmitRange = std::function<void(const RecordSpan&)>;
using ProgressSink = std::function<void(const Progress&)>;

// The record index digest: each span's compact JSON with sorted keys and a
// line feed, in ordinal order, through one SHA-256.
class IndexDigest {
public:
    IndexDigest();
    ~IndexDigest();
    IndexDigest(const IndexDigest&) = delete;
    IndexDigest& operator=(const IndexDigest&) = delete;
    void add(const RecordSpan& span);
    std::string finish_hex();

private:
    struct State;
    State* state_;
};

// A strict incremental UTF-8 decoder over consecutive pieces of one stream.
// feed/finish return the failure (absolute offset of the sequence's first
// byte and the message) or nothing.
class Utf8Stream {
public:
    struct Failure {
        int64_t offset;
        std::string message;
    };
    std::optional<Failure> feed(std::string_view piece);
    std::optional<Failure> finish();

private:
    std::array<unsigned char, 4> carry_{};
    int carried_ = 0;
    int64_t consumed_ = 0;  // bytes fed before the current piece
};

// Frames the whole source and returns the seal. `selection` is a source
// selection or null (automatic detection). `check` runs before and after
// every read, in every scanning loop and at every JSON hook; anything that
// `emit_range`, `check` or `progress` raises ends the pass unchanged.
PreflightSeal preflight(ByteSource& source, const nlohmann::json& selection, const EmitRange& emit_range,
                        const Check& check = {}, const ProgressSink& progress = {});

// Re-reads one indexed range (a span as JSON) and returns its bytes, after
// checking that they still hash to its digest.
std::string read_record(ByteSource& source, const nlohmann::json& span, const Check& check = {});

// A 64-character lower-case hexadecimal text.
bool is_sha256_hex(std::string_view text);

}  // namespace qm::import_framing
