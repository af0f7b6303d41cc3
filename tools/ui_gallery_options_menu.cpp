// The options menu page: the pin context menu as a user sees it, at 1x and 2x.

#include "tools/ui_gallery.h"

#include "ui/design.h"
#include "ui/options_menu.h"

#include <QWidget>

namespace {

void writeOptionsMenu(const QDir& out) {
    // Declared before the menu, so it is destroyed after it; the other way round the parent would
    // try to delete a menu that lives on the stack.
    QWidget parent;
    sorvani::ui::OptionsMenu menu(&parent);
    menu.setObjectName(QStringLiteral("pin-context-menu"));
    const QColor ink = sorvani::ui::rgba("#202721");
    menu.addAction(sorvani::ui::icon(QStringLiteral("copy"), ink, false), QStringLiteral("复制"));
    QAction* save = menu.addAction(sorvani::ui::icon(QStringLiteral("save"), ink, false),
                                   QStringLiteral("保存"));
    menu.addAction(sorvani::ui::icon(QStringLiteral("edit"), ink, false), QStringLiteral("编辑"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("缩放 100%"))->setEnabled(false);
    menu.addAction(sorvani::ui::icon(QStringLiteral("hide"), ink, false), QStringLiteral("隐藏"));
    menu.addAction(sorvani::ui::icon(QStringLiteral("exit"), ink, false), QStringLiteral("关闭"));
    // The menu is never shown, so it has to be given its size here; the images below are made from
    // it.
    menu.adjustSize();
    // Draws "save" as the row under the pointer.
    menu.setActiveAction(save);

    // The menu is rendered anew at each scale, so the 2x picture has real detail and is not an
    // enlargement.
    for (const double scale : {1.0, 2.0}) {
        QImage image(menu.size() * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        // A mid grey ground shows both the transparent margin and the shadow.
        image.fill(sorvani::ui::rgba("#C9CCC6"));
        // DrawChildren without DrawWindowBackground leaves the grey unpainted wherever the menu is
        // transparent.
        menu.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        sorvani::gallery::savePng(image, out,
                                  QStringLiteral("options-menu-%1x.png").arg(int(scale)));
    }
}

const sorvani::gallery::GalleryRegistrar registrar({"options-menu", writeOptionsMenu});

} // namespace
