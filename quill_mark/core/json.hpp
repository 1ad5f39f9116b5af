#pragma once
// The one canonical JSON writer and the one strict JSON reader of the system.
//
// Canonical text: keys sorted by code point, "," and ":" without spaces,
// non-ASCII characters written as themselves, short escapes for the quotation
// mark, backslash, backspace, form feed, line feed, carriage return and tab,
// "\u00xx" for the other control characters, integers exact, doubles in their
// shortest round-trip digits laid out as Python's repr does, NaN and the
// infinities refused.
//
// Strict reading: a member name repeated in one object, the constants NaN,
// Infinity and -Infinity and numbers that overflow a double are refused,
// integers are kept exact (64-bit), nesting is bounded.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"

namespace qm::core {

// Deepest nesting of arrays and objects that is read or written.
inline constexpr int JSON_MAX_DEPTH = 1000;

inline constexpr const char* DUPLICATE_FIELDS_MESSAGE = "Source JSON contains duplicate fields: ";
inline constexpr const char* NON_FINITE_MESSAGE = "Source JSON numbers must be finite";
inline constexpr const char* TOO_DEEP_MESSAGE = "Source JSON nesting is too deep";
inline constexpr const char* INTEGER_TOO_LARGE_MESSAGE = "Source JSON integers must fit in 64 bits";

// A grammar error. what() is the description with its position, for example
// "syntax error while parsing value - invalid literal: line 1 column 5 (char 4)";
// callers that report it to users prefix "Invalid JSON: ".
class JsonSyntaxError : public ValueError {
public:
    JsonSyntaxError(std::string description, std::size_t line, std::size_t column, std::size_t char_offset,
                    std::size_t byte_offset);
    const std::string& description() const noexcept { return description_; }
    std::size_t line() const noexcept { return line_; }          // 1-based
    std::size_t column() const noexcept { return column_; }      // 1-based, in code points
    std::size_t char_offset() const noexcept { return char_offset_; }  // 0-based, in code points
    std::size_t byte_offset() const noexcept { return byte_offset_; }  // 0-based, in UTF-8 bytes

private:
    std::string description_;
    std::size_t line_, column_, char_offset_, byte_offset_;
};

// A member name repeated in one object (at any depth).
class JsonDuplicateField : public ValueError {
public:
    explicit JsonDuplicateField(std::string field);
    const std::string& field() const noexcept { return field_; }

private:
    std::string field_;
};

// NaN, Infinity, -Infinity or a number that overflows a double.
class JsonNonFinite : public ValueError {
public:
    JsonNonFinite() : ValueError(NON_FINITE_MESSAGE) {}
};

// Empties an array or object, freeing its tree bottom-up; the value is left
// empty and is destroyed as usual afterwards. nlohmann's destructor moves every
// nested value through a heap stack (a second pass and an allocation per nested
// container) so that no depth can overflow the call stack; here trees of
// ordinary depth are torn down directly, and anything nested deeper than
// JSON_MAX_DEPTH is still left to that destructor.
void release_json(nlohmann::json& value);

// More than JSON_MAX_DEPTH nested arrays and objects.
class JsonTooDeep : public ValueError {
public:
    JsonTooDeep() : ValueError(TOO_DEEP_MESSAGE) {}
};

// More values (scalars, arrays and objects, the outermost included) than
// the reader was allowed to build.
class JsonTooManyValues : public ValueError {
public:
    JsonTooManyValues() : ValueError("JSON document holds more values than allowed") {}
};

// An integer literal outside the signed and unsigned 64-bit ranges: refused
// rather than rounded to a double.
class JsonIntegerTooLarge : public ValueError {
public:
    JsonIntegerTooLarge() : ValueError(INTEGER_TOO_LARGE_MESSAGE) {}
};

// A value the canonical writer cannot write.
class JsonWriteError : public ValueError {
public:
    enum class Reason { NonFinite, InvalidUtf8, TooDeep, Unsupported };
    JsonWriteError(Reason reason, const std::string& message) : ValueError(message), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

// Layout of JSON text. The defaults are the canonical layout; other texts
// the system keeps (stored validations, received records shown back) differ
// only in these choices. Numbers are always written the canonical way.
struct JsonTextOptions {
    bool sort_keys = true;      // an ordered_json's members sorted by code point (a json's always are)
    bool spaced = false;        // ", " and ": " instead of "," and ":"
    bool ensure_ascii = false;  // non-ASCII as \uxxxx escapes, surrogate pairs above U+FFFF
    bool allow_nan = false;     // NaN, Infinity and -Infinity as bare words instead of refused
};

std::string json_text(const nlohmann::json& value, const JsonTextOptions& options);
std::string json_text(const nlohmann::ordered_json& value, const JsonTextOptions& options);

// Appends what json_text writes for `value` when it sits `depth` containers
// deep inside a larger value (the nesting limit counts from the outermost).
// For writers that lay out the enclosing text themselves.
void append_json_text(std::string& out, const nlohmann::json& value, const JsonTextOptions& options, int depth = 0);
void append_json_text(std::string& out, const nlohmann::ordered_json& value, const JsonTextOptions& options,
                      int depth = 0);
// Appends one string value as json_text writes it.
void append_json_string(std::string& out, std::string_view text, const JsonTextOptions& options);

// Canonical text of a value (see the top of this file).
std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const nlohmann::ordered_json& value);

// Canonical text of an object that leaves out the top-level members for which
// omit(name) is true; nested members are all written. Refuses a non-object
// with JsonWriteError(Unsupported).
std::string canonical_json_omitting(const nlohmann::json& object, bool (*omit)(std::string_view name));

// Appends the canonical text of a value to out.
void append_canonical_json(std::string& out, const nlohmann::json& value);

// A double in its shortest round-trip digits with Python's repr layout:
// positional for decimal exponents -4..15 with at least one digit after the
// point, otherwise d[.ddd]e±XX. NaN and the infinities raise JsonWriteError.
std::string format_double(double value);

// Strict reading of one JSON document. `check`, when given, is called after
// every object and every fractional number (the points where a cancellable
// reader may stop); its exception passes through unchanged.
nlohmann::json parse_strict_json(std::string_view text, const std::function<void()>& check = {});

// Relaxations of the strict rules for reading back texts that older writers
// may have produced. Everything else stays strict.
struct JsonReadOptions {
    bool allow_duplicates = false;  // a repeated member keeps its last value
    bool allow_non_finite = false;  // NaN, Infinity and -Infinity read as doubles (literals
                                    // that overflow a double are still refused)
    bool wide_integers_as_double = false;  // integers beyond 64 bits read as doubles, which
                                           // every integer check then refuses by its own rule
    // The most values the document may hold (0: no bound). Small values cost
    // far more memory as a tree than as text, so a reader of untrusted text
    // bounds them by number, not only by bytes.
    std::size_t max_values = 0;
};
nlohmann::json parse_json(std::string_view text, const JsonReadOptions& options,
                          const std::function<void()>& check = {});

// The same as parse_strict_json, keeping object members in received order.
nlohmann::ordered_json parse_strict_json_ordered(std::string_view text, const std::function<void()>& check = {});

// A record with a documented member order: the members named in `order`
// that it has, in that order, then any others in code-point order. A value
// that is not an object is returned as it is.
nlohmann::ordered_json in_order(const nlohmann::json& record, std::initializer_list<std::string_view> order);

// The member `key` of `value`, or null when `value` is not an object or has
// no such member (absent and null read alike).
const nlohmann::json& member(const nlohmann::json& value, std::string_view key);

}  // namespace qm::core
