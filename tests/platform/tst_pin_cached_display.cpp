// The native pin display's handle and cached back end against the in-memory device layer:
// back-end choice, attach and its undo, frames, limits, shapes, slices, stacking and the
// capture wait.

#include "fakes/fake_pin_native.h"
#include "platform/windows_pin_cached_display.h"
#include "platform/windows_pin_display.h"

#include <QApplication>
#include <QStandardPaths>
#include <QWidget>
#include <QtTest>

#include <cerrno>

using namespace sorvani::platform;
using sorvani::testing::FakePinNative;

namespace {

using Frame = WindowsPinDisplay::CachedFrame;

// Fills with the raw pixel value, so a translucent colour has to be passed already premultiplied:
// 0x40000000 is black at alpha 0x40. The ratio is only recorded on the image; size stays in device
// pixels and isn't multiplied by it.
QImage filled(const QSize& size, QRgb color, double ratio = 1.0) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    image.setDevicePixelRatio(ratio);
    return image;
}

// A pin's two Qt windows and its display, painted by a painter the test can steer.
struct Pin {
    QWidget content;
    QWidget decoration;
    // Declared after the two widgets and therefore destroyed before them, so the display can still
    // reach the windows it was attached to while it goes away.
    WindowsPinDisplay display;
    int paints = 0;
    bool lastRepaint = false;
    QSize lastSize;
    QStringList failures;
    bool refuseBudget = false;
    int budgetAsks = 0;
    // When set, replaces the default painting below. The frame it gets is the one kept from the
    // last call, so a hook that leaves an image alone keeps the old pixels on show.
    std::function<void(QSize, bool, Frame&)> paint;

    // The decoration reaches 64 px past the content on each side. With the default geometry the
    // content is 120 x 80 at (300, 200) and the decoration 248 x 208 at (236, 136); several tests
    // compare against these numbers.
    explicit Pin(const QRect& geometry = QRect(300, 200, 120, 80)) {
        content.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        content.setGeometry(geometry);
        decoration.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint |
                                  Qt::WindowTransparentForInput);
        decoration.setGeometry(geometry.adjusted(-64, -64, 64, 64));
        content.show();
        decoration.show();
    }

    // Hooks the display up to this object's counters. The lambdas capture this, so a Pin must stay
    // at its address while its display is attached.
    bool attach() {
        return display.attach(
            &content, &decoration, {},
            [this](long long) {
                // The amount asked for is ignored: the test decides by flag whether the budget is
                // granted and counts how often the question was put.
                ++budgetAsks;
                return !refuseBudget;
            },
            [this](const QString& text) { failures << text; },
            [this](QSize size, bool repaint, Frame& frame) {
                // Recorded before the hook is consulted, so the counters hold for custom painters
                // as well.
                ++paints;
                lastRepaint = repaint;
                lastSize = size;
                if (paint) {
                    paint(size, repaint, frame);
                    return true;
                }
                // The content is redrawn on demand or when there is none yet. Otherwise the old
                // image stays, which is what lets a second frame(false) be recognised as
                // unchanged.
                if (repaint || frame.content.isNull())
                    frame.content = filled(size, 0xff3060c0);
                if (frame.frame.isNull())
                    frame.frame = filled(QSize(245, 245), 0x40000000);
                // Reports the ratio the content was painted for. If it differed from the window's
                // own ratio, the next frame would come back as a repaint.
                frame.devicePixelRatio = content.devicePixelRatioF();
                return true;
            });
    }

    // One frame: a request and the event that answers it.
    void frame(bool withContent = true) {
        // A request by itself paints nothing; the frame runs from the event loop. Tests that need
        // a request to stay pending call display.request() directly and hold back processEvents().
        display.request(withContent);
        QCoreApplication::processEvents();
    }

    // The display publishes its state as dynamic properties on the content widget. A property
    // never written reads as 0, false or an empty string after conversion, so tests that care
    // about absence check isValid() instead.
    QVariant property(const char* name) const { return content.property(name); }
    quint64 committed() const { return property("sorvaniPinDisplayCommittedFrames").toULongLong(); }
};

// winId() makes Qt create the native window if the widget has none yet, so this works before the
// widget is shown too.
PinWindow windowOf(QWidget& widget) {
    return PinWindow(widget.winId());
}

} // namespace

