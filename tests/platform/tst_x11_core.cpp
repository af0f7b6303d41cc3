/*
 * Exercises the x11 layer against a live server: atoms, property reads, request errors and the
 * window manager's hints. Some slots use Qt's connection, others open a private one and check that
 * both see the same server state. Requests on two connections have no fixed order, so a round trip
 * is needed before one relies on what the other did. Answers that come from the window manager are
 * polled with a timeout.
 */
#include "platform/x11/x11.h"
#include "support/window_waits.h"

#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <cstdlib>

using namespace sorvani::platform;

namespace {

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

// The core must work on Qt's own connection and on private ones against the harness's server
// with a window manager.
class X11CoreTest : public QObject {
    Q_OBJECT
private slots:
    void connectionIsQtsOwn() {
        QVERIFY(x11::available());
        QVERIFY(x11::connection() != nullptr);
        QVERIFY(x11::rootWindow() != XCB_WINDOW_NONE);

        QWindow window;
        // Creates the native window without showing it, which is enough for a valid id.
        window.create();
        QVERIFY(x11::ownedByConnection(x11::connection(), xcb_window_t(window.winId())));
        // The server hands each client its own range of ids, and the root window lies outside Qt's
        // range.
        QVERIFY(!x11::ownedByConnection(x11::connection(), x11::rootWindow()));
    }

    void privateConnectionSharesTheServer() {
        QString error;
        const x11::PrivateConnection own = x11::openPrivateConnection(&error);
        QVERIFY2(own, qPrintable(error));
        QCOMPARE(own.root, x11::rootWindow());
        x11::roundTrip(own.get());
        // Atoms are server-wide: the cached value must hold on another connection.
        const xcb_atom_t cached = x11::atom("_NET_ACTIVE_WINDOW");
        QVERIFY(cached != XCB_ATOM_NONE);
        QCOMPARE(x11::atom(own.get(), "_NET_ACTIVE_WINDOW"), cached);
        QCOMPARE(x11::atomName(own.get(), cached), QByteArray("_NET_ACTIVE_WINDOW"));
        // The results follow the order of the names, which is why index 1 must equal the cached
        // atom.
        const std::vector<xcb_atom_t> batch =
            x11::atoms(own.get(), {"_NET_WM_STATE", "_NET_ACTIVE_WINDOW", "SORVANI_TEST_ATOM"});
        QCOMPARE(batch.size(), std::size_t(3));
        QCOMPARE(batch[1], cached);
        // Read back through Qt's connection, so the atom requested on the private one must really
        // exist on the server.
        QCOMPARE(x11::atomName(x11::connection(), batch[2]), QByteArray("SORVANI_TEST_ATOM"));
    }

    void propertyReadersCheckTypeAndPresence() {
        QWindow window;
        window.create();
        const auto id = xcb_window_t(window.winId());
        xcb_connection_t* c = x11::connection();
        const xcb_atom_t property = x11::atom("SORVANI_TEST_CARDINALS");
        // The middle value has all bits set, so a reader that narrowed or sign-extended the values
        // would be caught.
        const std::uint32_t values[] = {7, 0xFFFFFFFFu, 42};
        QVERIFY(
            x11::checkRequest(c,
                              xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, id, property,
                                                          XCB_ATOM_CARDINAL, 32, 3, values),
                              QStringLiteral("Set test property")));

        const auto read = x11::readList32(c, id, property, XCB_ATOM_CARDINAL);
        QVERIFY(read);
        QCOMPARE(*read, (std::vector<std::uint32_t>{7, 0xFFFFFFFFu, 42}));
        // A property of another type gives no value at all, so callers never get window ids out of
        // plain numbers.
        QVERIFY(!x11::readList32(c, id, property, XCB_ATOM_WINDOW)); // another type

        QString error;
        // A missing property is a successful read with exists false and no error text; an empty
        // result is kept for failures.
        const auto missing = x11::readProperty(c, id, x11::atom("SORVANI_TEST_MISSING"),
                                               XCB_GET_PROPERTY_TYPE_ANY, 1024, &error);
        QVERIFY(missing);
        QVERIFY(!missing->exists);
        QVERIFY(error.isEmpty());

