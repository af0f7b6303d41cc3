// The swap-chain back end (SORVANI_PIN_DISPLAY=d3d11) against the in-memory device layer:
// capacities and budgets, the scheduler's batches, readiness, the painter's contract, the
// input region, host geometry, surfaces and the shared capture wait.

#include "fakes/fake_pin_native.h"
#include "platform/windows_pin_display.h"

#include <QApplication>
#include <QStandardPaths>
#include <QWidget>
#include <QtTest>

using namespace sorvani::platform;
using sorvani::testing::FakePinNative;

namespace {

// The fill writes the 32-bit value as it stands, so callers pass a color whose channels are
// already premultiplied. 0x30000000 is black at alpha 0x30, and 0 is fully transparent.
QImage filled(const QSize& size, QRgb color) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

// A swap-chain pin: content and decoration windows, a display and a steerable painter.
struct Pin {
    // Members are destroyed in reverse order, so the display goes before the two windows it is
    // attached to.
    QWidget content;
    QWidget decoration;
    WindowsPinDisplay display;
    int paints = 0;
    QStringList failures;
    QList<long long> asks;
    bool refuseBudget = false;
    // Runs after the default images are filled in, so a test can replace either image, or only act
    // while a frame is being painted.
    std::function<void(QSize, QSize, QImage&, QImage&)> paint;

    explicit Pin(const QRect& geometry = QRect(300, 200, 300, 200)) {
        content.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        content.setGeometry(geometry);
        decoration.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint |
                                  Qt::WindowTransparentForInput);
        // 64 pixels are added on each side, so the default 300x200 content gets a 428x328
        // decoration. The budget test relies on these sizes.
        decoration.setGeometry(geometry.adjusted(-64, -64, 64, 64));
        content.show();
        decoration.show();
    }

    // The callbacks capture this, so a Pin has to stay where it was built for as long as its
    // display is attached. The painter reports success in each case; a test that wants a bad frame
    // swaps the images instead.
    bool attach() {
        return display.attach(
            &content, &decoration,
            [this](QSize contentSize, QSize decorationSize, QImage& contentImage,
                   QImage& decorationImage) {
                // Counted before the steerable painter runs, so a paint function sees the number
                // of its own frame, starting at 1.
                ++paints;
                contentImage = filled(contentSize, 0xff2050a0);
                decorationImage = filled(decorationSize, 0x30000000);
                if (paint)
                    paint(contentSize, decorationSize, contentImage, decorationImage);
                return true;
            },
            [this](long long bytes) {
                // Each ask is recorded even when it is refused, so a test can check the exact sums
                // and also that no ask was made.
                asks << bytes;
                return !refuseBudget;
            },
            [this](const QString& text) { failures << text; }, {});
    }

    // A request only schedules work and the event loop paints and commits it. One pass is enough
    // when the chains are ready; a stalled chain needs the retry timer, so those tests wait with
    // QTRY macros.
    void frame() {
        display.request(false);
        QCoreApplication::processEvents();
    }

    // The display publishes its state and counters as dynamic properties on the content widget,
    // which keeps them readable after a failure or a reset.
    QVariant property(const char* name) const { return content.property(name); }
    PinWindow host() const { return content.property("sorvaniPinDisplayHostHandle").toULongLong(); }
};

// Gives the key under which the fake keeps its record of a widget's window, so tests can steer or
// read that record directly.
PinWindow windowOf(QWidget& widget) {
    return PinWindow(widget.winId());
}

// The swap-chain choice, for the life of a test.
struct SwapChainChoice {
    SwapChainChoice() { qputenv("SORVANI_PIN_DISPLAY", "d3d11"); }
    ~SwapChainChoice() { qunsetenv("SORVANI_PIN_DISPLAY"); }
};

} // namespace

