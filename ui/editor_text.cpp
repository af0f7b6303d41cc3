// In-place text entry.

#include "ui/editor.h"

namespace sorvani::ui {

// Text entry is not built yet: no input is ever open, so there is nothing to commit.
bool Editor::commitText() { return textInput.isNull(); }

bool Editor::isComposing() const { return false; }

void Editor::openText(Point, std::optional<std::uint64_t>) {}

} // namespace sorvani::ui
