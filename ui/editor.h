#pragma once

// The one editor window of the program, in one of two roles fixed at construction: the capture
// editor laid over a frozen screen, or a pinned image floating above the desktop. It shows one
// Session, changes its document only through edit requests that the owner may refuse, and
// reports everything through the hooks below; it never grabs the screen nor calls its owner.

#include "document/model.h"
#include "platform/windows_pin_display.h"
#include "ui/toolbar.h"

#include <QDeadlineTimer>
#include <QFutureWatcher>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPainter;
class QPaintEngine;
class QThreadPool;
class QToolButton;
class QTimer;

namespace sorvani::platform {
class WindowsPinDisplay;
}

namespace sorvani::rendering {
class PenLayer;
}

namespace sorvani::ui {

class Surface;
class TextInput;
/// Tests read the editor's private state through this one friend; each test defines it.
struct EditorProbe;

/// One captured or imported image shared by the owner and one editor.
struct Session {
    std::uint64_t id = 0;
    QImage source;                 // device pixel ratio 1
    double devicePixelRatio = 1.0; // source pixels per document unit
    std::shared_ptr<Document> document;
    QString screenName;
    QRect screenGeometry;
    double screenDevicePixelRatio = 1.0;
    QString saveFolder;
    QString saveFormat;
    QString saveName;
    std::vector<Rect> windows; // document units, front-most first
    std::array<Style, 10> presets = defaultPresets();

    static std::array<Style, 10> defaultPresets();
};

/// The running pointer gesture: one value, never a set of flags.
enum class GestureKind : int {
    None = 0,
    Region = 1,
    NewMark = 2,
    MoveMark = 3,
    MarkHandle = 4,
    SelectionHandle = 5,
    PinMove = 6,
    PinResize = 7,
};

class Editor : public QWidget {
    Q_OBJECT

public:
    Editor(std::shared_ptr<Session> session, bool capture, QThreadPool* previewPool,
           QWidget* parent = nullptr);
    ~Editor() override;

    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    // Hooks, installed by the owner right after construction; an empty hook counts as absent.
    std::function<void(Editor*)> onChanged;
    std::function<void(Editor*)> onMoved;
    std::function<void(Editor*)> onChromeRestacked;
    std::function<void(Editor*, Action)> onAction;
    std::function<void(Editor*, Action)> onKeyboardAction;
    std::function<void(const QString& operation, const QString& trigger, const QString& outcome)>
        onOperation;
    std::function<void(Editor*)> onClosed;
    std::function<bool(Editor*)> canClose;
    std::function<bool(Editor*)> prepareForActivation;
    std::function<bool(Editor*)> prepareForEditing;
    std::function<void(const QString& colour)> onCopyColor;
    std::function<void(const QString& text)> onMessage;
    std::function<bool(long long bytes)> reserveAvailable;
    std::function<EditResult(const EditRequest&)> applyEdit;
    std::function<void(Editor*, bool resizing)> onBeginGeometry;
    std::function<void(Editor*, bool restore)> onEndGeometry;
    std::function<void(Editor*)> onEditNumber;
    std::function<void(Editor*)> onSummonConsumed;

    // State the owner reads.
    std::shared_ptr<Session> session;
    const bool capture;
    bool editing = false;
    bool busy = false;
    bool closing = false;
    Tool tool = Tool::None;
    Style style;
    QPointer<TextInput> textInput;

    // Queries
    bool numberSelected() const;
    int displayNumber() const;
    bool isGesturing() const;
    bool isComposing() const;
    QRect globalSelection() const;
    unsigned long long workingBytes() const;
    bool captureFrameReady();

    // Commands
    void setTool(Tool tool);
    bool setStyle(const Style& style, bool preview);
    bool finishStylePreview();
    bool setNextNumber(int number);
    void performUndo(bool redo);
    void setEditing(bool on);
    bool finishEditingForSwitch();
    /// False when the editor could not turn busy (a shown style preview failed to commit).
    bool setBusy(bool on);
    /// Always freezes: a style preview that cannot be committed is reverted instead.
    bool setCaptureFreeze(bool on);
    bool commitText();
    void requestPreview();
    void refresh();
    bool stackToolbar(QWidget* toolbar);
    void restackChrome();
    /// Builds the next of a pin's native windows before it is shown: its own with the chrome
    /// first, then one chrome window a call, so a show that follows only maps them. False once
    /// all are built.
    bool prepareWindows();
    /// Pulls the pin back onto the given available screen areas after the layout changed.
    void constrainToScreens(const QList<QRect>& screens);
    /// The same with the available areas of the screens there are now.
    void constrainToScreens();
    void notify();

