/*
 * Keeps a height field's colours in one block of doubles owned by a Python object and lends that
 * block out through the buffer protocol. new_texture fixes the shape and strides before the block
 * is allocated, and texture_getbuffer hands out pointers to them without copying. The block is
 * freed only in texture_dealloc, once no view holds a reference to the object.
 */
#include "texture_type.h"

#include "colour_memory.h"
#include "state.h"

namespace landshade {

namespace {

struct Texture {
    PyObject_HEAD
    ColourMemory colours;
    int ndim;
    // Room for two height dimensions plus the channels; entries from ndim on are unused.
    Py_ssize_t shape[3];
    Py_ssize_t strides[3];
};

int texture_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    Texture* t = reinterpret_cast<Texture*>(self);
    Py_ssize_t count = 1;
    for (int i = 0; i < t->ndim; ++i) count *= t->shape[i];
    view->obj = Py_NewRef(self);
    view->buf = t->colours.data;
    view->len = count * static_cast<Py_ssize_t>(sizeof(double));
    view->itemsize = sizeof(double);
    view->readonly = 0;
    // Without PyBUF_ND the consumer gets one flat run of the same len. Omitting strides is valid
    // because the layout is C-contiguous.
    view->ndim = (flags & PyBUF_ND) == PyBUF_ND ? t->ndim : 1;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? t->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? t->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void texture_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Texture* t = reinterpret_cast<Texture*>(self);
    // Null when the allocation in new_texture failed and the half-made object is released.
    if (t->colours.data != nullptr) free_colours(t->colours);
    type->tp_free(self);
    // An instance of a heap type holds a reference to its type, dropped only after tp_free has
    // used the type.
    Py_DECREF(type);
}

PyType_Slot texture_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(texture_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(texture_getbuffer)},
    {Py_tp_doc, const_cast<char*>("The colours of a height field: float64, the heights' shape by 3.")},
    {0, nullptr},
};
// Made only by new_texture: an instance a script made would have no colours.
PyType_Spec texture_spec = {"landshade.texture", sizeof(Texture), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, texture_slots};

}  // namespace

rt::Ref new_texture(int ndim, const Py_ssize_t* shape) {
    // A reference to the kept slot, so the first call fills it for later ones; a failed creation
    // leaves it null and is tried again.
    PyTypeObject*& type = kept.texture_type;
    if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&texture_spec));
    if (type == nullptr) return rt::Ref();
    rt::Ref self = rt::Ref::steal(PyType_GenericAlloc(type, 0));
    if (!self) return self;
    Texture* t = reinterpret_cast<Texture*>(self.get());
    t->ndim = ndim + 1;
    size_t count = 1;
    for (int i = 0; i < ndim; ++i) {
        t->shape[i] = shape[i];
        count *= static_cast<size_t>(shape[i]);
    }
    t->shape[ndim] = 3;
    Py_ssize_t stride = sizeof(double);
    // Strides grow from the last dimension: heights of 2 by 5 give shape 2, 5, 3 and strides 120,
    // 24, 8 bytes.
    for (int i = t->ndim - 1; i >= 0; --i) {
        t->strides[i] = stride;
        stride *= t->shape[i];
    }
    t->colours = allocate_colours(count * 3 * sizeof(double));
    if (t->colours.data == nullptr) return rt::Ref::steal(PyErr_NoMemory());
    return self;
}

double* texture_colours(PyObject* texture) {
    return reinterpret_cast<Texture*>(texture)->colours.data;
}

}  // namespace landshade
