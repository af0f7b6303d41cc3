// In-place text entry: the frame and input laid over the image, their style, the byte estimate
// of the open text, and the one edit a text commit sends.

#include "ui/editor.h"
#include "ui/editor_handles.h"

#include "ui/design.h"
#include "ui/panel_window.h"
#include "ui/surface.h"
#include "ui/text_input.h"

#include "document/renderer.h"
#include "platform/windows_platform.h"

#include <QEvent>
#include <QPainter>
#include <QScreen>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace sorvani::ui {

namespace {

// The input inside its frame; the margin around it carries the shadow.
const QRect kInputRect(32, 32, 260, 124);
// The input plus its margin on both sides: 32 + 260 + 32 = 324 and 32 + 124 + 32 = 188. Changing
// the input rectangle means changing this too.
constexpr QSize kFrameSize(324, 188);
constexpr int kScreenInset = 8;
// How much of the input stays inside the screen's available area at the right and bottom.
constexpr int kKeptWidth = 268;
// Both kept sizes are the input size plus the screen inset, 260 + 8 and 124 + 8.
constexpr int kKeptHeight = 132;

// Estimates one text change at 256 bytes plus 16 for each character removed or added: replacing 3
// characters with 10 costs 256 + 16 * 13 = 464. The admission check and the later bookkeeping both
// use it, so they agree on the price.
std::uint64_t changeBytes(qsizetype removed, qsizetype added) {
    const auto count = [](qsizetype n) { return static_cast<std::uint64_t>(std::max<qsizetype>(n, 0)); };
    return addResourceBytes(256, multiplyResourceBytes(16, addResourceBytes(count(removed),
                                                                            count(added))));
}

// Sets the frame's input region again whenever it is exposed: a window manager that frames the
// window follows only the region changes made after it took the window over.
class InputRegionKeeper : public QObject {
    Q_OBJECT

public:
    // The frame is the parent, so the keeper lives as long as the frame, although it filters the
    // events of the frame's native window.
    explicit InputRegionKeeper(QWidget* frame) : QObject(frame), frame(frame) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose)
            keepInputToPanel(frame, kInputRect, 4);
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* frame;
};

// Gives nullptr both without an id and when the mark is gone, so callers treat a vanished mark
// like new text. The pointer refers into the list and does not survive a change to it.
const Annotation* markWithId(const Content& content, std::optional<std::uint64_t> id) {
    if (!id)
        return nullptr;
    for (const Annotation& mark : content.annotations)
        if (mark.id == *id)
            return &mark;
    return nullptr;
}

} // namespace

bool Editor::isComposing() const { return !textInput.isNull() && textInput->composing; }