// Covers which back end attach picks and when it declines. Where a test uses the fake, it is built
// before the pin and so outlives it, which lets the display's destructor still release its host
// through the fake.
class PinChoiceTest : public QObject {
    Q_OBJECT
private slots:
    // An empty value counts as unset and gives the cached back end. The match is case-sensitive:
    // "d3d11" selects the swap chain, while "D3D11" is treated like "qt" and leaves the painting
    // to Qt.
    void choiceFollowsTheVariable_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("unset");
        QTest::addColumn<bool>("attached");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        const QString pending = QStringLiteral("cached-pending");
        const QString cachedStatus =
            QStringLiteral("single-visible-host-cached-preview-experiment");
        const QString explicitQt = QStringLiteral("explicit-qt-fallback");
        QTest::newRow("empty") << QByteArray() << false << true << pending << cachedStatus
                               << QString();
        QTest::newRow("unset") << QByteArray() << true << true << pending << cachedStatus
                               << QString();
        QTest::newRow("cached") << QByteArray("cached") << false << true << pending
                                << cachedStatus << QString();
        QTest::newRow("d3d11") << QByteArray("d3d11") << false << true
                               << QStringLiteral("d3d11-pending") << QString() << QString();
        QTest::newRow("D3D11") << QByteArray("D3D11") << false << false << QStringLiteral("qt")
                               << explicitQt << QString();
        QTest::newRow("qt") << QByteArray("qt") << false << false << QStringLiteral("qt")
                            << explicitQt << QString();
    }
    // attach() returns false for an explicit choice of Qt, but that is not an error: the back end
    // and status properties say why, the error text stays empty and the failure callback is not
    // called.
    void choiceFollowsTheVariable() {
        QFETCH(QByteArray, value);
        QFETCH(bool, unset);
        QFETCH(bool, attached);
        QFETCH(QString, backend);
        QFETCH(QString, status);
        QFETCH(QString, error);
        FakePinNative native;
        if (unset)
            qunsetenv("SORVANI_PIN_DISPLAY");
        else
            qputenv("SORVANI_PIN_DISPLAY", value);
        // Built once the variable is in place, so the row's value holds for the construction of
        // the display as well as for attach().
        Pin pin;
        QCOMPARE(pin.attach(), attached);
        // Cleared ahead of the remaining checks, because a failing QCOMPARE returns at once and
        // would otherwise leave the value set for the tests that follow.
        qunsetenv("SORVANI_PIN_DISPLAY");
        const bool swapChain = value == "d3d11";
        QCOMPARE(pin.display.active(), attached);
        // active() is true for both native back ends, cached() for the composed one alone.
        QCOMPARE(pin.display.cached(), attached && !swapChain);
        QCOMPARE(pin.property("sorvaniPinDisplayBackend").toString(), backend);
        QCOMPARE(pin.property("sorvaniPinDisplayStatus").toString(), status);
        QCOMPARE(pin.property("sorvaniPinDisplayError").toString(), error);
        // The swap chain back end creates two hosts, the cached one a single host, and Qt painting
        // none.
        QCOMPARE(native.liveHosts(), attached ? (swapChain ? 2 : 1) : 0);
        QCOMPARE(pin.failures, QStringList());
    }

    // Bad arguments are turned down before any state is written: the same widget in both roles, no
    // content widget, and a cached back end without its callbacks.
    void refusedWithoutTouchingAnything() {
        FakePinNative native;
        Pin pin;
        QVERIFY(!pin.display.attach(&pin.content, &pin.content, {}, {}, {}, {}));
        QVERIFY(!pin.display.attach(nullptr, &pin.decoration, {}, {}, {}, {}));
        WindowsPinCachedDisplay cached;
        QVERIFY(!cached.attach(&pin.content, &pin.decoration, {}, {}, {}));
        // A refusal of this kind leaves the property absent. That differs from a failed attach
        // step and from an explicit "qt", which both write "qt" into it.
        QVERIFY(!pin.property("sorvaniPinDisplayBackend").isValid());
        QCOMPARE(native.liveHosts(), 0);
    }

    void noDeviceLayerMeansQtPainting() {
        // Offscreen without a fake there is no native display at all.
        Pin pin;
        QVERIFY(!pin.attach());
        QVERIFY(!pin.property("sorvaniPinDisplayBackend").isValid());
    }
};

// Covers what attach changes on the two windows, that reset or a failed attach puts it back, and
// where the host window is placed.
class PinAttachTest : public QObject {
    Q_OBJECT
private slots:
    // Each row breaks one native call during attach. The skip column lets that many calls of the
    // step succeed first, so readStyle with skip 0 fails on the content and with skip 1 on the
    // decoration. Device results appear in the error text as a hexadecimal HRESULT, window system
    // errors as a decimal Win32 code.
    void failedStepLeavesNothingBehind_data() {
        QTest::addColumn<QByteArray>("step");
        QTest::addColumn<int>("skip");
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("device") << QByteArray("createDevice") << 0 << 0x887a0004u
                                << "Create cached pin GPU device: HRESULT 0x887a0004";
        QTest::newRow("content style")
            << QByteArray("readStyle") << 0 << 3u << "Save cached pin owner region: Win32 3";
        QTest::newRow("decoration style")
            << QByteArray("readStyle") << 1 << 3u << "Save cached pin owner region: Win32 3";
        QTest::newRow("content opacity")
            << QByteArray("setOpacity") << 0 << 8u
            << "Keep cached pin input separate from visible pixels: Win32 8";
        QTest::newRow("decoration opacity")
            << QByteArray("setOpacity") << 1 << 8u
            << "Keep cached pin input separate from visible pixels: Win32 8";
        QTest::newRow("decoration input")
            << QByteArray("setInputShape") << 0 << 8u
            << "Keep cached pin input separate from visible pixels: Win32 8";
        QTest::newRow("host") << QByteArray("createHost") << 0 << 11u
                              << "Create single cached pin host: Win32 11";
        QTest::newRow("owner mark") << QByteArray("setWindowProperty") << 0 << 3u
                                    << "Map cached pin logical owner: Win32 3";
        QTest::newRow("host mark") << QByteArray("setWindowProperty") << 1 << 3u
                                   << "Map cached pin visible host: Win32 3";
        QTest::newRow("target") << QByteArray("createTarget") << 0 << 0x80004005u
                                << "Create cached pin target: HRESULT 0x80004005";
        QTest::newRow("placement") << QByteArray("physicalClient") << 0 << 3u
                                   << "Read cached pin physical rectangle: Win32 3";
    }
    // Whichever step fails, the steps before it must be undone: hosts and devices are released and
    // both windows get back the style they had. The same checks run for every row, so a new attach
    // step can be covered by adding a row.
    void failedStepLeavesNothingBehind() {
        QFETCH(QByteArray, step);
        QFETCH(int, skip);
        QFETCH(uint, code);
        QFETCH(QString, text);
        FakePinNative native;
        Pin pin;
        // The content window has a style of its own, which must come back exactly.
        const PinWindow content = native.nativeWindow(&pin.content);
        // The decoration gets no style of its own here, so the two windows test both cases of the
        // undo: a saved value that is written back, and no value at all.
        const PinWindow decoration = native.nativeWindow(&pin.decoration);
        native.windows[content].opacity = 0xc0c0c0c0u;
        native.windows[content].inputShape = std::vector<QRect>{QRect(0, 0, 50, 40)};
        // Armed just before attach, so the setup above cannot use up the failure or the skipped
        // calls.
        native.failStep(step, code, skip);
        QVERIFY(!pin.attach());
        QCOMPARE(pin.property("sorvaniPinDisplayBackend").toString(), QStringLiteral("qt"));
        QCOMPARE(pin.property("sorvaniPinDisplayError").toString(), text);
        // The error is published on both widgets, the back end name is checked on the content.
        QCOMPARE(pin.decoration.property("sorvaniPinDisplayError").toString(), text);
        QCOMPARE(native.liveHosts(), 0);
        QCOMPARE(native.devicesAlive, 0);
        QCOMPARE(native.windows[content].opacity, std::optional<std::uint32_t>(0xc0c0c0c0u));
        QCOMPARE(native.windows[content].inputShape,
                 std::optional<std::vector<QRect>>(std::vector<QRect>{QRect(0, 0, 50, 40)}));
        // An unset optional means the window never had the attribute. Restoring an opacity of zero
        // or an empty input shape instead would leave the window invisible or deaf to the mouse,
        // so the undo has to remove the attribute.
        QCOMPARE(native.windows[decoration].opacity, std::optional<std::uint32_t>());
        QCOMPARE(native.windows[decoration].inputShape, std::optional<std::vector<QRect>>());
        QVERIFY(native.windows[content].properties.empty());
        QVERIFY(!pin.display.active());
        // A failed attach is reported by its return value and the error property. The failure
        // callback stays silent here; it comes into play for failures after a successful attach.
        QCOMPARE(pin.failures, QStringList());
    }

