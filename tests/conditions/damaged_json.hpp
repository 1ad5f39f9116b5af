#pragma once
// Random damage to a JSON record, for tests that hold a fast reader to the
// JSON road: values replaced, members and items dropped, anywhere.

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace damaged_json {

using nlohmann::json;

// Every place in `value`, containers included, the whole value first.
inline std::vector<json::json_pointer> places_of(const json& value) {
    std::vector<json::json_pointer> places;
    const std::function<void(const json&, const json::json_pointer&)> walk = [&](const json& at_value,
                                                                                const json::json_pointer& at) {
        places.push_back(at);
        if (at_value.is_object()) {
            for (const auto& [key, child] : at_value.items()) walk(child, at / key);
        } else if (at_value.is_array()) {
            for (std::size_t i = 0; i < at_value.size(); ++i) walk(at_value[i], at / i);
        }
    };
    walk(value, json::json_pointer());
    return places;
}

// A copy of `base` with one to three damages (none for the first trial);
// the whole value is replaced only when `whole` allows it.
inline json damage(const json& base, const std::vector<json::json_pointer>& places,
                   const std::vector<json>& replacements, std::mt19937& random, int trial, bool whole) {
    json out = base;
    const int damages = trial == 0 ? 0 : 1 + static_cast<int>(random() % 3);
    for (int d = 0; d < damages; ++d) {
        const auto& place = places[random() % places.size()];
        if (!out.contains(place) || (place.empty() && !whole)) continue;
        if (place.empty()) {
            out = replacements[random() % replacements.size()];
        } else if (random() % 5 == 0) {
            const json::json_pointer parent = place.parent_pointer();
            if (out[parent].is_object()) out[parent].erase(place.back());
            if (out[parent].is_array()) out[parent].erase(std::stoul(place.back()));
        } else {
            out[place] = replacements[random() % replacements.size()];
        }
    }
    return out;
}

}  // namespace damaged_json
