// The work of POST /advanced-slice: each model sliced as its own plate with its own profile, the
// plates combined into one multi-profile plate, and that plate uploaded to the printer host. Kept
// apart from the HTTP code (whose zlib header collides with the archive package the plates use).
#pragma once

#include <functional>
#include <string>

#include "app/status/status.hpp"
#include "cmd/agent/state.hpp"

namespace agent {

// A request's form value by name; the empty text when it is absent.
using FormLookup = std::function<std::string(const std::string& name)>;

// advancedSlice from the form values "count", "printer", "profile", "name" and, for i = 1 … count,
// "profiles_<i>" and "stls_<i>". The plates (numbered 2 … count + 1) and the host's profile list
// belong to this call alone. Every plate directory made here, the combined one included, is gone
// when it returns. On failure the handler's line has been printed and the error is answered.
[[nodiscard]] status::Result<> AdvancedSlice(AgentState& state, const FormLookup& form);

}  // namespace agent