// Covers frames from request to commit: sizes, budget, scheduling, readiness and failures. In each
// test the fake is declared before the pins, so it outlives the displays that call into it.
class PinSwapFrameTest : public QObject {
    Q_OBJECT
    SwapChainChoice choice;
private slots:
    void capacityGrowsInSteps() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        const PinWindow content = windowOf(pin.content);
        struct Step {
            QSize client;
            QSize capacity;
            bool newChain;
        };
        // Each side is rounded up to a multiple of 128: 300 gives 384, 200 gives 256 and 400 gives
        // 512. Going from 300 to 310 still fits, and the last step shows that a smaller client
        // keeps the larger chain.
        const Step steps[] = {{{300, 200}, {384, 256}, true},
                              {{310, 200}, {384, 256}, false},
                              {{400, 200}, {512, 256}, true},
                              {{300, 200}, {512, 256}, false}};
        // Holding the old chain keeps its address in use, so a newly created chain cannot compare
        // equal to it by chance. It starts out null, which makes the first chain count as new.
        std::shared_ptr<FakePinNative::SwapChain> previous;
        for (const Step& step : steps) {
            // The client size is changed in the fake's record and not on the widget, and the
            // display takes the frame size from there.
            native.windows[content].rect = QRect(QPoint(300, 200), step.client);
            pin.frame();
            const auto chain = native.chainOf(pin.host());
            QVERIFY(chain);
            QCOMPARE(chain->capacity, step.capacity);
            QCOMPARE(chain != previous, step.newChain);
            previous = chain;
        }
        QCOMPARE(pin.failures, QStringList());
        // One pixel over the widest side that is accepted. The oversized frame closes the pin, so
        // its hosts must be gone as well.
        native.windows[content].rect = QRect(0, 0, 8193, 200);
        pin.frame();
        QCOMPARE(pin.failures,
                 QStringList{QStringLiteral("Pin display dimensions exceed the bounded surface.")});
        QCOMPARE(native.liveHosts(), 0);
    }

    void budgetIsAskedAndBounded() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        // Two images of their client sizes, the fixed reserve, and both new swap chains.
        const long long images = 4LL * 300 * 200 + 4LL * 428 * 328;
        // Chains are charged at 8 bytes per pixel of their rounded capacity, not of the client
        // size: 384x256 for the content and 512x384 for the 428x328 decoration. With 801,536 bytes
        // of images and the reserve, the single ask is 6,372,256 bytes.
        const long long chains = 8LL * 384 * 256 + 8LL * 512 * 384;
        QCOMPARE(pin.asks, QList<long long>{images + 3211424 + chains});
        // Cleared so that the next check sees only asks made for the large frame.
        pin.asks.clear();
        // Both sides are within the dimension limit, but the content image alone needs 4 * 8192 *
        // 4096 = 134,217,728 bytes. The display's own bound rejects the frame before the budget
        // callback is reached, hence no ask and a budget message instead of the dimension one.
        native.windows[windowOf(pin.content)].rect = QRect(0, 0, 8192, 4096);
        pin.frame();
        QCOMPARE(pin.asks, QList<long long>());
        QCOMPARE(pin.failures,
                 QStringList{QStringLiteral("Pin display resource budget unavailable; use Qt display.")});
    }

    void requestsCoalesceIntoOneFrame() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.display.request(false);
        pin.display.request(true);
        pin.display.request(false);
        QCoreApplication::processEvents();
        QCOMPARE(pin.paints, 1);
        QCOMPARE(native.swapCommits, 1);
        // Three requests before the event loop runs give one frame: the first schedules it and the
        // other two are counted as coalesced. The frame carries version 3, the latest request, so
        // nothing asked for is left behind.
        QCOMPARE(pin.property("sorvaniPinDisplayCoalescedFrames").toULongLong(), 2ull);
        QCOMPARE(pin.property("sorvaniPinDisplayRequestedVersion").toULongLong(), 3ull);
        QCOMPARE(pin.property("sorvaniPinDisplayFrameVersion").toULongLong(), 3ull);
        QCOMPARE(pin.property("sorvaniPinDisplayBackend").toString(),
                 QStringLiteral("d3d11-composition"));
    }

    void requestInsidePaintBringsTheNextFrame() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        // Requests again only from the first paint; without the check each frame would bring
        // another and the pending flag would never settle.
        pin.paint = [&](QSize, QSize, QImage&, QImage&) {
            if (pin.paints == 1)
                pin.display.request(false);
        };
        pin.frame();
        // The nested request must survive the end of the frame that was being painted. It is still
        // pending after one pass of the event loop and is served by a later one.
        QVERIFY(pin.property("sorvaniPinDisplayPending").toBool());
        QTRY_COMPARE(pin.paints, 2);
        QTRY_VERIFY(!pin.property("sorvaniPinDisplayPending").toBool());
    }

    void hiddenPinDropsItsFrame() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.display.request(false);
        // Hidden after the request but before the event loop reaches it, so the check has to
        // happen when the frame is due. The request is dropped, not kept pending for the next
        // show.
        pin.content.hide();
        QCoreApplication::processEvents();
        QCOMPARE(pin.paints, 0);
        QCOMPARE(native.swapCommits, 0);
        QVERIFY(!pin.property("sorvaniPinDisplayPending").toBool());
    }

    void stalledChainFailsAfterOneSecond() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        const auto chain = native.chainOf(pin.host());
        // Only the content's chain stalls, and only after a good first frame, so the timeout is
        // measured from the first poll of the second frame.
        chain->ready = false;
        pin.display.request(false);
        // The polls must have begun before the fake clock moves, because the limit counts from the
        // first of them.
        QTRY_VERIFY(chain->notReadyPolls >= 2); // the 2 ms retries poll again
        native.advanceMs(1000); // exactly one second after the first poll: not yet
        const int polls = chain->notReadyPolls;
        // Waiting for two further polls proves that the display looked at the clock again at
        // exactly 1000 ms and kept retrying.
        QTRY_VERIFY(chain->notReadyPolls >= polls + 2);
        QVERIFY(pin.failures.isEmpty());
        // Brings the fake clock to 1002 ms, past the limit, so the next poll gives up.
        native.advanceMs(2);
        QTRY_COMPARE(pin.failures,
                     QStringList{QStringLiteral("Pin display readiness timed out; use Qt display.")});
    }

    void backpressureCountsEachPoll() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        const auto chain = native.chainOf(pin.host());
        chain->ready = false;
        pin.display.request(false);
        // The 2 ms retries poll again and again while the chain is not ready.
        QTRY_VERIFY(chain->notReadyPolls >= 3);
        chain->ready = true;
        // Waits for the second commit before comparing, since the poll count can still grow until
        // then. The first frame met a ready chain and added nothing to the counter.
        QTRY_COMPARE(pin.property("sorvaniPinDisplayCommittedFrames").toULongLong(), 2ull);
        QCOMPARE(pin.property("sorvaniPinDisplayBackpressure").toULongLong(),
                 quint64(chain->notReadyPolls));
    }

    // Each row breaks a different stage of the frame, and each must end with one message, the Qt
    // back end and no hosts.
    void painterContract_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("short") << 0 << "Pin painter did not produce a complete paired frame.";
        QTest::newRow("format") << 1 << "Invalid pixels for the pin alpha input region.";
        QTest::newRow("injected") << 2 << "Injected pin display frame failure.";
    }
    void painterContract() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        if (kind == 0)
            pin.paint = [](QSize size, QSize, QImage& content, QImage&) {
                // One column short, 299x200 for a 300x200 request, while the painter still returns
                // true. The display has to check the size itself.
                content = filled(size - QSize(1, 0), 0xffffffff);
            };
        if (kind == 1)
            pin.paint = [](QSize size, QSize, QImage& content, QImage&) {
                // The size is right, so the frame passes the completeness check and fails only
                // where the region needs an alpha channel.
                content = QImage(size, QImage::Format_RGB32);
            };
        if (kind == 2)
            pin.content.setProperty("sorvaniPinDisplayFailNextFrame", true);
        pin.frame();
        QCOMPARE(pin.failures, QStringList{text});
        QCOMPARE(pin.property("sorvaniPinDisplayBackend").toString(), QStringLiteral("qt"));
        QCOMPARE(native.liveHosts(), 0);
        // The property works once: the display clears it when it injects the failure, so a later
        // frame is not affected.
        if (kind == 2)
            QVERIFY(!pin.content.property("sorvaniPinDisplayFailNextFrame").toBool());
    }

    // Pins share one device and commit together, so a failed commit ends them all. The second pin
    // asked for no frame and still gets the same message.
    void failedBatchClosesEveryPin() {
        FakePinNative native;
        Pin first(QRect(100, 100, 200, 100));
        Pin second(QRect(500, 100, 200, 100));
        QVERIFY(first.attach());
        QVERIFY(second.attach());
        first.frame();
        QCOMPARE(native.swapCommits, 1);
        // Armed after the first good commit, so the failure meets two attached pins.
        native.failStep("swapCommit", 0x887a0005u);
        first.display.request(false);
        QCoreApplication::processEvents();
        const QString text = QStringLiteral("Commit pin batch: HRESULT 0x887a0005");
        QCOMPARE(first.failures, QStringList{text});
        QCOMPARE(second.failures, QStringList{text});
        QCOMPARE(second.property("sorvaniPinDisplayError").toString(), text);
        QCOMPARE(native.liveHosts(), 0);
        // The lost device also turns away pins that attach later under the same fake. This refusal
        // is reported through the error property.
        Pin third(QRect(100, 400, 200, 100));
        QVERIFY(!third.attach());
        QCOMPARE(third.property("sorvaniPinDisplayError").toString(),
                 QStringLiteral("The pin display device is unavailable."));
    }
};

