/*
 * Runs TrayAppearance against a live X server, with XSettingsManager in the part of the desktop's
 * settings manager. The manager publishes a theme name and takes over the role through its own
 * connection; the news reaches TrayAppearance as X events on Qt's connection, and onChanged
 * follows from the event loop. Events cross between two connections, so the tests must make sure
 * that they have arrived before counting calls. settle does this for quiet periods and
 * PropertyNotesHeld for bursts.
 */
#include "platform/tray_appearance.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_reply.h"

#include "support/tray_listener.h"
#include "support/xsettings_manager.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <vector>

using sorvani::platform::TrayAppearance;
using sorvani::testing::Listener;
using sorvani::testing::XSettingsManager;
namespace x11 = sorvani::platform::x11;

namespace {

// What Qt's connection asked the server to report about `window`.
quint32 qtEventMask(xcb_window_t window) {
    // your_event_mask is the mask of the client that asks, so the question has to go over Qt's own
    // connection. A failed request gives 0.
    xcb_connection_t* c = x11::connection();
    const x11::Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    return attributes ? attributes->your_event_mask : 0;
}

// Lets Qt's connection take in everything the server sent so far, then lets the timer run.
void settle() {
    // The server answers in order, so once the reply is here, the events it sent earlier on this
    // connection have been read too. The wait then runs the event loop that dispatches them.
    x11::roundTrip(x11::connection());
    QTest::qWait(50);
}

// Holds back the server's notes of one property until `count` have come, then hands them on in
// one go: how fast another client's burst reaches Qt depends on the load, so the test decides
// which notes arrive together.
class PropertyNotesHeld : public QAbstractNativeEventFilter {
public:
    // Qt asks the filter installed last first, so this object must be made after the Listener to
    // get the notes before TrayAppearance does.
    PropertyNotesHeld(xcb_window_t window, xcb_atom_t atom, int count)
        : window_(window)
        , atom_(atom)
        , count_(count) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    // Leaves the filter list before freeing the copies. Notes still held because the count was not
    // reached are dropped.
    ~PropertyNotesHeld() override {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        for (xcb_generic_event_t* event : held_)
            std::free(event);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit of response_type marks an event sent by a client; the mask removes it, so
        // both kinds compare equal.
        if (passing_ || (event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* note = static_cast<const xcb_property_notify_event_t*>(message);
        if (note->window != window_ || note->atom != atom_)
            return false;
        // The message belongs to the caller and is gone after this call, so a copy is kept. It
        // comes from malloc to match the free in the destructor.
        auto* copy = static_cast<xcb_generic_event_t*>(std::malloc(sizeof(*note)));
        std::memcpy(copy, note, sizeof(*note));
        held_.push_back(copy);
        if (int(held_.size()) == count_) {
            // Must be set before the loop: filterNativeEvent asks this filter as well, which would
            // otherwise hold the copies again and grow the vector while it is walked.
            passing_ = true;
            for (xcb_generic_event_t* held : held_)
                QAbstractEventDispatcher::instance()->filterNativeEvent(type, held, nullptr);
        }
        // Swallows the original, the last one included, since its copy has just been handed on.
        return true;
    }

private:
    xcb_window_t window_;
    xcb_atom_t atom_;
    int count_;
    // Stays true once set, so notes after the burst pass straight through.
    bool passing_ = false;
    std::vector<xcb_generic_event_t*> held_;
};

} // namespace

class TrayAppearanceX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(x11::available()); }

    void settingsRewritesNotifyOncePerBurst() {
        XSettingsManager manager;
        QVERIFY(manager);
        manager.publish("Adwaita");
        manager.takeOver();
        settle(); // the announcement is old news by now
        Listener listener;
        settle();
        QCOMPARE(listener.changes, 0);

        {
            // The count has to match the three publishes below. With fewer notes nothing would be
            // handed on, and the wait for the first change would time out.
            PropertyNotesHeld together(manager.window(),
                                       x11::atom(manager.connection(), "_XSETTINGS_SETTINGS"), 3);
            manager.publish("Adwaita-dark", false);
            manager.publish("Adwaita", false);
            manager.publish("Adwaita-dark");
            QTRY_COMPARE(listener.changes, 1);
            settle();
            QCOMPARE(listener.changes, 1);
        }

        // The filter is gone by now, so this note arrives directly and counts as a new burst.
        manager.publish("Adwaita");
        QTRY_COMPARE(listener.changes, 2);
    }

