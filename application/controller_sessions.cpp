// Sessions and editor windows: the only place both are made, and the hooks through which an
// editor talks to the controller.

#include "application/controller.h"

#include "application/controller_areas.h"
#include "ui/editor.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cmath>

namespace sorvani::application {

namespace {

// GUI thread only; the id is also the toolbar's context key.
std::uint64_t nextSessionId = 1;

// Walks up from the focused widget through its parents, which also finds child windows of the
// editor while they, not the editor, are active.
bool hasFocus(ui::Editor* editor) {
    if (editor->isActiveWindow())
        return true;
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
        if (w == editor)
            return true;
    }
    return false;
}

bool active(const QPointer<ui::Editor>& activeEditor, ui::Editor* editor) {
    return activeEditor && activeEditor.data() == editor;
}

} // namespace

std::shared_ptr<ui::Session> Controller::makeSession(QImage image, double devicePixelRatio,
                                                     Origin origin, std::optional<QPoint> on) {
    image.setDevicePixelRatio(1.0);
    auto session = std::make_shared<ui::Session>();
    session->presets = ui::Session::defaultPresets();
    session->id = nextSessionId++;
    session->source = std::move(image);
    session->devicePixelRatio = devicePixelRatio;
    // Zero, negative and NaN ratios count as 1. A 3000 x 2000 image at 1.5 gives a document of
    // 2000 x 1333.3 units.
    const double ratio = devicePixelRatio > 0.0 ? devicePixelRatio : 1.0;
    session->document = std::make_shared<Document>(
        Rect{0.0, 0.0, session->source.width() / ratio, session->source.height() / ratio},
        origin);
    // screenAt() returns null for a point outside the screens, so the primary screen stands in.
    // With no screen at all, the session's screen fields keep their defaults.
    QScreen* screen = QGuiApplication::screenAt(on ? *on : QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        session->screenName = screen->name();
        session->screenGeometry = screen->geometry();
        session->screenDevicePixelRatio = screen->devicePixelRatio();
    }
    return session;
}

// Closing editors are left out, so a place is free as soon as a pin is marked as closing, before
// its window is destroyed.
int Controller::pinCount() const {
    int count = 0;
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (editor && !editor->capture && !editor->closing)
            ++count;
    }
    return count;
}

bool Controller::pinAvailable(QString* error) const {
    if (pinCount() < pinLimit)
        return true;
    if (error)
        *error = QStringLiteral("最多同时置顶 10 张图片。");
    return false;
}

// Returns null without a session or document, and for a pin beyond the limit; capture editors
// aren't held to that limit. editors_ keeps guarded pointers and doesn't own the window.
ui::Editor* Controller::createEditor(std::shared_ptr<ui::Session> session, bool capture) {
    if (!session || !session->document || (!capture && !pinAvailable()))
        return nullptr;
    auto* editor = new ui::Editor(std::move(session), capture, &pool_);
    editors_.emplace_back(editor);
    connect(editor, &QObject::destroyed, this, [this] {
        // destroyed fires in the middle of destruction, perhaps while a loop over editors_ is
        // running. Erasing later, from the event loop, keeps such a loop valid; until then the
        // entry is null, so the loops here test for that.
        QTimer::singleShot(0, this, [this] {
            std::erase_if(editors_, [](const QPointer<ui::Editor>& e) { return e.isNull(); });
            refreshGuards();
        });
    });
    const QPointer<ui::Editor> guarded(editor);
    editor->reserveAvailable = [this](long long bytes) { return reserveAvailable(bytes); };
    // Hooks that aren't given the editor hold a QPointer to it, so they pass null, not a dangling
    // pointer, once it is gone.
    editor->applyEdit = [this, guarded](const EditRequest& request) {
        return applyEdit(guarded.data(), request);
    };
    editor->prepareForActivation = [this](ui::Editor* e) { return prepareForActivation(e); };
    editor->prepareForEditing = [this](ui::Editor* e) { return prepareForEditing(e); };
    editor->onChanged = [this](ui::Editor* e) { changed(e); };
    editor->onMoved = [this](ui::Editor* e) {
        if (active(activeEditor_, e) && e->editing && e->isVisible() && !e->closing &&
            toolbar_.isVisible()) {
            const QRect selection = e->globalSelection();
            toolbar_.positionNear(selection, availableAt(selection.center()));
        }
    };
    editor->onChromeRestacked = [this](ui::Editor* e) {
        if (active(activeEditor_, e) && e->editing && e->isVisible() && !e->closing &&
            toolbar_.isVisible() && toolbar_.windowHandle() &&
            toolbar_.windowHandle()->transientParent() == e->windowHandle() &&
            !e->stackToolbar(&toolbar_))
            qWarning("Could not restore the toolbar after its owner's controls.");
    };
    editor->onAction = [this](ui::Editor* e, ui::Action a) {
        action(e, a, QStringLiteral("toolbar"));
    };
    editor->onKeyboardAction = [this](ui::Editor* e, ui::Action a) {
        action(e, a, QStringLiteral("keyboard"));
    };
    editor->onOperation = [this](const QString& operation, const QString& trigger,
                                 const QString& outcome) {
        recordOperation(operation, trigger, outcome, -1, QString());
    };
    editor->onMessage = [this, guarded](const QString& text) {
        feedback(text, true, true, guarded.data());
    };
    editor->onCopyColor = [this, guarded](const QString& colour) {
        copyColor(guarded.data(), colour);
    };
    // This hook and the next two ignore editors other than the active one, so a background pin
    // can't disturb the toolbar.
    editor->onSummonConsumed = [this](ui::Editor* e) {
        if (active(activeEditor_, e))
            toolbar_.consumeSummon();
    };
    editor->onBeginGeometry = [this](ui::Editor* e, bool resizing) {
        if (active(activeEditor_, e))
            toolbar_.beginGeometry(resizing);
    };
    editor->onEndGeometry = [this](ui::Editor* e, bool restore) {
        if (active(activeEditor_, e))
            toolbar_.endGeometry(restore);
    };
    editor->onEditNumber = [this](ui::Editor* e) {
        // changed() first brings the toolbar up to date for this editor, then the number box can
        // take focus. The box is found by its accessible name, so renaming it in the toolbar
        // breaks the jump.
        changed(e);
        for (QAbstractSpinBox* box : toolbar_.findChildren<QAbstractSpinBox*>()) {
            const QString name = box->accessibleName();
            if (name == QLatin1String("编号") || name == QLatin1String("当前编号")) {
                box->setFocus(Qt::OtherFocusReason);
                box->selectAll();
                break;
            }
        }
    };
    editor->canClose = [this](ui::Editor* e) { return canCloseEditor(e); };
    editor->onClosed = [this](ui::Editor* e) { editorClosed(e); };
    if (!capture)
        editor->requestPreview();
    return editor;
}

