/*
 * Builds editors over made-up sessions and lets tests read and steer what the editor keeps to
 * itself. A test makes a session with a gradient image and a document, hands it to an
 * EditorHandle, which creates the editor and deletes it if it still exists, and then looks inside
 * through EditorProbe. An EditRecorder can be installed as the editor's edit callback, where it
 * logs the requests and passes accepted ones to the session's document. The recorder has to
 * outlive the editor's use of that callback.
 */
#pragma once

// Sessions and editors for the editor tests, and the probe into the editor's private state.

#include "ui/editor.h"
#include "ui/surface.h"

#include <QImage>
#include <QPointer>
#include <QToolButton>
#include <QtTest>

#include <memory>
#include <vector>

namespace sorvani::ui {

// Static forwards without state of their own. Those that return references show the editor's live
// members: the value changes as the editor works, and the reference ends with the editor, so a
// test comparing before and after must copy first.
struct EditorProbe {
    static Point documentPoint(const Editor& e, QPointF p) { return e.documentPoint(p); }
    static QPointF widgetPoint(const Editor& e, Point q) { return e.widgetPoint(q); }
    static QRectF widgetRect(const Editor& e, const Rect& r) { return e.widgetRect(r); }
    static int handleAt(const Editor& e, const Rect& r, QPointF p) { return e.handleAt(r, p); }
    static Rect resizedRect(const Editor& e, const Rect& r, int handle, Point q) {
        return e.resizedRect(r, handle, q);
    }
    static GestureKind gesture(const Editor& e) { return e.gesture; }
    static const std::optional<Content>& liveContent(const Editor& e) { return e.liveContent; }
    static const Rect& preselection(const Editor& e) { return e.preselection; }
    static bool frozen(const Editor& e) { return e.frozen; }
    static bool pointerInside(const Editor& e) { return e.pointerInside; }
    static bool stylePreview(const Editor& e) { return e.stylePreview; }
    static std::optional<std::uint64_t> selectedId(const Editor& e) { return e.selectedId; }
    static std::optional<std::uint64_t> hoverId(const Editor& e) { return e.hoverId; }
    static QRect exitButton(const Editor& e) { return e.exitButton; }
    // Writes the flag alone; no editor method runs as a result.
    static void setFrozen(Editor& e, bool frozen) { e.frozen = frozen; }
    static std::optional<Content>& mutableLive(Editor& e) { return e.liveContent; }
    static QPointF lastPointer(const Editor& e) { return e.lastPointer; }
    static QPoint pixelUnderPointer(const Editor& e) { return e.pixelUnderPointer(); }
    static QRectF pillRect(const Editor& e, bool selected) { return e.pillRect(selected); }
    static QRect labelRect(const Editor& e, const QRectF& box, double width, const QRectF& pill) {
        return e.labelRect(box, width, pill);
    }
    static QRect loupeRect(const Editor& e) { return e.loupeRect(); }
    static void updatePointer(Editor& e, QPointF p) { e.updatePointer(p); }
    static EditResult edit(Editor& e, const EditRequest& request) { return e.edit(request); }

    // The pinned image's chrome, zoom and native display.
    static void updateChrome(Editor& e, bool interactive) { e.updateChrome(interactive); }
    static Surface* decoration(const Editor& e) { return e.decoration; }
    static Surface* actions(const Editor& e) { return e.actions; }
    // The index must be a valid one. A negative value would turn into a huge index in the cast;
    // the same goes for button below.
    static Surface* handle(const Editor& e, int i) { return e.resizeHandles[std::size_t(i)]; }
    static QToolButton* button(const Editor& e, int i) { return e.pinButtons[std::size_t(i)]; }
    static int pinHandleAt(const Editor& e, QPointF p) { return e.pinHandleAt(p); }
    static void setPinHovered(Editor& e, bool on) { e.updatePinHover(on); }
    static bool pinHovered(const Editor& e) { return e.pinHovered; }
    // Sets the field directly, whereas setPinHovered goes through the editor's own update method.
    static void setPinSelected(Editor& e, bool on) { e.pinSelected = on; }
    static unsigned pinCornerMask(const Editor& e) { return e.pinCornerMask(); }
    // Sets the kind and the handle together, but no other state that a real press would leave
    // behind, such as the pointer position.
    static void setGesture(Editor& e, GestureKind kind, int handle) {
        e.gesture = kind;
        e.gestureHandle = handle;
    }
    static double scaleViewport(Editor& e, double s, QPointF anchor, QPointF global) {
        return e.scaleViewport(s, anchor, global);
    }
    static void resetDisplayScale(Editor& e) { e.resetDisplayScale(); }
    static bool wheelScaling(const Editor& e) { return e.wheelScaling; }
    static void finishWheelScaling(Editor& e) { e.finishWheelScaling(); }
    static bool nativePainting(const Editor& e) { return e.nativePainting; }
    // The editor keeps ownership, and the pointer is null while it has no such display.
    static platform::WindowsPinDisplay* pinDisplay(const Editor& e) { return e.pinDisplay.get(); }
    static const QImage& scaledImage(const Editor& e) { return e.scaledImage; }
    static void paintDecoration(Editor& e, QPainter& painter) { e.paintDecoration(painter); }
    using PinCacheKeys = Editor::PinCacheKeys;
    // The keys belong to the caller, so a test can pass the same ones to successive calls or
    // change one of them between calls.
    static bool cachedPaint(Editor& e, PinCacheKeys& keys, QSize size, bool renderContent,
                            platform::WindowsPinDisplay::CachedFrame& frame) {
        return e.paintCachedPinFrame(keys, size, renderContent, frame);
    }
    static void setHoverId(Editor& e, std::optional<std::uint64_t> id) { e.hoverId = id; }
    static const QImage& previewImage(const Editor& e) { return e.previewImage; }
    static std::optional<std::uint64_t> previewRevision(const Editor& e) {
        return e.previewRevision;
    }
    // Not const, so a test can wait for the render or connect to the watcher's signals.
    static QFutureWatcher<QImage>& previewWatcher(Editor& e) { return e.previewWatcher; }
    static void reportRenderFailure(Editor& e) { e.reportRenderFailure(); }
};

} // namespace sorvani::ui

