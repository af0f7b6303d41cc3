#include "application/product_stats_writer.h"

#include "application/product_stats_rules.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>

namespace sorvani::application {

bool writeStatsStore(const QString& path, const QJsonObject& store) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    const QByteArray bytes = serializeStatsStore(store);
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The commit renames even after a failed flush, which would put a short store in place of
    // the old one: every byte must have reached the file before it is renamed.
    if (file.write(bytes) != bytes.size() || !file.flush() ||
        file.error() != QFileDevice::NoError) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

StatsStoreWriter::StatsStoreWriter(QString path) : path(std::move(path)) {
    pool.setMaxThreadCount(1);
    connect(&watcher, &QFutureWatcher<bool>::finished, this, &StatsStoreWriter::runningFinished);
}

StatsStoreWriter::~StatsStoreWriter() {
    watcher.disconnect(this);
    watcher.waitForFinished();
    pool.waitForDone();
    if (waiting)
        writeStatsStore(path, waiting->store);
}

void StatsStoreWriter::submit(quint64 generation, QJsonObject store) {
    waiting = Job{generation, std::move(store)};
    if (!running)
        startNext();
}

bool StatsStoreWriter::busy() const {
    return running.has_value() || waiting.has_value();
}

void StatsStoreWriter::startNext() {
    running = std::move(waiting);
    waiting.reset();
    // The worker reads its own copy; the GUI thread's next change detaches from it.
    watcher.setFuture(QtConcurrent::run(&pool, [target = path, store = running->store] {
        return writeStatsStore(target, store);
    }));
}

void StatsStoreWriter::runningFinished() {
    const Job done = std::move(*running);
    running.reset();
    const bool ok = watcher.future().result();
    if (waiting)
        startNext();
    if (onWritten)
        onWritten(done.generation, ok, done.store);
}

} // namespace sorvani::application
