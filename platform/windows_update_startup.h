#pragma once

// The start-up monitor of a new version and its named start-up event. The monitor starts the
// new version in pending-update mode and waits up to 15 s for it to set the event.

#include <QString>

#include <memory>

namespace sorvani::platform {

// 0: the new version set the event and still runs; 2: the installer or the event could not be
// opened; 3: the new version did not start; 4: it ended, or did not signal in time (killed).
int monitorUpdateStartup(const QString& applicationPath, unsigned long installerProcessId);
// Empty unless identifier is a lower-case UUID without braces and the event exists.
std::shared_ptr<void> openUpdateStartupEvent(const QString& identifier);
bool signalUpdateStartup(const std::shared_ptr<void>& event);

} // namespace sorvani::platform
