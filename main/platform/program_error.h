#pragma once

// The program's own errors: the domain "tolvane".

#include <cstdint>

#include "platform/error.h"

namespace tolvane {

inline constexpr const char* programErrorDomain = "tolvane";

enum class ProgramError : std::int64_t {
  notFound = 1,  // the songs asked for are not in the catalog
};

// The error of songs asked for that are not in the catalog: its description is "notFound".
Error notFoundError();

}  // namespace tolvane
