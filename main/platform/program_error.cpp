/*
 * Builds the notFound error: domain tolvane, code 1, text notFound.
 */
#include "platform/program_error.h"

namespace tolvane {

Error notFoundError() {
  return Error{programErrorDomain, static_cast<std::int64_t>(ProgramError::notFound), "notFound"};
}

}  // namespace tolvane
