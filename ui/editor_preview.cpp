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
    std::uint64_t bytes = addResourceBytes(static_cast<std::uint64_t>(displayImage.sizeInBytes()),
                                           static_cast<std::uint64_t>(dimmedImage.sizeInBytes()));
    if (pinDisplay)
        bytes = addResourceBytes(bytes, static_cast<std::uint64_t>(
                                            std::max(0LL, pinDisplay->workingBytes())));
    return addResourceBytes(bytes, textWorkingBytes());
}

bool Editor::captureFrameReady() { return !pinDisplay || pinDisplay->captureFrameReady(); }

} // namespace sorvani::ui
