/*
 * Draws windows into images, sets them on a light and a dark desktop and writes both as PNG files.
 * writeForms drives this: it draws a complete set of forms under the current application palette
 * and another under a dark one, then compares the pairs and saves them. A form that yields no
 * image, or that differs between the palettes, is reported through fail. The application palette
 * is shared by the whole program, so it is put back before the files are written.
 */
#pragma once

// What the window pages of the gallery share: a window's pixels, the light and the dark desktop
// they are shown on, and the check that a dark palette changes none of them.

#include "tools/ui_gallery.h"
#include "ui/design.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

namespace sorvani::gallery {

// The name becomes the end of the file name, and darkPalette picks which of the two drawings is
// laid on this desktop.
struct Ground {
    const char* name;
    const char* background;
    const char* accent;
    bool darkPalette;
};

inline constexpr Ground kGrounds[] = {
    {"light", "#E8ECEF", "#7FA7C9", false},
    {"dark", "#1C2127", "#3E5C76", true},
};

// Setting a role without naming a group covers the active, inactive and disabled states alike.
// Roles not named here keep the values of a default palette.
inline QPalette darkPalette() {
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

/// The window's own pixels, background and children, on transparency.
inline QImage grabbed(QWidget* window) {
    QImage image(window->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    window->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    return image;
}

// The extra 80 units leave a border of 40 on each side. The accent block starts at (20, 30) and
// reaches under the window's corner, so translucent parts such as a shadow show over two colours.
// A window of 300 by 200 gives a desktop of 380 by 280 and a block of 152 by 140.
inline QImage onDesktop(const QImage& window, const Ground& ground) {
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

// A null image from draw means that the form did not show.
struct Form {
    const char* name;
    std::function<QImage()> draw;
};

/// Draws every form under the light and the dark palette and writes both desktops as
/// "<name>-light.png" and "<name>-dark.png".
inline void writeForms(const QDir& out, const std::function<std::vector<Form>()>& make) {
    const QPalette original = QApplication::palette();
    std::vector<std::pair<const char*, QImage>> light;
    for (const Form& form : make())
        light.emplace_back(form.name, form.draw());
    QApplication::setPalette(darkPalette());
    // The forms are made anew here, so that widgets are also built under the dark palette. The two
    // lists are matched by index, so make must return the same forms in the same order both times.
    std::vector<QImage> dark;
    for (const Form& form : make())
        dark.push_back(form.draw());
    QApplication::setPalette(original);

    for (std::size_t index = 0; index < light.size(); ++index) {
        const auto& [name, image] = light[index];
        if (image.isNull()) {
            fail(QStringLiteral("%1 did not show.").arg(name));
            continue;
        }
        // A difference is reported, but both pictures are still written, so that it can be seen.
        if (image != dark[index])
            fail(QStringLiteral("%1 changes under a dark palette.").arg(name));
        for (const Ground& ground : kGrounds)
            savePng(onDesktop(ground.darkPalette ? dark[index] : image, ground), out,
                    QStringLiteral("%1-%2.png").arg(name, ground.name));
    }
}

} // namespace sorvani::gallery