namespace {
// Qt's message handler is a plain function pointer and can carry no state, so the lines it
// collects are kept here and cleared before each use.
QStringList profileLines;
// While installed it takes the place of the previous handler, so messages that do not match are
// swallowed.
void collectProfile(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtInfoMsg && message.contains(QLatin1String("sorvani-pin-display-frame")))
        profileLines << message;
}
} // namespace

// Profiling needs both Qt's test mode and the environment variable; either one alone logs nothing.
class PinSwapProfileTest : public QObject {
    Q_OBJECT
    SwapChainChoice choice;
private slots:
    void profileOnlyInTestModeWithTheVariable_data() {
        QTest::addColumn<bool>("testMode");
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<bool>("logged");
        QTest::newRow("test mode, 1") << true << QByteArray("1") << true;
        QTest::newRow("test mode, unset") << true << QByteArray() << false;
        QTest::newRow("outside test mode, 1") << false << QByteArray("1") << false;
    }
    void profileOnlyInTestModeWithTheVariable() {
        QFETCH(bool, testMode);
        QFETCH(QByteArray, variable);
        QFETCH(bool, logged);
        FakePinNative native;
        QStandardPaths::setTestModeEnabled(testMode);
        qputenv("SORVANI_PIN_DISPLAY_PROFILE", variable);
        Pin pin;
        QVERIFY(pin.attach());
        // Removed before the frame is painted, yet the first row still expects a line, so the
        // variable must have been read by the time attach returned.
        qunsetenv("SORVANI_PIN_DISPLAY_PROFILE");
        profileLines.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collectProfile);
        pin.frame();
        // Put back before any check runs, because a failed check returns from the test at once and
        // would leave the collector installed.
        qInstallMessageHandler(previous);
        // The row may have turned test mode off, and main expects it on for the rest of the run.
        QStandardPaths::setTestModeEnabled(true);
        QCOMPARE(profileLines.size(), logged ? 1 : 0);
        if (logged) {
            QVERIFY(profileLines.front().contains(QLatin1String("\"frame\":1")));
            QVERIFY(profileLines.front().contains(QLatin1String("\"commitNs\":")));
        }
    }
};