    // Follows one display through its life: attach changes the styles and links the windows, the
    // first frame reveals the host, reset takes everything back, and a request after that has no
    // effect.
    void attachRestylesAndResetRestores() {
        FakePinNative native;
        Pin pin;
        const PinWindow content = native.nativeWindow(&pin.content);
        const PinWindow decoration = native.nativeWindow(&pin.decoration);
        QVERIFY(pin.attach());
        // The host shows the pixels, so the content window is faded to a tiny but non-zero opacity
        // and stays there for input. The decoration goes to zero and gets an empty input shape,
        // which lets clicks pass through it.
        QCOMPARE(native.windows[content].opacity, std::optional<std::uint32_t>(0x01010101u));
        QCOMPARE(native.windows[decoration].opacity, std::optional<std::uint32_t>(0u));
        QCOMPARE(native.windows[decoration].inputShape,
                 std::optional<std::vector<QRect>>(std::vector<QRect>{}));
        // The host's handle is published on the content widget, and the windows are marked in both
        // directions: the content names its host and the host names the content as owner.
        const PinWindow host = pin.property("sorvaniPinDisplayHostHandle").toULongLong();
        QVERIFY(host != 0);
        QCOMPARE(native.windowProperty(content, "SorvaniPinCachedHost"), host);
        QCOMPARE(native.windowProperty(host, "SorvaniPinDisplayOwner"), content);
        QCOMPARE(pin.decoration.property("sorvaniPinDisplaySharedHostHandle").toULongLong(), host);
        QVERIFY(!native.windows[host].visible); // hidden until the first commit
        // The first commit makes the host visible and moves the back end property on from
        // "cached-pending" to "cached-composition".
        pin.frame();
        QVERIFY(native.windows[host].visible);
        QCOMPARE(pin.property("sorvaniPinDisplayBackend").toString(),
                 QStringLiteral("cached-composition"));

        pin.display.reset();
        QVERIFY(!pin.display.active());
        QCOMPARE(native.liveHosts(), 0);
        // Both windows started without an opacity or input shape, so after the reset the
        // attributes must be gone rather than set to some default.
        QCOMPARE(native.windows[content].opacity, std::optional<std::uint32_t>());
        QCOMPARE(native.windows[content].inputShape, std::optional<std::vector<QRect>>());
        QCOMPARE(native.windows[decoration].opacity, std::optional<std::uint32_t>());
        QCOMPARE(native.windows[decoration].inputShape, std::optional<std::vector<QRect>>());
        // The fake answers 0 for a mark that isn't there. The handle properties below are set to
        // zero as well, so a reader can't pick up the handle of a destroyed host.
        QCOMPARE(native.windowProperty(content, "SorvaniPinCachedHost"), PinWindow(0));
        QVERIFY(pin.property("sorvaniPinDisplayStyleRestored").toBool());
        QVERIFY(pin.decoration.property("sorvaniPinDisplayStyleRestored").toBool());
        QCOMPARE(pin.property("sorvaniPinDisplayHostHandle").toULongLong(), 0ull);
        QCOMPARE(pin.property("sorvaniPinDisplayInputHandle").toULongLong(), 0ull);
        QCOMPARE(pin.decoration.property("sorvaniPinDisplaySharedHostHandle").toULongLong(), 0ull);
        // Nothing runs after a reset.
        pin.frame();
        // The single commit is the one made before the reset; the request after it has added none.
        QCOMPARE(native.commits, 1);
    }

    // The host normally takes the decoration's rectangle, with the content placed inside it. If
    // the decoration doesn't enclose the content, the host is computed from the content alone.
    void hostCoversDecorationOrGrowsByMargin() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        const PinWindow host = pin.property("sorvaniPinDisplayHostHandle").toULongLong();
        QCOMPARE(native.windows[host].rect, pin.decoration.geometry());
        // The content rectangle is relative to the host: 300 - 236 = 64 and 200 - 136 = 64.
        QCOMPARE(pin.property("sorvaniPinDisplayContentRect").toRect(), QRect(64, 64, 120, 80));
        // A decoration that no longer contains the content: the content grown by 64 px.
        pin.decoration.setGeometry(0, 0, 50, 50);
        QVERIFY(pin.display.syncGeometry());
        // Growing (300, 200, 120 x 80) by 64 on each side gives (236, 136, 248 x 208), so the host
        // stays put although the decoration has moved away.
        QCOMPARE(native.windows[host].rect, pin.content.geometry().adjusted(-64, -64, 64, 64));
        // Hidden content is a valid state for syncGeometry(): it returns true and hides the host
        // instead of reporting a failure.
        pin.content.hide();
        QVERIFY(pin.display.syncGeometry());
        QVERIFY(!native.windows[host].visible);
    }
};

