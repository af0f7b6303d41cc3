#include "ui/design.h"
#include "ui/options_menu.h"

#include <QFile>
#include <QTest>

class DesignIconsTest : public QObject {
    Q_OBJECT
private slots:
    void resourceIsLinked() { QVERIFY(QFile::exists(QStringLiteral(":/icons/select.svg"))); }
};

QTEST_MAIN(DesignIconsTest)
#include "tst_design_icons.moc"
