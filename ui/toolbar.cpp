/*
 * Builds a row of checkable tool buttons and action buttons over a properties row, then keeps them
 * matched to an editor's state that is pushed in through setState. Clicks go through
 * flushPendingInputs before a hook hears of them, so half-typed numbers are committed or block the
 * click. An application-wide event filter drives hints, cancels slider previews and drags, and
 * times out a summoned position. Placement is remembered per context id in a map, and switching
 * context first ends whatever was running for the old one. Timers and buttons must exist before
 * the filter is installed, because the filter uses them unchecked.
 */
#include "ui/toolbar.h"

#include "ui/toolbar_buttons.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWindow>

namespace sorvani::ui {

using toolbar_detail::ToolButton;

namespace {

// How long a summoned toolbar holds its place once the pointer or the focus has left it.
constexpr int kSummonExpiryMs = 300;
// Margin in logical pixels added on each side of the panel, and of the route to it, within which
// the pointer still counts as approaching.
constexpr int kSummonSlack = 80;

// The three shapes share one main button, so code that compares tools with buttons has to treat
// them as a group.
bool isShape(Tool tool) {
    return tool == Tool::Rectangle || tool == Tool::Ellipse || tool == Tool::Line;
}

// Position in the table matters: setState pairs entry i with toolButtons[i] and takes entry 1 as
// the shared shape button. Inserting a row before the rectangle entry means changing that index
// too.
struct MainTool {
    const char* key;
    const char* label;
    const char* icon;
    Tool tool;
};

// The main row's tool buttons, left to right; the key letter is the editor's shortcut.
constexpr MainTool kMainTools[] = {
    {"Q", "选择", "select", Tool::None},     {"W", "矩形", "shape", Tool::Rectangle},
    {"E", "箭头", "arrow", Tool::Arrow},     {"R", "高亮", "highlight", Tool::Highlighter},
    {"A", "画笔", "pen", Tool::Pen},         {"S", "文字", "text", Tool::Text},
    {"D", "马赛克", "mosaic", Tool::Mosaic}, {"F", "数字", "number", Tool::NumberedMarker},
};

// The sorvaniHintMain property set here is what eventFilter looks for to suppress Qt's own tooltip
// and to start a hint on keyboard focus. A button made without it would get neither. An empty key
// leaves the shortcut out of the tooltip, as for the action buttons.
ToolButton* makeMainButton(QWidget* parent, const QString& iconName, const QString& label,
                           const QString& key, int width) {
    auto* button = new ToolButton(parent);
    button->iconName = iconName;
    button->label = label;
    button->key = key;
    button->setFixedSize(width, 47);
    button->setMouseTracking(true);
    button->setCursor(Qt::ArrowCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAccessibleName(label);
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    font.setHintingPreference(QFont::PreferFullHinting);
    button->setFont(font);
    button->setProperty("sorvaniHintMain", true);
    button->setToolTip(key.isEmpty() ? label : label + QStringLiteral("  ") + key);
    return button;
}

QWidget* separatorGroup(QWidget* parent, bool dark) {
    auto* group = new QWidget(parent);
    auto* layout = new QHBoxLayout(group);
    layout->setContentsMargins(3, 0, 3, 0);
    layout->addWidget(toolbar_detail::separator(group, dark, 30));
    return group;
}

bool isKeyPress(const QEvent* event) {
    return event->type() == QEvent::KeyPress;
}

bool isEscape(const QEvent* event) {
    return isKeyPress(event) && static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Escape;
}

// A mouse move carries its own position, which can differ from the live cursor when moves queue
// up. The other event types handled here, such as Leave, are answered from the live cursor, so the
// cast is made for mouse moves alone.
QPoint pointerOf(const QEvent* event) {
    if (event->type() == QEvent::MouseMove) {
        return static_cast<const QMouseEvent*>(event)->globalPosition().toPoint();
    }
    return QCursor::pos();
}

} // namespace

Toolbar::Toolbar(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , backdrop(std::make_unique<Backdrop>()) {
    setObjectName(QStringLiteral("sorvani-toolbar"));
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::ArrowCursor);

    auto* outer = new QVBoxLayout(this);
    outer->setSpacing(0);
    auto* mainRow = new QHBoxLayout;
    mainRow->setContentsMargins(0, 0, 0, 0);
    mainRow->setSpacing(3);
    outer->addLayout(mainRow);

    for (const MainTool& entry : kMainTools) {
        ToolButton* button =
            makeMainButton(this, QString::fromLatin1(entry.icon), QString::fromUtf8(entry.label),
                           QString::fromLatin1(entry.key), 48);
        // A checkable button has already flipped its state when clicked is emitted, which is why
        // chooseTool restores it after a refusal.
        button->setCheckable(true);
        mainRow->addWidget(button);
        toolButtons.push_back(button);
        mainButtons.push_back(button);
        const Tool chosen = entry.tool;
        connect(button, &QAbstractButton::clicked, this,
                [this, chosen, button] { chooseTool(chosen, button); });
    }

    // Adds an action button at the current end of the row, so the order of calls is the order on
    // screen. The button also joins mainButtons, which makes it a target for the pointer hints in
    // eventFilter, but not toolButtons, whose indexes must stay aligned with kMainTools.
    const auto addAction = [this, mainRow](const char* iconName, const char* label, Action action,
                                           int width) {
        ToolButton* button = makeMainButton(this, QString::fromLatin1(iconName),
                                            QString::fromUtf8(label), {}, width);
        mainRow->addWidget(button);
        mainButtons.push_back(button);
        connect(button, &QAbstractButton::clicked, this, [this, action] { triggerAction(action); });
        return button;
    };
    mainRow->addWidget(separatorGroup(this, dark));
    undoButton = addAction("undo", "撤销", Action::Undo, 48);
    redoButton = addAction("redo", "重做", Action::Redo, 48);
    mainRow->addWidget(separatorGroup(this, dark));
    pinButton = addAction("pin", "置顶", Action::Pin, 48);
    addAction("save", "保存", Action::Save, 48);
    addAction("copy", "复制", Action::Copy, 57)->accent = true;
    doneButton = addAction("check", "完成", Action::FinishEditing, 48);
    doneButton->hide();
    exitButton = addAction("exit", "退出", Action::Exit, 48);

    propertiesRow = new QWidget(this);
    propertiesRow->setMinimumHeight(33);
    propertiesLayout = new QHBoxLayout(propertiesRow);
    propertiesLayout->setContentsMargins(5, 13, 5, 0);
    propertiesLayout->setSpacing(0);
    outer->addWidget(propertiesRow);

    summonTimer = new QTimer(this);
    summonTimer->setSingleShot(true);
    connect(summonTimer, &QTimer::timeout, this, [this] { expireSummon(); });
    hintTimer = new QTimer(this);
    hintTimer->setSingleShot(true);
    connect(hintTimer, &QTimer::timeout, this, [this] { showHint(); });
    firstMoveHintTimer = new QTimer(this);
    firstMoveHintTimer->setSingleShot(true);
    connect(firstMoveHintTimer, &QTimer::timeout, this, [this] { showFirstMoveHint(); });

    // Installed on the application because the toolbar must also react to keys and pointer moves
    // in the editor window. It comes after the timers are created, since eventFilter dereferences
    // them without a null check.
    qApp->installEventFilter(this);

    applyTheme();
    // propertiesCurrent is still false here, so this first call takes the rebuild path and fills
    // the properties row.
    setState(Tool::None, style, false, false, false, 1, false, false);
    adjustSize();
}

// The filter goes first, so events sent while the child widgets are torn down no longer enter
// eventFilter.
Toolbar::~Toolbar() {
    qApp->removeEventFilter(this);
    cancelHint(true, false);
    backdropProvider = {};
}

// Brings all controls in line with the given state. Nothing is reported back through onToolChosen
// from here, because setChecked does not emit clicked, so the owner can call this from inside that
// hook without a loop.
void Toolbar::setState(Tool newTool, const Style& newStyle, bool canUndo, bool canRedo,
                       bool pinnedEdit, int newNextNumber, bool newNumberSelected,
                       bool newHideProperties) {
    if (newTool != tool) {
        cancelHint(false, false);
    }
    // The row's content depends on the tool, the number selection and the hide flag;
    // propertiesCurrent is the way to force a rebuild when none of them changed, as chooseTool
    // does for the shape variants. A change of style alone just syncs the existing controls, which
    // leaves a slider being dragged alive.
    const bool rebuild = !propertiesCurrent || newTool != tool ||
                         newNumberSelected != numberSelected || newHideProperties != hideProperties;
    if (rebuild) {
        // Ends a running slider preview while the old tool and style are still in the members,
        // before they are overwritten below and the controls are rebuilt.
        finishStyleInput(true, false);
    }
    if (!isShape(newTool)) {
        shapeVariantsOpen = false;
    }
    tool = newTool;
    style = newStyle;
    nextNumber = newNextNumber;
    numberSelected = newNumberSelected;
    hideProperties = newHideProperties;

    for (std::size_t i = 0; i < toolButtons.size(); ++i) {
        // Button 1 stands for Rectangle, Ellipse and Line alike. With Ellipse active its own table
        // entry does not match, and the second test keeps it checked.
        const bool checked = tool == kMainTools[i].tool || (i == 1 && isShape(tool));
        toolButtons[i]->setChecked(checked);
    }
    if (isShape(tool)) {
        static constexpr const char* icons[] = {"shape", "ellipse", "line"};
        static constexpr const char* labels[] = {"矩形", "椭圆", "直线"};
        // Used as an index into the two arrays above, so Rectangle, Ellipse and Line must stay
        // consecutive in that order in the Tool enum: Line gives 2, hence "line".
        const int variant = static_cast<int>(tool) - static_cast<int>(Tool::Rectangle);
        auto* shapeButton = static_cast<ToolButton*>(toolButtons[1]);
        shapeButton->iconName = QString::fromLatin1(icons[variant]);
        shapeButton->label = QString::fromUtf8(labels[variant]);
        shapeButton->setAccessibleName(shapeButton->label);
        shapeButton->setToolTip(shapeButton->label + QStringLiteral("  W"));
        shapeButton->update();
    }
    undoButton->setEnabled(canUndo);
    redoButton->setEnabled(canRedo);
    // Editing a pinned image swaps the pin and exit buttons for the done button; the two sets are
    // not shown together.
    pinButton->setVisible(!pinnedEdit);
    exitButton->setVisible(!pinnedEdit);
    doneButton->setVisible(pinnedEdit);

    if (rebuild) {
        rebuildProperties();
    } else {
        syncProperties();
    }
    // Hidden buttons or a rebuilt row change the wanted size. A real size change arrives in
    // resizeEvent, which renews the input region and the backdrop.
    adjustSize();
    update();
}

bool Toolbar::setBusy(bool busy) {
    if (busy) {
        // The commit has to come before setEnabled(false), as a refusal must leave the toolbar
        // usable.
        if (!finishStyleInput(false, true)) {
            return false;
        }
        cancelHint(false, false);
        setEnabled(false);
        return true;
    }
    setEnabled(true);
    return true;
}

// Ties the toolbar to the editor's top-level window. A null editor is ignored and the former one
// kept; a different editor first ends a running slider preview, which belonged to the old one.
void Toolbar::setEditorWindow(QWidget* editor) {
    if (editor == nullptr) {
        return;
    }
    if (editorWindow.isNull() || editorWindow != editor) {
        finishStyleInput(true, false);
    }
    editorWindow = editor;
    QWidget* editorTop = editor->window();
    // windowHandle() returns null until a native window exists, and winId() forces its creation.
    // Both windows need one before the transient parent can be compared and set.
    winId();
    editorTop->winId();
    QWindow* own = windowHandle();
    QWindow* target = editorTop->windowHandle();
    if (own != nullptr && own->transientParent() != target) {
        // The toolbar is hidden before its transient parent changes and is not shown again here,
        // so the caller has to show it after such a switch.
        hide();
        own->setTransientParent(target);
    }
}

// Everything tied to the old context is ended before the id changes, because currentDock() looks
// its record up by that id. Passing the current id again does nothing, so a running drag or summon
// survives it.
void Toolbar::setContext(unsigned long long id) {
    if (id == context) {
        return;
    }
    cancelHint(false, false);
    finishStyleInput(true, false);
    endDrag(true);
    // Uses find rather than currentDock() so that leaving a context does not create a record for
    // it. The summon ends, but a dragged position stays stored for the next visit.
    if (const auto old = docks.find(context); old != docks.end()) {
        old->second.summoned = false;
    }
    context = id;
    inputRefused = false;
    geometryActive = false;
    summonTimer->stop();
    // The snapshots and images were taken for the old context; dropping them keeps its screen
    // content out of the next one's background.
    backdropFrames.clear();
    backdropArea = QRect();
    backdrop->sourceImage = QImage();
    backdrop->sourceRect = QRect();
    backdrop->blurredImage = QImage();
}

void Toolbar::retainContexts(const std::set<unsigned long long>& live) {
    // Must run before the erase loop: setContext still works on the old context's record, and
    // anything it touches there is removed by the loop afterwards.
    if (context != 0 && live.count(context) == 0) {
        setContext(0);
    }
    for (auto it = docks.begin(); it != docks.end();) {
        if (live.count(it->first) == 0) {
            // erase returns the next valid iterator; advancing the erased one would be undefined.
            it = docks.erase(it);
        } else {
            ++it;
        }
    }
}

// The reference stays valid while other contexts are added, since map nodes do not move, but not
// after retainContexts erases this one. expireSummon and eventFilter test for context 0 first, so
// they create no record for it.
Toolbar::Dock& Toolbar::currentDock() {
    return docks[context];
}

// Works in two passes: it validates and reads the visible, enabled spin boxes, then commits the
// slider and applies the values. One unacceptable field therefore stops the call before anything
// is committed. A nested call made while values are being applied returns true at once instead of
// starting over.
bool Toolbar::flushPendingInputs() {
    if (flushing) {
        return true;
    }
    // A refusal recorded earlier blocks exactly one call and is then cleared, so the user's next
    // attempt is judged afresh.
    if (inputRefused) {
        inputRefused = false;
        return false;
    }
    struct Pending {
        // A commit can lead to the row being rebuilt, which may delete fields still waiting in the
        // list. The guarded pointer turns null then, and the entry is skipped.
        QPointer<QSpinBox> field;
        int value;
    };
    std::vector<Pending> pending;
    for (QSpinBox* field : propertiesRow->findChildren<QSpinBox*>()) {
        if (!field->isVisible() || !field->isEnabled()) {
            continue;
        }
        if (!field->hasAcceptableInput()) {
            // Activates the window and focuses the field so the user can correct it at once; the
            // tip below it names the allowed range.
            field->window()->activateWindow();
            field->setFocus(Qt::OtherFocusReason);
            QToolTip::showText(
                field->mapToGlobal(QPoint(0, field->height())),
                QStringLiteral("请输入 %1 - %2").arg(field->minimum()).arg(field->maximum()),
                field);
            return false;
        }
        // A spin box may show a special text in place of its minimum. That text is no number, so
        // the minimum is taken directly; otherwise the text without prefix and suffix is parsed in
        // the field's locale.
        const bool special =
            !field->specialValueText().isEmpty() && field->specialValueText() == field->text();
        const int value = special ? field->minimum() : field->locale().toInt(field->cleanText());
        pending.push_back({field, value});
    }

    flushing = true;
    if (!finishStyleInput(false, true)) {
        flushing = false;
        inputRefused = false;
        return false;
    }
    for (const Pending& entry : pending) {
        if (entry.field) {
            entry.field->setValue(entry.value);
        }
        // setValue can trigger hooks that refuse the change. The remaining fields are then left
        // alone, while values applied before the refusal are not rolled back here.
        if (inputRefused) {
            break;
        }
    }
    if (inputRefused) {
        inputRefused = false;
        flushing = false;
        return false;
    }
    flushing = false;
    QToolTip::hideText();
    return true;
}

void Toolbar::chooseTool(Tool chosen, QAbstractButton* button) {
    if (!flushPendingInputs()) {
        // Undoes the toggle made by the click. With Ellipse active, a refused click on the shape
        // button leaves it checked; with Pen active, it is unchecked again.
        button->setChecked(chosen == tool || (isShape(chosen) && isShape(tool)));
        return;
    }
    if (isShape(chosen)) {
        // With Pen active, the first click opens the variants and reports Rectangle; a second
        // click closes them and reports the shape in use, so Ellipse stays Ellipse. As the tool
        // may not change, propertiesCurrent is cleared to make the next setState rebuild the row.
        shapeVariantsOpen = !shapeVariantsOpen;
        propertiesCurrent = false;
        if (onToolChosen) {
            onToolChosen(isShape(tool) ? tool : Tool::Rectangle);
        }
        return;
    }
    shapeVariantsOpen = false;
    if (onToolChosen) {
        onToolChosen(chosen);
    }
}

void Toolbar::triggerAction(Action action) {
    if (flushPendingInputs() && onAction) {
        onAction(action);
    }
}

// Ends the summon unless the toolbar is in use. An early return does not restart the single-shot
// timer; a later pointer move outside the panel does that in eventFilter.
void Toolbar::expireSummon() {
    if (context == 0 || !currentDock().summoned || !isEnabled() || dragging || geometryActive) {
        return;
    }
    // Typing in a field of the toolbar, or holding a slider, keeps the summoned place.
    if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && isAncestorOf(focus)) {
        // Climbs from the focused widget to the toolbar, because focus may sit on a child inside
        // the field, such as a spin box's line edit.
        for (QWidget* widget = focus; widget != nullptr && widget != this;
             widget = widget->parentWidget()) {
            if (qobject_cast<QLineEdit*>(widget) != nullptr ||
                qobject_cast<QSpinBox*>(widget) != nullptr) {
                return;
            }
            if (auto* slider = qobject_cast<QSlider*>(widget);
                slider != nullptr && slider->isSliderDown()) {
                return;
            }
        }
    }
    currentDock().summoned = false;
    // Without a valid selection and bounds there is nothing to place against, so the toolbar stays
    // where it is.
    if (context != 0 && bounds.isValid() && selection.isValid()) {
        resolvePosition();
    }
}

bool Toolbar::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees every event of the process: anything else leaves at once.
    const QEvent::Type type = event->type();
    switch (type) {
    case QEvent::ToolTip:
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::WindowDeactivate:
    case QEvent::EnabledChange:
    case QEvent::Hide:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::MouseMove:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::UngrabMouse:
        break;
    default:
        return false;
    }
    // An application filter also receives events for objects that are not widgets, such as native
    // window objects. They give a null widget here and count as neither inside the toolbar nor in
    // the editor.
    QWidget* widget = watched->isWidgetType() ? static_cast<QWidget*>(watched) : nullptr;
    const bool inside = widget != nullptr && (widget == this || isAncestorOf(widget));
    const bool mainButton = inside && (type == QEvent::ToolTip || type == QEvent::FocusIn) &&
                            widget->property("sorvaniHintMain").toBool();
    const bool inEditor = widget != nullptr && !editorWindow.isNull() &&
                          (widget == editorWindow || editorWindow->isAncestorOf(widget));
    const bool self = watched == this;

