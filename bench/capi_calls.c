/* The interpreter calls the module could use for what it reads straight from
   an object's storage or calls privately, each timed against what it does now:
   reading an int of up to 64 bits, growing and cutting a bytes object, making
   a dict with room for its entries, making a short ASCII str. Built and run by
   bench/capi_calls.py on the interpreter that runs it. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

/* Nanoseconds from the monotonic clock as a double, so the difference of two calls is elapsed time
   that wall-clock changes cannot affect. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

/* What vardel/py_tools/py_convert.hpp does: the int read from its storage. */
static inline int layout_read(PyObject* obj, uint64_t* m, int* neg) {
    /* Returns 1 when the magnitude fits in 64 bits and 0 otherwise; *m gets the magnitude for up
       to three digits and is left unwritten for more. */
    const PyLongObject* n = (const PyLongObject*)obj;
    uintptr_t tag = n->long_value.lv_tag;
    /* The low bits of lv_tag hold the sign, and the bits above them hold the number of digits. */
    uintptr_t digits = tag >> _PyLong_NON_SIZE_BITS;
    const digit* d = n->long_value.ob_digit;
    *neg = (tag & _PyLong_SIGN_MASK) == 2;
    switch (digits) {
        case 0:
            *m = 0;
            return 1;
        case 1:
            *m = d[0];
            return 1;
        case 2:
            *m = ((uint64_t)d[1] << PyLong_SHIFT) | d[0];
            return 1;
        case 3:
            *m = ((uint64_t)d[2] << 2 * PyLong_SHIFT) | ((uint64_t)d[1] << PyLong_SHIFT) | d[0];
            /* With 30-bit digits the top digit starts at bit 60, so the value fits in 64 bits only
               when that digit is under 16. */
            return d[2] < 16;
        default:
            return 0;
    }
}

