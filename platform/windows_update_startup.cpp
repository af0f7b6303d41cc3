#include "platform/windows_update_startup.h"

#include "platform/named_objects.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace sorvani::platform {

namespace {

constexpr int startupTimeoutMs = 15000;
constexpr int terminationWaitMs = 3000;
constexpr int settleMs = 100;

QString startupEventName(const QString& identifier) {
    return QStringLiteral("Local\\SorvaniStartup-") + identifier;
}

// Waits until the process ends or the event file changes, at most timeoutMs.
void waitForEither(int processFd, int eventWatch, int timeoutMs) {
    pollfd entries[2] = {{processFd, POLLIN, 0}, {eventWatch, POLLIN, 0}};
    const int count = eventWatch >= 0 ? 2 : 1;
    // Without an inotify watch the event is looked at every 50 ms.
    const int wait = eventWatch >= 0 ? timeoutMs : std::min(timeoutMs, 50);
    if (::poll(entries, nfds_t(count), wait) > 0 && count == 2 && (entries[1].revents & POLLIN)) {
        char drain[4096];
        while (::read(eventWatch, drain, sizeof drain) > 0) {
        }
    }
}

} // namespace

int monitorUpdateStartup(const QString& applicationPath, unsigned long installerProcessId) {
    // The installer only has to exist at this moment.
    if (!openProcess(installerProcessId))
        return 2;
    const QString identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const std::shared_ptr<void> event = createNamedEvent(startupEventName(identifier), false);
    if (!event)
        return 2;
    const int watch = watchNamedEvent(event);
    const std::shared_ptr<void> started = spawnProcess(
        applicationPath,
        {QStringLiteral("--pending-update=") + identifier, QString::number(installerProcessId)},
        QFileInfo(applicationPath).absolutePath());
    if (!started)
        return 3;
    QElapsedTimer clock;
    clock.start();
    while (true) {
        // The process is looked at first: a version that set the event and ended has failed.
        if (waitForProcess(started, 0))
            return 4;
        if (namedEventSet(event)) {
            // "Still running right after" gets a moment to be true or false: a version that
            // signals and ends at once would otherwise race the look.
            if (!waitForProcess(started, settleMs))
                return 0;
            return 4;
        }
        const qint64 left = startupTimeoutMs - clock.elapsed();
        if (left <= 0)
            break;
        waitForEither(processDescriptor(started), watch, int(left));
    }
    killProcess(started);
    waitForProcess(started, terminationWaitMs);
    return 4;
}

std::shared_ptr<void> openUpdateStartupEvent(const QString& identifier) {
    static const QRegularExpression pattern(QStringLiteral(
        "\\A[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}\\z"));
    if (!pattern.match(identifier).hasMatch())
        return nullptr;
    return openNamedEvent(startupEventName(identifier));
}

bool signalUpdateStartup(const std::shared_ptr<void>& event) {
    return setNamedEvent(event);
}

} // namespace sorvani::platform
