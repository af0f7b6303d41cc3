#pragma once

#include "application/runtime_identity.h"

#include <QString>

#include <functional>

namespace sorvani::application {

// After a confirmed update: removes old version folders and kept installers that the
// installation records prove to be ours and unchanged. Silent; runs on any thread.
void cleanupCompletedUpdate(const QString& applicationPath, const RuntimeIdentity& identity);

namespace update_cleanup_seam {
// Called right before an old version's files are deleted (tests change the tree there).
extern std::function<void()> beforeDeletion;
} // namespace update_cleanup_seam

} // namespace sorvani::application