// Brings the toolbar in line with an editor and decides which editor owns it. An editor that may
// not own it gives it up; one that may becomes activeEditor_, and the toolbar is then filled,
// placed and, unless the editor is busy, shown.
void Controller::changed(ui::Editor* editor) {
    if (!editor)
        return;
    // The end of an invalid capture can be put off while text is being composed. The first call
    // after composition and other work are over swaps the two flags, so the recovery is queued
    // once.
    if (editor == captureEditor_.data() && captureInvalid_ && invalidCaptureWaitsForText_ &&
        !endingInvalidCapture_ && !editor->isComposing() && !editor->busy) {
        invalidCaptureEndPending_ = true;
        invalidCaptureWaitsForText_ = false;
        queuePinScreenRecovery();
    }
    // While another editor owns the toolbar, one without focus can't take it over by reporting a
    // change.
    if (activeEditor_ && activeEditor_.data() != editor && !hasFocus(editor))
        return;
    const bool mayOwn = editor->editing && editor->isVisible() && !editor->closing &&
                        (!pinsFrozen_ || editor->capture);
    if (!mayOwn) {
        if (active(activeEditor_, editor)) {
            toolbar_.hide();
            activeEditor_ = nullptr;
        }
        refreshGuards();
        return;
    }
    // Ownership is taken before the size test, so with a selection under one unit the toolbar
    // hides but activeEditor_ stays set.
    activeEditor_ = editor;
    const Content& content = editor->session->document->current;
    // Negated comparisons so that a NaN size counts as too small.
    if (!(content.selection.width >= 1.0) || !(content.selection.height >= 1.0)) {
        toolbar_.hide();
        refreshGuards();
        return;
    }
    const Document& document = *editor->session->document;
    toolbar_.setEditorWindow(editor);
    toolbar_.setContext(editor->session->id);
    toolbar_.setState(editor->tool, editor->style, !document.undoSteps.empty(),
                      !document.redoSteps.empty(), !editor->capture, editor->displayNumber(),
                      editor->numberSelected(), !editor->textInput.isNull());
    const QRect selection = editor->globalSelection();
    toolbar_.positionNear(selection, availableAt(selection.center()));
    toolbar_.setBusy(editor->busy || editor->isComposing());
    if (!editor->busy) {
        // The bytes of the present backdrop are added back because the new one can replace it:
        // with a budget of 100, 90 in use and 6 of them backdrop, the allowance is 16.
        toolbar_.prepareBackdrop(budget_ - resourceBytes() + toolbar_.backdropBytes());
        // show() could otherwise take activation, and with it keyboard input, away from the
        // editor. The earlier attribute value is put back afterwards.
        const bool showWithoutActivating = toolbar_.testAttribute(Qt::WA_ShowWithoutActivating);
        toolbar_.setAttribute(Qt::WA_ShowWithoutActivating, true);
        toolbar_.show();
        toolbar_.setAttribute(Qt::WA_ShowWithoutActivating, showWithoutActivating);
        if (!editor->stackToolbar(&toolbar_))
            qWarning("Could not place the toolbar above its content.");
        toolbar_.refreshBackdrop(true);
    }
    refreshGuards();
}

