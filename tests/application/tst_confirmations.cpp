// The session questions: result codes by key and click, the confirmation's look, and the quit
// review's placement, button borders and line layout.

#include "application/session_confirmations.h"
#include "application/session_confirmations_private.h"
#include "application/utility_windows.h"
#include "application/utility_windows_private.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

using namespace sorvani;
using application::QuitReviewDialog;
using application::detail::QuitReviewLabel;

namespace {

// Names the modal question a table row opens; ask() maps each value to its function.
enum class Question { Discard, Restart, UpdateSettings, Quit };

/// Acts on the next modal dialog once it is shown and active; the answer's outcome is the
/// question's result.
void answerNext(std::function<void(QDialog*)> act) {
    // The timer lives on the heap because answerNext returns before the question is opened. The
    // question then blocks in its own event loop, and that loop drives the timer, so answerNext
    // has to be called before the question.
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act = std::move(act)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Being visible is not enough: key clicks and the focus checks need the dialog to be the
        // active window. Until then each tick returns and the next one, 10 ms later, looks again.
        if (!dialog || !dialog->isVisible() || !dialog->isActiveWindow())
            return;
        // Stopping before act runs keeps a later tick from acting twice if act itself runs events.
        // deleteLater leaves the timer, and the act stored in its connection, alive until this
        // call is over.
        poll->deleteLater();
        poll->stop();
        act(dialog);
    });
    poll->start();
}

// Matches the whole text exactly and gives null when no button has it.
QPushButton* buttonNamed(QWidget* dialog, const QString& text) {
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Blocks until the dialog is answered. In the table below 0 is the answer that changes nothing;
// Discard and Restart otherwise give 1, while UpdateSettings and Quit tell two further answers
// apart as 1 and 2.
int ask(Question question) {
    switch (question) {
    case Question::Discard:
        return application::confirmDiscardCapture(nullptr, QStringLiteral("本次截图未能保留。"));
    case Question::Restart:
        return application::confirmRestartForUpdate(nullptr);
    case Question::UpdateSettings:
        return application::askUpdateSettings();
    case Question::Quit:
        return application::askQuitWithUnsavedSettings(QRect(0, 0, 1280, 800));
    }
    // Reached by no enumerator; no row expects -1, so a stray value would fail the comparison.
    return -1;
}

// Lays rgb(32, 39, 33) over the background at an opacity of 38/255, about 0.149. On white, red
// becomes 255 - 223 * 0.149, about 221.8 and so 222; green becomes 223 and blue 222, which is
// #dedfde.
QColor blend(const QColor& background) {
    const double alpha = 38.0 / 255.0;
    return QColor(qRound(background.red() * (1 - alpha) + 32 * alpha),
                  qRound(background.green() * (1 - alpha) + 39 * alpha),
                  qRound(background.blue() * (1 - alpha) + 33 * alpha));
}

} // namespace

// Lets QTest carry the enum in a data column. The macro specializes a Qt template, so it stands at
// global scope, outside the unnamed namespace, and ahead of the columns that use the type.
Q_DECLARE_METATYPE(Question)

class ConfirmationsTest : public QObject {
    Q_OBJECT
private slots:
    void resultCodes_data() {
        QTest::addColumn<Question>("question");
        QTest::addColumn<QString>("answer"); // a button's text, "Enter" or "Escape"
        QTest::addColumn<int>("expected");
        // Wherever a row presses Enter the expected code is 0, so a hasty Return neither discards,
        // installs nor saves.
        QTest::newRow("discard: enter cancels") << Question::Discard << "Enter" << 0;
        QTest::newRow("discard: escape") << Question::Discard << "Escape" << 0;
        QTest::newRow("discard: back") << Question::Discard << "返回编辑" << 0;
        QTest::newRow("discard: discard") << Question::Discard << "明确丢弃本次" << 1;
        QTest::newRow("restart: enter cancels") << Question::Restart << "Enter" << 0;
        QTest::newRow("restart: continue") << Question::Restart << "继续安装" << 1;
        QTest::newRow("update settings: enter cancels") << Question::UpdateSettings << "Enter" << 0;
        QTest::newRow("update settings: escape") << Question::UpdateSettings << "Escape" << 0;
        QTest::newRow("update settings: cancel") << Question::UpdateSettings << "取消" << 0;
        // The codes do not follow the strength of the answer: saving is 2 and not saving is 1.
        QTest::newRow("update settings: save") << Question::UpdateSettings << "保存" << 2;
        QTest::newRow("update settings: don't save") << Question::UpdateSettings << "不保存" << 1;
        QTest::newRow("quit: escape") << Question::Quit << "Escape" << 0;
        QTest::newRow("quit: back") << Question::Quit << "返回" << 0;
        QTest::newRow("quit: back to settings") << Question::Quit << "返回设置" << 1;
        QTest::newRow("quit: discard and quit") << Question::Quit << "丢弃并退出" << 2;
        QTest::newRow("quit: closed") << Question::Quit << "close" << 0;
    }

