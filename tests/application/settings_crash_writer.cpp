// Commits settings in an endless loop until it is killed; the crash test kills it at random
// points. Usage: settings_crash_writer <settings path>
#include "application/settings_store.h"

#include <QCoreApplication>

#include <cstdio>

using namespace sorvani::application;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: settings_crash_writer <settings path>\n", stderr);
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const QMap<QString, QVariant> first{{QStringLiteral("captureKey"), QStringLiteral("F1")},
                                        {QStringLiteral("format"), QStringLiteral("png")}};
    const QMap<QString, QVariant> second{{QStringLiteral("captureKey"), QStringLiteral("F2")},
                                         {QStringLiteral("format"), QStringLiteral("jpg")}};
    for (quint64 round = 0;; ++round) {
        SettingsWriteReceipt receipt;
        QString error;
        if (!commitSettingsValues(path, second, &receipt, &error)) {
            std::fprintf(stderr, "commit failed: %s\n", qPrintable(error));
            return 1;
        }
        if (round == 0) {
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
        }
        // Back to the first values, alternately by rollback and by a fresh commit.
        const bool back = round % 2 == 0 ? rollbackSettingsValues(receipt, &error)
                                         : commitSettingsValues(path, first, &receipt, &error);
        if (!back) {
            std::fprintf(stderr, "return failed: %s\n", qPrintable(error));
            return 1;
        }
    }
}
