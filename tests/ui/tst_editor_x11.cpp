// The editor on a real X server with a window manager: a capture covers its screen above
// everything, takes the keyboard at once, tells whether it owned the foreground when it closes,
// and drops a gesture when another window takes the focus; hover ends when the pointer leaves.

#define QTEST_QPA_MOUSE_HANDLING

#include "editor_fixture.h"

#include "platform/windows_platform.h"
#include "support/window_waits.h"
#include "support/x11_test_client.h"

#include <QScreen>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::test::ForeignWindow;
using sorvani::test::runTool;
using sorvani::ui::EditorProbe;
using sorvani::ui::GestureKind;

namespace {

// True only when xdotool exits with zero. The tests can therefore poll a command until it succeeds
// as well as demand that it works the first time.
bool xdotool(const QStringList& arguments) {
    int exitCode = -1;
    runTool(QStringLiteral("xdotool"), arguments, &exitCode);
    return exitCode == 0;
}

// Returns what xprop prints for the window's _NET_WM_STATE, so the tests judge the state held by
// the X server and not the flags Qt believes it has set.
QByteArray windowState(quint32 window) {
    return runTool(QStringLiteral("xprop"),
                   {QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_WM_STATE")});
}

// Describes a capture of the whole primary screen at scale 1.0. The tests pass an all-zero
// rectangle to begin without a selection.
std::shared_ptr<ui::Session> screenSession(Rect selection) {
    QScreen* screen = QGuiApplication::primaryScreen();
    auto session = makeSession(screen->geometry().size(), 1.0, selection);
    session->screenName = screen->name();
    session->screenGeometry = screen->geometry();
    return session;
}

} // namespace

class EditorX11Test : public QObject {
    Q_OBJECT

private slots:
    void captureCoversTheScreenAndTakesTheKeyboard() {
        // Another client holds the focus when the capture appears.
        ForeignWindow other({QStringLiteral("--geometry"), QStringLiteral("50,50,300,200")});
        QVERIFY(other);
        // Activation is repeated until xdotool reports success, so the capture below really has to
        // take the focus away from another client.
        QTRY_VERIFY_WITH_TIMEOUT(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                          QString::number(other.window())}),
                                 kExposeTimeoutMs);
        EditorHandle editor(screenSession({0, 0, 0, 0}), true, QSize());
        std::vector<ui::Action> actions;
        editor->onAction = [&](ui::Editor*, ui::Action action) { actions.push_back(action); };
        editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(editor.get(), kExposeTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(editor->isActiveWindow(), kExposeTimeoutMs);
        QCOMPARE(QApplication::focusWidget(), editor.get());
        // The window manager applies size and state after the window is shown, so both are polled
        // for.
        QTRY_COMPARE(editor->geometry(), QGuiApplication::primaryScreen()->geometry());
        const quint32 id = static_cast<quint32>(editor->winId());
        QTRY_VERIFY(windowState(id).contains("_NET_WM_STATE_FULLSCREEN"));
        QVERIFY(windowState(id).contains("_NET_WM_STATE_ABOVE"));
        QVERIFY(platform::isOwnForeground());
        // No window is named, so the key goes to whichever one holds the X focus. The Exit action
        // therefore proves that the capture has the keyboard.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QTRY_COMPARE(actions, std::vector<ui::Action>{ui::Action::Exit});
    }

    void closeRecordsWhetherTheCaptureOwnedTheForeground() {
        ForeignWindow other({QStringLiteral("--geometry"), QStringLiteral("50,50,300,200")});
        QVERIFY(other);
        EditorHandle editor(screenSession({0, 0, 0, 0}), true, QSize());
        // Refusing the close keeps the editor alive, so it can be closed twice. The property is
        // written on each attempt, even though neither goes through: true while the editor is
        // active, false once the other window is.
        editor->canClose = [](ui::Editor*) { return false; };
        editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(editor.get(), kExposeTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(editor->isActiveWindow(), kExposeTimeoutMs);
        editor->close();
        QVERIFY(editor->property("sorvaniOwnedForegroundAtClose").toBool());
        QVERIFY(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                         QString::number(other.window())}));
        // The loss of focus arrives through the X server with a delay; closing before it was
        // noticed would record the old state again.
        QTRY_VERIFY_WITH_TIMEOUT(!platform::isOwnForeground(), kExposeTimeoutMs);
        editor->close();
        QVERIFY(!editor->property("sorvaniOwnedForegroundAtClose").toBool());
    }

