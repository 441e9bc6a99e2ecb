#pragma once

// The simulated service's player errors: the domain "tolvane.simulator".

#include <cstdint>
#include <string>
#include <utility>

#include "platform/error.h"

namespace tolvane {

inline constexpr const char* simulatorErrorDomain = "tolvane.simulator";

enum class SimulatedPlayerError : std::int64_t {
  emptyQueue = 1,  // nothing to play
  // 5 is Engine::nothingPlayableCode: nothing in the queue could be played.
};

// A player error of the simulated service. Any code: the test interface makes the service give
// errors of its own choosing.
inline Error simulatedPlayerError(std::int64_t code, std::string text) {
  return Error{simulatorErrorDomain, code, std::move(text)};
}

inline Error simulatedPlayerError(SimulatedPlayerError code, std::string text) {
  return simulatedPlayerError(static_cast<std::int64_t>(code), std::move(text));
}

}  // namespace tolvane
