// A pixel by the statements on interpreter objects, under the lock: for calls that
// cannot run natively and for the pixels the native evaluator leaves undecided.
#include "colour.h"

#include "objects.h"
#include "pixel.h"

namespace landshade {

bool colour_by_objects(const Caller& caller, double h, const double normal[3],
                       PyObject* dlight, PyObject* terrains, double* out) {
    rt::Frame f(caller.dotted_name);
    rt::Ref n = rt::float_list({normal[0], normal[1], normal[2]});
    if (!n) return false;
    ObjectEval e(f);
    ObjectEval::Pixel p{rt::Num(h), n.get(), dlight, terrains};
    return map_pixel(e, p, out);
}

bool terrains_reusable(PyObject* terrains, const char* function) {
    if (!PyIter_Check(terrains)) return true;
    PyErr_Format(PyExc_TypeError,
                 "%s() terrains must be a collection that can be gone through for every pixel, "
                 "not an iterator", function);
    return false;
}

}  // namespace landshade
