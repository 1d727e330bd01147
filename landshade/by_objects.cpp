// A pixel by the statements on interpreter objects, under the lock: for calls that
// cannot run natively and for the pixels the native evaluator leaves undecided.
#include "colour.h"

#include "layers.h"
#include "objects.h"
#include "pixel.h"

#include <new>

namespace landshade {

// Colours one pixel by running map_pixel with an evaluator that works on Python objects. The plain
// and the layered function build the same pixel, a new float and a new normal list; the layered
// one wraps the evaluator so that albedo and shares can be read once the pixel is done.
bool colour_by_objects(const Caller& caller, double h, const double normal[3],
                       PyObject* dlight, PyObject* terrains, double* out) {
    rt::Frame f(caller.dotted_name);
    rt::Ref n = rt::float_list({normal[0], normal[1], normal[2]});
    if (!n) return false;
    ObjectEval e(f);
    ObjectEval::Pixel p{rt::Num(h), n.get(), dlight, terrains};
    return map_pixel(e, p, out);
}

bool colour_by_objects_layers(const Caller& caller, double h, const double normal[3],
                              PyObject* dlight, PyObject* terrains, double* out, double* albedo,
                              double* shares, size_t kinds) {
    rt::Frame f(caller.dotted_name);
    rt::Ref n = rt::float_list({normal[0], normal[1], normal[2]});
    if (!n) return false;
    Keeping<ObjectEval> e(f);
    // A C++ exception must not travel into the interpreter, so running out of room becomes a
    // MemoryError.
    try {
        e.keep_kinds(kinds);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    ObjectEval::Pixel p{rt::Num(h), n.get(), dlight, terrains};
    if (!map_pixel(e, p, out)) return false;
    e.albedo(albedo);
    // Without shares wanted, a fault in keeping them does not matter and the pixel succeeds.
    if (shares == nullptr) return true;
    // Checked only after the pixel is done, so out and albedo are already written when this
    // returns false.
    switch (e.fault()) {
        case KeptFault::none:
            break;
        case KeptFault::more_kinds_than_room:
            PyErr_Format(PyExc_ValueError, "weights has room for %zu kinds, but terrains gave more", kinds);
            return false;
        case KeptFault::weight_not_a_float:
            PyErr_SetString(PyExc_TypeError, "a terrain's weight is not a float, so it has no share to keep");
            return false;
    }
    e.shares(shares);
    return true;
}

bool terrains_reusable(PyObject* terrains, const char* function) {
    // A list gives a new iterator for each pixel, while a generator would be empty after the
    // first.
    if (!PyIter_Check(terrains)) return true;
    PyErr_Format(PyExc_TypeError,
                 "%s() terrains must be a collection that can be gone through for every pixel, "
                 "not an iterator", function);
    return false;
}

}  // namespace landshade
