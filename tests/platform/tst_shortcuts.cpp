/*
 * Tests two conversions of a Qt key combination packed into an int. normalizedShortcut accepts it
 * or refuses it with a message, and nativeChord splits it into a virtual key and a modifier set.
 * Both are table-driven: a _data slot fills rows, and Qt Test runs the slot of the matching name
 * once per row. Those slots share their names with the functions under test, so the calls are
 * written with the full namespace; a bare name would find the slot instead.
 */
#include "platform/windows_platform_hotkeys.h"

#include <QtTest>

using namespace sorvani::platform;

// addColumn and QFETCH carry values through Qt's meta-type system, so the chord type has to be
// known there.
Q_DECLARE_METATYPE(NativeChord)

namespace {

const QString modifierOnly =
    QStringLiteral("Choose a supported key, rather than a modifier alone.");
const QString onlyFourModifiers =
    QStringLiteral("Only Control, Alt, Shift and Windows modifiers are supported.");
const QString enterAlone = QStringLiteral("Enter alone cannot be a global shortcut.");
const QString escOrTab = QStringLiteral("Esc cancels recording and Tab leaves the shortcut field.");

} // namespace

// Off X11 the gate reads punctuation on a US layout, so these results hold on every machine.
class ShortcutsTest : public QObject {
    Q_OBJECT
private slots:
    // A row with an empty message expects success; a row with a message expects the result 0 and
    // exactly that text.
    void normalizedShortcut_data() {
        QTest::addColumn<int>("shortcut");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("message");
        const int ctrl = Qt::ControlModifier;
        QTest::newRow("zero") << 0 << 0 << modifierOnly;
        QTest::newRow("F1") << int(Qt::Key_F1) << int(Qt::Key_F1) << QString();
        // Without a modifier, 0x70 to 0x87 are taken as the virtual keys F1 to F24: 0x70 + 23 =
        // 0x87.
        QTest::newRow("bare F1 code") << 0x70 << int(Qt::Key_F1) << QString();
        QTest::newRow("bare F24 code") << 0x87 << int(Qt::Key_F24) << QString();
        // With Ctrl the same 0x70 is the character code of "p", so it must not turn into F1. The
        // nativeChord table maps this value to 'P'.
        QTest::newRow("Ctrl 0x70 stays") << (ctrl | 0x70) << (ctrl | 0x70) << QString();
        // 0x08000051 is Qt::AltModifier (0x08000000) combined with Qt::Key_Q (0x51).
        QTest::newRow("Alt+Q") << 0x08000051 << 0x08000051 << QString();
        QTest::newRow("Enter alone") << int(Qt::Key_Enter) << 0 << enterAlone;
        QTest::newRow("Return alone") << int(Qt::Key_Return) << 0 << enterAlone;
        // The keypad's Enter is folded into Return, so both keys give one stored shortcut.
        QTest::newRow("Ctrl+Enter")
            << (ctrl | Qt::Key_Enter) << (ctrl | Qt::Key_Return) << QString();
        QTest::newRow("Esc") << int(Qt::Key_Escape) << 0 << escOrTab;
        QTest::newRow("Ctrl+Tab") << (ctrl | Qt::Key_Tab) << 0 << escOrTab;
        // Qt reports Shift+Tab as Key_Backtab, a code of its own, so a check for Key_Tab would not
        // catch it.
        QTest::newRow("Shift+Backtab")
            << (int(Qt::ShiftModifier) | int(Qt::Key_Backtab)) << 0 << escOrTab;
        QTest::newRow("keypad") << (int(Qt::KeypadModifier) | int(Qt::Key_5)) << 0
                                << onlyFourModifiers;
        // -1 has every bit set, including bits outside the four modifiers, and the modifier
        // message wins over the others.
        QTest::newRow("negative") << -1 << 0 << onlyFourModifiers;
        QTest::newRow("Ctrl alone") << (ctrl | Qt::Key_Control) << 0 << modifierOnly;
        QTest::newRow("media key") << int(Qt::Key_VolumeUp) << 0 << modifierOnly;
        QTest::newRow("plus") << (ctrl | Qt::Key_Plus) << (ctrl | Qt::Key_Plus) << QString();
    }
    void normalizedShortcut() {
        QFETCH(int, shortcut);
        QFETCH(int, expected);
        QFETCH(QString, message);
        // Starts with stale text, so a success that forgets to clear the error is noticed.
        QString error = QStringLiteral("left over");
        QCOMPARE(sorvani::platform::normalizedShortcut(shortcut, &error), expected);
        if (message.isEmpty())
            QVERIFY(error.isNull()); // a success clears an earlier refusal
        else
            QCOMPARE(error, message);
        QCOMPARE(sorvani::platform::normalizedShortcut(shortcut), expected); // null error is fine
    }

    void nativeChord_data() {
        QTest::addColumn<int>("shortcut");
        QTest::addColumn<NativeChord>("chord");
        QTest::newRow("F1") << int(Qt::Key_F1) << NativeChord{0x70, 0};
        QTest::newRow("F24") << int(Qt::Key_F24) << NativeChord{0x87, 0};
        QTest::newRow("Alt+Q") << 0x08000051 << NativeChord{0x51, ChordAlt};
        QTest::newRow("Ctrl+Return")
            << (int(Qt::ControlModifier) | int(Qt::Key_Return)) << NativeChord{0x0D, ChordControl};
        QTest::newRow("Ctrl+p") << int(Qt::ControlModifier | 0x70)
                                << NativeChord{'P', ChordControl};
        QTest::newRow("Meta+Shift+A")
            << (int(Qt::MetaModifier) | int(Qt::ShiftModifier) | int(Qt::Key_A))
            << NativeChord{'A', ChordMeta | ChordShift};
        QTest::newRow("semicolon") << int(Qt::Key_Semicolon) << NativeChord{0xBA, 0};
        // "+" sits on the "=" key (0xBB) of a US layout, so the chord gains a Shift that the
        // shortcut did not carry.
        QTest::newRow("plus gains Shift") << int(Qt::Key_Plus) << NativeChord{0xBB, ChordShift};
        QTest::newRow("at is Shift+2")
            << (int(Qt::AltModifier) | int(Qt::Key_At)) << NativeChord{'2', ChordAlt | ChordShift};
        // Virtual key 0 means that no usable key was found. The modifiers are still reported, as
        // the next row shows.
        QTest::newRow("Escape") << int(Qt::Key_Escape) << NativeChord{0, 0};
        QTest::newRow("Ctrl alone")
            << (int(Qt::ControlModifier) | int(Qt::Key_Control)) << NativeChord{0, ChordControl};
    }
    void nativeChord() {
        QFETCH(int, shortcut);
        QFETCH(NativeChord, chord);
        const NativeChord actual = sorvani::platform::nativeChord(shortcut);
        // Compared field by field, so a failure tells which half of the chord differs.
        QCOMPARE(actual.virtualKey, chord.virtualKey);
        QCOMPARE(actual.modifiers, chord.modifiers);
    }

    void shiftedPunctuationEqualsItsShiftChord() {
        // "+" is Shift with the "=" key: both describe one chord, so they cannot be told apart.
        QCOMPARE(sorvani::platform::nativeChord(Qt::Key_Plus),
                 sorvani::platform::nativeChord(int(Qt::ShiftModifier) | int(Qt::Key_Equal)));
    }
};

QTEST_MAIN(ShortcutsTest)
#include "tst_shortcuts.moc"
