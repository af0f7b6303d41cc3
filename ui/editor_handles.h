#pragma once

// Helpers the editor's source files share: handle geometry, the texts several paths send and
// the admission bound of every byte request.

#include "document/model.h"

#include <QPointF>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <functional>

namespace sorvani::ui {

/// The point of handle 0 (top-left) to 7 (left middle), clockwise; other indices are clamped.
QPointF handlePoint(const QRectF& rect, int handle);
/// The resize cursor of a rectangle handle.
Qt::CursorShape handleCursor(int handle);

/// Anything above this cannot be a real request, and a saturated estimate lands here.
inline constexpr std::uint64_t kLargestAdmissibleBytes = 9223372036854775806ULL;

/// Whether `bytes` may be taken now: never above the bound, always without a budget hook.
inline bool admitBytes(const std::function<bool(long long)>& reserve, std::uint64_t bytes) {
    if (bytes > kLargestAdmissibleBytes)
        return false;
    return !reserve || reserve(static_cast<long long>(bytes));
}

/// A new mark's id from the process-wide counter (starts at 1).
std::uint64_t takeMarkId();

inline bool atLeastOneUnit(const Rect& rect) { return rect.width >= 1.0 && rect.height >= 1.0; }

inline QString editResourcesShort() {
    return QStringLiteral("编辑所需资源不足，请先关闭部分置顶图片后重试。");
}

} // namespace sorvani::ui