// Covers the path from a request to a commit: merging requests, skipping frames that change
// nothing, waiting for the server, and falling back to Qt when a frame can't be made.
class PinFrameTest : public QObject {
    Q_OBJECT
private slots:
    // Every request raises the requested version, but the frame runs once from the event loop and
    // answers them together. Three requests therefore give one paint, one commit and frame version
    // 3.
    void requestsCoalesceIntoOneFrame() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.display.request(false);
        pin.display.request(true);
        pin.display.request(false);
        QCOMPARE(pin.property("sorvaniPinDisplayRequestedVersion").toULongLong(), 3ull);
        QCoreApplication::processEvents();
        QCOMPARE(pin.paints, 1);
        QVERIFY(pin.lastRepaint);
        QCOMPARE(native.commits, 1);
        QCOMPARE(pin.property("sorvaniPinDisplayFrameVersion").toULongLong(), 3ull);
        QCOMPARE(pin.property("sorvaniPinDisplayPending").toBool(), false);
        // The painter is given the content's size, 120 x 80, not that of the larger host.
        QCOMPARE(pin.lastSize, QSize(120, 80));
    }

    // With no content kept yet, the first frame is a repaint even if the request didn't ask for
    // one. The second request(false) can reuse the image.
    void firstFrameRepaintsContent() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame(false);
        QVERIFY(pin.lastRepaint);
        pin.frame(false);
        QVERIFY(!pin.lastRepaint);
    }

    // A frame whose layers and geometry equal the last ones is counted as a duplicate and not
    // sent. Its version still advances to 2, so the request counts as answered, while the number
    // of committed frames stays at 1.
    void unchangedFrameIsNotCommittedAgain() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        pin.display.beginInput();
        pin.frame(false);
        QCOMPARE(native.commits, 1);
        QCOMPARE(pin.committed(), 1ull);
        QCOMPARE(pin.property("sorvaniPinDisplayFrameVersion").toULongLong(), 2ull);
        QCOMPARE(pin.property("sorvaniPinDisplayDuplicateFrames").toULongLong(), 1ull);
    }

    // Steps that arrive while the server composes a frame neither touch the host nor queue
    // frames behind it: the newest geometry is shown once the server is done.
    void stepsWaitForTheFrameBeingComposed() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        const PinWindow host = pin.property("sorvaniPinDisplayHostHandle").toULongLong();
        const QRect shown = native.windows[host].rect;
        // Taken after the first frame, so the later comparison shows whether the host was touched
        // at all while the server was busy, even by a placement that would leave it in the same
        // spot.
        const int placements = native.hostPlacements;
        native.composing = true;
        // Each step keeps the decoration 128 px wider than the content. The last width, 160, has
        // to win, and since it lies between the other two, taking the largest or the first step
        // would show up as a wrong size.
        for (const int width : {140, 180, 160}) {
            pin.content.resize(width, 80);
            pin.decoration.resize(width + 128, 208);
            // A placement that has to wait still counts as success, so the caller needn't try
            // again.
            QVERIFY(pin.display.syncGeometry());
            pin.frame(false);
        }
        // Gives timers and queued events a chance to run, so the checks below would catch a commit
        // or placement that slipped through while composing.
        QTest::qWait(20);
        QCOMPARE(native.commits, 1);
        QCOMPARE(native.hostPlacements, placements);
        QCOMPARE(native.windows[host].rect, shown);
        QVERIFY(pin.property("sorvaniPinDisplayPending").toBool());
        native.composing = false;
        // No further request is made here: the display notices by itself that the server is done,
        // and the macro keeps the event loop running until it does. The wait after it would expose
        // a second frame queued behind the first.
        QTRY_COMPARE(native.commits, 2);
        QTest::qWait(20);
        QCOMPARE(native.commits, 2);
        // 160 + 128 = 288, the last step's decoration. Widths 140 and 180 never reached the
        // server.
        QCOMPARE(native.committedHost, QSize(288, 208));
        QCOMPARE(native.windows[host].rect, pin.decoration.geometry());
        // One frame before the loop and three requests in it make version 4, answered by the
        // second commit.
        QCOMPARE(pin.property("sorvaniPinDisplayFrameVersion").toULongLong(), 4ull);
        QVERIFY(!pin.property("sorvaniPinDisplayPending").toBool());
    }

    // A placement asked for while composing, with no frame after it, still happens.
    void placementWaitsWithoutAFrame() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        const PinWindow host = pin.property("sorvaniPinDisplayHostHandle").toULongLong();
        native.composing = true;
        pin.content.move(pin.content.pos() + QPoint(30, 20));
        pin.decoration.move(pin.decoration.pos() + QPoint(30, 20));
        // No request follows, so the display has to remember the placement and carry it out later
        // by itself.
        QVERIFY(pin.display.syncGeometry());
        QTest::qWait(10);
        QVERIFY(native.windows[host].rect != pin.decoration.geometry());
        native.composing = false;
        QTRY_COMPARE(native.windows[host].rect, pin.decoration.geometry());
        // Moving the host needs no new frame; the commit count stays where the first frame left
        // it.
        QCOMPARE(native.commits, 1);
        // Hiding does not wait.
        native.composing = true;
        pin.content.hide();
        QVERIFY(pin.display.syncGeometry());
        QVERIFY(!native.windows[host].visible);
    }

    // A move changes where the host is but not what is in it, so the frame after it is a
    // duplicate. The comparison must look at sizes and relative positions, not at screen
    // coordinates.
    void movedPinKeepsItsFrame() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        const PinWindow host = pin.property("sorvaniPinDisplayHostHandle").toULongLong();
        pin.content.move(pin.content.pos() + QPoint(7, -3));
        pin.decoration.move(pin.decoration.pos() + QPoint(7, -3));
        QVERIFY(pin.display.syncGeometry());
        pin.frame(false);
        QCOMPARE(native.windows[host].rect, pin.decoration.geometry());
        QCOMPARE(native.commits, 1);
        QCOMPARE(pin.property("sorvaniPinDisplayDuplicateFrames").toULongLong(), 1ull);
        QCOMPARE(pin.property("sorvaniPinDisplayFrameVersion").toULongLong(), 2ull);
        // Moved and then resized by as much as it moved: the host's size changed, so a frame.
        pin.decoration.setGeometry(pin.decoration.geometry().adjusted(0, 0, 5, 0));
        pin.frame(false);
        // The decoration went from 248 to 253 px wide. The content is unchanged, but the layers
        // have to be laid out for the new host size, so this one is committed.
        QCOMPARE(native.commits, 2);
        QCOMPARE(native.committedHost, pin.decoration.size());
    }

    // During a resize the painter may keep the old raster and mark the frame as scaling. The
    // display then stretches the layer and scales the known input shape instead of painting and
    // scanning the image again.
    void resizedWindowStretchesTheOldContent() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        QCOMPARE(pin.property("sorvaniPinDisplayAlphaScanCount").toULongLong(), 1ull);
        // Leaves both images as they were, so the content raster stays at 120 x 80 while the
        // window grows to 240 x 160.
        pin.paint = [](QSize, bool, Frame& frame) { frame.scaling = true; };
        pin.content.resize(240, 160);
        pin.frame(false);
        QCOMPARE(pin.property("sorvaniPinDisplayGeometryFrameCount").toULongLong(), 1ull);
        // Still one scan, that of the first frame: the shape is tied to the raster, and the raster
        // hasn't changed.
        QCOMPARE(pin.property("sorvaniPinDisplayAlphaScanCount").toULongLong(), 1ull);
        QCOMPARE(pin.property("sorvaniPinDisplayContentRasterSize").toSize(), QSize(120, 80));
        QVERIFY(pin.property("sorvaniPinDisplayPreviewActive").toBool());
        const PinLayerPlacement content = native.layers[pinContentLayer].placement;
        // 240 / 120 and 160 / 80 both give 2.
        QCOMPARE(content.scaleX, 2.0);
        QCOMPARE(content.scaleY, 2.0);
        // The input region is the old shape scaled by two.
        const PinWindow window = windowOf(pin.content);
        QRect bounds;
        // The region is made of several rectangles because its corners are cut, so its extent is
        // compared by way of their union.
        for (const QRect& rect : *native.windows[window].inputShape)
            bounds = bounds.united(rect);
        QCOMPARE(bounds, QRect(0, 0, 240, 160));
    }

    // A request that finds the content hidden is dropped, not kept for later: pending is cleared
    // and nothing is committed. The display itself stays attached and can serve the next request.
    void hiddenPinDropsItsRequest() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.display.request(true);
        pin.content.hide();
        QCoreApplication::processEvents();
        QCOMPARE(native.commits, 0);
        QCOMPARE(pin.property("sorvaniPinDisplayPending").toBool(), false);
        QVERIFY(pin.display.active());
    }

    // The kept image says it was painted for ratio 2.0, which isn't the window's. The second frame
    // doesn't ask for content, yet it must be a repaint, or an image of the wrong density would
    // stay on show.
    void pixelRatioChangeAsksForRepaint() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.paint = [&](QSize size, bool, Frame& frame) {
            frame.content = filled(size, 0xffffffff);
            frame.frame = filled(QSize(245, 245), 0);
            frame.devicePixelRatio = 2.0; // painted for another screen
        };
        pin.frame();
        pin.frame(false);
        QVERIFY(pin.lastRepaint);
    }

    // The kind selects the fault set up in the test's switch; the text must reach both the
    // callback and the error property unchanged.
    void frameFailuresFallBackOnce_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("wide") << 0 << "Cached pin extent exceeds the supported limit.";
        QTest::newRow("budget") << 1 << "Cached pin display resource budget unavailable.";
        QTest::newRow("format") << 2 << "Unsupported cached pin layer.";
        QTest::newRow("incomplete") << 3 << "Cached pin painter did not produce complete layers.";
        QTest::newRow("injected") << 4 << "Injected cached pin frame failure.";
        QTest::newRow("commit") << 5 << "Commit cached pin layers: HRESULT 0x887a0005";
        QTest::newRow("device") << 6 << "Cached pin graphics device status: HRESULT 0x887a0005";
    }
    // An error while making a frame ends the native display for good: the host goes, the window
    // styles come back, Qt takes over and the failure is reported once.
    void frameFailuresFallBackOnce() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        const PinWindow content = windowOf(pin.content);
        switch (kind) {
        case 0:
            // One pixel past the widest extent accepted, 8192. Only the native rectangle is
            // changed; the widget keeps its size, so the limit is seen to apply to physical
            // pixels.
            native.windows[content].rect = QRect(0, 0, 8193, 20);
            break;
        case 1:
            // Set after attach, so the refusal meets the frame and not the attach.
            pin.refuseBudget = true;
            break;
        case 2:
            pin.paint = [](QSize size, bool, Frame& frame) {
                // An image without the premultiplied alpha format is refused even though its
                // pixels are opaque.
                frame.content = QImage(size, QImage::Format_RGB32);
                frame.content.fill(Qt::white);
                frame.frame = filled(QSize(245, 245), 0);
            };
            break;
        case 3:
            pin.paint = [](QSize size, bool, Frame& frame) {
                frame.content = filled(size, 0xffffffff);
                // The hook's caller still returns true, so the display has to check for itself
                // that both layers are there.
                frame.frame = QImage();
            };
            break;
        case 4:
            pin.content.setProperty("sorvaniPinDisplayFailNextFrame", true);
            break;
        case 5:
            // The painter has done its work by then; the failure comes from handing the layers to
            // the device layer.
            native.failStep("commit", 0x887a0005u);
            break;
        case 6:
            native.failStep("status", 0x887a0005u);
            break;
        }
        pin.frame();
        QCOMPARE(pin.failures, QStringList{text});
        QCOMPARE(pin.property("sorvaniPinDisplayBackend").toString(), QStringLiteral("qt"));
        QCOMPARE(pin.property("sorvaniPinDisplayError").toString(), text);
        QCOMPARE(native.liveHosts(), 0);
        QCOMPARE(native.windows[content].opacity, std::optional<std::uint32_t>());
        // The format is refused before anything reads the pixels.
        QVERIFY(!pin.property("sorvaniPinDisplayAlphaScanCount").isValid());
        // A further request after the fallback must not report the same failure again, as the
        // owner would otherwise have to cope with repeated callbacks.
        pin.frame();
        QCOMPARE(pin.failures.size(), 1);
    }

    // The other side of the "wide" row above: 8192 is the last extent that passes, so the
    // comparison must let the limit itself through.
    void widestExtentIsAccepted() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        native.windows[windowOf(pin.content)].rect = QRect(0, 0, 8192, 20);
        pin.frame();
        QCOMPARE(pin.failures, QStringList());
        QCOMPARE(native.commits, 1);
    }

    // Each side is within its limit, but 8192 x 8192 at four bytes a pixel is 268,435,456 bytes
    // for the content alone. The display's own ceiling refuses it with the budget's message,
    // before the owner's budget or the painter is called.
    void ownLimitComesBeforeTheBudget() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        native.windows[windowOf(pin.content)].rect = QRect(0, 0, 8192, 8192);
        pin.frame();
        QCOMPARE(pin.failures,
                 QStringList{QStringLiteral("Cached pin display resource budget unavailable.")});
        QCOMPARE(pin.budgetAsks, 0);
        QCOMPARE(pin.paints, 0);
    }

    // An empty input shape is a set value holding no rectangles, which means no input anywhere. It
    // must not turn into an unset one, as that would make the whole window take clicks. The frame
    // is committed all the same.
    void transparentContentTakesNoInputAndStillCommits() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.paint = [](QSize size, bool, Frame& frame) {
            frame.content = filled(size, 0);
            frame.frame = filled(QSize(245, 245), 0);
        };
        pin.frame();
        QCOMPARE(native.commits, 1);
        QCOMPARE(native.windows[windowOf(pin.content)].inputShape,
                 std::optional<std::vector<QRect>>(std::vector<QRect>{}));
    }
};

