#pragma once

#include <memory>

class QObject;

namespace sorvani::application {

/// The whole program: decides the mode from the command line and returns the exit code.
int qMain(int argc, char** argv);

/// The application-wide filter that gives tooltips their dark rounded look; install it as an
/// event filter on the application object.
std::unique_ptr<QObject> makeToolTipAppearance(QObject* parent);

} // namespace sorvani::application
