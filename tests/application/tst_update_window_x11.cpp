// The update and about windows under a window manager: no close function while an update
// installs, whole framed widths, and the about window's copy on the real clipboard.

#include "application/update_service.h"
#include "application/utility_windows.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

using namespace sorvani;
using application::UpdateState;
using application::UpdateWindow;

namespace {

// Yields an empty array when the program cannot start, runs past ten seconds or exits with an
// error. The wait does not run this process's event loop, which suits tools that need no answer
// from the test itself.
QByteArray run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

/// The functions another client reads from the window's Motif hints; -1 when unreadable.
int motifFunctions(QWidget* window) {
    const QByteArray output = run(QStringLiteral("xprop"), {QStringLiteral("-id"),
                                                             QString::number(window->winId()),
                                                             QStringLiteral("_MOTIF_WM_HINTS")});
    // Captures the first two values of the property, the flags and the functions. Base 0 lets
    // toInt read both notations, so 0x21 and 33 give the same number. The empty output of a failed
    // run does not match and ends in -1.
    const QRegularExpression values(QStringLiteral("= *(0x[0-9a-f]+|[0-9]+), *(0x[0-9a-f]+|[0-9]+)"));
    const QRegularExpressionMatch match = values.match(QString::fromLatin1(output));
    if (!match.hasMatch())
        return -1;
    bool ok = false;
    const int flags = match.captured(1).toInt(&ok, 0);
    const int functions = match.captured(2).toInt(&ok, 0);
    // Without the functions flag every function is offered.
    return (flags & 1) ? functions : 0x3F;
}

// Bit 0 reverses the sense of the others: with it set they name functions taken away, without it
// functions granted. So 0x21 means no close function and 0x20 means close is offered. Unreadable
// hints also give false, which is why the waits for a withdrawn function check motifFunctions
// first.
bool closeOffered(QWidget* window) {
    const int functions = motifFunctions(window);
    if (functions < 0)
        return false;
    return (functions & 1) ? !(functions & 0x20) : (functions & 0x20);
}

// The key goes to whichever window has the focus, so callers first wait until theirs is active.
bool pressAltF4() {
    return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+F4")}) == 0;
}

// The tests expect stages 8 and 9 to withdraw the close function, and 11 and 12 to offer it.
UpdateState stage(int value) {
    UpdateState state;
    state.stage = value;
    state.version = QStringLiteral("1.3.0");
    return state;
}

} // namespace

class UpdateWindowX11Test : public QObject {
    Q_OBJECT
private slots:
    void altF4LeavesABusyWindowOpen() {
        // On the heap, because the last close is expected to delete it; the guard turns null when
        // that happens.
        auto* window = new UpdateWindow;
        QPointer<UpdateWindow> guard(window);
        int closed = 0;
        window->onClosed = [&] { ++closed; };
        window->present(stage(9));
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window, kExposeTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(motifFunctions(window) >= 0 && !closeOffered(window), kExposeTimeoutMs);
        QVERIFY(pressAltF4());
        // Something that must not happen cannot be polled for, so the key gets half a second to
        // take effect.
        QTest::qWait(500);
        QVERIFY(guard && window->isVisible());
        QCOMPARE(closed, 0);

        window->present(stage(11));
        QTRY_VERIFY_WITH_TIMEOUT(closeOffered(window), kExposeTimeoutMs);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window, kExposeTimeoutMs));
        QVERIFY(pressAltF4());
        QTRY_VERIFY_WITH_TIMEOUT(!guard, kExposeTimeoutMs);
        QCOMPARE(closed, 1);
    }

    void closeFunctionComesBackAfterAShow() {
        UpdateWindow window;
        // The window lives on the stack, so a close must not delete it.
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.present(stage(8));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kExposeTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(motifFunctions(&window) >= 0 && !closeOffered(&window), kExposeTimeoutMs);
        // Stage 8 still applies, so showing the window again must leave the close function
        // withdrawn; the pause lets late hint changes arrive.
        window.hide();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kExposeTimeoutMs));
        QTest::qWait(200);
        QVERIFY(!closeOffered(&window));
        window.present(stage(12));
        QTRY_VERIFY_WITH_TIMEOUT(closeOffered(&window), kExposeTimeoutMs);
    }

    void framedWidths() {
        UpdateWindow update;
        update.setAttribute(Qt::WA_DeleteOnClose, false);
        update.show();
        QVERIFY(QTest::qWaitForWindowExposed(&update, kExposeTimeoutMs));
        // Until the window manager has reported its borders, the frame equals the plain window.
        // Only after this wait does 460 measure the whole width, borders included.
        QTRY_VERIFY_WITH_TIMEOUT(update.frameGeometry().width() > update.width(), kExposeTimeoutMs);
        QTRY_COMPARE(update.frameGeometry().width(), 460);

        application::AboutWindow about;
        about.setAttribute(Qt::WA_DeleteOnClose, false);
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about, kExposeTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(about.frameGeometry().width() > about.width(), kExposeTimeoutMs);
        QTRY_COMPARE(about.frameGeometry().width(), 360);
    }

    void returnOnTheCopyButtonFillsTheClipboard() {
        application::AboutWindow about;
        about.setAttribute(Qt::WA_DeleteOnClose, false);
        about.show();
        QVERIFY(QTest::qWaitForWindowActive(&about, kExposeTimeoutMs));
        auto* copy = about.findChild<QPushButton*>(QStringLiteral("about-copy-website"));
        QTest::keyClick(&about, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), copy);
        QTest::keyClick(copy, Qt::Key_Return);
        // xclip asks us, the owner, for the text: the event loop must run while it waits.
        QProcess xclip;
        xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                              QStringLiteral("clipboard")});
        // A program that failed to start is NotRunning as well, so the start is checked before the
        // wait for its end.
        QVERIFY(xclip.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(xclip.state(), QProcess::NotRunning, kExposeTimeoutMs);
        QCOMPARE(QString::fromUtf8(xclip.readAllStandardOutput()),
                 application::AboutWindow::website().toString());
    }
};

QTEST_MAIN(UpdateWindowX11Test)
#include "tst_update_window_x11.moc"