// Tests the pure geometry helpers directly, without a pin or a fake: the shape taken from alpha,
// the slices of the decoration frame, and the input region.
class PinShapeTest : public QObject {
    Q_OBJECT
private slots:
    // Equal rows are merged, so 480,000 opaque pixels end up as one rectangle, and a fully
    // transparent image gives none and still succeeds.
    void opaqueImageIsOneRectangle() {
        std::vector<QRect> shape;
        QVERIFY(detail::cachedAlphaShape(filled(QSize(800, 600), 0xff000000), &shape));
        QCOMPARE(shape, std::vector<QRect>{QRect(0, 0, 800, 600)});
        QCOMPARE(16 * shape.size(), std::size_t(16));
        // The vector still holds the rectangle from the call before, so this also shows that the
        // result replaces its contents and isn't appended.
        QVERIFY(detail::cachedAlphaShape(filled(QSize(800, 600), 0), &shape));
        QVERIFY(shape.empty());
    }

    // The number of rectangles is capped so that a noisy image can't produce an endless shape.
    // With 8192 rows, 4 runs a row make 32,768 rectangles and pass; 5 make 40,960 and are refused.
    void alternatingRowsAreBounded_data() {
        QTest::addColumn<int>("runs");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("4 runs: 32,768") << 4 << true;
        QTest::newRow("5 runs: 40,960") << 5 << false;
    }
    void alternatingRowsAreBounded() {
        QFETCH(int, runs);
        QFETCH(bool, accepted);
        QImage image(64, 8192, QImage::Format_ARGB32_Premultiplied);
        image.fill(0);
        for (int y = 0; y < image.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            // Each run is one pixel wide and shifts by a column from row to row: columns 0, 4, 8,
            // 12 on even rows, 1, 5, 9, 13 on odd ones. No row equals the one before it, so
            // nothing can merge and each run costs a rectangle.
            for (int run = 0; run < runs; ++run)
                row[run * 4 + (y % 2)] = 0xff000000;
        }
        std::vector<QRect> shape;
        QCOMPARE(detail::cachedAlphaShape(image, &shape), accepted);
        if (accepted)
            QCOMPARE(shape.size(), std::size_t(32768));
    }

