// The pinned image's wheel zoom, resize and screen constraint.

#include "ui/editor.h"

namespace sorvani::ui {

void Editor::finishWheelScaling() { wheelScaling = false; }

void Editor::pinResizeStep(QPointF) {}

void Editor::constrainToScreens() {}

} // namespace sorvani::ui
