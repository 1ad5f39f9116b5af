#pragma once
// A JSON text read under the strict reader's rules (well-formed UTF-8, no
// byte-order mark, names unique in every object, integers within 64 bits,
// finite numbers, nesting bounded) into one flat list of nodes that point
// into the text. Hot readers of stored envelopes use it where building an
// nlohmann tree per row cost more than the decisions made from it.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qm::flat_json {

enum class Kind : uint8_t { Null, False, True, Integer, Number, String, Array, Object };

struct Node {
    Kind kind = Kind::Null;
    // An integer above INT64_MAX: `integer` is not its value.
    bool wide = false;
    int64_t integer = 0;
    // For a container, the count of its items or members.
    uint32_t count = 0;
    // One past this node's last descendant: the next sibling.
    uint32_t end = 0;
    std::string_view name;  // the member name inside an object
    std::string_view text;  // a string's value
};

class Document {
public:
    // False when `text` is not one strict JSON document; the nodes are then
    // empty. Views stay valid while the text and this document live.
    // `depth` is the nesting the text sits at inside a larger document.
    bool parse(std::string_view text, std::size_t depth = 0);

    // A document built node by node, in document order, without text: a
    // container opens before its items and closes after the last of them.
    // It reads as the text it stands for would.
    void clear();
    std::size_t open(Kind kind, std::string_view name = {});
    void close(std::size_t container);
    void add(Kind kind, std::string_view name, int64_t integer = 0, std::string_view text = {});
    // `other`'s whole document as one value named `name`; its views keep
    // pointing into other's text, which must outlive this document's use.
    void graft(const Document& other, std::string_view name);

    const Node* root() const { return nodes_.empty() ? nullptr : nodes_.data(); }
    // The member `name` of an object node, else null (absent and non-object
    // alike).
    const Node* find(const Node* object, std::string_view name) const;
    // A container's first item (when count > 0) and a node's next sibling.
    const Node* first(const Node* container) const { return container + 1; }
    const Node* next(const Node* node) const { return nodes_.data() + node->end; }

private:
    bool value(std::size_t depth);
    bool string(std::string_view& out);
    bool number(Node& node);
    void skip_space();
    bool take(char c);

    std::string_view text_;
    std::size_t at_ = 0;
    std::vector<Node> nodes_;
    // Strings with escapes, decoded; a deque keeps earlier ones in place.
    std::deque<std::string> decoded_;
    std::string scratch_;
};

// The lexing both strict readers of stored texts share. A string after its
// opening quote at `at`: its text in place when it has no escape, else
// decoded into `scratch` (`escaped` set). False when malformed.
bool read_string(std::string_view text, std::size_t& at, std::string& scratch, std::string_view& out,
                 bool& escaped);
// A number at `at`: Invalid, Real (finite) or Integer, with its token.
enum class Number { Invalid, Real, Integer };
Number read_number(std::string_view text, std::size_t& at, std::string_view& token);

// Whether the node is a string equal to `text`.
inline bool is_text(const Node* node, std::string_view text) {
    return node != nullptr && node->kind == Kind::String && node->text == text;
}

}  // namespace qm::flat_json
