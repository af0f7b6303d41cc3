/*
 * Drives GlobalHotkeys against a live X server, with key presses sent by xdotool and a second
 * client process that grabs chords. Tests that register shortcuts build a Hotkeys rig, whose
 * callback appends action numbers to a vector: 1 for the first chord given to registerShortcuts, 2
 * for the second. KeyHolder exchanges single lines with its helper, so a test goes on only after
 * the helper has confirmed a grab or its release. The tests share one server, so locks, held keys
 * and the keyboard mapping have to be put back for whatever runs next.
 */
#include "platform/windows_platform_hotkeys.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_keys.h"

#include <QProcess>
#include <QtTest>

#include <cstdlib>

using namespace sorvani::platform;

namespace {

const int F1 = Qt::Key_F1;
const int F2 = Qt::Key_F2;
const int AltQ = int(Qt::AltModifier) | int(Qt::Key_Q);
// Keysyms go to the helper as hexadecimal text without a prefix: ffbe is XK_F1 and 71 is the
// lower-case q.
constexpr const char* keysymF1 = "ffbe";
constexpr const char* keysymQ = "71";
constexpr const char* altMask = "8"; // Mod1 on the harness's server

// Blocks until xdotool exits, and a failed start also counts as false. Meanwhile the event loop
// does not run, so activations are awaited with QTRY_COMPARE afterwards.
bool run(const QStringList& arguments) {
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

// Another X client that holds one chord until told to let it go.
class KeyHolder {
public:
    ~KeyHolder() {
        // End of file on its input lets the helper leave by itself; it is killed only if it is
        // still there after three seconds.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000))
            process_.kill();
        // kill() does not wait, so this gives the killed helper time to go; after a normal exit it
        // returns at once.
        process_.waitForFinished(1000);
    }
    QByteArray start(const char* keysym, const char* modifiers, const char* variants = "all") {
        process_.start(QStringLiteral(SORVANI_KEY_HOLDER),
                       {QString::fromLatin1(keysym), QString::fromLatin1(modifiers),
                        QString::fromLatin1(variants)});
        return answer();
    }
    QByteArray release() {
        process_.write("release\n");
        return answer();
    }

private:
    QByteArray answer() {
        // Output may arrive without its newline yet, hence the loop. The five seconds apply to
        // each wait, not to the whole answer.
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(5000))
                return QByteArrayLiteral("no answer");
        }
        return process_.readLine().trimmed();
    }
    QProcess process_;
};

struct Hotkeys {
    GlobalHotkeys hotkeys{nullptr};
    std::vector<int> activations;
    Hotkeys() {
        // The callback holds the rig's address, so a rig must stay where it was built and not be
        // copied or moved.
        hotkeys.onActivated = [this](int action) { activations.push_back(action); };
    }
};

} // namespace