namespace sorvani::testing {

/// A source of `size` pixels whose colour tells its position (red = x, green = y, modulo 256).
inline QImage gradientSource(QSize size) {
    // Pixel (300, 10) gets red 44, green 10 and blue 128. Colours repeat every 256 pixels, so a
    // shift by exactly that much does not show.
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        // The cast holds because this format stores each pixel as one 32-bit QRgb; another format
        // would need another way of writing.
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb(x % 256, y % 256, 128);
    }
    return image;
}

/// A session over a `size` pixel source at `ratio` with `selection` (document units).
inline std::shared_ptr<ui::Session> makeSession(QSize size, double ratio, Rect selection,
                                                std::vector<Rect> windows = {}) {
    auto session = std::make_shared<ui::Session>();
    // Shared by the whole test program, so session ids start at 1 and do not repeat. The counter
    // is not synchronised, so sessions should be made on one thread.
    static std::uint64_t nextId = 1;
    session->id = nextId++;
    session->source = gradientSource(size);
    // Stored in the session only: the image keeps `size` pixels and its own ratio of 1, whatever
    // ratio is passed.
    session->devicePixelRatio = ratio;
    session->document = std::make_shared<Document>(selection, Origin::ScreenCapture);
    session->windows = std::move(windows);
    return session;
}

/// Owns an editor that may delete itself on close.
struct EditorHandle {
    // Turns null by itself when the editor is destroyed, so the destructor then deletes nothing
    // instead of deleting twice.
    QPointer<ui::Editor> editor;

    EditorHandle(std::shared_ptr<ui::Session> session, bool capture, QSize widgetSize,
                 QThreadPool* pool = nullptr) {
        editor = new ui::Editor(std::move(session), capture, pool);
        // A default QSize() is invalid and leaves the editor at the size it gave itself.
        if (widgetSize.isValid())
            editor->resize(widgetSize);
    }
    ~EditorHandle() { delete editor.data(); }
    EditorHandle(const EditorHandle&) = delete;
    EditorHandle& operator=(const EditorHandle&) = delete;

    // Gives null once the editor has deleted itself, so after a close check get() before using the
    // arrow.
    ui::Editor* operator->() const { return editor.data(); }
    ui::Editor* get() const { return editor.data(); }

    bool show() {
        editor->show();
        // False when the window is not exposed within Qt Test's default wait. The result is kept
        // because the posted events still have to run before returning.
        const bool exposed = QTest::qWaitForWindowExposed(editor.data());
        // The chrome's pass runs after the events of the turn that showed the pin.
        QCoreApplication::sendPostedEvents();
        return exposed;
    }
};

/// A mark of `tool` from `from` to `to` with the tool's default style.
inline Annotation markOf(std::uint64_t id, Tool tool, Point from, Point to) {
    Annotation mark;
    mark.id = id;
    mark.type = tool;
    // Two points whatever the tool; a test that needs a longer path replaces them afterwards.
    mark.points = {from, to};
    mark.style = defaultStyle(tool);
    mark.number = 1;
    mark.scale = 1.0;
    return mark;
}

/// Records every edit request and answers with `answer`, applying accepted ones.
struct EditRecorder {
    // Holds the kinds in the order of arrival, refused requests included.
    std::vector<int> kinds;
    // Read anew for each request, so a test may change it between edits.
    EditResult answer = EditResult::Applied;

    void install(ui::Editor* editor) {
        // Replaces any callback set before and captures the addresses of the recorder and the
        // editor, so the recorder must not be moved or destroyed while edits can still come.
        editor->applyEdit = [this, editor](const EditRequest& request) {
            kinds.push_back(request.kind);
            // Any other answer goes back as it is and the document stays untouched.
            if (answer != EditResult::Applied)
                return answer;
            // Both checks accept everything here, but the result is the document's own, so it can
            // still differ from `answer`.
            return applyDocumentEdit(
                *editor->session->document, request, [](std::size_t) { return true; },
                [](std::size_t, std::size_t) { return true; });
        };
    }
};

} // namespace sorvani::testing
