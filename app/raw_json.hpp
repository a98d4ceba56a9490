#pragma once
// JSON texts passed through as the service wrote them: only insignificant white space is removed,
// so numbers and member order stay exactly as they came.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace t31 {

// The text without white space outside strings. Fails when the text is not valid JSON.
Result<std::string> CompactJSON(std::string_view text);

// The members of a JSON object text as (decoded name, raw "name":value text) in their order.
// Fails when the text is not a JSON object.
Result<std::vector<std::pair<std::string, std::string>>> ObjectMembers(std::string_view text);

}  // namespace t31