        // A value above the limit is refused rather than cut short.
        QVERIFY(!x11::readProperty(c, id, property, XCB_GET_PROPERTY_TYPE_ANY, 8, &error));
        QVERIFY(error.startsWith(QStringLiteral("Read window property: ")));
    }

    void vanishedWindowGivesBadWindow() {
        const x11::PrivateConnection own = x11::openPrivateConnection();
        QVERIFY(own);
        // The id comes from the private connection, which stays open to the end of the slot, so no
        // other client is given the same id meanwhile.
        const xcb_window_t gone = xcb_generate_id(own.get());
        xcb_create_window(own.get(), XCB_COPY_FROM_PARENT, gone, own.root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_destroy_window(own.get(), gone);
        // Makes the server finish the creation and the destruction before Qt's connection asks
        // about the window. Without it the read could arrive while the window still exists.
        x11::roundTrip(own.get());

        QString error;
        QVERIFY(!x11::readProperty(x11::connection(), gone, XCB_ATOM_WM_NAME,
                                   XCB_GET_PROPERTY_TYPE_ANY, 1024, &error));
        QCOMPARE(error, QStringLiteral("Read window property: BadWindow (3)"));

        std::uint8_t code = 0;
        QVERIFY(!x11::checkRequest(own.get(), xcb_map_window_checked(own.get(), gone),
                                   QStringLiteral("Map window"), &error, &code));
        // XCB_WINDOW is xcb's name for error code 3, the same number that the texts show as
        // BadWindow.
        QCOMPARE(code, std::uint8_t(XCB_WINDOW));
        QCOMPARE(error, QStringLiteral("Map window: BadWindow (3)"));
    }

    void ewmhReadersSeeManagedWindows() {
        xcb_connection_t* c = x11::connection();
        const xcb_window_t root = x11::rootWindow();
        QWindow parent;
        parent.setGeometry(100, 100, 200, 150);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent, kExposeTimeoutMs));
        QWindow child;
        child.setFlags(Qt::Dialog); // Qt names the owner of transient kinds only
        child.setTransientParent(&parent);
        child.setGeometry(150, 150, 100, 80);
        child.show();
        QVERIFY(QTest::qWaitForWindowExposed(&child, kExposeTimeoutMs));
        const auto parentId = xcb_window_t(parent.winId());
        const auto childId = xcb_window_t(child.winId());

        // The window manager answers late on a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(x11::clientListStacking(c, root) &&
                                     contains(*x11::clientListStacking(c, root), parentId) &&
                                     contains(*x11::clientListStacking(c, root), childId),
                                 kExposeTimeoutMs);
        // The owner is recorded on the child alone; a window without one gives XCB_WINDOW_NONE.
        QCOMPARE(x11::transientFor(c, childId), parentId);
        QCOMPARE(x11::transientFor(c, parentId), xcb_window_t(XCB_WINDOW_NONE));
        QVERIFY(contains(x11::windowTypes(c, parentId), x11::atom("_NET_WM_WINDOW_TYPE_NORMAL")));
        // The window manager sets the frame extents in its own time, so an exposed window may not
        // have them yet.
        QTRY_VERIFY_WITH_TIMEOUT(x11::frameExtents(c, parentId).has_value(), kExposeTimeoutMs);

        // Activation is only a request to the window manager, so the active window has to be
        // polled for.
        parent.requestActivate();
        QTRY_COMPARE_WITH_TIMEOUT(x11::activeWindow(c, root), parentId, kExposeTimeoutMs);
        // Not every window manager sets the focused state, so being the active window is accepted
        // in its place.
        QTRY_VERIFY_WITH_TIMEOUT(
            contains(x11::windowStates(c, parentId), x11::atom("_NET_WM_STATE_FOCUSED")) ||
                x11::activeWindow(c, root) == parentId,
            kExposeTimeoutMs);
    }
};

QTEST_MAIN(X11CoreTest)
#include "tst_x11_core.moc"
