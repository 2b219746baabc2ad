/* The Python entry points over a fake host: objects are a reference count,
 * a type pointer and a payload, and the host functions work on them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "driver-capi/quorvandel.h"
#include "driver-capi/tests/check.h"


/* One layout serves every kind of object: i holds ints and bools, d floats, bytes text and blobs,
   items lists and tuples. */
typedef struct fake {
  intptr_t refs;
  const void* type;
  int64_t i;
  double d;
  char* bytes;
  /* Length of bytes or count of items; on an int, 70 marks a value too large for 64 bits. */
  int64_t n;
  struct fake** items;
} fake;

/* Only the addresses of these count, as type identities. t_dict and t_int_subclass are left out of
   both tables, so objects of those types must be refused. */
static fake t_list, t_tuple, t_int, t_bool, t_float, t_text, t_bytes, t_none, t_error, t_dict, t_int_subclass;
static fake none_object = {1000, &t_none, 0, 0, NULL, 0, NULL};
/* Keeps the last message raised and is never cleared; while it is empty, nothing has been raised
   yet. */
static char raised[200];
/* bad_arguments only grows, so the checks below expect running totals; pending stays set until the
   test clears it. */
static int bad_arguments = 0, pending = 0;

static fake* make(const void* type) {
  fake* f = calloc(1, sizeof *f);
  f->refs = 1;
  f->type = type;
  return f;
}
static void* list_new(int64_t n) {
  fake* f = make(&t_list);
  f->n = n;
  /* One slot more than needed, so that an empty list still asks for a block of nonzero size. */
  f->items = calloc((size_t)n + 1, sizeof(fake*));
  return f;
}
/* Takes over the caller's reference without adding one, as PyList_SetItem does; the count on
   none_object depends on this. */
static int32_t list_set(void* list, int64_t i, void* item) { ((fake*)list)->items[i] = item; return 0; }
static void* int_from_i64(int64_t v) { fake* f = make(&t_int); f->i = v; return f; }
static void* float_from_f64(double v) { fake* f = make(&t_float); f->d = v; return f; }
/* Copies n bytes and writes no terminator, so the results must be compared by length. */
static void* with_bytes(const void* type, const char* p, int64_t n) {
  fake* f = make(type);
  f->bytes = malloc((size_t)n + 1);
  memcpy(f->bytes, p, (size_t)n);
  f->n = n;
  return f;
}
static void* text_from_utf8(const char* p, int64_t n) { return with_bytes(&t_text, p, n); }
static void* bytes_from(const char* p, int64_t n) { return with_bytes(&t_bytes, p, n); }
static void incref(void* o) { ((fake*)o)->refs++; }
/* Never frees at zero, so the test can look at objects after they are released and use the same
   ones in several rows. */
static void decref(void* o) { ((fake*)o)->refs--; }
static void raise_error(void* type, const char* message) { (void)type; snprintf(raised, sizeof raised, "%s", message); }

static int64_t seq_size(void* o) { return ((fake*)o)->n; }
static void* seq_item(void* o, int64_t i) { return ((fake*)o)->items[i]; }
static int64_t int_to_i64(void* o) {
  fake* f = o;
  /* Follows CPython's convention: -1 is also a valid value, so the caller has to ask error_pending
     to know that the conversion failed. */
  if (f->n == 70) { pending = 1; return -1; } /* 2**70 */
  return f->i;
}
static double float_to_f64(void* o) { return ((fake*)o)->d; }
static const char* text_to_utf8(void* o, int64_t* size) { *size = ((fake*)o)->n; return ((fake*)o)->bytes; }
static int32_t bytes_to_buffer(void* o, char** p, int64_t* n) { *p = ((fake*)o)->bytes; *n = ((fake*)o)->n; return 0; }
static void raise_bad_argument(void) { ++bad_arguments; }
static void* error_pending(void) { return pending ? &t_error : NULL; }
static int32_t lock_interpreter(void) { return 1; }
static void unlock_interpreter(int32_t state) { (void)state; }

/* Keeps the caller's array instead of copying it, so the array must live as long as the sequence
   is used. */
static fake* seq(const void* type, int64_t n, fake** items) {
  fake* f = make(type);
  f->n = n;
  f->items = items;
  return f;
}

