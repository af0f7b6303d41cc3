#include "ui/design.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace sorvani::ui {

QIcon icon(const QString& name, const QColor& colour, bool bold) {
    // Painting code asks for its icons on every paint; each drawing is rendered only once.
    static QHash<QString, QIcon> cache;

    const QString colourName = colour.name();
    const QString key =
        QStringLiteral("sorvani-icon:%1:%2:%3").arg(name, colourName).arg(bold ? 1 : 0);
    if (const auto found = cache.constFind(key); found != cache.constEnd())
        return *found;

    QFile file(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    const QByteArray colourText = colourName.toUtf8();
    // The mosaic and the logo are drawn in the ink colour, so they follow the colour too.
    svg.replace("currentColor", colourText);
    svg.replace("#202721", colourText);
    // The mosaic's cells are filled shapes: thicker outlines would only blur them.
    if (bold && name != QLatin1String("mosaic"))
        svg.replace(R"(stroke-width="1.8")", R"(stroke-width="2.05")");

    QSvgRenderer renderer(svg);
    QIcon result;
    for (const int size : {17, 20, 34, 40, 60, 80}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        {
            QPainter painter(&pixmap);
            renderer.render(&painter);
        }
        result.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    cache.insert(key, result);
    return result;
}

} // namespace sorvani::ui

namespace sorvani::ui::detail {

namespace {

// Weighted sums of a line of values under a kernel of 2·reach + 1 taps, run by run: inside a
// run of equal values only the weights need adding up, which their prefix sums give at once.
class RunBlur {
public:
    struct Run {
        int start;
        float value;
    };

    explicit RunBlur(const std::vector<float>& weights)
        : reach_(static_cast<int>(weights.size() / 2))
        , prefix_(weights.size() + 1, 0.0) {
        for (std::size_t i = 0; i < weights.size(); ++i)
            prefix_[i + 1] = prefix_[i] + double(weights[i]);
    }

    // out[i] = sum of weight(j - i) * value(j) over j in [i - reach, i + reach] and [0, n).
    template <typename Value>
    void apply(int n, Value value, std::vector<Run>& runs, double* out) const {
        runs.clear();
        for (int j = 0; j < n; ++j) {
            const float v = value(j);
            if (runs.empty() || runs.back().value != v)
                runs.push_back({j, v});
        }
        runs.push_back({n, 0.0f}); // ends the last run
        std::size_t first = 0;
        for (int i = 0; i < n; ++i) {
            const int low = std::max(i - reach_, 0);
            const int high = std::min(i + reach_, n - 1);
            while (runs[first + 1].start <= low)
                ++first;
            double sum = 0.0;
            for (std::size_t r = first; runs[r].start <= high; ++r) {
                if (runs[r].value == 0.0f)
                    continue;
                const int from = std::max(runs[r].start, low);
                const int to = std::min(runs[r + 1].start - 1, high);
                sum += double(runs[r].value) * (prefix_[std::size_t(to - i + reach_ + 1)] -
                                                prefix_[std::size_t(from - i + reach_)]);
            }
            out[i] = sum;
        }
    }

private:
    int reach_;
    std::vector<double> prefix_;
};

} // namespace

QImage blurredShadowImage(int imageWidth, int imageHeight, int margin, double shapeWidth,
                          double shapeHeight, double cornerRadius, double deviation,
                          const QColor& colour, double dpr) {
    QImage image(static_cast<int>(std::ceil(imageWidth * dpr)),
                 static_cast<int>(std::ceil(imageHeight * dpr)),
                 QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        QPainter mask(&image);
        mask.setRenderHint(QPainter::Antialiasing);
        mask.setPen(Qt::NoPen);
        mask.setBrush(Qt::white);
        mask.drawRoundedRect(QRectF(margin, margin, shapeWidth, shapeHeight), cornerRadius,
                             cornerRadius, Qt::AbsoluteSize);
    }

    const double deviceDeviation = deviation * dpr;
    const int reach = static_cast<int>(std::ceil(3.0 * deviceDeviation));
    std::vector<float> weights(static_cast<std::size_t>(2 * reach + 1));
    double weightSum = 0.0;
    for (int i = -reach; i <= reach; ++i) {
        const float weight = static_cast<float>(
            std::exp(-double(i) * double(i) / (2.0 * deviceDeviation * deviceDeviation)));
        weights[static_cast<std::size_t>(i + reach)] = weight;
        weightSum += weight;
    }
    for (float& weight : weights)
        weight = static_cast<float>(weight / weightSum);

    // A rounded rectangle's mask is made of long runs of equal values: along a row, and down
    // a column once the row pass has run; most rows equal the one above and most columns the
    // one to their left. Blurring run by run (the weights of a run add up through prefix sums)
    // and copying repeated rows and columns gives the pixels of the tap-by-tap sum at a
    // fraction of its cost; a large, soft panel shadow would otherwise stall its first paint.
    const int width = image.width();
    const int height = image.height();
    const RunBlur blur(weights);
    const auto rowBytes = static_cast<std::size_t>(width) * sizeof(QRgb);
    std::vector<float> rows(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    std::vector<double> sums(static_cast<std::size_t>(std::max(width, height)));
    std::vector<RunBlur::Run> runs;
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        float* out = rows.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        if (y > 0 && std::memcmp(line, image.constScanLine(y - 1), rowBytes) == 0) {
            std::copy_n(out - width, width, out);
            continue;
        }
        blur.apply(
            width, [line](int x) { return static_cast<float>(qAlpha(line[x])); }, runs,
            sums.data());
        for (int x = 0; x < width; ++x)
            out[x] = static_cast<float>(sums[static_cast<std::size_t>(x)]);
    }

    std::vector<char> sameAsLeft(static_cast<std::size_t>(width), 1);
    if (width > 0)
        sameAsLeft[0] = 0;
    for (int y = 0; y < height; ++y) {
        const float* row =
            rows.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 1; x < width; ++x)
            sameAsLeft[static_cast<std::size_t>(x)] &= char(row[x] == row[x - 1]);
    }

    const double alphaScale = colour.alphaF();
    const int red = colour.red();
    const int green = colour.green();
    const int blue = colour.blue();
    auto* pixels = reinterpret_cast<QRgb*>(image.bits());
    const auto pixelsPerLine = static_cast<std::size_t>(image.bytesPerLine()) / sizeof(QRgb);
    for (int x = 0; x < width; ++x) {
        if (sameAsLeft[static_cast<std::size_t>(x)]) {
            for (int y = 0; y < height; ++y) {
                QRgb* pixel = pixels + static_cast<std::size_t>(y) * pixelsPerLine +
                              static_cast<std::size_t>(x);
                pixel[0] = pixel[-1];
            }
            continue;
        }
        blur.apply(
            height,
            [&rows, width, x](int y) {
                return rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)];
            },
            runs, sums.data());
        for (int y = 0; y < height; ++y) {
            const double alpha =
                std::clamp(std::round(sums[static_cast<std::size_t>(y)] * alphaScale), 0.0, 255.0);
            pixels[static_cast<std::size_t>(y) * pixelsPerLine + static_cast<std::size_t>(x)] =
                qPremultiply(qRgba(red, green, blue, static_cast<int>(alpha)));
        }
    }
    return image;
}

} // namespace sorvani::ui::detail
