#pragma once

// The statistics store's writer: whole stores written one after another on a worker thread, so
// that serialising and syncing a store of thousands of records never stalls the GUI thread.

#include <QFutureWatcher>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <optional>

namespace sorvani::application {

// Writes the store as its new whole file (folders created, QSaveFile, every write and the flush
// checked before the rename), so the file is the old or the new store, never a short one.
bool writeStatsStore(const QString& path, const QJsonObject& store);

class StatsStoreWriter : public QObject {
    Q_OBJECT
public:
    explicit StatsStoreWriter(QString path);
    // Waits for the running write and then writes the waiting store here: what was committed
    // before the object went reaches the file.
    ~StatsStoreWriter() override;

    // Writes run in the order they come. A store that comes while another one waits takes its
    // place: each store holds every change before it, so only the newest needs writing.
    void submit(quint64 generation, QJsonObject store);
    bool busy() const;

    // On the owner's thread after each write: the newest generation the write carried.
    std::function<void(quint64 generation, bool ok, const QJsonObject& store)> onWritten;

private:
    struct Job {
        quint64 generation = 0;
        QJsonObject store;
    };
    void startNext();
    void runningFinished();

    QString path;
    QThreadPool pool;
    QFutureWatcher<bool> watcher;
    std::optional<Job> running;
    std::optional<Job> waiting;
};

} // namespace sorvani::application
