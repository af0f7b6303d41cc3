// Random bytes as a statistics store: read, a fixed round of events, one pump's choice of head
// and every kind of answer on it, then the store written and read back.
#include "application/product_stats_records.h"
#include "application/product_stats_rules.h"

#include <QJsonArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace sorvani::application;

namespace {

// Aborts so that the fuzzer keeps the input as a failure.
void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_stats_store: %s\n", what);
        std::abort();
    }
}

QJsonArray queueOf(const QJsonObject& store) {
    return store.value(QStringLiteral("queue")).toArray();
}

QJsonArray sealedOf(const QJsonArray& queue) {
    QJsonArray sealed;
    for (const QJsonValue& entry : queue) {
        if (entry.toObject().value(QStringLiteral("sealed")).toBool())
            sealed.append(entry);
    }
    return sealed;
}

// Sealed entries may leave the queue but never change: what is left of them, in order, must be
// found among the sealed entries there were.
bool sealedKept(const QJsonArray& before, const QJsonArray& after, const QJsonValue& newlySealed) {
    // With A, B, C before, A, C passes: A matches at 0, then B is skipped to reach C. C, A fails,
    // as nothing is left after C.
    qsizetype next = 0;
    for (const QJsonValue& entry : after) {
        // The entry the pump has just sealed was not sealed before, so it has no match to find. A
        // null value skips nothing, because sealed entries are objects.
        if (entry == newlySealed)
            continue;
        while (next < before.size() && before.at(next) != entry)
            ++next;
        if (next == before.size())
            return false;
        // Moves past the match, so two equal entries afterwards need two equal ones before.
        ++next;
    }
    return true;
}

// Every entry the round made or changed carries a count of 1 to 100000.
bool countsInRange(const QJsonArray& before, const QJsonArray& after) {
    for (const QJsonValue& entry : after) {
        // Entries that came unchanged from the input are not held to the range; only those the
        // round touched are. A missing count reads as 0 and fails.
        if (before.contains(entry))
            continue;
        const qint64 count = entry.toObject()
                                 .value(QStringLiteral("record"))
                                 .toObject()
                                 .value(QStringLiteral("count"))
                                 .toInteger(0);
        if (count < 1 || count > statsCountLimit)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const StatsStoreRead read = readStatsStore(bytes);
    if (!read.usable)
        return 0;

    const QJsonObject dimensions{{QStringLiteral("platform"), QStringLiteral("linux")},
                                 {QStringLiteral("os_major"), 6},
                                 {QStringLiteral("app_version"), QStringLiteral("1.2.0")},
                                 {QStringLiteral("package_type"), QStringLiteral("website")}};
    const QDate today(2026, 12, 28);
    QJsonObject store = read.state;
    const QJsonArray initial = queueOf(store);
    const QJsonArray initialSealed = sealedOf(initial);
    // A store may be read with more entries than the limit. In that case the queue may keep its
    // size but not grow.
    const qsizetype bound = std::max<qsizetype>(statsQueueLimit, initial.size());

    recordStarted(store, dimensions, today, {true, QStringLiteral("1.1.0")}, 120);
    // The same events are recorded on two consecutive days, so the second pass meets a queue that
    // already holds the first day's entries.
    for (int day = 0; day < 2; ++day) {
        const QDate date = today.addDays(day);
        recordOperation(store, dimensions, date, QStringLiteral("capture"), QStringLiteral("shortcut"),
                        QStringLiteral("success"), 40, QString());
        recordOperation(store, dimensions, date, QStringLiteral("save"), QStringLiteral("menu"),
                        QStringLiteral("failure"), -1, QStringLiteral("file_write"));
        recordOperation(store, dimensions, date, QStringLiteral("edit"), QStringLiteral("toolbar"),
                        QStringLiteral("success"), 9999, QString());
        recordFault(store, dimensions, date, QStringLiteral("startup"),
                    QStringLiteral("shortcut_conflict"));
        recordUpdateStage(store, dimensions, date, QStringLiteral("download"),
                          QStringLiteral("failure"), QStringLiteral("1.3.0"),
                          QStringLiteral("update_download"));
        check(queueOf(store).size() <= bound, "the queue grew past its bound");
    }
    check(countsInRange(initial, queueOf(store)), "a count left 1..100000");
    check(sealedKept(initialSealed, sealedOf(queueOf(store)), QJsonValue()),
          "an event changed a sealed entry");

    bool changed = false;
    const std::optional<QJsonObject> head = chooseHead(store, today.addDays(1), &changed);
    // Read again after chooseHead, which may seal an entry in the store.
    const QJsonArray chosen = queueOf(store);
    if (head) {
        // The head must stand first in the queue, be sealed, and equal the record handed back for
        // sending.
        check(chosen.first().toObject().value(QStringLiteral("sealed")).toBool(),
              "the chosen head is not sealed");
        check(chosen.first().toObject().value(QStringLiteral("record")).toObject() == *head,
              "the head posted is not the head sealed");
        check(sealedKept(initialSealed, sealedOf(chosen), chosen.first()),
              "the pump changed a sealed entry");
        const QString eventId = head->value(QStringLiteral("event_id")).toString();
        for (const int status : {0, 200, 301, 400, 409, 500}) {
            for (const bool networkError : {false, true}) {
                // The fuzz input doubles as the body of the answer, so the classifier also sees
                // arbitrary bytes.
                const StatsAnswer answer = classifyStatsAnswer(status, networkError, bytes, eventId);
                // Only 200, 400 and 409 may settle a record; for the other statuses the record has
                // to stay for a retry.
                check(answer == StatsAnswer::Retry || status == 200 || status == 400 || status == 409,
                      "an unexpected status removed a record");
                // Each answer works on its own copy, so a removal does not carry over to the next
                // combination.
                QJsonObject answered = store;
                const bool removed = removeAnswered(answered, *head, answer);
                check(removed == (answer != StatsAnswer::Retry), "an answer was not applied");
                // Exactly one entry goes when the answer is final, and none on a retry.
                check(queueOf(answered).size() == chosen.size() - (removed ? 1 : 0),
                      "an answer removed more than its record");
            }
        }
    } else {
        // Having no head is acceptable only when the queue is empty; otherwise records would wait
        // without ever being sent.
        check(chosen.isEmpty(), "no head was chosen from a queue that holds one");
    }

    // Set on the store itself, not just on the written bytes, so that the comparison after reading
    // back includes it.
    store.insert(QStringLiteral("format"), 1);
    const QByteArray written = serializeStatsStore(store);
    // A store over the byte limit is not expected to read back, so the round trip is checked only
    // up to that size.
    if (written.size() <= statsStoreByteLimit) {
        const StatsStoreRead again = readStatsStore(written);
        check(again.usable, "a written store does not read back");
        check(again.state == store, "a written store reads back different");
    }
    return 0;
}