    void followsANewManagerAndItsEnd() {
        Listener listener;
        XSettingsManager manager;
        QVERIFY(manager);
        manager.publish("Adwaita");
        manager.takeOver();
        // Each step is awaited before the next one. Without that, takeover, rewrite and end could
        // merge into one burst and give fewer than three calls.
        QTRY_COMPARE(listener.changes, 1);
        manager.publish("Adwaita-dark");
        QTRY_COMPARE(listener.changes, 2);
        manager.destroy();
        QTRY_COMPARE(listener.changes, 3);
    }

    void otherPropertiesAreIgnored() {
        XSettingsManager manager;
        QVERIFY(manager);
        manager.publish("Adwaita");
        manager.takeOver();
        settle(); // the announcement is old news by now
        Listener listener;
        xcb_connection_t* c = manager.connection();
        const QByteArray name = "settings";
        // Changes another property on the very window that is watched, so the property's atom is
        // what tells the two apart.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, manager.window(), XCB_ATOM_WM_NAME,
                            XCB_ATOM_STRING, 8, quint32(name.size()), name.constData());
        // Requests on different connections have no fixed order. This makes sure that the server
        // has handled the change before settle asks on Qt's connection.
        x11::roundTrip(c);
        settle();
        QCOMPARE(listener.changes, 0);
    }

    void iconColorFollowsTheSettingsTheme() {
        TrayAppearance appearance;
        const QColor buttonText =
            QGuiApplication::palette().color(QPalette::Active, QPalette::ButtonText);
        QCOMPARE(appearance.iconColor(), buttonText); // no manager: the desktop does not say
        XSettingsManager manager;
        QVERIFY(manager);
        manager.publish("Adwaita");
        manager.takeOver();
        // The test does not wait for a notification between the steps, so iconColor must read the
        // settings as they are at the call.
        QCOMPARE(appearance.iconColor(), QColor(QStringLiteral("#202721")));
        manager.publish("Adwaita-dark");
        QCOMPARE(appearance.iconColor(), QColor(Qt::white));
        manager.publish("HighContrast");
        QCOMPARE(appearance.iconColor(), buttonText);
    }

    void destructionGivesBackTheEventsItAskedFor() {
        XSettingsManager manager;
        QVERIFY(manager);
        manager.publish("Adwaita");
        manager.takeOver();
        const xcb_window_t root = x11::rootWindow();
        // The server keeps one mask per client and window, and setting it replaces the old one.
        // TrayAppearance shares Qt's connection, so it has to add its bits to Qt's and later put
        // back what was there.
        const quint32 rootBefore = qtEventMask(root);
        const quint32 ownerBefore = qtEventMask(manager.window());
        {
            TrayAppearance appearance;
            // Property changes on the owner's window tell of rewritten settings; structure events
            // on the root carry the announcement of a new manager.
            QVERIFY(qtEventMask(manager.window()) & XCB_EVENT_MASK_PROPERTY_CHANGE);
            QVERIFY(qtEventMask(root) & XCB_EVENT_MASK_STRUCTURE_NOTIFY);
            // Nothing that Qt had asked for before may be lost while the object lives.
            QCOMPARE(qtEventMask(root) & rootBefore, rootBefore);
        }
        QCOMPARE(qtEventMask(root), rootBefore);
        QCOMPARE(qtEventMask(manager.window()), ownerBefore);
    }
};

QTEST_MAIN(TrayAppearanceX11Test)
#include "tst_tray_appearance_x11.moc"
