// The text frame on a real X server: a click on its shadow margin reaches the capture editor
// below and commits the text, a click on the input does not.

#include "editor_fixture.h"

#include "support/window_waits.h"
#include "support/x11_test_client.h"
#include "ui/surface.h"
#include "ui/text_input.h"

#include <QScreen>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::test::runTool;

namespace {

// xdotool sends this click through the X server, so it reaches whichever window lies under the
// pointer, while a QTest mouse event is handed to a given widget. exitCode starts at -1, so only a
// zero written by runTool counts as success.
bool click(QPoint global) {
    int exitCode = -1;
    runTool(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
             QString::number(global.y()), QStringLiteral("click"), QStringLiteral("1")},
            &exitCode);
    return exitCode == 0;
}

} // namespace

class EditorTextX11Test : public QObject {
    Q_OBJECT

private slots:
    void shadowMarginPassesClicksToTheEditor() {
        QScreen* screen = QGuiApplication::primaryScreen();
        auto session = makeSession(screen->geometry().size(), 1.0,
                                   {0, 0, double(screen->geometry().width()),
                                    double(screen->geometry().height())});
        session->screenName = screen->name();
        session->screenGeometry = screen->geometry();
        EditorHandle editor(session, true, QSize());
        EditRecorder recorder;
        recorder.install(editor.get());
        editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(editor.get(), kExposeTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(editor->isActiveWindow(), kExposeTimeoutMs);

        editor->setTool(Tool::Text);
        // The click travels through the X server and arrives some time later, so the input it
        // opens is polled for and not checked at once.
        QVERIFY(click(editor->mapToGlobal(QPoint(200, 200))));
        QTRY_VERIFY(editor->textInput);
        auto* frame = editor->findChild<ui::Surface*>(QStringLiteral("sorvani-text-frame"));
        QVERIFY(QTest::qWaitForWindowExposed(frame, kExposeTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(editor->textInput->hasFocus(), kExposeTimeoutMs);
        QTest::keyClicks(editor->textInput.data(), QStringLiteral("note"));

        // Read while the frame still exists. Both clicks below are offsets from this corner and
        // differ only in x: 50 hits the input, 12 the margin.
        const QRect outer = frame->geometry();

        QVERIFY(click(outer.topLeft() + QPoint(50, 60))); // inside the input
        // The expected outcome is that nothing happens, so there is no state to poll for. The wait
        // gives a wrongly passed click time to arrive and commit.
        QTest::qWait(300);
        QVERIFY(editor->textInput);
        QVERIFY(recorder.kinds.empty());

        QVERIFY(click(outer.topLeft() + QPoint(12, 60))); // on the shadow margin
        // The input goes away and exactly one commit arrives; the typed note must then be the
        // document's only annotation.
        QTRY_VERIFY(!editor->textInput);
        QCOMPARE(recorder.kinds, std::vector<int>{kEditCommit});
        QCOMPARE(editor->session->document->current.annotations.size(), std::size_t(1));
        QCOMPARE(editor->session->document->current.annotations.front().text, std::string("note"));
    }
};

QTEST_MAIN(EditorTextX11Test)
#include "tst_editor_text_x11.moc"
