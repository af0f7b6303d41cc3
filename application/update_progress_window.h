#pragma once

#include <QStringList>

namespace sorvani::application {

// The update progress window mode, run while an installer replaces the program. `arguments` are
// the six command-line arguments after the program path, the first being
// "--update-progress-window"; the result is the process exit code (2 when the arguments or the
// mode's preconditions fail). It runs the application's event loop itself.
int runUpdateProgressWindow(const QStringList& arguments);

} // namespace sorvani::application