    /// Widget pixels per document unit.
    double displayScale() const;
    /// The pin's windows to keep directly above it, bottom to top, then `extra` when shown.
    std::vector<QWidget*> chromeBottomToTop(QWidget* extra) const;
    QPaintEngine* paintEngine() const override;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    friend struct EditorProbe;

    // Edit requests (editor.cpp)
    EditResult edit(const EditRequest& request);
    Style preset(Tool tool) const;
    void storePreset(Tool tool, const Style& style);
    const Content& currentContent() const;
    bool hasSelection() const;
    void placeOnScreen();

    // Coordinates, handles, preselection and pointer feedback (editor_selection.cpp)
    Point documentPoint(QPointF widgetPoint) const;
    QPointF widgetPoint(Point documentPoint) const;
    QRectF widgetRect(const Rect& documentRect) const;
    int handleAt(const Rect& documentRect, QPointF widgetPoint) const;
    int markHandleAt(const Annotation& mark, QPointF widgetPoint) const;
    Rect resizedRect(const Rect& rect, int handle, Point point) const;
    void updatePreselection();
    void updatePointer(QPointF widgetPoint);
    void beginGeometry(bool resizing);
    void regionMove(Point point, QPointF global);
    void selectionHandleMove(Point point);

    // Gestures (editor_gestures.cpp)
    void completeGesture();
    void cancelGesture();
    void rejectGesture(const QString& message);
    bool appendPenPoint(Point point);
    const Annotation* selectedMark() const;
    const Annotation* markAt(Point point) const;
    void chooseMark(const Annotation& mark);
    void reloadStyleFromSelection();
    bool startNewMark();
    void markHandleMove(Point point);
    void replaceLiveMark(const Annotation& mark);
    void deleteSelected();
    Content restyled(const Content& from, std::uint64_t id, const Style& value) const;
    void copyColorUnderPointer();

    // Pinned-image chrome, display, zoom and menu (editor_pin_*.cpp)
    int pinHandleAt(QPointF widgetPoint) const;
    void createChrome();
    void updateChrome(bool interactive);
    // Window events ask for a full pass here; it runs after the events of the turn.
    void scheduleChrome(bool raising = false);
    static void serveChromeQueue();
    bool pinBarWanted() const;
    void placeResizeHandles(const QRect& pin);
    void updateOpaqueShapes(bool composited);
    void pinButtonClicked(int index);
    /// Whether `at` (global; by default where the server has the pointer) is over the pin or
    /// its bar.
    bool pinUnderCursor(std::optional<QPoint> at = std::nullopt) const;
    void updatePinHover(bool hovered);
    void syncPinHover(std::optional<QPoint> at = std::nullopt);
    void updatePinHoverAfterLeave();
    void updatePinDecoration();
    void clearPinSelection();
    unsigned pinCornerMask() const;
    bool pinEventFilter(QObject* watched, QEvent* event);
    void releasePinHandleGrab();
    bool paintNatively();
    void ensurePinDisplay();
    void fallbackPinDisplay();
    bool paintPinDisplay(QSize contentSize, QSize decorationSize, QImage& content,
                         QImage& decorationImage);
    // The keys of the images last written into the cached display's frame, so unchanged
    // images are not painted again.
    struct PinCacheKeys {
        QString frameKey;
        QString actionsKey;
        QString selectionKey;
    };
    bool paintCachedPinFrame(PinCacheKeys& keys, QSize size, bool renderContent,
                             platform::WindowsPinDisplay::CachedFrame& frame);
    void paintDecoration(QPainter& painter);
    bool fillOpaqueDecoration();
    double scaleViewport(double scale, QPointF anchor, QPointF anchorGlobal);
    bool takePinGeometryEvent(const QEvent* event);
    void finishWheelScaling();
    void resetDisplayScale();
    void pinMoveStep(QPointF global);
    void pinResizeStep(QPointF global);
    void enterEditingFromMenu();
    void hidePin(const QString& trigger);

    // Text entry (editor_text.cpp)
    void openText(Point at, std::optional<std::uint64_t> markId);

    // Painting (editor_painting.cpp)
    struct Overlay {
        QRect hole;          // undimmed area of a capture
        QRegion decorations; // frame, handles, label, pill, loupe and mark handles
    };
    Content displayedContent() const;
    const Content& shownContent() const;
    void paintCanvas(QPainter& painter);
    void paintCanvas(QPainter& painter, const QRegion& region);
    void ensureDisplayImages(QPainter& painter);
    Overlay overlayFor(const Content& content) const;
    QRect labelRect(const QRectF& box, double labelWidth, const QRectF& pill) const;
    QRectF pillRect(bool selected) const;
    QRect loupeRect() const;
    QRegion markDamage(const Annotation& mark) const;
    QRegion liveMarkDamage() const;
    void refreshOverlay(const QRegion& extra = QRegion());
    void paintMarkSelection(QPainter& painter, const Content& content);
    void paintCaptureControls(QPainter& painter, const Content& content);
    void paintLoupe(QPainter& painter);
    QPoint pixelUnderPointer() const;

