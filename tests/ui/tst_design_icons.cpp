/*
 * Checks the embedded icon files and the function that turns them into coloured icons.
 * DesignIconResourcesTest walks the list of names and inspects the raw SVG text, whose stroke
 * widths and colours the recolouring and bold variants rely on. DesignIconCacheTest then asks for
 * icons by name, colour and weight, renders them to images to judge the pixels, and compares cache
 * keys to tell a shared entry from a new one. Its last test registers an extra resource file for a
 * moment and removes it again.
 */
#include "ui/design.h"

#include "support/run_test_classes.h"

#include <QApplication>

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QResource>
#include <QSvgRenderer>
#include <QTest>
#include <QXmlStreamReader>

namespace {

// The resource folder must hold exactly these drawings plus the two application icons, so adding
// or removing an icon means changing this list too.
const QStringList iconNames = {
    "select", "shape",   "ellipse", "line",     "arrow",    "highlight", "pen",       "text",
    "mosaic", "number",  "undo",    "redo",     "copy",     "save",      "pin",       "exit",
    "check",  "chevron", "folder",  "edit",     "capture",  "reopen",    "settings",  "quit",
    "hide",   "info",    "warning", "pin-edit", "pin-done", "pin-hide",  "pin-close", "logo"};

// Drawn in the ink colour rather than currentColor.
bool inkDrawn(const QString& name) {
    return name == "mosaic" || name == "logo";
}

// A file that cannot be opened gives an empty array, which the callers detect by checking for
// emptiness or by failing to find a root element.
QByteArray resourceBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The conversion gives every image the same unpremultiplied format, so colours can be compared
// directly and two images with equal pixels compare equal.
QImage iconImage(const QIcon& icon, int size) {
    return icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Total coverage of a drawing: how much ink it puts down.
qint64 inkAmount(const QImage& image) {
    qint64 sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            sum += qAlpha(image.pixel(x, y));
    return sum;
}

} // namespace

class DesignIconResourcesTest : public QObject {
    Q_OBJECT
private slots:
    void everyNamedResourceIsPresentUncompressed() {
        QStringList expected;
        for (const QString& name : iconNames)
            expected << name + ".svg";
        expected << "app-icon-256.png"
                 << "app-icon-128.png";
        for (const QString& file : expected) {
            // Validity is checked first, so a missing file is reported by name and not as a
            // compression mismatch.
            const QResource resource(":/icons/" + file);
            QVERIFY2(resource.isValid(), qPrintable(file));
            QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
        }
        // Nothing beyond the named set, so a stray file cannot hide a missing one.
        QStringList present;
        QDirIterator files(":/icons", QDir::Files);
        while (files.hasNext())
            present << QFileInfo(files.next()).fileName();
        // The folder's iteration order need not follow the list, so both sides are sorted before
        // they are compared.
        present.sort();
        expected.sort();
        QCOMPARE(present, expected);
    }

    void applicationIconsHaveTheirSizes() {
        QCOMPARE(QImage(":/icons/app-icon-256.png").size(), QSize(256, 256));
        QCOMPARE(QImage(":/icons/app-icon-128.png").size(), QSize(128, 128));
    }

    void everySvgIsValidWithASquareViewBox_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("strokeWidth");
        for (const QString& name : iconNames) {
            // The hyphen matters: "pin" itself is an ordinary 24-unit icon with 1.8 strokes, while
            // "pin-edit" and its siblings use a 16-unit box and 1.45.
            const bool chrome = name.startsWith("pin-");
            const bool logo = name == "logo";
            QTest::newRow(qPrintable(name)) << name
                                            << (logo     ? 64
                                                : chrome ? 16
                                                         : 24)
                                            << QString(logo     ? "6"
                                                       : chrome ? "1.45"
                                                                : "1.8");
        }
    }
    void everySvgIsValidWithASquareViewBox() {
        QFETCH(QString, name);
        QFETCH(int, box);
        QFETCH(QString, strokeWidth);
        const QByteArray svg = resourceBytes(":/icons/" + name + ".svg");
        QVERIFY(!svg.isEmpty());

        QXmlStreamReader xml(svg);
        QVERIFY(xml.readNextStartElement());
        QCOMPARE(xml.name(), QLatin1String("svg"));
        const QString viewBox = xml.attributes().value("viewBox").toString();
        // One argument fills both places, so 24 gives "0 0 24 24". The text must match exactly,
        // including its spacing.
        QCOMPARE(viewBox, QString("0 0 %1 %1").arg(box));
        // Reading on to the end finds malformed markup after the root element. The reader also
        // counts as being at the end once it meets an error, so the loop stops on broken input.
        while (!xml.atEnd())
            xml.readNext();
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));

        QSvgRenderer renderer(svg);
        QVERIFY(renderer.isValid());
        QCOMPARE(renderer.viewBoxF(), QRectF(0, 0, box, box));

        // The bold variant rewrites exactly this attribute text.
        QVERIFY(svg.contains(QString("stroke-width=\"%1\"").arg(strokeWidth).toLatin1()));
        // The check above proves that the width occurs at least once; this loop proves that no
        // other width occurs beside it.
        static const QRegularExpression otherWidth("stroke-width=\"([^\"]*)\"");
        for (const auto& match : otherWidth.globalMatch(QString::fromUtf8(svg)))
            QCOMPARE(match.captured(1), strokeWidth);
        // A drawing uses either the fixed ink colour or currentColor, and mixing the two fails
        // here.
        if (inkDrawn(name)) {
            QVERIFY(svg.contains("#202721"));
            QVERIFY(!svg.contains("currentColor"));
        } else {
            QVERIFY(svg.contains("stroke=\"currentColor\""));
            QVERIFY(!svg.contains("#202721"));
        }
    }

    void logoNamesTheProduct() {
        QXmlStreamReader xml(resourceBytes(":/icons/logo.svg"));
        QVERIFY(xml.readNextStartElement());
        QCOMPARE(xml.attributes().value("role"), QLatin1String("img"));
        QVERIFY(xml.attributes().value("aria-label").contains(QLatin1String("Sorvani")));
    }
};

