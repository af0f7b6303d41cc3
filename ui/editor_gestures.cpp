// Pointer gestures: the press dispatch, the moves of each gesture kind, pen growth, and the one
// edit each gesture sends when it ends. Moves change only the draft in `liveContent`; the
// document sees the gesture once, at its release.

#include "ui/editor.h"
#include "ui/editor_handles.h"

#include "document/renderer.h"

#include <QMouseEvent>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <stdexcept>

namespace sorvani::ui {

namespace {

// Shared with text entry, which creates marks too.
std::atomic<std::uint64_t> nextMarkIdCounter{1};

// appendPenPoint refuses the whole stroke once it holds this many points, and its capacity growth
// is clamped to the same number.
constexpr std::size_t kPenSampleLimit = 1000000;
constexpr std::size_t kPenFirstCapacity = 64;
constexpr std::uint64_t kPenPathBytesPerPoint = 288;
constexpr std::uint64_t kPenSampleBytesPerPoint = 17;

QString markTooLarge() { return QStringLiteral("标注超出支持的资源范围，本笔未提交。"); }

// Keeps drag points on the selection, with its far edges allowed. The inner std::max matters
// because std::clamp needs its lower bound not to exceed its upper one, which a negative width or
// height would break.
Point clampInto(Point q, const Rect& r) {
    return {std::clamp(q.x, r.x, std::max(r.x, r.x + r.width)),
            std::clamp(q.y, r.y, std::max(r.y, r.y + r.height))};
}

} // namespace

// fetch_add returns the value before the increment, so the first caller gets 1 and concurrent
// callers still get different ids.
std::uint64_t takeMarkId() { return nextMarkIdCounter.fetch_add(1); }

// ---- Mark look-ups -----------------------------------------------------------------------------

const Annotation* Editor::selectedMark() const {
    if (!selectedId)
        return nullptr;
    for (const Annotation& mark : currentContent().annotations)
        if (mark.id == *selectedId)
            return &mark;
    return nullptr;
}

// Searches from the back of the list, so where marks overlap the one added last wins.
const Annotation* Editor::markAt(Point q) const {
    const double scale = displayScale();
    // Six display units turned into document units: 3 at scale 2, 12 at scale 0.5. At 0.001 or
    // below the result stays at 6000, which also avoids a division by zero.
    const double tolerance = scale > 0.001 ? 6.0 / scale : 6000.0;
    const auto& marks = currentContent().annotations;
    for (auto it = marks.rbegin(); it != marks.rend(); ++it)
        if (it->hitTest(q, tolerance))
            return &*it;
    return nullptr;
}

// Selecting a mark also switches the tool and style to the mark's own, so the controls describe
// what is selected.
void Editor::chooseMark(const Annotation& mark) {
    selectedId = mark.id;
    tool = mark.type;
    style = mark.style;
    // A marker's size is the width of its bounds, as startNewMark builds it, so the style takes
    // its size from there.
    if (mark.type == Tool::NumberedMarker)
        style.textSize = mark.bounds().width;
    if (mark.type == Tool::Rectangle || mark.type == Tool::Ellipse || mark.type == Tool::Line)
        lastShapeTool = mark.type;
}

// When the selected id no longer resolves, the stale id is dropped and the style falls back to the
// tool's preset.
void Editor::reloadStyleFromSelection() {
    if (const Annotation* mark = selectedMark()) {
        style = mark->style;
        if (mark->type == Tool::NumberedMarker)
            style.textSize = mark->bounds().width;
        return;
    }
    selectedId.reset();
    style = preset(tool);
}

// Overwrites in place, which keeps the mark's position in the stacking order. An id missing from
// the draft changes nothing. Callers must make sure liveContent is set.
void Editor::replaceLiveMark(const Annotation& mark) {
    for (Annotation& live : liveContent->annotations) {
        if (live.id == mark.id) {
            live = mark;
            return;
        }
    }
}

// ---- Press -------------------------------------------------------------------------------------

void Editor::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(e);
        return;
    }
    if (busy || frozen)
        return;
    // Gives this press its own serial, so a failure recorded in failedGesture for an earlier
    // gesture cannot make completeGesture cancel this one.
    ++gestureSerial;
    if (prepareForActivation && !prepareForActivation(this))
        return;
    if (stylePreview && !setStyle(style, false))
        return;
    const QPointF position = e->position();
    if (capture && exitButton.contains(position.toPoint())) {
        if (onAction)
            onAction(this, Action::Exit);
        return;
    }
    if (onSummonConsumed)
        onSummonConsumed(this);
    // With text entry open, the press is spent on committing the text and starts no gesture.
    if (!textInput.isNull()) {
        commitText();
        return;
    }
    updatePointer(position);
    if (!capture) {
        raise();
        activateWindow();
    }
    setFocus(Qt::OtherFocusReason);

    // Mark gestures measure in document units. Pin moves measure in screen coordinates, because
    // the window travels under the pointer and widget positions would shift with it.
    pressPoint = documentPoint(position);
    pressGlobal = e->globalPosition();
    const Rect selection = currentContent().selection;
    // Mosaic ignores handles here and marks further down, so a mosaic can be started on top of an
    // existing mark.
    const bool onMarkHandle = tool != Tool::Mosaic && hoverId && hoverHandle >= 0;
    const int handle = capture ? handleAt(selection, position) : pinHandleAt(position);

    if (!capture) {
        // A press on a pin edits content only in editing mode, and only on a mark handle or, away
        // from the pin's own handles, with a tool active or over a mark. Any other press moves or
        // resizes the window.
        const bool annotates =
            editing && (onMarkHandle || (handle < 0 && tool != Tool::None) ||
                        (handle < 0 && markAt(pressPoint) != nullptr));
        if (!annotates) {
            // Window gestures leave the marks alone, so no annotations are copied and liveContent
            // stays empty; completeGesture then sends no edit for them.
            gestureBase = Content{selection, {}, 1};
            // pinMoveStep measures from this rectangle and cancelGesture restores it.
            pressGeometry = geometry();
            liveContent.reset();
            grabOffset = {};
            regionDragging = false;
            pinMoving = false;
            gestureHandle = handle;
            if (handle < 0) {
                gesture = GestureKind::PinMove;
                if (editing) {
                    selectedId.reset();
                    hoverId.reset();
                    style = preset(tool);
                } else {
                    pinSelected = true;
                    updatePinDecoration();
                }
            } else {
                gesture = GestureKind::PinResize;
                if (!editing) {
                    pinSelected = true;
                    updatePinDecoration();
                }
                // A resize begins its geometry change at the press. A move leaves that to the
                // first real step in pinMoveStep, so a plain click begins none.
                beginGeometry(true);
            }
            return;
        }
    }

    // Starting text on an empty spot needs no draft, so it branches off before the budget check
    // and the two content copies.
    if (tool == Tool::Text && atLeastOneUnit(selection) && selection.contains(pressPoint) &&
        !markAt(pressPoint) && !onMarkHandle && handle < 0) {
        selectedId.reset();
        hoverId.reset();
        openText(pressPoint, std::nullopt);
        return;
    }

    // Four times the current content plus 65536 bytes is requested before anything is copied:
    // content of 100000 bytes asks for 465536.
    const std::uint64_t pressBytes =
        addResourceBytes(multiplyResourceBytes(contentBytes(currentContent()), 4), 65536);
    if (!admitBytes(reserveAvailable, pressBytes)) {
        if (onMessage)
            onMessage(editResourcesShort());
        return;
    }
    pressGeometry = geometry();
    bool copied = true;
    // The second copy can fail after the first succeeded, so both are cleared on failure. The
    // gesture kind is not set yet, which means a failure here starts nothing.
    try {
        gestureBase = currentContent();
        liveContent = gestureBase;
    } catch (const std::bad_alloc&) {
        copied = false;
    } catch (const std::length_error&) {
        copied = false;
    }
    if (!copied) {
        liveContent.reset();
        gestureBase = Content{};
        if (onMessage)
            onMessage(editResourcesShort());
        return;
    }
    grabOffset = {};
    regionDragging = false;
    pinMoving = false;

    // Without a usable selection, a capture starts a region whose draft is the preselection.
    // Releasing without a drag therefore selects the preselection, provided it measures at least
    // one unit each way.
    if (!atLeastOneUnit(gestureBase.selection)) {
        if (!capture) {
            liveContent.reset();
            return;
        }
        updatePreselection();
        gesture = GestureKind::Region;
        gestureHandle = -1;
        liveContent->selection = preselection;
        refreshOverlay();
        return;
    }

    // The mark is looked up in gestureBase, the copy that markHandleMove later measures from. If
    // the hovered id is gone, the press falls through to the checks below.
    if (onMarkHandle) {
        const Annotation* mark = nullptr;
        for (const Annotation& candidate : gestureBase.annotations)
            if (candidate.id == *hoverId)
                mark = &candidate;
        if (mark) {
            chooseMark(*mark);
            gesture = GestureKind::MarkHandle;
            gestureHandle = hoverHandle;
            // Lines and arrows have a handle at each end, with 0 as the first point; other marks
            // use the eight handles of their bounds.
            const bool endPoints = mark->type == Tool::Line || mark->type == Tool::Arrow;
            QPointF exact;
            if (endPoints)
                exact = widgetPoint(gestureHandle == 0 ? mark->points.front() : mark->points.back());
            else
                exact = handlePoint(widgetRect(mark->bounds()), gestureHandle);
            // Remembers how far from the handle's exact point the press landed, so the mark does
            // not jump on the first move. A press at x 103 on a handle at 100 stores 3, and a
            // later move to 123 puts the handle at 120.
            const Point grabbed = documentPoint(exact);
            grabOffset = {pressPoint.x - grabbed.x, pressPoint.y - grabbed.y};
            if (endPoints)
                setCursor(Qt::ClosedHandCursor);
            notify();
            update();
            return;
        }
    }

    if (capture) {
        const int selectionHandle = handleAt(gestureBase.selection, position);
        if (selectionHandle >= 0) {
            gesture = GestureKind::SelectionHandle;
            gestureHandle = selectionHandle;
            beginGeometry(true);
            return;
        }
    } else if (handle >= 0) {
        gesture = GestureKind::PinResize;
        gestureHandle = handle;
        beginGeometry(true);
        return;
    }

    // In a capture, a press outside the selection starts a new region of zero size. Released
    // without moving, it fails the one-unit test in completeGesture, so no edit is sent and the
    // old selection stays.
    if (!gestureBase.selection.contains(pressPoint)) {
        if (!capture) {
            liveContent.reset();
            return;
        }
        selectedId.reset();
        gesture = GestureKind::Region;
        gestureHandle = -1;
        liveContent->selection = Rect{pressPoint.x, pressPoint.y, 0.0, 0.0};
        regionDragging = true;
        beginGeometry(true);
        update();
        return;
    }

    if (tool != Tool::Mosaic) {
        if (const Annotation* mark = markAt(pressPoint)) {
            chooseMark(*mark);
            gesture = GestureKind::MoveMark;
            setCursor(Qt::ClosedHandCursor);
            notify();
            update();
            return;
        }
    }

    selectedId.reset();
    hoverId.reset();
    style = preset(tool);
    switch (tool) {
    case Tool::Text:
        liveContent.reset();
        openText(pressPoint, std::nullopt);
        return;
    case Tool::None:
        // Dragging inside the selection with no tool reuses the selection-handle gesture; -2 lies
        // outside the handle indices 0 to 7 and differs from the -1 of a region.
        gestureHandle = -2;
        if (capture) {
            gesture = GestureKind::SelectionHandle;
            beginGeometry(false);
        } else {
            gesture = GestureKind::PinMove;
        }
        return;
    case Tool::NumberedMarker:
        // Zero means the numbers are used up: startNewMark stores it after placing 999.
        if (gestureBase.nextNumber == 0) {
            if (onMessage)
                onMessage(QStringLiteral("编号已用完，请调整下一编号。"));
            liveContent.reset();
            return;
        }
        break;
    default:
        break;
    }
    startNewMark();
}

