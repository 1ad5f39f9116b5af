/*
 * Turns the controls of a job request into a typed Context. checked() settles the key set, then
 * dataset and epoch, then the generation, and the first failure picks the message raised.
 */
#include "quill_mark/service/job_context.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/service/server_routes.hpp"

namespace qm::job_context {

using nlohmann::json;

namespace {

constexpr int64_t SAFE = 9007199254740991;
constexpr const char* CONTEXT_FIELDS[] = {"expected_dataset", "expected_database_epoch",
                                          "expected_selection_generation"};

bool safe_integer(const json& value) {
    if (!value.is_number_integer()) return false;
    // Compared as unsigned, since a value above the signed range would turn negative if read as
    // int64_t.
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(SAFE);
    return value.get<int64_t>() >= 0 && value.get<int64_t>() <= SAFE;
}

}  // namespace

bool canonical_decimal(const json& value, size_t max_digits) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > max_digits) return false;
    // Zero may stand alone, but "007" fails the next test, so each number has one accepted
    // spelling.
    if (text == "0") return true;
    if (text[0] < '1' || text[0] > '9') return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Context checked(const json& controls, bool query, std::initializer_list<const char*> fields, const Messages& messages) {
    // With two route fields exactly five keys must be present. This is settled before the lookups
    // below, because operator[] on a const object requires the key to exist.
    bool exact = controls.is_object() && controls.size() == fields.size() + 3;
    for (const char* key : CONTEXT_FIELDS) exact = exact && controls.contains(key);
    for (const char* key : fields) exact = exact && controls.contains(key);
    if (!exact) throw core::ValueError(messages.fields);
    const json& dataset = controls["expected_dataset"];
    const json& epoch = controls["expected_database_epoch"];
    if ((dataset != "user" && dataset != "demo") || !server::is_lower_hex(epoch, 32)) {
        throw core::ValueError(messages.database);
    }
    json generation = controls["expected_selection_generation"];
    if (query) {
        if (!canonical_decimal(generation)) throw core::ValueError(messages.canonical);
        // The default limit of 16 digits keeps stoull from overflowing; "9999999999999999"
        // converts and is then refused by safe_integer().
        generation = std::stoull(generation.get<std::string>());
    }
    if (!safe_integer(generation)) throw core::ValueError(messages.generation);
    return {dataset.get<std::string>(), epoch.get<std::string>(), generation.get<int64_t>()};
}

}  // namespace qm::job_context
