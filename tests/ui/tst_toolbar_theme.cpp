// The toolbar's themes and its own button classes.

#include "toolbar_probe.h"

#include "ui/design.h"

#include <QLayout>
#include <QMouseEvent>
#include <QPainter>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::rgba;
using sorvani::ui::toolbar_detail::ToolButton;

namespace {

// Checks the toolbar's two themes and how its buttons paint, by reading style sheets, margins and
// single pixels. Most tests set an appearance on a fresh Toolbar, which starts out dark, and then
// look at what changed; a switch of theme rebuilds the properties row, so control pointers taken
// before it must not be used afterwards except through a QPointer. Painting is sampled from an
// image that starts fully transparent and receives only the widget's own drawing, without window
// background or children, so an alpha of 0 means that nothing was painted there.
QImage rendered(QWidget* widget) {
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// Collects the sheets of the visible separators in the whole toolbar, so the main buttons'
// separators are covered along with those of the properties row.
QStringList separatorSheets(const Toolbar& toolbar) {
    QStringList sheets;
    for (QWidget* widget : toolbar.findChildren<QWidget*>()) {
        if (widget->property("sorvaniSeparator").toBool() && widget->isVisibleTo(&toolbar)) {
            sheets << widget->styleSheet();
        }
    }
    return sheets;
}

} // namespace

class ToolbarThemeTest : public QObject {
    Q_OBJECT

private slots:
    // The comparison is exact: case and surrounding spaces count, and whatever is not "light",
    // including the empty string, gives the dark theme.
    void onlyExactLightSelectsTheLightTheme_data() {
        QTest::addColumn<QString>("appearance");
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << QStringLiteral("light") << false;
        QTest::newRow("capitalised") << QStringLiteral("Light") << true;
        QTest::newRow("padded") << QStringLiteral(" light") << true;
        QTest::newRow("trailing space") << QStringLiteral("light ") << true;
        QTest::newRow("empty") << QString() << true;
        QTest::newRow("dark") << QStringLiteral("dark") << true;
    }

    void onlyExactLightSelectsTheLightTheme() {
        QFETCH(QString, appearance);
        QFETCH(bool, dark);
        Toolbar toolbar;
        toolbar.setAppearance(appearance);
        QCOMPARE(toolbar.property("dark").toBool(), dark);
        QCOMPARE(ToolbarProbe::margin(toolbar), dark ? 40 : 80);
        // The layout margins are the theme's outer margin plus fixed insets of 7 at the left,
        // right and bottom and 11 at the top: 40 gives 47 and 51, 80 gives 87 and 91.
        const QMargins expected = dark ? QMargins(47, 51, 47, 47) : QMargins(87, 91, 87, 87);
        QCOMPARE(toolbar.layout()->contentsMargins(), expected);
    }

    void switchingThemesRecoloursSeparatorsAndRebuildsTheRow() {
        Toolbar toolbar;
        showTool(toolbar, Tool::Text);
        // A QPointer turns null when its widget is destroyed, which is how the test tells a
        // rebuilt row from one that was merely recoloured.
        QPointer<QWidget> fontSize = control(toolbar, "字号");
        const QStringList dark = separatorSheets(toolbar);
        // The text tool's row has two separators of its own, so at least four means that the main
        // row's are checked too.
        QVERIFY(dark.size() >= 4);
        for (const QString& sheet : dark) {
            QCOMPARE(sheet, QStringLiteral("background:rgba(255,255,255,38);"));
        }

        toolbar.setAppearance(QStringLiteral("light"));
        // The old row's deletion may be deferred, so it is carried out before the pointer is
        // tested and the separators are counted again.
        flushDeletes();
        QVERIFY(fontSize.isNull());
        const QStringList light = separatorSheets(toolbar);
        QCOMPARE(light.size(), dark.size());
        for (const QString& sheet : light) {
            QCOMPARE(sheet, QStringLiteral("background:rgba(205,211,198,77);"));
        }
        // Only the start of the sheet and one later rule are compared, so rules in between can
        // change without touching this test.
        QVERIFY(toolbar.styleSheet().startsWith(
            QStringLiteral("QLabel{background:transparent;color:#202721;"
                           "font-family:'Microsoft YaHei UI';font-size:11px;}"
                           "QSpinBox{background:#FFFFFF;color:#202721;border:1px solid #C9CEC4;")));
        QVERIFY(toolbar.styleSheet().contains(
            QStringLiteral("QSpinBox::up-button:pressed,QSpinBox::down-button:pressed{"
                           "background:#D6E0C4;}")));
    }

