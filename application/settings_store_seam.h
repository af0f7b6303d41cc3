#pragma once

#include <QString>

#include <functional>

namespace sorvani::application::settings_store_seam {

// Runs inside every replacement of the settings file once the new bytes wait in the save file,
// right before the file is compared with what was read. Tests play a writer that ignores the
// lock through it; the program leaves it empty.
inline std::function<void(const QString& path)> beforeFinalComparison;

} // namespace sorvani::application::settings_store_seam
