// The interpreter steps of the recalculation frame and the two gather loops.
#include "particles.h"

#include "calls.h"
#include "state.h"

#include <new>
#include <vector>

namespace emberfx {

namespace {

EmberfxState kept;

rt::Ref get_attribute(PyObject* p, NameId attr) {
    return kept.particle_attributes.get(p, attr, name(attr));
}

// p.<attribute>, as a Num (failed when the attribute is missing).
rt::Num attribute(PyObject* p, NameId attr) { return rt::Num::steal(get_attribute(p, attr)); }

// Item i of p.posV, the attribute fetched afresh.
rt::Num position(PyObject* p, Py_ssize_t i) {
    rt::Ref pos = get_attribute(p, n_posV);
    if (!pos) return rt::Num::failed();
    return rt::Num::steal(rt::item(pos.get(), i));
}

// Where a statement's reads run no script code, they are made straight from where
// the objects hold their values: a plain instance's attribute that is an exact float,
// or the items of a posV that is an exact list of exact floats. Fetching posV afresh
// for each item then gives the same list, so one fetch serves all three.

// The items 0, 1, 2 of pos where it is an exact list of exact floats (of 3 or more).
bool plain_items(PyObject* pos, double (&out)[3]) {
    if (!PyList_CheckExact(pos) || PyList_GET_SIZE(pos) < 3) return false;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* item = PyList_GET_ITEM(pos, i);
        if (!PyFloat_CheckExact(item)) return false;
        out[i] = PyFloat_AS_DOUBLE(item);
    }
    return true;
}

PyObject* plain_position_list(PyObject* p) {
    PyObject* pos = kept.particle_attributes.peek(p, n_posV, name(n_posV));
    return pos != nullptr && PyList_CheckExact(pos) && PyList_GET_SIZE(pos) >= 3 ? pos : nullptr;
}

bool plain_position(PyObject* p, double (&out)[3]) {
    PyObject* pos = kept.particle_attributes.peek(p, n_posV, name(n_posV));
    return pos != nullptr && plain_items(pos, out);
}

Vec3 in_single(const double (&xyz)[3]) { return {float(xyz[0]), float(xyz[1]), float(xyz[2])}; }

bool plain_position(PyObject* p, Vec3& out) {
    double xyz[3];
    if (!plain_position(p, xyz)) return false;
    out = in_single(xyz);
    return true;
}

// v held plainly as an exact float.
bool plain_float(PyObject* v, float& out) {
    if (v == nullptr || !PyFloat_CheckExact(v)) return false;
    out = float(PyFloat_AS_DOUBLE(v));
    return true;
}

// p.<attribute> held plainly as an exact float.
bool plain_field(PyObject* p, NameId attr, float& out) {
    return plain_float(kept.particle_attributes.peek(p, attr, name(attr)), out);
}

// Every field the undirected gather reads, where all are held plainly: the reads run
// nothing, so their order is the statements' order whatever it is.
bool plain_fields(PyObject* p, Particle& out) {
    static constexpr std::size_t slots[] = {n_posV, n_speed, n_lifetime, n_createtime, n_size};
    PyObject* const names[] = {name(n_posV), name(n_speed), name(n_lifetime), name(n_createtime),
                               name(n_size)};
    PyObject* v[5];
    double xyz[3];
    if (!kept.particle_attributes.peek_all(p, slots, names, v) || !plain_items(v[0], xyz) ||
        !plain_float(v[1], out.speed) || !plain_float(v[2], out.lifetime) ||
        !plain_float(v[3], out.createtime) || !plain_float(v[4], out.size))
        return false;
    out.pos = in_single(xyz);
    return true;
}

// out = p.<attribute> converted, at `line`.
bool field(rt::Frame& f, int line, PyObject* p, NameId attr, float& out) {
    PyObject* v = kept.particle_attributes.peek(p, attr, name(attr));
    return plain_float(v, out) || f.single(line, out, attribute(p, attr));
}

// out = the posV items converted, at their lines.
bool gather_position(rt::Frame& f, const int (&lines)[3], PyObject* p, Vec3& out) {
    return plain_position(p, out) || (f.single(lines[0], out.x, position(p, 0)) &&
                                      f.single(lines[1], out.y, position(p, 1)) &&
                                      f.single(lines[2], out.z, position(p, 2)));
}

}  // namespace

namespace {

// Working arrays no call of this thread is using; a few are kept for the next calls.
struct SpareArrays {
    std::vector<std::unique_ptr<Particle[]>> in;
    std::vector<std::unique_ptr<Moved[]>> out;
};
thread_local SpareArrays spares;
constexpr std::size_t spares_kept = 4;

template <class T>
std::unique_ptr<T[]> take_spare(std::vector<std::unique_ptr<T[]>>& pool) {
    if (pool.empty()) return std::unique_ptr<T[]>(new (std::nothrow) T[batch_capacity]);
    std::unique_ptr<T[]> block = std::move(pool.back());
    pool.pop_back();
    return block;
}

template <class T>
void give_back(std::vector<std::unique_ptr<T[]>>& pool, std::unique_ptr<T[]>& block) {
    if (!block || pool.size() >= spares_kept) return;
    try {
        pool.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        // Not kept: the block is freed with the call.
    }
}

}  // namespace

WorkingArrays::WorkingArrays()
    : in(take_spare(spares.in)), out(take_spare(spares.out)) {
    if (!ok()) PyErr_NoMemory();
}

WorkingArrays::~WorkingArrays() {
    give_back(spares.in, in);
    give_back(spares.out, out);
}

