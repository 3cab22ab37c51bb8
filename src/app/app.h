// The application: its description, the command table and the run of one command line.
#pragma once

namespace nimbo {

/// Parses argv, runs one command and prints its error; returns the process exit status.
int RunApp(int argc, char** argv);

}  // namespace nimbo
