/*
 * Checks how AcrylicBackdrop finds and binds its bridge library and how it handles one bridge
 * through attach, update, suspend, reset and destruction. Tests that need a bridge copy a fake
 * library into a folder of their own, give the backdrop that path and attach it to made-up window
 * numbers. They then read the fake's counters, or force its results, through
 * BridgeFolder::state(), which reaches the same loaded instance as the backdrop. The last tests
 * call back into the backdrop, or delete it, from inside the fake's destroy step.
 */
#include "platform/acrylic_backdrop.h"

#include "fakes/fake_acrylic_bridge.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using sorvani::platform::AcrylicBackdrop;
using sorvani::testing::FakeAcrylicBridgeState;
using sorvani::testing::FakeAcrylicStateFn;

namespace {

// Both constants have the top bit set, so as signed 32-bit results they are negative.
constexpr std::int32_t failure = std::int32_t(0x80004005u);
constexpr std::int32_t invalidArgument = std::int32_t(0x80070057u);

// A private folder that holds the bridge under its installed name, a fresh copy per test so
// every test sees a library instance of its own.
struct BridgeFolder {
    QTemporaryDir dir;
    // Built from dir, so dir has to stay declared above it.
    QString path = dir.filePath(QStringLiteral("libSorvaniAcrylic.so"));

    // QFile::copy does not overwrite: a second place() in the same folder returns false.
    bool place(const char* fake) const { return QFile::copy(QString::fromUtf8(fake), path); }

    // The state of the copy that the backdrop loaded (the same file maps to the same instance).
    FakeAcrylicBridgeState* state() const {
        // Destroying a QLibrary does not unload the file, so the returned pointer outlives this
        // local object and can be read after the backdrop is gone.
        QLibrary library(path);
        const auto fn = reinterpret_cast<FakeAcrylicStateFn>(library.resolve("FakeAcrylicState"));
        return fn ? fn() : nullptr;
    }
};

} // namespace

class TestAcrylicBackdrop : public QObject {
    Q_OBJECT

private slots:
    void missingLibraryFailsUntilItIsPlaced() {
        BridgeFolder folder;
        AcrylicBackdrop backdrop(folder.path);
        QVERIFY(!backdrop.attach(7));
        QVERIFY(backdrop.error().contains(folder.path));

        // The same backdrop object has to try the load again; a remembered failure would make the
        // next attach fail too.
        QVERIFY(folder.place(SORVANI_FAKE_ACRYLIC_V3));
        QVERIFY(backdrop.attach(7));
        QCOMPARE(backdrop.error(), QString());
        QCOMPARE(folder.state()->creates, 1);
    }

    void defaultLibraryIsBesideTheProgram() {
        AcrylicBackdrop backdrop;
        // No bridge is installed beside the test program, so the attach fails and its error
        // reveals the path that was tried.
        QVERIFY(!backdrop.attach(7));
        QVERIFY(backdrop.error().contains(
            QDir(QCoreApplication::applicationDirPath()).filePath("libSorvaniAcrylic.so")));
    }

    void bareLibraryNameIsNotLookedUpElsewhere() {
        // The dynamic loader would find this name by itself, so only a refusal made before loading
        // gives the error below.
        AcrylicBackdrop backdrop(QStringLiteral("libc.so.6")); // on the system's library path
        QVERIFY(!backdrop.attach(7));
        QCOMPARE(backdrop.error(),
                 QStringLiteral("Cannot load library libc.so.6: the program's folder is unknown."));
    }

