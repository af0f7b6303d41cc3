#include "platform/acrylic_backdrop.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

#include <cstdint>

namespace sorvani::platform {

namespace {

// The bridge's results: 32-bit, negative on failure.
using HResult = std::int32_t;
using AbiFn = int (*)();
using CreateFn = HResult (*)(quint64 window, void** bridge);
using DestroyFn = HResult (*)(void* bridge);
using SetEnabledFn = HResult (*)(void* bridge, int enabled);
using UpdateFn = HResult (*)(void* bridge, const void* bits, quint32 width, quint32 height,
                             qint32 bytesPerLine);

constexpr int supportedAbi = 3;

bool failed(HResult result) {
    return result < 0;
}

QString hex(HResult result) {
    return QStringLiteral("%1").arg(quint32(result), 8, 16, QLatin1Char('0'));
}

QString defaultLibraryPath() {
    if (!QCoreApplication::instance())
        return QStringLiteral("libSorvaniAcrylic.so");
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("libSorvaniAcrylic.so"));
}

} // namespace

struct AcrylicBackdrop::Impl {
    QLibrary library;
    CreateFn createFn = nullptr;
    DestroyFn destroyFn = nullptr;
    SetEnabledFn setEnabledFn = nullptr;
    UpdateFn updateFn = nullptr;
    void* bridge = nullptr;
    quint64 attachedWindow = 0;
    QString lastError;
    bool resolved = false;
    bool busy = false;
    // Set while a bridge object is being destroyed: the bridge may dispatch window messages
    // that destroy the owner, and the drop must then not touch what is gone.
    bool* alive = nullptr;
    QString libraryPath;

    ~Impl() {
        if (alive)
            *alive = false;
    }

    bool bind();
    // Returns false when this object was destroyed while the bridge shut down.
    bool dropBridge();
};

bool AcrylicBackdrop::Impl::bind() {
    // A fresh library state for every attempt: Qt does not try a file again once its load
    // failed, and the file may have been put in place since.
    const QString path = libraryPath.isEmpty() ? defaultLibraryPath() : libraryPath;
    // A bare name would be looked up on the system's library path instead of beside the program.
    if (!QDir::isAbsolutePath(path)) {
        lastError =
            QStringLiteral("Cannot load library %1: the program's folder is unknown.").arg(path);
        return false;
    }
    library.setFileName(path);
    library.setLoadHints(QLibrary::PreventUnloadHint);
    if (!library.load()) {
        lastError = library.errorString();
        return false;
    }
    const auto abi = reinterpret_cast<AbiFn>(library.resolve("SorvaniAcrylicAbi"));
    createFn = reinterpret_cast<CreateFn>(library.resolve("SorvaniAcrylicCreate"));
    destroyFn = reinterpret_cast<DestroyFn>(library.resolve("SorvaniAcrylicDestroy"));
    setEnabledFn = reinterpret_cast<SetEnabledFn>(library.resolve("SorvaniAcrylicSetEnabled"));
    updateFn = reinterpret_cast<UpdateFn>(library.resolve("SorvaniAcrylicUpdate"));
    if (!abi || abi() != supportedAbi || !createFn || !destroyFn || !setEnabledFn || !updateFn) {
        lastError = QStringLiteral("Unsupported Acrylic bridge ABI");
        return false;
    }
    resolved = true;
    return true;
}

bool AcrylicBackdrop::Impl::dropBridge() {
    // A drop reached from the messages of a running one has nothing left to destroy, and must
    // not end the guard of the outer one early.
    if (busy)
        return true;
    void* const old = bridge;
    bridge = nullptr;
    attachedWindow = 0;
    if (!old)
        return true;
    busy = true;
    bool stillAlive = true;
    alive = &stillAlive;
    destroyFn(old);
    if (!stillAlive)
        return false;
    alive = nullptr;
    busy = false;
    return true;
}

AcrylicBackdrop::AcrylicBackdrop()
    : impl(std::make_unique<Impl>()) {}

AcrylicBackdrop::AcrylicBackdrop(const QString& libraryPath)
    : impl(std::make_unique<Impl>()) {
    impl->libraryPath = libraryPath;
}

AcrylicBackdrop::~AcrylicBackdrop() {
    impl->dropBridge();
}

bool AcrylicBackdrop::attach(quint64 window) {
    Impl& d = *impl;
    if (d.busy)
        return false;
    if (d.bridge && d.attachedWindow == window) {
        const HResult result = d.setEnabledFn(d.bridge, 1);
        if (failed(result)) {
            d.lastError = QStringLiteral("DesktopAcrylicController: 0x%1").arg(hex(result));
            return false;
        }
        d.lastError.clear();
        return true;
    }
    if (d.bridge) {
        if (!d.dropBridge())
            return false;
    } else {
        d.attachedWindow = 0;
    }
    if (!d.resolved && !d.bind())
        return false;
    const HResult result = d.createFn(window, &d.bridge);
    if (failed(result)) {
        // The bridge leaves nothing behind after a failed create.
        d.bridge = nullptr;
        d.lastError = QStringLiteral("DesktopAcrylicController: 0x%1").arg(hex(result));
        return false;
    }
    d.attachedWindow = window;
    d.lastError.clear();
    return true;
}

bool AcrylicBackdrop::update(const QImage& content) {
    Impl& d = *impl;
    if (!d.bridge || d.busy || content.isNull())
        return false;
    const QImage converted = content.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const HResult result =
        d.updateFn(d.bridge, converted.constBits(), quint32(converted.width()),
                   quint32(converted.height()), qint32(converted.bytesPerLine()));
    if (failed(result)) {
        d.lastError = QStringLiteral("Acrylic content surface: 0x%1").arg(hex(result));
        return false;
    }
    return true;
}

void AcrylicBackdrop::suspend() {
    Impl& d = *impl;
    if (!d.bridge)
        return;
    const HResult result = d.setEnabledFn(d.bridge, 0);
    if (failed(result))
        d.lastError = QStringLiteral("DesktopAcrylicController disable: 0x%1").arg(hex(result));
}

void AcrylicBackdrop::reset() {
    impl->dropBridge();
}

QString AcrylicBackdrop::error() const {
    return impl->lastError;
}

} // namespace sorvani::platform
