// Where the toolbar stands: next to the selection, summoned to the cursor, dragged by the user,
// and carried along while the selection moves.

#include "toolbar_probe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

using namespace sorvani;
using sorvani::ui::Toolbar;
using Probe = sorvani::ui::ToolbarProbe;

Q_DECLARE_METATYPE(sorvani::Tool)

namespace {

// A toolbar serving context 1 with the given tool (the pen shows a properties row).
std::unique_ptr<Toolbar> makeToolbar(Tool tool = Tool::Pen) {
    auto toolbar = std::make_unique<Toolbar>();
    toolbar->setContext(1);
    toolbar->setState(tool, defaultStyle(tool), false, false, false, 1, false, false);
    return toolbar;
}

void sendMouse(QWidget* target, QEvent::Type type, const QPoint& global, Qt::MouseButtons buttons,
               Qt::MouseButton button = Qt::NoButton) {
    QMouseEvent event(type, QPointF(target->mapFromGlobal(global)), QPointF(global), button,
                      buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// A point of the panel's background (between its rim and the first button).
QPoint grabPoint(const Toolbar& toolbar) {
    const QRect panel = Probe::mainPanel(toolbar);
    return QPoint(panel.left() + 3, panel.center().y());
}

} // namespace

class ToolbarPlacementTest : public QObject {
    Q_OBJECT

private slots:
    void resolvePositionRules_data() {
        QTest::addColumn<QRect>("bounds");
        QTest::addColumn<QRect>("selection");
        QTest::addColumn<QString>("expected");
        const QRect screen(0, 0, 1920, 1080);
        QTest::newRow("below") << screen << QRect(600, 200, 800, 400) << "below";
        QTest::newRow("above, no room below") << screen << QRect(600, 500, 800, 560) << "above";
        // 110 px high: the main panel fits, the properties row fits on neither side.
        QTest::newRow("no room, more below")
            << QRect(0, 0, 1920, 110) << QRect(600, 10, 800, 60) << "squeezed below";
        QTest::newRow("no room, more above")
            << QRect(0, 0, 1920, 110) << QRect(600, 100, 800, 5) << "squeezed above";
        QTest::newRow("narrow bounds")
            << QRect(100, 0, 60, 1080) << QRect(110, 100, 30, 40) << "narrow";
    }
    void resolvePositionRules() {
        QFETCH(QRect, bounds);
        QFETCH(QRect, selection);
        QFETCH(QString, expected);
        auto toolbar = makeToolbar();
        toolbar->positionNear(selection, bounds);
        const QRect main = Probe::mainPanel(*toolbar);
        const int properties = Probe::propertiesHeight(*toolbar);
        QVERIFY(properties > 0);
        const int minY = bounds.top() + 8;
        const int maxY = std::max(bounds.bottom() - main.height() - 7, minY);
        const int maxX = std::max(bounds.right() - main.width() - 7, bounds.left() + 8);
        if (expected == "below") {
            QCOMPARE(main.top(), selection.bottom() + 11);
            QCOMPARE(main.right(), selection.right());
            QVERIFY(!Probe::propertiesAbove(*toolbar));
        } else if (expected == "above") {
            QCOMPARE(main.bottom(), selection.top() - 11);
            QCOMPARE(main.right(), selection.right());
            QVERIFY(Probe::propertiesAbove(*toolbar));
        } else if (expected == "squeezed below") {
            // The row goes to the side with more room; the main panel moves to make room.
            QVERIFY(maxY - minY < properties);
            QVERIFY(!Probe::propertiesAbove(*toolbar));
            QCOMPARE(main.top(), std::max(maxY - properties, minY));
        } else if (expected == "squeezed above") {
            QVERIFY(Probe::propertiesAbove(*toolbar));
            QCOMPARE(main.top(), std::min(minY + properties, maxY));
        } else {
            // Narrower than the panel plus 16 px: maxX equals minX, 8 px inside the left edge.
            QCOMPARE(maxX, bounds.left() + 8);
            QCOMPARE(main.left(), bounds.left() + 8);
        }
        // The window carries the transparent margin around the panel.
        const int margin = Probe::margin(*toolbar);
        QCOMPARE(toolbar->pos(), Probe::panel(*toolbar).topLeft() - QPoint(margin, margin));
    }

    void noPlacementWithoutContextOrValidRectangles() {
        auto toolbar = makeToolbar();
        toolbar->move(5, 5);
        toolbar->positionNear(QRect(), QRect(0, 0, 1920, 1080));
        QCOMPARE(toolbar->pos(), QPoint(5, 5));
        toolbar->setContext(0);
        toolbar->positionNear(QRect(600, 200, 800, 400), QRect(0, 0, 1920, 1080));
        QCOMPARE(toolbar->pos(), QPoint(5, 5));
    }

    void summonFlipsAndCentres() {
        auto toolbar = makeToolbar();
        const QRect bounds(0, 0, 1920, 1080);
        toolbar->positionNear(QRect(600, 200, 800, 400), bounds);
        const QRect normal = Probe::mainPanel(*toolbar);
        const int panelWidth = normal.width();

        // 100 px from the right edge the panel opens to the left of the cursor.
        const QPoint nearRight(bounds.right() - 100, 300);
        toolbar->summonAt(nearRight);
        QVERIFY(Probe::dock(*toolbar).summoned);
        QCOMPARE(Probe::mainPanel(*toolbar).topLeft(),
                 QPoint(nearRight.x() - panelWidth - 14, nearRight.y() + 14));

        // Where neither side has room, the panel is centred on the cursor.
        toolbar->consumeSummon();
        QVERIFY(!Probe::dock(*toolbar).summoned);
        QCOMPARE(Probe::mainPanel(*toolbar), normal);
        const QRect tight(0, 0, 2 * panelWidth, 1080);
        toolbar->positionNear(QRect(10, 10, 100, 100), tight);
        const QPoint middle(panelWidth, 300);
        toolbar->summonAt(middle);
        QCOMPARE(Probe::mainPanel(*toolbar).left(), middle.x() - panelWidth / 2);

        // Near the bottom it opens above the cursor.
        const QPoint low(300, 1040);
        toolbar->positionNear(QRect(600, 200, 800, 400), bounds);
        toolbar->summonAt(low);
        QCOMPARE(Probe::mainPanel(*toolbar).bottom(), low.y() - 14 - 1);
    }

    void dragStartsAtThreePixels() {
        auto toolbar = makeToolbar();
        const QRect selection(600, 200, 800, 400);
        toolbar->positionNear(selection, QRect(0, 0, 1920, 1080));
        toolbar->show();
        const QPoint start = toolbar->pos();
        const QPoint grab = grabPoint(*toolbar);

        // Less than 3 px from the press: the window stays and the record is left alone.
        sendMouse(toolbar.get(), QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
        QVERIFY(Probe::dragging(*toolbar));
        sendMouse(toolbar.get(), QEvent::MouseMove, grab + QPoint(2, 2), Qt::LeftButton);
        QCOMPARE(toolbar->pos(), start);
        sendMouse(toolbar.get(), QEvent::MouseButtonRelease, grab + QPoint(2, 2), Qt::NoButton,
                  Qt::LeftButton);
        QVERIFY(!Probe::dragging(*toolbar));
        QVERIFY(!Probe::dock(*toolbar).dragged);

        // 3 px is a drag: the window follows and the drop is remembered.
        sendMouse(toolbar.get(), QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
        sendMouse(toolbar.get(), QEvent::MouseMove, grab + QPoint(3, 0), Qt::LeftButton);
        QCOMPARE(toolbar->pos(), start + QPoint(3, 0));
        sendMouse(toolbar.get(), QEvent::MouseMove, grab + QPoint(1, 1), Qt::LeftButton);
        QCOMPARE(toolbar->pos(), start + QPoint(3, 0)); // back within 3 px of the press
        sendMouse(toolbar.get(), QEvent::MouseButtonRelease, grab + QPoint(1, 1), Qt::NoButton,
                  Qt::LeftButton);
        QVERIFY(Probe::dock(*toolbar).dragged);
    }

    void droppedPanelKeepsItsGapToTheSelection() {
        auto toolbar = makeToolbar();
        const QRect selection(100, 200, 400, 400);
        const QRect bounds(0, 0, 1920, 1080);
        toolbar->positionNear(selection, bounds);
        toolbar->show();
        const QRect main = Probe::mainPanel(*toolbar);
        // Drop the main panel with 10 empty columns right of the selection, 40 px lower.
        const QPoint travel(selection.right() + 11 - main.left(), 40);
        const QPoint grab = grabPoint(*toolbar);
        sendMouse(toolbar.get(), QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
        sendMouse(toolbar.get(), QEvent::MouseMove, grab + travel, Qt::LeftButton);
        sendMouse(toolbar.get(), QEvent::MouseButtonRelease, grab + travel, Qt::NoButton,
                  Qt::LeftButton);
        const Toolbar::Dock dock = Probe::dock(*toolbar);
        QVERIFY(dock.dragged);
        QCOMPARE(dock.anchorX, 1.0);
        QCOMPARE(dock.offsetX, 10.0);

        // A wider selection: the gap stays.
        const QRect wider(100, 200, 500, 400);
        toolbar->positionNear(wider, bounds);
        QCOMPARE(Probe::mainPanel(*toolbar).left(), wider.right() + 11);
    }

    void panelDroppedOverTheMiddleStaysCentred() {
        auto toolbar = makeToolbar();
        const QRect selection(100, 100, 1000, 300);
        const QRect bounds(0, 0, 1920, 1080);
        toolbar->positionNear(selection, bounds);
        toolbar->show();
        const QRect main = Probe::mainPanel(*toolbar);
        // Centred on the selection, a little lower than the default place.
        const int centredLeft = selection.left() + (selection.width() - main.width()) / 2;
        const QPoint travel(centredLeft - main.left(), 20);
        const QPoint grab = grabPoint(*toolbar);
        sendMouse(toolbar.get(), QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
        sendMouse(toolbar.get(), QEvent::MouseMove, grab + travel, Qt::LeftButton);
        sendMouse(toolbar.get(), QEvent::MouseButtonRelease, grab + travel, Qt::NoButton,
                  Qt::LeftButton);
        const Toolbar::Dock dock = Probe::dock(*toolbar);
        QCOMPARE(dock.anchorX, 0.5);
        QCOMPARE(dock.offsetX, double(centredLeft - selection.left()) - 500.0);
        // Below the selection: anchored to its bottom edge.
        QCOMPARE(dock.anchorY, 1.0);

        // The selection grows: the panel is centred on it again.
        const QRect grown(100, 100, 1200, 300);
        toolbar->positionNear(grown, bounds);
        const QRect after = Probe::mainPanel(*toolbar);
        QVERIFY(std::abs(after.center().x() - grown.center().x()) <= 1);
        QCOMPARE(after.top(), main.top() + 20);
    }

    void escapeRestoresPlaceAndSummon() {
        auto toolbar = makeToolbar();
        toolbar->positionNear(QRect(600, 200, 800, 400), QRect(0, 0, 1920, 1080));
        toolbar->summonAt(QPoint(400, 700));
        const QPoint summoned = toolbar->pos();
        const Toolbar::Dock before = Probe::dock(*toolbar);
        const QPoint grab = grabPoint(*toolbar);
        sendMouse(toolbar.get(), QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
        sendMouse(toolbar.get(), QEvent::MouseMove, grab + QPoint(40, 30), Qt::LeftButton);
        QVERIFY(!Probe::dock(*toolbar).summoned);
        QCOMPARE(toolbar->pos(), summoned + QPoint(40, 30));

        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(toolbar.get(), &escape);
        QVERIFY(!Probe::dragging(*toolbar));
        QCOMPARE(toolbar->pos(), summoned);
        QVERIFY(Probe::dock(*toolbar).summoned);
        QCOMPARE(Probe::dock(*toolbar).summonPosition, before.summonPosition);
        QVERIFY(!Probe::dock(*toolbar).dragged);
    }

    void summonExpiresOutsideItsCorridor() {
        auto toolbar = makeToolbar();
        toolbar->positionNear(QRect(600, 200, 800, 400), QRect(0, 0, 1920, 1080));
        const QPoint cursor(300, 800);
        toolbar->summonAt(cursor);
        QVERIFY(toolbar->isVisible());
        const QRect panel = Probe::panel(*toolbar);
        QTimer* timer = Probe::summonTimer(*toolbar);
        QWidget elsewhere;

        // On the way from the summon point to the panel, and near the panel, it stays.
        sendMouse(&elsewhere, QEvent::MouseMove, (cursor + panel.center()) / 2, Qt::NoButton);
        QVERIFY(!timer->isActive());
        sendMouse(&elsewhere, QEvent::MouseMove, panel.topRight() + QPoint(79, 0), Qt::NoButton);
        QVERIFY(!timer->isActive());

        // Wandering off starts the 300 ms expiry; coming back into the panel stops it.
        sendMouse(&elsewhere, QEvent::MouseMove, QPoint(1800, 100), Qt::NoButton);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 300);
        sendMouse(&elsewhere, QEvent::MouseMove, panel.center(), Qt::NoButton);
        QVERIFY(!timer->isActive());

        QElapsedTimer clock;
        clock.start();
        sendMouse(&elsewhere, QEvent::MouseMove, QPoint(1800, 100), Qt::NoButton);
        QTest::qWait(150);
        if (clock.elapsed() < 280)
            QVERIFY(Probe::dock(*toolbar).summoned);
        QTRY_VERIFY_WITH_TIMEOUT(!Probe::dock(*toolbar).summoned, 5000);
        // Back at its normal place below the selection.
        QCOMPARE(Probe::mainPanel(*toolbar).top(), 200 + 400 + 10);
    }

    void geometryMoveCarriesTheToolbar_data() {
        QTest::addColumn<bool>("reposition");
        QTest::newRow("move keeps the offset") << false;
        QTest::newRow("resize follows the rules") << true;
    }
    void geometryMoveCarriesTheToolbar() {
        QFETCH(bool, reposition);
        auto toolbar = makeToolbar();
        const QRect bounds(0, 0, 1920, 1080);
        const QRect selection(600, 200, 600, 300);
        toolbar->positionNear(selection, bounds);
        const QRect before = Probe::mainPanel(*toolbar);
        toolbar->beginGeometry(reposition);
        const QRect moved = selection.translated(-100, 50).adjusted(0, 0, 40, 0);
        toolbar->positionNear(moved, bounds);
        const QRect during = Probe::mainPanel(*toolbar);
        if (reposition) {
            QCOMPARE(during.right(), moved.right());
            QCOMPARE(during.top(), moved.bottom() + 11);
        } else {
            QCOMPARE(during.topLeft(), before.topLeft() + QPoint(-100, 50));
        }
        toolbar->endGeometry(true);
        QCOMPARE(Probe::mainPanel(*toolbar).right(), moved.right());
    }
};

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ToolbarPlacementTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_toolbar_placement.moc"
