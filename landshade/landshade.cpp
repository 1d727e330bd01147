// landshade: terrain texture colouring for game scripts.
#include "classes.h"
#include "objects.h"
#include "pixel.h"
#include "scene.h"
#include "state.h"
#include "texture.h"
#include "tile.h"

#include <memory>
#include <new>

namespace landshade {

// Sets up the landshade extension module and answers its single-pixel function. On import,
// PyInit_landshade starts the module, runs its imports, builds the class terrain and then makes
// the presets by calling that class, so the class has to be bound before them. A c_MapPixel call
// is tried first on plain numbers, with working state held in `kept`, and runs on the Python
// objects when that attempt returns false. The texture and tile functions are only entered in the
// method table here.
RT_NAME_TABLE(LANDSHADE_NAMES);

// Runs map_pixel over the call's own objects and packs the three channels into a new list, whose
// reference passes to the caller. A false from map_pixel must come with a Python exception set,
// because the null returned here goes straight back to the interpreter.
PyObject* map_pixel_objects(rt::Frame& f, ObjectEval::Pixel& p) {
    ObjectEval e(f);
    double colour[3];
    if (!map_pixel(e, p, colour)) return nullptr;
    rt::Ref result = rt::float_list({colour[0], colour[1], colour[2]});
    if (!f.ok(188, result)) return nullptr;
    return result.release();
}

// One instance for the whole process, since the module definition asks for no per-module state. It
// owns a reference to the class terrain and the working state that map_pixel_plain reuses from
// call to call.
LandshadeState kept;

namespace {

// --- the terrain class ----------------------------------------------------------

const char* const init_keywords[] = {"self", "elv", "skew", "slope", "release", "rgb", nullptr};

// self.<attribute> = source[index], the very item object read.
bool copy_item(PyObject* self, NameId attribute, PyObject* source, long index) {
    // Reading goes through the general item protocol, so a source need not be a list and may run
    // Python code of its own. Any exception from the read or from setting the attribute is left in
    // place for the caller.
    rt::Ref key = rt::Ref::steal(PyLong_FromLong(index));
    if (!key) return false;
    rt::Ref value = rt::Ref::steal(PyObject_GetItem(source, key.get()));
    key.reset();
    return value && PyObject_SetAttr(self, name(attribute), value.get()) == 0;
}

// The function object is made with a null self, so the instance arrives as the first of the six
// positional or keyword arguments. Attributes are set one by one: when a later item cannot be
// read, those already set stay on the instance.
PyObject* terrain_init(PyObject*, PyObject* args, PyObject* kw) {
    rt::Args<6> a;
    if (!a.parse(args, kw, "OOOOOO:__init__", init_keywords)) return nullptr;
    PyObject* self = a[0].object();
    PyObject *elv = a[1].object(), *skew = a[2].object(), *slope = a[3].object();
    PyObject* rgb = a[5].object();  // the release argument is never read
    rt::Nesting nesting("landshade.terrain.__init__");
    if (!nesting) return nullptr;
    rt::Frame f("landshade.terrain.__init__");
    // elv is (lowest, highest) but its second item is read first, so a one-item elv fails before
    // any attribute is set. For snow, [5, 30] gives elv_max 30 and elv_min 5.
    if (!f.ok(7, copy_item(self, n_elv_max, elv, 1))) return nullptr;
    if (!f.ok(8, copy_item(self, n_elv_min, elv, 0))) return nullptr;
    if (!f.ok(9, copy_item(self, n_skewAzimuth, skew, 0))) return nullptr;
    if (!f.ok(10, copy_item(self, n_skew, skew, 1))) return nullptr;
    // The third item is read first here: [0, 180, 10] gives sloperelease 10, then slopeMin 0 and
    // slopeMax 180. A slope of two items fails at this step, with the height and skew attributes
    // already set.
    if (!f.ok(11, copy_item(self, n_sloperelease, slope, 2))) return nullptr;
    if (!f.ok(12, copy_item(self, n_slopeMin, slope, 0))) return nullptr;
    if (!f.ok(13, copy_item(self, n_slopeMax, slope, 1))) return nullptr;
    // The attribute release is the int 1 whatever was passed, so snow's 2.0 and grass's 0.0 both
    // end as 1. TerrainBounds takes this value as the fade beyond the height band.
    rt::Ref one = rt::Ref::steal(PyLong_FromLong(1));
    if (!f.ok(14, one && PyObject_SetAttr(self, name(n_release), one.get()) == 0)) return nullptr;
    if (!f.ok(15, copy_item(self, n_r, rgb, 0))) return nullptr;
    if (!f.ok(16, copy_item(self, n_g, rgb, 1))) return nullptr;
    if (!f.ok(17, copy_item(self, n_b, rgb, 2))) return nullptr;
    Py_RETURN_NONE;
}

// Static because a C function object keeps a pointer to its definition instead of a copy, so this
// must outlive the function.
PyMethodDef init_def = {"__init__", rt::with_keywords(terrain_init), METH_VARARGS | METH_KEYWORDS,
                        nullptr};

// The class terrain with its constructor, bound as the module attribute.
bool define_terrain(rt::Frame& f) {
    rt::Ref dict = rt::Ref::steal(PyDict_New());
    rt::Ref bases = rt::Ref::steal(PyTuple_New(0));
    if (!f.ok(5, dict && bases)) return false;
    rt::Ref cls = rt::make_class(bases.get(), dict.get(), name(n_terrain), "landshade");
    if (!f.ok(5, cls)) return false;
    rt::Ref init = rt::Ref::steal(PyCFunction_NewEx(&init_def, nullptr, nullptr));
    if (!f.ok(6, init)) return false;
    // The wrapper needs the finished class, so __init__ is attached after the class is made and
    // not through its dictionary. The class is bound in the module only after that, so a failure
    // here leaves no terrain without a constructor there.
    rt::Ref method = rt::unbound_method(init.get(), cls.get(), "__init__");
    if (!f.ok(6, method)) return false;
    if (!f.status(6, PyObject_SetAttr(cls.get(), name(n___init__), method.get()))) return false;
    if (!f.status(5, PyObject_SetAttr(rt::state().module, name(n_terrain), cls.get()))) return false;
    // Takes over the local reference and drops any earlier class. This reference is separate from
    // the module's, so a script that rebinds landshade.terrain does not change what is kept here.
    Py_XSETREF(kept.terrain_class, cls.release());
    return true;
}

// --- the presets ----------------------------------------------------------------------

// One argument of a preset: a new list of these numbers, ints where marked.
struct Number {
    // The mark matters because copy_item stores the very object it reads: I(5) reaches the
    // attribute as the int 5, F(90.0) as a float. Small ints such as these are exact in a double.
    double value;
    bool is_int;
};
PyObject* number(Number n) {
    return n.is_int ? PyLong_FromLong(static_cast<long>(n.value)) : PyFloat_FromDouble(n.value);
}
rt::Ref list_of(std::initializer_list<Number> numbers) {
    // The new list's slots start out null and PyList_SET_ITEM takes over each item's reference. If
    // an item cannot be made, the part-filled list is freed on return, which Python allows with
    // slots still null.
    rt::Ref list = rt::Ref::steal(PyList_New(static_cast<Py_ssize_t>(numbers.size())));
    if (!list) return list;
    Py_ssize_t i = 0;
    for (Number n : numbers) {
        PyObject* item = number(n);
        if (item == nullptr) return rt::Ref();
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list;
}
constexpr Number I(long v) { return {static_cast<double>(v), true}; }
constexpr Number F(double v) { return {v, false}; }

// preset = terrain(elv, skew, slope, release, rgb), bound under `preset`.
bool make_preset(NameId preset, std::initializer_list<Number> elv, std::initializer_list<Number> skew,
                 std::initializer_list<Number> slope, double release,
                 std::initializer_list<Number> rgb) {
    // The class is found by its name in the module, so define_terrain must have succeeded first.
    rt::Ref cls = rt::lookup(rt::state().module, name(n_terrain));
    if (!cls) return false;
    rt::Ref args[5] = {list_of(elv), list_of(skew), list_of(slope),
                       rt::Ref::steal(PyFloat_FromDouble(release)), list_of(rgb)};
    // PyObject_CallFunctionObjArgs stops at the first null, so an argument that failed to build
    // would silently cut the call short.
    for (const rt::Ref& arg : args)
        if (!arg) return false;
    rt::Ref instance = rt::Ref::steal(PyObject_CallFunctionObjArgs(
        cls.get(), args[0].get(), args[1].get(), args[2].get(), args[3].get(), args[4].get(),
        nullptr));
    return instance && PyObject_SetAttr(rt::state().module, name(preset), instance.get()) == 0;
}

// --- c_MapPixel --------------------------------------------------------------------

const char* const pixel_keywords[] = {"h", "normal", "dlight", "terrains", nullptr};

// The pixel on plain numbers, where nothing of the call could be seen but its result:
// false when the statements must run on the objects. Its working state is kept
// (LandshadeState::pixel_work).
bool map_pixel_plain(PyObject* h, PyObject* normal, PyObject* dlight, PyObject* terrains,
                     double colour[3]) {
    double height, n[3];
    if (!plain_number(h, height) || !plain_vector(normal, n)) return false;
    std::unique_ptr<PixelWork> own;
    PixelWork* w = &kept.pixel_work;
    // The kept state serves one call at a time. A call that finds it in use works in an instance
    // of its own, freed on return.
    if (w->busy) {
        own.reset(new (std::nothrow) PixelWork);
        if (!own) return false;  // the objects' path reports the shortage
        w = own.get();
    }
    // Declared after `own`, so it is destroyed first: busy is cleared while the PixelWork still
    // exists, on every way out of the function.
    struct Using {
        PixelWork& w;
        explicit Using(PixelWork& work) : w(work) { w.busy = true; }
        ~Using() { w.busy = false; }
    } using_it(*w);
    try {
        // The scene is read before begin, which is given the number of terrains found in it. Both
        // stay inside the try, as a C++ exception must not pass into the interpreter.
        if (!read_scene(dlight, terrains, w->scene)) return false;
        w->e.begin(w->scene.terrains.size());
    } catch (const std::bad_alloc&) {
        return false;  // the objects' path reports the shortage as the call's MemoryError
    }
    // The pixel refers to the local n and to the terrains inside w, so both must stay untouched
    // until map_pixel returns. A false here also sends the call to the objects, and colour is then
    // not used.
    return map_pixel(w->e, NativeEval::Pixel{height, n, w->scene.dlight, &w->scene.terrains}, colour);
}

PyObject* c_MapPixel(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    rt::Args<4> a;
    if (!a.parse(args, nargs, kwnames, "OOOO:c_MapPixel", pixel_keywords)) return nullptr;
    rt::Nesting nesting("landshade.c_MapPixel");
    if (!nesting) return nullptr;
    double colour[3];
    // After a false the whole pixel is computed again from the original arguments, so the plain
    // attempt must have had no effect a script could notice.
    if (map_pixel_plain(a[0].object(), a[1].object(), a[2].object(), a[3].object(), colour))
        return rt::float_list({colour[0], colour[1], colour[2]}).release();
    rt::Frame f("landshade.c_MapPixel");
    ObjectEval::Pixel p{a[0], a[1].object(), a[2].object(), a[3].object()};
    return map_pixel_objects(f, p);
}

// CPython splits a docstring at the "--" line and offers the part before it as the text signature,
// which works only if the docstring opens with the function's own name. The all-null entry ends
// the table.
PyMethodDef methods[] = {
    {"c_MapPixel", rt::fast_with_keywords(c_MapPixel), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"c_MapTexture", rt::fast_with_keywords(c_MapTexture), METH_FASTCALL | METH_KEYWORDS,
     "c_MapTexture(heights, normals, dlight, terrains, *, threads=None)\n--\n\n"
     "The colours of a height field: pixel [i, j] is c_MapPixel(heights[i, j],\n"
     "list(normals[i, j]), dlight, terrains). heights is an H x W buffer of float32\n"
     "or float64 numbers, normals an H x W x 3 one; the result is a memoryview of a\n"
     "new H x W x 3 float64 buffer. Computed on `threads` threads (default: every core) where the\n"
     "module's globals and the terrains are the standard ones."},
    {"c_MapTile", rt::fast_with_keywords(c_MapTile), METH_FASTCALL | METH_KEYWORDS,
     "c_MapTile(heights, dlight, terrains, out, *, spacing=1.0, halo=(1, 1, 1, 1), scale=1.0,\n"
     "          nodata=(0, 0, 0), undefined=None, threads=None, albedo=None, weights=None,\n"
     "          normals=None)\n--\n\n"
     "The texture of one tile of a terrain, written into `out`. heights (float32 or\n"
     "float64, times `scale`) has a halo row or column on each side that `halo`\n"
     "(top, bottom, left, right) marks 1; a side marked 0 is the terrain's edge. Each\n"
     "pixel's normal is (-dx, 1, -dz) made unit, dx and dz central differences\n"
     "`spacing` (along columns, along rows) apart, one-sided at the terrain's edges\n"
     "and beside a height that is not finite; its colour is c_MapPixel's on it. out\n"
     "is (rows, cols, 3) without the halo: float64 colours, or uint8 channels rounded\n"
     "half to even, clamped to 0..255, NaN 0. A pixel without a finite height gets\n"
     "`nodata`; one whose weights add up to zero raises ZeroDivisionError, or gets\n"
     "`undefined` if given. Returns (nodata pixels, undefined pixels). The same pass\n"
     "fills the layers given, each (rows, cols, n): albedo (n 3, uint8 or float64) the\n"
     "kinds' blend before the light, put as out is; weights (n len(terrains), float32\n"
     "or float64) each kind's weight over the weight total; normals (n 3, float32 or\n"
     "float64) the normal each pixel is lit with."},
    {nullptr, nullptr, 0, nullptr},
};

// No per-module state (0): a second import then runs PyInit again, which refuses it,
// where -1 would copy the first module's dictionary into a module the functions
// never read.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "landshade", nullptr, 0, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace landshade

// Each step returns null at its first failure, and the local reference to the module is then
// dropped.
PyMODINIT_FUNC PyInit_landshade() {
    using namespace landshade;
    rt::Frame f("landshade");
    rt::Ref module;
    if (!f.ok(1, rt::start_module(&module_def, names, "landshade.cpp", module))) return nullptr;
    if (!f.ok(1, rt::import_names(name(n_Numeric), {name(n_dot)}))) return nullptr;
    if (!f.ok(2, rt::import_names(name(n_math), {name(n_sqrt), name(n_cos), name(n_sin)})))
        return nullptr;
    if (!f.ok(3, rt::import_module(name(n___builtin__)))) return nullptr;
    if (!f.ok(4, rt::import_module(name(n_sys)))) return nullptr;
    if (!define_terrain(f)) return nullptr;
    // Arguments follow terrain_init's order: heights 5 to 30, skewAzimuth 90.0 with skew 0.1,
    // slopes 0 to 180 with sloperelease 10, then the colour.
    if (!f.ok(18, make_preset(n_snow, {I(5), I(30)}, {F(90.0), F(0.1)}, {I(0), I(180), I(10)}, 2.0,
                              {F(1.0), F(1.0), F(1.0)})))
        return nullptr;
    if (!f.ok(20, make_preset(n_grass, {I(0), F(0.5)}, {F(0.0), F(0.0)}, {I(0), I(90), I(10)}, 0.0,
                              {F(0.7764705), F(0.76862745), F(0.2705882)})))
        return nullptr;
    // The three height bands meet end to end: grass 0 to 0.5, rock 0.5 to 5, snow 5 to 30. Moving
    // one limit alone opens a gap or an overlap with its neighbour.
    if (!f.ok(22, make_preset(n_rock, {F(0.5), I(5)}, {F(90.0), F(0.1)}, {I(0), I(180), I(10)}, 2.0,
                              {F(0.6), F(0.6), F(0.6)})))
        return nullptr;
    return rt::started(module);
}
