#pragma once

#include <QPainter>

namespace sorvani::rendering {

// Restores the painter on every way out, exceptions included, so a caller's pen, clip and
// composition mode survive a failed mark.
class SavedPainter {
public:
    explicit SavedPainter(QPainter& painter)
        : painter_(painter) {
        painter_.save();
    }
    ~SavedPainter() { painter_.restore(); }
    SavedPainter(const SavedPainter&) = delete;
    SavedPainter& operator=(const SavedPainter&) = delete;

private:
    QPainter& painter_;
};

} // namespace sorvani::rendering
