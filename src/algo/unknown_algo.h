#pragma once
// The message for an --algo name no algo is registered under.

#include <string>

// "Unknown algo NAME", with " (did you mean X?)" when a listed algo X has a
// near name (base/near_name.h).
std::string unknownAlgoText(const char* name);
