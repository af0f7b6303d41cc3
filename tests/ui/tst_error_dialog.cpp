// The error dialog: closing once by every way out, keys, retry and its placement.

#include "ui/error_dialog.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest>

using sorvani::ui::ErrorDialog;

namespace {

// The ways out of the dialog that closeBy can take; the data rows pair them to try a second one
// after the first.
enum class Way { Button, Escape, Close, Activate };

// Finds a button by its visible text and returns null if there is none. The tests use the null
// both to prove a button absent and to fall back on an object name.
QPushButton* buttonNamed(ErrorDialog& dialog, const QString& text) {
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// The dialog's callback may delete it during any of these calls, so nothing here touches the
// dialog afterwards.
void closeBy(ErrorDialog* dialog, Way way) {
    switch (way) {
    case Way::Button:
        QTest::mouseClick(buttonNamed(*dialog, QStringLiteral("关闭")), Qt::LeftButton);
        break;
    case Way::Escape:
        QTest::keyClick(dialog, Qt::Key_Escape);
        break;
    case Way::Close:
        dialog->close();
        break;
    case Way::Activate:
        dialog->activateClose();
        break;
    }
}

// Asks the style for the scroll bar's width, because it differs between styles and a fixed number
// would tie the test to one of them.
int extentOf(QScrollArea* scroll) {
    return scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr,
                                        scroll->verticalScrollBar());
}

} // namespace

// QFETCH carries Way through a QVariant, which needs the type declared. The macro specialises a Qt
// template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Way)

class ErrorDialogTest : public QObject {
    Q_OBJECT
private slots:
    void closedRunsOnce_data() {
        QTest::addColumn<Way>("first");
        QTest::addColumn<Way>("second");
        QTest::addColumn<bool>("deleting");
        QTest::newRow("button, then escape") << Way::Button << Way::Escape << false;
        QTest::newRow("escape, then close()") << Way::Escape << Way::Close << false;
        QTest::newRow("close() twice") << Way::Close << Way::Close << false;
        QTest::newRow("activateClose, then button") << Way::Activate << Way::Button << false;
        // In the deleting rows the dialog is gone after the first way out, so the second one is
        // never tried.
        QTest::newRow("button, deleting") << Way::Button << Way::Button << true;
        QTest::newRow("escape, deleting") << Way::Escape << Way::Escape << true;
        QTest::newRow("close(), deleting") << Way::Close << Way::Close << true;
    }