    // Neighbouring rows with the same runs form one band, and a new band starts where the runs
    // change.
    void roundedCornersMakeSeparateBands() {
        QImage image = filled(QSize(40, 40), 0xff000000);
        // Clears column 0 in rows 0, 1, 38 and 39. That leaves bands of 2, 36 and 2 rows; the
        // outer ones start at x = 1 and are 39 wide.
        for (int y = 0; y < 2; ++y) {
            image.setPixel(0, y, 0);
            image.setPixel(0, 39 - y, 0);
        }
        std::vector<QRect> shape;
        QVERIFY(detail::cachedAlphaShape(image, &shape));
        QCOMPARE(shape, (std::vector<QRect>{QRect(1, 0, 39, 2), QRect(0, 2, 40, 36),
                                            QRect(1, 38, 39, 2)}));
    }

    // The decoration frame is cut into nine slices, index 0 being the top left, 4 the middle and 8
    // the bottom right. At ratio 1.25 the 64 px margin becomes 80 device pixels, and 307 splits
    // into 153 + 1 + 153.
    void fractionalRatioSlicesAndCorners() {
        const detail::CachedFrameSlices slices =
            detail::cachedFrameSlices(QSize(307, 307), 1.25, QRect(80, 80, 200, 100));
        QCOMPARE(slices.band, 1);
        QCOMPARE(slices.margin, 80);
        QCOMPARE(detail::cachedInputCornerDiameter(1.25), 20);
        // Corners keep their painted size; the band stretches to the content's extent.
        QCOMPARE(slices.source[0], QRect(0, 0, 153, 153));
        QCOMPARE(slices.target[0], QRect(0, 0, 153, 153));
        // The content ends at 80 + 200 and 80 + 100, the margin adds 80 more, and QRect's bottom
        // right is inclusive, hence the -1: (359, 259).
        QCOMPARE(slices.target[8].bottomRight(), QPoint(80 + 200 + 80 - 1, 80 + 100 + 80 - 1));
        // The middle takes what the two corners leave of the full width 80 + 200 + 80 = 360, so
        // 360 - 306 = 54 px are stretched from a single source pixel.
        QCOMPARE(slices.target[4].width() + 2 * 153, 360);
        QCOMPARE(slices.source[4].size(), QSize(1, 1));
    }

    // The shape is given in raster pixels and the result in window pixels, so 100 x 50 shown at
    // 200 x 100 doubles every edge. The window's corners are then rounded off.
    void inputRegionFollowsZoomAndCorners() {
        const std::vector<QRect> shape{QRect(0, 0, 100, 50)};
        const std::vector<QRect> region =
            detail::cachedInputRegion(shape, QSize(100, 50), QSize(200, 100), 1.0);
        QRect bounds;
        long long area = 0;
        for (const QRect& rect : region) {
            bounds = bounds.united(rect);
            // Summing areas is valid as a measure of the region as long as the rectangles don't
            // overlap. The cast keeps the product out of int.
            area += (long long)rect.width() * rect.height();
        }
        QCOMPARE(bounds, QRect(0, 0, 200, 100));
        QVERIFY(area < 200 * 100); // the corners are cut
        const auto covers = [&](QPoint point) {
            return std::any_of(region.begin(), region.end(),
                               [&](const QRect& rect) { return rect.contains(point); });
        };
        // Opposite corner pixels are out, while (8, 8) and the middles of the top and left edges
        // are in. Together these points keep the cut confined to the corners, so it can't shave
        // off a whole edge.
        QVERIFY(!covers(QPoint(0, 0)));
        QVERIFY(!covers(QPoint(199, 99)));
        QVERIFY(covers(QPoint(8, 8)));
        QVERIFY(covers(QPoint(100, 0)));
        QVERIFY(covers(QPoint(0, 50)));
    }
};