// Covers how the alpha of the content image becomes the input shape of the content window, and how
// complex that shape may get.
class PinSwapRegionTest : public QObject {
    Q_OBJECT
    SwapChainChoice choice;
private slots:
    void regionFollowsTheContentAlpha() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        const PinWindow content = windowOf(pin.content);
        pin.frame();
        // The default content is opaque throughout, so its whole 300x200 area collapses into a
        // single rectangle.
        QCOMPARE(native.windows[content].inputShape,
                 std::optional<std::vector<QRect>>(std::vector<QRect>{QRect(0, 0, 300, 200)}));
        QCOMPARE(pin.property("sorvaniPinDisplayAlphaRegionRectangles").toULongLong(), 1ull);
        const int sets = native.inputShapeSets;
        pin.frame(); // the same pixels: the region stays as it is
        QCOMPARE(native.inputShapeSets, sets);
        QCOMPARE(pin.property("sorvaniPinDisplayAlphaRegionRectangles").toULongLong(), 1ull);
        // A fully transparent image gives a shape with no rectangles, which takes no input. That
        // differs from an empty optional, which means that no shape is set at all.
        pin.paint = [](QSize size, QSize, QImage& image, QImage&) { image = filled(size, 0); };
        pin.frame();
        QCOMPARE(native.windows[content].inputShape,
                 std::optional<std::vector<QRect>>(std::vector<QRect>{}));
        // Both Qt windows are hidden behind their hosts; the decoration takes no input.
        QCOMPARE(native.windows[content].opacity, std::optional<std::uint32_t>(0u));
        // The decoration's pixels have alpha 0x30 and its shape is still empty, so it does not
        // follow the alpha as the content's does.
        QCOMPARE(native.windows[windowOf(pin.decoration)].inputShape,
                 std::optional<std::vector<QRect>>(std::vector<QRect>{}));
    }

    void regionIsBounded_data() {
        QTest::addColumn<int>("runs");
        QTest::addColumn<bool>("accepted");
        // The rectangle count is runs times 8192 rows: 4 * 8192 = 32,768 is accepted and 5 * 8192
        // = 40,960 is refused.
        QTest::newRow("32,768") << 4 << true;
        QTest::newRow("40,960") << 5 << false;
    }
    void regionIsBounded() {
        QFETCH(int, runs);
        QFETCH(bool, accepted);
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        // 8192 rows is the tallest client used, and 64 columns leave room for the last run, at x =
        // 4 * 4 + 1 = 17.
        native.windows[windowOf(pin.content)].rect = QRect(0, 0, 64, 8192);
        pin.paint = [runs](QSize size, QSize, QImage& image, QImage&) {
            image = filled(size, 0);
            // Puts single opaque pixels four columns apart and shifts odd rows by one: x = 0, 4,
            // 8, 12 on even rows and 1, 5, 9, 13 on odd ones. No pixel touches one of equal
            // position in the next row, so rectangles cannot be merged vertically.
            for (int y = 0; y < size.height(); ++y) {
                auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
                for (int run = 0; run < runs; ++run)
                    row[run * 4 + (y % 2)] = 0xff000000;
            }
        };
        pin.frame();
        if (accepted) {
            QCOMPARE(pin.failures, QStringList());
            QCOMPARE(pin.property("sorvaniPinDisplayAlphaRegionRectangles").toULongLong(),
                     32768ull);
        } else {
            QCOMPARE(pin.failures,
                     QStringList{QStringLiteral(
                         "Pin alpha input region exceeds its bounded complexity; use Qt display.")});
        }
    }
};

