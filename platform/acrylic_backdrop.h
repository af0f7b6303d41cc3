#pragma once

// Binding of the acrylic bridge library, which gives one window an acrylic backdrop with a
// content surface drawn from an image. The library is looked up beside the program at the first
// `attach`, must speak interface version 3 and stays loaded until the process ends.

#include <QImage>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace sorvani::platform {

class AcrylicBackdrop {
public:
    /// Binds the bridge beside the program ("libSorvaniAcrylic.so" in the application's folder).
    AcrylicBackdrop();
    /// Binds the bridge library at `libraryPath` instead (tests point it at their fakes).
    explicit AcrylicBackdrop(const QString& libraryPath);
    ~AcrylicBackdrop();

    AcrylicBackdrop(const AcrylicBackdrop&) = delete;
    AcrylicBackdrop& operator=(const AcrylicBackdrop&) = delete;

    /// Turns the acrylic backdrop on behind the native window `window`, binding the library on
    /// first use; false with `error` set when it is not on.
    bool attach(quint64 window);
    /// Shows `content` on the content surface of the attached window.
    bool update(const QImage& content);
    /// Turns acrylic off for the attached window and keeps the bridge object.
    void suspend();
    /// Destroys the bridge object; the library and its binding stay.
    void reset();
    /// The last error text; empty after a successful `attach`.
    QString error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace sorvani::platform
