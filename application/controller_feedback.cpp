// The feedback funnel, the error queue and the resource budget.

#include "application/controller.h"

#include "application/controller_areas.h"
#include "application/utility_windows.h"
#include "document/model.h"
#include "ui/editor.h"
#include "ui/error_dialog.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace sorvani::application {

namespace {

// Shows messages, queues errors and keeps the memory budget that image work must fit into.
// beginFeedbackRequest() reserves a slot and bytes before work starts; finishFeedbackRequest()
// frees them, or feedback() moves them into an error record. A plain message becomes a toast
// replacing the last one, while errors wait in errors_ and showNextError() displays the front one.
// A retry turns its record back into an open request under the same number. The admission checks
// compare their need with what resourceBytes() leaves of budget_.
constexpr qint64 maximumPixels = 64000000;
// At the pixel limit this makes 1,024,000,000 bytes, which fits under oneGiB only while little
// else is held.
constexpr qint64 bytesPerPixel = 16;
constexpr qint64 eightGiB = 8589934592LL;
constexpr qint64 oneGiB = 1073741824LL;
constexpr int toastLifetimeMs = 1500;
constexpr int toastDialogGap = 6;
constexpr int toastAreaMargin = 12;

// Byte sums in the unsigned domain of the saturating helpers; a negative term counts as the
// largest value, so an impossible estimate always refuses.
std::uint64_t term(qint64 value) {
    return value < 0 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(value);
}

// Values too large for the signed type become its maximum, so they fail a budget check instead of
// turning negative.
qint64 capped(std::uint64_t value) {
    return value > std::uint64_t(std::numeric_limits<qint64>::max())
               ? std::numeric_limits<qint64>::max()
               : qint64(value);
}

} // namespace

// An eighth of memory up to the limit: 4 GiB gives 512 MiB. At 8 GiB the eighth is exactly 1 GiB,
// so the budget does not jump there.
qint64 Controller::budgetFor(quint64 physicalMemory) {
    return physicalMemory < quint64(eightGiB) ? qint64(physicalMemory / 8) : oneGiB;
}

// Counted afresh on each call from what is held now, so there is no running total to keep in step.
// The sums saturate instead of wrapping.
qint64 Controller::resourceBytes() const {
    std::uint64_t sum =
        addResourceBytes(addResourceBytes(term(outputBytes_), term(readBytes_)), term(editBytes_));
    sum = addResourceBytes(sum, term(toolbar_.backdropBytes()));
    for (const auto& [request, bytes] : requests_) {
        Q_UNUSED(request);
        sum = addResourceBytes(sum, term(bytes));
    }
    // A waiting error keeps the bytes of the request it came from until it leaves the queue.
    for (const FeedbackRecord& record : errors_)
        sum = addResourceBytes(sum, term(record.reservedBytes));
    // Images are told apart by cache key and documents by address, so shared ones count once. A
    // pin on its source's session adds only its working bytes.
    std::unordered_set<qint64> images;
    std::unordered_set<const Document*> documents;
    std::uint64_t largestImage = 0;
    const auto countSession = [&](const ui::Session& session) {
        const std::uint64_t imageBytes = term(session.source.sizeInBytes());
        if (images.insert(session.source.cacheKey()).second)
            sum = addResourceBytes(sum, imageBytes);
        largestImage = std::max(largestImage, imageBytes);
        if (session.document && documents.insert(session.document.get()).second)
            sum =
                addResourceBytes(sum, multiplyResourceBytes(3, session.document->estimatedBytes()));
    };
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (!editor || !editor->session)
            continue;
        countSession(*editor->session);
        sum = addResourceBytes(sum, editor->workingBytes());
    }
    // The kept session's image normally shares its key with the capture it was copied from, so
    // while both exist only the document adds to the sum.
    if (recovery_)
        countSession(*recovery_);
    // Room for two more copies of the largest image. Images of 100 and 40 bytes count as 140 + 200
    // = 340.
    sum = addResourceBytes(sum, multiplyResourceBytes(2, largestImage));
    return capped(sum);
}

