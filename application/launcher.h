#pragma once

// The launcher, a separate program at an installation's root: the login item starts it, and
// the update progress window asks it to retry an update.

namespace sorvani::application {

/// Its file name in the installation root.
inline constexpr const char* launcherFileName = "SorvaniLauncher";

} // namespace sorvani::application
