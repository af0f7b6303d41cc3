/*
 * Installs the application's tooltip filter on qApp and checks what it does to labels. A label
 * with the ToolTip window type gets its size, font and translucent background when polished, and
 * is painted as a rounded dark box; an ordinary label stays as it was. Each test removes its
 * filter again, so the next starts without it.
 */
#include "application/main.h"

#include <QApplication>
#include <QLabel>
#include <QtTest>

class ToolTipAppearanceTest : public QObject {
    Q_OBJECT
private slots:
    void tooltipIsPolishedAndPaintedRounded();
    void otherLabelsAreLeftAlone();
};

void ToolTipAppearanceTest::tooltipIsPolishedAndPaintedRounded() {
    const auto filter = sorvani::application::makeToolTipAppearance(qApp);
    qApp->installEventFilter(filter.get());
    QLabel tip(QStringLiteral("复制 <b>Ctrl+C</b>"), nullptr, Qt::ToolTip);
    // Triggers the polish event the filter reacts to, without showing the window.
    tip.ensurePolished();
    QCOMPARE(tip.minimumHeight(), 21);
    QCOMPARE(tip.contentsMargins(), QMargins(6, 0, 6, 0));
    QCOMPARE(tip.font().pixelSize(), 11);
    QCOMPARE(tip.textFormat(), Qt::PlainText);
    QVERIFY(tip.testAttribute(Qt::WA_TranslucentBackground));
    tip.resize(120, 24);
    QImage image(tip.size(), QImage::Format_ARGB32_Premultiplied);
    // Starting from opaque red proves that the corners are really cleared and the body replaces
    // what was there.
    image.fill(Qt::red);
    tip.render(&image);
    // The corners outside the radius are cleared; the body is black at 80 % opacity.
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(image.pixel(119, 23)), 0);
    // 80 % of 255 is 204; any red left over would show in the channel checked next.
    const QRgb body = image.pixel(60, 2);
    QCOMPARE(qAlpha(body), 204);
    QCOMPARE(qRed(body), 0);
    qApp->removeEventFilter(filter.get());
}

void ToolTipAppearanceTest::otherLabelsAreLeftAlone() {
    const auto filter = sorvani::application::makeToolTipAppearance(qApp);
    qApp->installEventFilter(filter.get());
    QLabel label(QStringLiteral("plain"));
    label.ensurePolished();
    QCOMPARE(label.minimumHeight(), 0);
    QVERIFY(!label.testAttribute(Qt::WA_TranslucentBackground));
    qApp->removeEventFilter(filter.get());
}

QTEST_MAIN(ToolTipAppearanceTest)

#include "tst_tooltip_appearance.moc"
