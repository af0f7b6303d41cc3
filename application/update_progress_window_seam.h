#pragma once

// What the update progress window mode reaches outside itself, as one record so tests can run
// the mode in process against a temporary exchange folder and a stand-in installer.

#include "application/runtime_identity.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace sorvani::application {

struct UpdateProgressEnvironment {
    RuntimeIdentity identity = compiledRuntimeIdentity();
    /// The installer's process, opened for waiting; empty when it cannot be opened.
    std::function<std::shared_ptr<void>(unsigned long processId)> openInstaller;
    /// True while the opened installer still runs.
    std::function<bool(const std::shared_ptr<void>& process)> installerRunning;
    /// The installation root of an application executable, empty when the installation
    /// records name none.
    std::function<QString(const QString& applicationPath, const RuntimeIdentity& identity)>
        installedRoot;
    /// Starts a program detached in a working folder; false when it did not start.
    std::function<bool(const QString& program, const QStringList& arguments,
                       const QString& workingFolder)>
        startDetached;
    /// The folder the mode exchanges its files in: the running executable's folder.
    std::function<QString()> exchangeFolder;
};

/// The environment of a real run: the platform's process calls, the installation records,
/// QProcess for the launcher and the executable's own folder.
UpdateProgressEnvironment defaultUpdateProgressEnvironment();

/// The mode with its outside reach given.
int runUpdateProgressWindow(const QStringList& arguments, const UpdateProgressEnvironment& environment);

} // namespace sorvani::application
