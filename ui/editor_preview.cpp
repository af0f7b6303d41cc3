// The background preview of a document revision and the editor's byte accounting.

#include "ui/editor.h"

#include "platform/windows_pin_display.h"

namespace sorvani::ui {

void Editor::requestPreview() {}

void Editor::refresh() {
    requestPreview();
    update();
    notify();
}

void Editor::reportRenderFailure() {}

unsigned long long Editor::workingBytes() const {
    return pinDisplay ? static_cast<unsigned long long>(std::max(0LL, pinDisplay->workingBytes()))
                      : 0ULL;
}

bool Editor::captureFrameReady() { return !pinDisplay || pinDisplay->captureFrameReady(); }

} // namespace sorvani::ui