void Editor::openText(Point at, std::optional<std::uint64_t> markId) {
    // One text is open at a time; a second call leaves the first one as it is.
    if (!textInput.isNull() || busy || frozen)
        return;
    tool = Tool::Text;
    style = preset(Tool::Text);
    selectedId = markId;
    const Annotation* edited = markWithId(currentContent(), markId);
    if (edited)
        style = edited->style;

    auto* frame = new Surface(this, false, true);
    frame->setObjectName(QStringLiteral("sorvani-text-frame"));
    frame->paint = [](QPainter& painter) {
        paintBoxShadow(painter, QRectF(kInputRect), 4,
                       {BoxShadow{QPointF(0, 4), 20, 0, rgba("#00000022")}});
    };
    textFrame = frame;

    auto* input = new TextInput(frame);
    textInput = input;
    textAnchor = at;
    editedTextId = markId;
    input->setObjectName(QStringLiteral("sorvani-text-input"));
    input->setPlaceholderText(QStringLiteral("Enter 回车换行"));
    // Loaded before the change callbacks are attached, so the existing text is neither checked for
    // admission nor booked as a change. The starting estimate further down covers it.
    if (edited)
        input->setPlainText(QString::fromStdString(edited->text));
    input->setLineWrapMode(QPlainTextEdit::NoWrap);
    input->document()->setDocumentMargin(0);
    input->setGeometry(kInputRect);

    const QPointF global = mapToGlobal(widgetPoint(at));
    QPoint g(static_cast<int>(std::lround(global.x())), static_cast<int>(std::lround(global.y())));
    if (const QScreen* own = screen()) {
        const QRect area = own->availableGeometry();
        // On a screen spanning 0 to 1919 the largest x is 1919 - 268 = 1651. The inner max keeps
        // the bounds in order when the area is smaller than the input.
        g.setX(std::clamp(g.x(), area.left() + kScreenInset,
                          std::max(area.right() - kKeptWidth, area.left() + kScreenInset)));
        g.setY(std::clamp(g.y(), area.top() + kScreenInset,
                          std::max(area.bottom() - kKeptHeight, area.top() + kScreenInset)));
    }
    // The input's top-left corner lands on g.
    frame->setGeometry(QRect(g - kInputRect.topLeft(), kFrameSize));

    applyTextStyle();

    // A retired input lives on until its deferred deletion and can still send events, so these
    // callbacks first check that it is still the open one.
    input->onCancel = [this, input] {
        if (textInput == input)
            cancelText(true);
    };
    input->onFocusLost = [this, input] {
        if (textInput == input)
            settleText(true);
    };
    input->onCompositionChanged = [this, input] {
        if (textInput != input)
            return;
        input->viewport()->update();
        notify();
    };
    input->admitChange = [this, input](qsizetype removed, qsizetype added) {
        if (textInput != input)
            return false;
        // Asked before the text changes; returning false keeps the change out.
        if (admitBytes(reserveAvailable, changeBytes(removed, added)))
            return true;
        // The refused change never reaches the text; one message stands for it and for the
        // commit that the message's own window may set off by taking the focus.
        textRefusalReported = true;
        if (onMessage)
            onMessage(editResourcesShort());
        return false;
    };

    // A QTextDocument counts one character even when empty, so an empty input starts at 4096 + 16
    // = 4112 bytes.
    textBytes = addResourceBytes(
        4096, multiplyResourceBytes(16, static_cast<std::uint64_t>(input->document()->characterCount())));
    QObject::disconnect(textConnection);
    textConnection = connect(input->document(), &QTextDocument::contentsChange, this,
                             [this, input](int, int removed, int added) {
                                 if (textInput != input)
                                     return;
                                 // Deletions add to the estimate as well, so it does not shrink
                                 // while the text is open.
                                 textBytes = addResourceBytes(textBytes, changeBytes(removed, added));
                                 // An accepted change makes this a different text from the refused
                                 // one, so a new refusal may be reported again.
                                 textRefusalReported = false;
                             });

    // Clicks on the shadow margin belong to the editor below.
    frame->winId();
    keepInputToPanel(frame, kInputRect, 4);
    // The winId() call has created the native window; without it windowHandle() would still be
    // null here.
    frame->windowHandle()->installEventFilter(new InputRegionKeeper(frame));
    frame->show();
    platform::excludeFromCapture(frame);
    frame->raise();
    frame->activateWindow();
    input->show();
    input->setFocus(Qt::OtherFocusReason);
    updateChrome(false);
    update();
    notify();
}

