/*
 * Checks three window-system services against a live X server: the input region of a window,
 * whether a compositing manager is present, and filling window areas with a colour. The region
 * test sets a shape in logical pixels and reads back what the server stored in device pixels. The
 * other tests open a second private connection that plays a foreign client, once owning the
 * manager's selection and once holding the server grab. Round trips settle the requests on either
 * connection before the tests judge what follows from them.
 */
#include "platform/windows_platform.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_shape.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QRegion>
#include <QWidget>
#include <QtTest>

#include <chrono>
#include <thread>

using namespace sorvani::platform;

namespace {

// Folds the rectangles into their bounding box, since one region may come back as several
// rectangles. A null QRect is the neutral start for united(), so an empty list yields a null
// rectangle.
QRect boundsOf(const std::vector<QRect>& rects) {
    QRect united;
    for (const QRect& rect : rects)
        united = united.united(rect);
    return united;
}

} // namespace

class InputRegionTest : public QObject {
    Q_OBJECT
private slots:
    void regionIsWhatTheServerHolds() {
        QWidget window;
        window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        window.setGeometry(50, 50, 200, 120);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kExposeTimeoutMs));

        QString error;
        QVERIFY2(setInputRegion(&window, QRegion(40, 30, 100, 50), &error), qPrintable(error));
        const auto shape = x11::inputShape(x11::connection(), xcb_window_t(window.winId()));
        QVERIFY(shape);
        const qreal ratio = window.devicePixelRatioF();
        // The region is given in logical pixels and held in device pixels: at ratio 1.5 the
        // rectangle at 40,30 of 100x50 must read back as 60,45 of 150x75.
        QCOMPARE(boundsOf(*shape), QRect(QPoint(int(40 * ratio), int(30 * ratio)),
                                         QSize(int(100 * ratio), int(50 * ratio))));

        // An empty region lets every press through.
        QVERIFY(setInputRegion(&window, QRegion(), &error));
        QVERIFY(x11::inputShape(x11::connection(), xcb_window_t(window.winId()))->empty());
    }

    void refusesWindowsWithoutHandle() {
        QWidget window; // never shown, so never created
        QString error;
        QVERIFY(!setInputRegion(&window, QRegion(0, 0, 10, 10), &error));
        QCOMPARE(error, QStringLiteral("An input region needs a created top-level window."));
        QVERIFY(!setInputRegion(nullptr, QRegion(), &error));

        QWidget parent;
        // The child belongs to a shown parent, so this refusal turns on it not being a top-level
        // window, unlike the window above that was never created.
        auto* child = new QWidget(&parent);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent, kExposeTimeoutMs));
        QVERIFY(!setInputRegion(child, QRegion(0, 0, 10, 10), &error));
    }

    // The manager announces itself by owning _NET_WM_CM_S<screen>; so does this stand-in.
    void compositorFollowsTheSelectionOwner() {
        QVERIFY(!compositingActive()); // a bare Xvfb has none

        QString error;
        x11::PrivateConnection other = x11::openPrivateConnection(&error);
        QVERIFY2(other, qPrintable(error));
        const xcb_window_t owner = xcb_generate_id(other.get());
        // Only a window can own a selection, so a 1x1 input-only window that is never mapped is
        // enough.
        xcb_create_window(other.get(), XCB_COPY_FROM_PARENT, owner, other.root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        // The selection name ends in the screen number, but the connection offers only the root
        // window here, so the number is found by walking the roots. A match on the first root
        // leaves 0 and gives _NET_WM_CM_S0.
        int screen = 0;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(other.get()));
             it.rem && it.data->root != other.root; xcb_screen_next(&it))
            ++screen;
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
        xcb_set_selection_owner(other.get(), owner, x11::atom(other.get(), name.constData()),
                                XCB_CURRENT_TIME);
        x11::roundTrip(other.get());
        // The answer is kept from the server's notifications, which arrive a moment later.
        QTRY_VERIFY(compositingActive());
        QVERIFY(compositingActive());

        // Destroying the owner window makes the server clear the selection, which is how the end
        // of a manager looks to other clients.
        xcb_destroy_window(other.get(), owner);
        x11::roundTrip(other.get());
        QTRY_VERIFY(!compositingActive());
        QVERIFY(x11::compositingManagerRunning(x11::connection(), x11::rootWindow()) ==
                compositingActive());
    }

    // A window prepared before its map fills at its first expose without asking the server
    // anything: a window manager managing another window may be holding the server then.
    void preparedFillWaitsOnNobody() {
        QWidget window;
        window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        window.setGeometry(50, 50, 120, 80);
        // Asking for the id creates the native window without mapping it, so the preparation has a
        // real window before the first expose.
        window.winId();
        prepareWindowFills(&window);
        x11::roundTrip(x11::connection());

        QString error;
        x11::PrivateConnection other = x11::openPrivateConnection(&error);
        QVERIFY2(other, qPrintable(error));
        // During the grab the server handles no requests from other connections, so a fill that
        // needs a reply would block until the release.
        xcb_grab_server(other.get());
        x11::roundTrip(other.get());
        // The release needs its own thread because the main one may be stuck inside the fill. Two
        // seconds of grab against a limit of 1000 ms keeps a blocked fill clearly apart from a
        // slow one.
        std::thread release([&other] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            xcb_ungrab_server(other.get());
            xcb_flush(other.get());
        });
        QElapsedTimer timer;
        timer.start();
        const bool filled = fillWindowRegions(&window, {{QRegion(0, 0, 10, 10), qRgb(1, 2, 3)}},
                                              &error);
        const qint64 waited = timer.elapsed();
        // Joined before the checks below, since a failing check returns early and destroying a
        // joinable thread would terminate the process.
        release.join();
        QVERIFY2(filled, qPrintable(error));
        QVERIFY2(waited < 1000, qPrintable(QStringLiteral("waited %1 ms").arg(waited)));

        // Unprepared, the first fill asks for itself.
        QWidget plain;
        plain.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        plain.winId();
        QVERIFY2(fillWindowRegions(&plain, {{QRegion(0, 0, 4, 4), qRgb(9, 9, 9)}}, &error),
                 qPrintable(error));
    }
};

QTEST_MAIN(InputRegionTest)
#include "tst_input_region.moc"
