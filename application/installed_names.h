#pragma once

#include "application/runtime_identity.h"

#include <QString>

namespace sorvani::application {

// File names of an installation on Linux. The update protocol keeps its Windows names (".exe"
// in URLs and kept installers); installed programs carry none.
inline QString installedExecutableName(const RuntimeIdentity& identity) {
    switch (identity.environment) {
    case RuntimeIdentity::Development:
        return QStringLiteral("SorvaniDev");
    case RuntimeIdentity::Test:
        return QStringLiteral("SorvaniTest");
    case RuntimeIdentity::Release:
        return QStringLiteral("Sorvani");
    }
    return QString();
}

inline QString installedLauncherName() {
    return QStringLiteral("SorvaniLauncher");
}

} // namespace sorvani::application
