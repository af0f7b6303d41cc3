// The properties row: its content per tool, the swatches, the number fields and the sliders, and
// the requests their edits raise.

#include "toolbar_probe.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QSlider>
#include <QToolTip>

#include <cmath>

// Drives a Toolbar from outside and checks its properties row. Widgets are reached through
// ToolbarProbe, edits are made by clicks, keys and value changes, and the requests they raise land
// in a Recorder, whose grant flags decide whether the toolbar may keep a new value. A test that
// records attaches its hooks before it edits anything, and showTool() fills the row for a tool and
// a style. rowContent() and checkedSwatches() turn the row into string lists, so a wrong order or
// a stray check is readable in the failure text. Declaring Style as a metatype lets it serve as a
// test data column.
Q_DECLARE_METATYPE(sorvani::Style)

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::toolbar_detail::ColorButton;
using sorvani::ui::toolbar_detail::NumberField;
using sorvani::ui::toolbar_detail::PropertySlider;
using sorvani::ui::toolbar_detail::ToolButton;

namespace {

// The row's visible controls from left to right: "|" a separator, "#e61b1b" a swatch,
// "[粗细 1-16]" a number field, "<颗粒 8-32>" a slider, "(矩形)" a variant, plain text a label.
QStringList rowContent(Toolbar& toolbar) {
    QWidget* row = ToolbarProbe::propertiesRow(toolbar);
    // The order of the result rests on widget positions, which mean nothing until the layout has
    // run, so it is run before any of them is read.
    toolbar.layout()->activate();
    QCoreApplication::processEvents(); // the groups lay out their own children on resize
    struct Item {
        int x;
        QString text;
    };
    std::vector<Item> items;
    // The search is recursive, so it finds controls nested in groups and also the inner parts of
    // composite controls; the branches below have to drop those parts again.
    for (QWidget* widget : row->findChildren<QWidget*>()) {
        // isVisibleTo() asks whether a widget would show if the toolbar did, so controls hidden
        // within the row are dropped even when the toolbar itself was never put on screen.
        if (!widget->isVisibleTo(&toolbar)) {
            continue;
        }
        // Controls may sit at different depths, and x() is relative to the direct parent. Mapping
        // into the row makes the positions comparable.
        const int x = widget->mapTo(row, QPoint(0, 0)).x();
        QString text;
        if (widget->property("sorvaniSeparator").toBool()) {
            text = QStringLiteral("|");
        } else if (qobject_cast<QLineEdit*>(widget) != nullptr) {
            // This is the editor inside a spin box. The number field around it gets its own entry,
            // so listing both would show one control twice.
            continue;
        } else if (auto* field = dynamic_cast<NumberField*>(widget)) {
            text = QStringLiteral("[%1 %2-%3]")
                       .arg(field->accessibleName())
                       .arg(field->minimum())
                       .arg(field->maximum());
        } else if (auto* slider = dynamic_cast<PropertySlider*>(widget)) {
            text = QStringLiteral("<%1 %2-%3>")
                       .arg(slider->accessibleName())
                       .arg(slider->minimum())
                       .arg(slider->maximum());
        } else if (auto* swatch = dynamic_cast<ColorButton*>(widget)) {
            text = swatch->accessibleName();
        } else if (auto* button = dynamic_cast<ToolButton*>(widget)) {
            text = QStringLiteral("(%1)").arg(button->accessibleName());
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            // With the grain at 16 the row holds the labels "颗粒" and "16", and only the first is
            // listed, which keeps the expected content independent of the current value. The empty
            // check has to come first because at(0) needs a character.
            if (label->text().isEmpty() || label->text().at(0).isDigit()) {
                continue; // a slider's value
            }
            text = label->text();
        } else {
            continue;
        }
        items.push_back({x, text});
    }
    // findChildren() follows the object tree rather than the screen, so the left-to-right order is
    // made here. Widgets with the same x keep the order in which they were found.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.x < b.x; });
    QStringList content;
    for (const Item& item : items) {
        content << item.text;
    }
    return content;
}

// Accessible names of the stroke swatches, in the order they stand in the row. They are compared
// as strings, so the lower case matters, unlike in the QColor names used further down.
const QStringList kStroke = {"#e61b1b", "#ffe600", "#44c8f4", "#26e600", "#111111", "#ffffff"};

// Lists the checked swatches in the order findChildren() gives them, without sorting by position.
// Stroke and background swatches are of the same class, so for the text tool one list holds the
// check of both groups.
QStringList checkedSwatches(const Toolbar& toolbar) {
    QStringList names;
    for (auto* swatch : ToolbarProbe::propertiesRow(toolbar)->findChildren<ColorButton*>()) {
        if (swatch->isVisibleTo(&toolbar) && swatch->isChecked()) {
            names << swatch->accessibleName();
        }
    }
    return names;
}

// Replaces just the colour of the pen's default style, so that a swatch test varies nothing else.
// Channels run from 0 to 1: 230 of 255 is about 0.902.
Style withColour(double r, double g, double b, double a = 1.0) {
    Style style = defaultStyle(Tool::Pen);
    style.color = {r, g, b, a};
    return style;
}

} // namespace

class ToolbarPropertiesTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and each of its data rows. The tooltip belongs
    // to the whole application, so one raised by numberFieldKeys() could otherwise still be read
    // by a later test.
    void cleanup() {
        QToolTip::hideText();
        flushDeletes();
    }

    // The tool is stored as a plain number and cast back to Tool in the test. A height of 0
    // doubles as the mark for a hidden row, and the row with open variants is 48 high where the
    // other filled rows are 38.
    void contentPerTool_data() {
        QTest::addColumn<int>("tool");
        QTest::addColumn<bool>("variants");
        QTest::addColumn<QStringList>("content");
        QTest::addColumn<int>("height");
        const QStringList stroke = kStroke;
        QTest::newRow("none") << 0 << false << QStringList() << 0;
        QTest::newRow("rectangle")
            << 1 << false << stroke + QStringList{"|", "粗细", "[粗细 1-16]"} << 38;
        QTest::newRow("ellipse with variants")
            << 2 << true
            << QStringList{"(矩形)", "(椭圆)", "(直线)", "|"} + stroke +
                   QStringList{"|", "粗细", "[粗细 1-16]"}
            << 48;
        QTest::newRow("arrow") << 4 << false << stroke + QStringList{"|", "粗细", "[粗细 1-16]"}
                               << 38;
        QTest::newRow("highlighter")
            << 5 << false << stroke + QStringList{"|", "不透明度", "<不透明度 0-100>"} << 38;
        QTest::newRow("pen") << 6 << false << stroke + QStringList{"|", "粗细", "[粗细 1-16]"}
                             << 38;
        QTest::newRow("text") << 7 << false
                              << stroke + QStringList{"|",
                                                      "字号",
                                                      "[字号 12-72]",
                                                      "|",
                                                      "底色",
                                                      "无填充",
                                                      "底色 #ffe600",
                                                      "底色 #ffffff",
                                                      "底色 #f7a3a3",
                                                      "底色 #a1e0f8",
                                                      "底色 #95f280",
                                                      "底色 #111111"}
                              << 38;
        QTest::newRow("mosaic") << 8 << false << QStringList{"颗粒", "<颗粒 8-32>"} << 38;
        // The next number starts at 1 here because showTool() is called without a number of its
        // own; nextNumberField() passes 0 and gets a minimum of 0 instead.
        QTest::newRow("marker") << 9 << false
                                << stroke + QStringList{"|", "下一编号", "[下一编号 1-999]",
                                                        "|", "大小",     "[大小 16-96]"}
                                << 38;
    }

    void contentPerTool() {
        QFETCH(int, tool);
        QFETCH(bool, variants);
        QFETCH(QStringList, content);
        QFETCH(int, height);
        Toolbar toolbar;
        // Positions and heights are read below, so the window is brought up before the row is
        // filled.
        QVERIFY(exposed(toolbar));
        if (variants)
            openShapeVariants(toolbar);
        showTool(toolbar, Tool(tool));
        QCOMPARE(rowContent(toolbar), content);
        QCOMPARE(ToolbarProbe::propertiesRow(toolbar)->height(), height);
        QCOMPARE(ToolbarProbe::propertiesRow(toolbar)->isVisibleTo(&toolbar), height != 0);
    }

    void separatorGaps_data() {
        QTest::addColumn<int>("tool");
        QTest::addColumn<bool>("variants");
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("pen") << int(Tool::Pen) << false << 12 << 12;
        QTest::newRow("after the variants") << int(Tool::Rectangle) << true << 13 << 13;
        QTest::newRow("opacity") << int(Tool::Highlighter) << false << 14 << 12;
    }

    // The spacing on each side of the first separator of the row.
    void separatorGaps() {
        QFETCH(int, tool);
        QFETCH(bool, variants);
        QFETCH(int, before);
        QFETCH(int, after);
        Toolbar toolbar;
        if (variants)
            openShapeVariants(toolbar);
        showTool(toolbar, Tool(tool));
        QHBoxLayout* layout = ToolbarProbe::propertiesLayout(toolbar);
        // Starting at 1 and stopping before the last item keeps i - 1 and i + 1 inside the layout:
        // with five items, indices 1 to 3 are tried.
        for (int i = 1; i + 1 < layout->count(); ++i) {
            // widget() is null for spacer items, which make up the gaps, so the pointer is tested
            // before its property is read.
            QWidget* widget = layout->itemAt(i)->widget();
            if (widget != nullptr && widget->property("sorvaniSeparator").toBool()) {
                // The gaps are spacer items of their own beside the separator, not the layout's
                // spacing. Both neighbours have to be spacers, as spacerItem() returns null for
                // anything else.
                QCOMPARE(layout->itemAt(i - 1)->spacerItem()->sizeHint().width(), before);
                QCOMPARE(layout->itemAt(i + 1)->spacerItem()->sizeHint().width(), after);
                QCOMPARE(widget->size(), QSize(1, 20));
                // Only the first separator is measured. Leaving the loop without coming here means
                // the row had none, which counts as a failure.
                return;
            }
        }
        QFAIL("no separator in the row");
    }

    // The rows bracket the tolerance. For #e61b1b the red channel is 230/255, about 0.90196, so
    // 0.902 matches while 0.91 is about 0.008 off and does not. For #111111 each channel is
    // 17/255, about 0.0667, so 0.0686 is about 0.0019 off and still matches.
    void swatchCheckTolerance_data() {
        QTest::addColumn<Style>("style");
        QTest::addColumn<QStringList>("checked");
        QTest::newRow("within tolerance, alpha ignored")
            << withColour(0.902, 0.106, 0.106, 0.5) << QStringList{"#e61b1b"};
        QTest::newRow("red off by 0.008") << withColour(0.91, 0.106, 0.106) << QStringList();
        QTest::newRow("white") << withColour(1, 1, 1) << QStringList{"#ffffff"};
        QTest::newRow("near black") << withColour(0.0686, 0.0686, 0.0686) << QStringList{"#111111"};
    }

    void swatchCheckTolerance() {
        QFETCH(Style, style);
        QFETCH(QStringList, checked);
        Toolbar toolbar;
        showTool(toolbar, Tool::Pen, style);
        QCOMPARE(checkedSwatches(toolbar), checked);
    }

    void noFillIsCheckedWithoutBackground() {
        Toolbar toolbar;
        Style style = defaultStyle(Tool::Text);
        // The same yellow exists as a stroke swatch and as "底色 #ffe600". The check below proves
        // that the text colour marks only the stroke one, while the missing background marks
        // "无填充".
        style.color = {1.0, 230 / 255.0, 0.0, 1.0}; // equals a background entry
        showTool(toolbar, Tool::Text, style);
        QCOMPARE(checkedSwatches(toolbar), (QStringList{"#ffe600", "无填充"}));

        // #f7a3a3 is 247, 163, 163, or about 0.9686, 0.6392, 0.6392, so these three decimals fall
        // within the matching tolerance.
        style.background = Color{0.969, 0.639, 0.639, 1.0};
        showTool(toolbar, Tool::Text, style);
        QCOMPARE(checkedSwatches(toolbar), (QStringList{"#ffe600", "底色 #f7a3a3"}));
    }

    void swatchClicksAskToCommitThatColour() {
        Toolbar toolbar;
        Recorder hooks;
        hooks.attach(toolbar);
        showTool(toolbar, Tool::Text);
        control<QAbstractButton>(toolbar, "#ffe600")->click();
        // A count of one also shows that filling the row in showTool() asked for no commit by
        // itself.
        QCOMPARE(hooks.commits.size(), std::size_t(1));
        const QColor yellow(QStringLiteral("#FFE600"));
        // The expected channels are taken from a QColor rather than written as 230/255.0, so they
        // carry the same rounding as a colour converted through redF() and its siblings.
        const Color expected{double(yellow.redF()), double(yellow.greenF()), double(yellow.blueF()),
                             1.0};
        QCOMPARE(hooks.commits.back().color, expected);
        QVERIFY(!hooks.commits.back().background.has_value());

        control<QAbstractButton>(toolbar, "底色 #a1e0f8")->click();
        QVERIFY(hooks.commits.back().background.has_value());
        QCOMPARE(hooks.commits.back().background->b, double(QColor("#A1E0F8").blueF()));
        // Changing the background must leave the text colour alone, so this request still carries
        // the yellow accepted from the first click.
        QCOMPARE(hooks.commits.back().color, expected);
        control<QAbstractButton>(toolbar, "无填充")->click();
        QVERIFY(!hooks.commits.back().background.has_value());
    }

    void refusedSwatchRestoresStyleAndChecks() {
        Toolbar toolbar;
        Recorder hooks;
        hooks.attach(toolbar);
        // The recorder still logs a refused request, so the count below is 1 although the toolbar
        // may not keep the colour.
        hooks.grantCommit = false;
        showTool(toolbar, Tool::Pen);
        control<QAbstractButton>(toolbar, "#44c8f4")->click();
        QCOMPARE(hooks.commits.size(), std::size_t(1));
        QCOMPARE(ToolbarProbe::style(toolbar).color, defaultStyle(Tool::Pen).color);
        // A click checks the blue swatch by itself, so after the refusal the toolbar has to move
        // the check back to the red that the restored style holds.
        QCOMPARE(checkedSwatches(toolbar), QStringList{"#e61b1b"});
        QVERIFY(ToolbarProbe::inputRefused(toolbar));

        // The pending refusal fails the next click's flush: nothing is asked, checks stay.
        hooks.grantCommit = true;
        control<QAbstractButton>(toolbar, "#111111")->click();
        QCOMPARE(hooks.commits.size(), std::size_t(1));
        QCOMPARE(checkedSwatches(toolbar), QStringList{"#e61b1b"});
    }

    void numberFieldsShowTruncatedAndSlidersRoundedValues() {
        Toolbar toolbar;
        Style style = defaultStyle(Tool::NumberedMarker);
        // Truncation turns 24.9 into 24 where rounding would give 25. The sliders below do round:
        // 15.6 becomes 16, and an opacity of 0.456 is 45.6 percent and becomes 46.
        style.textSize = 24.9;
        showTool(toolbar, Tool::NumberedMarker, style);
        QCOMPARE(control<QSpinBox>(toolbar, "大小")->value(), 24);
        style = defaultStyle(Tool::Mosaic);
        style.mosaicCell = 15.6;
        showTool(toolbar, Tool::Mosaic, style);
        QCOMPARE(control<QSlider>(toolbar, "颗粒")->value(), 16);
        bool valueShown = false;
        // The slider's value is a separate label, found here by its text. The visibility test
        // keeps a hidden label that happens to read "16" from counting.
        for (QLabel* label : ToolbarProbe::propertiesRow(toolbar)->findChildren<QLabel*>()) {
            valueShown |= label->isVisibleTo(&toolbar) && label->text() == QStringLiteral("16");
        }
        QVERIFY(valueShown);
        style = defaultStyle(Tool::Highlighter);
        style.opacity = 0.456;
        showTool(toolbar, Tool::Highlighter, style);
        QCOMPARE(control<QSlider>(toolbar, "不透明度")->value(), 46);
    }

    void styleNumberFieldCommitsItsField() {
        Toolbar toolbar;
        Recorder hooks;
        hooks.attach(toolbar);
        showTool(toolbar, Tool::Text);
        // setValue() is enough to raise the commit; neither Return nor a change of focus is
        // needed.
        control<QSpinBox>(toolbar, "字号")->setValue(40);
        QCOMPARE(hooks.commits.size(), std::size_t(1));
        QCOMPARE(hooks.commits.front().textSize, 40.0);
        QCOMPARE(ToolbarProbe::style(toolbar).textSize, 40.0);

        hooks.grantCommit = false;
        control<QSpinBox>(toolbar, "字号")->setValue(50);
        // After a refusal the style and the field must agree again on the last accepted size, 40,
        // and not on the 50 that was asked for.
        QCOMPARE(ToolbarProbe::style(toolbar).textSize, 40.0);
        QCOMPARE(control<QSpinBox>(toolbar, "字号")->value(), 40);
    }

    void nextNumberField() {
        Toolbar toolbar;
        Recorder hooks;
        hooks.attach(toolbar);
        int notified = 0;
        toolbar.onNextNumberChanged = [&](int number) { notified = number; };
        // A next number of 0 stands for none to show: the minimum drops to 0 so that the spin box
        // can display its special text there.
        showTool(toolbar, Tool::NumberedMarker, defaultStyle(Tool::NumberedMarker), 0);
        auto* number = control<QSpinBox>(toolbar, "下一编号");
        QCOMPARE(number->text(), QStringLiteral("—"));
        QCOMPARE(number->minimum(), 0);
        QCOMPARE(number->maximum(), 999);
        // The field already holds 0, and a spin box reports no change when it is set to its
        // present value, so no request may follow.
        number->setValue(0);
        QVERIFY(hooks.numbers.empty());

        // The pointer taken above is used again below, so showing the same tool with another
        // number has to update the existing field, not build a new one.
        showTool(toolbar, Tool::NumberedMarker, defaultStyle(Tool::NumberedMarker), 5);
        QCOMPARE(number->minimum(), 1);
        QCOMPARE(number->specialValueText(), QString());
        number->setValue(12);
        QCOMPARE(hooks.numbers, std::vector<int>{12});
        QCOMPARE(notified, 12);
        QCOMPARE(ToolbarProbe::nextNumber(toolbar), 12);

        hooks.grantNumber = false;
        // The notification follows only an accepted number. With the request refused, the field,
        // the toolbar's own number and the last notified value all stay at 12.
        number->setValue(30);
        QCOMPARE(number->value(), 12);
        QCOMPARE(ToolbarProbe::nextNumber(toolbar), 12);
        QCOMPARE(notified, 12);
        QVERIFY(ToolbarProbe::inputRefused(toolbar));
    }

    void numberFieldKeys() {
        Toolbar toolbar;
        Recorder hooks;
        hooks.attach(toolbar);
        // Focus and key handling need a shown, active window, so this comes before setFocus() and
        // the key clicks.
        QVERIFY(exposed(toolbar));
        showTool(toolbar, Tool::Pen);
        auto* width = control<QSpinBox>(toolbar, "粗细");
        width->setFocus(Qt::TabFocusReason);
        QVERIFY(width->property("keyboardFocus").toBool());

        // Escape puts back the text of the current value.
        editOf(width)->setText(QStringLiteral("1"));
        QTest::keyClick(width, Qt::Key_Escape);
        QCOMPARE(editOf(width)->text(), QStringLiteral("3"));
        QVERIFY(hooks.commits.empty());

        // Return on unacceptable text keeps it and shows the range.
        editOf(width)->setText(QString());
        QTest::keyClick(width, Qt::Key_Return);
        QCOMPARE(QToolTip::text(), QStringLiteral("请输入 1 - 16"));
        QVERIFY(hooks.commits.empty());
        QCOMPARE(editOf(width)->text(), QString());
        QVERIFY(width->hasFocus());

        // Return on a valid number commits it; so does an arrow key.
        editOf(width)->setText(QStringLiteral("9"));
        QTest::keyClick(width, Qt::Key_Return);
        QCOMPARE(hooks.commits.size(), std::size_t(1));
        QCOMPARE(hooks.commits.back().width, 9.0);
        // The step starts from the 9 just committed, so the arrow asks for 10 at once, without a
        // Return.
        QTest::keyClick(width, Qt::Key_Up);
        QCOMPARE(hooks.commits.back().width, 10.0);

        // Leaving with unacceptable text keeps it as typed for the next flush.
        editOf(width)->setText(QString());
        width->clearFocus();
        QCOMPARE(editOf(width)->text(), QString());
        // The empty text left in the field makes the flush fail, so whoever relies on
        // flushPendingInputs() is held back until the input is put right.
        QVERIFY(!toolbar.flushPendingInputs());
    }

    void numberFieldEscapeShowsTheSpecialText() {
        Toolbar toolbar;
        QVERIFY(exposed(toolbar));
        showTool(toolbar, Tool::NumberedMarker, defaultStyle(Tool::NumberedMarker), 0);
        auto* number = control<QSpinBox>(toolbar, "下一编号");
        number->setFocus();
        // The typed 4 is never confirmed, so the value is still 0, and 0 is displayed as the dash
        // rather than as a digit.
        editOf(number)->setText(QStringLiteral("4"));
        QTest::keyClick(number, Qt::Key_Escape);
        QCOMPARE(editOf(number)->text(), QStringLiteral("—"));
    }

    // The track runs from x = 10 to x = 120, so a position maps to minimum + (x - 10) / 110 *
    // range, clamped at both ends. For opacity, 65 gives 55/110 * 100 = 50; for the mosaic cell, 8
    // + 0.5 * 24 = 20.
    void sliderPositionToValue_data() {
        QTest::addColumn<bool>("opacity");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("value");
        QTest::newRow("before the track") << true << 5 << 0;
        QTest::newRow("track start") << true << 10 << 0;
        QTest::newRow("middle") << true << 65 << 50;
        QTest::newRow("track end") << true << 120 << 100;
        QTest::newRow("beyond") << true << 128 << 100;
        QTest::newRow("mosaic start") << false << 0 << 8;
        QTest::newRow("mosaic middle") << false << 65 << 20;
        QTest::newRow("mosaic end") << false << 125 << 32;
    }

    void sliderPositionToValue() {
        QFETCH(bool, opacity);
        QFETCH(int, x);
        QFETCH(int, value);
        Toolbar toolbar;
        Recorder hooks;
        hooks.attach(toolbar);
        QVERIFY(exposed(toolbar));
        showTool(toolbar, opacity ? Tool::Highlighter : Tool::Mosaic);
        auto* slider = control<QSlider>(toolbar, opacity ? "不透明度" : "颗粒");
        // The press alone moves the slider to the pointer, without a drag; the release then
        // commits.
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(x, 8));
        QCOMPARE(slider->value(), value);
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(x, 8));
        // One commit is expected even where the press changes nothing: at the track end the value
        // is 100, which is also the highlighter's default.
        QCOMPARE(hooks.commits.size(), std::size_t(1));
        const Style& committed = hooks.commits.back();
        // Opacity is stored as a fraction and shown in percent, while the mosaic cell is stored in
        // the slider's own unit, so only the first needs scaling.
        QCOMPARE(opacity ? committed.opacity * 100 : committed.mosaicCell, double(value));
    }

    void oneCommitPerDrag() {
        Toolbar toolbar;
        Recorder hooks;
        hooks.attach(toolbar);
        QVERIFY(exposed(toolbar));
        showTool(toolbar, Tool::Highlighter);
        auto* slider = control<QSlider>(toolbar, "不透明度");
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(21, 8));
        for (const int x : {43, 54, 76}) {
            // The event is built by hand so that it states the left button as held, which makes it
            // a drag and not a hover.
            QMouseEvent move(QEvent::MouseMove, QPointF(x, 8), slider->mapToGlobal(QPointF(x, 8)),
                             Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(slider, &move);
        }
        // The press previews too: x = 21, 43, 54 and 76 give 10, 30, 40 and 60 percent, hence four
        // previews with 0.6 as the last.
        QCOMPARE(hooks.previews.size(), std::size_t(4));
        QCOMPARE(hooks.previews.back().opacity, 0.6);
        QVERIFY(hooks.commits.empty());
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(76, 8));
        QCOMPARE(hooks.commits.size(), std::size_t(1));
        QCOMPARE(hooks.commits.front().opacity, 0.6);
        // The drag must be closed after the commit, with no style input left active.
        QVERIFY(!ToolbarProbe::styleInputActive(toolbar));
    }

    void refusedReleaseRollsBackToThePreDragStyle() {
        Toolbar toolbar;
        Recorder hooks;
        hooks.attach(toolbar);
        hooks.grantCommit = false;
        QVERIFY(exposed(toolbar));
        showTool(toolbar, Tool::Highlighter);
        auto* slider = control<QSlider>(toolbar, "不透明度");
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(65, 8));
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(65, 8));
        QCOMPARE(hooks.commits.size(), std::size_t(1));
        // The press previewed 0.5, but the rollback goes to the style from before the drag, which
        // is the default opacity of 1.0.
        QCOMPARE(ToolbarProbe::style(toolbar).opacity, 1.0);
        QCOMPARE(slider->value(), 100);
    }

    void escapeDuringADragRevertsAndPublishes() {
        Toolbar toolbar;
        Recorder hooks;
        hooks.attach(toolbar);
        QVERIFY(exposed(toolbar));
        showTool(toolbar, Tool::Mosaic);
        auto* slider = control<QSlider>(toolbar, "颗粒");
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(120, 8));
        QCOMPARE(hooks.previews.back().mosaicCell, 32.0);
        QTest::keyClick(slider, Qt::Key_Escape);
        QCOMPARE(hooks.commits.size(), std::size_t(1));
        // The editor has already accepted the preview of 32, so putting the toolbar back is not
        // enough: the old cell size of 16 is sent as a commit to bring the editor back as well.
        QCOMPARE(hooks.commits.front().mosaicCell, 16.0);
        QCOMPARE(slider->value(), 16);
        QVERIFY(!slider->isSliderDown());
        // The release that follows finds no preview and asks nothing more.
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(120, 8));
        QCOMPARE(hooks.commits.size(), std::size_t(1));
    }

    // The editor may already show an earlier accepted step; the release must bring it back to
    // the pre-drag style, or it and the toolbar disagree.
    void refusedPreviewIsRevertedByACommitOnRelease() {
        Toolbar toolbar;
        Recorder hooks;
        hooks.attach(toolbar);
        QVERIFY(exposed(toolbar));
        showTool(toolbar, Tool::Highlighter);
        auto* slider = control<QSlider>(toolbar, "不透明度");
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(32, 8));
        QCOMPARE(hooks.previews.back().opacity, 0.2);
        // Only the second step is refused. The first, (32 - 10) / 110 = 0.2, was accepted, and
        // that is what the editor may still be showing.
        hooks.grantPreview = false;
        QMouseEvent move(QEvent::MouseMove, QPointF(98, 8), slider->mapToGlobal(QPointF(98, 8)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(slider, &move);
        QCOMPARE(hooks.previews.back().opacity, 0.8);
        // The refused step returns the toolbar to the style from before the press, 1.0, and not to
        // the accepted 0.2.
        QCOMPARE(ToolbarProbe::style(toolbar).opacity, 1.0);
        QCOMPARE(slider->value(), 100);

        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(98, 8));
        QCOMPARE(hooks.commits.size(), std::size_t(1));
        QCOMPARE(hooks.commits.front().opacity, 1.0);
        QCOMPARE(ToolbarProbe::style(toolbar).opacity, 1.0);
        // The refusal still fails the next switch once.
        QVERIFY(!toolbar.flushPendingInputs());
        // The first flush uses up the refusal, so the second one passes without any further input.
        QVERIFY(toolbar.flushPendingInputs());
    }

    void keyboardSliderStepCommitsAtOnce() {
        Toolbar toolbar;
        Recorder hooks;
        hooks.attach(toolbar);
        QVERIFY(exposed(toolbar));
        showTool(toolbar, Tool::Mosaic);
        auto* slider = control<QSlider>(toolbar, "颗粒");
        slider->setFocus(Qt::TabFocusReason);
        // With no button held there is no drag to preview, so the step from 16 to 17 goes straight
        // to a commit.
        QTest::keyClick(slider, Qt::Key_Right);
        QCOMPARE(hooks.commits.size(), std::size_t(1));
        QCOMPARE(hooks.commits.front().mosaicCell, 17.0);
        QVERIFY(hooks.previews.empty());
    }

    void failedFlushLeavesVariantChecks() {
        Toolbar toolbar;
        std::vector<Tool> chosen;
        toolbar.onToolChosen = [&](Tool tool) { chosen.push_back(tool); };
        QVERIFY(exposed(toolbar));
        openShapeVariants(toolbar);
        showTool(toolbar, Tool::Rectangle);
        // Drops the choices that the setup may have raised, so the list holds only what the click
        // below causes.
        chosen.clear();
        // Empty text in the width field makes the flush before the switch fail. The click toggles
        // the line button by itself, so the toolbar has to undo that and leave the rectangle
        // checked.
        editOf(control(toolbar, "粗细"))->setText(QString());
        auto* line = control<QAbstractButton>(toolbar, "直线");
        line->click();
        QVERIFY(chosen.empty());
        QVERIFY(!line->isChecked());
        QVERIFY(control<QAbstractButton>(toolbar, "矩形")->isChecked());
    }

    void propertiesAboveSwapsTheRowAndItsMargins() {
        Toolbar toolbar;
        showTool(toolbar, Tool::Pen);
        ToolbarProbe::setPropertiesAbove(toolbar, true);
        QVERIFY(ToolbarProbe::propertiesAbove(toolbar));
        // The 13 pixel margin lies on the side that faces the main buttons: at the bottom when the
        // row is above them, at the top when it is below.
        QCOMPARE(ToolbarProbe::propertiesLayout(toolbar)->contentsMargins(), QMargins(5, 0, 5, 13));
        QCOMPARE(static_cast<QBoxLayout*>(toolbar.layout())->direction(), QBoxLayout::BottomToTop);
        QWidget* row = ToolbarProbe::propertiesRow(toolbar);
        QVERIFY(row->y() < control(toolbar, "画笔")->y());
        ToolbarProbe::setPropertiesAbove(toolbar, false);
        QCOMPARE(ToolbarProbe::propertiesLayout(toolbar)->contentsMargins(), QMargins(5, 13, 5, 0));
        // The row pointer from before is still used here, so the swap has to move the same widget
        // and not create another.
        QVERIFY(row->y() > control(toolbar, "画笔")->y());
    }
};

// Supplies main() with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(ToolbarPropertiesTest)
#include "tst_toolbar_properties.moc"
