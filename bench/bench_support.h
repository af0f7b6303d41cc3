#pragma once

// Small timing kit shared by the benchmark programs. Each figure is printed beside a
// baseline measured in the same run, so machines of different speed compare alike.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace sorvani::bench {

// True when the program was started with --smoke: run every case once, quickly.
inline bool smokeRun(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--smoke") == 0)
            return true;
    }
    return false;
}

// Best of `repetitions` runs of `work`, in milliseconds; `prepare` runs untimed before each.
inline double bestMilliseconds(int repetitions, const std::function<void()>& work,
                               const std::function<void()>& prepare = {}) {
    double best = 0.0;
    for (int run = 0; run < std::max(1, repetitions); ++run) {
        if (prepare)
            prepare();
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto stop = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double, std::milli>(stop - start).count();
        best = run == 0 ? elapsed : std::min(best, elapsed);
    }
    return best;
}

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

inline void printFigure(const std::string& name, double milliseconds) {
    std::printf("%-56s %12.3f ms\n", name.c_str(), milliseconds);
}

inline void printRatio(const std::string& name, double milliseconds, double baselineMilliseconds) {
    const double ratio = baselineMilliseconds > 0.0 ? milliseconds / baselineMilliseconds : 0.0;
    std::printf("%-56s %12.3f ms  baseline %10.3f ms  ratio %6.2f\n", name.c_str(), milliseconds,
                baselineMilliseconds, ratio);
}

} // namespace sorvani::bench
