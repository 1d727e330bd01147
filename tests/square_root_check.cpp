// x ** 0.5 for each double read from standard input, written to standard output
// (native byte order) twice: by rt::power_half, then by rt::power_half_each over
// blocks, for the tests to hold both against the interpreter's own float power.
#include "square_root.h"

#include <cstdio>
#include <vector>

int main() {
    std::vector<double> x;
    double v;
    while (std::fread(&v, sizeof v, 1, stdin) == 1) x.push_back(v);
    if (std::ferror(stdin)) return 1;
    std::vector<double> one(x.size()), blocks(x.size());
    for (size_t i = 0; i < x.size(); ++i) one[i] = rt::power_half(x[i]);
    // Blocks of every length up to the largest, so the lanes' leftovers are met too.
    for (size_t i = 0, n = 1; i < x.size(); i += n, n = n % rt::half_powers_block + 1) {
        int count = int(std::min(n, x.size() - i));
        rt::power_half_each(x.data() + i, blocks.data() + i, count);
    }
    bool written = std::fwrite(one.data(), sizeof(double), one.size(), stdout) == one.size() &&
                   std::fwrite(blocks.data(), sizeof(double), blocks.size(), stdout) == blocks.size();
    return written ? 0 : 1;
}
