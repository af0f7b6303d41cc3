// The dialogs, update and about pages: every form of the toast, the error dialog, the
// confirmations and the quit review, every stage of the update window, and the about window,
// on a light and on a dark desktop. The dark desktop runs under a dark palette, which must
// change none of the windows' pixels: a page fails when it does.

#include "tools/ui_gallery.h"
#include "tools/ui_gallery_desktops.h"

#include "application/session_confirmations.h"
#include "application/update_service.h"
#include "application/utility_windows.h"
#include "application/utility_windows_private.h"
#include "ui/design.h"
#include "ui/error_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QKeyEvent>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <memory>

namespace {

using namespace sorvani;

using gallery::Form;
using gallery::grabbed;

/// Shows the window off screen so it lays out as it would on screen, then takes its pixels.
QImage shown(QWidget* window) {
    // A turning glyph stands still at its first angle, so both palettes see the same frame.
    for (QTimer* timer : window->findChildren<QTimer*>())
        timer->stop();
    // Set before show(): the window then gets its polish, layout and show events while nothing
    // appears on the screen.
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
    // Layout requests are posted events, so they have to be delivered before the pixels are taken;
    // otherwise the picture could catch the sizes from before the layout settled.
    QCoreApplication::processEvents();
    return grabbed(window);
}

/// Runs a modal question and takes the pixels of its window (and companions) once shown.
QImage fromModal(const std::function<void()>& ask, const std::function<void(QDialog*)>& prepare = {}) {
    // Filled by reference from the timer callback. This relies on ask() blocking in the dialog's
    // own event loop until the dialog is closed, so that the local is still alive when the
    // callback writes to it.
    QImage result;
    // Has no parent, so nothing else frees it: the callback deletes it once it has found its
    // dialog.
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &result, prepare] {
        // Null while no modal widget is up, or when it is not a QDialog; the timer then simply
        // tries again 5 ms later.
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Active first: until then its first button has not taken the focus.
        if (!dialog || !dialog->isVisible() || !dialog->isActiveWindow() || !dialog->focusWidget())
            return;
        // Stopped before anything below turns the event loop, as a running timer would enter this
        // callback again for the same dialog. Deletion is deferred because the timer is still
        // emitting the signal that called us.
        poll->stop();
        poll->deleteLater();
        if (prepare)
            prepare(dialog);
        // The focus ring follows a key on the next turn of the event loop.
        for (int turn = 0; turn < 3; ++turn)
            QCoreApplication::processEvents();
        // The quit review stands on its backdrop and shadow windows.
        QRect bounds = dialog->geometry();
        // Kept in painting order, back to front: backdrop, shadow, then the dialog itself.
        std::vector<QWidget*> layers;
        for (const char* name : {"termination-backdrop", "termination-shadow"}) {
            // findChild() follows object ownership, so it also finds children that are windows of
            // their own. A dialog without these two names adds no layer, and the picture keeps the
            // dialog's own size.
            if (auto* layer = dialog->findChild<QWidget*>(QString::fromLatin1(name))) {
                layers.push_back(layer);
                bounds |= layer->geometry();
            }
        }
        layers.push_back(dialog);
        result = QImage(bounds.size(), QImage::Format_ARGB32_Premultiplied);
        result.fill(Qt::transparent);
        QPainter painter(&result);
        // Geometries are moved so that the top left of the united bounds becomes 0,0. With a
        // shadow at 100,100 and the dialog at 120,110, the bounds start at 100,100 and the dialog
        // is drawn at 20,10.
        for (QWidget* layer : layers)
            painter.drawImage(layer->geometry().topLeft() - bounds.topLeft(), grabbed(layer));
        painter.end();
        // Ends the dialog's event loop so that ask() returns. The picture must be complete by now,
        // and the answer is dropped by the callers.
        dialog->reject();
    });
    // Started before ask(), which blocks: the timer can only fire from the event loop that the
    // dialog runs.
    poll->start();
    ask();
    return result;
}

