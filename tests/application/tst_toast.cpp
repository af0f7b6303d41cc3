// The toast: sizing and placement in an area, details, buttons and mouse behaviour.

#include "application/utility_windows.h"
#include "application/utility_windows_private.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace sorvani;
using application::ToastWindow;
using application::detail::ProgressGlyph;
using application::detail::ToastDetailText;

namespace {

// Neither an error nor pending items nor callbacks, so the toast has no buttons. Tests about those
// build a ToastWindow directly.
std::unique_ptr<ToastWindow> plainToast(const QString& message, const QString& details = {}) {
    return std::make_unique<ToastWindow>(message, false, 0, nullptr, nullptr, nullptr, details,
                                         nullptr);
}

// Numbers the lines from 1 and adds no trailing line break, so the text has exactly count rows.
QString manyLines(int count) {
    QStringList lines;
    for (int line = 0; line < count; ++line)
        lines << QStringLiteral("第 %1 行").arg(line + 1);
    return lines.join(u'\n');
}

QScrollArea* textScroll(ToastWindow& toast) {
    return toast.findChild<QScrollArea*>(QStringLiteral("toast-text-scroll"));
}

} // namespace

// Most tests build a toast, place it in a made-up area and read child widgets by object name.
// Those names are part of what the tests rely on: renaming one in the window makes findChild
// return null here.
class ToastTest : public QObject {
    Q_OBJECT
private slots:
    // A column of -2 means that the expected width is measured from the label's font at run time,
    // because it depends on the installed fonts.
    void placement_data() {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("column");       // expected text column, -1: not checked
        QTest::addColumn<int>("visibleHeight"); // expected text area height, -1: not checked
        QTest::addColumn<bool>("scrolls");
        const QString longLine = QStringLiteral("已保存到 ") + QString(60, u'长') + QStringLiteral(".png");
        QTest::newRow("short message, wide area") << QRect(100, 50, 1000, 800) << "已复制" << -2 << -1 << false;
        QTest::newRow("tiny message keeps 20 px") << QRect(0, 0, 1000, 800) << "好" << 20 << -1 << false;
        // Has no spaces in its run of 60 characters, so the wrapping must break inside it to stay
        // within the column.
        QTest::newRow("long line wraps at 285") << QRect(0, 0, 1000, 800) << longLine << 285 << -1 << false;
        // Thirty rows need far more than 220 px, so the height stops there and the scroll bar
        // takes over.
        QTest::newRow("beyond 220 scrolls") << QRect(0, 0, 1000, 800) << manyLines(30) << -1 << 220 << true;
        // 150 high: 126 inside the insets, less the panel's 22 px of margins.
        QTest::newRow("low area limits the height") << QRect(0, 0, 800, 150) << manyLines(10) << -1 << 104 << true;
        QTest::newRow("narrow area") << QRect(-600, 0, 200, 400) << longLine << -1 << -1 << false;
        // The smaller side is 40, below 48, so the inset is 40 / 4 = 10 and the panel may be at
        // most 20 px wide.
        QTest::newRow("small area insets by a quarter") << QRect(0, 0, 40, 300) << "已复制" << -1 << -1 << false;
        // Such coordinates occur on a screen to the left of or above the primary one; the clamping
        // must not assume that an area starts at 0.
        QTest::newRow("negative coordinates") << QRect(-1920, -300, 1920, 1080) << "已复制" << -1 << -1 << false;
    }

    // Recomputes the expected position from the area alone, then compares it with the real window.
    // Only the panel must fit the area; the window's margin around it may reach outside.
    void placement() {
        QFETCH(QRect, area);
        QFETCH(QString, message);
        QFETCH(int, column);
        QFETCH(int, visibleHeight);
        QFETCH(bool, scrolls);
        auto toast = plainToast(message);
        toast->placeIn(area);
        QScrollArea* scroll = textScroll(*toast);
        auto* label = toast->findChild<QLabel*>(QStringLiteral("toast-message"));
        // Replaces the -2 marker by the message's measured width, but no less than the 20 px
        // minimum.
        if (column == -2)
            column = std::max(20, QFontMetrics(label->font()).horizontalAdvance(message));
        if (column >= 0)
            QCOMPARE(scroll->width(), column);
        if (visibleHeight >= 0)
            QCOMPARE(scroll->height(), visibleHeight);
        QCOMPARE(scroll->verticalScrollBarPolicy(),
                 scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        if (scrolls) {
            // The bar takes its width from the column, so the text must be laid out narrower by
            // that extent or its right edge would be covered.
            const int extent = toast->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr,
                                                           scroll->verticalScrollBar());
            QCOMPARE(scroll->widget()->width(), scroll->width() - extent);
        }

        const int smaller = std::min(area.width(), area.height());
        const int inset = smaller >= 48 ? 12 : smaller / 4;
        // panelGeometry() is relative to the window, so it is moved by the window's position to
        // compare it with the area.
        const QRect panel = toast->panelGeometry().toRect().translated(toast->pos());
        // The window is 42 px larger than the panel on each side, 84 in each direction.
        QCOMPARE(toast->size(), panel.size() + QSize(84, 84));
        QVERIFY(panel.width() <= std::min(area.width() - 2 * inset, 440));
        QVERIFY(panel.height() <= area.height() - 2 * inset);
        // Inside the insets, centred, its middle at 30 % of the height where it fits.
        QVERIFY2(panel.left() >= area.left() + inset, qPrintable(QString::number(panel.left())));
        QVERIFY(panel.right() <= area.right() - inset);
        QVERIFY(panel.top() >= area.top() + inset);
        QVERIFY(panel.bottom() <= area.bottom() - inset);
        // QRect::right() is left + width - 1. For the area at 100 with width 1000 the sum is 100 +
        // 1099, and half of it is 599. The same convention explains the + 1 in the upper limit
        // below.
        const int centred = (area.left() + area.right()) / 2 - panel.width() / 2;
        QCOMPARE(panel.left(), std::min(area.right() - inset - panel.width() + 1,
                                        std::max(area.left() + inset, centred)));
        // Adding 5 before dividing by 10 rounds 30 % to the nearest pixel. In the 150 px area that
        // gives 45; less half of the 126 px panel it is -18, which the clamp raises to the inset
        // of 12.
        const int middle = area.top() + (3 * area.height() + 5) / 10 - panel.height() / 2;
        QCOMPARE(panel.top(), std::min(area.bottom() - inset - panel.height() + 1,
                                       std::max(area.top() + inset, middle)));
    }

