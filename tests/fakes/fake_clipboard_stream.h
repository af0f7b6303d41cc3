#pragma once

// A clipboard stream that hands out its bytes in pieces of a fixed size (or fails at a given
// offset), like an INCR owner with small chunks.

#include "platform/clipboard_encoded_data.h"

#include <algorithm>
#include <cstring>

namespace sorvani::testing {

class FakeClipboardStream final : public platform::ClipboardStream {
public:
    FakeClipboardStream(QByteArray bytes, qint64 piece)
        : bytes(std::move(bytes))
        , piece(piece) {}

    qint64 read(char* buffer, qint64 maximum, QString* error) override {
        ++reads;
        largestRequest = std::max(largestRequest, maximum);
        if (failAt >= 0 && position >= failAt) {
            *error = QStringLiteral("Clipboard stream Read failed (fake failure).");
            return -1;
        }
        if (overDeliver)
            return maximum + 1;
        const qint64 count = std::min({maximum, piece, qint64(bytes.size()) - position});
        std::memcpy(buffer, bytes.constData() + position, std::size_t(count));
        position += count;
        return count;
    }

    QByteArray bytes;
    qint64 piece = 1;
    qint64 position = 0;
    qint64 failAt = -1;
    bool overDeliver = false;
    int reads = 0;
    qint64 largestRequest = 0;
};

} // namespace sorvani::testing
