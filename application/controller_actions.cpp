// What editors and the toolbar ask of the controller, and the colour copy.

#include "application/controller.h"

#include "application/controller_areas.h"
#include "document/model.h"
#include "ui/editor.h"

#include <QApplication>
#include <QCursor>

namespace sorvani::application {

// Routes editor and toolbar requests to their handlers, and copies a picked colour to the
// clipboard. A request must pass shared gates before anything changes: a live, idle editor, no pin
// while pins are frozen, flushed toolbar input, and no save, copy or pin while an output runs.
// Then the editor becomes the active one and the switch hands the work to the editor, the output
// path or the toolbar. The colour copy has stricter gates of its own and runs under a feedback
// request opened before the clipboard is touched, so that a failure can be shown and retried.
void Controller::action(ui::Editor* editor, ui::Action value, const QString& trigger) {
    if (!editor || editor->busy || (pinsFrozen_ && !editor->capture))
        return;
    if (!toolbar_.flushPendingInputs())
        return;
    if (outputRunning_ &&
        (value == ui::Action::Save || value == ui::Action::Copy || value == ui::Action::Pin)) {
        const QRect selection = editor->globalSelection();
        feedback(QStringLiteral("请先完成或取消当前输出。"), false, false, editor, {},
                 availableAt(QPoint((selection.left() + selection.right()) / 2,
                                    (selection.top() + selection.bottom()) / 2)));
        return;
    }
    // Set only after the gates, so a refused request leaves the previous active editor in place.
    activeEditor_ = editor;
    switch (value) {
    case ui::Action::Undo:
        editor->performUndo(false);
        break;
    case ui::Action::Redo:
        editor->performUndo(true);
        break;
    case ui::Action::Save:
        output(editor, true, trigger);
        break;
    case ui::Action::Copy:
        output(editor, false, trigger);
        break;
    case ui::Action::Pin: {
        // A false result stops the pin before availability is checked or a window is made.
        if (!editor->commitText())
            return;
        QString refusal;
        if (!pinAvailable(&refusal)) {
            recordOperation(QStringLiteral("pin"), trigger, QStringLiteral("failure"), -1,
                            QStringLiteral("resource_limit"));
            feedback(refusal, true, true);
            return;
        }
        const QRect geometry = editor->globalSelection();
        // The pin shares the session, and so the document, of the editor it comes from.
        ui::Editor* pin = createEditor(editor->session, false);
        if (!pin)
            return;
        pin->setGeometry(geometry);
        pin->show();
        recordOperation(QStringLiteral("pin"), trigger, QStringLiteral("success"), -1, QString());
        // A capture is replaced by its pin, while a pin that is pinned again stays open and only
        // leaves editing.
        if (editor->capture) {
            // The kept copy is dropped when it has the same session id, so recover() does not
            // reopen a capture that now lives on as a pin.
            if (recovery_ && editor->session && recovery_->id == editor->session->id)
                recovery_.reset();
            // Must come before close(): canCloseEditor() finds the editor in this list and skips
            // retainRecovery().
            closeAllowed_.push_back(editor);
            editor->close();
        } else {
            editor->setEditing(false);
        }
        break;
    }
    case ui::Action::Exit:
        if (editor->capture)
            editor->close();
        else
            editor->setEditing(false);
        break;
    case ui::Action::FinishEditing:
        editor->setEditing(false);
        break;
    case ui::Action::SummonToolbar:
        toolbar_.summonAt(QCursor::pos());
        toolbar_.show();
        break;
    }
}

void Controller::copyColor(ui::Editor* editor, const QString& colour) {
    if (!editor || editor != captureEditor_ || editor->closing || editor->busy ||
        editor->isGesturing() || !editor->textInput.isNull() || outputRunning_ || promptOpen_ ||
        QApplication::activeModalWidget() || !editor->session || !editor->session->document)
        return;
    const Rect& selection = editor->session->document->current.selection;
    // Both sides must be positive to count as a selection, so 0 × 40 still allows the colour copy.
    if (selection.width > 0 && selection.height > 0)
        return;
    // Taken before the clipboard work so a later error already has its slot and bytes. On 0 the
    // user has already been told why.
    const quint64 request = beginFeedbackRequest();
    if (request == 0)
        return;
    // Worked out now because the success message appears after the editor has been told to close.
    const QRect frame = editor->geometry();
    const QRect area = availableAt(
        QPoint((frame.left() + frame.right()) / 2, (frame.top() + frame.bottom()) / 2));
    if (!lockOutput(editor)) {
        abandonOutput(request, area);
        return;
    }
    const QPointer<ui::Editor> guard(editor);
    // An unset writer counts as a failed write. The unlock that follows runs for both outcomes.
    const bool written = clipboardTextWriter_ && clipboardTextWriter_(colour);
    unlock();
    if (written) {
        if (guard)
            dismissOwnerFeedback(guard);
        finishFeedbackRequest(request);
        recordOperation(QStringLiteral("copy"), QStringLiteral("keyboard"),
                        QStringLiteral("success"), -1, QString());
        if (guard)
            guard->close();
        feedback(QStringLiteral("已复制 ") + colour, false, false, nullptr, {}, area);
        return;
    }
    recordOperation(QStringLiteral("copy"), QStringLiteral("keyboard"), QStringLiteral("failure"),
                    -1, QStringLiteral("clipboard_write"));
    // The request moves into the error record. A retry offers it again through currentRequest_,
    // and the copy repeats every check; if the editor is gone, it ends at the null test.
    feedback(QStringLiteral("未能复制颜色，请重试。"), true, true, guard.data(),
             [this, guard, colour] { copyColor(guard.data(), colour); }, area, QString(), request);
}

} // namespace sorvani::application