rt::Num LookupFloat::builtin_float(const rt::Num& x) const {
    rt::Ref float_fn = rt::builtin(name(n_float));
    return rt::call(float_fn.get(), x);
}

rt::Num clock_value() {
    rt::Ref time = rt::global(name(n_time));
    if (!time) return rt::Num::failed();
    rt::Ref clock = rt::Ref::steal(PyObject_GetAttr(time.get(), name(n_clock)));
    return rt::call(clock.get());
}

namespace {

// ps[index].posV[i] = value: the float first, then the particle, then posV.
bool store_position(PyObject* ps, Py_ssize_t index, Py_ssize_t i, float value) {
    rt::Ref v = rt::Ref::steal(PyFloat_FromDouble(value));
    if (!v) return false;
    rt::Ref p = rt::item(ps, index);
    if (!p) return false;
    rt::Ref pos = get_attribute(p.get(), n_posV);
    return pos && rt::set_item(pos.get(), i, v.get());
}

// ps[index].size = value.
bool store_size(PyObject* ps, Py_ssize_t index, float value) {
    bool listed = PyList_CheckExact(ps) && index < PyList_GET_SIZE(ps);
    if (listed && kept.particle_attributes.refill_float(PyList_GET_ITEM(ps, index), n_size,
                                                        name(n_size), value))
        return true;
    rt::Ref v = rt::Ref::steal(PyFloat_FromDouble(value));
    if (!v) return false;
    rt::Ref p = listed ? rt::Ref::borrow(PyList_GET_ITEM(ps, index)) : rt::item(ps, index);
    return p && kept.particle_attributes.set(p.get(), n_size, name(n_size), v.get());
}

}  // namespace

bool write_back(rt::Frame& f, const int (&lines)[4], PyObject* ps, Py_ssize_t index,
                const Moved& m) {
    const float xyz[3] = {m.pos.x, m.pos.y, m.pos.z};
    int k = 0;
    // ps an exact list and the particle's posV held plainly: the three stores replace
    // its items in place, as the list's own item assignment does, as long as releasing
    // the item replaced runs no script code (a float's does not) that could change
    // what the next store fetches. An item that only the list holds takes the value.
    PyObject* pos = PyList_CheckExact(ps) && index < PyList_GET_SIZE(ps)
                        ? plain_position_list(PyList_GET_ITEM(ps, index))
                        : nullptr;
    while (pos != nullptr && k < 3) {
        if (rt::refill_float(PyList_GET_ITEM(pos, k), xyz[k])) {
            ++k;
            continue;
        }
        PyObject* v = PyFloat_FromDouble(xyz[k]);
        if (v == nullptr) return f.fail(lines[k]);
        PyObject* old = PyList_GET_ITEM(pos, k);
        PyList_SET_ITEM(pos, k, v);
        if (!PyFloat_CheckExact(old)) pos = nullptr;
        Py_DECREF(old);
        ++k;
    }
    for (; k < 3; ++k)
        if (!f.ok(lines[k], store_position(ps, index, k, xyz[k]))) return false;
    return f.ok(lines[3], store_size(ps, index, m.size));
}

bool UndirectedGather::operator()(rt::Frame& f, PyObject* p, Particle& out) {
    if (plain_fields(p, out)) return true;
    const Lines& l = lines_;
    return gather_position(f, l.pos, p, out.pos) && field(f, l.speed, p, n_speed, out.speed) &&
           field(f, l.lifetime, p, n_lifetime, out.lifetime) &&
           field(f, l.createtime, p, n_createtime, out.createtime) &&
           field(f, l.size, p, n_size, out.size);
}

bool convert_main(rt::Frame& f, const int (&lines)[3], PyObject* mainpos, float (&main)[3]) {
    for (int i = 0; i < 3; ++i)
        if (!f.single(lines[i], main[i], rt::Num::steal(rt::item(mainpos, i)))) return false;
    return true;
}

bool RadialGather::setup(rt::Frame& f, const rt::Num* args) {
    return convert_main(f, lines_.main, args[2].object(), main_);
}

bool RadialGather::operator()(rt::Frame& f, PyObject* p, Particle& out) {
    const Lines& l = lines_;
    Vec3& d = out.dir;
    double xyz[3];
    if (plain_position(p, xyz) && plain_field(p, n_lifetime, out.lifetime) &&
        plain_field(p, n_createtime, out.createtime)) {
        // Read without running anything: posV read again gives the same items.
        out.pos = in_single(xyz);
        d = {float(xyz[0] - main_[0]), float(xyz[1] - main_[1]), float(xyz[2] - main_[2])};
    } else if (!(gather_position(f, l.pos, p, out.pos) &&
                 field(f, l.lifetime, p, n_lifetime, out.lifetime) &&
                 field(f, l.createtime, p, n_createtime, out.createtime) &&
                 // The offset from the main position, from the items as the particle holds them.
                 f.single(l.diff[0], d.x, position(p, 0) - double(main_[0])) &&
                 f.single(l.diff[1], d.y, position(p, 1) - double(main_[1])) &&
                 f.single(l.diff[2], d.z, position(p, 2) - double(main_[2])))) {
        return false;
    }
    return unit_direction(f, l, LookupFloat{}, d, distance_) &&
           field(f, l.speed, p, n_speed, out.speed) &&
           field(f, l.lifetime_again, p, n_lifetime, out.lifetime) &&
           field(f, l.createtime_again, p, n_createtime, out.createtime) &&
           field(f, l.size, p, n_size, out.size);
}

}  // namespace emberfx
