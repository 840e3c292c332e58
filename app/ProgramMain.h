#pragma once
// The program: start-up, the GTK main loop and the teardown, in a fixed order.
namespace mivo {

// Returns the exit code: 0 after a normal end (window closed, SIGTERM, SIGHUP or SIGINT, or a
// page host failure), 1 for a command-line error, "--help", an unknown front end, an unreadable
// "--iq-file" or no display.
int ProgramMain(int argc, char** argv);

}  // namespace mivo
