#pragma once

// `word`: the text of a value for the messages: its default textual description, with every "."
// removed from both ends. Every layer that names a status or an error in a message uses it; each
// type's `describe` is found beside the type (an error's in platform/error.h).

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvane {

// Removes every "." at the start and at the end; nothing else, not even spaces.
std::string trimDots(std::string_view text);

// A text is its own description.
std::string describe(std::string_view text);

template <typename T>
std::string word(const T& value) {
  return trimDots(describe(value));
}

}  // namespace tolvane