    void closedRunsOnce() {
        QFETCH(Way, first);
        QFETCH(Way, second);
        QFETCH(bool, deleting);
        int closed = 0;
        // The callback needs the dialog's address, which is not known until the constructor
        // returns. It therefore reads this variable, filled in right after.
        ErrorDialog* self = nullptr;
        auto* dialog = new ErrorDialog(QStringLiteral("保存失败"), 0, {}, nullptr, [&] {
            ++closed;
            if (deleting)
                delete self;
        });
        self = dialog;
        // Turns null when the dialog is destroyed, so the test can tell whether the callback
        // deleted it without touching a dangling pointer.
        QPointer<ErrorDialog> guard(dialog);
        dialog->placeIn(QRect(0, 0, 1000, 800));
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog, kExposeTimeoutMs));
        closeBy(dialog, first);
        QCOMPARE(closed, 1);
        QCOMPARE(bool(guard), !deleting);
        if (guard) {
            QVERIFY(!dialog->isVisible());
            // Closed for good: another show acts on nothing.
            dialog->show();
            QVERIFY(!dialog->activateClose());
            closeBy(dialog, second);
            QCOMPARE(closed, 1);
            // Only a dialog that outlived its callback is left to delete here.
            delete dialog;
        }
    }

    // Each text's own size and colour must win over the dialog's 12 px #202721.
    void textsKeepTheirLook_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<QString>("colour");
        QTest::newRow("message") << "error-message" << 12 << "#626761";
        QTest::newRow("pending") << "error-pending" << 11 << "#767b75";
        QTest::newRow("details") << "error-details" << 11 << "#626761";
        QTest::newRow("expander") << "error-expand-details" << 11 << "#626761";
    }

    void textsKeepTheirLook() {
        QFETCH(QString, name);
        QFETCH(int, pixelSize);
        QFETCH(QString, colour);
        // A pending count and details are both given, so that all four named texts exist.
        ErrorDialog dialog(QStringLiteral("保存失败"), 2, QStringLiteral("磁盘已满"), nullptr, {});
        dialog.placeIn(QRect(0, 0, 1000, 800));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, kExposeTimeoutMs));
        auto* text = dialog.findChild<QWidget*>(name);
        QVERIFY(text);
        // Fonts and colours from a style sheet reach a widget when it is polished, so this has to
        // come before they are read.
        text->ensurePolished();
        QCOMPARE(text->font().pixelSize(), pixelSize);
        // A tool button draws its text in the ButtonText colour, a text edit in Text, so the role
        // to compare depends on the widget.
        const QPalette::ColorRole role =
            qobject_cast<QToolButton*>(text) ? QPalette::ButtonText : QPalette::Text;
        QCOMPARE(text->palette().color(role).name(), colour);
        if (auto* edit = qobject_cast<QTextEdit*>(text))
            QCOMPARE(edit->frameWidth(), 0);
    }

    void enterRetriesOnRetryAndClosesElsewhere_data() {
        // Holds either a button's text or an object name; the lookup below tries the text first.
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("retries");
        QTest::addColumn<bool>("open");
        QTest::newRow("retry") << "重试" << 1 << true;
        QTest::newRow("close") << "关闭" << 0 << false;
        QTest::newRow("details expander") << "error-expand-details" << 0 << false;
    }

    void enterRetriesOnRetryAndClosesElsewhere() {
        QFETCH(QString, focus);
        QFETCH(int, retries);
        QFETCH(bool, open);
        int retried = 0;
        int closed = 0;
        ErrorDialog dialog(QStringLiteral("保存失败"), 0, QStringLiteral("磁盘已满"),
                           [&] { ++retried; }, [&] { ++closed; });
        dialog.placeIn(QRect(0, 0, 1000, 800));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog, kExposeTimeoutMs));
        // The close button has the focus at first, so Enter without any choice closes the dialog
        // and does not retry.
        QCOMPARE(QApplication::focusWidget(), buttonNamed(dialog, QStringLiteral("关闭")));
        QWidget* target = buttonNamed(dialog, focus);
        if (!target)
            target = dialog.findChild<QWidget*>(focus);
        target->setFocus(Qt::TabFocusReason);
        // The key goes to the dialog itself and not to the focused widget, so the dialog has to
        // decide from the focus what Enter means. Only retry leaves it open.
        QTest::keyClick(&dialog, Qt::Key_Return);
        QCOMPARE(retried, retries);
        QCOMPARE(dialog.isVisible(), open);
        QCOMPARE(closed, open ? 0 : 1);
    }

    void withoutRetryThereIsNoRetryButton() {
        // The message looks like markup and has to appear letter for letter. With no pending
        // count, no details and no retry callback, the matching widgets must not exist at all.
        ErrorDialog dialog(QStringLiteral("<b>x</b>"), 0, {}, nullptr, nullptr);
        QVERIFY(!buttonNamed(dialog, QStringLiteral("重试")));
        QVERIFY(!dialog.findChild<QToolButton*>());
        QVERIFY(!dialog.findChild<QTextEdit*>(QStringLiteral("error-pending")));
        QCOMPARE(dialog.findChild<QTextEdit*>(QStringLiteral("error-message"))->toPlainText(),
                 QStringLiteral("<b>x</b>"));
        // Hidden, it acts on nothing.
        QVERIFY(!dialog.activateClose());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, kExposeTimeoutMs));
        // Now the dialog is visible, so the refusal comes from the missing retry callback, and the
        // dialog has to stay open.
        QVERIFY(!dialog.activateRetry());
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.styleSheet().contains("QWidget#error-dialog{background:white;}"), true);
        // A plain QWidget subclass paints a style sheet background only with this attribute. The
        // grabbed pixel near the corner shows that the white really gets drawn.
        QVERIFY(dialog.testAttribute(Qt::WA_StyledBackground));
        QCOMPARE(dialog.grab().toImage().pixelColor(5, 5), QColor(Qt::white));
    }

    void pendingAndDetails() {
        ErrorDialog dialog(QStringLiteral("保存失败"), 2, QStringLiteral("磁盘已满"), nullptr, nullptr);
        QCOMPARE(dialog.findChild<QTextEdit*>(QStringLiteral("error-pending"))->toPlainText(),
                 QStringLiteral("另有 2 条待处理"));
        auto* expander = dialog.findChild<QToolButton*>(QStringLiteral("error-expand-details"));
        auto* details = dialog.findChild<QTextEdit*>(QStringLiteral("error-details"));
        // The dialog is never shown in this test, so isVisible would be false throughout.
        // isVisibleTo tells whether the details would appear along with it.
        QVERIFY(!details->isVisibleTo(&dialog));
        expander->setChecked(true);
        QVERIFY(details->isVisibleTo(&dialog));
        QCOMPARE(expander->text(), QStringLiteral("收起详情"));
        QCOMPARE(expander->accessibleName(), QStringLiteral("收起详情"));
        QCOMPARE(expander->arrowType(), Qt::DownArrow);
        expander->setChecked(false);
        QCOMPARE(expander->text(), QStringLiteral("查看详情"));
    }

    void widths_data() {
        QTest::addColumn<int>("areaWidth");
        QTest::addColumn<int>("dialogWidth");
        QTest::addColumn<int>("textWidth");
        // The dialog takes the area's width less 24, kept between 220 and 460, and the text is 56
        // narrower: 300 gives 276 and 220, while 120 would give 96 and is raised to 220.
        QTest::newRow("wide") << 1000 << 460 << 404;
        QTest::newRow("300") << 300 << 276 << 220;
        QTest::newRow("245") << 245 << 221 << 165;
        QTest::newRow("244 turns narrow") << 244 << 220 << 164;
        QTest::newRow("very narrow") << 120 << 220 << 164;
    }

    void widths() {
        QFETCH(int, areaWidth);
        QFETCH(int, dialogWidth);
        QFETCH(int, textWidth);
        ErrorDialog dialog(QStringLiteral("保存失败"), 0, {}, nullptr, nullptr);
        dialog.placeIn(QRect(50, 40, areaWidth, 800));
        QCOMPARE(dialog.width(), dialogWidth);
        auto* scroll = dialog.findChild<QScrollArea*>(QStringLiteral("error-text-scroll"));
        QCOMPARE(scroll->width(), textWidth);
        QCOMPARE(dialog.findChild<QTextEdit*>(QStringLiteral("error-message"))->width(), textWidth);
        QCOMPARE(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // Everything except the scrolled text takes up a fixed 99 px, so the dialog's height
        // follows the text alone.
        QCOMPARE(dialog.height(), scroll->height() + 99);
        // Centred; never left of the 12 px inset.
        QCOMPARE(dialog.x(), std::max(62, (50 + 50 + areaWidth - 1) / 2 - dialogWidth / 2));
        // The dialog's middle sits 240 px below the top of the area, higher than the area's own
        // middle at 400.
        QCOMPARE(dialog.y(), 40 + 240 - dialog.height() / 2);
    }

    void scrollBar_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("expand");
        QTest::addColumn<int>("areaHeight");
        QTest::addColumn<int>("visibleHeight");
        // In an 800 px area the text is capped at 220, whether a long message or the opened
        // details fill it.
        QTest::newRow("long message") << QString(600, u'长') << false << 800 << 220;
        QTest::newRow("details expanded") << QStringLiteral("保存失败") << true << 800 << 220;
        // 200 high: 200 - 24 - 99 leaves 77.
        QTest::newRow("low area") << QString(200, u'长') << false << 200 << 77;
        // 100 - 24 - 99 is below zero, so the smallest height of 18 applies.
        QTest::newRow("tiny area keeps 18") << QString(200, u'长') << false << 100 << 18;
    }

    void scrollBar() {
        QFETCH(QString, message);
        QFETCH(bool, expand);
        QFETCH(int, areaHeight);
        QFETCH(int, visibleHeight);
        // The long details count only once they are expanded; in that row they alone make the
        // short message's dialog scroll.
        ErrorDialog dialog(message, 0, QString(800, u'细'), nullptr, nullptr);
        const QRect area(0, 0, 1000, areaHeight);
        dialog.placeIn(area);
        if (expand)
            dialog.findChild<QToolButton*>()->setChecked(true);
        auto* scroll = dialog.findChild<QScrollArea*>(QStringLiteral("error-text-scroll"));
        QCOMPARE(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(scroll->height(), visibleHeight);
        QCOMPARE(scroll->width(), 404);
        // The scroll area keeps its full 404 and the bar takes its room from the inside, so the
        // texts have to be laid out again at the smaller width.
        QCOMPARE(scroll->widget()->width(), 404 - extentOf(scroll));
        QCOMPARE(dialog.findChild<QTextEdit*>(QStringLiteral("error-message"))->width(),
                 404 - extentOf(scroll));
        QVERIFY(scroll->widget()->height() > visibleHeight);
    }

    void invalidAreaIsIgnored() {
        ErrorDialog dialog(QStringLiteral("保存失败"), 0, {}, nullptr, nullptr);
        const QRect before = dialog.geometry();
        // A negative width makes the rectangle invalid. The dialog must keep the 460 x 175 it
        // already has from its constructor.
        dialog.placeIn(QRect(0, 0, -1, 100));
        QCOMPARE(dialog.geometry(), before);
        QCOMPARE(before.size(), QSize(460, 175));
    }

    // The start-up warm-up lays a dialog out without a window anyone could see or keep.
    void preparingLeavesNoWindow() {
        const QWidgetList before = QApplication::topLevelWidgets();
        ErrorDialog::prepareFirstUse();
        // The second call shows that preparing again is harmless: after both, the list of
        // top-level widgets is the same as before.
        ErrorDialog::prepareFirstUse();
        QCOMPARE(QApplication::topLevelWidgets(), before);
        QVERIFY(!QApplication::activeWindow());
    }
};

QTEST_MAIN(ErrorDialogTest)
#include "tst_error_dialog.moc"
