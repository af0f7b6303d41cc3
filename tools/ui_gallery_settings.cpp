// The settings page: the settings window in its forms (default, login managed elsewhere, a save
// error with both shortcut warnings, the Store rows, a recorder recording, a drop-down open and
// the focus ring on a toggle), on a light and on a dark desktop. The dark desktop runs under a
// dark palette, which must change none of the window's pixels: the page fails when it does.

#include "tools/ui_gallery.h"
#include "tools/ui_gallery_desktops.h"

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

using gallery::Form;
using gallery::grabbed;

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

std::vector<Form> forms() {
    return {
        {"settings-default", [] { return form(baseDraft(), false); }},
        {"settings-login-managed-elsewhere",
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
        {"settings-error-and-shortcut-warnings",
         [] {
             return form(baseDraft(), false, [](SettingsWindow* window) {
                 window->setShortcutRegistrationFailures(true, true);
                 window->setError(QStringLiteral("设置未能写入，原文件和当前草稿仍保留。Could not replace the settings file."));
             });
         }},
        {"settings-store",
         [] {
             return form(baseDraft(), true, [](SettingsWindow* window) {
                 auto* scroll = window->findChild<QAbstractScrollArea*>(QStringLiteral("settings-scroll"));
                 scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
             });
         }},
        {"settings-recording",
         [] {
             return form(baseDraft(), false, [](SettingsWindow* window) {
                 window->findChild<QWidget*>(QStringLiteral("capture-shortcut"))->setFocus(Qt::MouseFocusReason);
             });
         }},
        {"settings-combo-open",
         [] {
             return form(baseDraft(), false, [](SettingsWindow* window) {
                 window->findChild<QComboBox*>(QStringLiteral("appearance-box"))->showPopup();
             });
         }},
        {"settings-ring-on-toggle",
         [] {
             return form(baseDraft(), false, [](SettingsWindow* window) {
                 window->setAttribute(Qt::WA_KeyboardFocusChange);
                 window->findChild<QWidget*>(QStringLiteral("login-toggle"))->setFocus(Qt::TabFocusReason);
                 QCoreApplication::processEvents();
             });
         }},
    };
}

const gallery::GalleryRegistrar registrar({"settings", [](const QDir& out) { gallery::writeForms(out, forms); }});

} // namespace