void Editor::applyTextStyle() {
    TextInput* input = textInput;
    if (!input)
        return;
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    // The text size is in document units: 16 at display scale 1.5 becomes 24 pixels. QFont rejects
    // a pixel size of zero, hence the lower limit of 1.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(displayScale() * style.textSize))));
    input->setFont(font);

    const QColor background =
        style.background ? rendering::color(*style.background) : rgba("#FFFFFFED");
    input->setStyleSheet(
        QStringLiteral("QPlainTextEdit{background:rgba(%1,%2,%3,%4);border:1px solid #CDD3C5;"
                       "border-radius:4px;padding:4px 6px;}"
                       "QPlainTextEdit:focus{border-color:#CDD3C5;}")
            .arg(background.red())
            .arg(background.green())
            .arg(background.blue())
            .arg(background.alpha()));
    QPalette palette = input->palette();
    // The colours are set for all three groups, so the text looks the same when its window is not
    // active.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Text, rendering::color(style.color));
        palette.setColor(group, QPalette::PlaceholderText, Qt::transparent);
        palette.setColor(group, QPalette::Base, background);
    }
    input->setPalette(palette);

    // Both ends are remembered and put back in the order anchor, position, which also restores the
    // direction of a selection.
    QTextCursor cursor = input->textCursor();
    const int anchor = cursor.anchor();
    const int position = cursor.position();
    QTextCursor whole(input->document());
    whole.select(QTextCursor::Document);
    QTextBlockFormat spacing;
    // Proportional height is a percentage, so lines stand at 1.35 times their natural height.
    // Merging leaves the other block properties alone.
    spacing.setLineHeight(135, QTextBlockFormat::ProportionalHeight);
    whole.mergeBlockFormat(spacing);
    cursor.setPosition(anchor);
    cursor.setPosition(position, QTextCursor::KeepAnchor);
    input->setTextCursor(cursor);
    input->viewport()->update();
}

bool Editor::commitText() { return settleText(false); }

bool Editor::settleText(bool afterFocusLoss) {
    // A pending style preview is dealt with first, because the commit below stores style in the
    // mark.
    if (stylePreview && !setStyle(style, false))
        return false;
    if (textInput.isNull())
        return true;
    // A composition still holds characters that are not yet part of the text, so the input stays
    // open and the caller is told that nothing was committed.
    if (textInput->composing)
        return false;

    // The edit may run code that closes this input or opens another; the check after it compares
    // against this pointer.
    const QPointer<TextInput> input = textInput;
    const QString text = input->toPlainText();
    // Text of nothing but white space counts as empty and removes the edited mark, or adds none.
    // Other text is stored untrimmed.
    const bool empty = text.trimmed().isEmpty();
    const Content& current = currentContent();
    // The new selection is decided here, before the edit, so the builder only builds.
    std::optional<std::uint64_t> chosen;
    if (!empty) {
        const Annotation* target = markWithId(current, editedTextId);
        chosen = target ? target->id : takeMarkId();
    }

    EditRequest request;
    request.kind = kEditCommit;
    // Twice the current content, 16 bytes for each character and 1024 on top: 10000 bytes of
    // content and 50 characters ask for 21824. The minimum guards the cast where size_t is
    // narrower than 64 bits.
    request.bytes = static_cast<std::size_t>(std::min<std::uint64_t>(
        addResourceBytes(addResourceBytes(multiplyResourceBytes(contentBytes(current), 2),
                                          multiplyResourceBytes(16, static_cast<std::uint64_t>(
                                                                        text.size()))),
                         1024),
        std::numeric_limits<std::size_t>::max()));
    // Text, emptiness and id are captured by value, but style, textAnchor and editedTextId are
    // read when the builder runs. They must therefore stay unchanged until edit has returned.
    request.build = [this, text, empty, chosen] {
        Content content = currentContent();
        const auto target = std::find_if(
            content.annotations.begin(), content.annotations.end(),
            [this](const Annotation& mark) { return editedTextId && mark.id == *editedTextId; });
        if (empty) {
            if (target != content.annotations.end())
                content.annotations.erase(target);
            return content;
        }
        Annotation mark;
        if (target != content.annotations.end()) {
            // Starting from a copy keeps the id and the other fields of the edited mark, and it
            // later goes back into the same place in the list.
            mark = *target;
        } else {
            mark.id = *chosen;
            mark.type = Tool::Text;
        }
        mark.style = style;
        mark.text = text.toStdString();
        const Rect box =
            rendering::measureText(text, QPointF(textAnchor.x, textAnchor.y), style.textSize);
        // The mark stores two opposite corners of the measured text, which the next commit
        // measures afresh.
        mark.points = {{box.x, box.y}, {box.x + box.width, box.y + box.height}};
        if (target != content.annotations.end())
            *target = std::move(mark);
        else
            content.annotations.push_back(std::move(mark));
        return content;
    };

    EditResult result;
    if (afterFocusLoss && textRefusalReported) {
        // This text was refused and reported already; a window that the report opened may be
        // what took the focus.
        auto message = std::exchange(onMessage, {});
        // With onMessage taken away, a repeated refusal stays silent. The callback returns
        // afterwards unless a new one was installed during the edit.
        result = edit(request);
        if (!onMessage)
            onMessage = std::move(message);
    } else {
        result = edit(request);
    }
    // If the edit closed or replaced the input, the cleanup below would hit the wrong text, so
    // only the outcome is passed on.
    if (textInput != input)
        return result != EditResult::Refused;

    if (result == EditResult::Refused) {
        textRefusalReported = true;
        // After a focus loss the focus went somewhere on purpose, perhaps to the report itself;
        // taking it back would refuse again.
        if (!afterFocusLoss && textFrame && isVisible()) {
            textFrame->show();
            textFrame->activateWindow();
            input->setFocus(Qt::OtherFocusReason);
        }
        return false;
    }

    // Reached for each result other than a refusal. The input goes first, so the calls that follow
    // find no open text.
    retireText();
    selectedId = chosen;
    if (empty)
        style = preset(Tool::Text);
    editedTextId.reset();
    updateChrome(false);
    requestPreview();
    update();
    notify();
    return true;
}