/* ints(list, method, reps) -> ns per int */
static PyObject* ints(PyObject* self, PyObject* args) {
    PyObject* list;
    int method;
    int reps;
    /* "O!" rejects anything but a list, but each item is then cast to PyLongObject unchecked, so
       every item must be an int. */
    if (!PyArg_ParseTuple(args, "O!ii", &PyList_Type, &list, &method, &reps)) return NULL;
    Py_ssize_t n = PyList_GET_SIZE(list);
    /* volatile, so the running sum of every value read is stored and the compiler cannot drop the
       reads being timed. */
    volatile uint64_t sink = 0;
    double t0 = now();
    for (int r = 0; r < reps; r++) {
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject* o = PyList_GET_ITEM(list, i);
            uint64_t v = 0;
            switch (method) {
                case 0: {
                    int neg;
                    /* The fits flag is ignored; for more than three digits v stays 0. */
                    layout_read(o, &v, &neg);
                    break;
                }
                case 1: {
                    /* A compact int is read from its single digit; any other int falls back to a
                       general conversion. */
                    if (PyUnstable_Long_IsCompact((PyLongObject*)o))
                        v = (uint64_t)PyUnstable_Long_CompactValue((PyLongObject*)o);
                    else {
#if PY_VERSION_HEX >= 0x030D0000
                        /* Writes the low 8 bytes of the value into v in native order; the call's
                           result is not read. */
                        PyLong_AsNativeBytes(o, &v, 8,
                                             Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
#else
                        int of;
                        v = (uint64_t)PyLong_AsLongLongAndOverflow(o, &of);
#endif
                    }
                    break;
                }
                case 2: {
#if PY_VERSION_HEX >= 0x030D0000
                    /* Below the version checked this case reads nothing and v stays 0, so it times
                       the loop alone. */
                    PyLong_AsNativeBytes(o, &v, 8, Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
#endif
                    break;
                }
                case 3: {
#if PY_VERSION_HEX >= 0x030E0000
                    PyLongExport e;
                    /* Small values come back in e.value with digits NULL; larger ones expose a
                       digit array that must be released with PyLong_FreeExport, and only its digit
                       count goes into v. */
                    if (PyLong_Export(o, &e) == 0) {
                        if (e.digits == NULL)
                            v = (uint64_t)e.value;
                        else {
                            v = e.ndigits;
                            PyLong_FreeExport(&e);
                        }
                    }
#endif
                    break;
                }
                case 4: {
                    int of;
                    /* The overflow flag is not read, so an int too large for long long adds the
                       cast of -1. */
                    v = (uint64_t)PyLong_AsLongLongAndOverflow(o, &of);
                    break;
                }
            }
            sink += v;
        }
    }
    double t1 = now();
    (void)sink;
    /* ns per int: the total time over reps passes of n items. */
    return PyFloat_FromDouble((t1 - t0) / ((double)reps * n));
}

/* grow(final_size, method, reps) -> ns per build: 256 then doubling, then cut to size */
static PyObject* grow(PyObject* self, PyObject* args) {
    Py_ssize_t size;
    int method;
    int reps;
    if (!PyArg_ParseTuple(args, "nii", &size, &method, &reps)) return NULL;
    double t0 = now();
    for (int r = 0; r < reps; r++) {
        /* Example, size 1500: fill 512 bytes, grow to 1024, fill 512 more, grow to 2048, fill the
           last 476, then cut to 1500. A size of 0 breaks on the first pass with nothing written. */
        Py_ssize_t cap = 512;
        if (method == 0) {
            PyObject* b = PyBytes_FromStringAndSize(NULL, cap);
            Py_ssize_t at = 0;
            while (1) {
                /* take is the smaller of the room left and the bytes still to write. */
                Py_ssize_t take = cap - at < size - at ? cap - at : size - at;
                memset(PyBytes_AS_STRING(b) + at, 1, take);
                at += take;
                if (at == size) break;
                cap *= 2;
                /* _PyBytes_Resize can move the object, so b is passed by address and its data is
                   read afresh on the next pass. */
                if (_PyBytes_Resize(&b, cap) != 0) return NULL;
            }
            /* The final cut drops the unused tail of the last doubling. */
            if (_PyBytes_Resize(&b, size) != 0) return NULL;
            Py_DECREF(b);
        } else {
#if PY_VERSION_HEX >= 0x030F0000
            /* Below the version checked this branch is empty, so only the loop is timed. */
            PyBytesWriter* w = PyBytesWriter_Create(cap);
            Py_ssize_t at = 0;
            while (1) {
                /* Fetched on each pass because resizing the writer can move its buffer. */
                char* d = PyBytesWriter_GetData(w);
                Py_ssize_t take = cap - at < size - at ? cap - at : size - at;
                memset(d + at, 1, take);
                at += take;
                if (at == size) break;
                cap *= 2;
                if (PyBytesWriter_Resize(w, cap) != 0) return NULL;
            }
            /* Makes the bytes object from the writer's first size bytes and ends the writer. */
            PyObject* b = PyBytesWriter_FinishWithSize(w, size);
            Py_DECREF(b);
#endif
        }
    }
    /* ns per complete build, not per byte. */
    return PyFloat_FromDouble((now() - t0) / reps);
}

/* dicts(keys, method, reps) -> ns per dict of len(keys) */
static PyObject* dicts(PyObject* self, PyObject* args) {
    PyObject* keys;
    int method;
    int reps;
    if (!PyArg_ParseTuple(args, "O!ii", &PyList_Type, &keys, &method, &reps)) return NULL;
    Py_ssize_t n = PyList_GET_SIZE(keys);
    double t0 = now();
    for (int r = 0; r < reps; r++) {
        /* method 0 allocates room for n entries up front, while PyDict_New grows as keys arrive;
           duplicate keys overwrite, so the dict ends with one entry per distinct key. */
        PyObject* d = method == 0 ? _PyDict_NewPresized(n) : PyDict_New();
        for (Py_ssize_t i = 0; i < n; i++) PyDict_SetItem(d, PyList_GET_ITEM(keys, i), Py_None);
        Py_DECREF(d);
    }
    return PyFloat_FromDouble((now() - t0) / reps);
}

/* texts(bytes_list, method, reps): ASCII strs made: PyUnicode_New+memcpy vs PyUnicodeWriter */
static PyObject* texts(PyObject* self, PyObject* args) {
    PyObject* list;
    int method;
    int reps;
    /* Each item must be a bytes object holding ASCII; PyBytes_GET_SIZE and the copy below do not
       check. */
    if (!PyArg_ParseTuple(args, "O!ii", &PyList_Type, &list, &method, &reps)) return NULL;
    Py_ssize_t n = PyList_GET_SIZE(list);
    double t0 = now();
    for (int r = 0; r < reps; r++) {
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject* b = PyList_GET_ITEM(list, i);
            Py_ssize_t len = PyBytes_GET_SIZE(b);
            PyObject* s = NULL;
            if (method == 0) {
                /* A maximum character of 127 makes a compact ASCII str, one byte per character,
                   which the copy fills. */
                s = PyUnicode_New(len, 127);
                memcpy(PyUnicode_DATA(s), PyBytes_AS_STRING(b), len);
            } else {
#if PY_VERSION_HEX >= 0x030E0000
                PyUnicodeWriter* w = PyUnicodeWriter_Create(len);
                /* Decodes and validates the bytes as UTF-8 while writing them. */
                PyUnicodeWriter_WriteUTF8(w, PyBytes_AS_STRING(b), len);
                s = PyUnicodeWriter_Finish(w);
#endif
            }
            /* XDECREF because s stays NULL when the writer branch is compiled out. */
            Py_XDECREF(s);
        }
    }
    return PyFloat_FromDouble((now() - t0) / ((double)reps * n));
}

/* Each function takes its arguments as one positional tuple, parsed with PyArg_ParseTuple. */
static PyMethodDef methods[] = {{"ints", ints, METH_VARARGS, NULL},
                                {"grow", grow, METH_VARARGS, NULL},
                                {"dicts", dicts, METH_VARARGS, NULL},
                                {"texts", texts, METH_VARARGS, NULL},
                                {NULL, NULL, 0, NULL}};
/* An m_size of -1 means the module keeps no per-module state. */
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "capi_calls", NULL, -1, methods};
PyMODINIT_FUNC PyInit_capi_calls(void) { return PyModule_Create(&def); }
