#pragma once
// JSON types used across the host: records serialise in field order.
#include <nlohmann/json.hpp>

namespace tw {
using json = nlohmann::ordered_json;
}
