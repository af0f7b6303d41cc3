#pragma once

// The one annotation toolbar of the process: tool buttons, action buttons and the properties row
// of the current tool. The controller owns it, points it at the active editor and hears from it
// only through the hooks below; the toolbar never calls its owner.

#include "document/model.h"

#include <QImage>
#include <QMetaObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class QAbstractButton;
class QAbstractSlider;
class QHBoxLayout;
class QPainter;
class QScreen;
class QTimer;

namespace sorvani::ui {

class DiscoveryHint;
/// Tests read the toolbar's private state through this one friend, defined once for them.
struct ToolbarProbe;

/// What an editor or the toolbar asks the owner to do.
enum class Action : int {
    Undo = 0,
    Redo = 1,
    Save = 2,
    Copy = 3,
    Pin = 4,
    Exit = 5,          // for a pinned image being edited, the same as FinishEditing
    FinishEditing = 6, // leave the editing mode of a pinned image
    SummonToolbar = 7, // show the toolbar at the cursor; only editors send it
};

class Toolbar : public QWidget {
    Q_OBJECT
public:
    /// Placement record of one context (session).
    struct Dock {
        bool dragged = false;           // the user dragged it here; anchor and offset apply
        bool firstMoveHintDone = false; // the first-move hint was shown or suppressed
        double anchorX = 0.5;           // 0, 0.5 or 1 of the selection's width
        double anchorY = 0.5;           // the same of its height
        double offsetX = 0.0;           // anchor point to the main panel's left edge
        double offsetY = 0.0;           // anchor point to the main panel's top edge
        QPoint summonPosition;          // position chosen by summonAt
        bool summoned = false;          // the toolbar stands where it was summoned
        QPoint summonCursor;            // the global cursor point given to summonAt
    };

    /// One snapshot of one screen for the frosted background.
    struct BackdropFrame {
        QPointer<QScreen> screen;
        QRect geometry; // the screen's logical geometry at capture time
        double devicePixelRatio = 0.0;
        QImage image; // the whole screen as the provider gave it
    };

    explicit Toolbar(QWidget* parent = nullptr);
    ~Toolbar() override;

    Toolbar(const Toolbar&) = delete;
    Toolbar& operator=(const Toolbar&) = delete;

    // Hooks; an empty hook is skipped, an empty request hook counts as granted.
    std::function<void(Tool)> onToolChosen;
    std::function<void(const Style&)> onStyleCommitted;
    std::function<bool(const Style&)> requestStyleCommit;
    std::function<void(const Style&)> onStylePreviewed;
    std::function<bool(const Style&)> requestStylePreview;
    std::function<void(Action)> onAction;
    std::function<void(int)> onNextNumberChanged;
    std::function<bool(int)> requestNextNumber;

    /// Shows the active editor's state; rebuilds the properties row only when its content
    /// changes, else re-syncs its controls.
    void setState(Tool tool, const Style& style, bool canUndo, bool canRedo, bool pinnedEdit,
                  int nextNumber, bool numberSelected, bool hideProperties);
    /// Disables or re-enables the whole toolbar. Becoming busy first commits a running slider
    /// preview; when that commit is refused the toolbar stays enabled and this returns false.
    bool setBusy(bool busy);
    void setEditorWindow(QWidget* editor);
    void setContext(unsigned long long id);
    void retainContexts(const std::set<unsigned long long>& live);
    /// Commits typed input before a switch; false means the caller must not proceed.
    bool flushPendingInputs();
    /// "light" selects the light theme, any other text the dark one.
    void setAppearance(const QString& appearance);

    // Placement
    void positionNear(const QRect& selection, const QRect& bounds);
    void summonAt(QPoint globalCursor);
    void consumeSummon();
    void beginGeometry(bool reposition);
    void endGeometry(bool revert);

    // Frosted background
    void setBackdropProvider(std::function<QImage(const QRect&)> provider);
    void prepareBackdrop(long long budgetBytes);
    void refreshBackdrop(bool force);
    long long backdropBytes() const;
    bool hasBackdrop() const;
    void clearBackdrop();
    void setBackdropImage(const QImage& image, const QRect& rect);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    friend struct ToolbarProbe;

    // ---- Core, theme and properties row -------------------------------------------------------

    // Main row clicks and the summon expiry.
    void chooseTool(Tool tool, QAbstractButton* button);
    void triggerAction(Action action);
    void expireSummon();
    /// The context's placement record, created with defaults when missing.
    Dock& currentDock();

    // Theme
    void applyTheme();
    /// Keeps pointer input to the panel, so clicks in the transparent margin reach the window
    /// below, and clips the window to the panel where translucency cannot blend.
    void updateInputRegion();
    double inputRegionRatio = 0.0; // the pixel ratio the input region was last set at

