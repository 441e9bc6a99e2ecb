/*
 * Renders an error as one line, its text appearing twice: quoted, and under
 * NSLocalizedDescription.
 */
#include "platform/error.h"

namespace tolvane {

std::string Error::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription +
         "\" UserInfo={NSLocalizedDescription=" + localizedDescription + "}";
}

}  // namespace tolvane
