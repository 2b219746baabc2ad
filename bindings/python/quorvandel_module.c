/* The Python extension: open, connect, execute, execute_batch, prepare,
 * execute_params, cancel and close over the C interface of the shared library. The library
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

/* The library's C function names as the functions of this module that
 * reach them, so that a message names what a Python caller can call. */
static const struct {
  const char* c_name;
  const char* py_name;
} kPythonNames[] = {
    {"quorvandel_open", "open"},
    {"quorvandel_close", "close"},
    {"quorvandel_connect", "connect"},
    {"quorvandel_execute", "execute"},
    {"quorvandel_execute_batch", "execute_batch"},
    {"quorvandel_prepare", "prepare"},
    {"quorvandel_stmt_execute", "execute"},
    {"quorvandel_stmt_execute_params", "execute_params"},
    {"quorvandel_cancel", "cancel"},
};

static int is_identifier_byte(unsigned char c) {
  return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* The message with every C function name of the table replaced; the caller
 * frees it. Other names (a module's, a table's) stay as they are. */
static char* python_words(const char* message) {
  const size_t length = strlen(message);
  char* out = PyMem_Malloc(length + 1);
  if (!out) return NULL;
  size_t o = 0;
  for (size_t i = 0; i < length;) {
    if (strncmp(message + i, "quorvandel_", 11) == 0 && (i == 0 || !is_identifier_byte((unsigned char)message[i - 1]))) {
      size_t end = i;
      while (end < length && is_identifier_byte((unsigned char)message[end])) ++end;
      const char* replacement = NULL;
      for (size_t k = 0; k < sizeof kPythonNames / sizeof kPythonNames[0]; ++k)
        if (strlen(kPythonNames[k].c_name) == end - i && strncmp(message + i, kPythonNames[k].c_name, end - i) == 0)
          replacement = kPythonNames[k].py_name;
      if (replacement) {
        /* Every Python name is shorter than the C name it replaces. */
        memcpy(out + o, replacement, strlen(replacement));
        o += strlen(replacement);
      } else {
        memcpy(out + o, message + i, end - i);
        o += end - i;
      }
      i = end;
      continue;
    }
    out[o++] = message[i++];
  }
  out[o] = 0;
  return out;
}

/* Raises quorvandel.Error with the status as its `status` attribute. */
static PyObject* raise_status(int32_t status, const char* c_message) {
  char* message = python_words(c_message);
  if (!message) return PyErr_NoMemory();
  PyObject* text = PyUnicode_DecodeUTF8(message, (Py_ssize_t)strlen(message), "replace");
  PyMem_Free(message);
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

/* A statement's capsule keeps a copy of its SQL text as its context (until
 * it is closed), for binding parameters by name. */
static void free_statement_text(PyObject* capsule) {
  void* context = PyCapsule_GetContext(capsule);
  if (context && context != &released_marker) PyMem_Free(context);
}

static const char* statement_text(PyObject* capsule) {
  void* context = PyCapsule_GetContext(capsule);
  return context && context != &released_marker ? (const char*)context : NULL;
}

/* The parameters of a SQL text as SQLite numbers them: "?" takes the next
 * number, "?NNN" its own, and ":name", "@name" or "$name" the number of its
 * first use, else the next. Literals, quoted names and comments are skipped. */
typedef struct {
  int highest;
  int unnamed; /* a "?" or "?NNN" appears */
  Py_ssize_t count;
  Py_ssize_t capacity;
  const char** names; /* each named parameter's text, its prefix included */
  Py_ssize_t* lengths;
  int* numbers;
} ParameterList;

static void parameters_free(ParameterList* list) {
  PyMem_Free(list->names);
  PyMem_Free(list->lengths);
  PyMem_Free(list->numbers);
}

static int parameters_add(ParameterList* list, const char* name, Py_ssize_t length) {
  for (Py_ssize_t k = 0; k < list->count; ++k)
    if (list->lengths[k] == length && memcmp(list->names[k], name, (size_t)length) == 0) return 0;
  if (list->count == list->capacity) {
    const Py_ssize_t capacity = list->capacity ? list->capacity * 2 : 8;
    const char** names = PyMem_Realloc(list->names, (size_t)capacity * sizeof *names);
    if (names) list->names = names;
    Py_ssize_t* lengths = PyMem_Realloc(list->lengths, (size_t)capacity * sizeof *lengths);
    if (lengths) list->lengths = lengths;
    int* numbers = PyMem_Realloc(list->numbers, (size_t)capacity * sizeof *numbers);
    if (numbers) list->numbers = numbers;
    if (!names || !lengths || !numbers) {
      PyErr_NoMemory();
      return -1;
    }
    list->capacity = capacity;
  }
  list->names[list->count] = name;
  list->lengths[list->count] = length;
  list->numbers[list->count] = ++list->highest;
  ++list->count;
  return 0;
}

static int scan_parameters(const char* sql, ParameterList* list) {
  memset(list, 0, sizeof *list);
  const size_t n = strlen(sql);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = (unsigned char)sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : (char)c;
      for (++i; i < n; ++i)
        if (sql[i] == close) {
          if (close != ']' && i + 1 < n && sql[i + 1] == close) ++i; /* a doubled quote */
          else break;
        }
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      i += 2;
      while (i + 1 < n && !(sql[i] == '*' && sql[i + 1] == '/')) ++i;
      i += 2;
    } else if (c == '?') {
      ++i;
      long number = 0;
      int digits = 0;
      while (i < n && sql[i] >= '0' && sql[i] <= '9') {
        if (number < 1000000) number = number * 10 + (sql[i] - '0');
        ++digits;
        ++i;
      }
      list->unnamed = 1;
      if (!digits) number = list->highest + 1;
      if (number > list->highest) list->highest = (int)number;
    } else if ((c == ':' || c == '@' || c == '$') && i + 1 < n && is_identifier_byte((unsigned char)sql[i + 1])) {
      const size_t start = i++;
      while (i < n && is_identifier_byte((unsigned char)sql[i])) ++i;
      if (parameters_add(list, sql + start, (Py_ssize_t)(i - start)) != 0) return -1;
    } else if (is_identifier_byte(c)) {
      while (i < n && (is_identifier_byte((unsigned char)sql[i]) || sql[i] == '$')) ++i;
    } else {
      ++i;
    }
  }
  return 0;
}

