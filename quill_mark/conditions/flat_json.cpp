/*
 * Reads strict JSON by recursive descent into one vector of nodes in document order, where each
 * finished node's end is the index just past its subtree. parse drives value, which appends a
 * node, calls itself for the children and then fills in the end, so siblings are reached by
 * jumping and no child pointers are needed. open, add, close and graft build the same layout
 * without text. Strings without escapes stay views into the text, while decoded ones live in
 * decoded_.
 */
#include "quill_mark/conditions/flat_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"

namespace qm::flat_json {

namespace {

// Bytes that stand for themselves inside a string.
constexpr std::array<bool, 256> STRING_PLAIN = [] {
    // Quote, backslash, control bytes and those from 0x80 up stay false, so read_string stops at
    // them and treats each kind separately.
    std::array<bool, 256> out{};
    for (int c = 0x20; c < 0x80; ++c) out[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return out;
}();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void Document::skip_space() {
    while (at_ < text_.size()) {
        const char c = text_[at_];
        // These four are the whole of JSON's white space; isspace would also let through vertical
        // tab and form feed.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++at_;
    }
}

bool Document::take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
        ++at_;
        return true;
    }
    return false;
}

// Reuses the vectors' storage from an earlier parse, so nodes and decoded strings obtained before
// this call are no longer valid.
bool Document::parse(std::string_view text, std::size_t depth) {
    text_ = text;
    at_ = 0;
    nodes_.clear();
    decoded_.clear();
    // A leading byte-order mark is no part of a JSON document.
    bool ok = !text.starts_with("\xEF\xBB\xBF");
    if (ok) {
        skip_space();
        ok = value(depth);
        skip_space();
        // Anything but white space after the first value refuses the text, as in "{} {}".
        ok = ok && at_ == text_.size();
    }
    // A failure can leave containers whose end was not set; dropping all nodes makes root() null,
    // so no half-read tree can be walked.
    if (!ok) nodes_.clear();
    return ok;
}

const Node* Document::find(const Node* object, std::string_view name) const {
    if (object == nullptr || object->kind != Kind::Object) return nullptr;
    const Node* item = first(object);
    // The count bounds the walk: after the last member next(item) may point past the vector, and
    // it is not read then.
    for (uint32_t i = 0; i < object->count; ++i, item = next(item)) {
        if (item->name == name) return item;
    }
    return nullptr;
}

// On success `at` stands just after the closing quote. When `escaped` is set, `out` is a view of
// `scratch` and lasts only until the caller uses that buffer again.
bool read_string(std::string_view text, std::size_t& at, std::string& scratch, std::string_view& out,
                 bool& escaped) {
    const size_t start = at;
    escaped = false;
    const auto take = [&](char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    while (at < text.size()) {
        // Runs of plain ASCII are passed over first; most strings are one.
        const size_t run = at;
        while (at < text.size() && STRING_PLAIN[static_cast<unsigned char>(text[at])]) ++at;
        // Before the first escape nothing is copied; from then on each run must be, as the result
        // no longer matches the source bytes.
        if (escaped) scratch.append(text.substr(run, at - run));
        if (at >= text.size()) break;
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            out = escaped ? std::string_view(scratch) : text.substr(start, at - start);
            ++at;
            return true;
        }
        if (c < 0x20) return false;
        if (c == '\\') {
            // Only the first escape copies the text before it; a later assign would wipe out what
            // has been decoded. For ab\ncd the buffer is "ab", then gets the line feed, then "cd".
            if (!escaped) scratch.assign(text.substr(start, at - start));
            escaped = true;
            if (++at >= text.size()) return false;
            const char e = text[at++];
            switch (e) {
                case '"': scratch += '"'; break;
                case '\\': scratch += '\\'; break;
                case '/': scratch += '/'; break;
                case 'b': scratch += '\b'; break;
                case 'f': scratch += '\f'; break;
                case 'n': scratch += '\n'; break;
                case 'r': scratch += '\r'; break;
                case 't': scratch += '\t'; break;
                case 'u': {
                    const auto hex4 = [&](unsigned& code) {
                        if (at + 4 > text.size()) return false;
                        code = 0;
                        for (int i = 0; i < 4; ++i) {
                            const int d = hex_value(text[at++]);
                            if (d < 0) return false;
                            code = code * 16 + static_cast<unsigned>(d);
                        }
                        return true;
                    };
                    unsigned code = 0;
                    // A low surrogate may not come first; it is valid only as the second half of
                    // the pair read below.
                    if (!hex4(code) || (code >= 0xdc00 && code <= 0xdfff)) return false;
                    if (code >= 0xd800 && code <= 0xdbff) {
                        unsigned low = 0;
                        if (!take('\\') || !take('u') || !hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    }
                    core::append_utf8(scratch, code);
                    break;
                }
                default: return false;
            }
            continue;
        }
        // Plain characters, quotes, backslashes and controls are dealt with by now, so this is the
        // start of a multi-byte sequence, and a length of 0 marks it as malformed.
        const size_t length = c < 0x80 ? 1 : core::utf8_sequence_length(text, at);
        if (length == 0) return false;
        if (escaped) scratch.append(text.substr(at, length));
        at += length;
    }
    return false;
}

// Takes the longest number at `at` and leaves what follows to the caller. For 01 it returns the
// integer 0 and stops at the 1, which the caller then refuses as neither a separator nor the end.
Number read_number(std::string_view text, std::size_t& at, std::string_view& token) {
    const size_t start = at;
    const auto take = [&](char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    const auto digits = [&] {
        const size_t first = at;
        while (at < text.size() && ascii_digit(text[at])) ++at;
        return at > first;
    };
    take('-');
    if (!take('0')) {
        if (at >= text.size() || text[at] < '1' || text[at] > '9') return Number::Invalid;
        digits();
    }
    bool fraction = false;
    if (take('.')) {
        fraction = true;
        if (!digits()) return Number::Invalid;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        // An exponent makes the number Real even when its value is whole, so 1e3 is not an
        // Integer.
        fraction = true;
        ++at;
        if (!take('+')) take('-');
        if (!digits()) return Number::Invalid;
    }
    token = text.substr(start, at - start);
    // An Integer has only been checked for form; whether it fits in 64 bits is settled in
    // Document::number.
    if (!fraction) return Number::Integer;
    // Overflow to an infinity is refused; underflow reads as zero.
    const std::string copy(token);
    return std::isfinite(std::strtod(copy.c_str(), nullptr)) ? Number::Real : Number::Invalid;
}

void Document::clear() {
    text_ = {};
    at_ = 0;
    nodes_.clear();
    decoded_.clear();
}

// Returns an index and not a pointer because later additions may move the vector. The node's end
// stays 0 until close sets it.
std::size_t Document::open(Kind kind, std::string_view name) {
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.name = name;
    return nodes_.size() - 1;
}

void Document::close(std::size_t container) {
    uint32_t count = 0;
    // Hops from child to child by their ends, so inner containers must be closed first. If item 1
    // is a leaf, item 2 an object with two leaves and item 5 a leaf, the walk goes 1, 2, 5, 6 and
    // counts three.
    for (std::size_t item = container + 1; item < nodes_.size(); item = nodes_[item].end) ++count;
    nodes_[container].count = count;
    nodes_[container].end = static_cast<uint32_t>(nodes_.size());
}

// The name and text are kept as views, so the caller's characters must outlive the use of the
// node.
void Document::add(Kind kind, std::string_view name, int64_t integer, std::string_view text) {
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.name = name;
    node.integer = integer;
    node.text = text;
    node.end = static_cast<uint32_t>(nodes_.size());
}

// `other` must be a different document, since its nodes are read while this list grows. Its
// decoded strings are referred to as well, so it must not be parsed again or cleared meanwhile.
void Document::graft(const Document& other, std::string_view name) {
    const auto offset = static_cast<uint32_t>(nodes_.size());
    for (const Node& node : other.nodes_) {
        nodes_.push_back(node);
        // Ends are absolute indexes: grafted at offset 5, a root whose end was 3 ends at 8.
        nodes_.back().end += offset;
    }
    // A document whose parse failed has no nodes, so nothing is added and find reports the member
    // as absent.
    if (!other.nodes_.empty()) nodes_[offset].name = name;
}

// A string after its opening quote; escaped ones are kept in the document.
bool Document::string(std::string_view& out) {
    bool escaped = false;
    if (!read_string(text_, at_, scratch_, out, escaped)) return false;
    // scratch_ is overwritten by the next escaped string, so the text gets its own copy before the
    // view is handed out.
    if (escaped) out = decoded_.emplace_back(scratch_);
    return true;
}

bool Document::number(Node& node) {
    std::string_view token;
    const Number kind = read_number(text_, at_, token);
    if (kind == Number::Invalid) return false;
    if (kind == Number::Real) {
        // The value of a real number is not stored; the node records only that one stood here.
        node.kind = Kind::Number;
        return true;
    }
    node.kind = Kind::Integer;
    // from_chars refuses a minus sign for unsigned types, so negatives are read as signed, and one
    // below INT64_MIN refuses the document.
    if (token.starts_with('-')) {
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), node.integer);
        return error == std::errc();
    }
    uint64_t read = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), read);
    if (error != std::errc()) return false;
    // 9223372036854775808 still fits in 64 unsigned bits and is marked wide with integer 0;
    // 18446744073709551616 fails above.
    node.wide = read > static_cast<uint64_t>(INT64_MAX);
    node.integer = node.wide ? 0 : static_cast<int64_t>(read);
    return true;
}

