#pragma once
// Unicode default full case folding, for names that must be unique without
// regard to case ("Straße" and "STRASSE" fold alike).

#include <optional>
#include <string>
#include <string_view>

namespace qm::core {

// The full case fold of well-formed UTF-8 text; nullopt when the text is not
// well-formed UTF-8.
std::optional<std::string> case_fold(std::string_view text);

}  // namespace qm::core
