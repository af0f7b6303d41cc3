// The pinned image's frame and chrome on a real X server with a window manager, once without
// a compositing manager (opaque frame, no black halo) and once with one (soft shadow); and the
// chrome's stacking read back from the server.

#include "editor_fixture.h"

#include "platform/pin_native.h"
#include "platform/windows_platform.h"
#include "support/window_waits.h"
#include "support/xdotool.h"

#include <QBackingStore>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QWheelEvent>
#include <QtTest>

#include <algorithm>
#include <optional>

using namespace sorvani;
using namespace sorvani::testing;
using Probe = sorvani::ui::EditorProbe;

namespace {

const QRgb kImage = qRgb(40, 90, 200);
const QRect kPin(300, 200, 200, 150);

struct Scene {
    QWidget backdrop;
    std::unique_ptr<EditorHandle> pin;

    bool show() {
        backdrop.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        QPalette palette;
        palette.setColor(QPalette::Window, Qt::white);
        backdrop.setPalette(palette);
        backdrop.setAutoFillBackground(true);
        backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
        backdrop.show();
        if (!QTest::qWaitForWindowExposed(&backdrop, kExposeTimeoutMs))
            return false;
        auto session = makeSession(kPin.size(), 1.0, Rect{0, 0, 200, 150});
        session->source.fill(kImage);
        pin = std::make_unique<EditorHandle>(session, false, kPin.size());
        pin->editor->move(kPin.topLeft());
        pin->editor->show();
        if (!QTest::qWaitForWindowExposed(pin->get(), kExposeTimeoutMs))
            return false;
        Probe::setPinHovered(*pin->get(), true);
        Probe::updateChrome(*pin->get(), false);
        QTest::qWait(200);
        return true;
    }

    // The pixel at `p`, read in one grab with `inside` (a point of the image) once that grab
    // shows the image there: a grab taken while the compositor redraws can read all black.
    QRgb settled(QPoint p, QPoint inside) const {
        const QRect area = QRect(p, p).united(QRect(inside, inside));
        QDeadlineTimer deadline(kExposeTimeoutMs);
        QImage shot;
        do {
            shot = platform::captureBackdrop(area);
            if (!shot.isNull() &&
                (shot.pixel(inside - area.topLeft()) & 0xffffff) == (kImage & 0xffffff))
                return shot.pixel(p - area.topLeft());
            QTest::qWait(20);
        } while (!deadline.hasExpired());
        return 0;
    }

