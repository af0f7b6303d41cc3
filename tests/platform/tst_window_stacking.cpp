#include "platform/windows_platform.h"
#include "platform/x11/x11_pin_stacking.h"
#include "platform/x11/x11_stacking_reader.h"
#include "platform/x11/x11_windows.h"
#include "support/scoped_seams.h"
#include "support/window_waits.h"
#include "support/x11_test_client.h"

#include <QApplication>
#include <QStandardPaths>
#include <QWidget>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace sorvani::platform;
using sorvani::test::ForeignWindow;
using sorvani::test::runTool;

namespace {

quint32 idOf(const QWidget& widget) {
    return quint32(widget.winId());
}

bool managed() {
    return x11::windowManagerStacks(x11::connection(), x11::rootWindow());
}

// What another client sees, frontmost first, cut to `interest`: the manager's stacking list, or
// the root's children without a manager.
std::vector<quint32> seenFrontToBack(const std::vector<quint32>& interest) {
    std::vector<quint32> ids;
    if (managed()) {
        const QByteArray line =
            runTool(QStringLiteral("xprop"),
                    {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
        ids = sorvani::test::windowIdsOf(line);
        std::reverse(ids.begin(), ids.end());
    } else {
        const QByteArray tree = runTool(QStringLiteral("xwininfo"),
                                        {QStringLiteral("-root"), QStringLiteral("-children")});
        for (const QByteArray& line : tree.split('\n')) {
            bool ok = false;
            const quint32 id = line.trimmed().split(' ').value(0).toUInt(&ok, 0);
            if (ok && line.trimmed().startsWith("0x"))
                ids.push_back(id); // listed frontmost first
        }
    }
    std::vector<quint32> result;
    for (const quint32 id : ids) {
        if (std::find(interest.begin(), interest.end(), id) != interest.end())
            result.push_back(id);
    }
    return result;
}

void raise(quint32 window) {
    runTool(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), QString::number(window)});
}

// Whether the window manager still manages: a window shown now gets its frame.
bool managerFrames() {
    auto probe = std::make_unique<QWidget>();
    probe->setGeometry(10, 10, 60, 40);
    probe->show();
    const auto framed = [&] {
        const xcb_window_t window = xcb_window_t(probe->winId());
        const xcb_window_t top = x11::topLevelOf(x11::connection(), x11::rootWindow(), window);
        return top != XCB_WINDOW_NONE && top != window;
    };
    return QTest::qWaitFor(framed, 3000);
}

// True once the stacking reader runs and has posted a scene: a request for an order of
// `frontToBack` that already holds settles.
bool readerPosted(const std::vector<QWidget*>& frontToBack) {
    // Shared: an outcome arriving after a time-out must not outlive what it sets.
    const auto held = std::make_shared<bool>(false);
    return requestWindowsFrontToBack(frontToBack, [held](bool ok) { *held = ok; }) &&
           QTest::qWaitFor([&held] { return *held; }, 5000);
}

// Raises the windows from the last to the first, so they stand front to back as listed.
bool arrange(const std::vector<quint32>& frontToBack) {
    for (auto it = frontToBack.rbegin(); it != frontToBack.rend(); ++it)
        raise(*it);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 3000) {
        if (seenFrontToBack(frontToBack) == frontToBack)
            return true;
        QTest::qWait(10);
    }
    return false;
}

std::unique_ptr<QWidget> shownWindow(const QRect& geometry, Qt::WindowFlags flags = {},
                                     QWidget* parent = nullptr) {
    auto widget = std::make_unique<QWidget>(parent, flags | Qt::Window);
    widget->setGeometry(geometry);
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget.get(), kExposeTimeoutMs))
        return nullptr;
    return widget;
}

