// Records statistics until it is killed; the crash test kills it at random moments.
// Usage: tst_product_stats_crash_writer <store path> record <prefix>
//            records errors "<prefix>-1", "<prefix>-2", … and prints "committed <code>" once
//            each one is in the file
//        tst_product_stats_crash_writer <store path> send <endpoint>
//            only sends what the store holds
#include "application/product_stats.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>

#include <cstdio>

using namespace sorvani::application;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4 || (arguments[2] != "record" && arguments[2] != "send")) {
        std::fputs("usage: tst_product_stats_crash_writer <store> record <prefix> | send <endpoint>\n",
                   stderr);
        return 2;
    }
    const bool sending = arguments[2] == "send";
    const StatsDimensions dimensions{"linux", 6, "1.2.0", "website"};
    ProductStats stats(arguments[1], dimensions, sending ? QUrl(arguments[3]) : QUrl(),
                       [] { return QDateTime::currentDateTimeUtc(); });
    std::puts("ready");
    std::fflush(stdout);
    if (sending) {
        stats.flush();
        return app.exec();
    }
    for (quint64 round = 1;; ++round) {
        const QString code = QStringLiteral("%1-%2").arg(arguments[3]).arg(round);
        stats.fault("crash", code);
        while (stats.writesPending())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (stats.pending().isEmpty() ||
            stats.pending().last().toObject().value("error_code").toString() != code) {
            std::fprintf(stderr, "record %s was not committed\n", qPrintable(code));
            return 1;
        }
        std::printf("committed %s\n", qPrintable(code));
        std::fflush(stdout);
    }
}
