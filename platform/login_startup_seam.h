#pragma once

#include <QString>

#include <functional>

namespace sorvani::platform::login_startup_seam {

// Runs right after every write or removal of a startup entry, before it is read back. Tests play
// another program that changes the entry at that moment; the program leaves it empty.
inline std::function<void(const QString& path)> afterEntryWritten;

} // namespace sorvani::platform::login_startup_seam
