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

}  // namespace landshade
