#pragma once

namespace sorvani::application {

/// The whole program: decides the mode from the command line and returns the exit code.
int qMain(int argc, char** argv);

} // namespace sorvani::application