class DesignIconCacheTest : public QObject {
    Q_OBJECT
private slots:
    void iconIsRecolouredAtEverySize() {
        const QIcon drawn = sorvani::ui::icon("select", QColor(200, 30, 40), false);
        QVERIFY(!drawn.isNull());
        // The list is compared in order as well as content. It holds 17 and its double, and 20
        // with its double, triple and quadruple.
        QCOMPARE(drawn.availableSizes(),
                 (QList<QSize>{{17, 17}, {20, 20}, {34, 34}, {40, 40}, {60, 60}, {80, 80}}));
        const QImage image = iconImage(drawn, 40);
        bool opaqueInk = false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                // Partly covered edge pixels can shift in colour through rounding, so just the
                // fully opaque ones are compared. The flag makes the test fail if there were none
                // to compare.
                if (qAlpha(pixel) == 255) {
                    opaqueInk = true;
                    QCOMPARE(QColor(pixel), QColor(200, 30, 40));
                }
            }
        }
        QVERIFY(opaqueInk);
    }

    void inkDrawnIconsFollowTheColour_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("mosaic") << "mosaic";
        QTest::newRow("logo") << "logo";
    }
    void inkDrawnIconsFollowTheColour() {
        QFETCH(QString, name);
        const QImage image = iconImage(sorvani::ui::icon(name, QColor("#ff0000"), false), 80);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255)
                    QCOMPARE(QColor(image.pixel(x, y)), QColor("#ff0000"));
        // A blank image would pass the loop without a single comparison, so some ink is required.
        QVERIFY(inkAmount(image) > 0);
    }

    void boldAndNormalAreSeparateEntries() {
        const QColor ink("#202721");
        const QIcon normal = sorvani::ui::icon("pen", ink, false);
        const QIcon bold = sorvani::ui::icon("pen", ink, true);
        // Copies of one QIcon share a cache key, so different keys mean separate icons and equal
        // keys mean that the stored one was returned.
        QVERIFY(normal.cacheKey() != bold.cacheKey());
        // Each is served from the cache on the next call.
        QCOMPARE(sorvani::ui::icon("pen", ink, false).cacheKey(), normal.cacheKey());
        QCOMPARE(sorvani::ui::icon("pen", ink, true).cacheKey(), bold.cacheKey());
        QVERIFY(inkAmount(iconImage(bold, 40)) > inkAmount(iconImage(normal, 40)));
    }

    void strokeWidthsOtherThanTheToolbarsStayInBold_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("mosaic") << "mosaic";
        QTest::newRow("pin-close") << "pin-close";
        QTest::newRow("logo") << "logo";
    }
    // The bold request still gets an entry of its own, even though its pixels equal the normal
    // ones.
    void strokeWidthsOtherThanTheToolbarsStayInBold() {
        QFETCH(QString, name);
        const QIcon normal = sorvani::ui::icon(name, Qt::black, false);
        const QIcon bold = sorvani::ui::icon(name, Qt::black, true);
        QVERIFY(normal.cacheKey() != bold.cacheKey());
        QCOMPARE(iconImage(bold, 60), iconImage(normal, 60));
    }

    void coloursDifferingInAlphaShareOneOpaqueEntry() {
        const QIcon opaque = sorvani::ui::icon("copy", QColor(10, 120, 200, 255), false);
        const QIcon faint = sorvani::ui::icon("copy", QColor(10, 120, 200, 40), false);
        // Alpha is not part of the entry's identity: 255 and 40 lead to the same icon.
        QCOMPARE(faint.cacheKey(), opaque.cacheKey());
        const QImage image = iconImage(faint, 34);
        int maximumAlpha = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                maximumAlpha = std::max(maximumAlpha, qAlpha(image.pixel(x, y)));
        // Had the requested alpha of 40 been drawn into the icon, no pixel could reach 255. A
        // caller that wants a faint icon has to apply the opacity when painting.
        QCOMPARE(maximumAlpha, 255);
    }

    void missingIconIsNullAndRetried() {
        QVERIFY(sorvani::ui::icon("no-such-icon", Qt::black, false).isNull());
        // This request comes before the resource exists, so a remembered failure would make the
        // later request return null as well.
        QVERIFY(sorvani::ui::icon("late-check", Qt::black, false).isNull());
        QVERIFY(QResource::registerResource(QStringLiteral(SORVANI_LATE_ICONS_RCC)));
        const QIcon late = sorvani::ui::icon("late-check", Qt::black, false);
        // Unregistering comes before the checks because a failed QVERIFY returns at once and would
        // leave the extra file registered. It also means the icon is rendered below without its
        // source, so it must already hold its pixels.
        QResource::unregisterResource(QStringLiteral(SORVANI_LATE_ICONS_RCC));
        QVERIFY(!late.isNull());
        QVERIFY(inkAmount(iconImage(late, 20)) > 0);
    }
};

// Icons are built from pixmaps, which need the application object to exist first. The runner's
// result becomes the exit code.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    return sorvani::testing::runTestClasses<DesignIconResourcesTest, DesignIconCacheTest>(argc,
                                                                                          argv);
}

#include "tst_design_icons.moc"