    void onlyInterfaceVersionThreeIsBound_data() {
        QTest::addColumn<QByteArray>("fake");
        QTest::newRow("version 2") << QByteArray(SORVANI_FAKE_ACRYLIC_V2);
        QTest::newRow("entry point missing") << QByteArray(SORVANI_FAKE_ACRYLIC_NO_UPDATE);
    }
    void onlyInterfaceVersionThreeIsBound() {
        QFETCH(QByteArray, fake);
        BridgeFolder folder;
        QVERIFY(folder.place(fake.constData()));
        AcrylicBackdrop backdrop(folder.path);
        // The second round shows that the refusal lasts and that its error text stays the same
        // once the file has been loaded.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVERIFY(!backdrop.attach(7));
            QCOMPARE(backdrop.error(), QStringLiteral("Unsupported Acrylic bridge ABI"));
        }
        // The library was rejected before its create function was called.
        QCOMPARE(folder.state()->creates, 0);
        QVERIFY(!backdrop.update(QImage(4, 4, QImage::Format_ARGB32)));
    }

    void failedCreateLeavesNoBridge() {
        BridgeFolder folder;
        QVERIFY(folder.place(SORVANI_FAKE_ACRYLIC_CREATE_FAILS));
        AcrylicBackdrop backdrop(folder.path);
        QVERIFY(!backdrop.attach(7));
        QCOMPARE(backdrop.error(), QStringLiteral("DesktopAcrylicController: 0x80004001"));
        QVERIFY(!backdrop.update(QImage(4, 4, QImage::Format_ARGB32)));
        backdrop.suspend();
        // With no bridge after the failed create, suspend must not reach the library.
        QCOMPARE(folder.state()->disableCalls, 0);
    }

    void sameWindowReenablesAndAnotherReplaces() {
        BridgeFolder folder;
        QVERIFY(folder.place(SORVANI_FAKE_ACRYLIC_V3));
        AcrylicBackdrop backdrop(folder.path);
        QVERIFY(backdrop.attach(11));
        QVERIFY(backdrop.attach(11));
        FakeAcrylicBridgeState* state = folder.state();
        QCOMPARE(state->creates, 1);
        // Two attaches to window 11 give one create and one enable call: the first builds the
        // bridge, the second just switches it on again.
        QCOMPARE(state->enableCalls, 1);

        QVERIFY(backdrop.attach(12));
        QCOMPARE(state->destroys, 1);
        QCOMPARE(state->creates, 2);
        QCOMPARE(state->lastWindow, quint64(12));
        // One bridge is left after two creates and one destroy, so the bridge of window 11 did not
        // outlive the change to 12.
        QCOMPARE(state->live, 1);
    }

    void failedReenableKeepsTheBridge() {
        BridgeFolder folder;
        QVERIFY(folder.place(SORVANI_FAKE_ACRYLIC_V3));
        AcrylicBackdrop backdrop(folder.path);
        QVERIFY(backdrop.attach(11));
        FakeAcrylicBridgeState* state = folder.state();
        // Makes the enable call fail on a bridge that already exists. The attach reports it, but
        // the bridge stays alive and still takes images.
        state->setEnabledResult = failure;
        QVERIFY(!backdrop.attach(11));
        QCOMPARE(backdrop.error(), QStringLiteral("DesktopAcrylicController: 0x80004005"));
        QCOMPARE(state->live, 1);
        QVERIFY(backdrop.update(QImage(2, 2, QImage::Format_ARGB32)));

        // The same forced result also fails the disable call, whose error carries its own prefix.
        backdrop.suspend();
        QCOMPARE(backdrop.error(), QStringLiteral("DesktopAcrylicController disable: 0x80004005"));
        state->setEnabledResult = 0;
        QVERIFY(backdrop.attach(11));
        QCOMPARE(backdrop.error(), QString());
    }

    void updateNeedsABridgeAndAnImage() {
        BridgeFolder folder;
        AcrylicBackdrop backdrop(folder.path);
        QVERIFY(!backdrop.attach(7)); // leaves the library's error behind
        const QString before = backdrop.error();
        QVERIFY(!backdrop.update(QImage(4, 4, QImage::Format_ARGB32)));
        // An update without a bridge returns false and keeps the earlier error, so the reason for
        // the failed attach is not lost.
        QCOMPARE(backdrop.error(), before);

        QVERIFY(folder.place(SORVANI_FAKE_ACRYLIC_V3));
        QVERIFY(backdrop.attach(7));
        folder.state()->updateResult = invalidArgument;
        QVERIFY(!backdrop.update(QImage(4, 4, QImage::Format_ARGB32)));
        QCOMPARE(backdrop.error(), QStringLiteral("Acrylic content surface: 0x80070057"));
        // The fake would accept an update again, so the refusal of the null image below comes from
        // the backdrop itself. The older error text stays.
        folder.state()->updateResult = 0;
        QVERIFY(!backdrop.update(QImage()));
        QCOMPARE(backdrop.error(), QStringLiteral("Acrylic content surface: 0x80070057"));
        QCOMPARE(folder.state()->updates, 0);
    }

    void updateSendsPremultipliedPixels() {
        BridgeFolder folder;
        QVERIFY(folder.place(SORVANI_FAKE_ACRYLIC_V3));
        AcrylicBackdrop backdrop(folder.path);
        QVERIFY(backdrop.attach(7));
        QImage content(5, 3, QImage::Format_ARGB32);
        content.fill(qRgba(200, 100, 50, 128));
        QVERIFY(backdrop.update(content));
        const FakeAcrylicBridgeState* state = folder.state();
        QCOMPARE(state->lastWidth, 5u);
        QCOMPARE(state->lastHeight, 3u);
        // Five pixels of four bytes make 20; a larger stride is allowed because rows may be
        // padded.
        QVERIFY(state->lastStride >= 20);
        // Colour is scaled by alpha 128/255, so (200, 100, 50) arrives as (100, 50, 25) with alpha
        // still 128.
        QCOMPARE(state->lastFirstPixel, quint32(qPremultiply(qRgba(200, 100, 50, 128))));
    }

    void suspendKeepsTheBridge() {
        BridgeFolder folder;
        QVERIFY(folder.place(SORVANI_FAKE_ACRYLIC_V3));
        AcrylicBackdrop backdrop(folder.path);
        backdrop.suspend(); // nothing attached: nothing to do
        QVERIFY(backdrop.attach(7));
        backdrop.suspend();
        FakeAcrylicBridgeState* state = folder.state();
        // The count is 1 after two suspends, so the one before the attach made no call.
        QCOMPARE(state->disableCalls, 1);
        QVERIFY(!state->enabled);
        QVERIFY(backdrop.attach(7));
        QVERIFY(state->enabled);
        QCOMPARE(state->creates, 1);
    }

    void resetKeepsTheBinding() {
        BridgeFolder folder;
        QVERIFY(folder.place(SORVANI_FAKE_ACRYLIC_V3));
        AcrylicBackdrop backdrop(folder.path);
        QVERIFY(backdrop.attach(7));
        FakeAcrylicBridgeState* state = folder.state();
        // Without the file a new load would fail: the binding must not need one.
        QVERIFY(QFile::remove(folder.path));
        // Destroys the bridge but keeps the resolved functions, which is why the next attach can
        // create a second one with the file gone.
        backdrop.reset();
        QCOMPARE(state->live, 0);
        QVERIFY(backdrop.attach(7));
        QCOMPARE(state->creates, 2);
    }

    void destructorDestroysTheBridge() {
        BridgeFolder folder;
        QVERIFY(folder.place(SORVANI_FAKE_ACRYLIC_V3));
        FakeAcrylicBridgeState* state = nullptr;
        {
            AcrylicBackdrop backdrop(folder.path);
            QVERIFY(backdrop.attach(7));
            state = folder.state();
        }
        // Read after the backdrop's scope has closed; the fake library is still loaded, so its
        // state can be inspected.
        QCOMPARE(state->destroys, 1);
        QCOMPARE(state->live, 0);
    }

    // Messages dispatched while the bridge shuts down may reach the backdrop again.
    void callsDuringShutdownAreRefused() {
        BridgeFolder folder;
        QVERIFY(folder.place(SORVANI_FAKE_ACRYLIC_V3));
        AcrylicBackdrop backdrop(folder.path);
        QVERIFY(backdrop.attach(7));
        FakeAcrylicBridgeState* state = folder.state();
        // Both flags start true, so they turn false only if the callback ran and the backdrop
        // refused the calls.
        struct Probe {
            AcrylicBackdrop* backdrop;
            bool attached = true;
            bool updated = true;
        } probe{&backdrop};
        state->onDestroyContext = &probe;
        state->onDestroy = [](void* context) {
            auto* p = static_cast<Probe*>(context);
            p->attached = p->backdrop->attach(8);
            p->updated = p->backdrop->update(QImage(2, 2, QImage::Format_ARGB32));
            p->backdrop->reset();
        };
        // Replacing window 7 by 9 destroys the first bridge, and the callback runs inside that
        // step, before the new one is created.
        QVERIFY(backdrop.attach(9));
        // The backdrop's destructor destroys the bridge for 9 after probe has gone out of scope,
        // so the callback must be cleared first.
        state->onDestroy = nullptr;
        QVERIFY(!probe.attached);
        QVERIFY(!probe.updated);
        // The two creates are for 7 and 9; the nested attach to 8 made none.
        QCOMPARE(state->creates, 2);
        QCOMPARE(state->lastWindow, quint64(9));
        QCOMPARE(state->live, 1);
    }

    void ownerDestroyedDuringShutdown_data() {
        QTest::addColumn<bool>("byReset");
        QTest::newRow("reset") << true;
        QTest::newRow("attach to another window") << false;
    }
    void ownerDestroyedDuringShutdown() {
        QFETCH(bool, byReset);
        BridgeFolder folder;
        QVERIFY(folder.place(SORVANI_FAKE_ACRYLIC_V3));
        auto backdrop = std::make_unique<AcrylicBackdrop>(folder.path);
        QVERIFY(backdrop->attach(7));
        FakeAcrylicBridgeState* state = folder.state();
        state->onDestroyContext = &backdrop;
        state->onDestroy = [](void* context) {
            // unique_ptr::reset clears the pointer before it deletes the object, so the test can
            // later see that the owner is empty.
            static_cast<std::unique_ptr<AcrylicBackdrop>*>(context)->reset();
        };
        // The callback empties the unique_ptr while the call is still running, so the call goes
        // through a plain pointer that must not be used afterwards.
        AcrylicBackdrop* const raw = backdrop.get();
        if (byReset)
            raw->reset();
        else
            QVERIFY(!raw->attach(8));
        state->onDestroy = nullptr;
        QVERIFY(!backdrop);
        // Still one create: the attach to 8 returned false without building a bridge for an owner
        // that no longer exists.
        QCOMPARE(state->creates, 1);
        QCOMPARE(state->live, 0);
    }
};

// Runs on a QCoreApplication: the window numbers are plain values and no display is needed.
QTEST_GUILESS_MAIN(TestAcrylicBackdrop)
#include "tst_acrylic_backdrop.moc"
