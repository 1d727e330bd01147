// emberfx: particle effects for game scripts, and a small vector helper.
#include "arrays.h"
#include "effects.h"
#include "names.h"

namespace emberfx {

// Builds the Python module emberfx from particle functions defined elsewhere and one vector helper
// defined here. PyInit_emberfx starts the module from module_def, whose table leads to those
// functions, then makes the imports that put time and random where the particle code looks them up
// at call time. The name table goes to start_module first, because the later steps fetch their
// names from it. Failures pass through an rt::Frame, whose number is the traceback line reported.
RT_NAME_TABLE(EMBERFX_NAMES);

namespace {

// The order must match both the seven O's of the format and the structured binding in
// generic_vector; the null ends the list.
const char* const vector_keywords[] = {"px", "py", "pz", "ax", "ay", "az", "X", nullptr};

// px + ax * X, ... with the interpreter's arithmetic on whatever the arguments are.
bool generic_vector(rt::Frame& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    float& x, float& y, float& z) {
    rt::Args<7> a;
    if (!a.parse(args, nargs, kwnames, "OOOOOOO:c_multyVectorToPoint", vector_keywords))
        return false;
    auto& [px, py, pz, ax, ay, az, X] = a.v;
    // Arithmetic on arbitrary objects can run script code that calls back in here, so the depth is
    // counted before any of it starts.
    rt::Nesting nesting("emberfx.c_multyVectorToPoint");
    if (!nesting) return false;
    return f.single(11, x, px + ax * X) && f.single(12, y, py + ay * X) &&
           f.single(13, z, pz + az * X);
}

// With p = (1, 2, 3), a = (0.5, 0, -1) and X = 4 the result is the list [3.0, 2.0, -1.0].
PyObject* c_multyVectorToPoint(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    rt::Frame f("emberfx.c_multyVectorToPoint");
    float x, y, z;
    double d[7];
    // Arguments not accepted here go to generic_vector, which parses them from the start, so
    // nothing in d is used then.
    if (rt::args_detail::exact_floats(args, nargs, kwnames, d, 7)) {
        // The usual call, seven floats: the same double arithmetic as below, in line.
        x = static_cast<float>(d[0] + d[3] * d[6]);
        y = static_cast<float>(d[1] + d[4] * d[6]);
        z = static_cast<float>(d[2] + d[5] * d[6]);
    } else if (!generic_vector(f, args, nargs, kwnames, x, y, z)) {
        return nullptr;
    }
    // The results were rounded to single precision, so a coordinate of 0.1 comes back as
    // 0.10000000149011612.
    rt::Ref point = rt::float_list({x, y, z});
    if (!f.ok(14, point)) return nullptr;
    return point.release();
}

// The array functions' signatures, for inspect and the stubs' checker.
#define ARRAY_DOC(effect, mainpos)                                                        \
    "c_particleArray" effect "_recalc($module, /, pos, speed, lifetime, createtime, size, " \
    "pfrin," mainpos " draws=None)\n--\n\n"                                                \
    "c_particleSys" effect "_recalc on particle fields held in C-contiguous buffers."

// The flags must agree with the vectorcall-style signature of each function, and the all-null
// entry ends the table.
PyMethodDef methods[] = {
    {"c_multyVectorToPoint", rt::fast_with_keywords(c_multyVectorToPoint),
     METH_FASTCALL | METH_KEYWORDS, "\n    add 3d vektor a to 3d point p X times\n    "},
    {"c_particleSysFire_recalc", rt::fast_with_keywords(c_particleSysFire_recalc),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"c_particleSysExplosion_recalc", rt::fast_with_keywords(c_particleSysExplosion_recalc),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"c_particleSysBlood_recalc", rt::fast_with_keywords(c_particleSysBlood_recalc),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"c_particleSysSmoke_recalc", rt::fast_with_keywords(c_particleSysSmoke_recalc),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"c_particleArrayFire_recalc", rt::fast_with_keywords(c_particleArrayFire_recalc),
     METH_FASTCALL | METH_KEYWORDS, ARRAY_DOC("Fire", "")},
    {"c_particleArraySmoke_recalc", rt::fast_with_keywords(c_particleArraySmoke_recalc),
     METH_FASTCALL | METH_KEYWORDS, ARRAY_DOC("Smoke", "")},
    {"c_particleArrayExplosion_recalc", rt::fast_with_keywords(c_particleArrayExplosion_recalc),
     METH_FASTCALL | METH_KEYWORDS, ARRAY_DOC("Explosion", " mainpos,")},
    {"c_particleArrayBlood_recalc", rt::fast_with_keywords(c_particleArrayBlood_recalc),
     METH_FASTCALL | METH_KEYWORDS, ARRAY_DOC("Blood", " mainpos,")},
    {nullptr, nullptr, 0, nullptr},
};

// No per-module state (0): a second import then runs PyInit again, which refuses it,
// where -1 would copy the first module's dictionary into a module the functions
// never read.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "emberfx", nullptr, 0, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace emberfx

PyMODINIT_FUNC PyInit_emberfx() {
    using namespace emberfx;
    rt::Frame f("emberfx");
    rt::Ref module;
    if (!f.ok(1, rt::start_module(&module_def, names, "emberfx.cpp", module))) return nullptr;
    if (!f.ok(1, rt::import_module(name(n___builtin__)))) return nullptr;
    if (!f.ok(2, rt::import_module(name(n_sys)))) return nullptr;
    // Binds the function random, not the module, since CallRandom calls the global of that name
    // directly.
    if (!f.ok(3, rt::import_names(name(n_random), {name(n_random)}))) return nullptr;
    if (!f.ok(4, rt::import_module(name(n_time)))) return nullptr;
    // Newer Python releases have no time.clock, yet clock_value fetches that attribute on every
    // call; this needs time imported first.
    if (!f.ok(4, rt::ensure_clock(name(n_time), name(n_clock)))) return nullptr;
    return rt::started(module);
}
