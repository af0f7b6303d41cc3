// The session questions on a real X server: a discard question over a stays-on-top
// full-screen editor, and what the quit review's backdrop does to the screen with and without
// a compositor.

#include "application/session_confirmations.h"
#include "application/utility_windows.h"
#include "application/utility_windows_private.h"
#include "platform/windows_platform.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using namespace sorvani;

namespace {

// A known colour, so that one pixel read from the screen tells whether something covers or tints
// the window.
const QColor kBelow(0x30, 0x60, 0xA0);

class SolidWindow : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), kBelow); }
};

// Call this before the function that opens the dialog. That function blocks in its own event loop,
// and the timer fires inside it, finds the active modal dialog and hands it to the callback, which
// has to close it.
void answerNext(std::function<void(QDialog*)> act) {
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act = std::move(act)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // The zero timeout only asks for the present state. If the dialog is not ready, the timer
        // keeps running and looks again 20 ms later.
        if (!dialog || !dialog->isVisible() || !QTest::qWaitForWindowExposed(dialog, 0))
            return;
        // Stopped before the callback runs, because the callbacks wait with the event loop turning
        // and another tick would answer the same dialog twice. The timer is deleted later because
        // this code runs from its own signal.
        poll->stop();
        poll->deleteLater();
        act(dialog);
    });
    poll->start();
}

// Window 0 stands for the whole screen, so this gives the colour actually displayed there,
// whichever window it comes from.
QColor rootPixel(const QPoint& global) {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen->grabWindow(0, global.x(), global.y(), 1, 1).toImage().pixelColor(0, 0);
}

// The tolerance applies to each channel and includes its bounds: with 8, a red of 48 matches 40 to
// 56. Zero asks for equal red, green and blue, and alpha is ignored.
bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class QuitReviewX11Test : public QObject {
    Q_OBJECT
private slots:
    void discardQuestionStandsAboveAFullScreenEditor() {
        SolidWindow editor;
        editor.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        editor.setGeometry(QGuiApplication::primaryScreen()->geometry());
        editor.showFullScreen();
        QVERIFY(QTest::qWaitForWindowExposed(&editor, kExposeTimeoutMs));
        QVERIFY(QTest::qWaitForWindowActive(&editor, kExposeTimeoutMs));
        // Filled in by the callback while the question is still open, and checked after it has
        // returned.
        bool above = false;
        QColor centre;
        answerNext([&](QDialog* dialog) {
            // Let the window manager stack and map it before looking.
            QTest::qWait(300);
            const auto order = platform::windowsFrontToBack({&editor, dialog});
            // The size check makes sure both windows were found in the stacking order before the
            // front one is compared.
            above = order.size() == 2 && order.front() == dialog;
            centre = rootPixel(dialog->geometry().center());
            // Rejecting comes last: it closes the dialog, and the blocked call below then returns
            // false.
            dialog->reject();
        });
        QVERIFY(!application::confirmDiscardCapture(&editor, QStringLiteral("本次截图未能保留。")));
        QVERIFY(above);
        // Stacking order alone does not prove that the dialog was drawn, so its centre must also
        // differ visibly from the editor's colour.
        QVERIFY2(!near(centre, kBelow, 8), qPrintable(centre.name()));
    }

    void quitBackdropDimsOnlyUnderACompositor() {
        SolidWindow below;
        below.setWindowFlag(Qt::FramelessWindowHint);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        below.setGeometry(area);
        below.show();
        QVERIFY(QTest::qWaitForWindowExposed(&below, kExposeTimeoutMs));
        QTest::qWait(200);
        // A point near the corner, away from the question itself, where only the backdrop could
        // change the colour.
        const QPoint beside = area.topLeft() + QPoint(30, 30);
        // The baseline has to match exactly, or a later difference could not be put down to the
        // backdrop.
        QVERIFY(near(rootPixel(beside), kBelow, 0));

        const bool composited = platform::compositingActive();
        QColor seen;
        bool backdropShown = false;
        bool shadowShown = false;
        bool masked = false;
        answerNext([&](QDialog* dialog) {
            QTest::qWait(400);
            seen = rootPixel(beside);
            // The backdrop and shadow are children of the dialog and exist in both modes. Without
            // a compositor they are hidden and the dialog is cut to shape with a mask instead.
            backdropShown = dialog->findChild<application::detail::QuitBackdrop*>()->isVisible();
            shadowShown = dialog->findChild<application::detail::QuitShadow*>()->isVisible();
            masked = !dialog->mask().isEmpty();
            dialog->reject();
        });
        QCOMPARE(application::askQuitWithUnsavedSettings(area), 0);
        QCOMPARE(backdropShown, composited);
        QCOMPARE(shadowShown, composited);
        QCOMPARE(masked, !composited);
        if (composited) {
            // Ordinary blending of the colour (24, 37, 27) at 18/255, about 7 percent, over the
            // window. From (48, 96, 160) it gives (46, 92, 151).
            const double alpha = 18.0 / 255.0;
            const QColor dimmed(qRound(kBelow.red() * (1 - alpha) + 24 * alpha),
                                qRound(kBelow.green() * (1 - alpha) + 37 * alpha),
                                qRound(kBelow.blue() * (1 - alpha) + 27 * alpha));
            // Two steps of tolerance absorb rounding and still tell the cases apart, since
            // undimmed green is 4 away and undimmed blue 9.
            QVERIFY2(near(seen, dimmed, 2), qPrintable(seen.name() + " vs " + dimmed.name()));
            QVERIFY(!near(seen, kBelow, 0));
        } else {
            // Without a compositor the point outside the mask must keep its exact colour.
            QCOMPARE(seen, kBelow);
        }
    }
};

QTEST_MAIN(QuitReviewX11Test)
#include "tst_quit_review_x11.moc"
