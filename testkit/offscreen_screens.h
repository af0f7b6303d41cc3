#pragma once

// Screens of a chosen size and pixel ratio for tests on the offscreen platform. Call before the
// application object exists; the configuration is read once, when the platform starts.

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QTemporaryDir>

#include <utility>
#include <vector>

namespace sorvani::testing {

struct OffscreenScreen {
    QRect geometry; // logical
    double devicePixelRatio = 1.0;
};

/// Points QT_QPA_PLATFORM at an offscreen configuration with these screens, written into
/// `directory`, which must outlive the application's start. False when it cannot be written.
inline bool useOffscreenScreens(const QTemporaryDir& directory,
                                const std::vector<OffscreenScreen>& screens) {
    QJsonArray list;
    int index = 0;
    for (const OffscreenScreen& screen : screens) {
        list.append(QJsonObject{{"name", QStringLiteral("screen %1").arg(++index)},
                                {"x", screen.geometry.x()},
                                {"y", screen.geometry.y()},
                                {"width", screen.geometry.width()},
                                {"height", screen.geometry.height()},
                                {"dpr", screen.devicePixelRatio}});
    }
    const QJsonObject configuration{{"synchronousWindowSystemEvents", true}, {"screens", list}};
    const QString path = directory.filePath(QStringLiteral("offscreen-screens.json"));
    QFile file(path);
    if (!directory.isValid() || !file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(configuration).toJson()) < 0)
        return false;
    file.close();
    return qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + path.toUtf8());
}

} // namespace sorvani::testing
