// The settings page: the settings window in its forms (default, login managed elsewhere, a save
// error with both shortcut warnings, the Store rows, a recorder recording, a drop-down open and
// the focus ring on a toggle), on a light and on a dark desktop. The dark desktop runs under a
// dark palette, which must change none of the window's pixels: the page fails when it does.

#include "tools/ui_gallery.h"

#include "application/utility_windows.h"
#include "application/utility_windows_fields.h"
#include "ui/design.h"
#include "ui/options_menu.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>

#include <functional>
#include <memory>

namespace {

using namespace sorvani;
using application::SettingsDraft;
using application::SettingsWindow;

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

/// A window's draft with a folder outside the standard ones, so the pictures do not depend on
/// the home folder of the machine that draws them.
SettingsDraft baseDraft() {
    SettingsDraft draft;
    draft.folder = QStringLiteral("/home/user/Pictures/Sorvani");
    draft.loginStartupAvailable = true;
    draft.launchAtLogin = true;
    return draft;
}

/// Builds the window, shows it off screen, lets `prepare` put it into its form and takes its
/// pixels, with an open drop-down's menu drawn where it stands.
QImage form(const SettingsDraft& draft, bool store, const std::function<void(SettingsWindow*)>& prepare = {}) {
    auto window = std::make_unique<SettingsWindow>(draft, nullptr, store);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
    QApplication::setActiveWindow(window.get());
    QCoreApplication::processEvents();
    if (prepare)
        prepare(window.get());
    QCoreApplication::processEvents();
    QRect bounds = window->geometry();
    ui::OptionsMenu* open = nullptr;
    for (auto* box : window->findChildren<application::detail::SettingsComboBox*>()) {
        if (box->optionsMenu()->isVisible())
            open = box->optionsMenu();
    }
    if (open)
        bounds |= open->geometry();
    QImage result(bounds.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.drawImage(window->geometry().topLeft() - bounds.topLeft(), grabbed(window.get()));
    if (open) {
        painter.drawImage(open->geometry().topLeft() - bounds.topLeft(), grabbed(open));
        open->hide();
    }
    return result;
}

struct Form {
    const char* name;
    std::function<QImage()> draw;
};

std::vector<Form> forms() {
    return {
        {"default", [] { return form(baseDraft(), false); }},
        {"login-managed-elsewhere",
         [] {
             SettingsDraft draft = baseDraft();
             draft.loginStartupManagedElsewhere = true;
             draft.loginStartupNote = QStringLiteral("桌面的启动设置已停用此项，可在系统设置中重新启用。");
             return form(draft, false, [](SettingsWindow* window) {
                 window->findChild<QWidget*>(QStringLiteral("login-toggle"))->setFocus();
                 auto* scroll = window->findChild<QAbstractScrollArea*>(QStringLiteral("settings-scroll"));
                 scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
             });
         }},
        {"error-and-shortcut-warnings",
         [] {
             return form(baseDraft(), false, [](SettingsWindow* window) {
                 window->setShortcutRegistrationFailures(true, true);
                 window->setError(QStringLiteral("设置未能写入，原文件和当前草稿仍保留。Could not replace the settings file."));
             });
         }},
        {"store",
         [] {
             return form(baseDraft(), true, [](SettingsWindow* window) {
                 auto* scroll = window->findChild<QAbstractScrollArea*>(QStringLiteral("settings-scroll"));
                 scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
             });
         }},
        {"recording",
         [] {
             return form(baseDraft(), false, [](SettingsWindow* window) {
                 window->findChild<QWidget*>(QStringLiteral("capture-shortcut"))->setFocus(Qt::MouseFocusReason);
             });
         }},
        {"combo-open",
         [] {
             return form(baseDraft(), false, [](SettingsWindow* window) {
                 window->findChild<QComboBox*>(QStringLiteral("appearance-box"))->showPopup();
             });
         }},
        {"ring-on-toggle",
         [] {
             return form(baseDraft(), false, [](SettingsWindow* window) {
                 window->setAttribute(Qt::WA_KeyboardFocusChange);
                 window->findChild<QWidget*>(QStringLiteral("login-toggle"))->setFocus(Qt::TabFocusReason);
                 QCoreApplication::processEvents();
             });
         }},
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

void writeSettings(const QDir& out) {
    const QPalette original = QApplication::palette();
    std::vector<std::pair<const char*, QImage>> light;
    for (const Form& entry : forms())
        light.emplace_back(entry.name, entry.draw());
    QApplication::setPalette(darkPalette());
    std::vector<QImage> dark;
    for (const Form& entry : forms())
        dark.push_back(entry.draw());
    QApplication::setPalette(original);

    for (std::size_t index = 0; index < light.size(); ++index) {
        const auto& [name, image] = light[index];
        if (image.isNull()) {
            gallery::fail(QStringLiteral("settings %1 did not show.").arg(name));
            continue;
        }
        if (image != dark[index])
            gallery::fail(QStringLiteral("settings %1 changes under a dark palette.").arg(name));
        for (const Ground& ground : kGrounds)
            gallery::savePng(onDesktop(ground.darkPalette ? dark[index] : image, ground), out,
                             QStringLiteral("settings-%1-%2.png").arg(name, ground.name));
    }
}

const gallery::GalleryRegistrar registrar({"settings", writeSettings});

} // namespace