// Adds the new mark to the draft, which must already hold the copied content. Returns false after
// rejectGesture has discarded the draft and reported the reason.
bool Editor::startNewMark() {
    gesture = GestureKind::NewMark;
    Annotation mark;
    mark.id = takeMarkId();
    mark.type = tool;
    mark.style = style;
    mark.number = 1;
    mark.scale = 1.0;
    // Both points start at the press; mouseMoveEvent then overwrites the last one as the drag's
    // free end.
    mark.points = {pressPoint, pressPoint};
    // The display scale at the press is stored in the mark. The width in device pixels must be
    // finite, above 0 and at most 65536, and is checked before the mark joins the draft.
    if (usesStrokeWidth(tool)) {
        mark.scale = displayScale();
        const double deviceWidth = mark.effectiveWidth() * session->devicePixelRatio;
        if (!mark.strokeValid() || !std::isfinite(deviceWidth) || deviceWidth <= 0.0 ||
            deviceWidth > 65536.0) {
            rejectGesture(QStringLiteral(
                "当前比例下的标注粗细超出支持范围，请放大图片或减小粗细后重试。"));
            return false;
        }
    }
    try {
        if (tool == Tool::Pen) {
            // A pen stroke starts with one sample, and its point and flag lists must start at
            // equal length.
            mark.points = {pressPoint};
            mark.penFlags = {0};
        } else if (tool == Tool::NumberedMarker) {
            // Centres the marker on the press: size 28 at (100, 50) spans (86, 36) to (114, 64).
            // The next number is advanced only in the draft, so a rejected gesture uses up no
            // number.
            mark.number = liveContent->nextNumber;
            const double d = style.textSize;
            mark.points = {{pressPoint.x - d / 2, pressPoint.y - d / 2},
                           {pressPoint.x + d / 2, pressPoint.y + d / 2}};
            liveContent->nextNumber = mark.number >= 999 ? 0 : mark.number + 1;
        }
        liveContent->annotations.push_back(std::move(mark));
    } catch (const std::bad_alloc&) {
        rejectGesture(editResourcesShort());
        return false;
    } catch (const std::length_error&) {
        rejectGesture(markTooLarge());
        return false;
    }
    const Annotation& added = liveContent->annotations.back();
    // Dragged shapes stay selected for adjustment; pen strokes and markers do not.
    if (tool != Tool::Pen && tool != Tool::NumberedMarker)
        selectedId = added.id;
    // A marker is finished by the press itself. completeGesture discards the draft, so the
    // reference above is dead after this call, and the later release finds no gesture to end.
    if (tool == Tool::NumberedMarker) {
        completeGesture();
        return true;
    }
    update();
    notify();
    return true;
}

