// The toolbar's hint bubble: hover and keyboard hints of the main buttons after 700 ms, and the
// first-move hint once per context.

#include "testkit/offscreen_screens.h"
#include "toolbar_probe.h"
#include "ui/discovery_hint.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::Toolbar;
using Probe = sorvani::ui::ToolbarProbe;

namespace {

const QRect screenArea(0, 0, 1920, 1080);
const QString firstMoveText = QStringLiteral("右键可将工具栏移到鼠标旁");

std::unique_ptr<Toolbar> shownToolbar(unsigned long long context, Tool tool,
                                      const QRect& bounds = screenArea) {
    auto toolbar = std::make_unique<Toolbar>();
    toolbar->setContext(context);
    toolbar->setState(tool, defaultStyle(tool), false, false, false, 1, false, false);
    toolbar->positionNear(QRect(500, 200, 800, 400), bounds);
    toolbar->show();
    QCoreApplication::processEvents(); // the first-move hint's 0 ms timer
    return toolbar;
}

// The pointer comes to rest over a button, as the event filter sees it.
void hover(QWidget* button) {
    const QPoint global = button->mapToGlobal(button->rect().center());
    QCursor::setPos(global);
    QMouseEvent move(QEvent::MouseMove, QPointF(button->rect().center()), QPointF(global),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(button, &move);
}

bool hintShowing(const Toolbar& toolbar) {
    return Probe::hint(toolbar) && Probe::hint(toolbar)->isVisible();
}

} // namespace

class ToolbarHintsTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { QCursor::setPos(1900, 1060); }

    void hoverHintWaits700Milliseconds() {
        auto toolbar = shownToolbar(1, Tool::Pen);
        QAbstractButton* button = mainButtons(*toolbar).at(2);
        QElapsedTimer clock;
        clock.start();
        hover(button);
        QTest::qWait(650);
        // A coarse timer may fire up to 5 % early; a machine too busy to wake in time says nothing.
        if (clock.elapsed() < 665)
            QVERIFY(!hintShowing(*toolbar));
        QTRY_VERIFY_WITH_TIMEOUT(hintShowing(*toolbar), 5000);

        // The button's tooltip text, centred on it just below the panel.
        const ui::DiscoveryHint* hint = Probe::hint(*toolbar);
        QCOMPARE(hint->text(), button->toolTip());
        QCOMPARE(hint->text(), QStringLiteral("箭头  E"));
        const QPoint centre = button->mapToGlobal(QPoint(button->width() / 2, 0));
        QCOMPARE(hint->x(), centre.x() - hint->width() / 2);
        QCOMPARE(hint->y(), Probe::panel(*toolbar).bottom() + 9);
    }

    void hintGoesAboveWithThePropertiesRow() {
        auto toolbar = shownToolbar(1, Tool::Pen);
        Probe::setPropertiesAbove(*toolbar, true);
        QAbstractButton* button = mainButtons(*toolbar).at(0);
        hover(button);
        Probe::showHint(*toolbar);
        QVERIFY(hintShowing(*toolbar));
        const ui::DiscoveryHint* hint = Probe::hint(*toolbar);
        QCOMPARE(hint->y(), Probe::panel(*toolbar).top() - hint->height() - 8);

        // No room above: below after all.
        Probe::showHint(*toolbar); // already shown: nothing
        toolbar->move(toolbar->x(), -Probe::panel(*toolbar).top() + toolbar->y() + 10);
        hover(mainButtons(*toolbar).at(1));
        Probe::showHint(*toolbar);
        QCOMPARE(Probe::hint(*toolbar)->y(), Probe::panel(*toolbar).bottom() + 9);
    }

    void eachHintOncePerTarget() {
        auto toolbar = shownToolbar(1, Tool::Pen);
        const auto buttons = mainButtons(*toolbar);
        hover(buttons.at(0));
        Probe::showHint(*toolbar);
        QVERIFY(hintShowing(*toolbar));

        // Escape closes it and is consumed; resting on the same button does not bring it back.
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QVERIFY(QApplication::sendEvent(buttons.at(0), &escape));
        QVERIFY(escape.isAccepted());
        QVERIFY(!hintShowing(*toolbar));
        hover(buttons.at(0));
        Probe::showHint(*toolbar);
        QVERIFY(!hintShowing(*toolbar));

        // Another button and back: a new target, so the hint shows again.
        hover(buttons.at(1));
        hover(buttons.at(0));
        Probe::showHint(*toolbar);
        QVERIFY(hintShowing(*toolbar));
        QCOMPARE(Probe::hint(*toolbar)->text(), buttons.at(0)->toolTip());
    }

    void keyboardHintFollowsTheFocus() {
        auto toolbar = shownToolbar(1, Tool::Pen);
        toolbar->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(toolbar.get()));
        QCursor::setPos(1900, 1060); // the pointer plays no part
        const auto buttons = mainButtons(*toolbar);
        buttons.at(3)->setFocus(Qt::TabFocusReason);
        Probe::showHint(*toolbar);
        QVERIFY(hintShowing(*toolbar));
        QCOMPARE(Probe::hint(*toolbar)->text(), buttons.at(3)->toolTip());