// Compares by subtracting from the budget, which cannot overflow once the first test has passed.
bool Controller::reserveAvailable(qint64 bytes) const {
    if (bytes < 0 || bytes > budget_)
        return false;
    return budget_ - bytes >= resourceBytes();
}

bool Controller::admit(qint64 width, qint64 height, QString* error) const {
    // Dividing avoids overflow in the product. 8000 × 8000 passes, as 64000000 / 8000 is 8000,
    // while 8001 × 8000 is refused.
    if (width <= 0 || height <= 0 || maximumPixels / height < width) {
        if (error)
            *error = QStringLiteral("图片超过 6400 万像素或尺寸无效。");
        return false;
    }
    // For example 1920 × 1080 needs 33,177,600 bytes.
    const qint64 need = capped(multiplyResourceBytes(
        multiplyResourceBytes(std::uint64_t(width), std::uint64_t(height)), bytesPerPixel));
    if (need > budget_ || budget_ - need < resourceBytes()) {
        if (error)
            *error = QStringLiteral("图片资源预算不足，请先关闭部分置顶图片。");
        return false;
    }
    return true;
}

bool Controller::admitEdit(quint64 bytes) {
    // A value beyond the signed range turns negative here and is refused by the next test.
    const qint64 signedBytes = qint64(bytes);
    if (signedBytes < 0 || signedBytes > budget_)
        return false;
    if (budget_ - signedBytes < resourceBytes())
        return false;
    // Replaces the earlier amount instead of adding to it. The check above still counted the old
    // amount, and a refusal leaves it unchanged.
    editBytes_ = signedBytes;
    return true;
}

// Asks whether a document growing from before to after would fit, and changes nothing. With a
// total of 900, an edit reservation of 100, sizes 50 and 80 and a budget of 1000, 650 remains held
// and the 350 left covers the new 240.
bool Controller::accountEdit(quint64 before, quint64 after) const {
    const qint64 total = resourceBytes();
    if (total < editBytes_)
        return false;
    const qint64 held = total - editBytes_;
    const qint64 oldShare = capped(multiplyResourceBytes(3, before));
    const qint64 newShare = capped(multiplyResourceBytes(3, after));
    if (held < oldShare || budget_ < 0 || budget_ < held - oldShare)
        return false;
    return budget_ - (held - oldShare) >= newShare;
}

quint64 Controller::beginFeedbackRequest() {
    // Set by retryError() so the repeated action gets its old request back. It is handed out once,
    // with no new reservation.
    if (currentRequest_ != 0) {
        const quint64 handed = currentRequest_;
        currentRequest_ = 0;
        return handed;
    }
    // Open requests count beside waiting errors because each of them may still become one.
    const bool roomInQueue = errors_.size() + requests_.size() < size_t(requestLimit);
    if (roomInQueue && budget_ >= requestBytes && resourceBytes() <= budget_ - requestBytes) {
        const quint64 request = nextRequest_++;
        requests_.emplace(request, requestBytes);
        return request;
    }
    // Must stay a plain message: an error would ask for a request here again and recurse.
    feedback(QStringLiteral("请先处理已有错误提示，或关闭部分图片后重试。"), false, false);
    return 0;
}

// An unknown or already finished number does nothing, so finishing twice is harmless.
void Controller::finishFeedbackRequest(quint64 request) {
    requests_.erase(request);
}

