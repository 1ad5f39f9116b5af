// Feeds arbitrary bytes to the strict JSON reader. A refusal must be a
// ValueError; a value that is read must survive the canonical writer and read
// back equal, in both member orders.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json value;
    try {
        value = qm::core::parse_strict_json(text);
    } catch (const qm::core::ValueError&) {
        try {
            qm::core::parse_strict_json_ordered(text);
        } catch (const qm::core::ValueError&) {
            return 0;
        }
        std::abort();  // the two readers must agree on refusals
    }
    const nlohmann::ordered_json ordered = qm::core::parse_strict_json_ordered(text);
    const std::string canonical = qm::core::canonical_json(value);
    if (qm::core::canonical_json(ordered) != canonical) std::abort();
    if (qm::core::parse_strict_json(canonical) != value) std::abort();
    return 0;
}