    // A message without any space must still wrap: the label has to grow to at least three lines
    // instead of being cut off at 285 px.
    void longLineWrapsInsideTheColumn() {
        auto toast = plainToast(QString(80, u'长'));
        toast->placeIn(QRect(0, 0, 1000, 800));
        auto* label = toast->findChild<QLabel*>(QStringLiteral("toast-message"));
        QCOMPARE(textScroll(*toast)->width(), 285);
        QVERIFY(label->height() >= 3 * QFontMetrics(label->font()).height());
    }

    void invalidAreaChangesNothing() {
        auto toast = plainToast(QStringLiteral("已复制"), QStringLiteral("a\nb"));
        const QRect before = toast->geometry();
        // A negative width makes the QRect invalid. placeIn must then keep the old geometry, not
        // compute a size from it.
        toast->placeIn(QRect(10, 10, -5, 20));
        QCOMPARE(toast->geometry(), before);
        // With no valid area yet, expanding shows the list without resizing the window.
        toast->findChild<QToolButton*>(QStringLiteral("toast-expand-details"))->setChecked(true);
        QVERIFY(toast->findChild<QWidget*>(QStringLiteral("toast-details"))->isVisibleTo(toast.get()));
        QCOMPARE(toast->geometry(), before);
    }

    // Details become one row per line. The empty line keeps its own row and marker, so two line
    // breaks in a row give three items and not two.
    void detailsRowsKeepAnEmptyMiddleLine() {
        auto toast = plainToast(QStringLiteral("2 张图片未能置顶"), QStringLiteral("a.png：无法读取\n\nc.png：太大"));
        const QList<ToastDetailText*> items = toast->findChildren<ToastDetailText*>();
        QCOMPARE(items.size(), 3);
        QCOMPARE(items.at(1)->toPlainText(), QString());
        QCOMPARE(items.at(1)->property("toastPlainText").toString(), QString());
        QCOMPARE(items.at(2)->toPlainText(), QStringLiteral("c.png：太大"));
        QCOMPARE(toast->findChildren<QLabel*>(QStringLiteral("toast-detail-marker")).size(), 3);
        for (ToastDetailText* item : items) {
            // The hint is the same for each row whatever its text, and even the empty row keeps a
            // height of at least 18.
            QCOMPARE(item->sizeHint().width(), 269);
            QVERIFY(item->heightForWidth(269) >= 18);
        }

        toast->placeIn(QRect(0, 0, 1000, 800));
        // Remembered after placing, so that folding the list can be checked to restore exactly
        // this size.
        const QSize collapsed = toast->size();
        auto* expander = toast->findChild<QToolButton*>(QStringLiteral("toast-expand-details"));
        expander->setChecked(true);
        QCOMPARE(expander->arrowType(), Qt::DownArrow);
        QCOMPARE(expander->text(), QStringLiteral("查看详情"));
        // Three rows of at least 18 px each, plus whatever surrounds them, must be added to the
        // height.
        QVERIFY(toast->height() > collapsed.height() + 3 * 18);
        expander->setChecked(false);
        QCOMPARE(expander->arrowType(), Qt::RightArrow);
        QCOMPARE(toast->size(), collapsed);
    }

    void pendingLine_data() {
        QTest::addColumn<int>("pending");
        QTest::addColumn<bool>("shown");
        QTest::newRow("none") << 0 << false;
        // A negative count is treated like 0: no line is shown.
        QTest::newRow("negative") << -1 << false;
        QTest::newRow("three") << 3 << true;
    }

