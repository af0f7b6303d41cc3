#pragma once

// Qt's clipboard, the widgets and the atom cache belong to the application's (GUI) thread.

#include <QCoreApplication>
#include <QThread>

namespace sorvani::platform {

/// True on the thread of a running application object; false without one.
inline bool onApplicationThread() {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace sorvani::platform