// Covers taking over the two Qt windows and giving them back, whether after a failure, a geometry
// change or a normal reset.
class PinSwapSurfaceTest : public QObject {
    Q_OBJECT
    SwapChainChoice choice;
private slots:
    // The skip column is the number of calls to let through before the step fails. With skip 1 the
    // content's part is already done when the decoration's fails, so there is something to undo.
    void failedStepLeavesNothingBehind_data() {
        QTest::addColumn<QByteArray>("step");
        QTest::addColumn<int>("skip");
        QTest::addColumn<uint>("code");
        QTest::addColumn<bool>("duringAttach");
        QTest::addColumn<QString>("text");
        QTest::newRow("device") << QByteArray("createSwapDevice") << 0 << 0x887a0004u << true
                                << "Create pin D3D11 device: HRESULT 0x887a0004";
        QTest::newRow("owner") << QByteArray("readStyle") << 1 << 3u << true
                               << "Own pin Qt HWND on the GUI thread: Win32 3";
        // The real message goes on with a window handle that varies, so attach errors are compared
        // by their beginning only.
        QTest::newRow("host") << QByteArray("createHost") << 1 << 11u << true
                              << "Create pin display host: Win32 11; decoration owner=0x";
        QTest::newRow("mark") << QByteArray("setWindowProperty") << 0 << 3u << true
                              << "Mark owned pin display host: Win32 3";
        QTest::newRow("swap chain") << QByteArray("createSwapChain") << 1 << 0x8007000eu << false
                                    << "Create bounded pin swap chain: HRESULT 0x8007000e";
        QTest::newRow("readiness") << QByteArray("ready") << 0 << 32u << false
                                   << "Poll pin frame readiness: Win32 32";
        QTest::newRow("present") << QByteArray("present") << 1 << 0x80004005u << false
                                 << "Present pin frame without waiting: HRESULT 0x80004005";
    }
    void failedStepLeavesNothingBehind() {
        QFETCH(QByteArray, step);
        QFETCH(int, skip);
        QFETCH(uint, code);
        QFETCH(bool, duringAttach);
        QFETCH(QString, text);
        FakePinNative native;
        Pin pin;
        const PinWindow content = native.nativeWindow(&pin.content);
        // A shape of its own before attach lets the test tell a true restore from merely clearing
        // the shape.
        native.windows[content].inputShape = std::vector<QRect>{QRect(0, 0, 20, 20)};
        native.failStep(step, code, skip);
        // The failure is armed before attach in every row, so rows that fail in a frame also show
        // that attach does not use up the failing call.
        QCOMPARE(pin.attach(), !duringAttach);
        // A failed attach returns false and sets the error property without calling the failure
        // callback. A failure in a frame does call it.
        if (duringAttach) {
            QVERIFY(pin.property("sorvaniPinDisplayError").toString().startsWith(text));
            QCOMPARE(pin.failures, QStringList());
        } else {
            pin.frame();
            QCOMPARE(pin.failures, QStringList{text});
        }
        QCOMPARE(pin.property("sorvaniPinDisplayBackend").toString(), QStringLiteral("qt"));
        QCOMPARE(native.liveHosts(), 0);
        // The opacity must be removed, not set to opaque, since the window had none before attach.
        QCOMPARE(native.windows[content].opacity, std::optional<std::uint32_t>());
        QCOMPARE(native.windows[content].inputShape,
                 std::optional<std::vector<QRect>>(std::vector<QRect>{QRect(0, 0, 20, 20)}));
        QVERIFY(!pin.display.active());
    }

