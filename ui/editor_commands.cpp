// The editor's commands outside pointer gestures: tools, undo and redo, deletion, editing mode,
// the owner's busy and freeze states, and the keyboard.

#include "ui/editor.h"
#include "ui/editor_handles.h"
#include "ui/surface.h"
#include "ui/text_input.h"

#include "document/renderer.h"

#include <QApplication>
#include <QCursor>
#include <QHideEvent>
#include <QKeyEvent>
#include <QKeySequence>

#include <algorithm>
#include <utility>
#include <cmath>
#include <new>
#include <stdexcept>

namespace sorvani::ui {

// Text still open is committed first, and a refused commit keeps the old tool. A successful change
// drops the selection and loads the tool's preset, so the style shown belongs to the next mark and
// not to the one selected before.
void Editor::setTool(Tool chosen) {
    finishWheelScaling();
    if (busy || frozen || gesture != GestureKind::None || !commitText()) {
        // The toolbar already shows the chosen tool; it must hear the one that stays.
        notify();
        return;
    }
    selectedId.reset();
    hoverId.reset();
    tool = chosen;
    style = preset(chosen);
    // The W key returns to this shape when the current tool is not one of the three.
    if (chosen == Tool::Rectangle || chosen == Tool::Ellipse || chosen == Tool::Line)
        lastShapeTool = chosen;
    // Hover feedback depends on the tool, but it is refreshed only when this window is the one
    // under the cursor; a toolbar or another window may cover that spot.
    if (isVisible() && QApplication::topLevelAt(QCursor::pos()) == this)
        updatePointer(mapFromGlobal(QCursor::pos()));
    update();
    notify();
}

namespace {

// Numbers are compared exactly. The background counts only when both styles carry one, so a style
// without a background equals one that differs in nothing else.
bool sameStyle(const Style& a, const Style& b) {
    if (!(a.color == b.color) || a.width != b.width || a.opacity != b.opacity ||
        a.textSize != b.textSize || a.mosaicCell != b.mosaicCell)
        return false;
    return !a.background || !b.background || *a.background == *b.background;
}

} // namespace

// Works on a copy, so a preview and the commit that follows it use the same calculation. An id
// that matches no mark gives the content back unchanged.
Content Editor::restyled(const Content& from, std::uint64_t id, const Style& value) const {
    Content content = from;
    for (Annotation& mark : content.annotations) {
        if (mark.id != id)
            continue;
        mark.style = value;
        // The text is measured again from its first point, so that corner stays put while the box
        // grows or shrinks with the text size.
        if (mark.type == Tool::Text && !mark.points.empty()) {
            const Point origin = mark.points.front();
            const Rect box = rendering::measureText(QString::fromStdString(mark.text),
                                                    QPointF(origin.x, origin.y), value.textSize);
            mark.points = {{box.x, box.y}, {box.x + box.width, box.y + box.height}};
        } else if (mark.type == Tool::NumberedMarker) {
            // A marker keeps its centre, and its diameter is the text size held to 16 to 96. A box
            // from 10 to 42 has its centre at 26; text size 48 makes it 2 to 50.
            const Rect b = mark.bounds();
            const Point centre{b.x + b.width / 2, b.y + b.height / 2};
            const double d = std::clamp(value.textSize, 16.0, 96.0);
            mark.points = {{centre.x - d / 2, centre.y - d / 2}, {centre.x + d / 2, centre.y + d / 2}};
        }
    }
    return content;
}

// Takes one of three paths: into the open text input, into the current tool's preset when no mark
// is selected, or onto the selected mark. Only the last tells a preview, kept in liveContent, from
// a commit, which goes through an edit request. False means the value was not taken.
bool Editor::setStyle(const Style& value, bool preview) {
    finishWheelScaling();
    if (busy || frozen || gesture != GestureKind::None || isComposing())
        return false;
    const Annotation* mark = selectedMark();
    // The width is divided by the mark's scale, or by the display scale without a mark, then
    // turned into source pixels. Width 6 at scale 2 gives 3, and 4.5 at a pixel ratio of 1.5. Both
    // results must be finite, above zero and at most 65536.
    if (usesStrokeWidth(tool)) {
        const double scale = mark ? mark->scale : displayScale();
        const double w = value.width / scale;
        const double device = w * session->devicePixelRatio;
        if (!std::isfinite(scale) || scale <= 0.0 || !std::isfinite(w) || w <= 0.0 ||
            w > 65536.0 || !std::isfinite(device) || device <= 0.0 || device > 65536.0) {
            if (onMessage)
                onMessage(QStringLiteral(
                    "当前比例下的标注粗细超出支持范围，请放大图片或减小粗细后重试。"));
            return false;
        }
    }
    if (!textInput.isNull()) {
        style = value;
        // Restyling an existing text leaves the preset alone; only a new text passes its style on
        // to the next one.
        if (!editedTextId)
            storePreset(Tool::Text, value);
        applyTextStyle();
        notify();
        return true;
    }
    if (!mark) {
        selectedId.reset();
        style = value;
        stylePreview = false;
        liveContent.reset();
        storePreset(tool, value);
        notify();
        return true;
    }
    // An unchanged style sends no edit request. It also ends a running preview, since there is
    // nothing left to commit.
    if (sameStyle(mark->style, value)) {
        stylePreview = false;
        style = value;
        liveContent.reset();
        update();
        notify();
        return true;
    }
    // These are copied out because the mark pointer may not outlive the edit below.
    const std::uint64_t id = mark->id;
    const Tool markTool = mark->type;
    const double oldWidth = mark->style.width;
    // Twice the content plus 1024: content of 10000 bytes gives 21024. The preview below asks for
    // four times that plus 65536, which is 149632.
    const std::uint64_t bound =
        addResourceBytes(multiplyResourceBytes(contentBytes(currentContent()), 2), 1024);
    if (!preview) {
        EditRequest request;
        request.kind = kEditCommit;
        request.bytes = bound;
        // The content is read when the request is built, not when it is created, so the lambda
        // holds the id and never the mark.
        request.build = [this, id, value] { return restyled(currentContent(), id, value); };
        const bool refused = edit(request) == EditResult::Refused;
        stylePreview = false;
        liveContent.reset();
        if (refused) {
            reloadStyleFromSelection();
            update();
            notify();
            return false;
        }
        style = value;
        // Only a changed stroke width carries over to the tool's preset; colour and the other
        // values stay with this mark.
        if (usesStrokeWidth(markTool) && value.width != oldWidth) {
            Style kept = preset(markTool);
            kept.width = value.width;
            storePreset(markTool, kept);
        }
        refresh();
        return true;
    }
    // A preview bypasses the edit request, so it must ask for its memory here. A failed allocation
    // ends the same way as a refusal: the preview is dropped and the stored style comes back.
    bool admitted = admitBytes(reserveAvailable,
                               addResourceBytes(multiplyResourceBytes(bound, 4), 65536));
    if (admitted) {
        try {
            liveContent = restyled(currentContent(), id, value);
        } catch (const std::bad_alloc&) {
            admitted = false;
        } catch (const std::length_error&) {
            admitted = false;
        }
    }
    if (!admitted) {
        stylePreview = false;
        liveContent.reset();
        reloadStyleFromSelection();
        if (onMessage)
            onMessage(editResourcesShort());
        update();
        notify();
        return false;
    }
    stylePreview = true;
    style = value;
    update();
    notify();
    return true;
}

// Renumbers the selected marker, or sets the number for the next one when no marker is selected. A
// number already in place succeeds without an edit.
bool Editor::setNextNumber(int number) {
    finishWheelScaling();
    if (busy || frozen || isComposing() || gesture != GestureKind::None || number < 1 ||
        number > 999)
        return false;
    const Annotation* mark = selectedMark();
    const bool marker = mark && mark->type == Tool::NumberedMarker;
    if ((marker ? mark->number : currentContent().nextNumber) == number)
        return true;
    const std::optional<std::uint64_t> id = marker ? std::optional(mark->id) : std::nullopt;
    EditRequest request;
    request.kind = kEditCommit;
    request.bytes = contentBytes(currentContent());
    request.build = [this, id, number] {
        Content content = currentContent();
        if (!id) {
            content.nextNumber = number;
            return content;
        }
        // The next number follows the largest one left after the change: with markers 1, 2 and 5,
        // turning 5 into 3 makes it 4. Once 999 is in use it becomes 0.
        int largest = 0;
        for (Annotation& each : content.annotations) {
            if (each.id == *id)
                each.number = number;
            if (each.type == Tool::NumberedMarker)
                largest = std::max(largest, each.number);
        }
        content.nextNumber = largest >= 999 ? 0 : largest + 1;
        return content;
    };
    if (edit(request) == EditResult::Refused) {
        notify();
        return false;
    }
    requestPreview();
    update();
    notify();
    return true;
}

// True when no preview is pending; otherwise the result of committing the previewed style.
bool Editor::finishStylePreview() { return !stylePreview || setStyle(style, false); }

void Editor::deleteSelected() {
    if (!selectedMark() || !commitText())
        return;
    const std::uint64_t id = *selectedId;
    EditRequest request;
    request.kind = kEditCommit;
    request.bytes = contentBytes(currentContent());
    request.build = [this, id] {
        Content content = currentContent();
        std::erase_if(content.annotations, [id](const Annotation& mark) { return mark.id == id; });
        return content;
    };
    // A refusal leaves the mark selected.
    if (edit(request) == EditResult::Refused)
        return;
    selectedId.reset();
    style = preset(tool);
    requestPreview();
    update();
    notify();
}

void Editor::performUndo(bool redo) {
    finishWheelScaling();
    if (busy || frozen || gesture != GestureKind::None || !commitText())
        return;
    EditRequest request;
    request.kind = redo ? kEditRedo : kEditUndo;
    // Anything but an applied step leaves selection and style alone. After an applied one the
    // selected mark may no longer exist, so the selection goes.
    if (edit(request) != EditResult::Applied)
        return;
    selectedId.reset();
    style = preset(tool);
    requestPreview();
    update();
    notify();
}

void Editor::setEditing(bool on) {
    // A capture always edits; only a pin turns editing on and off.
    if (capture || busy || frozen)
        return;
    if (!capture && on && prepareForEditing && !prepareForEditing(this))
        return;
    if (!commitText())
        return;
    cancelGesture();
    editing = on;
    selectedId.reset();
    hoverId.reset();
    tool = Tool::None;
    style = preset(tool);
    updatePointer(lastPointer);
    updateChrome(false);
    update();
    notify();
}

// Unlike setEditing, this also works while busy, leaving open text uncommitted then, and it
// refuses during a gesture instead of cancelling it.
bool Editor::finishEditingForSwitch() {
    finishWheelScaling();
    if (capture || frozen || gesture != GestureKind::None || (!busy && !commitText()))
        return false;
    editing = false;
    selectedId.reset();
    hoverId.reset();
    tool = Tool::None;
    style = preset(tool);
    updatePointer(lastPointer);
    updateChrome(false);
    update();
    notify();
    return true;
}

bool Editor::setBusy(bool on) {
    if (on) {
        // The preview must be committed before busy is set, because setStyle refuses while busy.
        if (stylePreview && !setStyle(style, false))
            return false;
        cancelGesture();
    }
    busy = on;
    if (!textInput.isNull())
        textInput->setReadOnly(on);
    updatePointer(lastPointer);
    updateChrome(false);
    update();
    return true;
}

bool Editor::setCaptureFreeze(bool on) {
    finishWheelScaling();
    if (on) {
        // A pin being moved or resized is completed, not cancelled.
        if (gesture == GestureKind::PinMove || gesture == GestureKind::PinResize)
            completeGesture();
        // Any other gesture would edit the document on its release while a capture is prepared.
        cancelGesture();
        // A refused commit has already put the mark's stored style back.
        if (stylePreview && !setStyle(style, false)) {
            stylePreview = false;
            liveContent.reset();
        }
        // Set only after the preview is settled, since setStyle refuses once frozen.
        frozen = true;
    } else {
        frozen = false;
        // The pointer may have come or gone while hover events were ignored.
        syncPinHover();
    }
    showTextFrame(!frozen);
    updateChrome(false);
    update();
    // Paints at once, without waiting for the event loop.
    repaint();
    return true;
}

void Editor::hideEvent(QHideEvent* e) {
    pinHovered = false;
    if (pinSelected) {
        pinSelected = false;
        updatePinDecoration();
    }
    // A hidden editor keeps no pending preview; it is committed here.
    if (stylePreview)
        setStyle(style, false);
    cancelGesture();
    QWidget::hideEvent(e);
    updateChrome(false);
    showTextFrame(false);
    notify();
}

// The caller must check that onCopyColor is set. The colour is passed on in the form #1A2B3C.
void Editor::copyColorUnderPointer() {
    if (session->source.isNull())
        return;
    onCopyColor(session->source.pixelColor(pixelUnderPointer()).name(QColor::HexRgb).toUpper());
}

void Editor::keyPressEvent(QKeyEvent* e) {
    if (e->isAutoRepeat() || busy || frozen)
        return;
    const auto keyboardAction = [this](Action action) {
        if (onKeyboardAction)
            onKeyboardAction(this, action);
        else if (onAction)
            onAction(this, action);
    };
    // Each press undoes one layer: open text, then a gesture, then a pin's editing mode or the
    // capture itself. It comes before the editing check, so it also works outside editing.
    if (e->key() == Qt::Key_Escape) {
        if (!textInput.isNull())
            cancelText(true);
        else if (gesture != GestureKind::None)
            cancelGesture();
        else if (!capture)
            setEditing(false);
        else if (onAction)
            onAction(this, Action::Exit);
        return;
    }
    if (!editing || gesture != GestureKind::None)
        return;
    if (e->matches(QKeySequence::Undo)) {
        performUndo(false);
        return;
    }
    if (e->matches(QKeySequence::Redo)) {
        performUndo(true);
        return;
    }
    if (e->matches(QKeySequence::Copy)) {
        keyboardAction(Action::Copy);
        return;
    }
    if (e->matches(QKeySequence::Save)) {
        keyboardAction(Action::Save);
        return;
    }
    // The keypad and group-switch flags say where a key sits, not that a modifier is held.
    const Qt::KeyboardModifiers held =
        e->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
    // The standard shortcuts are handled above, so the plain keys below act only without
    // modifiers.
    if (held != Qt::NoModifier)
        return;
    switch (e->key()) {
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        deleteSelected();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (hasSelection())
            keyboardAction(Action::Copy);
        return;
    default:
        break;
    }
    // Until a capture has a selection, the tool keys do nothing and C copies the colour under the
    // pointer.
    if (capture && !hasSelection()) {
        if (e->key() == Qt::Key_C && pointerInside && gesture == GestureKind::None &&
            textInput.isNull() && onCopyColor)
            copyColorUnderPointer();
        return;
    }
    // Cycles rectangle, ellipse, line and back; from another tool it returns to the last shape
    // used.
    if (e->key() == Qt::Key_W) {
        if (tool == Tool::Rectangle)
            setTool(Tool::Ellipse);
        else if (tool == Tool::Ellipse)
            setTool(Tool::Line);
        else if (tool == Tool::Line)
            setTool(Tool::Rectangle);
        else
            setTool(lastShapeTool);
        return;
    }
    static constexpr std::pair<int, Tool> kToolKeys[] = {
        {Qt::Key_Q, Tool::None},        {Qt::Key_E, Tool::Arrow}, {Qt::Key_R, Tool::Highlighter},
        {Qt::Key_A, Tool::Pen},         {Qt::Key_S, Tool::Text},  {Qt::Key_D, Tool::Mosaic},
        {Qt::Key_F, Tool::NumberedMarker},
    };
    for (const auto& [key, chosen] : kToolKeys) {
        if (e->key() == key) {
            setTool(chosen);
            return;
        }
    }
    QWidget::keyPressEvent(e);
}

} // namespace sorvani::ui
