#include "bench_support.h"

int main(int argc, char** argv) {
    (void)sorvani::bench::smokeRun(argc, argv);
    return 0;
}