// A window, two tool windows it owns, a foreign window over it and one of ours it does not own.
struct OwnedControls {
    std::unique_ptr<QWidget> owner = shownWindow(QRect(100, 100, 300, 200));
    ForeignWindow x{QStringList{QStringLiteral("--geometry"), QStringLiteral("130,130,200,150")}};
    std::unique_ptr<QWidget> low = shownWindow(QRect(110, 110, 80, 40), Qt::Tool, owner.get());
    std::unique_ptr<QWidget> high = shownWindow(QRect(120, 120, 80, 40), Qt::Tool, owner.get());
    std::unique_ptr<QWidget> stranger = shownWindow(QRect(300, 300, 80, 40));

    bool shown() const {
        if (!owner || !x || !low || !high || !stranger)
            return false;
        QElapsedTimer waited;
        waited.start();
        while (x11::transientFor(x11::connection(), idOf(*high)) != idOf(*owner)) {
            if (waited.elapsed() > 5000)
                return false;
            QTest::qWait(10);
        }
        return true;
    }
};

} // namespace

// Stacking under openbox, where our windows move among foreign ones through the window manager,
// and on a bare server, where they are configured directly. Every result is read back the way
// another client sees it.
class WindowStackingTest : public QObject {
    Q_OBJECT
    std::optional<sorvani::testing::ScopedSeams> seams;
private slots:
    void initTestCase() {
        QVERIFY(x11::available());
        QCOMPARE(managed(), qEnvironmentVariableIsSet("SORVANI_EXPECT_WINDOW_MANAGER"));
        QStandardPaths::setTestModeEnabled(true); // cached pins count their restacks
    }

    void init() { seams.emplace(); }
    void cleanup() { seams.reset(); }

    void restackKeepsForeignSlots() {
        auto a = shownWindow(QRect(100, 100, 200, 150));
        auto b = shownWindow(QRect(160, 160, 200, 150));
        ForeignWindow x({QStringLiteral("--geometry"), QStringLiteral("130,130,200,150")});
        QVERIFY(a && b && x);
        const std::vector<quint32> ids{idOf(*a), x.window(), idOf(*b)};
        QVERIFY(arrange(ids)); // A, X, B from the front

        QCOMPARE(windowsFrontToBack({b.get(), a.get(), b.get()}),
                 (std::vector<QWidget*>{a.get(), b.get()}));
        StackReport report;
        QVERIFY2(restackWindowsFrontToBack({b.get(), a.get()}, &report), qPrintable(report.error));
        QCOMPARE(seenFrontToBack(ids), (std::vector<quint32>{idOf(*b), x.window(), idOf(*a)}));
        QCOMPARE(windowsFrontToBack({a.get(), b.get()}), (std::vector<QWidget*>{b.get(), a.get()}));

        // Already in order: nothing moves.
        QVERIFY(restackWindowsFrontToBack({b.get(), a.get()}, &report));
        QVERIFY(report.moved.empty());
    }