// ---- Moves -------------------------------------------------------------------------------------

void Editor::mouseMoveEvent(QMouseEvent* e) {
    const QPointF position = e->position();
    // Stored before the early returns, because the end of a gesture calls updatePointer with this
    // position.
    lastPointer = position;
    pointerInside = QRectF(0, 0, width(), height()).contains(position);
    if (busy || frozen)
        return;
    if (gesture == GestureKind::None) {
        updatePointer(position);
        return;
    }
    if (!(e->buttons() & Qt::LeftButton))
        return;
    const bool windowGesture = gesture == GestureKind::PinMove || gesture == GestureKind::PinResize;
    if (!windowGesture && !liveContent)
        return;
    const Point p = documentPoint(position);
    // The damage is taken before and after the change, and the union is repainted; otherwise the
    // mark's old outline would remain on screen.
    const QRegion before = liveMarkDamage();
    try {
        switch (gesture) {
        case GestureKind::Region:
            regionMove(p, e->globalPosition());
            break;
        case GestureKind::SelectionHandle:
            selectionHandleMove(p);
            break;
        case GestureKind::NewMark: {
            if (liveContent->annotations.empty())
                return;
            const Point q = clampInto(p, gestureBase.selection);
            Annotation& mark = liveContent->annotations.back();
            if (mark.type == Tool::Pen) {
                // A refused sample has already cancelled the gesture and freed the draft, so the
                // mark reference must not be touched again.
                if (!appendPenPoint(q))
                    return;
            } else if (mark.type != Tool::NumberedMarker) {
                mark.points.back() = q;
            }
            break;
        }
        case GestureKind::MoveMark:
            // Shifts the untouched mark from gestureBase by the whole distance since the press.
            // Shifting the live mark instead would add up: moves of 5 and then 8 from the press
            // would end at 13.
            for (const Annotation& mark : gestureBase.annotations) {
                if (selectedId && mark.id == *selectedId) {
                    replaceLiveMark(mark.moved({p.x - pressPoint.x, p.y - pressPoint.y}));
                    break;
                }
            }
            break;
        case GestureKind::MarkHandle:
            markHandleMove(p);
            break;
        case GestureKind::PinMove:
            pinMoveStep(e->globalPosition());
            return;
        case GestureKind::PinResize:
            pinResizeStep(e->globalPosition());
            return;
        case GestureKind::None:
            return;
        }
    } catch (const std::bad_alloc&) {
        rejectGesture(QStringLiteral(
            "编辑所需资源不足，本次操作未提交；请先关闭部分置顶图片后重试。"));
        return;
    } catch (const std::length_error&) {
        rejectGesture(QStringLiteral("标注超出支持的资源范围，本次操作未提交。"));
        return;
    }
    refreshOverlay(before + liveMarkDamage());
    notify();
}

