/*
 * Folds text through ICU's UTF-16 string type, after checking that it is UTF-8 because fromUTF8
 * would silently put replacement characters in place of malformed bytes.
 */
#include "quill_mark/core/case_fold.hpp"

#include <unicode/unistr.h>
#include <unicode/uchar.h>

#include "quill_mark/core/utf8.hpp"

namespace qm::core {

std::optional<std::string> case_fold(std::string_view text) {
    if (!is_utf8(text)) return std::nullopt;
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    value.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    value.toUTF8String(out);
    return out;
}

}  // namespace qm::core