void Controller::feedback(const QString& text, bool error, bool persistent, ui::Editor* owner,
                          std::function<void()> action, const QRect& area, const QString& detail,
                          quint64 request) {
    // The explicit area wins, then the centre of the owner's selection, then the last capture's
    // screen, then the cursor.
    QRect placement = area;
    if (!placement.isValid()) {
        if (owner)
            placement = availableAt(owner->globalSelection().center());
        else if (feedbackArea_.isValid())
            placement = feedbackArea_;
        else
            placement = availableAt(QCursor::pos());
    }
    if (!error) {
        if (toast_) {
            toast_->hide();
            toast_->deleteLater();
        }
        std::function<void()> cancel;
        if (outputRunning_ && outputCancel_) {
            // Holds its own copy of the pointer, so the toast acts on the output that was running
            // when it appeared, even if outputCancel_ changes later.
            cancel = [flag = outputCancel_] {
                int running = 0;
                flag->compare_exchange_strong(running, 1);
            };
        }
        auto* toast =
            new ToastWindow(text, false, 0, {}, {}, std::move(cancel), QString(), nullptr);
        toast_ = toast;
        const QRect visible = visibleArea(placement);
        toast->placeIn(visible);
        if (errorDialog_ && errorDialog_->isVisible()) {
            const QRect panel = toast->panelGeometry().translated(toast->pos()).toAlignedRect();
            const QRect dialog = errorDialog_->frameGeometry();
            if (panel.intersects(dialog)) {
                const int height = panel.height();
                // QRect::bottom() is the last row inside, hence the 1 in these sums. With the
                // dialog ending at 900, an area ending at 1039 and a height of 60, the toast takes
                // 906 to 965 and stays below; with the dialog ending at 980 it would reach 1045,
                // past 1027, and goes above.
                int top = dialog.bottom() + toastDialogGap;
                if (top + height - 1 > visible.bottom() - toastAreaMargin) {
                    const int above = dialog.top() - toastDialogGap - height;
                    // With no room above either, the place is clamped into the area and may
                    // overlap the dialog. The inner max keeps the upper bound from falling under
                    // the lower one, which std::clamp requires.
                    if (above >= visible.top() + toastAreaMargin)
                        top = above;
                    else
                        top = std::clamp(dialog.bottom() + toastDialogGap,
                                         visible.top() + toastAreaMargin,
                                         std::max(visible.top() + toastAreaMargin,
                                                  visible.bottom() - toastAreaMargin - height + 1));
                }
                // The panel sits inside a larger window, so the window moves by the distance the
                // panel has to travel.
                toast->move(toast->x(), toast->y() + top - panel.top());
            }
        }
        toast->show();
        platform::excludeFromCapture(toast);
        // The toast is the timer's context, so the call is dropped if the toast has been replaced
        // and deleted by then.
        if (!persistent)
            QTimer::singleShot(toastLifetimeMs, toast, [toast] { toast->close(); });
        return;
    }
    // An error without a request gets one now. If that is refused, the user sees the plain message
    // from beginFeedbackRequest() instead of this text.
    if (request == 0)
        request = beginFeedbackRequest();
    if (request == 0)
        return;
    const auto open = requests_.find(request);
    if (open == requests_.end()) {
        // The rule stands (nothing is shown), but a lost error should leave a trace.
        qWarning().noquote() << "Dropped an error for request" << request
                             << "that is no longer open:" << text;
        return;
    }
    FeedbackRecord record;
    record.request = request;
    record.text = text;
    record.owner = owner;
    // Kept apart from the pointer so that an owner destroyed later can be told from no owner at
    // all.
    record.hasOwner = owner != nullptr;
    record.action = std::move(action);
    record.area = placement;
    record.detail = detail;
    // The reservation moves from the request to the record, leaving the total unchanged.
    record.reservedBytes = open->second;
    requests_.erase(open);
    errors_.push_back(std::move(record));
    showNextError();
}

void Controller::deleteFeedbackWindows() {
    delete toast_.data();
    delete errorDialog_.data();
    delete replacedDialog_.data();
}

