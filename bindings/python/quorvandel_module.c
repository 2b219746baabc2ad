/* The Python extension: open, connect, execute, prepare, execute_params,
 * cancel and close over the C interface of the shared library. The library
 * gets the interpreter's own functions and types as two tables when the
 * module loads; it never links the Python runtime, nor does this module. The
 * interpreter lock is released while SQL runs, so another Python thread can
 * cancel it. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

#include "driver-capi/quorvandel.h"

static PyObject* quorvandel_error_type;

static const char kDatabase[] = "quorvandel.database";
static const char kConnection[] = "quorvandel.connection";
static const char kStatement[] = "quorvandel.statement";

/* The context a capsule gets once its handle has been released. */
static int released_marker;

/* Raises quorvandel.Error with the status as its `status` attribute. */
static PyObject* raise_status(int32_t status, const char* message) {
  PyObject* text = PyUnicode_DecodeUTF8(message, (Py_ssize_t)strlen(message), "replace");
  if (!text) return NULL;
  PyObject* error = PyObject_CallOneArg(quorvandel_error_type, text);
  Py_DECREF(text);
  if (!error) return NULL;
  PyObject* code = PyLong_FromLong(status);
  if (code && PyObject_SetAttrString(error, "status", code) == 0) PyErr_SetObject(quorvandel_error_type, error);
  Py_XDECREF(code);
  Py_DECREF(error);
  return NULL;
}

/* Raises from a failed call's status and record, freeing the record. */
static PyObject* raise_failure(int32_t status, quorvandel_error* record) {
  char fallback[64];
  const char* message = quorvandel_error_message(record);
  if (!message) {
    snprintf(fallback, sizeof fallback, "the call failed with status %d", (int)status);
    message = fallback;
  }
  raise_status(status, message);
  quorvandel_error_free(record);
  return NULL;
}

/* 0 with a TypeError when the object is not a capsule of that kind; else 1
 * and its handle, null once released (the library refuses null with 12). */
static int take(PyObject* capsule, const char* kind, void** handle) {
  if (!PyCapsule_IsValid(capsule, kind)) {
    PyErr_Format(PyExc_TypeError, "expected a %s", kind);
    return 0;
  }
  *handle = PyCapsule_GetContext(capsule) == &released_marker ? NULL : PyCapsule_GetPointer(capsule, kind);
  return 1;
}

static PyObject* capsule_for(void* handle, const char* kind) { return PyCapsule_New(handle, kind, NULL); }

static PyObject* py_open(PyObject* self, PyObject* args) {
  (void)self;
  const char* path;
  unsigned int flags = QUORVANDEL_OPEN_CREATE;
  if (!PyArg_ParseTuple(args, "s|I", &path, &flags)) return NULL;
  quorvandel_db* db = NULL;
  quorvandel_error* error = NULL;
  int32_t status;
  Py_BEGIN_ALLOW_THREADS
  status = quorvandel_open(path, flags, &db, &error);
  Py_END_ALLOW_THREADS
  if (status != 0) return raise_failure(status, error);
  return capsule_for(db, kDatabase);
}

static PyObject* py_connect(PyObject* self, PyObject* arg) {
  (void)self;
  void* db;
  if (!take(arg, kDatabase, &db)) return NULL;
  quorvandel_conn* conn = NULL;
  quorvandel_error* error = NULL;
  const int32_t status = quorvandel_connect(db, &conn, &error);
  if (status != 0) return raise_failure(status, error);
  return capsule_for(conn, kConnection);
}

/* The whole result as the library's eight-element list. */
static PyObject* py_execute(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* capsule;
  const char* sql;
  unsigned long long limit = UINT64_MAX;
  if (!PyArg_ParseTuple(args, "Os|K", &capsule, &sql, &limit)) return NULL;
  void* conn;
  if (!take(capsule, kConnection, &conn)) return NULL;
  quorvandel_rows* rows = NULL;
  quorvandel_error* error = NULL;
  int32_t status;
  Py_BEGIN_ALLOW_THREADS
  status = quorvandel_execute(conn, sql, limit, &rows, &error);
  Py_END_ALLOW_THREADS
  if (status != 0) return raise_failure(status, error);
  PyObject* result = quorvandel_rows_py(rows);
  quorvandel_rows_free(rows);
  return result;
}

static PyObject* py_prepare(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* capsule;
  const char* sql;
  if (!PyArg_ParseTuple(args, "Os", &capsule, &sql)) return NULL;
  void* conn;
  if (!take(capsule, kConnection, &conn)) return NULL;
  quorvandel_stmt* stmt = NULL;
  quorvandel_error* error = NULL;
  int32_t status;
  Py_BEGIN_ALLOW_THREADS
  status = quorvandel_prepare(conn, sql, &stmt, &error);
  Py_END_ALLOW_THREADS
  if (status != 0) return raise_failure(status, error);
  return capsule_for(stmt, kStatement);
}

/* Runs the statement once per row of a list or tuple of rows; returns the
 * affected count. */
