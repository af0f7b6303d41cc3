// The dialog kit: keyboard-only focus borders, the focus ring, window placement and the small
// painted widgets.

#include "application/utility_windows.h"
#include "application/utility_windows_private.h"
#include "testkit/offscreen_screens.h"
#include "support/window_waits.h"
#include "ui/dialog_kit.h"

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

using namespace sorvani;
using application::detail::ActionFocusRing;
using application::detail::ProductIcon;
using application::detail::ProgressGlyph;

namespace {

// The kinds of event that keyboardFocus() applies to its button, used as a column of its table.
enum class Stimulus { Focus, Key, Mouse, Hide };

// Samples halfway down the left edge, away from the corners, where a rounded border would not
// reach the first column.
QColor leftEdge(QWidget* button) {
    const QImage image = button->grab().toImage();
    return image.pixelColor(0, image.height() / 2);
}

} // namespace

// Lets QVariant carry the enum, which the test table needs. The macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Stimulus)

class DialogKitTest : public QObject {
    Q_OBJECT
private slots:
    void keyboardFocus_data() {
        QTest::addColumn<Stimulus>("stimulus");
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("windowKeyboardChange");
        QTest::addColumn<bool>("initial");
        QTest::addColumn<bool>("expected");
        // Where a row expects the value to change, it starts from the opposite one, so a button
        // that ignored the event would fail. Rows that expect a value to be kept say so in their
        // names.
        QTest::newRow("shortcut") << Stimulus::Focus << int(Qt::ShortcutFocusReason) << false << false << true;
        // Tab and Backtab count as keyboard focus when the window's keyboard attribute is set.
        // Without it the same reason clears the border.
        QTest::newRow("tab after a key") << Stimulus::Focus << int(Qt::TabFocusReason) << true << false << true;
        QTest::newRow("tab without a key") << Stimulus::Focus << int(Qt::TabFocusReason) << false << true << false;
        QTest::newRow("backtab after a key") << Stimulus::Focus << int(Qt::BacktabFocusReason) << true << false << true;
        QTest::newRow("backtab without a key") << Stimulus::Focus << int(Qt::BacktabFocusReason) << false << true << false;
        // The attribute is set in this row and the next two, yet the border must go: for these
        // reasons the attribute has no say.
        QTest::newRow("mouse") << Stimulus::Focus << int(Qt::MouseFocusReason) << true << true << false;
        QTest::newRow("menu bar") << Stimulus::Focus << int(Qt::MenuBarFocusReason) << true << true << false;
        QTest::newRow("other") << Stimulus::Focus << int(Qt::OtherFocusReason) << true << true << false;
        // The attribute is the opposite of the initial value here and in the next two rows, so a
        // result taken from the attribute would differ from the kept one.
        QTest::newRow("active window keeps true") << Stimulus::Focus << int(Qt::ActiveWindowFocusReason) << false << true << true;
        QTest::newRow("active window keeps false") << Stimulus::Focus << int(Qt::ActiveWindowFocusReason) << true << false << false;
        QTest::newRow("popup keeps true") << Stimulus::Focus << int(Qt::PopupFocusReason) << false << true << true;
        QTest::newRow("key press") << Stimulus::Key << 0 << false << false << true;
        QTest::newRow("mouse press") << Stimulus::Mouse << 0 << false << true << false;
        QTest::newRow("hide") << Stimulus::Hide << 0 << false << true << false;
    }

