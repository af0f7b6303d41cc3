#include "document/model.h"

#include <QtTest>

class ValuesTest : public QObject {
    Q_OBJECT
private slots:
    void saturatedSumStaysSaturated() { QCOMPARE(sorvani::addResourceBytes(UINT64_MAX, 1), UINT64_MAX); }
};

QTEST_APPLESS_MAIN(ValuesTest)
#include "tst_values.moc"