    void sameThemeChangesNothing() {
        Toolbar toolbar;
        showTool(toolbar, Tool::Pen);
        QPointer<QWidget> width = control(toolbar, "粗细");
        toolbar.setAppearance(QStringLiteral("dark"));
        // An unknown name also means dark, so it is no change of theme either, and the number
        // field has to survive both calls.
        toolbar.setAppearance(QStringLiteral("anything"));
        flushDeletes();
        QVERIFY(width);
    }

    // The dark sheet where it shows: the number field's ground and both of its step buttons.
    void darkNumberFieldColours() {
        Toolbar toolbar;
        showTool(toolbar, Tool::Pen);
        auto* width = control<QSpinBox>(toolbar, "粗细");
        QVERIFY(width);
        // The samples below lie near the left edge and 13 pixels in from the right, so the field
        // must be large enough to keep them apart and on their own parts.
        QVERIFY(width->width() > 30 && width->height() > 16);
        const QImage image = width->grab().toImage();
        const int right = image.width() - 1;
        // Clear of the text on the left and of the arrows in the buttons' middle.
        QCOMPARE(QColor(image.pixel(6, 3)), rgba("#161616"));
        // The two samples share an x inside the step buttons; one is near the top, for the up
        // button, the other near the bottom, for the down button.
        QCOMPARE(QColor(image.pixel(right - 13, 4)), rgba("#292929"));
        QCOMPARE(QColor(image.pixel(right - 13, image.height() - 5)), rgba("#292929"));
    }

    void themeSwitchDuringAPreviewRevertsAndPublishes() {
        Toolbar toolbar;
        std::vector<Style> commits;
        toolbar.requestStyleCommit = [&](const Style& style) {
            commits.push_back(style);
            return true;
        };
        showTool(toolbar, Tool::Highlighter);
        auto* slider = control<QSlider>(toolbar, "不透明度");
        // The slider must count as held before its value changes; otherwise the change would be
        // committed at once, like a keyboard step, and there would be no preview to revert.
        slider->setSliderDown(true);
        slider->setValue(30);
        toolbar.setAppearance(QStringLiteral("light"));
        QCOMPARE(commits.size(), std::size_t(1));
        // The commit carries the opacity from before the preview, 1.0, and not the previewed 0.3,
        // so the receiver is brought back too.
        QCOMPARE(commits.front().opacity, 1.0);
        QCOMPARE(ToolbarProbe::style(toolbar).opacity, 1.0);
    }

    // Fill colours sampled at the left edge, clear of icon and label.
    void buttonFills_data() {
        QTest::addColumn<QString>("appearance");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QColor>("fill");
        QTest::newRow("accent") << "dark"
                                << "复制" << false << true << rgba("#D8EB55");
        QTest::newRow("accent light") << "light"
                                      << "复制" << false << true << rgba("#D8EB55");
        QTest::newRow("checked dark") << "dark"
                                      << "画笔" << true << true << rgba("#D5DFAA");
        QTest::newRow("checked light") << "light"
                                       << "画笔" << true << true << rgba("#E4EDAA");
        QTest::newRow("plain") << "dark"
                               << "画笔" << false << true << QColor(Qt::transparent);
        QColor dimDark = rgba("#D5DFAA");
        // A disabled button keeps its checked colour at lower opacity: 0.42 of 255 is an alpha of
        // about 107 in the dark theme, and 0.3 is about 77 in the light one.
        dimDark.setAlphaF(0.42);
        QColor dimLight = rgba("#E4EDAA");
        dimLight.setAlphaF(0.3);
        QTest::newRow("disabled dark") << "dark"
                                       << "画笔" << true << false << dimDark;
        QTest::newRow("disabled light") << "light"
                                        << "画笔" << true << false << dimLight;
    }