        // Tab to the next button: the hint goes and its target is forgotten.
        buttons.at(4)->setFocus(Qt::TabFocusReason);
        QVERIFY(!hintShowing(*toolbar));
        Probe::showHint(*toolbar);
        QCOMPARE(Probe::hint(*toolbar)->text(), buttons.at(4)->toolTip());

        // Focus leaving for the panel itself (no hint target): nothing is shown.
        toolbar->setFocus(Qt::MouseFocusReason);
        QVERIFY(!hintShowing(*toolbar));
        Probe::showHint(*toolbar);
        QVERIFY(!hintShowing(*toolbar));
    }

    void hintNeedsThePointerOnItsButton() {
        auto toolbar = shownToolbar(1, Tool::Pen);
        hover(mainButtons(*toolbar).at(0));
        QCursor::setPos(1900, 1060);
        Probe::showHint(*toolbar);
        QVERIFY(!hintShowing(*toolbar));
    }

    void firstMoveHintOncePerContext() {
        auto toolbar = shownToolbar(1, Tool::None);
        QVERIFY(hintShowing(*toolbar));
        QVERIFY(Probe::firstMoveHintVisible(*toolbar));
        const ui::DiscoveryHint* hint = Probe::hint(*toolbar);
        QCOMPARE(hint->text(), firstMoveText);
        const QRect main = Probe::mainPanel(*toolbar);
        QCOMPARE(hint->pos(), QPoint(main.left(), main.bottom() + 8));

        // A key press hides it; showing the toolbar again in the same context does not repeat it.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
        QApplication::sendEvent(toolbar.get(), &key);
        QVERIFY(!hintShowing(*toolbar));
        toolbar->hide();
        toolbar->show();
        QCoreApplication::processEvents();
        QVERIFY(!hintShowing(*toolbar));

        // The next capture is a new context: shown again.
        toolbar->hide();
        toolbar->setContext(2);
        toolbar->positionNear(QRect(500, 200, 800, 400), screenArea);
        toolbar->show();
        QCoreApplication::processEvents();
        QVERIFY(hintShowing(*toolbar));
        QCOMPARE(Probe::hint(*toolbar)->text(), firstMoveText);
    }

    void firstMoveHintFollowsTheToolbar() {
        auto toolbar = shownToolbar(1, Tool::None);
        QVERIFY(hintShowing(*toolbar));
        toolbar->positionNear(QRect(300, 100, 600, 300), screenArea);
        QCoreApplication::processEvents();
        const QRect main = Probe::mainPanel(*toolbar);
        QVERIFY(hintShowing(*toolbar));
        QCOMPARE(Probe::hint(*toolbar)->pos(), QPoint(main.left(), main.bottom() + 8));
    }

    void firstMoveHintSkippedWithADrawingTool() {
        auto toolbar = shownToolbar(1, Tool::Pen);
        QVERIFY(!hintShowing(*toolbar));
        toolbar->setState(Tool::None, defaultStyle(Tool::None), false, false, false, 1, false,
                          false);
        toolbar->positionNear(QRect(500, 200, 800, 400), screenArea);
        QCoreApplication::processEvents();
        QVERIFY(!hintShowing(*toolbar));
    }

    void firstMoveHintNeedsRoom_data() {
        QTest::addColumn<QRect>("bounds");
        QTest::newRow("narrower than the inset") << QRect(0, 0, 10, 1080);
        QTest::newRow("lower than the hint") << QRect(0, 0, 1920, 30);
    }
    void firstMoveHintNeedsRoom() {
        QFETCH(QRect, bounds);
        auto toolbar = shownToolbar(1, Tool::None, bounds);
        QVERIFY(!hintShowing(*toolbar));
    }

    void hintWindowStaysOutOfCapturesAndInput() {
        // Exclusion needs the native window; it must exist when the first hint is shown.
        QTest::failOnWarning(QRegularExpression("requires a separate top-level window"));
        auto toolbar = shownToolbar(1, Tool::None);
        ui::DiscoveryHint* hint = Probe::hint(*toolbar);
        QVERIFY(hint && hint->isVisible());
        QVERIFY(hint->testAttribute(Qt::WA_WState_Created));
        QVERIFY(hint->property("sorvaniCaptureExcluded").toBool());
        QVERIFY(hint->property("sorvaniControlWindow").toBool());
        QCOMPARE(hint->objectName(), QStringLiteral("sorvani-tool-discovery"));
        const Qt::WindowFlags flags = hint->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowTransparentForInput));
        QVERIFY(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(hint->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(hint->focusPolicy(), Qt::NoFocus);
        QCOMPARE(hint->height(), 21);
    }

    void hintWindowGoesWithTheToolbar() {
        auto toolbar = shownToolbar(1, Tool::None);
        QPointer<QWidget> hint = Probe::hint(*toolbar);
        QVERIFY(hint);
        toolbar.reset();
        // Gone at once, not left to an event loop that may already have ended.
        QVERIFY(hint.isNull());
    }
};

int main(int argc, char** argv) {
    QTemporaryDir directory;
    if (!testing::useOffscreenScreens(directory, {{screenArea, 1.0}}))
        return 1;
    QApplication application(argc, argv);
    ToolbarHintsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_toolbar_hints.moc"
