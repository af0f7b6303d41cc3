#include "ui/design.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSvgRenderer>

namespace sorvani::ui {

QIcon icon(const QString& name, const QColor& colour, bool bold) {
    // Painting code asks for its icons on every paint; each drawing is rendered only once.
    static QHash<QString, QIcon> cache;

    const QString colourName = colour.name();
    const QString key =
        QStringLiteral("sorvani-icon:%1:%2:%3").arg(name, colourName).arg(bold ? 1 : 0);
    if (const auto found = cache.constFind(key); found != cache.constEnd())
        return *found;

    QFile file(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    const QByteArray colourText = colourName.toUtf8();
    // The mosaic and the logo are drawn in the ink colour, so they follow the colour too.
    svg.replace("currentColor", colourText);
    svg.replace("#202721", colourText);
    // The mosaic's cells are filled shapes: thicker outlines would only blur them.
    if (bold && name != QLatin1String("mosaic"))
        svg.replace(R"(stroke-width="1.8")", R"(stroke-width="2.05")");

    QSvgRenderer renderer(svg);
    QIcon result;
    for (const int size : {17, 20, 34, 40, 60, 80}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        {
            QPainter painter(&pixmap);
            renderer.render(&painter);
        }
        result.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    cache.insert(key, result);
    return result;
}

} // namespace sorvani::ui