// Covers the stacking of the host, its content window and the content's tool windows. The fake's
// order list runs from front to back, so begin() is the frontmost window.
class PinStackTest : public QObject {
    Q_OBJECT
private slots:
    // The host has to sit directly above its content window, or another window could come between
    // the visible pixels and the window that takes their input.
    void restackPutsHostBackAboveContent() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        const PinWindow content = windowOf(pin.content);
        const PinWindow host = pin.property("sorvaniPinDisplayHostHandle").toULongLong();
        QCOMPARE(native.windowAbove(content), host);
        const PinWindow intruder = 0x5000;
        // Inserting before the content in a front to back list puts the foreign window between
        // host and content, which is the gap restack() has to close.
        native.order.insert(std::find(native.order.begin(), native.order.end(), content),
                            intruder);
        QVERIFY(pin.display.restack());
        QCOMPARE(native.windowAbove(content), host);
    }

    // A window manager maps a control shown just before the raise on its own time: then it
    // turns up in front of the group while the group is raised, and joins it on another pass.
    void raiseKeepsGroupTogether_data() {
        QTest::addColumn<bool>("mappedLate");
        QTest::newRow("shown") << false;
        QTest::newRow("mapped while raising") << true;
    }
    void raiseKeepsGroupTogether() {
        QFETCH(bool, mappedLate);
        FakePinNative native;
        Pin pin;
        // A tool window parented to the content belongs to the pin's group, so raising the pin
        // must keep it in front of the host that would otherwise cover it.
        QWidget control(&pin.content, Qt::Tool | Qt::FramelessWindowHint |
                                          Qt::WindowStaysOnTopHint);
        control.setGeometry(300, 300, 40, 20);
        if (!mappedLate)
            control.show();
        QVERIFY(pin.attach());
        pin.frame();
        const PinWindow content = windowOf(pin.content);
        const PinWindow host = pin.property("sorvaniPinDisplayHostHandle").toULongLong();
        int raises = 0;
        // Runs during the raise itself. The first call shows the control and makes it known to the
        // fake, so the display meets a window that wasn't there when the raise began; later calls
        // only count.
        native.onRaise = [&](PinWindow) {
            if (++raises == 1 && mappedLate) {
                control.show();
                native.nativeWindow(&control);
            }
        };
        // A foreign window starts out frontmost, so the raise has real work to do and can't pass
        // by leaving the order alone.
        native.order.insert(native.order.begin(), 0x5000);
        QVERIFY(pin.display.raiseWithOwner());
        QVERIFY(pin.failures.isEmpty());
        const PinWindow controlWindow = native.nativeWindow(&control);
        // The control must be in front, then the host with the pixels, then the content that takes
        // the input, with the foreign window behind all three.
        const std::vector<PinWindow> front(native.order.begin(), native.order.begin() + 3);
        QCOMPARE(front, (std::vector<PinWindow>{controlWindow, host, content}));
        // The transparent decoration is left where it was.
        QVERIFY(std::find(native.order.begin(), native.order.begin() + 3,
                          windowOf(pin.decoration)) == native.order.begin() + 3);
    }

    // The window manager echoes a new window's keep-above state late; the host must still
    // join its owner's layer, or the first raise would fall back.
    void hostIsKeptAboveBeforeTheEcho() {
        FakePinNative native;
        Pin pin;
        const PinWindow content = native.nativeWindow(&pin.content);
        // The content widget asks to stay on top, but its native window doesn't report that yet.
        // The host's layer therefore can't be taken from this flag alone at attach.
        native.windows[content].topmost = false;
        QVERIFY(pin.attach());
        pin.frame();
        // The late echo: from here the owner reports its real layer, and the host is expected to
        // be in it already.
        native.windows[content].topmost = true;
        const PinWindow host = pin.property("sorvaniPinDisplayHostHandle").toULongLong();
        QVERIFY(native.windows[host].topmost);
        QVERIFY(pin.display.raiseWithOwner());
        QVERIFY(pin.failures.isEmpty());
    }

    // A raise that fails is treated like a failed frame: the call returns false and the owner is
    // told through the callback. The armed code is 0, which is why the text ends in "Win32 0".
    void failedRaiseFallsBack() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        native.failStep("raise", 0);
        QVERIFY(!pin.display.raiseWithOwner());
        QCOMPARE(pin.failures,
                 QStringList{QStringLiteral(
                     "Raise complete cached pin group after explicit owner activation: Win32 0")});
    }
};

// captureFrameReady() never blocks in these tests: it starts a wait on a thread for the newest
// commit, returns false, and is asked again until the wait has ended. Held completions and the
// fake's clock let the tests decide when a wait ends or runs out of time.
class PinCaptureWaitTest : public QObject {
    Q_OBJECT
private slots:
    // One committed frame costs one wait. Once it has ended, the answer holds for that frame, and
    // a newer commit makes it stale.
    void readyOnceTheWaitEnds() {
        FakePinNative native;
        // Held, so the wait cannot end before the first answer is read.
        native.holdCompletions(true);
        Pin pin;
        QVERIFY(pin.attach());
        QVERIFY(!pin.display.captureFrameReady()); // nothing committed yet
        // Without a commit there is nothing to wait for, so no thread is started.
        QCOMPARE(native.threadsStarted(), 0);
        pin.frame();
        QVERIFY(!pin.display.captureFrameReady());
        QCOMPARE(native.threadsStarted(), 1);
        native.releaseCompletions();
        // The thread ends in its own time after the release, so the answer is polled. The thread
        // count below shows that asking repeatedly doesn't start another wait for the same frame.
        QTRY_VERIFY(pin.display.captureFrameReady());
        QCOMPARE(native.threadsStarted(), 1);
        QCOMPARE(pin.property("sorvaniPinDisplayCaptureSerial").toULongLong(), pin.committed());
        // A newer frame needs a new wait.
        pin.frame();
        // frame() asks for content, so the painter makes a new image and the commit is a new one.
        // The earlier answer no longer applies.
        QVERIFY(!pin.display.captureFrameReady());
        QCOMPARE(native.threadsStarted(), 2);
        // Lets the second wait finish, so no thread is left held when the pin and the fake are
        // destroyed.
        native.releaseCompletions();
    }

