#pragma once

// The image work behind the toolbar's frosted panel: filling the blur's input out to its edges
// and blurring it. Kept apart from the toolbar so both can be measured and checked alone.

#include <QImage>
#include <QRect>

namespace sorvani::ui {

/// How far the blurred surroundings reach beyond the panel on every side, logical pixels.
inline constexpr int frostedBackdropReach = 50;

/// Marks a blurred copy made by `blurredBackdrop`, so a stale copy from another recipe is
/// never reused.
inline constexpr double frostedBackdropKey = 16.0;

/// `source`, which shows the global logical rectangle `sourceRect`, laid into `extended` at
/// pixel ratio `ratio` (ceil(ratio × size) pixels, premultiplied ARGB). Where the source does
/// not reach, its outermost columns and rows are stretched out and the corners take the colour
/// of its corner pixels, so the blur never mixes in transparency. A null image when the
/// arguments are empty or the image cannot be made.
QImage extendedBackdrop(const QImage& source, const QRect& sourceRect, const QRect& extended,
                        double ratio);

/// The frosted look of an image made by `extendedBackdrop` at `ratio`: a quality blur of
/// radius 33.79 logical pixels, same pixel size, device pixel ratio `ratio`. A null image when
/// the input is null or the result cannot be made.
QImage blurredBackdrop(const QImage& extended, double ratio);

/// A snapshot of a screen no longer matches it: the screen is gone, moved or resized, or its
/// pixel ratio moved by more than 0.001.
bool backdropSnapshotStale(bool screenExists, const QRect& screenGeometry, double screenRatio,
                           const QRect& snapshotGeometry, double snapshotRatio);

} // namespace sorvani::ui