void Editor::cancelText(bool refocus) {
    if (textInput.isNull())
        return;
    // No edit is sent, so a mark that was being edited stays in the document as it was.
    retireText();
    editedTextId.reset();
    updateChrome(false);
    update();
    notify();
    if (refocus) {
        raise();
        activateWindow();
        setFocus(Qt::OtherFocusReason);
    }
}

void Editor::retireText() {
    QObject::disconnect(textConnection);
    // Cleared before the frame is hidden, since hiding can cause a focus loss, whose callback
    // would otherwise settle the same text again.
    textInput = nullptr;
    const std::uint64_t bytes = std::exchange(textBytes, 0);
    textRefusalReported = false;
    Surface* frame = textFrame;
    if (!frame)
        return;
    textFrame = nullptr;
    // The memory stays in use until the frame is really destroyed, so its bytes move to the
    // retired total instead of vanishing from the sum.
    retiredTextBytes = addResourceBytes(retiredTextBytes, bytes);
    retiredTextCount = addResourceBytes(retiredTextCount, 1);
    // A total that has hit the cap no longer knows its true value. Subtraction is then suspended
    // until the last retired frame is gone.
    if (retiredTextBytes == kSaturatedBytes)
        retiredTextSaturated = true;
    connect(frame, &QObject::destroyed, this, [this, bytes] {
        // With frames of 5000 and 7000 bytes waiting, the end of the first leaves 7000. The last
        // one resets the total to zero rather than subtracting.
        if (retiredTextCount > 1) {
            --retiredTextCount;
            if (!retiredTextSaturated)
                retiredTextBytes -= std::min(bytes, retiredTextBytes);
            return;
        }
        retiredTextCount = 0;
        retiredTextBytes = 0;
        retiredTextSaturated = false;
    });
    frame->hide();
    // Deletion waits for the event loop because this code may be running inside a callback of the
    // input that the frame contains.
    frame->deleteLater();
}

std::uint64_t Editor::textWorkingBytes() const {
    return addResourceBytes(textInput.isNull() ? 0 : textBytes, retiredTextBytes);
}

void Editor::showTextFrame(bool shown) {
    if (!textFrame)
        return;
    // Showing needs an open input, while hiding works on whatever frame is there.
    if (shown && !textInput.isNull())
        textFrame->show();
    else if (!shown)
        textFrame->hide();
}

} // namespace sorvani::ui

#include "editor_text.moc"