static PyObject* py_execute_params(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* capsule;
  PyObject* rows;
  if (!PyArg_ParseTuple(args, "OO", &capsule, &rows)) return NULL;
  void* stmt;
  if (!take(capsule, kStatement, &stmt)) return NULL;
  quorvandel_params* params = quorvandel_py_params(rows);
  if (!params) return NULL; /* the library raised the argument error */
  uint64_t affected = 0;
  quorvandel_error* error = NULL;
  int32_t status;
  /* `rows` stays alive through the call's own reference to it. */
  Py_BEGIN_ALLOW_THREADS
  status = quorvandel_stmt_execute_params(stmt, params, &affected, &error);
  Py_END_ALLOW_THREADS
  if (status != 0) {
    PyErr_Clear();
    return raise_failure(status, error);
  }
  return PyLong_FromUnsignedLongLong(affected);
}

static PyObject* py_cancel(PyObject* self, PyObject* arg) {
  (void)self;
  void* conn;
  if (!take(arg, kConnection, &conn)) return NULL;
  quorvandel_error* error = NULL;
  const int32_t status = quorvandel_cancel(conn, &error);
  if (status != 0) return raise_failure(status, error);
  Py_RETURN_NONE;
}

/* Closes a database, frees a connection or a statement. */
static PyObject* py_close(PyObject* self, PyObject* arg) {
  (void)self;
  void* handle;
  if (PyCapsule_IsValid(arg, kDatabase)) {
    quorvandel_error* error = NULL;
    take(arg, kDatabase, &handle);
    const int32_t status = quorvandel_close(handle, &error);
    if (status != 0) return raise_failure(status, error);
  } else if (PyCapsule_IsValid(arg, kConnection)) {
    take(arg, kConnection, &handle);
    quorvandel_conn_free(handle);
  } else if (PyCapsule_IsValid(arg, kStatement)) {
    take(arg, kStatement, &handle);
    quorvandel_stmt_free(handle);
  } else {
    PyErr_SetString(PyExc_TypeError, "close takes a database, a connection or a statement");
    return NULL;
  }
  if (PyCapsule_SetContext(arg, &released_marker) != 0) return NULL;
  Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"open", py_open, METH_VARARGS, "open(path, flags=1) -> database"},
    {"connect", py_connect, METH_O, "connect(database) -> connection"},
    {"execute", py_execute, METH_VARARGS,
     "execute(connection, sql, limit=all) -> [names, types, rows, total, more, affected, elapsed_us, tag]"},
    {"prepare", py_prepare, METH_VARARGS, "prepare(connection, sql) -> statement"},
    {"execute_params", py_execute_params, METH_VARARGS, "execute_params(statement, rows) -> affected count"},
    {"cancel", py_cancel, METH_O, "cancel(connection): stops the statement running on its database"},
    {"close", py_close, METH_O, "close(database | connection | statement)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "quorvandel", NULL, -1, methods, NULL, NULL, NULL, NULL};

/* The tables are kept by the library for the life of the process. */
static void* py_table[11];
static void* params_table[21];

static int hand_over_tables(void) {
  void* const api[11] = {
      (void*)PyList_New,          (void*)PyList_SetItem,  (void*)PyLong_FromLongLong,
      (void*)PyFloat_FromDouble,  (void*)PyUnicode_FromStringAndSize, (void*)PyBytes_FromStringAndSize,
      (void*)Py_IncRef,           (void*)Py_DecRef,       (void*)PyErr_SetString,
      (void*)Py_None,             (void*)quorvandel_error_type,
  };
  void* const params[21] = {
      (void*)PyList_Size,         (void*)PyList_GetItem,        (void*)PyTuple_Size,
      (void*)PyTuple_GetItem,     (void*)PyLong_AsLongLong,     (void*)PyFloat_AsDouble,
      (void*)PyUnicode_AsUTF8AndSize, (void*)PyBytes_AsStringAndSize, (void*)PyErr_BadArgument,
      (void*)PyErr_Occurred,      (void*)&PyList_Type,          (void*)&PyTuple_Type,
      (void*)&PyLong_Type,        (void*)&PyBool_Type,          (void*)&PyFloat_Type,
      (void*)&PyUnicode_Type,     (void*)&PyBytes_Type,         (void*)Py_TYPE(Py_None),
      (void*)PyGILState_Ensure,   (void*)PyGILState_Release,    (void*)Py_None,
  };
  memcpy(py_table, api, sizeof api);
  memcpy(params_table, params, sizeof params);
  return quorvandel_py_init(py_table, 11) == 0 && quorvandel_py_init_params(params_table, 21) == 0;
}

PyMODINIT_FUNC PyInit_quorvandel(void) {
  PyObject* m = PyModule_Create(&module);
  if (!m) return NULL;
  quorvandel_error_type = PyErr_NewException("quorvandel.Error", NULL, NULL);
  if (!quorvandel_error_type || PyModule_AddObjectRef(m, "Error", quorvandel_error_type) != 0) goto fail;
  if (!hand_over_tables()) {
    PyErr_SetString(PyExc_ImportError, "the quorvandel library refused the interpreter's tables");
    goto fail;
  }
  if (PyModule_AddIntConstant(m, "OPEN_CREATE", QUORVANDEL_OPEN_CREATE) != 0 ||
      PyModule_AddIntConstant(m, "OPEN_READ_ONLY", QUORVANDEL_OPEN_READ_ONLY) != 0 ||
      PyModule_AddIntConstant(m, "OPEN_DETAILED_ERRORS", QUORVANDEL_OPEN_DETAILED_ERRORS) != 0 ||
      PyModule_AddStringConstant(m, "version", quorvandel_version()) != 0)
    goto fail;
  return m;
fail:
  Py_DECREF(m);
  return NULL;
}