/* One Python value bound as parameter `index`; -1 with an exception set. */
static int bind_value(void* stmt, uint32_t index, PyObject* value) {
  int32_t status;
  if (value == Py_None) {
    status = quorvandel_bind_null(stmt, index);
  } else if (PyBool_Check(value)) {
    status = quorvandel_bind_int(stmt, index, value == Py_True ? 1 : 0);
  } else if (PyLong_Check(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
      return -1;
    }
    if (number == -1 && PyErr_Occurred()) return -1;
    status = quorvandel_bind_int(stmt, index, number);
  } else if (PyFloat_Check(value)) {
    status = quorvandel_bind_real(stmt, index, PyFloat_AsDouble(value));
  } else if (PyUnicode_Check(value)) {
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &length);
    if (!text) return -1;
    status = quorvandel_bind_text(stmt, index, text, (size_t)length);
  } else if (PyObject_CheckBuffer(value)) {
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) != 0) return -1;
    status = quorvandel_bind_blob(stmt, index, view.buf, (size_t)view.len);
    PyBuffer_Release(&view);
  } else {
    PyErr_Format(PyExc_TypeError, "Error binding parameter %u: type '%s' is not supported", (unsigned)index,
                 Py_TYPE(value)->tp_name);
    return -1;
  }
  if (status != 0) {
    char message[96];
    snprintf(message, sizeof message, "the statement has no parameter %u", (unsigned)index);
    raise_status(status, message);
    return -1;
  }
  return 0;
}

/* Binds a sequence by position or a mapping by name, as Python's sqlite3
 * module does; -1 with an exception set. */
