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

bool Document::parse(std::string_view text) {
    text_ = text;
    at_ = 0;
    nodes_.clear();
    decoded_.clear();
    // A leading byte-order mark is no part of a JSON document.
    bool ok = !text.starts_with("\xEF\xBB\xBF");
    if (ok) {
        skip_space();
        ok = value(0);
        skip_space();
        ok = ok && at_ == text_.size();
    }
    if (!ok) nodes_.clear();
    return ok;
}

const Node* Document::find(const Node* object, std::string_view name) const {
    if (object == nullptr || object->kind != Kind::Object) return nullptr;
    const Node* item = first(object);
    for (uint32_t i = 0; i < object->count; ++i, item = next(item)) {
        if (item->name == name) return item;
    }
    return nullptr;
}

// A string after its opening quote; in place unless it has an escape.
bool Document::string(std::string_view& out) {
    const size_t start = at_;
    bool escaped = false;
    while (at_ < text_.size()) {
        const size_t run = at_;
        while (at_ < text_.size() && STRING_PLAIN[static_cast<unsigned char>(text_[at_])]) ++at_;
        if (escaped) scratch_.append(text_.substr(run, at_ - run));
        if (at_ >= text_.size()) break;
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') {
            ++at_;
            if (!escaped) {
                out = text_.substr(start, at_ - 1 - start);
            } else {
                out = decoded_.emplace_back(scratch_);
            }
            return true;
        }
        if (c < 0x20) return false;
        if (c == '\\') {
            if (!escaped) scratch_.assign(text_.substr(start, at_ - start));
            escaped = true;
            if (++at_ >= text_.size()) return false;
            const char e = text_[at_++];
            switch (e) {
                case '"': scratch_ += '"'; break;
                case '\\': scratch_ += '\\'; break;
                case '/': scratch_ += '/'; break;
                case 'b': scratch_ += '\b'; break;
                case 'f': scratch_ += '\f'; break;
                case 'n': scratch_ += '\n'; break;
                case 'r': scratch_ += '\r'; break;
                case 't': scratch_ += '\t'; break;
                case 'u': {
                    const auto hex4 = [&](unsigned& code) {
                        if (at_ + 4 > text_.size()) return false;
                        code = 0;
                        for (int i = 0; i < 4; ++i) {
                            const int d = hex_value(text_[at_++]);
                            if (d < 0) return false;
                            code = code * 16 + static_cast<unsigned>(d);
                        }
                        return true;
                    };
                    unsigned code = 0;
                    if (!hex4(code) || (code >= 0xdc00 && code <= 0xdfff)) return false;
                    if (code >= 0xd800 && code <= 0xdbff) {
                        unsigned low = 0;
                        if (!take('\\') || !take('u') || !hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    }
                    core::append_utf8(scratch_, code);
                    break;
                }
                default: return false;
            }
            continue;
        }
        const size_t length = c < 0x80 ? 1 : core::utf8_sequence_length(text_, at_);
        if (length == 0) return false;
        if (escaped) scratch_.append(text_.substr(at_, length));
        at_ += length;
    }
    return false;
}

bool Document::number(Node& node) {
    const size_t start = at_;
    const bool negative = take('-');
    if (take('0')) {
    } else if (at_ < text_.size() && text_[at_] >= '1' && text_[at_] <= '9') {
        while (at_ < text_.size() && ascii_digit(text_[at_])) ++at_;
    } else {
        return false;
    }
    bool fraction = false;
    if (take('.')) {
        fraction = true;
        const size_t digits = at_;
        while (at_ < text_.size() && ascii_digit(text_[at_])) ++at_;
        if (at_ == digits) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
        fraction = true;
        ++at_;
        if (!take('+')) take('-');
        const size_t digits = at_;
        while (at_ < text_.size() && ascii_digit(text_[at_])) ++at_;
        if (at_ == digits) return false;
    }
    const std::string_view token = text_.substr(start, at_ - start);
    if (fraction) {
        // Overflow to an infinity is refused; underflow reads as zero.
        node.kind = Kind::Number;
        const std::string copy(token);
        return std::isfinite(std::strtod(copy.c_str(), nullptr));
    }
    node.kind = Kind::Integer;
    if (negative) {
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), node.integer);
        return error == std::errc();
    }
    uint64_t read = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), read);
    if (error != std::errc()) return false;
    node.wide = read > static_cast<uint64_t>(INT64_MAX);
    node.integer = node.wide ? 0 : static_cast<int64_t>(read);
    return true;
}

bool Document::value(size_t depth) {
    if (at_ >= text_.size()) return false;
    const size_t index = nodes_.size();
    nodes_.emplace_back();
    const char c = text_[at_];
    const auto close = [&] {
        nodes_[index].end = static_cast<uint32_t>(nodes_.size());
        return true;
    };
    if (c == '{' || c == '[') {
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
            nodes_[item].name = name;
            ++count;
            skip_space();
            if (take(object ? '}' : ']')) break;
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
    return number(nodes_[index]) && close();
}

}  // namespace qm::flat_json