// Recomputes the mark from its state at the press on every move, so rounding and clamping do not
// build up during the drag.
void Editor::markHandleMove(Point p) {
    const Annotation* base = nullptr;
    for (const Annotation& mark : gestureBase.annotations)
        if (selectedId && mark.id == *selectedId)
            base = &mark;
    if (!base || base->points.empty())
        return;
    const Point v{p.x - grabOffset.x, p.y - grabOffset.y};
    Annotation changed = *base;
    if (base->type == Tool::Line || base->type == Tool::Arrow) {
        (gestureHandle == 0 ? changed.points.front() : changed.points.back()) = v;
        replaceLiveMark(changed);
        return;
    }
    // The mapping at the end divides by these sizes, so a mark without width or height cannot be
    // resized by its handles.
    const Rect b = base->bounds();
    if (!(b.width > 0.0) || !(b.height > 0.0))
        return;
    Rect r;
    if (base->type == Tool::Text || base->type == Tool::NumberedMarker) {
        const AnchoredScale s = anchoredScale(b, gestureHandle, v);
        if (!s.valid)
            return;
        if (base->type == Tool::NumberedMarker) {
            // The diameter stays within 16 to 96: a marker 40 wide scaled by 3 would be 120 and
            // stops at 96.
            const double diameter = std::clamp(s.scale * b.width, 16.0, 96.0);
            changed.style.textSize = diameter;
            r = s.bounds(diameter, diameter);
        } else {
            // Text changes its font size, kept within 12 to 72, and is measured again, because its
            // box follows from the text rather than from the pointer.
            const double size = std::clamp(s.scale * base->style.textSize, 12.0, 72.0);
            changed.style.textSize = size;
            const Rect measured = rendering::measureText(QString::fromStdString(base->text),
                                                         QPointF(0, 0), size);
            r = s.bounds(measured.width, measured.height);
        }
    } else {
        r = resizedRect(b, gestureHandle, v);
        if (!atLeastOneUnit(r))
            return;
    }
    // Maps each point proportionally from the old bounds to the new. With bounds from x 10 widened
    // from 20 to 40, a point at 20 lands at 30.
    for (Point& point : changed.points) {
        point = {(point.x - b.x) * r.width / b.width + r.x,
                 (point.y - b.y) * r.height / b.height + r.y};
    }
    replaceLiveMark(changed);
}