static int bind_parameters(void* stmt, const char* sql, PyObject* parameters) {
  quorvandel_clear_bindings(stmt);
  if (parameters == NULL || parameters == Py_None) parameters = NULL;
  ParameterList list;
  if (scan_parameters(sql ? sql : "", &list) != 0) return -1;
  int result = -1;
  char message[160];
  if (parameters && PyDict_Check(parameters)) {
    if (list.unnamed) {
      raise_status(12, "a statement with ? parameters takes a sequence of values, not a dict of named ones");
      goto done;
    }
    for (Py_ssize_t k = 0; k < list.count; ++k) {
      PyObject* key = PyUnicode_DecodeUTF8(list.names[k] + 1, list.lengths[k] - 1, "replace");
      if (!key) goto done;
      PyObject* value = PyDict_GetItemWithError(parameters, key);
      Py_DECREF(key);
      if (!value) {
        if (PyErr_Occurred()) goto done;
        snprintf(message, sizeof message, "You did not supply a value for binding parameter %.*s.",
                 (int)list.lengths[k], list.names[k]);
        raise_status(12, message);
        goto done;
      }
      if (bind_value(stmt, (uint32_t)list.numbers[k], value) != 0) goto done;
    }
    result = 0;
  } else {
    if (parameters && (PyUnicode_Check(parameters) || PyBytes_Check(parameters) || !PySequence_Check(parameters))) {
      PyErr_SetString(PyExc_TypeError, "parameters are a sequence (a tuple or list) or a dict of named values");
      goto done;
    }
    const Py_ssize_t given = parameters ? PySequence_Size(parameters) : 0;
    if (given < 0) goto done;
    if (given != list.highest) {
      snprintf(message, sizeof message,
               "Incorrect number of bindings supplied. The current statement uses %d, and there are %zd supplied.",
               list.highest, given);
      raise_status(12, message);
      goto done;
    }
    for (Py_ssize_t k = 0; k < given; ++k) {
      PyObject* value = PySequence_GetItem(parameters, k);
      if (!value) goto done;
      const int bound = bind_value(stmt, (uint32_t)(k + 1), value);
      Py_DECREF(value);
      if (bound != 0) goto done;
    }
    result = 0;
  }
done:
  parameters_free(&list);
  return result;
}

/* Runs a bound statement: the whole result as the library's eight-element list. */
static PyObject* run_statement(void* stmt, uint64_t limit) {
  quorvandel_rows* rows = NULL;
  quorvandel_error* error = NULL;
  int32_t status;
  Py_BEGIN_ALLOW_THREADS
  status = quorvandel_stmt_execute(stmt, limit, &rows, &error);
  Py_END_ALLOW_THREADS
  if (status != 0) return raise_failure(status, error);
  PyObject* result = quorvandel_rows_py(rows);
  quorvandel_rows_free(rows);
  return result;
}

/* Whether a text begins (after white space and comments) with SELECT,
 * VALUES or EXPLAIN: a query, which answers rows rather than changes. */
