/*
 * Checks a frameless popup menu whose visible panel sits inside a transparent 36 px margin: its
 * window setup, what a mouse press does on either side of the panel's edge, and which pixels a
 * grab contains. The tests build their menu through a small struct that also owns its parent.
 * Those that send input or depend on showing call popup() and need it to succeed first, while the
 * painting tests lay the menu out and grab it without showing it. Most fixed coordinates follow
 * from the 36 px margin.
 */
#include "ui/options_menu.h"

#include "platform/fonts.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QProxyStyle>
#include <QSignalSpy>
#include <QTest>

using sorvani::ui::OptionsMenu;

namespace {

// Records the menu items a style is asked to draw.
class RecordingStyle : public QProxyStyle {
    Q_OBJECT
public:
    QStringList drawnItems;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        if (element == CE_MenuItem) {
            // An option that is not a menu item is recorded as an empty string, so it shows up as
            // a mismatch in the list instead of being dropped. The const_cast is needed because
            // drawControl is const in QStyle.
            const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
            const_cast<RecordingStyle*>(this)->drawnItems << (item ? item->text : QString());
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

// The parent is declared before the menu because the menu's initialiser uses it. It also deletes
// the menu and, through it, the actions, so the raw pointers need no cleanup and must not outlive
// the struct.
struct ShownMenu {
    QWidget parent;
    OptionsMenu* menu = new OptionsMenu(&parent);
    QAction* first = nullptr;
    QAction* second = nullptr;

    ShownMenu() {
        menu->setObjectName("pin-context-menu");
        first = menu->addAction(QStringLiteral("复制"));
        second = menu->addAction(QStringLiteral("保存"));
    }
    // Returns false if the menu is not exposed in time. Tests check the result, since a press on a
    // hidden menu would prove nothing.
    bool popup() {
        menu->popup(QPoint(100, 100));
        return QTest::qWaitForWindowExposed(menu);
    }
};

} // namespace

class OptionsMenuTest : public QObject {
    Q_OBJECT
private slots:
    void setUpGivesAFramelessTranslucentMenu() {
        ShownMenu shown;
        const Qt::WindowFlags flags = shown.menu->windowFlags();
        QVERIFY(flags.testFlag(Qt::Popup));
        QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
        QVERIFY(flags.testFlag(Qt::NoDropShadowWindowHint));
        QVERIFY(shown.menu->testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(shown.menu->font().family(), QStringLiteral("Microsoft YaHei UI"));
        // 42 is the 36 px margin plus those 6 px.
        QCOMPARE(shown.menu->font().pixelSize(), 12);
        // Items start 6 px inside the visible panel.
        QCOMPARE(shown.menu->actionGeometry(shown.first).topLeft(), QPoint(42, 42));
    }

    void marginPressHidesAndIsConsumed() {
        ShownMenu shown;
        QVERIFY(shown.popup());
        QSignalSpy hidden(shown.menu, &QMenu::aboutToHide);
        QSignalSpy triggered(shown.menu, &QMenu::triggered);
        // In the menu's own coordinates x = 10 lies in the left margin, while y = 50 is already
        // below the panel's top at 36. The press therefore lands beside the panel, level with the
        // items.
        QTest::mousePress(shown.menu, Qt::LeftButton, {}, QPoint(10, 50));
        QVERIFY(!shown.menu->isVisible());
        QCOMPARE(hidden.size(), 1);
        QCOMPARE(triggered.size(), 0);
    }

    void insidePressReachesTheMenu() {
        ShownMenu shown;
        QVERIFY(shown.popup());
        QSignalSpy triggered(shown.menu, &QMenu::triggered);
        const QPoint onSecond = shown.menu->actionGeometry(shown.second).center();
        QTest::mousePress(shown.menu, Qt::LeftButton, {}, onSecond);
        // The press alone makes the item active and keeps the menu open; the action is triggered
        // by the release.
        QVERIFY(shown.menu->isVisible());
        QCOMPARE(shown.menu->activeAction(), shown.second);
        QTest::mouseRelease(shown.menu, Qt::LeftButton, {}, onSecond);
        QCOMPARE(triggered.size(), 1);
        QCOMPARE(triggered.first().first().value<QAction*>(), shown.second);
    }

    void pressOnThePanelEdgeCountsAsInside() {
        ShownMenu shown;
        QVERIFY(shown.popup());
        // The panel's top-left corner belongs to it, and one pixel further left does not. The
        // inside press has to come first, as the outside one closes the menu.
        QVERIFY(shown.menu->panelRect().contains(QPointF(36, 36)));
        QTest::mousePress(shown.menu, Qt::LeftButton, {}, QPoint(36, 36));
        QVERIFY(shown.menu->isVisible());
        QTest::mousePress(shown.menu, Qt::LeftButton, {}, QPoint(35, 36));
        QVERIFY(!shown.menu->isVisible());
    }

    void hiddenActionsAreNotPainted() {
        ShownMenu shown;
        QAction* hiddenAction = shown.menu->addAction(QStringLiteral("隐藏"));
        hiddenAction->setVisible(false);
        shown.menu->addAction(QStringLiteral("关闭"));
        RecordingStyle style;
        // A widget's own style sheet puts Qt's style-sheet style in front of the style set on it,
        // so it is cleared before the recording style goes in.
        shown.menu->setStyleSheet(QString());
        shown.menu->setStyle(&style);
        shown.menu->adjustSize();
        QVERIFY(shown.menu->actionGeometry(hiddenAction).isEmpty());
        shown.menu->grab();
        QCOMPARE(style.drawnItems, (QStringList{QStringLiteral("复制"), QStringLiteral("保存"),
                                                QStringLiteral("关闭")}));
        // setStyle takes no ownership, and the style, declared after the menu's struct, is
        // destroyed before it. Without this reset the menu would be left with a dangling style.
        shown.menu->setStyle(nullptr);
    }

    void marginsStayTransparentInAGrab() {
        ShownMenu shown;
        shown.menu->adjustSize();
        const QImage image = shown.menu->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // Two margins of 36 px make 72. In a smaller image the panel would be empty and the points
        // sampled below would mean nothing.
        QVERIFY(image.width() > 72 && image.height() > 72);
        const int right = image.width() - 1;
        const int bottom = image.height() - 1;
        for (const QPoint corner : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom),
                                    QPoint(right, bottom), QPoint(image.width() / 2, 0)})
            QCOMPARE(qAlpha(image.pixel(corner)), 0);
        // The panel is opaque, and its shadow falls below it into the margin.
        QCOMPARE(image.pixel(image.width() / 2, 38), QColor("#F7F7F7").rgba());
        // Row 36 is the panel's first row. The bottom margin starts at bottom - 35, so the next
        // check, at bottom - 30, samples the shadow a few pixels below the panel.
        QCOMPARE(qAlpha(image.pixel(image.width() / 2, 36)), 255);
        QVERIFY(qAlpha(image.pixel(image.width() / 2, bottom - 30)) > 0);
        // Both points lie 20 px in from their edge. A shadow centred on the panel would give equal
        // values, so the comparison shows that it is shifted downwards.
        QCOMPARE(qAlpha(image.pixel(image.width() / 2, 20)) <
                     qAlpha(image.pixel(image.width() / 2, bottom - 20)),
                 true);
    }

