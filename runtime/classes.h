// Class creation for modules that define a class.
#pragma once
#include "ref.h"

namespace rt {

// The class-creation routine: sets dict["__module__"] to `module_name`, then calls
// type(name, bases, dict). Nothing is made when setting __module__ fails.
Ref make_class(PyObject* bases, PyObject* dict, PyObject* name, const char* module_name);

// An unbound method of class `cls` around `func`, to be stored as a class attribute:
// read through an instance it is `func` bound to the instance (which `func` receives
// as its first positional argument); called through the class it refuses, with
// TypeError and before `func` runs, a first argument that is not a `cls` instance.
Ref unbound_method(PyObject* func, PyObject* cls, const char* name);

}  // namespace rt
