// x ** 0.5 by rt::power_half for each double read from standard input, written to
// standard output (native byte order), for the tests to hold against the
// interpreter's own float power.
#include "square_root.h"

#include <cstdio>

int main() {
    double x;
    while (std::fread(&x, sizeof x, 1, stdin) == 1) {
        double root = rt::power_half(x);
        if (std::fwrite(&root, sizeof root, 1, stdout) != 1) return 1;
    }
    return std::ferror(stdin) ? 1 : 0;
}
