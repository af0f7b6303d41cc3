// The dialogs page: every form of the toast, the error dialog, the confirmations and the quit
// review, on a light and on a dark desktop. The dark desktop runs under a dark palette, which
// must change none of the windows' pixels: the page fails when it does.

#include "tools/ui_gallery.h"

#include "application/session_confirmations.h"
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

struct Ground {
    const char* name;
    const char* background;
    const char* accent;
    bool darkPalette;
};

constexpr Ground kGrounds[] = {
    {"light", "#E8ECEF", "#7FA7C9", false},
    {"dark", "#1C2127", "#3E5C76", true},
};

QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x20, 0x22, 0x26));
    palette.setColor(QPalette::WindowText, QColor(0xE8, 0xE8, 0xE8));
    palette.setColor(QPalette::Base, QColor(0x18, 0x1A, 0x1E));
    palette.setColor(QPalette::AlternateBase, QColor(0x26, 0x28, 0x2C));
    palette.setColor(QPalette::Text, QColor(0xE8, 0xE8, 0xE8));
    palette.setColor(QPalette::Button, QColor(0x2C, 0x2F, 0x34));
    palette.setColor(QPalette::ButtonText, QColor(0xE8, 0xE8, 0xE8));
    palette.setColor(QPalette::Highlight, QColor(0x3E, 0x5C, 0x76));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    return palette;
}

QImage grabbed(QWidget* window) {
    QImage image(window->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    window->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    return image;
}

/// Shows the window off screen so it lays out as it would on screen, then takes its pixels.
QImage shown(QWidget* window) {
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
    QCoreApplication::processEvents();
    return grabbed(window);
}

/// Runs a modal question and takes the pixels of its window (and companions) once shown.
QImage fromModal(const std::function<void()>& ask, const std::function<void(QDialog*)>& prepare = {}) {
    QImage result;
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &result, prepare] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        if (prepare)
            prepare(dialog);
        QCoreApplication::processEvents();
        // The quit review stands on its backdrop and shadow windows.
        QRect bounds = dialog->geometry();
        std::vector<QWidget*> layers;
        for (const char* name : {"termination-backdrop", "termination-shadow"}) {
            if (auto* layer = dialog->findChild<QWidget*>(QString::fromLatin1(name))) {
                layers.push_back(layer);
                bounds |= layer->geometry();
            }
        }
        layers.push_back(dialog);
        result = QImage(bounds.size(), QImage::Format_ARGB32_Premultiplied);
        result.fill(Qt::transparent);
        QPainter painter(&result);
        for (QWidget* layer : layers)
            painter.drawImage(layer->geometry().topLeft() - bounds.topLeft(), grabbed(layer));
        painter.end();
        dialog->reject();
    });
    poll->start();
    ask();
    return result;
}

void pressTab(QWidget* window) {
    QWidget* receiver = window->focusWidget() ? window->focusWidget() : window;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(receiver, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(receiver, &release);
    QCoreApplication::processEvents();
}

QImage toast(const QString& message, bool error, int pending, bool retry, bool cancel,
             const QString& details, bool expand, bool cancelled) {
    auto* window = new application::ToastWindow(message, error, pending,
                                                retry ? std::function<void()>([] {}) : nullptr,
                                                nullptr, cancel ? std::function<void()>([] {}) : nullptr,
                                                details, nullptr);
    const std::unique_ptr<application::ToastWindow> owner(window);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->placeIn(QRect(0, 0, 800, 600));
    if (expand)
        window->findChild<QToolButton*>()->setChecked(true);
    if (cancelled)
        window->findChild<QPushButton*>()->click();
    return shown(window);
}

QImage errorDialog(const QString& message, int pending, const QString& details, bool retry,
                   bool expand, const QRect& area, bool focusByTab) {
    ui::ErrorDialog dialog(message, pending, details, retry ? std::function<void()>([] {}) : nullptr,
                           nullptr);
    dialog.placeIn(area);
    if (expand)
        dialog.findChild<QToolButton*>()->setChecked(true);
    shown(&dialog);
    if (focusByTab)
        pressTab(&dialog);
    return grabbed(&dialog);
}

struct Form {
    const char* name;
    std::function<QImage()> draw;
};

std::vector<Form> forms() {
    const QString details = QStringLiteral("a.png：仅支持 PNG、JPEG，或图片无法读取。\n\nc.png：读取期间文件发生变化，请重新选择。");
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

QImage onDesktop(const QImage& window, const Ground& ground) {
    QImage desktop(window.size() + QSize(80, 80), QImage::Format_ARGB32_Premultiplied);
    desktop.fill(ui::rgba(ground.background));
    QPainter painter(&desktop);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ui::rgba(ground.accent));
    painter.drawRoundedRect(QRectF(20, 30, desktop.width() * 0.4, desktop.height() * 0.5), 8, 8);
    painter.drawImage(40, 40, window);
    return desktop;
}

void writeDialogs(const QDir& out) {
    const QPalette original = QApplication::palette();
    std::vector<std::pair<const char*, QImage>> light;
    for (const Form& form : forms())
        light.emplace_back(form.name, form.draw());
    QApplication::setPalette(darkPalette());
    std::vector<QImage> dark;
    for (const Form& form : forms())
        dark.push_back(form.draw());
    QApplication::setPalette(original);

    for (std::size_t index = 0; index < light.size(); ++index) {
        const auto& [name, image] = light[index];
        if (image.isNull()) {
            sorvani::gallery::fail(QStringLiteral("%1 did not show.").arg(name));
            continue;
        }
        if (image != dark[index])
            sorvani::gallery::fail(QStringLiteral("%1 changes under a dark palette.").arg(name));
        for (const Ground& ground : kGrounds)
            sorvani::gallery::savePng(onDesktop(ground.darkPalette ? dark[index] : image, ground), out,
                                      QStringLiteral("%1-%2.png").arg(name, ground.name));
    }
}

const sorvani::gallery::GalleryRegistrar registrar({"dialogs", writeDialogs});

} // namespace
