// The helper's executable: the helper on the simulated catalog, its listing and the other answers
// of the command line in this process; a music library in the library program.

#include "music/command_line.h"
#include "music/start_library_program.h"

int main(int argc, char** argv) {
  return tolvane::runCommandLine(argc, argv, [argv](const tolvane::CommandLine&, const std::string&) {
    return tolvane::startLibraryProgram(argv);
  });
}
