#pragma once

// The clean JSON document type without the JSON library's full header: for interfaces that only pass documents
// on. Include "foundation/CleanJson.h" to build or read one.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <vector>

namespace zel {

class CleanString;

using CleanJson = nlohmann::basic_json<std::map, std::vector, CleanString>;

}  // namespace zel