    void menuSmallerThanItsMarginsStillPaints() {
        ShownMenu shown;
        // 60 is less than the two margins' 72, so no room is left for the panel.
        shown.menu->setFixedSize(60, 60);
        QVERIFY(shown.menu->panelRect().isEmpty());
        const QImage image = shown.menu->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // The clear band is read at x = 30, left of the items, which start at x = 42, so the item
        // text cannot disturb it.
        QCOMPARE(image.size(), QSize(60, 60));
        // The empty panel casts no shadow: the band below the middle, where it would fall,
        // stays clear.
        for (int y = 44; y < 60; ++y)
            QCOMPARE(qAlpha(image.pixel(30, y)), 0);
        // The first item is still drawn where its geometry lies, beyond the panel.
        const QRect item = shown.menu->actionGeometry(shown.first).intersected(image.rect());
        QVERIFY(!item.isEmpty());
        // Ink means a pixel more than half opaque and fairly dark. Both loops stop at the first
        // one, since a single such pixel proves that the text was drawn.
        bool ink = false;
        for (int y = item.top(); y <= item.bottom() && !ink; ++y)
            for (int x = item.left(); x <= item.right() && !ink; ++x)
                ink = qAlpha(image.pixel(x, y)) > 128 && qGray(image.pixel(x, y)) < 150;
        QVERIFY(ink);
    }

    void showingRemovesAGraphicsEffect() {
        ShownMenu shown;
        // The widget takes ownership of the effect, so the test does not delete it.
        shown.menu->setGraphicsEffect(new QGraphicsDropShadowEffect);
        QVERIFY(shown.popup());
        QVERIFY(shown.menu->graphicsEffect() == nullptr);
    }
};

// Written out so that the font substitutes are installed after the application exists and before
// the first menu is built.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    sorvani::platform::installFontSubstitutes();
    OptionsMenuTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_options_menu.moc"