    // Background preview (editor_preview.cpp)
    void reportRenderFailure();

    // A pin's image scaled to its window on the pool before the pin is first shown, so that
    // paint copies rows instead of filtering every pixel (editor_painting.cpp).
    void prepareScaledImage();
    void scaledImageReady();
    bool scaledImageFits(const QPainter& painter, const QRectF& from) const;
    QFutureWatcher<QImage> scaleWatcher;
    QImage scaledImage;
    QRectF scaledFrom;
    std::uint64_t scalingBytes = 0;
    // How long a pin's show waits for its scaled image before it paints without it.
    QDeadlineTimer scaleDeadline;

    QThreadPool* previewPool = nullptr;
    QFutureWatcher<QImage> previewWatcher;
    QImage previewImage;
    std::optional<std::uint64_t> previewRevision;
    bool previewPending = false;
    std::optional<std::uint64_t> failedGesture;
    std::uint64_t gestureSerial = 0;
    bool frozen = false;
    bool geometryActive = false;
    bool wheelScaling = false;
    bool regionDragging = false;
    bool pinMoving = false;
    bool pointerInside = false;
    bool pinHovered = false;
    bool pinSelected = false;
    Tool lastShapeTool = Tool::Rectangle;
    GestureKind gesture = GestureKind::None;
    Point pressPoint;
    Point grabOffset;
    QPointF pressGlobal;
    QRect pressGeometry;
    QTimer* wheelTimer = nullptr;
    Content gestureBase;
    std::optional<Content> liveContent;
    bool stylePreview = false;
    std::optional<std::uint64_t> selectedId;
    std::optional<std::uint64_t> hoverId;
    int hoverHandle = -1;
    Rect preselection;
    QRect exitButton;
    int gestureHandle = -1;
    QPointer<Surface> textFrame;
    std::unique_ptr<platform::WindowsPinDisplay> pinDisplay;
    bool raisingDisplay = false;
    // The pin's chrome windows, native display and zoom state.
    QPointer<Surface> decoration;
    QPointer<Surface> actions;
    std::array<QPointer<Surface>, 8> resizeHandles;
    std::array<QPointer<QToolButton>, 4> pinButtons;
    QRect chromeGeometry;
    // A chrome window the window manager had not mapped yet could not be stacked.
    bool chromeStackPending = false;
    int chromeStackRetries = 0;
    bool chromeScheduled = false;
    bool chromeScheduledRaising = false;
    // Set for the pass of a show or of an activation that brings the bar: it maps the chrome at
    // once and leaves the stacking to the pass it schedules.
    bool chromeShowing = false;
    double chromeDevicePixelRatio = 0.0;
    bool nativePainting = false;
    bool cachedRendering = false;
    bool pinDisplayTried = false;
    bool applyingGeometry = false;
    // The geometries the running zoom set: the window system's late echoes of them must not
    // end the zoom.
    std::vector<QRect> zoomGeometries;
    QSize wheelStartSize{-1, -1};
    double wheelScale = 1.0;
    QPointF wheelAnchor;
    QPointF wheelAnchorGlobal;
    std::optional<std::uint64_t> editedTextId;
    QPointF lastPointer;
    // Copies of the frozen screen at the window's device size, made once per capture.
    QImage displayImage;
    QImage dimmedImage;
    Overlay shownOverlay;

    // Background preview (editor_preview.cpp)
    bool previewCurrent() const;
    void previewFinished();
    bool previewRunning = false; // started, and its finish not handled yet
    std::uint64_t renderingRevision = 0;
    std::uint64_t renderingBytes = 0;
    bool failureMessageQueued = false;
    std::optional<std::uint64_t> failureReportedRevision;
    bool closeApproved = false; // the owner agreed to a close that waited for the preview
    // Text entry (editor_text.cpp)
    bool settleText(bool afterFocusLoss);
    void cancelText(bool refocus);
    void retireText();
    void applyTextStyle();
    /// Bytes of the open input and of closed frames not yet destroyed.
    std::uint64_t textWorkingBytes() const;
    /// Hides the frame, or shows it again while its input is open.
    void showTextFrame(bool shown);
    Point textAnchor;
    std::uint64_t textBytes = 0;
    std::uint64_t retiredTextBytes = 0;
    std::uint64_t retiredTextCount = 0;
    bool retiredTextSaturated = false;
    // The open text was refused and the refusal reported; cleared by any change of the text.
    bool textRefusalReported = false;
    QMetaObject::Connection textConnection;
    // The pen stroke being drawn keeps its settled part here between paints.
    std::shared_ptr<rendering::PenLayer> livePenLayer;
};

} // namespace sorvani::ui