    void resultCodes() {
        QFETCH(Question, question);
        QFETCH(QString, answer);
        QFETCH(int, expected);
        bool answered = false;
        // The lambda holds references to this function's locals. That works because ask() does not
        // return until the dialog has been answered.
        answerNext([&](QDialog* dialog) {
            answered = true;
            if (question == Question::Quit)
                QCOMPARE(dialog->findChild<QLabel*>("termination-title")->contentsMargins(),
                         QMargins(22, 0, 22, 1));
            if (answer == "Enter")
                QTest::keyClick(dialog, Qt::Key_Return);
            else if (answer == "Escape")
                QTest::keyClick(dialog, Qt::Key_Escape);
            else if (answer == "close")
                dialog->close();
            else
                QTest::mouseClick(buttonNamed(dialog, answer), Qt::LeftButton);
        });
        QCOMPARE(ask(question), expected);
        // Without this a question that returned 0 without ever showing a dialog would pass the
        // rows that expect 0.
        QVERIFY(answered);
    }

    void confirmationLook() {
        QImage image;
        QString objectName;
        answerNext([&](QDialog* dialog) {
            objectName = dialog->objectName();
            // The picture is taken while the dialog is open, since the pixel checks run after the
            // question has returned.
            image = dialog->grab().toImage();
            QCOMPARE(dialog->width(), 440);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("暂时无法保留最近截图"));
            QVERIFY(buttonNamed(dialog, "明确丢弃本次"));
            QCOMPARE(buttonNamed(dialog, "明确丢弃本次")->objectName(), QStringLiteral("discard"));
            QVERIFY(buttonNamed(dialog, "返回编辑")->isDefault());
            QVERIFY(buttonNamed(dialog, "返回编辑")->hasFocus());
            QCOMPARE(dialog->findChild<QLabel*>("confirmation-message")->contentsMargins(),
                     QMargins(28, 22, 28, 18));
            dialog->reject();
        });
        // An empty message still gets its title and both buttons.
        QVERIFY(!application::confirmDiscardCapture(nullptr, QString()));
        QCOMPARE(objectName, QStringLiteral("discard-capture-confirmation"));
        // The message area is white all the way, with no line above it; the footer is grey.
        for (int y = 0; y < 30; ++y)
            QCOMPARE(image.pixelColor(image.width() / 2, y), QColor(Qt::white));
        QCOMPARE(image.pixelColor(4, image.height() - 4), QColor(0xF8, 0xF8, 0xF7));
    }

    // Heights follow from the area: the dialog may take the area's height less 60, but at least
    // 112, and the scroll area gets what is left after 112. For 200 high that is 140 and 28; for
    // 172 it is 112 and 0; for 100 the result would be 40, so the floor of 112 holds.
    void quitPlacement_data() {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<int>("panelWidth");
        QTest::addColumn<int>("scrollMaximum");
        QTest::addColumn<int>("dialogMaximum");
        QTest::newRow("300 wide") << QRect(0, 0, 300, 800) << 270 << 628 << 740;
        QTest::newRow("1000 wide") << QRect(100, 50, 1000, 800) << 460 << 628 << 740;
        QTest::newRow("200 high") << QRect(0, 0, 1000, 200) << 460 << 28 << 140;
        QTest::newRow("172 high") << QRect(0, 0, 1000, 172) << 460 << 0 << 112;
        QTest::newRow("100 high keeps the floor") << QRect(0, 0, 1000, 100) << 460 << 0 << 112;
    }

    void quitPlacement() {
        QFETCH(QRect, area);
        QFETCH(int, panelWidth);
        QFETCH(int, scrollMaximum);
        QFETCH(int, dialogMaximum);
        QuitReviewDialog dialog(QStringLiteral("设置尚未保存"), nullptr);
        auto* scroll = new QScrollArea(&dialog);
        scroll->setObjectName(QStringLiteral("termination-scroll"));
        auto* body = new QWidget;
        // 300 is more than the scroll area may take in the low rows, so there the limits set by
        // placeIn decide the height and not the content.
        body->setMinimumHeight(300);
        scroll->setWidget(body);
        scroll->setWidgetResizable(true);
        dialog.panelLayout->addWidget(scroll);
        dialog.placeIn(area);
        QCOMPARE(dialog.panelGeometry().width(), panelWidth);
        QCOMPARE(dialog.width(), panelWidth + 2);
        QCOMPARE(scroll->maximumHeight(), scrollMaximum);
        QCOMPARE(dialog.maximumHeight(), dialogMaximum);
        QVERIFY(dialog.height() <= dialogMaximum);
        // QRect::right() is left + width - 1. For the area at 100, 50 that is 1000 wide, right is
        // 1099, (100 + 1099) / 2 is 599, and a dialog of 462 starts at 599 - 231 = 368. The
        // integer division has to match the code under test to the pixel.
        QCOMPARE(dialog.x(), (area.left() + area.right()) / 2 - dialog.width() / 2);
        QCOMPARE(dialog.y(), (area.top() + area.bottom()) / 2 - dialog.height() / 2);

        // Called after placeIn, because backdrop and shadow are checked against the dialog's final
        // place.
        dialog.syncDecoration();
        auto* backdrop = dialog.findChild<application::detail::QuitBackdrop*>();
        auto* shadow = dialog.findChild<application::detail::QuitShadow*>();
        QCOMPARE(backdrop->geometry(), area);
        // dialogRect is in the backdrop's own coordinates, so the area's corner is subtracted: a
        // dialog at x 368 in an area starting at 100 lies at 268.
        QCOMPARE(backdrop->dialogRect, QRectF(QRect(dialog.pos() - area.topLeft(), dialog.size())));
        QCOMPARE(shadow->geometry(), dialog.geometry().adjusted(-112, -112, 112, 112));
    }

    // A default QRect is invalid and gives no area to cover, so the primary screen's available
    // geometry takes its place.
    void invalidAreaBackdropCoversTheScreen() {
        QuitReviewDialog dialog(QStringLiteral("设置尚未保存"), nullptr);
        dialog.placeIn(QRect());
        dialog.syncDecoration();
        auto* backdrop = dialog.findChild<application::detail::QuitBackdrop*>();
        QCOMPARE(backdrop->geometry(), QGuiApplication::primaryScreen()->availableGeometry());
    }

    void quitButtonBorder_data() {
        QTest::addColumn<QColor>("background");
        QTest::newRow("white") << QColor(Qt::white);
        QTest::newRow("hover") << QColor(0xF0, 0xF2, 0xEB);
        QTest::newRow("pressed") << QColor(0xE5, 0xE9, 0xDD);
        QTest::newRow("discard hover") << QColor(0xFB, 0xEC, 0xE9);
    }

    // The border must be a plain lower-case "#rrggbb", hence the length of 7. Each channel may
    // differ by 1 from blend(), which leaves room for another way of rounding.
    void quitButtonBorder() {
        QFETCH(QColor, background);
        const QString border = application::quitButtonBorder(background);
        QCOMPARE(border.size(), 7);
        QCOMPARE(border, border.toLower());
        const QColor got = QColor::fromString(border);
        const QColor wanted = blend(background);
        QVERIFY2(std::abs(got.red() - wanted.red()) <= 1 && std::abs(got.green() - wanted.green()) <= 1 &&
                     std::abs(got.blue() - wanted.blue()) <= 1,
                 qPrintable(border + " vs " + wanted.name()));
    }

    // The total height is rounded up, not each line: two lines of 19.8 make 39.6 and so 40, while
    // their tops stay exactly 19.8 apart. Rounding per line would move the second top to 20.
    void quitLabelLinesTakeTheLineHeight() {
        QuitReviewLabel one(QStringLiteral("未保存的设置"), 19.8, Qt::black, true, nullptr);
        QuitReviewLabel two(QStringLiteral("未保存的设置\n第二行"), 19.8, Qt::black, true, nullptr);
        std::vector<double> tops;
        QCOMPARE(one.textHeight(400), 20);
        QCOMPARE(two.textHeight(400, &tops), 40);
        QCOMPARE(int(tops.size()), 2);
        QVERIFY(qFuzzyCompare(tops[1] - tops[0], 19.8));
        QCOMPARE(two.heightForWidth(400), 40);
        QCOMPARE(two.minimumSizeHint(), QSize(0, 20));
        // A narrow width wraps, every line still one line height.
        tops.clear();
        // 20 pixels are too narrow for either line of text, so it wraps into at least three. Three
        // lines would give 59.4 and so 60.
        const int wrapped = two.textHeight(20, &tops);
        QVERIFY(tops.size() >= 3);
        QCOMPARE(wrapped, int(std::ceil(tops.size() * 19.8)));
    }
};

QTEST_MAIN(ConfirmationsTest)
#include "tst_confirmations.moc"