    // Properties row
    void rebuildProperties();
    void syncProperties();
    bool publishStyle(const Style& previous);
    bool finishStyleInput(bool revert, bool finish);
    void setPropertiesAbove(bool above);
    QHBoxLayout* addPropertyGroup(bool first, int gap, int shift, int spacing);
    void buildShapeVariants(QHBoxLayout* group);
    void buildPalette(QHBoxLayout* layout, bool background);
    void buildStyleNumber(QHBoxLayout* group, const QString& label, double Style::*field,
                          int minimum, int maximum);
    void buildNextNumber(QHBoxLayout* group);
    void buildSlider(QHBoxLayout* group, bool opacity);

    QHBoxLayout* propertiesLayout = nullptr;
    QWidget* propertiesRow = nullptr;
    Tool tool = Tool::None;
    Style style = defaultStyle(Tool::Rectangle);
    int nextNumber = 1;
    bool numberSelected = false;
    bool hideProperties = false;
    bool dark = true;
    bool highContrast = false;
    bool shapeVariantsOpen = false;
    int margin = 40;
    unsigned long long context = 0;
    bool syncing = false;
    bool flushing = false;
    bool inputRefused = false;
    bool propertiesCurrent = false;
    std::vector<std::function<void()>> propertySyncs;
    QPointer<QWidget> editorWindow;
    QPointer<QAbstractSlider> inputSlider;
    Style styleBeforeInput;
    bool styleInputActive = false;
    std::vector<QAbstractButton*> toolButtons;
    std::vector<QAbstractButton*> mainButtons; // every button of the main row, tools first
    QWidget* undoButton = nullptr;
    QWidget* redoButton = nullptr;
    QWidget* pinButton = nullptr;
    QWidget* doneButton = nullptr;
    QWidget* exitButton = nullptr;
    QTimer* summonTimer = nullptr;

    // ---- Painting, placement, hints and backdrop ----------------------------------------------

    struct Backdrop {
        QImage sourceImage; // screen content around the panel
        QRect sourceRect;   // global rectangle sourceImage covers
        QImage blurredImage;
        QRect blurredRect;
        double blurredRatio = 0.0;
        double blurredKey = 0.0;
    };

    // Placement and drag
    void resolvePosition();
    void endDrag(bool cancel);
    bool canDragAt(QPoint local) const;
    void updateDragCursor(QPoint local);
    QRect panelGeometry() const;
    QRect panelGlobalGeometry() const;
    QRect mainPanelGeometry() const;
    QRect mainPanelGlobalGeometry() const;
    QRectF gripGeometry() const;
    QRectF gripHitGeometry() const;
    int propertiesHeight() const; // 0 while the properties row is hidden

    // Discovery hints
    bool hintVisible() const; // the hint window exists and is shown
    QSize prepareHint(const QString& text);
    void displayHint(QPoint global);
    void trackHint(QWidget* control, bool byKeyboard);
    void showHint();
    void showFirstMoveHint();
    void cancelHint(bool forget, bool keepFirstMoveHint);
    void forgetHintTarget();

    // Painting and frosted background
    void paintFrostedBackdrop(QPainter& painter, const QRect& panelGlobal);
    void resetBackdropImages(); // source and blurred images
    void dropBackdrop();        // snapshots, composed area and images

    /// The hint window has no parent; it goes with the toolbar, not with a later event loop.
    struct HintDeleter {
        void operator()(DiscoveryHint* window) const;
    };

    bool propertiesAbove = false;
    std::map<unsigned long long, Dock> docks;
    Dock dragDock;
    Dock geometryDock;
    QRect geometrySelection;
    bool geometryActive = false;
    bool geometryReposition = false;
    QRect bounds;
    QRect geometryPanel;
    QPoint lastPosition;
    QPoint geometryPosition;
    QPoint dragStartGlobal;
    QPoint dragStartPos;
    QPoint dragOffset;
    bool dragging = false;
    QRect selection;
    QTimer* hintTimer = nullptr;
    QTimer* firstMoveHintTimer = nullptr;
    std::unique_ptr<DiscoveryHint, HintDeleter> hint;
    QPointer<QWidget> hintTarget;
    QMetaObject::Connection hintConnection;
    bool hintByKeyboard = false;
    bool hintShown = false;
    bool firstMoveHintVisible = false;
    std::unique_ptr<Backdrop> backdrop;
    std::vector<BackdropFrame> backdropFrames;
    QRect backdropArea;
    double backdropRatio = 0.0;
    std::function<QImage(const QRect&)> backdropProvider;
};

} // namespace sorvani::ui
