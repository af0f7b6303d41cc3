// The toolbar page: the toolbar in both themes with each tool's properties row, and the shape
// tool with its variants open.

#include "tools/ui_gallery.h"

#include "ui/design.h"
#include "ui/toolbar.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPainter>

namespace {

using sorvani::Tool;

// One picture: its name in the file name, the tool that is current, and whether the shape variants
// are opened first.
struct Shot {
    const char* name;
    Tool tool;
    bool variants;
};

constexpr Shot kShots[] = {
    {"select", Tool::None, false},
    {"rectangle", Tool::Rectangle, false},
    {"shape-variants", Tool::Ellipse, true},
    {"arrow", Tool::Arrow, false},
    {"highlighter", Tool::Highlighter, false},
    {"pen", Tool::Pen, false},
    {"text", Tool::Text, false},
    {"mosaic", Tool::Mosaic, false},
    {"marker", Tool::NumberedMarker, false},
};

// Selects Arrow, so that a tool other than a shape is current, and then clicks the button whose
// tooltip ends in two spaces and "W". The match is on that text, so a new shortcut or tooltip
// layout needs the same change here.
void openShapeVariants(sorvani::ui::Toolbar& toolbar) {
    toolbar.setState(Tool::Arrow, sorvani::defaultStyle(Tool::Arrow), true, false, false, 1, false,
                     false);
    for (QAbstractButton* button : toolbar.findChildren<QAbstractButton*>()) {
        if (button->toolTip().endsWith(QStringLiteral("  W"))) {
            button->click();
        }
    }
}

void writeToolbar(const QDir& out) {
    for (const char* appearance : {"dark", "light"}) {
        for (const Shot& shot : kShots) {
            // A new toolbar for each picture, so an opened row or a chosen tool does not carry
            // over into the next one.
            sorvani::ui::Toolbar toolbar;
            toolbar.setAppearance(QString::fromLatin1(appearance));
            if (shot.variants) {
                // Comes before the setState() below, which replaces the Arrow state left by this
                // call with the tool of the picture.
                openShapeVariants(toolbar);
            }
            toolbar.setState(shot.tool, sorvani::defaultStyle(shot.tool), true, false, false, 3,
                             false, false);
            // Lay the row out as a shown window would.
            toolbar.setAttribute(Qt::WA_DontShowOnScreen);
            toolbar.show();
            // Delivers the posted layout requests, so that the size read next is the settled one.
            QCoreApplication::processEvents();

            QImage image(toolbar.size(), QImage::Format_ARGB32_Premultiplied);
            // A mid grey ground shows both the transparent margin and the shadow.
            image.fill(sorvani::ui::rgba("#C9CCC6"));
            // The window background is left out of the flags, so the grey fill stays visible
            // around the toolbar.
            toolbar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            toolbar.hide();
            sorvani::gallery::savePng(
                image, out,
                QStringLiteral("toolbar-%1-%2.png")
                    .arg(QString::fromLatin1(appearance), QString::fromLatin1(shot.name)));
        }
    }
}

const sorvani::gallery::GalleryRegistrar registrar({"toolbar", writeToolbar});

} // namespace
