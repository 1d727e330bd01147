// Converters of single arguments, beside rt::Args which takes them from the call:
// each checks one kind of value and reports a failure as the function's TypeError or
// ValueError naming the argument ("c_MapTile() spacing must ...").
#pragma once
#include "ref.h"

namespace rt {

// What a number must be beyond a number at all.
enum class Range : unsigned char { any, finite, finite_positive };

// A number (any object with __float__ or __index__) as a double, in `range`.
bool number(PyObject* o, const char* function, const char* what, Range range, double& out);

// Exactly `count` numbers from any iterable, each in `range`; with `number_for_all`,
// a plain float or int too, which stands for all of them. The items are held by a
// tuple of their own meanwhile: script code run by a conversion (__float__) may
// change the argument, never free what is being read.
bool numbers(PyObject* o, const char* function, const char* what, Py_ssize_t count,
             bool number_for_all, Range range, double* out);

// threads=: None (or not given) for every thread the process may use, else an int
// of at least 1; out is that, capped at `most` (the units of work there are).
bool thread_count(PyObject* o, const char* function, Py_ssize_t most, unsigned& out);

}  // namespace rt