    // Our own hint bubble explains the main buttons; Qt's tooltip would double it.
    if (type == QEvent::ToolTip && mainButton) {
        return true;
    }
    // Esc that closes a button hint is consumed, so the same key press does not also cancel
    // something in the editor. The first-move hint is excluded: the checks below cancel it, but
    // the key travels on.
    if (isEscape(event) && (inside || inEditor) && hintVisible() && !firstMoveHintVisible) {
        cancelHint(false, false);
        event->accept();
        return true;
    }
    if (inside && (type == QEvent::KeyPress || type == QEvent::MouseButtonPress ||
                   type == QEvent::MouseButtonDblClick || type == QEvent::Wheel)) {
        cancelHint(false, false);
    }
    // A pending first-move hint is cancelled as well as a visible one, so it does not pop up after
    // the user has begun working.
    if (inEditor && (type == QEvent::KeyPress || type == QEvent::MouseButtonPress) &&
        (firstMoveHintVisible || firstMoveHintTimer->isActive())) {
        cancelHint(false, false);
    }
    if (self) {
        const bool disabled = type == QEvent::EnabledChange && !isEnabled();
        if (type == QEvent::WindowDeactivate || disabled) {
            cancelHint(false, false);
        } else if (type == QEvent::Hide) {
            cancelHint(true, false);
        }
        if ((type == QEvent::WindowDeactivate || type == QEvent::Hide || disabled) && !dragging) {
            setCursor(Qt::ArrowCursor);
        }
    }
    if (mainButton && type == QEvent::FocusIn) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Focus gained by a mouse click is left out; there the pointer tracking below handles the
        // hint.
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) {
            trackHint(widget, true);
        }
    }
    if (!hintTarget.isNull() && watched == hintTarget) {
        if (type == QEvent::FocusOut && hintByKeyboard) {
            cancelHint(true, false);
        } else if (type == QEvent::EnabledChange && !hintTarget->isEnabled()) {
            cancelHint(false, false);
        }
    }
    if (isVisible() &&
        (type == QEvent::MouseMove || type == QEvent::Enter || type == QEvent::Leave)) {
        const QPoint pointer = pointerOf(event);
        if (inside) {
            updateDragCursor(mapFromGlobal(pointer));
        }
        // Buttons are found by geometry rather than by the event's receiver, so a disabled undo
        // button still gets its hint. Null tells trackHint that the pointer is over no button.
        QWidget* under = nullptr;
        if (rect().contains(mapFromGlobal(pointer))) {
            for (QAbstractButton* button : mainButtons) {
                if (button->isVisibleTo(this) &&
                    button->rect().contains(button->mapFromGlobal(pointer))) {
                    under = button;
                    break;
                }
            }
        }
        trackHint(under, false);
    }
    // Esc on the slider, a lost mouse grab, or the toolbar being deactivated or hidden ends the
    // preview with revert set. Only Esc is consumed.
    if (styleInputActive) {
        if (isEscape(event) && watched == inputSlider) {
            finishStyleInput(true, true);
            event->accept();
            return true;
        }
        if ((type == QEvent::UngrabMouse && watched == inputSlider) ||
            (self && (type == QEvent::WindowDeactivate || type == QEvent::Hide))) {
            finishStyleInput(true, true);
        }
    }
    if (self) {
        if (dragging && (type == QEvent::UngrabMouse || type == QEvent::WindowDeactivate ||
                         type == QEvent::Hide)) {
            endDrag(true);
        }
        if (type == QEvent::Hide) {
            summonTimer->stop();
        }
    }
    if (inside && isKeyPress(event)) {
        widget->setProperty("keyboardFocus", true);
        update();
    }
    if (context != 0) {
        Dock& dock = currentDock();
        // Losing focus starts the countdown only when the pointer is off the panel; a pointer
        // resting on it keeps the summon.
        if (type == QEvent::FocusOut && inside && dock.summoned &&
            !panelGlobalGeometry().contains(QCursor::pos())) {
            summonTimer->start(kSummonExpiryMs);
        } else if (type == QEvent::MouseMove && isVisible() && dock.summoned) {
            const QPoint pointer = pointerOf(event);
            const QRect panel = panelGlobalGeometry();
            if (panel.contains(pointer)) {
                summonTimer->stop();
            } else if (!dragging && !geometryActive) {
                // The pointer heading from the summon point towards the panel keeps it there.
                const QRect near =
                    panel.adjusted(-kSummonSlack, -kSummonSlack, kSummonSlack, kSummonSlack);
                // The box spanned by the summon point and the panel's centre, widened by the
                // slack. For a summon at (100, 500) and a centre at (700, 340) it covers about x
                // 20 to 780 and y 260 to 580. normalized() must come first: with reversed corners
                // the adjustment would shrink the box instead of widening it.
                const QRect path =
                    QRect(dock.summonCursor, panel.center())
                        .normalized()
                        .adjusted(-kSummonSlack, -kSummonSlack, kSummonSlack, kSummonSlack);
                if (near.contains(pointer) || path.contains(pointer)) {
                    summonTimer->stop();
                } else if (!summonTimer->isActive()) {
                    summonTimer->start(kSummonExpiryMs);
                }
            }
        }
    }
    return false;
}

void Toolbar::keyPressEvent(QKeyEvent* event) {
    // Esc cancels a drag in progress and stops here; at other times the key gets the default
    // handling.
    if (event->key() == Qt::Key_Escape && dragging) {
        endDrag(true);
        return;
    }
    QWidget::keyPressEvent(event);
}

void Toolbar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateInputRegion();
    // The show event arrives before the window is on screen, so the zero timer puts the first-move
    // hint off until control returns to the event loop.
    firstMoveHintTimer->start(0);
}

void Toolbar::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // The region is the window's own: a move changes it only by landing at another pixel ratio.
    if (devicePixelRatioF() != inputRegionRatio)
        updateInputRegion();
    // The screen content behind the panel differs at the new position, even where the input region
    // is unchanged.
    refreshBackdrop(false);
    update();
}

void Toolbar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateInputRegion();
    refreshBackdrop(false);
    update();
}

} // namespace sorvani::ui
