// The tray menu page: the controller's rows on a light and a dark desktop, with the opaque panel
// and with the acrylic path (a stand-in binding, the system's blur imitated here), plus the
// keyboard focus ring and an update badge.

#include "tools/ui_gallery.h"

#include "testkit/fake_acrylic_binding.h"
#include "ui/design.h"
#include "ui/popup_menu.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>

#include <memory>

namespace {

// The accent colours the window painted on the desktop, which gives the blur an edge to soften.
struct Ground {
    const char* name;
    const char* background;
    const char* accent;
};

constexpr Ground grounds[] = {
    {"light", "#E8ECEF", "#7FA7C9"},
    {"dark", "#1C2127", "#3E5C76"},
};

// Serves both as the point where the menu pops up and as the margin around it in the finished
// picture.
constexpr QPoint menuOrigin(40, 40);

// Adds one command to the menu, which owns the action and frees it. A null icon name leaves the
// row without an icon; a null property name means the value is ignored. The value defaults to
// true, so a flag such as "updateBadge" needs only its name. Properties are set before the action
// is added, so they are in place when the menu learns of it.
void addRow(sorvani::ui::PopupMenu& menu, const QString& text, const char* iconName,
            const char* property = nullptr, const QVariant& value = true) {
    auto* action = new QAction(text, &menu);
    if (iconName)
        action->setIcon(
            sorvani::ui::icon(QString::fromLatin1(iconName), sorvani::ui::rgba("#202020"), false));
    if (property)
        action->setProperty(property, value);
    menu.addAction(action);
}

void fillTray(sorvani::ui::PopupMenu& menu) {
    auto* heading = new QAction(QIcon(QStringLiteral(":/icons/app-icon-256.png")),
                                QStringLiteral("Sorvani"), &menu);
    heading->setProperty("menuHeading", true);
    // Heading and note are labels and not commands, so both are disabled.
    heading->setEnabled(false);
    menu.addAction(heading);
    addRow(menu, QStringLiteral("截图\tF1"), "logo", "menuDetail",
           QStringLiteral("选取当前屏幕中的区域"));
    addRow(menu, QStringLiteral("置顶图片\tAlt+Q"), "pin", "menuDetail",
           QStringLiteral("先在桌面或文件夹选中图片，或复制图片"));
    addRow(menu, QStringLiteral("打开图片并置顶…"), "folder");
    addRow(menu, QStringLiteral("继续上次截图"), "reopen");
    addRow(menu, QStringLiteral("隐藏置顶图片"), "hide");
    // Refers to the row added just before, so it has to stay directly below that call.
    menu.actions().last()->setEnabled(false);
    menu.addSeparator();
    addRow(menu, QStringLiteral("设置…"), "settings");
    addRow(menu, QStringLiteral("检查更新…"), "reopen", "updateBadge");
    addRow(menu, QStringLiteral("关于 Sorvani"), "info");
    addRow(menu, QStringLiteral("退出 Sorvani"), "quit");
    auto* note = new QAction(QStringLiteral("置顶图片和最近截图仅在本次运行保留"), &menu);
    note->setProperty("menuNote", true);
    note->setEnabled(false);
    menu.addAction(note);
}

/// A desktop with a window or two, so the acrylic has something to blur.
QImage desktop(const QSize& size, const Ground& ground) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(sorvani::ui::rgba(ground.background));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(sorvani::ui::rgba(ground.accent));
    // The shapes have fixed places whatever the size of the canvas; what falls outside is clipped.
    painter.drawRoundedRect(QRectF(180, 20, 260, 180), 8, 8);
    painter.setBrush(sorvani::ui::rgba("#D8EB55"));
    painter.drawEllipse(QRectF(10, 300, 160, 160));
    return image;
}