// The system registrar against a real X server: real key presses, a chord held by another
// client, the key state and the server's clock.
class X11HotkeysTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs none of the other tests when this one fails.
    void initTestCase() { QVERIFY(x11::available()); }

    void serverTimesFollowTheMonotonicClock() {
        QString error;
        const auto stamp = x11::serverTime(&error);
        QVERIFY2(stamp, qPrintable(error));
        // X timestamps are 32-bit milliseconds and wrap after about 49.7 days. Subtracting
        // unsigned and then reading the result as signed survives the wrap: stamp 5 against clock
        // 4294967290 gives 11.
        const auto difference = std::int32_t(*stamp - std::uint32_t(x11::monotonicMilliseconds()));
        QVERIFY2(std::abs(difference) < 1000, qPrintable(QString::number(difference)));
    }

    void pressedChordActivatesOnce() {
        Hotkeys rig;
        QString error;
        QVERIFY2(rig.hotkeys.registerShortcuts(F1, AltQ, &error), qPrintable(error));
        QVERIFY(run({QStringLiteral("key"), QStringLiteral("F1")}));
        QTRY_COMPARE(rig.activations, (std::vector<int>{1}));
        // QTRY_COMPARE stops at the first match, so a second, late activation would show only
        // after this extra wait.
        QTest::qWait(200);
        QCOMPARE(rig.activations, (std::vector<int>{1}));

        QVERIFY(run({QStringLiteral("key"), QStringLiteral("alt+q")}));
        QTRY_COMPARE(rig.activations, (std::vector<int>{1, 2}));
    }

    void chordWorksWhateverTheLockState() {
        Hotkeys rig;
        QVERIFY(rig.hotkeys.registerShortcuts(F1, 0));
        // A key grab matches the exact modifier state, lock bits included, so a grab of plain F1
        // alone would miss both presses. The second tap of each lock key turns the lock off again.
        QVERIFY(run({QStringLiteral("key"), QStringLiteral("Caps_Lock"), QStringLiteral("F1"),
                     QStringLiteral("Caps_Lock")}));
        QVERIFY(run({QStringLiteral("key"), QStringLiteral("Num_Lock"), QStringLiteral("F1"),
                     QStringLiteral("Num_Lock")}));
        QTRY_COMPARE(rig.activations, (std::vector<int>{1, 1}));
    }

    void heldKeyDoesNotRepeat() {
        Hotkeys rig;
        QVERIFY(rig.hotkeys.registerShortcuts(F1, 0));
        // One xdotool call holds the key for 0.8 seconds, giving auto-repeat time to start; any
        // repeats are already queued when the comparison begins.
        QVERIFY(run({QStringLiteral("keydown"), QStringLiteral("F1"), QStringLiteral("sleep"),
                     QStringLiteral("0.8"), QStringLiteral("keyup"), QStringLiteral("F1")}));
        QTRY_COMPARE(rig.activations, (std::vector<int>{1}));
        QTest::qWait(100);
        QCOMPARE(rig.activations, (std::vector<int>{1}));
    }

    void chordHeldByAnotherClientFailsUntilReleased() {
        KeyHolder holder;
        QCOMPARE(holder.start(keysymQ, altMask), QByteArray("ready"));
        Hotkeys rig;
        QString error;
        QVERIFY(!rig.hotkeys.registerShortcuts(F1, AltQ, &error));
        // The text starts with the label of the failed action. BadAccess is the server's answer
        // when another client has already grabbed the same key and modifiers.
        QCOMPARE(error, QStringLiteral("置顶图片：Register global shortcut: BadAccess (10)"));
        // A refusal of one chord makes the whole call return false, yet the other chord stays
        // registered.
        QVERIFY(rig.hotkeys.isActionRegistered(1));
        QVERIFY(rig.hotkeys.actionRegistrationFailed(2));

        QCOMPARE(holder.release(), QByteArray("released"));
        // Has to follow the "released" answer, or the server would refuse the chord again.
        rig.hotkeys.retryUnavailable();
        QVERIFY(rig.hotkeys.isActionRegistered(2));
        QVERIFY(rig.hotkeys.lastError().isEmpty());
        QVERIFY(run({QStringLiteral("key"), QStringLiteral("alt+q")}));
        QTRY_COMPARE(rig.activations, (std::vector<int>{2}));
    }

    void partlyTakenChordLeavesNoGrabBehind() {
        // The other client holds only the NumLock variant: our plain variant succeeds first and
        // must be given back when the NumLock one is refused.
        KeyHolder numLockHolder;
        QCOMPARE(numLockHolder.start(keysymF1, "0", "numlock"), QByteArray("ready"));
        {
            Hotkeys rig;
            QString error;
            QVERIFY(!rig.hotkeys.registerShortcuts(F1, 0, &error));
            QCOMPARE(error, QStringLiteral("截图：Register global shortcut: BadAccess (10)"));
        }
        QCOMPARE(numLockHolder.release(), QByteArray("released"));
        KeyHolder everything;
        // Asks for all variants, so a single one still grabbed by the rig's client would keep the
        // helper from answering "ready".
        QCOMPARE(everything.start(keysymF1, "0"), QByteArray("ready"));
    }

    void ownChordIsRefusedASecondTime() {
        Hotkeys first;
        Hotkeys second;
        QVERIFY(first.hotkeys.registerShortcuts(F1, 0));
        QString error;
        // Both rigs live in one process; the second must still be told of the conflict while the
        // first holds F1.
        QVERIFY(!second.hotkeys.registerShortcuts(F1, 0, &error));
        QCOMPARE(error, QStringLiteral("截图：Register global shortcut: BadAccess (10)"));
    }

    void downKeyIsRegisteredAfterItsRelease() {
        QVERIFY(run({QStringLiteral("keydown"), QStringLiteral("F2")}));
        Hotkeys rig;
        // A key that is down only postpones its action: the call succeeds while action 2 is still
        // unregistered, and the release completes it.
        QVERIFY(rig.hotkeys.registerShortcuts(F1, F2));
        QVERIFY(!rig.hotkeys.isActionRegistered(2));
        QVERIFY(run({QStringLiteral("keyup"), QStringLiteral("F2")}));
        QTRY_VERIFY(rig.hotkeys.isActionRegistered(2));
        QVERIFY(run({QStringLiteral("key"), QStringLiteral("F2")}));
        QTRY_COMPARE(rig.activations, (std::vector<int>{2}));
    }

    void punctuationFollowsTheServerKeyboard() {
        QCOMPARE(nativeChord(Qt::Key_Plus), (NativeChord{0xBB, ChordShift}));
        QCOMPARE(nativeChord(AltQ), (NativeChord{0x51, ChordAlt}));
        // 0x70 is the lower-case p but also the Windows key code of F1; together with Control it
        // has to be read as the letter.
        QCOMPARE(nativeChord(int(Qt::ControlModifier) | 0x70), (NativeChord{'P', ChordControl}));

        // Move "~" to the third level of its key: only AltGr would type it now.
        const x11::PrivateConnection own = x11::openPrivateConnection();
        QVERIFY(own);
        const std::optional<x11::Keymap> keymap = x11::Keymap::load(own.get());
        QVERIFY(keymap);
        const std::optional<x11::KeyPlace> tilde = keymap->findTypable('~');
        QVERIFY(tilde && tilde->shifted);
        std::vector<xcb_keysym_t> original, moved;
        for (int column = 0; column < 5; ++column)
            original.push_back(keymap->keysym(tilde->keycode, column));
        // Columns 0 and 2 keep the unshifted symbol, the shifted columns 1 and 3 are emptied, and
        // column 4 is the third level.
        moved = {original[0], 0, original[0], 0, '~'};
        const auto setRow = [&](const std::vector<xcb_keysym_t>& row) {
            // xcb only queues this request; the round trip makes sure the server has handled it
            // before the next check reads the keyboard.
            xcb_change_keyboard_mapping(own.get(), 1, tilde->keycode, std::uint8_t(row.size()),
                                        row.data());
            x11::roundTrip(own.get());
        };
        // (A bare 0x7E would be read as F15's key code, so the chord carries Control.)
        const int controlTilde = int(Qt::ControlModifier) | int(Qt::Key_AsciiTilde);
        QCOMPARE(normalizedShortcut(controlTilde), controlTilde);
        setRow(moved);
        QString error;
        QCOMPARE(normalizedShortcut(controlTilde, &error), 0);
        QCOMPARE(error, QStringLiteral("Choose a supported key, rather than a modifier alone."));
        setRow(original);
        QCOMPARE(normalizedShortcut(controlTilde, &error), controlTilde);
    }
};

QTEST_MAIN(X11HotkeysTest)
#include "tst_x11_hotkeys.moc"