// Returns false only after rejectGesture has ended the gesture, so callers must return at once.
bool Editor::appendPenPoint(Point q) {
    Annotation& mark = liveContent->annotations.back();
    // A repeated position counts as success without adding a sample, which also covers a release
    // where the last move ended.
    if (!mark.points.empty() && mark.points.back() == q)
        return true;
    if (mark.points.size() >= kPenSampleLimit) {
        rejectGesture(QStringLiteral(
            "本笔已达到 100 万个采样点的上限，整笔未提交；请分成多笔绘制。"));
        return false;
    }
    // Budget is requested only when a list is full. Capacity doubles between 64 and the limit: a
    // first growth to 64 points asks for 64 * (288 + 17) = 19520 bytes, and must be admitted
    // before the memory is reserved.
    if (mark.points.size() == mark.points.capacity() ||
        mark.penFlags.size() == mark.penFlags.capacity()) {
        const std::size_t grown =
            std::clamp(mark.points.size() * 2, kPenFirstCapacity, kPenSampleLimit);
        const std::uint64_t bytes =
            addResourceBytes(multiplyResourceBytes(grown, kPenPathBytesPerPoint),
                             multiplyResourceBytes(grown, kPenSampleBytesPerPoint));
        const QString refused =
            QStringLiteral("编辑所需资源不足，本笔未提交；请先关闭部分置顶图片后重试。");
        if (!admitBytes(reserveAvailable, bytes)) {
            rejectGesture(refused);
            return false;
        }
        try {
            mark.points.reserve(grown);
            mark.penFlags.reserve(grown);
        } catch (const std::bad_alloc&) {
            rejectGesture(refused);
            return false;
        } catch (const std::length_error&) {
            rejectGesture(markTooLarge());
            return false;
        }
    }
    if (!appendPenSample(mark, q)) {
        rejectGesture(markTooLarge());
        return false;
    }
    return true;
}