/// A rough stand-in for the system acrylic: the desktop under the menu blurred and tinted.
void paintAcrylic(QPainter& painter, const QImage& ground, const QRect& area) {
    // Taken from the bare desktop and not from the picture being painted, so the menu's shadow is
    // not blurred into the panel.
    const QImage under = ground.copy(area);
    // Shrinking to a twelfth averages the pixels, and smooth enlarging spreads them out again: 240
    // pixels go to 20 and back to 240.
    const QImage blurred =
        under.scaled(under.size() / 12, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .scaled(under.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(area), 8, 8);
    // Saved and restored so that the rounded clip does not cut what the caller draws next.
    painter.save();
    painter.setClipPath(shape);
    painter.drawImage(area.topLeft(), blurred);
    // An alpha of 200 out of 255 lets about 22 % of the blurred desktop through.
    painter.fillRect(area, QColor(252, 252, 252, 200));
    painter.restore();
}

// Draws the menu without a backdrop binding. The plain form is never popped up, since grab() lays
// out a hidden widget itself; the keyboard form is, and then gets three Down keys sent straight to
// its list.
QImage opaqueMenu(bool keyboardFocus) {
    sorvani::ui::PopupMenu menu;
    fillTray(menu);
    if (keyboardFocus) {
        QListWidget* list = menu.findChild<QListWidget*>(QStringLiteral("tray-command-list"));
        menu.popupPanel(menuOrigin);
        for (int step = 0; step < 3; ++step) {
            QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
            QApplication::sendEvent(list, &down);
        }
        QApplication::processEvents();
    }
    const QImage image = menu.grab().toImage();
    menu.hide();
    return image;
}

// Gets the picture that the menu hands to its backdrop and not a grab of the widget. The state is
// shared with the fake binding, so what the menu sends can be read here. Returns a null image
// after reporting a failure.
QImage acrylicContent() {
    auto state = std::make_shared<sorvani::testing::FakeBindingState>();
    sorvani::ui::PopupMenu menu(
        sorvani::testing::fakeBackdrop(std::make_shared<sorvani::testing::FakeDesktop>(), state));
    fillTray(menu);
    menu.popupPanel(menuOrigin);
    // Stops at the first content and gives up after ten rounds, so a menu that sends nothing ends
    // as a failed page and not as a hang.
    for (int round = 0; round < 10 && state->contents.empty(); ++round)
        QApplication::processEvents();
    menu.hide();
    // Both are required: content must have arrived, and the menu must itself report the acrylic
    // mode.
    if (state->contents.empty() ||
        menu.property("backdropMode").toString() != QLatin1String("system-acrylic")) {
        sorvani::gallery::fail(QStringLiteral("The menu sent no acrylic content."));
        return {};
    }
    return state->contents.back();
}

// Draws each of the three menus once and then sets them on both desktops, six pictures in all.
void writeMenu(const QDir& out) {
    const QImage opaque = opaqueMenu(false);
    const QImage focused = opaqueMenu(true);
    const QImage acrylic = acrylicContent();
    // The failure is already reported; the page then writes no picture, not even the opaque ones.
    if (acrylic.isNull())
        return;
    // Leaves 40 on every side for the shadow: a menu of 300 by 400 would get a canvas of 380 by
    // 480.
    const QSize canvasSize = opaque.size() + QSize(2 * menuOrigin.x(), 2 * menuOrigin.y());
    const QRect menuArea(menuOrigin, opaque.size());

    for (const Ground& ground : grounds) {
        const QImage base = desktop(canvasSize, ground);
        struct Variant {
            const char* mode;
            const QImage* menu;
            bool blurred;
        };
        const Variant variants[] = {
            {"opaque", &opaque, false},
            {"keyboard", &focused, false},
            {"acrylic", &acrylic, true},
        };
        for (const Variant& variant : variants) {
            // A copy for each variant: base has to stay unpainted, as it is also what the acrylic
            // blurs.
            QImage image = base;
            {
                QPainter painter(&image);
                painter.setRenderHint(QPainter::Antialiasing);
                // Painted back to front: shadow, then the acrylic panel over it, then the menu's
                // own content.
                sorvani::ui::paintBoxShadow(painter, QRectF(menuArea), 8,
                                            {{QPointF(0, 8), 24, 0, QColor(0, 0, 0, 56)}});
                if (variant.blurred)
                    paintAcrylic(painter, base, menuArea);
                painter.drawImage(menuOrigin, *variant.menu);
            }
            sorvani::gallery::savePng(
                image, out, QStringLiteral("menu-%1-%2.png").arg(variant.mode, ground.name));
        }
    }
}

const sorvani::gallery::GalleryRegistrar registrar({"menu", writeMenu});

} // namespace