    void buttonFills() {
        QFETCH(QString, appearance);
        QFETCH(QString, label);
        QFETCH(bool, checked);
        QFETCH(bool, enabled);
        QFETCH(QColor, fill);
        Toolbar toolbar;
        toolbar.setAppearance(appearance);
        ToolButton* button = mainButton(toolbar, label);
        button->setChecked(checked);
        button->setEnabled(enabled);
        const QColor sampled = rendered(button).pixelColor(2, 24);
        QVERIFY2(std::abs(sampled.alpha() - fill.alpha()) <= 2,
                 qPrintable(QString::number(sampled.alpha())));
        // Opaque fills must match exactly. Translucent ones lose precision in the premultiplied
        // image: at alpha 77 one stored step is 255/77, about 3.3 colour levels, so rounding
        // shifts a channel by up to about 2. At alpha 0 there is no colour to compare.
        if (fill.alpha() == 255) {
            QCOMPARE(sampled.rgb(), fill.rgb());
        } else if (fill.alpha() > 0) {
            const QColor& opaque = sampled; // pixelColor un-premultiplies
            QVERIFY(std::abs(opaque.red() - fill.red()) <= 3);
            QVERIFY(std::abs(opaque.green() - fill.green()) <= 3);
            QVERIFY(std::abs(opaque.blue() - fill.blue()) <= 3);
        }
    }

    void keyLetterAndChevronOnlyWhereTheyBelong() {
        Toolbar toolbar;
        // The key letter's corner and the chevron under it stay empty on an action button.
        const QImage save = rendered(mainButton(toolbar, "保存"));
        const QImage shape = rendered(mainButton(toolbar, "矩形"));
        const auto inked = [](const QImage& image, const QRect& area) {
            // QRect's bottom() and right() are the last row and column inside the area, so the
            // loops include them.
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    if (qAlpha(image.pixel(x, y)) > 0) {
                        return true;
                    }
                }
            }
            return false;
        };
        // Both areas are measured from the right edge of a button 48 wide: the letter takes x 34
        // to 45 and y 2 to 11, the chevron x 39 to 45 and y 21 to 25.
        const QRect keyCorner(48 - 14, 2, 12, 10);
        const QRect chevron(48 - 9, 21, 7, 5);
        QVERIFY(!inked(save, keyCorner));
        QVERIFY(!inked(save, chevron));
        // The rectangle button is the counterpart that shows both areas are in the right place;
        // without it, the empty results above could come from looking at the wrong spot.
        QVERIFY(inked(shape, keyCorner));
        QVERIFY(inked(shape, chevron));
        QVERIFY(!inked(rendered(mainButton(toolbar, "箭头")), chevron));
    }

    void keyboardFocusFollowsTheWayFocusCame() {
        Toolbar toolbar;
        QVERIFY(exposed(toolbar));
        ToolButton* save = mainButton(toolbar, "保存");
        save->setFocus(Qt::TabFocusReason);
        QVERIFY(save->property("keyboardFocus").toBool());

        // A right press is the summon gesture and keeps the ring; a left press removes it.
        QTest::mousePress(save, Qt::RightButton);
        QTest::mouseRelease(save, Qt::RightButton);
        QVERIFY(save->property("keyboardFocus").toBool());
        QTest::mousePress(save, Qt::LeftButton);
        QTest::mouseRelease(save, Qt::LeftButton);
        QVERIFY(!save->property("keyboardFocus").toBool());

        // Focus is dropped first because setFocus() on a widget that already has it delivers no
        // new focus event, and the mouse reason would go unseen.
        save->clearFocus();
        save->setFocus(Qt::MouseFocusReason);
        QVERIFY(!save->property("keyboardFocus").toBool());
    }

    void compactButtonKeepsPressedLookOffThePointer() {
        Toolbar toolbar;
        showTool(toolbar, Tool::Rectangle);
        // The click opens the shape variants, and the row is then shown again so that the ellipse
        // variant can be found in it.
        mainButton(toolbar, "矩形")->click();
        showTool(toolbar, Tool::Rectangle);
        auto* ellipse = control<ToolButton>(toolbar, "椭圆");
        QVERIFY(ellipse != nullptr && ellipse->compact);
        // setDown() presses the button without any mouse event, so the pressed fill has to come
        // from the button's state alone. Once it is released, the same pixel must be empty again.
        ellipse->setDown(true);
        QCOMPARE(rendered(ellipse).pixelColor(2, 17).rgb(), rgba("#515B3D").rgb());
        ellipse->setDown(false);
        QCOMPARE(rendered(ellipse).pixelColor(2, 17).alpha(), 0);
    }
};

QTEST_MAIN(ToolbarThemeTest)
#include "tst_toolbar_theme.moc"