// Sends Tab straight to the focused widget, or to the window when nothing has the focus, so it
// needs no input from the window system and works off screen. The receiver is picked once: the
// release goes to the widget that got the press even if the press has moved the focus on.
void pressTab(QWidget* window) {
    QWidget* receiver = window->focusWidget() ? window->focusWidget() : window;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(receiver, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(receiver, &release);
    QCoreApplication::processEvents();
}

// Builds a toast in one of its forms. The retry and cancel flags choose between a callback that
// does nothing and none at all, so a form can offer an action without one being carried out.
QImage toast(const QString& message, bool error, int pending, bool retry, bool cancel,
             const QString& details, bool expand, bool cancelled) {
    auto* window = new application::ToastWindow(message, error, pending,
                                                retry ? std::function<void()>([] {}) : nullptr,
                                                nullptr, cancel ? std::function<void()>([] {}) : nullptr,
                                                details, nullptr);
    const std::unique_ptr<application::ToastWindow> owner(window);
    // The unique_ptr above owns the window; with this attribute left on, closing it would delete
    // it a second time.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->placeIn(QRect(0, 0, 800, 600));
    // Both switches act before the window is shown, so the picture has the final form. findChild()
    // returns null when there is no such button: expand is passed only together with details, and
    // cancelled only together with cancel.
    if (expand)
        window->findChild<QToolButton*>()->setChecked(true);
    if (cancelled)
        window->findChild<QPushButton*>()->click();
    return shown(window);
}

// Shows an error dialog laid out for the given area, which the narrow form sets to a width of 200
// instead of 800. expand needs a tool button in the dialog and is passed only together with
// details.
QImage errorDialog(const QString& message, int pending, const QString& details, bool retry,
                   bool expand, const QRect& area, bool focusByTab) {
    ui::ErrorDialog dialog(message, pending, details, retry ? std::function<void()>([] {}) : nullptr,
                           nullptr);
    dialog.placeIn(area);
    if (expand)
        dialog.findChild<QToolButton*>()->setChecked(true);
    // This picture is dropped. The call is made to lay out and show the dialog, since the Tab
    // press goes to whichever widget has the focus by then; the grab below includes the focus ring
    // that follows.
    shown(&dialog);
    if (focusByTab)
        pressTab(&dialog);
    return grabbed(&dialog);
}

// Pairs each picture's name with a function that draws it, so no window exists until the function
// is called. Texts are captured by value because the functions outlive this call.
std::vector<Form> forms() {
    const QString details = QStringLiteral("a.png：仅支持 PNG、JPEG，或图片无法读取。\n\nc.png：读取期间文件发生变化，请重新选择。");
    // 5 characters and 8 times 30 more, 245 in all, to make the text wrap. The scrolling error
    // repeats it three times, which gives 735.
    const QString longText = QStringLiteral("保存失败：") + QString(30, u'长').repeated(8);
    return {
        {"toast-plain", [] { return toast(QStringLiteral("已复制到剪贴板"), false, 0, false, false, {}, false, false); }},
        {"toast-long", [longText] { return toast(longText, false, 0, false, false, {}, false, false); }},
        {"toast-error", [details] { return toast(QStringLiteral("2 张图片未能置顶"), true, 2, true, false, details, false, false); }},
        {"toast-error-details", [details] { return toast(QStringLiteral("2 张图片未能置顶"), true, 2, true, false, details, true, false); }},
        {"toast-cancel", [] { return toast(QStringLiteral("正在保存图片…"), false, 0, false, true, {}, false, false); }},
        {"toast-cancelling", [] { return toast(QStringLiteral("正在保存图片…"), false, 0, false, true, {}, false, true); }},
        {"error", [] { return errorDialog(QStringLiteral("无法写入所选文件夹。"), 0, {}, false, false, QRect(0, 0, 800, 600), false); }},
        {"error-retry", [details] { return errorDialog(QStringLiteral("保存失败：磁盘空间不足。"), 3, details, true, false, QRect(0, 0, 800, 600), false); }},
        {"error-details", [details] { return errorDialog(QStringLiteral("保存失败：磁盘空间不足。"), 3, details, true, true, QRect(0, 0, 800, 600), false); }},
        {"error-keyboard-focus", [] { return errorDialog(QStringLiteral("保存失败：磁盘空间不足。"), 0, {}, true, false, QRect(0, 0, 800, 600), true); }},
        {"error-narrow", [] { return errorDialog(QStringLiteral("保存失败：磁盘空间不足。"), 0, {}, true, false, QRect(0, 0, 200, 600), false); }},
        {"error-scrolling", [longText] { return errorDialog(longText.repeated(3), 0, {}, true, false, QRect(0, 0, 800, 600), false); }},
        {"confirm-discard", [] { return fromModal([] { application::confirmDiscardCapture(nullptr, QStringLiteral("最近截图占用的内存超出限制，本次截图未能保留用于继续编辑；当前图片和标注仍在，可返回复制或保存。暂无可继续的截图。")); }); }},
        {"confirm-discard-keyboard-focus", [] { return fromModal([] { application::confirmDiscardCapture(nullptr, QStringLiteral("本次截图未能保留用于继续编辑；仍保留上一张最近截图。")); }, pressTab); }},
        {"confirm-restart", [] { return fromModal([] { application::confirmRestartForUpdate(nullptr); }); }},
        {"confirm-update-settings", [] { return fromModal([] { application::askUpdateSettings(); }); }},
        {"quit-review", [] { return fromModal([] { application::askQuitWithUnsavedSettings(QRect(0, 0, 800, 600)); }); }},
        {"quit-review-keyboard-focus", [] { return fromModal([] { application::askQuitWithUnsavedSettings(QRect(0, 0, 800, 600)); }, pressTab); }},
    };
}

std::vector<Form> updateForms() {
    std::vector<Form> result;
    // Returns the drawing function for one stage. The inner lambda copies its three values, as the
    // parameters are gone by the time it runs.
    const auto stage = [](int value, bool store, bool background) {
        return [value, store, background] {
            application::UpdateWindow window;
            // The window lives on the stack, so it must not delete itself when closed.
            window.setAttribute(Qt::WA_DeleteOnClose, false);
            window.setBackgroundDownload(background);
            application::UpdateState state;
            state.stage = value;
            state.store = store;
            // Version, date and notes are fixed, so the pictures do not change with the release or
            // the day they are drawn.
            state.version = QStringLiteral("1.3.0");
            state.releaseDate = QDate(2026, 12, 1);
            state.notes = QStringLiteral("修复了置顶图片在多显示器之间移动时的位置偏差。\n截图编辑器的文字工具支持中文输入法的候选框跟随。");
            state.message = value == 7 ? QStringLiteral("无法连接更新服务，请检查网络后重试。") : QString();
            state.failure = value == 7 ? application::UpdateFailureStages::Download : 0;
            // 18 MiB and 0.3 MiB more: 19188940 of 50331648 bytes, about 38 %. Filled in for every
            // stage, not only for the download.
            state.receivedBytes = 18 * 1048576 + 314572;
            state.totalBytes = 48 * 1048576;
            state.progress = value == 9 ? 37 : -1;
            window.present(state);
            return shown(&window);
        };
    };
    // The index is the stage value handed to the window, so the order must follow the stage
    // numbers and the count must match the loop below.
    static const char* const names[] = {"0-idle", "1-checking", "2-up-to-date", "3-available",
                                        "4-downloading", "5-verifying", "6-ready", "7-failed",
                                        "8-preparing", "9-installing", "10-starting", "11-succeeded",
                                        "12-kept", "13-not-opened", "14-store-installed"};
    // Stage 14 is the only one here drawn with the store flag.
    for (int value = 0; value < 15; ++value)
        result.push_back({names[value], stage(value, value == 14, false)});
    // Two stages have a second form: 3 with the store flag and 4 with the download in the
    // background. With the 15 above that makes 17 pictures.
    result.push_back({"3-available-store", stage(3, true, false)});
    result.push_back({"4-downloading-background", stage(4, false, true)});
    return result;
}

std::vector<Form> aboutForms() {
    return {
        {"about", [] {
             application::AboutWindow window;
             window.setAttribute(Qt::WA_DeleteOnClose, false);
             return shown(&window);
         }},
        {"about-keyboard-focus", [] {
             application::AboutWindow window;
             window.setAttribute(Qt::WA_DeleteOnClose, false);
             // Shown first so that Tab has a laid out window to move the focus in; the picture
             // that counts is the one taken after it.
             shown(&window);
             pressTab(&window);
             return grabbed(&window);
         }},
    };
}

// These objects are built as the program starts, before any page is drawn. Each one carries a page
// name and a function that gets the output folder and passes its list of forms on to writeForms().
const sorvani::gallery::GalleryRegistrar dialogsPage({"dialogs", [](const QDir& out) { gallery::writeForms(out, forms); }});
const sorvani::gallery::GalleryRegistrar updatePage({"update", [](const QDir& out) { gallery::writeForms(out, updateForms); }});
const sorvani::gallery::GalleryRegistrar aboutPage({"about", [](const QDir& out) { gallery::writeForms(out, aboutForms); }});

} // namespace
