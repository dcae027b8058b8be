// The _kavo_core extension module. Built against the stable ABI so that one
// binary loads in every CPython 3 from 3.9 on.
#include <Python.h>

namespace {

PyModuleDef kavo_module = {
    PyModuleDef_HEAD_INIT,
    "_kavo_core",
    "Native core of kavo: the event log, configuration and the agent engine.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__kavo_core() {
  return PyModule_Create(&kavo_module);
}