    // The screen as shown, chrome included: a capture takes our excluded chrome away.
    QRgb at(QPoint p) const {
        const QImage shot = platform::captureBackdrop(QRect(p, QSize(1, 1)));
        return shot.isNull() ? 0 : shot.pixel(0, 0);
    }
};

// Counts the paints a window is asked for.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

bool composited() { return qEnvironmentVariable("SORVANI_EXPECT_COMPOSITOR") == "1"; }

QString toolOutput(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(3000);
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
}

QString hex(quint64 window) {
    return QStringLiteral("0x") + QString::number(window, 16);
}

// Where the server has `window`'s top-left, in pixels of the root; none when it cannot tell.
std::optional<QPoint> serverTopLeft(WId window) {
    const QString info =
        toolOutput(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
    const QRegularExpression x(QStringLiteral("Absolute upper-left X:\\s+(-?\\d+)"));
    const QRegularExpression y(QStringLiteral("Absolute upper-left Y:\\s+(-?\\d+)"));
    const QRegularExpressionMatch mx = x.match(info);
    const QRegularExpressionMatch my = y.match(info);
    if (!mx.hasMatch() || !my.hasMatch())
        return std::nullopt;
    return QPoint(mx.captured(1).toInt(), my.captured(1).toInt());
}

// What the server shows when a pin is not seen as it should be: each scene's windows, its
// pin display's state and host, then the stacking front to back.
QString sceneDump(const std::vector<const Scene*>& scenes) {
    QStringList lines;
    const auto window = [&](const char* name, const QWidget* widget) {
        if (widget)
            lines << QStringLiteral("%1 %2 visible=%3 geometry=%4,%5 %6x%7")
                         .arg(QLatin1String(name), hex(widget->internalWinId()))
                         .arg(widget->isVisible())
                         .arg(widget->x())
                         .arg(widget->y())
                         .arg(widget->width())
                         .arg(widget->height());
    };
    for (const Scene* scene : scenes) {
        window("backdrop", &scene->backdrop);
        ui::Editor* editor = scene->pin ? scene->pin->get() : nullptr;
        if (!editor)
            continue;
        window("pin", editor);
        window("decoration", Probe::decoration(*editor));
        window("actions", Probe::actions(*editor));
        window("handle", Probe::handle(*editor, 0));
        for (const QWidget* shown : std::initializer_list<const QWidget*>{editor, Probe::actions(*editor),
                               Probe::handle(*editor, 0)})
            lines << toolOutput(QStringLiteral("xprop"),
                                {QStringLiteral("-id"), hex(shown->internalWinId()),
                                 QStringLiteral("WM_TRANSIENT_FOR"), QStringLiteral("_NET_WM_STATE"),
                                 QStringLiteral("_NET_WM_WINDOW_TYPE")});
        for (const QByteArray& name : editor->dynamicPropertyNames()) {
            if (name.startsWith("sorvaniPinDisplay"))
                lines << QString::fromLatin1(name) + QLatin1Char('=') +
                             QDebug::toString(editor->property(name));
        }
        const quint64 host = editor->property("sorvaniPinDisplayHostHandle").toULongLong();
        if (host != 0)
            lines << QStringLiteral("host ") + hex(host) +
                         toolOutput(QStringLiteral("xwininfo"), {QStringLiteral("-id"), hex(host)});
    }
    lines << QStringLiteral("stacking requests pending=%1")
                 .arg(platform::detail::pendingStackingRequests());
    lines << toolOutput(QStringLiteral("xprop"),
                        {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    lines << QStringLiteral("the tree, front to back:") +
                 toolOutput(QStringLiteral("xwininfo"),
                            {QStringLiteral("-root"), QStringLiteral("-tree")});
    return lines.join(u'\n');
}

} // namespace

class PinChromeX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QCOMPARE(platform::compositingActive(), composited()); }

    void frameLooksRightWithOrWithoutCompositor() {
        Scene scene;
        QVERIFY(scene.show());
        // Where the window manager put it.
        const QRect pin = scene.pin->editor->geometry();
        const bool shown = QTest::qWaitFor(
            [&] { return (scene.at(pin.center()) & 0xffffff) == (kImage & 0xffffff); },
            kExposeTimeoutMs);
        // A test message is cut short: the scene goes to the log.
        if (!shown)
            qWarning().noquote() << sceneDump({&scene});
        QVERIFY2(shown, qPrintable(QString::number(scene.at(pin.center()), 16)));
        const QPoint belowPin(pin.center().x(), pin.bottom() + 16);
        const QPoint besidePin(pin.left() - 1, pin.center().y());
        const QPoint onCornerHandle(pin.left() - 8, pin.top() - 8);
        if (composited()) {
            // A soft shadow: darker than the backdrop, far from black.
            const QPoint inside = pin.center();
            QTRY_VERIFY_WITH_TIMEOUT(qGray(scene.settled(belowPin, inside)) < 250, kExposeTimeoutMs);
            QVERIFY(qGray(scene.settled(belowPin, inside)) > 180);
            QTRY_VERIFY_WITH_TIMEOUT(qGray(scene.settled(besidePin, inside)) > 150, 5000);
            // The handles are there, and practically invisible.
            QVERIFY(Probe::handle(*scene.pin->get(), 0)->isVisible());
            QVERIFY(qGray(scene.settled(onCornerHandle, inside)) > 200);
        } else {
            // No halo: around the pin the backdrop shows untouched, except a thin opaque ring.
            QTRY_COMPARE_WITH_TIMEOUT(scene.at(belowPin), qRgb(255, 255, 255), kExposeTimeoutMs);
            QCOMPARE(scene.at(onCornerHandle), qRgb(255, 255, 255));
            const QRgb ring = scene.at(besidePin);
            QVERIFY2(qGray(ring) > 150 && qGray(ring) < 250, qPrintable(QString::number(ring, 16)));
            // The hovered pin's brackets are filled, never left to the server's background.
            QCOMPARE(scene.at(QPoint(pin.left() + 10, pin.top() - 4)), qRgb(255, 255, 255));
            QVERIFY(!Probe::handle(*scene.pin->get(), 0)->isVisible());
            // Those flat colours are the server's to fill: no buffer of the window's size.
            QWidget* decoration = Probe::decoration(*scene.pin->get());
            QVERIFY(decoration->backingStore());
            QVERIFY2(!decoration->backingStore()->size().isValid(),
                     qPrintable(QStringLiteral("%1x%2")
                                    .arg(decoration->backingStore()->size().width())
                                    .arg(decoration->backingStore()->size().height())));
            // Grown, the ring is filled again where the server exposed the new edge.
            scene.pin->editor->resize(pin.size() + QSize(60, 40));
            Probe::updateChrome(*scene.pin->get(), false);
            const QRect grown = scene.pin->editor->geometry();
            QCOMPARE(grown.size(), pin.size() + QSize(60, 40));
            const QPoint besideGrown(grown.right() + 1, grown.center().y());
            QTRY_VERIFY_WITH_TIMEOUT(qGray(scene.at(besideGrown)) > 150 &&
                                         qGray(scene.at(besideGrown)) < 250,
                                     kExposeTimeoutMs);
            QCOMPARE(scene.at(besideGrown), ring);
        }
    }

    // A pin's host is placed from its window's rectangle. One the server gave while the window
    // stood elsewhere (a manager framing it) must not outlast the window's return to where
    // Qt has it, which Qt never sees as a change.
    void windowRectangleFollowsTheServerBack() {
        QWidget window;
        window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        window.setGeometry(400, 300, 120, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kExposeTimeoutMs));
        // Not asked of the layer yet: its first answer must come while the two disagree.
        QTRY_COMPARE_WITH_TIMEOUT(serverTopLeft(window.winId()), std::optional(QPoint(400, 300)),
                                  kExposeTimeoutMs);
        platform::PinNative* native = platform::pinNative();
        QVERIFY(native);
        const auto id = platform::PinWindow(window.winId());
        const QString name = QString::number(window.winId());
        // Moved on the server behind Qt's back: Qt handles the echoes only when its loop runs.
        xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), name, QStringLiteral("40"),
                 QStringLiteral("30")});
        QRect rect;
        QVERIFY(native->physicalClient(id, &rect));
        QCOMPARE(rect, QRect(40, 30, 120, 80));
        xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), name,
                 QStringLiteral("400"), QStringLiteral("300")});
        QCOMPARE(serverTopLeft(window.winId()), std::optional(QPoint(400, 300)));
        QCoreApplication::processEvents();
        QVERIFY(native->physicalClient(id, &rect));
        QCOMPARE(rect, QRect(400, 300, 120, 80));
    }

    // The server reports each zoom step's geometry later; those echoes must neither end the
    // zoom nor move the window back.
    void lateGeometryEchoesDoNotEndTheZoom() {
        Scene scene;
        QVERIFY(scene.show());
        ui::Editor& editor = *scene.pin->get();
        int records = 0;
        editor.onOperation = [&](const QString&, const QString&, const QString&) { ++records; };
        // A focus change ends a zoom on purpose: let the window manager settle it first.
        editor.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(editor.isActiveWindow(), kExposeTimeoutMs);
        QTest::qWait(100);
        const QPointF local(50, 40);
        const QPoint global = editor.mapToGlobal(local.toPoint());
        QElapsedTimer sinceLastStep;
        for (int i = 0; i < 4; ++i) {
            QWheelEvent step(QPointF(global - editor.pos()), QPointF(global), QPoint(),
                             QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                             false);
            // Before the step: the zoom's end timer starts while it is handled, and the events
            // taken in after it can take a while on a loaded machine.
            sinceLastStep.start();
            QCoreApplication::sendEvent(&editor, &step);
            // Steps faster than the server answers: older echoes arrive after newer steps.
            QCoreApplication::processEvents();
            QVERIFY(Probe::wheelScaling(editor));
        }
        QTest::qWait(60);
        // The zoom ends on its own 140 ms after the last step; a loaded machine may wait longer.
        const bool scaling = Probe::wheelScaling(editor);
        if (sinceLastStep.elapsed() < 140)
            QVERIFY(scaling);
        const QSize zoomed(qRound(200 * 1.4641), qRound(150 * 1.4641));
        // Qt takes each echo's size as it comes: on a loaded machine an older step's still
        // shows for a moment, until the newest step's arrives.
        QTRY_COMPARE_WITH_TIMEOUT(editor.size(), zoomed, kExposeTimeoutMs);
        QTRY_VERIFY(!Probe::wheelScaling(editor));
        QCOMPARE(records, 1);
        QTest::qWait(100);
        QCOMPARE(editor.size(), zoomed);
        QCOMPARE(editor.frameGeometry().size(), zoomed);
    }

    // Painted by Qt, a zoom keeps the decoration's window and repaints only the frame's
    // strips: the frame of the step before must be gone from the window's own buffer.
    void zoomClearsTheFrameOfTheStepBefore() {
        if (!composited())
            QSKIP("Without a compositor the decoration shows only its opaque ring");
        qputenv("SORVANI_PIN_DISPLAY", "qt");
        Scene scene;
        const bool shown = scene.show();
        qunsetenv("SORVANI_PIN_DISPLAY");
        QVERIFY(shown);
        ui::Editor& editor = *scene.pin->get();
        ui::Surface* decoration = Probe::decoration(editor);
        // The steps must fall within one zoom, which ends 140 ms after a step: a machine too
        // loaded to keep that pace ends the zoom on purpose, and the three steps go again.
        QElapsedTimer sinceStep;
        // Where the last step put the pin: Qt takes the echoes of older steps for a moment.
        QRect asked;
        const auto step = [&](int angle) {
            const bool within = !sinceStep.isValid() || Probe::wheelScaling(editor);
            sinceStep.start();
            const QPointF local(editor.width() / 2.0, editor.height() / 2.0);
            QWheelEvent wheel(local, editor.mapToGlobal(local), QPoint(), QPoint(0, angle),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(&editor, &wheel);
            asked = editor.geometry();
            QTest::qWait(30);
            return within && Probe::wheelScaling(editor) && sinceStep.elapsed() < 140;
        };
        QRect smaller;
        QRect kept;
        bool oneZoom = false;
        for (int attempt = 0; attempt < 5 && !oneZoom; ++attempt) {
            QTRY_VERIFY(!Probe::wheelScaling(editor));
            sinceStep.invalidate();
            oneZoom = step(-120) && step(-120);
            smaller = asked;
            kept = decoration->geometry();
            oneZoom = step(120) && oneZoom;
        }
        QVERIFY(oneZoom);
        QCOMPARE(decoration->geometry(), kept);
        QPaintDevice* device = decoration->backingStore()->paintDevice();
        QVERIFY(device && device->devType() == QInternal::Image);
        const QImage& buffer = *static_cast<QImage*>(device);
        QVERIFY(buffer.hasAlphaChannel());
        const QPoint origin = decoration->pos();
        const QRect pin = asked;
        QVERIFY(pin.contains(smaller.adjusted(10, 10, -10, -10)));
        // Painted at the next update, in one go: today's hairline is drawn, and the smaller
        // step's, which would now lie over the image, is gone.
        QTRY_VERIFY(qAlpha(buffer.pixel(QPoint(pin.left(), pin.center().y()) - origin)) > 0);
        QCOMPARE(qAlpha(buffer.pixel(QPoint(smaller.left(), smaller.center().y()) - origin)), 0);
        QVERIFY(qAlpha(buffer.pixel(QPoint(pin.center().x(), pin.bottom() + 16) - origin)) > 0);
    }

    // Focus moving between pins changes nothing a pin shows: a second paint of a large pin
    // only waits on the server.
    void shownPinsPaintOnceAsFocusMoves() {
        Scene scene;
        QVERIFY(scene.show());
        ui::Editor& first = *scene.pin->get();
        const QRgb otherImage = qRgb(200, 120, 40);
        const QRect otherPlace = kPin.translated(260, 0);
        auto session = makeSession(otherPlace.size(), 1.0, Rect{0, 0, 200, 150});
        session->source.fill(otherImage);
        EditorHandle second(session, false, otherPlace.size());
        second->move(otherPlace.topLeft());
        PaintCounter firstPaints;
        PaintCounter secondPaints;
        first.installEventFilter(&firstPaints);
        second->installEventFilter(&secondPaints);
        QVERIFY(second.show());
        QTRY_VERIFY_WITH_TIMEOUT(second->isActiveWindow(), kExposeTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(secondPaints.paints > 0, kExposeTimeoutMs);
        QTest::qWait(300);
        // A pin on the native display is painted on screen at every expose; through Qt's
        // backing store it is painted once.
        if (!Probe::nativePainting(*second.get())) {
            QCOMPARE(secondPaints.paints, 1);
            QCOMPARE(firstPaints.paints, 0);
        }
        const int firstShown = firstPaints.paints;
        const int secondShown = secondPaints.paints;
        first.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(first.isActiveWindow(), kExposeTimeoutMs);
        second->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(second->isActiveWindow(), kExposeTimeoutMs);
        QTest::qWait(300);
        QCOMPARE(firstPaints.paints, firstShown);
        QCOMPARE(secondPaints.paints, secondShown);
        const QPoint inside = otherPlace.center();
        const bool bothShown = QTest::qWaitFor(
            [&] {
                return (scene.at(inside) & 0xffffff) == (otherImage & 0xffffff) &&
                       (scene.at(kPin.center()) & 0xffffff) == (kImage & 0xffffff);
            },
            kExposeTimeoutMs);
        if (!bothShown) {
            const quint64 host = second->property("sorvaniPinDisplayHostHandle").toULongLong();
            qWarning().noquote() << "second pin" << hex(second->internalWinId()) << "host"
                                 << hex(host) << sceneDump({&scene});
        }
        QCOMPARE(scene.at(inside) & 0xffffff, otherImage & 0xffffff);
        QCOMPARE(scene.at(kPin.center()) & 0xffffff, kImage & 0xffffff);
    }

    void chromeStandsDirectlyAboveItsPin() {
        Scene scene;
        QVERIFY(scene.show());
        ui::Editor& editor = *scene.pin->get();
        QVERIFY(Probe::actions(editor)->isVisible());
        std::vector<QWidget*> windows{&editor, Probe::decoration(editor), Probe::actions(editor)};
        // Under the native display the decoration shows nothing, and its place is not kept.
        if (editor.property("sorvaniPinDisplayBackend").toString().startsWith(u"cached"))
            windows.erase(windows.begin() + 1);
        if (Probe::handle(editor, 0)->isVisible())
            windows.push_back(Probe::handle(editor, 0));
        const std::vector<QWidget*> expected = [&] {
            std::vector<QWidget*> bottomToTop = editor.chromeBottomToTop(nullptr);
            bottomToTop.insert(bottomToTop.begin(), &editor);
            std::vector<QWidget*> shown;
            for (auto it = bottomToTop.rbegin(); it != bottomToTop.rend(); ++it) {
                if (std::find(windows.begin(), windows.end(), *it) != windows.end())
                    shown.push_back(*it);
            }
            return shown;
        }();
        const auto names = [&](const std::vector<QWidget*>& order) {
            QStringList list;
            for (QWidget* window : order)
                list << (window == &editor                ? QStringLiteral("pin")
                         : window->objectName().isEmpty() ? hex(window->internalWinId())
                                                          : window->objectName());
            return list.join(u' ');
        };
        if (!QTest::qWaitFor([&] { return platform::windowsFrontToBack(windows) == expected; },
                             kExposeTimeoutMs))
            qWarning().noquote() << sceneDump({&scene});
        QTRY_VERIFY2_WITH_TIMEOUT(platform::windowsFrontToBack(windows) == expected,
                                  qPrintable(names(platform::windowsFrontToBack(windows)) +
                                             QStringLiteral(" for ") + names(expected)),
                                  kExposeTimeoutMs);
        // Another pin shown later is not allowed to come between a pin and its chrome. The
        // full pass that pointer entry runs asks for that order but never waits for the manager.
        Scene other;
        QVERIFY(other.show());
        const std::uint64_t waits = platform::detail::windowManagerWaits();
        Probe::updateChrome(editor, false);
        QCOMPARE(platform::detail::windowManagerWaits(), waits);
        // The pass's requests land over many round trips: the order is read once they are all
        // carried out, not at the first reading that happens to be right.
        QTRY_COMPARE_WITH_TIMEOUT(platform::detail::pendingStackingRequests(), std::size_t(0),
                                  kExposeTimeoutMs);
        const std::vector<QWidget*> order = platform::windowsFrontToBack(windows);
        if (order != expected)
            qWarning().noquote() << names(order) << "for" << names(expected) << '\n'
                                 << sceneDump({&scene, &other});
        QCOMPARE(order, expected);
    }
};

QTEST_MAIN(PinChromeX11Test)
#include "tst_pin_chrome_x11.moc"