    // A stacking list that names a window twice still lists every window after it.
    void duplicateInTheStackingListIsSkipped() {
        if (managed())
            QSKIP("The list is the window manager's here.");
        auto a = shownWindow(QRect(100, 100, 200, 150));
        auto b = shownWindow(QRect(150, 150, 200, 150));
        auto c = shownWindow(QRect(200, 200, 200, 150));
        QVERIFY(a && b && c);
        xcb_connection_t* connection = x11::connection();
        const xcb_atom_t list = x11::atom("_NET_CLIENT_LIST_STACKING");
        const xcb_window_t bottomToTop[] = {idOf(*a), idOf(*c), idOf(*b), idOf(*c)};
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, x11::rootWindow(), list,
                            XCB_ATOM_WINDOW, 32, 4, bottomToTop);
        x11::roundTrip(connection);
        const std::vector<QWidget*> seen = windowsFrontToBack({a.get(), b.get(), c.get()});
        xcb_delete_property(connection, x11::rootWindow(), list);
        x11::roundTrip(connection);
        QCOMPARE(seen, (std::vector<QWidget*>{c.get(), b.get(), a.get()}));
    }

    void failedRestackReportsWhatMoved() {
        auto a = shownWindow(QRect(100, 100, 200, 150));
        auto b = shownWindow(QRect(150, 150, 200, 150));
        auto c = shownWindow(QRect(200, 200, 200, 150));
        ForeignWindow x({QStringLiteral("--geometry"), QStringLiteral("120,120,200,150")});
        ForeignWindow y({QStringLiteral("--geometry"), QStringLiteral("170,170,200,150")});
        QVERIFY(a && b && c && x && y);
        QVERIFY(arrange({idOf(*a), x.window(), idOf(*b), y.window(), idOf(*c)}));

        // A closes while the restack runs: C already took A's slot at the top.
        stacking_seam::afterWindowMoved = [&](QWidget* moved) {
            if (moved == c.get())
                a->hide();
        };
        StackReport report;
        QVERIFY(!restackWindowsFrontToBack({c.get(), b.get(), a.get()}, &report));
        QCOMPARE(report.moved.size(), std::size_t(1));
        QCOMPARE(report.moved.front().data(), c.get());
        QCOMPARE(report.error, QStringLiteral("Window stacking failed after moving 1 of 3 windows: "
                                              "A window changed while it was restacked."));
        // The old order is gone; a fresh read shows the windows where they are now.
        QCOMPARE(windowsFrontToBack({a.get(), b.get(), c.get()}),
                 (std::vector<QWidget*>{c.get(), b.get()}));
        QCOMPARE(seenFrontToBack({idOf(*b), idOf(*c), x.window()}),
                 (std::vector<quint32>{idOf(*c), x.window(), idOf(*b)}));
    }

    void refusalsMoveNothing() {
        auto plain = shownWindow(QRect(100, 100, 200, 150));
        auto above = shownWindow(QRect(150, 150, 200, 150), Qt::WindowStaysOnTopHint);
        QVERIFY(plain && above);
        QTRY_VERIFY(detail::cachedStackParticipant(idOf(*above), true));
        const std::vector<quint32> ids{idOf(*above), idOf(*plain)};
        const std::vector<quint32> before = seenFrontToBack(ids);

        StackReport report;
        QVERIFY(!restackWindowsFrontToBack({plain.get(), above.get()}, &report));
        QCOMPARE(report.error, QStringLiteral("Topmost windows must come before the others."));
        QVERIFY(report.moved.empty());
        QCOMPARE(seenFrontToBack(ids), before);

        auto owned = shownWindow(QRect(120, 120, 80, 60), Qt::Tool, plain.get());
        QVERIFY(owned);
        QTRY_COMPARE(x11::transientFor(x11::connection(), idOf(*owned)), idOf(*plain));
        QVERIFY(!restackWindowsFrontToBack({owned.get(), plain.get()}, &report));
        QCOMPARE(report.error, QStringLiteral("A window to restack is owned by another of them."));

        // Hidden and minimised windows are no participants and do not fail the call.
        auto hidden = std::make_unique<QWidget>();
        QVERIFY(restackWindowsFrontToBack({hidden.get(), above.get(), plain.get()}));
        QCOMPARE(windowsFrontToBack({hidden.get(), plain.get(), above.get()}),
                 (std::vector<QWidget*>{above.get(), plain.get()}));
    }

    void controlsStandDirectlyAboveTheirOwner() {
        OwnedControls scene;
        QVERIFY(scene.shown());
        auto& [owner, x, low, high, stranger] = scene;

        QVERIFY(stackControlsAboveOwner(owner.get(), {low.get(), high.get()}));
        QCOMPARE(seenFrontToBack({idOf(*owner), idOf(*low), idOf(*high)}),
                 (std::vector<quint32>{idOf(*high), idOf(*low), idOf(*owner)}));

        QVERIFY(!stackControlsAboveOwner(owner.get(), {stranger.get()}));
        QVERIFY(stackControlsAboveOwner(owner.get(), {}));
        if (!managed())
            return; // minimising needs a manager
        owner->showMinimized();
        QTRY_VERIFY(owner->isMinimized());
        QVERIFY(stackControlsAboveOwner(owner.get(), {low.get(), high.get()}));
    }

    // The asking forms return before a manager has carried anything out, settle once the order
    // reads back, and a newer order replaces one still waiting.
    void requestedOrderSettlesWithoutWaiting() {
        auto a = shownWindow(QRect(100, 100, 200, 150));
        auto b = shownWindow(QRect(160, 160, 200, 150));
        ForeignWindow x({QStringLiteral("--geometry"), QStringLiteral("130,130,200,150")});
        QVERIFY(a && b && x);
        const std::vector<quint32> ids{idOf(*a), x.window(), idOf(*b)};
        QVERIFY(arrange(ids));

        const std::uint64_t waits = detail::windowManagerWaits();
        std::vector<bool> first;
        std::vector<bool> second;
        QVERIFY(requestWindowsFrontToBack({b.get(), a.get()},
                                          [&](bool held) { first.push_back(held); }));
        if (managed()) {
            QVERIFY(first.empty());
            // Asked again before the manager answered: only the newer order settles.
            QVERIFY(requestWindowsFrontToBack({a.get(), b.get()},
                                              [&](bool held) { second.push_back(held); }));
            QTRY_COMPARE(second, std::vector<bool>{true});
            QVERIFY(first.empty());
            QCOMPARE(seenFrontToBack(ids), ids);
            QVERIFY(requestWindowsFrontToBack({b.get(), a.get()},
                                              [&](bool held) { first.push_back(held); }));
            QVERIFY(first.empty());
        }
        QTRY_COMPARE(first, std::vector<bool>{true});
        QCOMPARE(seenFrontToBack(ids), (std::vector<quint32>{idOf(*b), x.window(), idOf(*a)}));

        // Already in order: settled before the call returns without a manager, on the next
        // scene the reader posts with one.
        QVERIFY(requestWindowsFrontToBack({b.get(), a.get()},
                                          [&](bool held) { first.push_back(held); }));
        if (managed())
            QTRY_COMPARE(first, (std::vector<bool>{true, true}));
        QCOMPARE(first, (std::vector<bool>{true, true}));
        QCOMPARE(detail::windowManagerWaits(), waits);
    }

    // A blocking wait elsewhere (a cached pin's raise) that takes in the manager's notice
    // leaves the request to check the order then, not at its deadline.
    void requestSettlesWhenAWaitTakesTheNotice() {
        if (!managed())
            QSKIP("Without a manager the order settles before the call returns");
        auto a = shownWindow(QRect(100, 100, 200, 150));
        auto b = shownWindow(QRect(160, 160, 200, 150));
        QVERIFY(a && b);
        QVERIFY(arrange({idOf(*a), idOf(*b)}));
        x11::StackingListWatch* watch = x11::StackingListWatch::instance();
        QVERIFY(watch);
        std::vector<bool> settled;
        QVERIFY(requestWindowsFrontToBack({b.get(), a.get()},
                                          [&](bool held) { settled.push_back(held); }));
        // Neither the descriptor nor the deadline's timer is served here: only posted events.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (settled.empty() && std::chrono::steady_clock::now() < deadline) {
            watch->wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            QCoreApplication::sendPostedEvents();
        }
        QCOMPARE(settled, std::vector<bool>{true});
        QCOMPARE(seenFrontToBack({idOf(*a), idOf(*b)}),
                 (std::vector<quint32>{idOf(*b), idOf(*a)}));
    }

    void requestedControlsSettleAboveTheirOwner() {
        OwnedControls scene;
        QVERIFY(scene.shown());
        auto& [owner, x, low, high, stranger] = scene;
        const std::vector<quint32> ids{idOf(*owner), x.window(), idOf(*low), idOf(*high)};
        QVERIFY(arrange({idOf(*high), x.window(), idOf(*low), idOf(*owner)}));

        const std::uint64_t waits = detail::windowManagerWaits();
        std::vector<bool> settled;
        QVERIFY(requestControlsAboveOwner(owner.get(), {low.get(), high.get()},
                                          [&](bool held) { settled.push_back(held); }));
        QCOMPARE(detail::windowManagerWaits(), waits);
        QTRY_COMPARE(settled, std::vector<bool>{true});
        const std::vector<quint32> seen = seenFrontToBack(ids);
        const auto at = std::find(seen.begin(), seen.end(), idOf(*high));
        QVERIFY(at != seen.end() && seen.end() - at >= 3);
        QCOMPARE(std::vector<quint32>(at, at + 3),
                 (std::vector<quint32>{idOf(*high), idOf(*low), idOf(*owner)}));

        // A refusal: at once without a manager, never settling; through the outcome with one.
        const bool asked = requestControlsAboveOwner(owner.get(), {stranger.get()},
                                                     [&](bool held) { settled.push_back(held); });
        if (managed()) {
            QVERIFY(asked);
            QTRY_COMPARE(settled, (std::vector<bool>{true, false}));
        } else {
            QVERIFY(!asked);
            QTest::qWait(0);
            QCOMPARE(settled, std::vector<bool>{true});
        }
    }

    // Under a manager the asking forms plan on the scenes the reader thread posts: from the
    // request to its outcome the GUI thread asks the server nothing.
    void postedScenesSpareTheGuiThread() {
        if (!managed())
            QSKIP("Without a manager the blocking form answers");
        OwnedControls scene;
        QVERIFY(scene.shown());
        auto& [owner, x, low, high, stranger] = scene;
        const std::vector<quint32> ids{idOf(*owner), x.window(), idOf(*low), idOf(*high),
                                       idOf(*stranger)};
        QVERIFY(arrange({idOf(*stranger), idOf(*high), x.window(), idOf(*low), idOf(*owner)}));
        std::vector<bool> settled;
        QVERIFY(requestWindowsFrontToBack({stranger.get(), owner.get()},
                                          [&](bool held) { settled.push_back(held); }));
        QTRY_COMPARE(settled, std::vector<bool>{true}); // the reader runs and has posted

        const std::uint64_t asked = detail::stackingServerWaits();
        const std::uint64_t waits = detail::windowManagerWaits();
        QVERIFY(requestWindowsFrontToBack({owner.get(), stranger.get()},
                                          [&](bool held) { settled.push_back(held); }));
        QVERIFY(requestControlsAboveOwner(owner.get(), {low.get(), high.get()},
                                          [&](bool held) { settled.push_back(held); }));
        QTRY_COMPARE(settled, (std::vector<bool>{true, true, true}));
        QCOMPARE(detail::stackingServerWaits(), asked);
        QCOMPARE(detail::windowManagerWaits(), waits);
        const std::vector<quint32> seen = seenFrontToBack(ids);
        const auto at = std::find(seen.begin(), seen.end(), idOf(*high));
        QVERIFY(at != seen.end() && seen.end() - at >= 3);
        QCOMPARE(std::vector<quint32>(at, at + 3),
                 (std::vector<quint32>{idOf(*high), idOf(*low), idOf(*owner)}));
        QVERIFY(std::find(seen.begin(), at, idOf(*stranger)) == at);
    }

    // A rearrangement reads the order it starts from on the scene it is planned on: under a
    // manager neither the reading nor the request waits on the server.
    void arrangementStartsFromTheOrderShown() {
        auto a = shownWindow(QRect(100, 100, 200, 150));
        auto b = shownWindow(QRect(160, 160, 200, 150));
        auto c = shownWindow(QRect(220, 220, 200, 150));
        QVERIFY(a && b && c);
        const std::vector<quint32> ids{idOf(*a), idOf(*b), idOf(*c)};
        QVERIFY(arrange(ids));
        QVERIFY(readerPosted({a.get(), b.get(), c.get()}));

        std::vector<bool> settled;
        const std::uint64_t asked = detail::stackingServerWaits();
        std::vector<std::vector<QWidget*>> given;
        QVERIFY(requestWindowsArranged(
            {c.get(), a.get(), b.get()},
            [&](const std::vector<QWidget*>& frontToBack) {
                given.push_back(frontToBack);
                std::vector<QWidget*> order = frontToBack;
                std::rotate(order.begin(), order.end() - 1, order.end());
                return order;
            },
            [&](bool held) { settled.push_back(held); }));
        QTRY_COMPARE(settled, std::vector<bool>{true});
        if (managed())
            QCOMPARE(detail::stackingServerWaits(), asked);
        QVERIFY(!given.empty());
        QCOMPARE(given.front(), (std::vector<QWidget*>{a.get(), b.get(), c.get()}));
        QCOMPARE(seenFrontToBack(ids), (std::vector<quint32>{idOf(*c), idOf(*a), idOf(*b)}));
    }

    // openbox looks up the sibling a restack request names without checking that it knows it,
    // and crashes on one it does not. A request is planned on the order the reader read, which
    // can show a window destroyed since: here a pin display host standing between a pin and its
    // control. Putting the control back above the pin must not name it.
    void destroyedHostIsNeverNamedAsSibling() {
        if (!managed())
            QSKIP("Only a window manager takes sibling requests");
        auto other = shownWindow(QRect(400, 300, 200, 150));
        auto pin = shownWindow(QRect(100, 100, 300, 200));
        QVERIFY(other && pin);
        auto control = shownWindow(QRect(110, 110, 80, 40), Qt::Tool, pin.get());
        QVERIFY(control);
        QTRY_COMPARE(x11::transientFor(x11::connection(), idOf(*control)), idOf(*pin));
        QVERIFY(readerPosted({other.get()}));

        xcb_connection_t* c = x11::connection();
        const xcb_window_t host = xcb_generate_id(c);
        const std::uint32_t values[] = {1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, host, x11::rootWindow(), 120, 120, 40, 40, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT, values);
        QVERIFY(x11::setWindowProperty(c, host, "SorvaniPinDisplayOwner", idOf(*other)));
        xcb_map_window(c, host);
        QVERIFY(x11::stackPinHostAbove(c, host, idOf(*pin)));
        x11::roundTrip(c);

        // The reader reads the order with the host in it; the GUI thread takes the scene only
        // after the host is gone.
        const auto read = std::make_shared<std::atomic<bool>>(false);
        x11::StackingReader::setReadHook(
            [read](const std::vector<xcb_window_t>&) { *read = true; });
        QVERIFY(requestControlsAboveOwner(pin.get(), {control.get()}));
        QElapsedTimer waited;
        waited.start();
        while (!*read && waited.elapsed() < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        x11::StackingReader::setReadHook({});
        QVERIFY(*read);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        xcb_destroy_window(c, host);
        x11::roundTrip(c);
        QTest::qWait(100);
        QVERIFY2(managerFrames(), "the window manager is gone");
    }

    // A scene whose read straddles a change of the manager's order may show the order asked
    // for when it no longer holds: it is read again, and the request settles only once the
    // order really holds.
    void orderChangedDuringAReadIsReadAgain() {
        if (!managed())
            QSKIP("Only a manager changes the order on its own time");
        auto a = shownWindow(QRect(100, 100, 200, 150));
        auto b = shownWindow(QRect(160, 160, 200, 150));
        QVERIFY(a && b);
        const std::vector<quint32> ids{idOf(*a), idOf(*b)};
        QVERIFY(arrange(ids));
        std::vector<bool> settled;
        QVERIFY(requestWindowsFrontToBack({a.get(), b.get()},
                                          [&](bool held) { settled.push_back(held); }));
        QTRY_COMPARE(settled, std::vector<bool>{true});

        // The first read that lists b over a stops until a is raised over b again.
        struct Gate {
            std::mutex mutex;
            std::condition_variable changed;
            bool reached = false;
            bool released = false;
        };
        const auto gate = std::make_shared<Gate>();
        const std::vector<quint32> asked{idOf(*b), idOf(*a)};
        x11::StackingReader::setReadHook([gate, asked](const std::vector<xcb_window_t>& list) {
            std::vector<quint32> shown;
            for (const xcb_window_t window : list) {
                if (std::find(asked.begin(), asked.end(), window) != asked.end())
                    shown.push_back(window);
            }
            std::unique_lock lock(gate->mutex);
            if (gate->reached || shown != asked)
                return;
            gate->reached = true;
            gate->changed.notify_all();
            gate->changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate->released; });
        });
        const auto release = [gate] {
            const std::lock_guard lock(gate->mutex);
            gate->released = true;
            gate->changed.notify_all();
        };
        std::vector<quint32> seenAtOutcome;
        QVERIFY(requestWindowsFrontToBack({b.get(), a.get()}, [&](bool held) {
            settled.push_back(held);
            seenAtOutcome = seenFrontToBack(ids);
        }));
        const auto reached = [gate] {
            const std::lock_guard lock(gate->mutex);
            return gate->reached;
        };
        QTRY_VERIFY_WITH_TIMEOUT(reached(), 5000);
        raise(idOf(*a));
        QElapsedTimer waited;
        waited.start();
        while (seenFrontToBack(ids) != ids && waited.elapsed() < 3000)
            QTest::qWait(10);
        release();
        x11::StackingReader::setReadHook({});
        QCOMPARE(seenFrontToBack(ids), ids);
        QTRY_COMPARE_WITH_TIMEOUT(settled, (std::vector<bool>{true, true}), 5000);
        QCOMPARE(seenAtOutcome, asked);
    }

    // A window gone before a scene to plan on arrives takes its request with it.
    void windowGoneBeforeItsSceneDropsTheRequest() {
        auto a = shownWindow(QRect(100, 100, 200, 150));
        auto b = shownWindow(QRect(160, 160, 200, 150));
        QVERIFY(a && b);
        QVERIFY(arrange({idOf(*a), idOf(*b)}));
        std::vector<bool> settled;
        const bool asked = requestWindowsFrontToBack({b.get(), a.get()},
                                                     [&](bool held) { settled.push_back(held); });
        b.reset();
        QVERIFY(asked);
        if (!managed()) {
            QCOMPARE(settled, std::vector<bool>{true}); // carried out before the call returned
            return;
        }
        QTest::qWait(detail::windowManagerRestackTimeoutMs + 200);
        QVERIFY(settled.empty());
        // The queue goes on: the next request settles.
        QVERIFY(requestWindowsFrontToBack({a.get()}, [&](bool held) { settled.push_back(held); }));
        QTRY_COMPARE(settled, std::vector<bool>{true});
    }

    void cachedPinMovesWithItsHost() {
        auto pin = shownWindow(QRect(100, 100, 300, 200));
        auto other = shownWindow(QRect(200, 200, 300, 200));
        ForeignWindow x({QStringLiteral("--geometry"), QStringLiteral("150,150,300,200")});
        QVERIFY(pin && other && x);
        auto host = shownWindow(QRect(100, 100, 300, 200), Qt::Tool, pin.get());
        QVERIFY(host);
        QTRY_COMPARE(x11::transientFor(x11::connection(), idOf(*host)), idOf(*pin));
        QVERIFY(x11::setWindowProperty(x11::connection(), idOf(*pin), "SorvaniPinCachedHost",
                                       idOf(*host)));
        QVERIFY(x11::setWindowProperty(x11::connection(), idOf(*host), "SorvaniPinDisplayOwner",
                                       idOf(*pin)));
        pin->setProperty("sorvaniPinDisplayBackend", QStringLiteral("cached"));
        const std::vector<quint32> ids{idOf(*other), x.window(), idOf(*host), idOf(*pin)};
        QVERIFY(arrange(ids));

        const detail::CachedPinStackGroup group{idOf(*pin), idOf(*host), false, {}};
        QVERIFY(detail::cachedStackCurrent(group));
        QVERIFY(detail::cachedStackOrder(group, x.window()));

        bool markedWhileMoving = false;
        stacking_seam::afterWindowMoved = [&](QWidget*) {
            markedWhileMoving = pin->property("sorvaniPinDisplayStackMutation").toBool();
        };
        StackReport report;
        QVERIFY2(restackWindowsFrontToBack({pin.get(), other.get()}, &report),
                 qPrintable(report.error));
        QCOMPARE(seenFrontToBack(ids),
                 (std::vector<quint32>{idOf(*host), idOf(*pin), x.window(), idOf(*other)}));
        QVERIFY(markedWhileMoving);
        QVERIFY(!pin->property("sorvaniPinDisplayStackMutation").isValid());
        QVERIFY(detail::cachedStackOrder(group, 0));
        QCOMPARE(pin->property("sorvaniPinDisplayStackRestoreCalls").toULongLong(), 1ull);
        QVERIFY(restackWindowsFrontToBack({pin.get(), other.get()}));
        QCOMPARE(pin->property("sorvaniPinDisplayStackRestoreCalls").toULongLong(), 2ull);

        // The decoration window whose pixels the host shows takes no part of its own.
        auto decoration = shownWindow(QRect(100, 100, 300, 200));
        QVERIFY(decoration);
        decoration->setProperty("sorvaniPinDisplaySharedHostHandle", quint64(idOf(*host)));
        QCOMPARE(windowsFrontToBack({other.get(), decoration.get(), pin.get()}),
                 (std::vector<QWidget*>{pin.get(), other.get()}));
    }

    // A cached pin's controls scattered among other windows come back above it, in their order.
    void cachedPinGathersItsControls() {
        auto pin = shownWindow(QRect(100, 100, 300, 200));
        auto other = shownWindow(QRect(200, 200, 300, 200));
        ForeignWindow x({QStringLiteral("--geometry"), QStringLiteral("150,150,300,200")});
        QVERIFY(pin && other && x);
        auto host = shownWindow(QRect(100, 100, 300, 200), Qt::Tool, pin.get());
        auto low = shownWindow(QRect(110, 110, 80, 40), Qt::Tool, pin.get());
        auto high = shownWindow(QRect(120, 120, 80, 40), Qt::Tool, pin.get());
        QVERIFY(host && low && high);
        for (QWidget* owned : {host.get(), low.get(), high.get()})
            QTRY_COMPARE(x11::transientFor(x11::connection(), idOf(*owned)), idOf(*pin));
        QVERIFY(x11::setWindowProperty(x11::connection(), idOf(*pin), "SorvaniPinCachedHost",
                                       idOf(*host)));
        QVERIFY(x11::setWindowProperty(x11::connection(), idOf(*host), "SorvaniPinDisplayOwner",
                                       idOf(*pin)));
        pin->setProperty("sorvaniPinDisplayBackend", QStringLiteral("cached"));
        const std::vector<quint32> ids{idOf(*high), idOf(*other), x.window(), idOf(*low),
                                       idOf(*host), idOf(*pin)};
        QVERIFY(arrange(ids));

        StackReport report;
        QVERIFY2(restackWindowsFrontToBack({pin.get(), other.get()}, &report),
                 qPrintable(report.error));
        QCOMPARE(seenFrontToBack(ids),
                 (std::vector<quint32>{idOf(*high), idOf(*low), idOf(*host), idOf(*pin),
                                       x.window(), idOf(*other)}));
        const detail::CachedPinStackGroup group{idOf(*pin), idOf(*host), false,
                                                {idOf(*high), idOf(*low)}};
        QVERIFY(detail::cachedStackOrder(group, 0));
    }
};

QTEST_MAIN(WindowStackingTest)
#include "tst_window_stacking.moc"
