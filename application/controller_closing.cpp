// Closing editors, keeping the last capture for "continue the last capture", and reopening it.

#include "application/controller.h"

#include "application/session_confirmations.h"
#include "ui/editor.h"
#include "ui/error_dialog.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <limits>
#include <new>

namespace sorvani::application {

namespace {

// Decides whether an editor may close, keeps a copy of a capture, cleans up after the close and
// reopens the kept copy. canCloseEditor() sends a capture through retainRecovery(), which copies
// its session into recovery_ if the budget allows, while refuseRecovery() asks or reports when it
// does not. An approval stays in closeAllowed_, so a repeated close is not asked twice.
// editorClosed() then drops the controller's references and releases the frozen pins. recover()
// opens a fresh copy, leaving recovery_ in place to be used again.
bool sameMark(const Annotation& a, const Annotation& b) {
    return a.id == b.id && a.type == b.type && a.points == b.points && a.style == b.style &&
           a.text == b.text && a.number == b.number && a.scale == b.scale &&
           a.penFlags == b.penFlags;
}

// Annotation order counts, and lists of different length are unequal because both ends are passed
// to std::equal.
bool sameContent(const Content& a, const Content& b) {
    return a.selection == b.selection && a.nextNumber == b.nextNumber &&
           std::equal(a.annotations.begin(), a.annotations.end(), b.annotations.begin(),
                      b.annotations.end(), sameMark);
}

// Needs a document on both sides. The image is not compared, as the id stands for it, and outputs
// are compared by number only.
bool sameCapture(const ui::Session& kept, const ui::Session& session) {
    const Document& a = *kept.document;
    const Document& b = *session.document;
    return kept.id == session.id && a.revision == b.revision && sameContent(a.current, b.current) &&
           a.outputs.size() == b.outputs.size() && kept.saveFolder == session.saveFolder &&
           kept.saveName == session.saveName && kept.saveFormat == session.saveFormat &&
           kept.presets == session.presets;
}

// Written as a negated test so that NaN sides are refused too; 0.5 × 200 is also too small. A
// false result lets the capture close without a copy or a question.
bool worthKeeping(const Document& document) {
    const Rect& selection = document.current.selection;
    if (!(selection.width >= 1.0) || !(selection.height >= 1.0))
        return false;
    return document.recoverable() || !document.pendingOutput();
}

// Three times the document's estimate, saturating at the largest signed value.
qint64 keepingBytes(const Document& document) {
    // The same factor resourceBytes() applies to a live document, so the check before copying
    // agrees with what the copy counts afterwards.
    const std::uint64_t need = multiplyResourceBytes(3, document.estimatedBytes());
    return need > std::uint64_t(std::numeric_limits<qint64>::max())
               ? std::numeric_limits<qint64>::max()
               : qint64(need);
}

// The document is copied as well, so edits on one side never reach the other. Memory failure
// passes to the callers, which both catch it.
std::shared_ptr<ui::Session> copySession(const ui::Session& from) {
    auto copy = std::make_shared<ui::Session>(from);
    copy->document = std::make_shared<Document>(*from.document);
    return copy;
}

} // namespace

// More than a query: for a capture it may store a copy, show an error or ask a question before it
// answers.
bool Controller::canCloseEditor(ui::Editor* editor) {
    if (editor == outputEditor_.data()) {
        feedback(QStringLiteral("请先完成或取消这张图片的输出。"), false, false, editor);
        return false;
    }
    // A frozen pin is refused silently. Captures are not in this list and go on to the checks
    // below.
    if (pinsFrozen_ && std::find(frozenPins_.begin(), frozenPins_.end(), editor) !=
                           frozenPins_.end())
        return false;
    if (!editor->capture)
        return true;
    // Holds captures already approved here and those just replaced by a pin.
    if (std::find(closeAllowed_.begin(), closeAllowed_.end(), editor) != closeAllowed_.end())
        return true;
    // A close asked again while the discard question is open (a display change) waits for it.
    if (discardQuestionOpen_)
        return false;
    if (!retainRecovery(editor, 0))
        return false;
    closeAllowed_.emplace_back(editor);
    return true;
}

// The result says whether the editor may close, not whether a copy was kept. It is also true when
// there is nothing worth keeping or the kept copy is already the same.
bool Controller::retainRecovery(ui::Editor* editor, quint64 request) {
    if (!editor || !editor->capture)
        return true;
    const ui::Session& session = *editor->session;
    const Document& document = *session.document;
    if (!worthKeeping(document))
        return true;
    if (recovery_ && sameCapture(*recovery_, session))
        return true;
    const qint64 need = keepingBytes(document);
    const auto held = requests_.find(request);
    const qint64 reserved = held != requests_.end() ? held->second : 0;
    // The request's own bytes are left out because they are freed once the copy succeeds. With a
    // budget of 1000, a need of 300 and 720 in use, 40 of them reserved, 680 is within 700 and the
    // copy goes ahead.
    if (budget_ < need || resourceBytes() - reserved > budget_ - need)
        return refuseRecovery(editor, request, QStringLiteral("资源不足。"));
    std::shared_ptr<ui::Session> kept;
    // The copy is completed before recovery_ is replaced, so a failed allocation leaves the
    // earlier capture intact.
    try {
        kept = copySession(session);
    } catch (const std::bad_alloc&) {
        return refuseRecovery(editor, request, QStringLiteral("空间不足。"));
    }
    if (held != requests_.end())
        finishFeedbackRequest(request);
    recovery_ = std::move(kept);
    return true;
}

// Asks only when the document still has pending output, and the answer decides the close.
// Otherwise the close goes ahead with an error message.
bool Controller::refuseRecovery(ui::Editor* editor, quint64 request, const QString& reason) {
    const QString tail =
        recovery_ ? QStringLiteral("仍保留上一张最近截图。") : QStringLiteral("暂无可继续的截图。");
    if (editor->session->document->pendingOutput()) {
        // While these are set, copyColor() and retryError() hold back, a second close is refused
        // and endInvalidCapture() waits for the answer.
        promptOpen_ = true;
        discardQuestionOpen_ = true;
        refreshGuards();
        const QPointer<ui::Editor> guarded(editor);
        const bool discard = discardQuestion_(
            editor, reason + QStringLiteral("当前图片和标注仍在，可返回复制或保存。") + tail);
        discardQuestionOpen_ = false;
        promptOpen_ = false;
        refreshGuards();
        // A display change while the question was open still ends a kept capture.
        if (!discard && guarded && captureInvalid_ && guarded == captureEditor_)
            invalidCaptureWaitsForText_ = true;
        return discard;
    }
    feedback(reason + QStringLiteral("本次截图未能保留用于继续编辑；") + tail, true, true, nullptr,
             {}, QRect(), QString(), request);
    return true;
}

void Controller::editorClosed(ui::Editor* editor) {
    dismissOwnerFeedback(editor);
    if (editor->capture) {
        // Read first, because the code below clears captureEditor_ and the release resets
        // captureInvalid_.
        const bool displayChanged = captureInvalid_ && editor == captureEditor_.data();
        const QString entry = editor->property("sorvaniStatsCaptureEntry").toString();
        // The resolved mark keeps a capture from being recorded with a second result.
        if (!entry.isEmpty() && !editor->property("sorvaniStatsCaptureResolved").toBool()) {
            editor->setProperty("sorvaniStatsCaptureResolved", true);
            if (displayChanged)
                recordOperation(QStringLiteral("capture"), entry, QStringLiteral("failure"), -1,
                                QStringLiteral("capture_failed"));
            else
                recordOperation(QStringLiteral("capture"), entry, QStringLiteral("cancel"), -1,
                                QString());
        }
        std::erase_if(closeAllowed_, [editor](const QPointer<ui::Editor>& e) {
            return e.isNull() || e.data() == editor;
        });
        if (editor == captureEditor_.data())
            captureEditor_ = nullptr;
        if (editor == activeEditor_.data()) {
            activeEditor_ = nullptr;
            toolbar_.hide();
        }
        // Uses the foreground state stored on the editor, not the one at this moment, to decide
        // whether focus may return.
        releaseCapturePreparation(editor->property("sorvaniOwnedForegroundAtClose").toBool());
        if (errorDialog_ && !outputRunning_)
            errorDialog_->show();
        if (displayChanged)
            feedback(QStringLiteral("显示器配置已改变，当前截图已退出，请重新开始截图。"), true,
                     true);
    }
    // Tested again for pins. A capture was cleared above, before the release could make another
    // editor active.
    if (editor == activeEditor_.data()) {
        activeEditor_ = nullptr;
        toolbar_.hide();
    }
    refreshGuards();
}

void Controller::recover() {
    if (!recovery_ || !entryAvailable())
        return;
    const quint64 request = beginFeedbackRequest();
    if (request == 0)
        return;
    const auto fail = [this, request](const QString& text) {
        feedback(text, true, true, nullptr, {}, QRect(), QString(), request);
    };
    QScreen* screen = nullptr;
    // Name and geometry must match exactly and the scale within 0.001, since the kept image and
    // its coordinates belong to that display setup.
    for (QScreen* candidate : QGuiApplication::screens()) {
        if (candidate->name() == recovery_->screenName &&
            candidate->geometry() == recovery_->screenGeometry &&
            std::abs(candidate->devicePixelRatio() - recovery_->screenDevicePixelRatio) < 0.001) {
            screen = candidate;
            break;
        }
    }
    if (!screen) {
        fail(QStringLiteral("原截图的显示器或缩放条件已变化，原内容仍保留；请恢复原显示条件后继续。"));
        return;
    }
    const qint64 need = keepingBytes(*recovery_->document);
    if (budget_ < need || resourceBytes() > budget_ - need) {
        fail(QStringLiteral("资源不足，请先关闭部分置顶图片。"));
        return;
    }
    std::shared_ptr<ui::Session> copy;
    try {
        copy = copySession(*recovery_);
    } catch (const std::bad_alloc&) {
        fail(QStringLiteral("空间不足，原找回记录已保留。"));
        return;
    }
    // The freeze starts only after every check and the copy have succeeded, so the failure paths
    // above have nothing to release.
    feedbackArea_ = screen->availableGeometry();
    beginCapturePreparation(screen, request);
    ui::Editor* editor = createEditor(copy, true);
    captureEditor_ = editor;
    activeEditor_ = editor;
    editor->setGeometry(screen->geometry());
    editor->show();
    editor->raise();
    editor->activateWindow();
    changed(editor);
    recordOperation(QStringLiteral("restore"), QStringLiteral("menu"), QStringLiteral("success"),
                    -1, QString());
    finishFeedbackRequest(request);
}

} // namespace sorvani::application