// Rebuilds the dialog from the front of the queue, so it must be called after each change that
// affects the front.
void Controller::showNextError() {
    // Errors whose owner has been destroyed are dropped unseen; those that never had one stay.
    errors_.erase(std::remove_if(errors_.begin(), errors_.end(),
                                 [](const FeedbackRecord& record) {
                                     return record.hasOwner && !record.owner;
                                 }),
                  errors_.end());
    if (errorDialog_) {
        errorDialog_->hide();
        // Deleting a window waits until the server has done everything asked before it; while
        // the window manager takes on the next dialog that is long. So a replaced dialog goes
        // once its successor is on screen.
        if (replacedDialog_)
            replacedDialog_->deleteLater();
        replacedDialog_ = errorDialog_;
        errorDialog_.clear();
    }
    if (errors_.empty()) {
        if (replacedDialog_)
            replacedDialog_->deleteLater();
        return;
    }
    const FeedbackRecord& front = errors_.front();
    std::function<void()> retry;
    // Copies the record, because the queue entry may be gone when the button is pressed.
    if (front.action)
        retry = [this, record = front] { retryError(record); };
    const quint64 request = front.request;
    // The second argument is the number of errors behind this one: with three queued it is 2.
    auto* dialog = new ui::ErrorDialog(front.text, int(errors_.size()) - 1, front.detail,
                                       std::move(retry), [this, request] { closeError(request); });
    errorDialog_ = dialog;
    if (replacedDialog_) {
        dialog->onScreen = [this] {
            if (replacedDialog_)
                replacedDialog_->deleteLater();
        };
    }
    dialog->placeIn(visibleArea(front.area));
    // The dialog marks itself excluded from capture before it is mapped; marking it again
    // after the map waited for the window manager to manage it.
    dialog->show();
}

// Ignores a call from a dialog whose error is no longer at the front, so it cannot remove the next
// one. Removing the record also frees its bytes.
void Controller::closeError(quint64 request) {
    if (errors_.empty() || errors_.front().request != request)
        return;
    errors_.pop_front();
    showNextError();
}

// The record is the copy held by the retry callback, so it outlives its queue entry. Where the
// retry must wait, the error stays queued and can be tried again.
void Controller::retryError(const FeedbackRecord& record) {
    if (errors_.empty() || errors_.front().request != record.request)
        return;
    // The image is gone or going, so the error is dropped without running its action.
    if (record.hasOwner && (!record.owner || record.owner->closing)) {
        errors_.pop_front();
        showNextError();
        return;
    }
    if (outputRunning_) {
        feedback(QStringLiteral("请先完成或取消当前输出。"), false, false);
        return;
    }
    if (promptOpen_ || modalWidgetActive())
        return;
    if (ui::Editor* owner = record.owner.data()) {
        if (owner->busy || owner->isGesturing() || !owner->textInput.isNull() ||
            (pinsFrozen_ && !owner->capture))
            return;
    }
    if (!toolbar_.flushPendingInputs())
        return;
    // Tested again because flushing the toolbar's input ran in between and may have changed the
    // queue.
    if (!errors_.empty() && errors_.front().request == record.request)
        errors_.pop_front();
    // The reservation goes back under the old number, and currentRequest_ offers it to the
    // action's beginFeedbackRequest().
    requests_.emplace(record.request, record.reservedBytes);
    currentRequest_ = record.request;
    // Called before the action, so an error it raises joins behind those already waiting.
    showNextError();
    if (record.action)
        record.action();
    // The action returned without taking the request, as copyColor() does for a missing editor, so
    // the reservation is freed here.
    if (currentRequest_ == record.request) {
        currentRequest_ = 0;
        requests_.erase(record.request);
    }
}

// Only edits the queue. A caller that may have removed the front must call showNextError(), as
// dismissOwnerFeedback() does.
void Controller::removeOwnerRecords(ui::Editor* editor) {
    errors_.erase(std::remove_if(errors_.begin(), errors_.end(),
                                 [editor](const FeedbackRecord& record) {
                                     return record.hasOwner && record.owner == editor;
                                 }),
                  errors_.end());
}

void Controller::dismissOwnerFeedback(ui::Editor* editor) {
    // Worked out before the removal, after which the front may be a different error.
    const bool shown =
        !errors_.empty() && errors_.front().hasOwner && errors_.front().owner == editor;
    removeOwnerRecords(editor);
    if (shown)
        showNextError();
}

} // namespace sorvani::application