static int begins_a_query(const char* sql) {
  for (;;) {
    while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r' || *sql == '(') ++sql;
    if (sql[0] == '-' && sql[1] == '-') {
      while (*sql && *sql != '\n') ++sql;
    } else if (sql[0] == '/' && sql[1] == '*') {
      const char* end = strstr(sql + 2, "*/");
      if (!end) return 0;
      sql = end + 2;
    } else {
      break;
    }
  }
  static const char* const kWords[] = {"select", "values", "explain"};
  for (size_t k = 0; k < sizeof kWords / sizeof kWords[0]; ++k) {
    const size_t length = strlen(kWords[k]);
    if (PyOS_strnicmp(sql, kWords[k], length) == 0 && !is_identifier_byte((unsigned char)sql[length])) return 1;
  }
  return 0;
}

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

/* execute(connection, sql, parameters=None, limit=all) or
 * execute(statement, parameters=None, limit=all): the whole result as the
 * library's eight-element list. An int in place of the parameters of the
 * first form is the limit, as before parameters were taken. */
static PyObject* py_execute(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* words[] = {"target", "sql", "parameters", "limit", NULL};
  PyObject* target;
  PyObject* second = NULL;
  PyObject* parameters = NULL;
  PyObject* limit_object = NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:execute", words, &target, &second, &parameters, &limit_object))
    return NULL;
  uint64_t limit = UINT64_MAX;
  if (PyCapsule_IsValid(target, kStatement)) {
    /* execute(statement, parameters, limit): the SQL is the statement's own. */
    if (limit_object) {
      PyErr_SetString(PyExc_TypeError, "execute(statement, parameters=None, limit=all) takes at most three arguments");
      return NULL;
    }
    limit_object = parameters;
    parameters = second;
    void* stmt;
    if (!take(target, kStatement, &stmt)) return NULL;
    if (limit_object && limit_object != Py_None) {
      limit = PyLong_AsUnsignedLongLong(limit_object);
      if (limit == (uint64_t)-1 && PyErr_Occurred()) return NULL;
    }
    if (!stmt) return raise_status(12, "quorvandel_stmt_execute was given a handle that is null or already freed.");
    if (bind_parameters(stmt, statement_text(target), parameters) != 0) return NULL;
    return run_statement(stmt, limit);
  }
  void* conn;
  if (!take(target, kConnection, &conn)) return NULL;
  if (!second || !PyUnicode_Check(second)) {
    PyErr_SetString(PyExc_TypeError, "execute(connection, sql, parameters=None, limit=all) takes the SQL as a str");
    return NULL;
  }
  const char* sql = PyUnicode_AsUTF8(second);
  if (!sql) return NULL;
  if (parameters && PyLong_Check(parameters) && !PyBool_Check(parameters) && !limit_object) {
    limit_object = parameters;
    parameters = NULL;
  }
  if (limit_object && limit_object != Py_None) {
    limit = PyLong_AsUnsignedLongLong(limit_object);
    if (limit == (uint64_t)-1 && PyErr_Occurred()) return NULL;
  }
  quorvandel_error* error = NULL;
  int32_t status;
  if (!parameters || parameters == Py_None) {
    quorvandel_rows* rows = NULL;
    Py_BEGIN_ALLOW_THREADS
    status = quorvandel_execute(conn, sql, limit, &rows, &error);
    Py_END_ALLOW_THREADS
    if (status != 0) return raise_failure(status, error);
    PyObject* result = quorvandel_rows_py(rows);
    quorvandel_rows_free(rows);
    return result;
  }
  quorvandel_stmt* stmt = NULL;
  Py_BEGIN_ALLOW_THREADS
  status = quorvandel_prepare(conn, sql, &stmt, &error);
  Py_END_ALLOW_THREADS
  if (status != 0) return raise_failure(status, error);
  PyObject* result = bind_parameters(stmt, sql, parameters) == 0 ? run_statement(stmt, limit) : NULL;
  quorvandel_stmt_free(stmt);
  return result;
}

/* Runs every statement of the text, one after another; returns None. */
static PyObject* py_execute_batch(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* capsule;
  const char* sql;
  if (!PyArg_ParseTuple(args, "Os:execute_batch", &capsule, &sql)) return NULL;
  void* conn;
  if (!take(capsule, kConnection, &conn)) return NULL;
  quorvandel_error* error = NULL;
  int32_t status;
  Py_BEGIN_ALLOW_THREADS
  status = quorvandel_execute_batch(conn, sql, &error);
  Py_END_ALLOW_THREADS
  if (status != 0) return raise_failure(status, error);
  Py_RETURN_NONE;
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
  PyObject* made = PyCapsule_New(stmt, kStatement, free_statement_text);
  const size_t length = strlen(sql);
  char* text = made ? PyMem_Malloc(length + 1) : NULL;
  if (!text || PyCapsule_SetContext(made, text) != 0) {
    PyMem_Free(text);
    Py_XDECREF(made);
    quorvandel_stmt_free(stmt);
    return made ? PyErr_NoMemory() : NULL;
  }
  memcpy(text, sql, length + 1);
  return made;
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
  const char* sql = statement_text(capsule);
  if (sql && begins_a_query(sql)) {
    return raise_status(12, "execute_params runs a statement once a row and answers the rows it changed; a query "
                            "answers its rows through execute(statement, parameters)");
  }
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
    free_statement_text(arg);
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
    {"execute", (PyCFunction)(void (*)(void))py_execute, METH_VARARGS | METH_KEYWORDS,
     "execute(connection, sql, parameters=None, limit=all) or execute(statement, parameters=None, limit=all)\n"
     "-> [names, types, rows, total, more, affected, elapsed_us, tag]\n"
     "parameters: a tuple or list for ? parameters, a dict for :name, @name or $name ones"},
    {"execute_batch", py_execute_batch, METH_VARARGS, "execute_batch(connection, sql): runs every statement of sql"},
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

/* The library's refusal of a row of parameters: an int out of range stays
 * an OverflowError, in the words of Python's sqlite3 module; anything else
 * is a TypeError naming what rows hold. */
static void refuse_parameter(void) {
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
    return;
  }
  PyErr_SetString(PyExc_TypeError,
                  "execute_params takes a list or tuple of rows, each a list or tuple of None, int, float, str or "
                  "bytes values");
}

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
      (void*)PyUnicode_AsUTF8AndSize, (void*)PyBytes_AsStringAndSize, (void*)refuse_parameter,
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
