// exact_reciprocal (tile_rows.h) of each double read from standard input, written to
// standard output (native byte order), for the tests to hold the multiplications it
// allows against the divisions they replace.
#include "tile_rows.h"

#include <cstdio>
#include <vector>

int main() {
    std::vector<double> d;
    double v;
    while (std::fread(&v, sizeof v, 1, stdin) == 1) d.push_back(v);
    if (std::ferror(stdin)) return 1;
    for (double& x : d) x = landshade::exact_reciprocal(x);
    return std::fwrite(d.data(), sizeof(double), d.size(), stdout) == d.size() ? 0 : 1;
}
