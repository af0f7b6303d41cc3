// A stand-in program for the end-to-end test of the update progress window mode: it runs the
// mode as the real program would, from a copy placed in a SorvaniUpdateUI folder. It reports
// what the window shows on standard output ("title|percentage|message" on every change) and
// takes "retry" and "close" on standard input, as a user would press them.

#include "application/update_progress_window_seam.h"
#include "application/utility_windows.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace sorvani::application;

namespace {

UpdateWindow* shownWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<UpdateWindow*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

QString shown(UpdateWindow* window, const char* name) {
    auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    return label && label->isVisibleTo(window) ? label->text() : QString();
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    UpdateProgressEnvironment environment = defaultUpdateProgressEnvironment();
    const QString root = qEnvironmentVariable("SORVANI_TEST_INSTALLED_ROOT");
    if (!root.isEmpty())
        environment.installedRoot = [root](const QString&, const RuntimeIdentity&) { return root; };

    QString last;
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&] {
        UpdateWindow* window = shownWindow();
        if (!window)
            return;
        const QString now = shown(window, "update-status-title") + u'|' +
                            shown(window, "update-percentage") + u'|' + shown(window, "update-message");
        if (now != last) {
            last = now;
            std::printf("%s\n", now.toUtf8().constData());
            std::fflush(stdout);
        }
    });
    report.start(10);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64] = {};
        const ssize_t length = ::read(STDIN_FILENO, buffer, sizeof(buffer) - 1);
        if (length <= 0) {
            input.setEnabled(false);
            return;
        }
        const QByteArray command = QByteArray(buffer, int(length)).trimmed();
        UpdateWindow* window = shownWindow();
        if (!window)
            return;
        if (command == "retry")
            window->findChild<QPushButton*>(QStringLiteral("primary"))->click();
        else if (command == "close")
            window->close();
    });
    return runUpdateProgressWindow(QApplication::arguments().mid(1), environment);
}