    void pendingLine() {
        QFETCH(int, pending);
        QFETCH(bool, shown);
        ToastWindow toast(QStringLiteral("<b>2</b>"), true, pending, nullptr, nullptr, nullptr, {}, nullptr);
        bool found = false;
        // Searches all labels by their text, so a line with another number would count as not
        // found.
        for (QLabel* label : toast.findChildren<QLabel*>())
            found = found || label->text() == QStringLiteral("另有 3 条待处理");
        QCOMPARE(found, shown);
        auto* message = toast.findChild<QLabel*>(QStringLiteral("toast-message"));
        // The message looks like markup but must appear literally, tags included; plain text
        // format ensures that for file names and other outside text.
        QCOMPARE(message->text(), QStringLiteral("<b>2</b>"));
        QCOMPARE(message->textFormat(), Qt::PlainText);
    }

    void buttonsRunTheirCallbacksAndNeverClose() {
        int retries = 0;
        int closes = 0;
        // Allocated with new because closing the window deletes it. The QPointer turns null at
        // that moment, which is what the end of the test waits for.
        auto* toast = new ToastWindow(QStringLiteral("保存失败"), true, 0, [&] { ++retries; },
                                      [&] { ++closes; }, nullptr, {}, nullptr);
        QPointer<ToastWindow> guard(toast);
        toast->placeIn(QRect(0, 0, 1000, 800));
        toast->show();
        QVERIFY(QTest::qWaitForWindowExposed(toast, kExposeTimeoutMs));
        // The buttons are identified by their order among the children: retry first, then close.
        QList<QPushButton*> buttons = toast->findChildren<QPushButton*>();
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(buttons.at(0)->text(), QStringLiteral("重试"));
        QCOMPARE(buttons.at(1)->text(), QStringLiteral("关闭"));
        QTest::mouseClick(buttons.at(0), Qt::LeftButton);
        QTest::mouseClick(buttons.at(1), Qt::LeftButton);
        QCOMPARE(retries, 1);
        QCOMPARE(closes, 1);
        // The close button only runs its callback; hiding or closing the toast is left to whoever
        // supplied it.
        QVERIFY(toast->isVisible());
        QVERIFY(!toast->testAttribute(Qt::WA_TransparentForMouseEvents));

        // Closing deletes it.
        toast->close();
        // Polled, because the deletion takes place in the event loop and not within close().
        QTRY_VERIFY(!guard);
    }

    // An error toast has a close button even with no callback, but no retry button. Clicking must
    // tolerate the empty callback and leave the toast open.
    void errorToastCloseButtonWithoutCallback() {
        ToastWindow toast(QStringLiteral("保存失败"), true, 0, nullptr, nullptr, nullptr, {}, nullptr);
        toast.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toast, kExposeTimeoutMs));
        QList<QPushButton*> buttons = toast.findChildren<QPushButton*>();
        QCOMPARE(buttons.size(), 1);
        QTest::mouseClick(buttons.first(), Qt::LeftButton);
        QVERIFY(toast.isVisible());
    }

    void cancelRunsThenIsDisabled() {
        int cancels = 0;
        ToastWindow toast(QStringLiteral("正在保存…"), false, 0, nullptr, nullptr, [&] { ++cancels; },
                          {}, nullptr);
        toast.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toast, kExposeTimeoutMs));
        // A toast that can be cancelled shows the progress glyph in place of a picture, so no
        // label may hold a pixmap.
        QVERIFY(toast.findChild<ProgressGlyph*>());
        for (QLabel* label : toast.findChildren<QLabel*>())
            QVERIFY(label->pixmap().isNull());
        // Unlike a plain toast it must receive the mouse, or its button couldn't be clicked.
        QVERIFY(!toast.testAttribute(Qt::WA_TransparentForMouseEvents));
        auto* cancel = toast.findChild<QPushButton*>();
        QCOMPARE(cancel->text(), QStringLiteral("取消"));
        QTest::mouseClick(cancel, Qt::LeftButton);
        QCOMPARE(cancels, 1);
        QVERIFY(!cancel->isEnabled());
        QCOMPARE(cancel->text(), QStringLiteral("取消中"));
        // The button was disabled by the first click, so the second has no effect and the callback
        // runs once per toast.
        QTest::mouseClick(cancel, Qt::LeftButton);
        QCOMPARE(cancels, 1);
    }

    void plainToastPassesClicks() {
        auto toast = plainToast(QStringLiteral("已复制"));
        QVERIFY(toast->testAttribute(Qt::WA_TransparentForMouseEvents));
        // Both settings matter: the attribute concerns Qt's own event delivery, while the window
        // flag asks the window system to pass input on to what lies below.
        QVERIFY(toast->windowFlags().testFlag(Qt::WindowTransparentForInput));
        QVERIFY(toast->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(toast->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(toast->findChildren<QPushButton*>().isEmpty());
        QCOMPARE(toast->objectName(), QStringLiteral("toast"));
        // Holds before any call of placeIn: the 42 px margin doesn't depend on an area.
        QCOMPARE(toast->panelGeometry(), QRectF(42, 42, toast->width() - 84, toast->height() - 84));
    }
};

QTEST_MAIN(ToastTest)
#include "tst_toast.moc"