    void geometryCallsOnlyWhatChanged() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        const PinWindow host = pin.host();
        QCOMPARE(native.windows[host].rect, QRect(300, 200, 300, 200));
        QVERIFY(native.windows[host].visible);
        int placements = native.hostPlacements;
        QVERIFY(pin.display.syncGeometry());
        // Nothing moved, so the sync must succeed without a single placement call.
        QCOMPARE(native.hostPlacements, placements);
        pin.content.move(320, 220);
        QVERIFY(pin.display.syncGeometry());
        // Only the content moved, so only its host is placed again; the decoration's host costs no
        // call.
        QCOMPARE(native.hostPlacements, placements + 1);
        QCOMPARE(native.windows[host].rect, QRect(320, 220, 300, 200));
        pin.content.resize(200, 100);
        QVERIFY(pin.display.syncGeometry());
        QCOMPARE(native.windows[host].rect, QRect(320, 220, 200, 100));
        pin.content.showMinimized();
        QVERIFY(pin.display.syncGeometry());
        // Minimizing hides the host but is not an error: the sync still returns true.
        QVERIFY(!native.windows[host].visible);
    }

    void secondSurfaceOnOneOwnerIsRefused() {
        FakePinNative native;
        Pin pin;
        QVERIFY(pin.attach());
        QWidget otherDecoration;
        otherDecoration.show();
        WindowsPinDisplay second;
        // The callbacks can be empty because the attach is refused before a frame is ever
        // scheduled. The error lands on the content widget that both displays share, while the
        // first display stays active.
        QVERIFY(!second.attach(&pin.content, &otherDecoration, {}, {}, {}, {}));
        QCOMPARE(pin.property("sorvaniPinDisplayError").toString(),
                 QStringLiteral("Keep one display adapter per pin Qt owner: Win32 0"));
        QVERIFY(pin.display.active());
    }

    void detachRestoresTheWindows() {
        FakePinNative native;
        Pin pin;
        const PinWindow content = native.nativeWindow(&pin.content);
        native.windows[content].inputShape = std::vector<QRect>{QRect(0, 0, 10, 10)};
        QVERIFY(pin.attach());
        pin.frame();
        pin.display.reset();
        QCOMPARE(native.liveHosts(), 0);
        QCOMPARE(native.windows[content].opacity, std::optional<std::uint32_t>());
        QCOMPARE(native.windows[content].inputShape,
                 std::optional<std::vector<QRect>>(std::vector<QRect>{QRect(0, 0, 10, 10)}));
        QVERIFY(pin.property("sorvaniPinDisplayStyleRestored").toBool());
        QCOMPARE(pin.property("sorvaniPinDisplayHostHandle").toULongLong(), 0ull);
        QVERIFY(!pin.display.active());
        pin.frame();
        // The count stays at the one paint made before the reset, so a request on a detached
        // display does nothing.
        QCOMPARE(pin.paints, 1);
    }
};

