#include "application/update_progress_window.h"

namespace sorvani::application {

// Waiting for the update progress window: until it exists this mode refuses every invocation.
int runUpdateProgressWindow(const QStringList& arguments) {
    Q_UNUSED(arguments);
    return 2;
}

} // namespace sorvani::application