// ---- Release and the ends of a gesture ---------------------------------------------------------

void Editor::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || gesture == GestureKind::None) {
        QWidget::mouseReleaseEvent(e);
        return;
    }
    // The release can lie beyond the last move, so its position becomes the stroke's final sample.
    // If that sample is refused the gesture is already cancelled and must not be completed.
    if (gesture == GestureKind::NewMark && liveContent && !liveContent->annotations.empty() &&
        liveContent->annotations.back().type == Tool::Pen) {
        if (!appendPenPoint(clampInto(documentPoint(e->position()), gestureBase.selection)))
            return;
    }
    completeGesture();
}

// Ends the gesture by sending its draft as one edit, then clears the state shared by all gesture
// kinds. The draft must survive until edit returns, since the request builds its content from it.
void Editor::completeGesture() {
    // A failure recorded for this very gesture turns its completion into a cancel, so nothing is
    // sent.
    if (failedGesture && *failedGesture == gestureSerial) {
        cancelGesture();
        return;
    }
    ++gestureSerial;
    const GestureKind kind = gesture;
    // Cleared before edit and the hooks run, so a cancelGesture reached from one of them finds no
    // gesture to undo.
    gesture = GestureKind::None;
    bool refused = false;
    if (liveContent && kind != GestureKind::PinMove && kind != GestureKind::PinResize) {
        bool send = true;
        int requestKind = kEditCommit;
        if (kind == GestureKind::NewMark) {
            const Tool added = liveContent->annotations.empty()
                                   ? Tool::None
                                   : liveContent->annotations.back().type;
            if (added != Tool::Pen && added != Tool::NumberedMarker &&
                !liveContent->annotations.empty()) {
                const Rect bounds = liveContent->annotations.back().bounds();
                // Drops a shape only if both sides are under one unit: bounds of 40 by 0.4 stay,
                // 0.5 by 0.5 go.
                if (bounds.width < 1.0 && bounds.height < 1.0)
                    liveContent->annotations.pop_back();
            }
            send = atLeastOneUnit(liveContent->selection);
        } else {
            send = atLeastOneUnit(liveContent->selection);
            // The first selection made in a capture is sent as an initialization instead of an
            // ordinary commit.
            if (kind == GestureKind::Region && capture && !hasSelection())
                requestKind = kEditInitializeSelection;
        }
        if (send) {
            EditRequest request;
            request.kind = requestKind;
            request.bytes = contentBytes(*liveContent);
            // The content is copied when the request is built, not here; if the draft is gone by
            // then, the current content is used.
            request.build = [this] { return liveContent ? *liveContent : currentContent(); };
            refused = edit(request) == EditResult::Refused;
        }
    }
    liveContent.reset();
    gestureBase = Content{};
    // The selected mark may have vanished, through a dropped tiny shape or a refused edit, so the
    // selection is checked against the content that remains.
    if (selectedMark()) {
        reloadStyleFromSelection();
    } else {
        selectedId.reset();
        style = preset(tool);
    }
    if (kind == GestureKind::PinResize && geometry() != pressGeometry && onOperation)
        onOperation(QStringLiteral("zoom"), QStringLiteral("system"), QStringLiteral("success"));
    if (geometryActive) {
        // The flag is cleared before the hook runs, so the end is reported once. The hook learns
        // whether the edit was refused; cancelGesture passes true instead.
        geometryActive = false;
        if (onEndGeometry)
            onEndGeometry(this, refused);
    }
    pinMoving = false;
    updatePointer(lastPointer);
    updateChrome(false);
    if (kind != GestureKind::PinMove && kind != GestureKind::PinResize)
        requestPreview();
    update();
    notify();
}

