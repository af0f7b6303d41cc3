// The pinned image's chrome windows: decoration, action bar and resize handles.

#include "ui/editor.h"

namespace sorvani::ui {

int Editor::pinHandleAt(QPointF) const { return -1; }

void Editor::updateChrome(bool) {}

void Editor::updatePinDecoration() {}

void Editor::releasePinHandleGrab() {}

void Editor::stackToolbar() {}

void Editor::restackChrome() {}

} // namespace sorvani::ui