    void keyboardFocus() {
        QFETCH(Stimulus, stimulus);
        QFETCH(int, reason);
        QFETCH(bool, windowKeyboardChange);
        QFETCH(bool, initial);
        QFETCH(bool, expected);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        ui::DialogActionButton* button = ui::dialogAction(QStringLiteral("关闭"), &window, {});
        layout->addWidget(button);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kExposeTimeoutMs));
        // Showing the window may already have given the button focus, and that alone must not draw
        // the border.
        QCOMPARE(button->property("keyboardFocus").toBool(), false);
        // Reach the initial value the way a user would.
        if (initial)
            QTest::keyClick(button, Qt::Key_Shift);
        QCOMPARE(button->property("keyboardFocus").toBool(), initial);
        // Set after the window is shown and the key is pressed, so neither can alter it before the
        // stimulus arrives.
        window.setAttribute(Qt::WA_KeyboardFocusChange, windowKeyboardChange);
        switch (stimulus) {
        case Stimulus::Focus: {
            // Sent directly to the button, so it gets exactly this reason whether or not the focus
            // really moves.
            QFocusEvent event(QEvent::FocusIn, Qt::FocusReason(reason));
            QApplication::sendEvent(button, &event);
            break;
        }
        case Stimulus::Key:
            // Shift is a key press that neither clicks a button nor moves the focus, so nothing
            // but the key itself can change the property.
            QTest::keyClick(button, Qt::Key_Shift);
            break;
        case Stimulus::Mouse:
            QTest::mousePress(button, Qt::LeftButton);
            QTest::mouseRelease(button, Qt::LeftButton);
            break;
        case Stimulus::Hide:
            button->hide();
            break;
        }
        QCOMPARE(button->property("keyboardFocus").toBool(), expected);
    }

    void tabShowsTheBorderAndAPressRemovesIt_data() {
        QTest::addColumn<int>("role");
        QTest::newRow("normal") << int(ui::ActionRole::Normal);
        QTest::newRow("primary") << int(ui::ActionRole::Primary);
    }

    void tabShowsTheBorderAndAPressRemovesIt() {
        QFETCH(int, role);
        QWidget window;
        window.setStyleSheet(QString::fromLatin1(ui::dialogButtonStyle));
        auto* layout = new QHBoxLayout(&window);
        ui::DialogActionButton* first = ui::dialogAction(QStringLiteral("返回"), &window, {});
        ui::DialogActionButton* second = ui::dialogAction(
            QStringLiteral("继续"), &window, {ui::ActionRole(role), 28, 70, false, false});
        layout->addWidget(first);
        layout->addWidget(second);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kExposeTimeoutMs));
        // Qt moves the focus on Tab and reports hasFocus() properly for an active window, so an
        // exposed one is not enough.
        QVERIFY(QTest::qWaitForWindowActive(&window, kExposeTimeoutMs));

        // Puts the focus on the first button by mouse, which gives Tab a known start and shows
        // that focus without the keyboard draws no border.
        QTest::mouseClick(first, Qt::LeftButton);
        QVERIFY(first->hasFocus());
        QVERIFY(leftEdge(first) != QColor(0x53, 0x65, 0x1D));

        QTest::keyClick(&window, Qt::Key_Tab);
        QVERIFY(second->hasFocus());
        QCOMPARE(second->property("keyboardFocus").toBool(), true);
        const QImage focused = second->grab().toImage();
        // Two pixels of the focus ink at the left edge.
        QCOMPARE(focused.pixelColor(0, focused.height() / 2), QColor(0x53, 0x65, 0x1D));
        QCOMPARE(focused.pixelColor(1, focused.height() / 2), QColor(0x53, 0x65, 0x1D));
        // The third pixel must differ, which limits the border to two pixels and rules out a
        // button filled with the same ink.
        QVERIFY(focused.pixelColor(2, focused.height() / 2) != QColor(0x53, 0x65, 0x1D));

        // The border has to disappear on the press itself, so the colour is read before the
        // release.
        QTest::mousePress(second, Qt::LeftButton);
        QVERIFY(leftEdge(second) != QColor(0x53, 0x65, 0x1D));
        QTest::mouseRelease(second, Qt::LeftButton);
    }

    void untrackedButtonPaintsFocusedAsUnfocused_data() {
        QTest::addColumn<bool>("sheet");
        QTest::newRow("plain style") << false;
        QTest::newRow("dialog sheet") << true;
    }

    void untrackedButtonPaintsFocusedAsUnfocused() {
        QFETCH(bool, sheet);
        QWidget window;
        if (sheet)
            window.setStyleSheet(QString::fromLatin1(ui::dialogButtonStyle));
        auto* layout = new QHBoxLayout(&window);
        ui::DialogActionButton* other = ui::dialogAction(QStringLiteral("返回"), &window, {});
        // The last option is true here and false in the test above. It is what keeps the property
        // false when Tab reaches this button.
        ui::DialogActionButton* button = ui::dialogAction(
            QStringLiteral("丢弃并退出"), &window, {ui::ActionRole::Normal, 28, 70, false, true});
        layout->addWidget(other);
        layout->addWidget(button);
        // Qt styles may draw a focus mark of their own once this attribute is set. Setting it
        // before the first picture keeps both pictures under the same conditions.
        window.setAttribute(Qt::WA_KeyboardFocusChange);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window, kExposeTimeoutMs));
        // Moves the focus away from the tested button, so the picture taken next can serve as the
        // unfocused reference.
        other->setFocus(Qt::OtherFocusReason);
        const QImage unfocused = button->grab().toImage();
        QTest::keyClick(&window, Qt::Key_Tab);
        QVERIFY(button->hasFocus());
        QCOMPARE(button->property("keyboardFocus").toBool(), false);
        // Even a property someone else set does not make the sheet draw the border.
        button->setProperty("keyboardFocus", true);
        // Qt does not evaluate style sheet selectors again when a dynamic property changes.
        // Unpolishing and polishing forces that, so the comparison below sees the property's full
        // effect.
        button->style()->unpolish(button);
        button->style()->polish(button);
        QCOMPARE(button->grab().toImage(), unfocused);
    }

    // The ring lies 4 px outside the control and its radius grows with it: a quit button radius of
    // 7 gives 7 + 4 = 11, and the 24 px toggle gives 12 + 4 = 16.
    void ringRadii_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("control");
        QTest::addColumn<double>("radius");
        QTest::newRow("combo box") << 0 << "combo" << 9.0;
        QTest::newRow("24 px toggle") << 0 << "toggle" << 16.0;
        // The button carries a quit radius of 7 in this row too, but mode 0 does not use it and
        // expects 10.
        QTest::newRow("other control") << 0 << "button" << 10.0;
        QTest::newRow("quit button radius") << 1 << "button" << 11.0;
    }

    void ringRadii() {
        QFETCH(int, mode);
        QFETCH(QString, control);
        QFETCH(double, radius);
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* combo = new QComboBox(&host);
        combo->setObjectName("combo");
        combo->addItem("PNG");
        auto* toggle = new QPushButton("开", &host);
        toggle->setObjectName("toggle");
        toggle->setFixedHeight(24);
        auto* button = new QPushButton("返回设置", &host);
        button->setObjectName("button");
        button->setFixedHeight(30);
        button->setProperty("quitButtonRadius", 7);
        // The casts give the list a single element type, which the loop needs to deduce it.
        for (QWidget* widget : {static_cast<QWidget*>(combo), static_cast<QWidget*>(toggle),
                                static_cast<QWidget*>(button)})
            layout->addWidget(widget);
        auto* ring = new ActionFocusRing(&host, mode);
        host.show();
        QVERIFY(QTest::qWaitForWindowActive(&host, kExposeTimeoutMs));
        auto* target = host.findChild<QWidget*>(control);
        host.setAttribute(Qt::WA_KeyboardFocusChange);
        // The control may already have the focus from showing the window, and setting it again
        // would send no event. Clearing it first makes sure that the ring sees a Tab focus arrive.
        target->clearFocus();
        target->setFocus(Qt::TabFocusReason);
        QVERIFY(ring->keyboardActive);
        const auto shape = ring->shape();
        // The shape is an optional value that is empty while no ring is to be drawn, so it is
        // checked before its fields are read.
        QVERIFY(shape);
        QCOMPARE(shape->radius, radius);
        // The target is a direct child of the host, so its geometry is already in the host's
        // coordinates.
        QCOMPARE(shape->ring, QRectF(target->geometry()).adjusted(-4, -4, 4, 4));

        // A mouse press anywhere in the window takes the ring away again.
        QTest::mousePress(target, Qt::LeftButton);
        QVERIFY(!ring->shape());
        QTest::mouseRelease(target, Qt::LeftButton);
    }

    // The scroll area is 120 px high and the spacing alone is 400 px, so the second button starts
    // out of view and can be reached by scrolling only.
    void ringClipsToTheViewportAndScrollsIntoView() {
        QWidget host;
        host.resize(300, 200);
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(10, 10, 10, 10);
        auto* scroll = new QScrollArea(&host);
        scroll->setFixedHeight(120);
        auto* inner = new QWidget;
        auto* innerLayout = new QVBoxLayout(inner);
        auto* first = new QPushButton("first", inner);
        innerLayout->addWidget(first);
        innerLayout->addSpacing(400);
        auto* deep = new QPushButton("deep", inner);
        innerLayout->addWidget(deep);
        scroll->setWidget(inner);
        scroll->setWidgetResizable(true);
        layout->addWidget(scroll);
        auto* combo = new QComboBox(&host);
        combo->addItem("PNG");
        layout->addWidget(combo);
        auto* ring = new ActionFocusRing(&host, 0);
        host.show();
        QVERIFY(QTest::qWaitForWindowActive(&host, kExposeTimeoutMs));
        // Focus given by mouse starts the test without a ring, so the ring seen later comes from
        // the Tab key.
        first->setFocus(Qt::MouseFocusReason);

        QTest::keyClick(first, Qt::Key_Tab);
        QVERIFY(deep->hasFocus());
        // The scroll may follow the focus change with a delay, so the test waits before it
        // measures positions.
        QTRY_VERIFY(scroll->verticalScrollBar()->value() > 0);
        const QRect viewport(scroll->viewport()->mapTo(&host, QPoint()), scroll->viewport()->size());
        const QRect deepInHost(deep->mapTo(&host, QPoint()), deep->size());
        // Asks for 8 px of free space above and below the button. The ring takes 4 px on each
        // side, so it is not cut off at the viewport's edge.
        QVERIFY(viewport.contains(deepInHost.adjusted(0, -8, 0, 8)));
        const auto shape = ring->shape();
        QVERIFY(shape);
        QCOMPARE(shape->clip, viewport);

        // An open settings popup draws its own frame.
        QTest::keyClick(deep, Qt::Key_Tab);
        QVERIFY(combo->hasFocus());
        QVERIFY(ring->shape());
        // The combo box keeps the focus and no popup is really opened, so the property alone has
        // to hide the ring the next time its shape is asked for.
        combo->setProperty("settingsPopupOpen", true);
        QVERIFY(!ring->shape());
    }

    void pushButtonModeClipsToEveryAncestor() {
        QWidget host;
        host.resize(300, 200);
        auto* frame = new QWidget(&host);
        frame->setGeometry(20, 20, 100, 40);
        auto* button = new QPushButton("返回", frame);
        // In the host's coordinates the button is at (30, 26, 80, 28), so its ring covers (26, 22,
        // 88, 36). That fits inside the frame at (20, 20, 100, 40), which is the expected clip.
        button->setGeometry(10, 6, 80, 28);
        button->setProperty("quitButtonRadius", 6);
        auto* ring = new ActionFocusRing(&host, 1);
        host.show();
        QVERIFY(QTest::qWaitForWindowActive(&host, kExposeTimeoutMs));
        button->clearFocus();
        // A shortcut counts as keyboard focus by itself, so this test does not set the window's
        // keyboard attribute.
        button->setFocus(Qt::ShortcutFocusReason);
        const auto shape = ring->shape();
        QVERIFY(shape);
        QCOMPARE(shape->clip, QRect(20, 20, 100, 40));
        // The button's radius of 6 plus the ring's distance of 4.
        QCOMPARE(shape->radius, 10.0);
    }

    // Positions follow from QRect::center(), which rounds: the primary screen's centre is (799,
    // 449), not (800, 450). In the first row x is 799 - 200 = 599 and y is 449 - 414 = 35. The
    // height limit of 828 is 72 less than the screen's 900.
    void centerWindow_data() {
        QTest::addColumn<QPoint>("cursor");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("wanted");
        QTest::addColumn<QRect>("expected");
        QTest::addColumn<int>("maximumHeight");
        // Screens: (0, 0, 1600, 900) primary, (-400, 0, 400, 240) left of it.
        QTest::newRow("900 high limits 850 to 828") << QPoint(800, 450) << 400 << 850
                                                    << QRect(599, 35, 400, 828) << 828;
        // Taking 72 from 240 would leave 168, yet 180 is expected, so small screens do not follow
        // the first row's difference. The centre is (-200, 119), which gives x = -300 and y = 119
        // - 90 = 29.
        QTest::newRow("240 high allows 180") << QPoint(-200, 100) << 200 << 300
                                             << QRect(-300, 29, 200, 180) << 180;
        // The wanted 300 stays below the limit and is kept, while the maximum is still set to 828.
        // The position is 799 - 230 = 569 and 449 - 150 = 299.
        QTest::newRow("short window keeps its height") << QPoint(800, 450) << 460 << 300
                                                       << QRect(569, 299, 460, 300) << 828;
        // The centre of -400 .. -1 rounds toward zero to -200; a wider window hangs 100 px
        // over each side.
        QTest::newRow("wider than the area") << QPoint(-200, 100) << 600 << 100
                                             << QRect(-500, 69, 600, 100) << 180;
    }

    void centerWindow() {
        QFETCH(QPoint, cursor);
        QFETCH(int, width);
        QFETCH(int, wanted);
        QFETCH(QRect, expected);
        QFETCH(int, maximumHeight);
        // The expected rectangles depend on both configured screens, so a different set-up is
        // reported here and not as a wrong position.
        QCOMPARE(QGuiApplication::screens().size(), 2);
        // The cursor selects the screen on which the window is centred.
        QCursor::setPos(cursor);
        QWidget window;
        window.setMinimumHeight(1);
        // The starting height of 50 differs from each height in the table, so a correct result has
        // to come from centerWindow().
        window.resize(width, 50);
        application::centerWindow(&window, wanted);
        QCOMPARE(window.maximumHeight(), maximumHeight);
        QCOMPARE(window.geometry(), expected);
    }

    void labelShowsMarkupLiterally() {
        QWidget parent;
        QLabel* shown = application::label(QStringLiteral("<b>x</b>"), 12, &parent, "#202721", false);
        QCOMPARE(shown->textFormat(), Qt::PlainText);
        QVERIFY(shown->wordWrap());
        QLabel* plain = application::label(QStringLiteral("x"), 12, &parent, "#202721", false);
        const QFontMetrics metrics(shown->font());
        QVERIFY(shown->sizeHint().width() >= metrics.horizontalAdvance(QStringLiteral("<b>x</b>")));
        // If the markup were interpreted, both labels would show a lone x and be about equally
        // wide. Half the width of the tags is enough to tell the cases apart and leaves room for
        // rounding.
        QVERIFY(shown->sizeHint().width() > plain->sizeHint().width() + metrics.horizontalAdvance("<b></b>") / 2);
        QCOMPARE(shown->font().weight(), QFont::Weight(400));
        // The last argument selects the heavier weight, 600 in place of 400.
        QCOMPARE(application::label("t", 12, &parent, "#202721", true)->font().weight(),
                 QFont::Weight(600));
    }

    void rowsGetSeparatorsBetweenThem() {
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        QFrame* frame = application::group(layout, QStringLiteral("截图"));
        QCOMPARE(frame->objectName(), QStringLiteral("settings-group"));
        application::row(frame, "格式", QString(), new QComboBox, false, false);
        QCOMPARE(frame->layout()->count(), 1);
        application::row(frame, "位置", "说明", new QComboBox, true, true);
        // The count goes from 1 to 3: the second row brings a separator at index 1 and itself at
        // index 2. The first row adds none, so no line appears above it.
        QCOMPARE(frame->layout()->count(), 3);
        QCOMPARE(frame->layout()->itemAt(1)->widget()->height(), 1);
        QCOMPARE(frame->layout()->itemAt(2)->widget()->minimumHeight(), 63);
    }

    // Each tick turns the glyph by 24 degrees, and 15 * 24 = 360. The loop starts at 1 because one
    // tick was made before it, and the full turn must read 0, not 360.
    void glyphTurnsOnceIn15Ticks() {
        ProgressGlyph glyph(nullptr, 18);
        QCOMPARE(glyph.size(), QSize(18, 18));
        glyph.tick();
        QCOMPARE(glyph.angle(), 24);
        for (int tick = 1; tick < 15; ++tick)
            glyph.tick();
        QCOMPARE(glyph.angle(), 0);
    }

    void iconFallback_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("side");
        QTest::addColumn<bool>("cornerFilled");
        // Pixel (4, 4) lies inside a 12 px corner and outside a 15 px one.
        QTest::newRow("48") << 48 << 30 << true;
        QTest::newRow("64") << 64 << 42 << false;
    }

    void iconFallback() {
        QFETCH(int, size);
        QFETCH(int, side);
        QFETCH(bool, cornerFilled);
        // Starts fully transparent in a format with alpha, so a corner pixel that is not painted
        // keeps alpha 0 and can be told from a filled one.
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // The inner scope ends the painter before pixels are read. The null pixmap makes
            // paintIcon() draw its fallback picture.
            QPainter painter(&image);
            ProductIcon::paintIcon(painter, image.size(), QPixmap());
        }
        // Two pixels below the top edge lies above the logo's square, which starts at 9 for size
        // 48 and at 11 for size 64, so the plain background shows.
        QCOMPARE(image.pixelColor(size / 2, 2), QColor(0xD8, 0xEB, 0x55));
        QCOMPARE(image.pixelColor(4, 4).alpha() > 128, cornerFilled);
        // The logo's ink lies inside its centred square and spans most of it.
        QRect ink;
        // Collects the bounds of opaque, dark pixels. The background colour has a grey value of
        // 205 and is left out by the limit of 100, and unpainted pixels fail the alpha test. A
        // union with the initial null rectangle is the pixel itself.
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                if (qAlpha(image.pixel(x, y)) > 128 && qGray(image.pixel(x, y)) < 100)
                    ink |= QRect(x, y, 1, 1);
        const int offset = (size - side) / 2;
        QVERIFY2(QRect(offset, offset, side, side).contains(ink), qPrintable(QString::number(ink.width())));
        // Sets a lower bound of 15 or 21 px, so a tiny mark inside the square does not pass for
        // the logo.
        QVERIFY(ink.width() > side / 2);

        // With the resource the icon is the picture.
        ProductIcon icon(nullptr);
        icon.setFixedSize(size, size);
        const QImage drawn = icon.grab().toImage();
        QVERIFY(drawn != image);
    }
};

int main(int argc, char** argv) {
    // Declared before the application, so the folder that holds the screen configuration outlives
    // it.
    QTemporaryDir directory;
    // Has to run before QApplication is created, since the platform and its screens are set up at
    // that point. The second screen has negative coordinates, which the rounding case of
    // centerWindow() needs.
    if (!sorvani::testing::useOffscreenScreens(
            directory, {{QRect(0, 0, 1600, 900)}, {QRect(-400, 0, 400, 240)}}))
        return 1;
    QApplication application(argc, argv);
    DialogKitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dialog_kit.moc"
