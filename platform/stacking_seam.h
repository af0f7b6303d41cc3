#pragma once

#include <functional>

class QWidget;

namespace sorvani::platform::stacking_seam {

// Called after each window a restack moved. Tests change the scene mid-way through it; the
// program leaves it empty.
inline std::function<void(QWidget* moved)> afterWindowMoved;

} // namespace sorvani::platform::stacking_seam