// Throws the draft away without an edit and puts a moved or resized pin back where it was at the
// press. Wheel scaling is finished even when no gesture is running.
void Editor::cancelGesture() {
    finishWheelScaling();
    if (gesture == GestureKind::None)
        return;
    ++gestureSerial;
    const GestureKind kind = gesture;
    gesture = GestureKind::None;
    liveContent.reset();
    gestureBase = Content{};
    if (kind == GestureKind::PinMove || kind == GestureKind::PinResize)
        setGeometry(pressGeometry);
    if (geometryActive) {
        geometryActive = false;
        if (onEndGeometry)
            onEndGeometry(this, true);
    }
    pinMoving = false;
    releasePinHandleGrab();
    updatePointer(lastPointer);
    updateChrome(false);
    update();
    notify();
}

// Cancels first, then reloads the style, since the press may have changed it, and reports last, so
// the message handler meets an editor already at rest.
void Editor::rejectGesture(const QString& message) {
    cancelGesture();
    if (const Annotation* mark = selectedMark()) {
        style = mark->style;
    } else {
        selectedId.reset();
        style = preset(tool);
    }
    notify();
    if (onMessage)
        onMessage(message);
}

// ---- Double-click ------------------------------------------------------------------------------

void Editor::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || busy || frozen)
        return;
    if (prepareForActivation && !prepareForActivation(this))
        return;
    if (!capture && !editing) {
        setEditing(true);
        return;
    }
    // Any running gesture is dropped before the hit test, so no draft is left when text or number
    // editing opens.
    cancelGesture();
    const Annotation* mark = markAt(documentPoint(e->position()));
    if (!mark)
        return;
    if (mark->type == Tool::Text && !mark->points.empty()) {
        // Passing the mark's id opens the existing text; presses on empty space pass no id.
        openText(mark->points.front(), mark->id);
        return;
    }
    if (mark->type == Tool::NumberedMarker) {
        chooseMark(*mark);
        notify();
        update();
        if (onEditNumber)
            onEditNumber(this);
    }
}

// ---- Pin move ----------------------------------------------------------------------------------

void Editor::pinMoveStep(QPointF global) {
    // The offset is the total travel since the press, not the step since the last move, so
    // rounding to whole pixels never accumulates.
    const QPointF travelled = global - pressGlobal;
    const QPoint d(static_cast<int>(std::lround(travelled.x())),
                   static_cast<int>(std::lround(travelled.y())));
    if (!pinMoving) {
        // While editing, travel under 3 pixels still counts as a click: (2, 2) is about 2.83 and
        // stays, (3, 0) moves. Once moving, the threshold no longer applies, so the pin can return
        // to its start.
        if (editing && std::hypot(d.x(), d.y()) < 3.0)
            return;
        pinMoving = true;
        beginGeometry(false);
    }
    if (editing)
        setCursor(Qt::ClosedHandCursor);
    move(pressGeometry.topLeft() + d);
}

} // namespace sorvani::ui