// Covers captureFrameReady, which does not block: it returns false while a background wait runs,
// and the caller asks again.
class PinSwapCaptureTest : public QObject {
    Q_OBJECT
    SwapChainChoice choice;
private slots:
    void twoPinsShareOneWaitCountedOnce() {
        FakePinNative native;
        // Keeps the presentation from completing, so the wait stays open while the test looks at
        // threads and bytes.
        native.holdCompletions(true);
        Pin first(QRect(100, 100, 200, 100));
        Pin second(QRect(500, 100, 200, 100));
        QVERIFY(first.attach());
        QVERIFY(second.attach());
        first.display.request(false);
        second.display.request(false);
        QCoreApplication::processEvents();
        QCOMPARE(native.swapCommits, 1); // one batch for both
        const long long firstBytes = first.display.workingBytes();
        const long long secondBytes = second.display.workingBytes();
        QVERIFY(!first.display.captureFrameReady());
        QVERIFY(!second.display.captureFrameReady());
        QCOMPARE(native.threadsStarted(), 1);
        // The wait's 655,360 bytes are charged to the pin that started it. The second pin joins
        // the same wait and its own figure does not change, so the memory is not counted twice.
        QCOMPARE(first.display.workingBytes(), firstBytes + 655360);
        QCOMPARE(second.display.workingBytes(), secondBytes);
        native.releaseCompletions();
        QTRY_VERIFY(first.display.captureFrameReady());
        // Checked without a retry: the shared wait is over for both pins, and no second thread may
        // have been started for this one.
        QVERIFY(second.display.captureFrameReady());
        QCOMPARE(native.threadsStarted(), 1);
        QCOMPARE(first.display.workingBytes(), firstBytes);
        QCOMPARE(first.property("sorvaniPinDisplayCaptureSerial").toULongLong(), 1ull);
    }

    void waitFailures_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("timeout") << 0 << "Pin capture presentation wait timed out; use Qt display.";
        QTest::newRow("budget") << 1 << "Pin capture wait resource budget unavailable; use Qt display.";
        QTest::newRow("starter") << 2 << "Start bounded pin capture wait: Win32 11";
    }
    void waitFailures() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        FakePinNative native;
        native.holdCompletions(true);
        Pin pin;
        QVERIFY(pin.attach());
        pin.frame();
        // Set after the frame, whose own budget ask has to be granted, so that only the ask for
        // the wait is refused.
        if (kind == 1)
            pin.refuseBudget = true;
        if (kind == 2)
            native.failStep("startThread", 11);
        if (kind == 0) {
            QVERIFY(!pin.display.captureFrameReady());
            // The first call starts the wait and the fake clock then passes its 500 ms limit, so
            // the call below reports the timeout. In the other two rows that call is the first and
            // fails while starting the wait.
            native.advanceMs(501);
        }
        QVERIFY(!pin.display.captureFrameReady());
        QCOMPARE(pin.failures, QStringList{text});
        // Lets go of the held completions before the pin and the fake are destroyed.
        native.releaseCompletions();
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    int status = 0;
    {
        // The test objects share one scope, so each one's back-end choice lasts until the last
        // suite has run. They are all gone before the application object is.
        PinSwapFrameTest frames;
        // The results are combined with a bitwise or, so a failing suite does not stop the later
        // ones and still makes the exit status nonzero.
        status |= QTest::qExec(&frames, argc, argv);
        PinSwapProfileTest profile;
        status |= QTest::qExec(&profile, argc, argv);
        PinSwapRegionTest regions;
        status |= QTest::qExec(&regions, argc, argv);
        PinSwapSurfaceTest surfaces;
        status |= QTest::qExec(&surfaces, argc, argv);
        PinSwapCaptureTest capture;
        status |= QTest::qExec(&capture, argc, argv);
    }
    return status;
}

#include "tst_pin_swap_chain.moc"
