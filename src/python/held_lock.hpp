// Holding the interpreter lock from a thread that may or may not hold it
// already: engine threads calling into Python, and destructors of engine
// records that own Python objects.
#pragma once

#include <Python.h>

namespace kavo::python {

// Takes the lock for its lifetime unless the thread holds it already, in which
// case it uses that hold and gives nothing back.
class HeldLock {
 public:
  HeldLock() : state_(PyGILState_Ensure()) {}
  ~HeldLock() { PyGILState_Release(state_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// Drops a reference from any thread. Once the interpreter has finalised the
// object is left alone on purpose: nothing can release it any more.
inline void release_from_any_thread(PyObject* object) {
  if (object == nullptr || !Py_IsInitialized()) return;
  HeldLock lock;
  Py_DECREF(object);
}

}  // namespace kavo::python