// A nonzero editBytes_ means an edit is already running, so a nested call from one of its
// callbacks is refused.
EditResult Controller::applyEdit(ui::Editor* editor, const EditRequest& request) {
    if (!editor || editBytes_ != 0)
        return EditResult::Refused;
    const std::shared_ptr<ui::Session> session = editor->session;
    EditResult result = EditResult::Refused;
    {
        // Clears the count on every way out of the block, exceptions included. If it stayed set,
        // the test at the top would refuse all later edits. The block closes before the recording
        // and the repaint, so they run with the count at zero.
        struct Release {
            qint64& bytes;
            ~Release() { bytes = 0; }
        } release{editBytes_};
        result = applyDocumentEdit(
            *session->document, request,
            [this](std::size_t bytes) { return admitEdit(bytes); },
            [this](std::size_t before, std::size_t after) { return accountEdit(before, after); });
    }
    const QString entry = editor->property("sorvaniStatsCaptureEntry").toString();
    // The first selection of a capture is recorded as the capture's outcome, not as an edit. The
    // resolved flag is set on success alone, so success is recorded once, while after a refusal a
    // later attempt can still be recorded.
    if (request.kind == kEditInitializeSelection && editor->capture) {
        if (!entry.isEmpty() && !editor->property("sorvaniStatsCaptureResolved").toBool()) {
            if (result == EditResult::Applied) {
                editor->setProperty("sorvaniStatsCaptureResolved", true);
                recordOperation(QStringLiteral("capture"), entry, QStringLiteral("success"),
                                editor->property("sorvaniStatsCaptureMs").toLongLong(),
                                QString());
            } else if (result == EditResult::Refused) {
                recordOperation(QStringLiteral("capture"), entry, QStringLiteral("failure"), -1,
                                QStringLiteral("resource_limit"));
            }
        }
    } else if (result == EditResult::Applied) {
        recordOperation(QStringLiteral("edit"), QStringLiteral("toolbar"),
                        QStringLiteral("success"), -1, QString());
    } else if (result == EditResult::Refused) {
        recordOperation(QStringLiteral("edit"), QStringLiteral("toolbar"),
                        QStringLiteral("failure"), -1, QStringLiteral("resource_limit"));
    }
    if (result == EditResult::Applied)
        repaintSessionEditors(editor);
    return result;
}

// Pins made from a pin share its session and document: the others must not show stale content.
void Controller::repaintSessionEditors(ui::Editor* changedEditor) {
    for (const QPointer<ui::Editor>& other : editors_) {
        if (!other || other.data() == changedEditor || other->closing ||
            other->session->document != changedEditor->session->document)
            continue;
        other->requestPreview();
        other->update();
    }
}

bool Controller::prepareForActivation(ui::Editor* editor) {
    if (!editor)
        return true;
    if (promptOpen_ || modalWidgetActive())
        return false;
    // A capture editor is refused while another capture exists or while output, work, composition
    // or a gesture is under way. Flushing comes last because it acts on pending input, which a
    // refusal above should leave alone.
    if (editor->capture) {
        if (captureEditor_ && captureEditor_.data() != editor)
            return false;
        if (outputRunning_ || editor->busy || editor->isComposing() || editor->isGesturing())
            return false;
        return toolbar_.flushPendingInputs();
    }
    if (captureEditor_ || pinsFrozen_ || !toolbar_.flushPendingInputs())
        return false;
    // All editors are checked for a gesture before the next loop commits text, so a gesture in the
    // last one can't cause a refusal after the first has already been committed.
    for (const QPointer<ui::Editor>& other : editors_) {
        if (other && other->isGesturing())
            return false;
    }
    for (const QPointer<ui::Editor>& other : editors_) {
        // Busy editors are passed over. If one commit fails, activation is refused, but texts
        // committed earlier in the loop stay committed.
        if (other && other.data() != editor && other->editing && !other->busy &&
            !other->commitText())
            return false;
    }
    return true;
}

// Goes beyond activation by ending editing in the other pins, so that one pin at a time is edited.
// Activation runs first, so a refusal there leaves the other pins in editing.
bool Controller::prepareForEditing(ui::Editor* editor) {
    if (!prepareForActivation(editor))
        return false;
    for (const QPointer<ui::Editor>& other : editors_) {
        if (!other || other.data() == editor || other->capture || !other->editing)
            continue;
        if (!other->finishEditingForSwitch())
            return false;
    }
    return true;
}

} // namespace sorvani::application