    // Three states in which the picture on screen isn't one to capture: a request still pending, a
    // suspended display, and a frame that is a stretched preview. Each answers false without
    // spending a thread.
    void notReadyWithoutStartingAWait() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        pin.display.request(false); // pending
        QVERIFY(!pin.display.captureFrameReady());
        QCoreApplication::processEvents();
        pin.display.suspend();
        QVERIFY(!pin.display.captureFrameReady());
        // Keeps the old images and marks the frame as scaling, the same preview state that
        // resizedWindowStretchesTheOldContent() sets up.
        pin.paint = [](QSize, bool, Frame& frame) { frame.scaling = true; };
        pin.frame();
        QVERIFY(!pin.display.captureFrameReady());
        QCOMPARE(native.threadsStarted(), 0);
    }

    // Waits are shared between pins, one at a time. A pin that finds the wait taken gets false
    // without an error and has to ask again, and the wait's memory is charged to the pin it runs
    // for.
    void twoPinsShareOneWaitCountedOnce() {
        FakePinNative native;
        native.holdCompletions(true);
        Pin first(QRect(100, 100, 120, 80));
        Pin second(QRect(500, 100, 120, 80));
        QVERIFY(first.attach());
        QVERIFY(second.attach());
        first.frame();
        second.frame();
        // The resting amounts, read before any wait, are the baseline for the comparisons below.
        const long long firstBytes = first.display.workingBytes();
        const long long secondBytes = second.display.workingBytes();
        QVERIFY(!first.display.captureFrameReady());
        QVERIFY(!second.display.captureFrameReady()); // waits its turn
        QCOMPARE(native.threadsStarted(), 1);
        // During its wait the first pin counts its own bytes twice plus 655,360 more. The second
        // is still in the queue and mustn't be charged, or one wait would be paid for twice.
        QCOMPARE(first.display.workingBytes(), 2 * firstBytes + 655360);
        QCOMPARE(second.display.workingBytes(), secondBytes);
        native.releaseCompletions();
        QTRY_VERIFY(first.display.captureFrameReady());
        QCOMPARE(first.display.workingBytes(), firstBytes);
        // With the first wait over, this call starts the second pin's own, so the thread count
        // goes to 2. It is held again until the next release.
        QVERIFY(!second.display.captureFrameReady());
        QCOMPARE(native.threadsStarted(), 2);
        native.releaseCompletions();
        QTRY_VERIFY(second.display.captureFrameReady());
    }

    // A wait can fail before it begins (budget, thread start) or after (time limit, bad
    // completion). Each case has its own text, and each one ends the native display.
    void waitFailures_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("timeout") << 0 << "Cached pin capture presentation timed out.";
        QTest::newRow("budget") << 1 << "Cached pin capture wait resource budget unavailable.";
        QTest::newRow("starter") << 2 << "Start cached pin capture presentation wait: Win32 11";
        QTest::newRow("completion") << 3 << "Complete cached pin capture: HRESULT 0x887a0005";
    }
    void waitFailures() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        FakePinNative native;
        // The timeout and completion rows need a wait that stays open until the test decides; the
        // other two fail before there is one to hold.
        native.holdCompletions(kind == 0 || kind == 3);
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        // Set after the frame has been painted and committed, so it is the wait's own budget
        // question that gets refused.
        if (kind == 1)
            pin.refuseBudget = true;
        if (kind == 2)
            native.failStep("startThread", EAGAIN);
        // At exactly 500 ms the wait is still within its limit. One more millisecond makes the
        // timeout; the completion row instead ends the wait at 500 ms with a device error, so the
        // limit can't be what fails it.
        if (kind == 0 || kind == 3) {
            QVERIFY(!pin.display.captureFrameReady());
            native.advanceMs(500);
            QVERIFY(!pin.display.captureFrameReady());
            if (kind == 0)
                native.advanceMs(1);
            else
                native.releaseCompletions(pin_result::removed);
        }
        // The completion's result arrives from the thread, so the display is polled until it has
        // picked it up. In the other rows the next call fails at once.
        if (kind == 3)
            QTRY_VERIFY(!pin.display.captureFrameReady() && !pin.failures.isEmpty());
        else
            QVERIFY(!pin.display.captureFrameReady());
        QCOMPARE(pin.failures, QStringList{text});
        QVERIFY(!pin.display.active());
    }

    // A wait that timed out still occupies the shared slot, since its thread hasn't returned. The
    // next pin must fail with its own message instead of queueing behind a wait that may never
    // end.
    void stuckWaitFailsTheNextPin() {
        FakePinNative native;
        native.holdCompletions(true);
        Pin first(QRect(100, 100, 120, 80));
        Pin second(QRect(500, 100, 120, 80));
        QVERIFY(first.attach());
        QVERIFY(second.attach());
        first.frame();
        second.frame();
        QVERIFY(!first.display.captureFrameReady());
        // 501 ms is the first moment past the 500 ms limit.
        native.advanceMs(501);
        QVERIFY(!first.display.captureFrameReady());
        QCOMPARE(first.failures,
                 QStringList{QStringLiteral("Cached pin capture presentation timed out.")});
        QVERIFY(!second.display.captureFrameReady());
        QCOMPARE(second.failures,
                 QStringList{QStringLiteral("Previous cached pin capture presentation timed out.")});
        // Frees the thread that is still held, so it can end before the pins and the fake go.
        native.releaseCompletions();
    }
};

// Written out by hand because several test classes run in one program, while QTEST_MAIN serves a
// single one.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Sends QStandardPaths to Qt's test locations, so a run doesn't touch the user's own settings
    // or data.
    QStandardPaths::setTestModeEnabled(true);
    int status = 0;
    {
        // The inner scope destroys the test objects while the QApplication still exists.
        PinChoiceTest choice;
        // qExec() returns non-zero when tests fail. Combining the results by OR lets the later
        // classes run anyway and keeps an earlier failure from being overwritten; the sum of
        // failures isn't preserved, only that there were some.
        status |= QTest::qExec(&choice, argc, argv);
        PinAttachTest attach;
        status |= QTest::qExec(&attach, argc, argv);
        PinFrameTest frames;
        status |= QTest::qExec(&frames, argc, argv);
        PinShapeTest shapes;
        status |= QTest::qExec(&shapes, argc, argv);
        PinStackTest stacking;
        status |= QTest::qExec(&stacking, argc, argv);
        PinCaptureWaitTest waits;
        status |= QTest::qExec(&waits, argc, argv);
    }
    return status;
}

#include "tst_pin_cached_display.moc"
