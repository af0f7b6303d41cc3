// A stand-in for the installer and for a freshly installed version. Tests sign its binary as
// an installer and start it; SORVANI_FAKE_INSTALLER chooses what it does, and it reports to the
// file named by SORVANI_FAKE_INSTALLER_LOG (one line per fact):
//   (unset) or "log"   the arguments ("arg ...") and inherited descriptors above 2 ("fd N")
//   "ready-wait"       sets the ready event, then reports "committed" or "cancelled"
//   "ready-exit"       sets the ready event and exits
//   "hold-decision"    holds the decision mutex, sets ready, waits for cancel
//   "abandon-decision" takes the decision mutex, sets ready and exits holding it
//   "signal-run"       (new version) sets the start-up event and keeps running
//   "signal-exit"      (new version) sets the start-up event and exits
//   "exit"             exits at once
//   "silent-run"       keeps running without setting anything

#include "platform/named_objects.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QThread>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

using namespace sorvani::platform;

namespace {

void report(const QByteArray& line) {
    const QByteArray path = qgetenv("SORVANI_FAKE_INSTALLER_LOG");
    if (path.isEmpty())
        return;
    QFile file(QString::fromLocal8Bit(path));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line + '\n');
}

QString argumentValue(int argc, char** argv, const char* prefix) {
    for (int index = 1; index < argc; ++index) {
        const QByteArray argument(argv[index]);
        if (argument.startsWith(prefix))
            return QString::fromLocal8Bit(argument.mid(qsizetype(qstrlen(prefix))));
    }
    return QString();
}

template <typename Done>
bool waitFor(Done done, int timeoutMs = 20000) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (done())
            return true;
        QThread::msleep(10);
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor of its own.
    QByteArray inherited;
    for (int fd = 3; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            inherited += "fd " + QByteArray::number(fd) + '\n';
    }
    const QByteArray script = qgetenv("SORVANI_FAKE_INSTALLER");
    QByteArray arguments;
    for (int index = 1; index < argc; ++index)
        arguments += QByteArray("arg ") + argv[index] + '\n';
    report(arguments + inherited + "started");
    report("pid " + QByteArray::number(qint64(::getpid())));

    const QString base = argumentValue(argc, argv, "/UPDATEREADYEVENT=");
    const QString startup = argumentValue(argc, argv, "--pending-update=");
    if (script == "exit" || script.isEmpty() || script == "log")
        return 0;
    if (script == "silent-run") {
        QThread::sleep(30);
        return 0;
    }
    if (script == "signal-run" || script == "signal-exit") {
        const auto event = openNamedEvent(QStringLiteral("Local\\SorvaniStartup-") + startup);
        report(setNamedEvent(event) ? "signalled" : "signal failed");
        if (script == "signal-run")
            QThread::sleep(30);
        return 0;
    }
    const auto ready = openNamedEvent(base);
    const auto commit = openNamedEvent(base + QStringLiteral("-Commit"));
    const auto cancel = openNamedEvent(base + QStringLiteral("-Cancel"));
    const auto decision = openNamedMutex(base + QStringLiteral("-Decision"));
    if (!ready || !commit || !cancel || !decision) {
        report("objects missing");
        return 1;
    }
    if (script == "hold-decision" || script == "abandon-decision") {
        if (tryLockNamedMutex(decision) != MutexWait::Acquired) {
            report("decision taken");
            return 1;
        }
    }
    setNamedEvent(ready);
    report("ready");
    if (script == "ready-exit" || script == "abandon-decision")
        return 0;
    if (script == "hold-decision") {
        waitFor([&] { return namedEventSet(cancel); });
        report("cancelled");
        return 0;
    }
    waitFor([&] { return namedEventSet(commit) || namedEventSet(cancel); });
    report(namedEventSet(commit) ? "committed" : namedEventSet(cancel) ? "cancelled" : "timed out");
    return 0;
}