bool Document::value(size_t depth) {
    if (at_ >= text_.size()) return false;
    // Kept as an index because the recursive calls grow nodes_ and would leave a reference
    // dangling.
    const size_t index = nodes_.size();
    nodes_.emplace_back();
    const char c = text_[at_];
    const auto close = [&] {
        nodes_[index].end = static_cast<uint32_t>(nodes_.size());
        return true;
    };
    if (c == '{' || c == '[') {
        // Only containers are measured against the limit; a scalar inside the deepest allowed one
        // is still read.
        if (depth >= static_cast<size_t>(core::JSON_MAX_DEPTH)) return false;
        ++at_;
        const bool object = c == '{';
        nodes_[index].kind = object ? Kind::Object : Kind::Array;
        skip_space();
        if (take(object ? '}' : ']')) return close();
        uint32_t count = 0;
        while (true) {
            skip_space();
            std::string_view name;
            if (object) {
                if (!take('"') || !string(name)) return false;
                // Names are unique among this object's members so far.
                for (size_t sibling = index + 1; sibling < nodes_.size(); sibling = nodes_[sibling].end) {
                    if (nodes_[sibling].name == name) return false;
                }
                skip_space();
                if (!take(':')) return false;
                skip_space();
            }
            const size_t item = nodes_.size();
            if (!value(depth + 1)) return false;
            // The child's node is created inside value, so its name can be set only once that call
            // returns.
            nodes_[item].name = name;
            ++count;
            skip_space();
            if (take(object ? '}' : ']')) break;
            // After a comma the loop demands another item, so a trailing comma as in [1,] is
            // refused.
            if (!take(',')) return false;
        }
        nodes_[index].count = count;
        return close();
    }
    if (c == '"') {
        ++at_;
        std::string_view text;
        if (!string(text)) return false;
        nodes_[index].kind = Kind::String;
        nodes_[index].text = text;
        return close();
    }
    const auto literal = [&](std::string_view word, Kind kind) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        nodes_[index].kind = kind;
        return close();
    };
    if (c == 't') return literal("true", Kind::True);
    if (c == 'f') return literal("false", Kind::False);
    if (c == 'n') return literal("null", Kind::Null);
    // Any other character ends up here and is refused unless it starts a number. The reference
    // stays valid because number adds no nodes.
    return number(nodes_[index]) && close();
}

}  // namespace qm::flat_json