int main(void) {
  /* Entries are known by position alone, so their order is part of the interface: nine functions,
     then the None object and the error type. */
  void* py[11] = {(void*)list_new, (void*)list_set, (void*)int_from_i64, (void*)float_from_f64,
                  (void*)text_from_utf8, (void*)bytes_from, (void*)incref, (void*)decref,
                  (void*)raise_error, &none_object, &t_error};
  /* The size and item functions appear twice because one fake layout serves both lists and tuples.
     Entries 10 to 17 are types, 18 and 19 the interpreter lock, and 20 the None object. */
  void* params[21] = {(void*)seq_size, (void*)seq_item, (void*)seq_size, (void*)seq_item, (void*)int_to_i64,
                      (void*)float_to_f64, (void*)text_to_utf8, (void*)bytes_to_buffer, (void*)raise_bad_argument,
                      (void*)error_pending, &t_list, &t_tuple, &t_int, &t_bool, &t_float, &t_text, &t_bytes,
                      &t_none, (void*)lock_interpreter, (void*)unlock_interpreter, &none_object};
  quorvandel_db* db = NULL;
  quorvandel_conn* conn = NULL;
  quorvandel_rows* rows = NULL;
  quorvandel_stmt* stmt = NULL;
  quorvandel_error* error = NULL;
  /* Starts at a count no run here gives, so the 0 expected from an empty run must have been
     written by the call. */
  uint64_t affected = 99;
  CHECK(quorvandel_open(":memory:", QUORVANDEL_OPEN_CREATE, &db, NULL) == 0);
  CHECK(quorvandel_connect(db, &conn, NULL) == 0);
  CHECK(quorvandel_execute(conn, "SELECT 1", 1, &rows, NULL) == 0);

  /* before the tables are given */
  CHECK(quorvandel_rows_py(rows) == NULL && raised[0] == 0);
  CHECK(quorvandel_py_params(seq(&t_list, 0, NULL)) == NULL && bad_arguments == 0);

  /* A count on either side of 11 and a null table are refused, and none of these failures stops
     the valid call below from succeeding. */
  CHECK(quorvandel_py_init(py, 10) == 12 && quorvandel_py_init(py, 12) == 12 && quorvandel_py_init(NULL, 11) == 12);
  py[10] = NULL;
  CHECK(quorvandel_py_init(py, 11) == 12);
  py[10] = &t_error;
  /* Giving the same table again is accepted; a table that differs in one entry, as below, is not. */
  CHECK(quorvandel_py_init(py, 11) == 0 && quorvandel_py_init(py, 11) == 0);
  void* other[11];
  memcpy(other, py, sizeof other);
  other[0] = (void*)float_from_f64;
  CHECK(quorvandel_py_init(other, 11) == 12);
  params[20] = &t_int;
  CHECK(quorvandel_py_init_params(params, 21) == 12); /* entry 20 is not of entry 17's type */
  params[20] = &none_object;
  CHECK(quorvandel_py_init_params(params, 20) == 12);
  CHECK(quorvandel_py_init_params(params, 21) == 0);

  /* a result as one list */
  quorvandel_rows_free(rows);
  /* rows still holds the freed address on purpose. Keep this right after the free, since a result
     made in between could get the same address and be live. */
  CHECK(quorvandel_rows_py(rows) == NULL);
  CHECK(strcmp(raised, "quorvandel_rows_py was given a result that is not live") == 0);
  /* The second column mixes NULL with a float, and the third mixes text holding a zero byte with a
     blob, so each value must be converted by its own type and length. */
  CHECK(quorvandel_execute(conn, "SELECT 1 AS n, NULL, 'a' || char(0) || 'b', NULL UNION ALL SELECT 2, 2.5, x'ff', NULL",
                           10, &rows, NULL) == 0);
  const intptr_t none_before = none_object.refs;
  fake* list = quorvandel_rows_py(rows);
  CHECK(list != NULL && list->n == 8);
  if (list) {
    CHECK(list->items[0]->n == 4 && list->items[0]->items[0]->n == 1 && list->items[0]->items[0]->bytes[0] == 'n');
    CHECK(list->items[1]->items[0]->n == 0);
    fake* held = list->items[2];
    /* Values are held row by row: items[0]->items[1] is the NULL of the first row,
       items[1]->items[1] the 2.5 of the second. */
    CHECK(held->n == 2 && held->items[0]->items[1] == &none_object && held->items[1]->items[1]->d == 2.5);
    CHECK(held->items[0]->items[2]->n == 3 && memcmp(held->items[0]->items[2]->bytes, "a\0b", 3) == 0);
    CHECK(held->items[1]->items[2]->type == &t_bytes);
    CHECK(list->items[3]->i == 2 && list->items[4]->i == 0 && list->items[5] == &none_object);
    CHECK(list->items[7]->n == 8 && memcmp(list->items[7]->bytes, "SELECT 2", 8) == 0);
  }
  /* The first row has two NULLs and the second one. Each needs a reference of its own, because the
     list takes it over. */
  CHECK(none_object.refs == none_before + 4); /* three NULLs and the absent affected count */
  quorvandel_rows_free(rows);
  CHECK(quorvandel_execute_batch(conn, "CREATE TABLE p(a, b, c, d, e, f)", NULL) == 0);
  CHECK(quorvandel_execute(conn, "INSERT INTO p(a) VALUES (1), (2)", 0, &rows, NULL) == 0);
  list = quorvandel_rows_py(rows);
  /* A statement without columns gives empty lists of names and rows, and its affected count is the
     int 2 where the SELECT gave None. */
  CHECK(list && list->items[0]->n == 0 && list->items[2]->n == 0 && list->items[5]->i == 2 && list->items[4]->i == 0);
  quorvandel_rows_free(rows);

  /* rows of parameters */
  CHECK(quorvandel_prepare(conn, "INSERT INTO p VALUES (?1, ?2, ?3, ?4, ?5, ?6)", &stmt, NULL) == 0);
  /* An empty list is a valid set of parameters, not a failure: it runs the statement zero times. */
  quorvandel_params* none = quorvandel_py_params(seq(&t_list, 0, NULL));
  CHECK(none != NULL);
  CHECK(quorvandel_stmt_execute_params(stmt, none, &affected, NULL) == 0 && affected == 0);
  fake* one = int_from_i64(1);
  fake* half = float_from_f64(2.5);
  fake* x = text_from_utf8("x", 1);
  fake* y = bytes_from("y", 1);
  fake* yes = make(&t_bool);
  yes->i = 1;
  fake* values[] = {one, half, x, y, &none_object, yes};
  fake* row[] = {seq(&t_tuple, 6, values)};
  /* Executing consumes the parameters, so p is never freed after a run and is built anew for each
     one. */
  quorvandel_params* p = quorvandel_py_params(seq(&t_list, 1, row));
  CHECK(p != NULL);
  CHECK(quorvandel_stmt_execute_params(stmt, p, &affected, NULL) == 0 && affected == 1);
  /* Only the new row has b = 2.5; the two rows inserted earlier left b NULL. */
  CHECK(quorvandel_execute(conn, "SELECT typeof(a), typeof(b), typeof(c), typeof(d), typeof(e), f FROM p WHERE b = 2.5",
                           1, &rows, NULL) == 0);
  uint64_t n = 0;
  CHECK(memcmp(quorvandel_value_bytes(rows, 0, 0, &n), "integer", 7) == 0);
  CHECK(memcmp(quorvandel_value_bytes(rows, 0, 3, &n), "blob", 4) == 0);
  CHECK(memcmp(quorvandel_value_bytes(rows, 0, 4, &n), "null", 4) == 0 && quorvandel_value_int(rows, 0, 5) == 1);
  quorvandel_rows_free(rows);

  fake* big = make(&t_int);
  big->n = 70;
  fake* big_row_items[] = {big};
  fake* big_row[] = {seq(&t_list, 1, big_row_items)};
  CHECK(quorvandel_py_params(seq(&t_list, 1, big_row)) == NULL && bad_arguments == 1);
  /* No fake clears this flag, and while it is set error_pending keeps reporting a failure. */
  pending = 0;
  /* Here the row itself is of the wrong type, before any value in it is reached. */
  fake* dict_row[] = {make(&t_dict)};
  CHECK(quorvandel_py_params(seq(&t_list, 1, dict_row)) == NULL && bad_arguments == 2);
  fake* sub = make(&t_int_subclass);
  fake* sub_items[] = {sub};
  fake* sub_row[] = {seq(&t_tuple, 1, sub_items)};
  CHECK(quorvandel_py_params(seq(&t_tuple, 1, sub_row)) == NULL && bad_arguments == 3);

  fake* seven_items[] = {one, one, one, one, one, one, one};
  fake* seven_row[] = {seq(&t_list, 7, seven_items)};
  /* Conversion knows nothing of the statement, so seven values pass here and are refused only when
     they meet its six parameters. */
  p = quorvandel_py_params(seq(&t_list, 1, seven_row));
  CHECK(quorvandel_stmt_execute_params(stmt, p, &affected, &error) == 12 && affected == 0);
  CHECK(strcmp(quorvandel_error_message(error), "7 values were bound to a statement that declares 6 parameters.") == 0);
  quorvandel_error_free(error);
  quorvandel_stmt_free(stmt);
  p = quorvandel_py_params(seq(&t_list, 0, NULL));
  error = NULL;
  CHECK(quorvandel_stmt_execute_params(stmt, p, &affected, &error) == 12); /* consumed all the same */
  quorvandel_error_free(error);
  error = NULL;
  /* The statement is already freed and the parameters are null; one message covers both cases. */
  CHECK(quorvandel_stmt_execute_params(stmt, NULL, NULL, &error) == 12);
  CHECK(strcmp(quorvandel_error_message(error),
               "quorvandel_stmt_execute_params was given a handle that is null or already freed.") == 0);
  quorvandel_error_free(error);
  quorvandel_params_free(NULL);
  /* Parameters that never reach an execute are still the caller's to free. */
  quorvandel_params_free(quorvandel_py_params(seq(&t_list, 0, NULL)));

  quorvandel_conn_free(conn);
  CHECK(quorvandel_close(db, NULL) == 0);
  return finish();
}