    void focusLossCancelsTheGesture() {
        ForeignWindow other({QStringLiteral("--geometry"), QStringLiteral("50,50,300,200")});
        QVERIFY(other);
        EditorHandle editor(screenSession({100, 100, 300, 200}), true, QSize());
        EditRecorder recorder;
        recorder.install(editor.get());
        std::vector<bool> ended;
        editor->onEndGeometry = [&](ui::Editor*, bool restore) { ended.push_back(restore); };
        editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(editor.get(), kExposeTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(editor->isActiveWindow(), kExposeTimeoutMs);
        // (200, 200) lies inside the selection, which spans x 100 to 400 and y 100 to 300.
        // Dragging from there by (40, 20) works on the selection itself and draws no mark.
        QTest::mousePress(editor.get(), Qt::LeftButton, {}, {200, 200});
        QTest::mouseMove(editor.get(), {240, 220});
        QCOMPARE(EditorProbe::gesture(*editor.get()), GestureKind::SelectionHandle);
        QVERIFY(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                         QString::number(other.window())}));
        QTRY_COMPARE_WITH_TIMEOUT(EditorProbe::gesture(*editor.get()), GestureKind::None,
                                  kExposeTimeoutMs);
        // The end of the gesture is reported exactly once, with true for restoring the old
        // geometry.
        QCOMPARE(ended, std::vector<bool>{true});
        QVERIFY(!EditorProbe::liveContent(*editor.get()));
        // The button comes up after the cancellation. The selection must still be where it was
        // before the drag, and no edit may follow.
        QTest::mouseRelease(editor.get(), Qt::LeftButton, {}, {240, 220});
        QVERIFY(recorder.kinds.empty());
        QVERIFY(editor->session->document->current.selection == (Rect{100, 100, 300, 200}));
    }

    void leavingEndsTheHover() {
        auto session = makeSession({200, 120}, 1.0, {0, 0, 200, 120});
        Annotation line;
        line.id = 9001;
        line.type = Tool::Line;
        // Runs along the middle of the 200 x 120 image, so the pointer at (100, 60) is right on
        // it.
        line.points = {{20, 60}, {180, 60}};
        session->document->current.annotations.push_back(line);
        EditorHandle editor(session, false, {200, 120});
        editor->move(300, 300);
        editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(editor.get(), kExposeTimeoutMs));
        editor->setEditing(true);
        // Mapped only after the window is exposed, since the window manager may have placed it
        // elsewhere than the requested (300, 300).
        const QPoint inside = editor->mapToGlobal(QPoint(100, 60));
        QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(inside.x()),
                         QString::number(inside.y())}));
        QTRY_COMPARE_WITH_TIMEOUT(EditorProbe::hoverId(*editor.get()),
                                  std::optional<std::uint64_t>(9001), kExposeTimeoutMs);
        QVERIFY(EditorProbe::pointerInside(*editor.get()));
        // (20, 20) is a screen position well away from the pin, so the pointer leaves the window.
        // The hovered mark has to be forgotten along with it.
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("20"), QStringLiteral("20")}));
        QTRY_VERIFY_WITH_TIMEOUT(!EditorProbe::pointerInside(*editor.get()), kExposeTimeoutMs);
        QVERIFY(!EditorProbe::hoverId(*editor.get()));
    }
};

QTEST_MAIN(EditorX11Test)
#include "tst_editor_x11.moc"
