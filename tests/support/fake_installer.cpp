// A stand-in for the installer and for a freshly installed version. Tests sign its binary as
// an installer and start it; what it does is chosen by SORVANI_FAKE_INSTALLER (a word below)
// and reported to the file named by SORVANI_FAKE_INSTALLER_LOG.
//   (unset)  write the arguments and the open descriptors above 2, one per line, then exit 0

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdlib>
#include <unistd.h>

namespace {

void writeLog(int argc, char** argv) {
    const QByteArray logPath = qgetenv("SORVANI_FAKE_INSTALLER_LOG");
    if (logPath.isEmpty())
        return;
    QByteArray text;
    for (int index = 1; index < argc; ++index)
        text += QByteArray("arg ") + argv[index] + '\n';
    const QStringList descriptors = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    for (const QString& name : descriptors)
        text += "fd " + name.toLatin1() + '\n';
    QFile file(QString::fromLocal8Bit(logPath));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(text);
}

} // namespace

int main(int argc, char** argv) {
    writeLog(argc, argv);
    return 0;
}
