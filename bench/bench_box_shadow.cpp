// The light toolbar's panel shadow (blur 40), built as on the first paint after every change of
// the panel's size, beside the same image blurred with every tap of every pixel.

#include "bench_support.h"
#include "testkit/reference_shadow_blur.h"
#include "ui/design.h"

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

// Times the shadow blur against a reference blur for three shapes and scales and prints each
// ratio. It then compares the two images' alpha pixel by pixel, and exits with 1 at the first case
// where they differ by more than one step.
int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    const bool smoke = sorvani::bench::smokeRun(argc, argv);
    const int repetitions = smoke ? 1 : 5;

    struct Case {
        const char* name;
        double width, height, blur, dpr;
    };
    const Case cases[] = {
        {"panel shadow 760 x 110, blur 40, 1x", 760, 110, 40, 1.0},
        {"panel shadow 760 x 110, blur 40, 2x", 760, 110, 40, 2.0},
        {"pill shadow 60 x 20, blur 6, 1.5x", 60, 20, 6, 1.5},
    };
    const QColor colour(0x17, 0x21, 0x1A, 0x26);
    const double radius = 13;
    for (Case c : cases) {
        // A sanitized smoke run only checks that both blurs agree; smaller shapes keep it quick.
        if (smoke) {
            // `c` is a copy, so the table stays intact. A panel of 760 x 110 becomes 95 x 27.5.
            c.width /= 8;
            c.height /= 4;
        }
        // The deviation is half the blur, and the margin covers three deviations plus two pixels.
        // Blur 40 gives 20 and a margin of 62, so the full panel's image is 884 x 234.
        const double deviation = c.blur / 2;
        const int margin = int(std::ceil(3 * deviation + 2));
        const int width = 2 * margin + int(std::ceil(c.width));
        const int height = 2 * margin + int(std::ceil(c.height));
        QImage fast;
        QImage plain;
        const double fastMs = sorvani::bench::bestMilliseconds(repetitions, [&] {
            fast = sorvani::ui::detail::blurredShadowImage(width, height, margin, c.width, c.height,
                                                           radius, deviation, colour, c.dpr);
        });
        const double plainMs = sorvani::bench::bestMilliseconds(repetitions, [&] {
            plain = sorvani::test::referenceShadowImage(width, height, margin, c.width, c.height,
                                                        radius, deviation, colour, c.dpr);
        });
        sorvani::bench::printRatio(std::string(c.name) + " (baseline: every tap)", fastMs, plainMs);
        // Alpha values differ by at most 255, so 256 marks a size mismatch and also skips the
        // loop, which would read outside the smaller image.
        int worst = fast.size() == plain.size() ? 0 : 256;
        for (int y = 0; worst <= 1 && y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x)
                worst =
                    std::max(worst, std::abs(qAlpha(fast.pixel(x, y)) - qAlpha(plain.pixel(x, y))));
        // One step of alpha is allowed for rounding.
        if (worst > 1) {
            std::fprintf(stderr, "%s: the images differ\n", c.name);
            return 1;
        }
    }
    return 0;
}
