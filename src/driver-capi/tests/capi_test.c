/* The C interface through its header alone, linked to the shared library:
 * bad handles, lifetimes, rows and values, JSON round trips, cancel from a
 * second thread, transactions and backups. */
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "driver-capi/quorvandel.h"
#include "driver-capi/tests/check.h"


/* A NULL got counts as a mismatch and does not reach strcmp, so a reader that returns its neutral
   NULL fails the check instead of crashing the test. */
static int text_is(const char* got, const char* want) { return got && strcmp(got, want) == 0; }

/* The status is 12 and the record names the function. */
static void expect_invalid(int32_t status, quorvandel_error* error, const char* function) {
  /* The wording is the same for null, freed, wrong-kind and malformed arguments, so only the
     function name varies between callers. */
  char want[160];
  snprintf(want, sizeof want, "%s was given a handle that is null or already freed.", function);
  CHECK(status == 12);
  CHECK(text_is(quorvandel_error_message(error), want));
  /* Prints the message actually received, which shows which call in a long run of similar checks
     went wrong. */
  if (!text_is(quorvandel_error_message(error), want)) fprintf(stderr, "  for %s: %s\n", function, quorvandel_error_message(error));
  CHECK(quorvandel_error_status(error) == 12);
  /* An invalid call has no position in a statement, no detail and no feature name, so these
     readers must give -1 and NULL. */
  CHECK(quorvandel_error_offset(error) == -1);
  CHECK(quorvandel_error_detail(error) == NULL);
  CHECK(quorvandel_error_feature(error) == NULL);
  /* Takes over the record: callers must not use error after this call. */
  quorvandel_error_free(error);
}

/* Each call gives a fresh, empty database which the caller must close. The CREATE flag is needed
   even for :memory:, as test_lifetimes_and_open shows. */
static quorvandel_db* open_memory(void) {
  quorvandel_db* db = NULL;
  CHECK(quorvandel_open(":memory:", QUORVANDEL_OPEN_CREATE, &db, NULL) == 0);
  return db;
}

/* For setup SQL that is expected to work. A failure is printed and counted, but the test carries
   on. */
static void run(quorvandel_conn* conn, const char* sql) {
  quorvandel_error* error = NULL;
  if (quorvandel_execute_batch(conn, sql, &error) != 0) {
    fprintf(stderr, "batch %s: %s\n", sql, quorvandel_error_message(error));
    ++failures;
    quorvandel_error_free(error);
  }
}

/* Passes null, wrong-kind, freed and malformed arguments through the interface. Calls with an
   error pointer must give status 12 and name themselves; the others must give a neutral value or
   do nothing. */
static void test_bad_handles(void) {
  quorvandel_db* db = open_memory();
  quorvandel_conn* conn = NULL;
  quorvandel_stmt* stmt = NULL;
  quorvandel_rows* rows = NULL;
  quorvandel_txn* txn = NULL;
  quorvandel_error* e = NULL;
  /* 99 is a marker that shows whether a refused call wrote to its output. */
  uint64_t n = 99;
  CHECK(quorvandel_connect(db, &conn, NULL) == 0);
  /* a connection where a database is expected, and the reverse */
  quorvandel_db* wrong_db = (quorvandel_db*)(void*)conn;
  /* These are live handles of the wrong kind, so a null test alone would not catch them; the
     library has to tell the kinds apart. */
  quorvandel_conn* wrong_conn = (quorvandel_conn*)(void*)db;
  quorvandel_stmt* wrong_stmt = (quorvandel_stmt*)(void*)conn;
  quorvandel_txn* wrong_txn = (quorvandel_txn*)(void*)conn;

  /* The refused opens get &db although it holds the live database. They must leave it as it was,
     since the checks below and the final close still use it. */
  e = NULL; { const int32_t s_ = quorvandel_open(NULL, 1, &db, &e); expect_invalid(s_, e, "quorvandel_open"); }
  e = NULL; { const int32_t s_ = quorvandel_open(":memory:", 1, NULL, &e); expect_invalid(s_, e, "quorvandel_open"); }
  /* A lone 0xff byte is not valid UTF-8, and such a path or key is reported like a null argument. */
  e = NULL; { const int32_t s_ = quorvandel_open("\xff", 1, &db, &e); expect_invalid(s_, e, "quorvandel_open"); }
  e = NULL; { const int32_t s_ = quorvandel_open_with_key(":memory:", 1, "\xff", &db, &e); expect_invalid(s_, e, "quorvandel_open_with_key"); }
  e = NULL; { const int32_t s_ = quorvandel_open_with_timeout(NULL, 1, 0, &db, &e); expect_invalid(s_, e, "quorvandel_open_with_timeout"); }
  e = NULL; { const int32_t s_ = quorvandel_close(wrong_db, &e); expect_invalid(s_, e, "quorvandel_close"); }
  /* As with db above, conn must keep its live handle through this refusal. */
  e = NULL; { const int32_t s_ = quorvandel_connect(NULL, &conn, &e); expect_invalid(s_, e, "quorvandel_connect"); }
  e = NULL; { const int32_t s_ = quorvandel_connect(db, NULL, &e); expect_invalid(s_, e, "quorvandel_connect"); }
  e = NULL; { const int32_t s_ = quorvandel_backup_to(db, NULL, &e); expect_invalid(s_, e, "quorvandel_backup_to"); }
  e = NULL; { const int32_t s_ = quorvandel_checkpoint(wrong_db, &e); expect_invalid(s_, e, "quorvandel_checkpoint"); }
  e = NULL; { const int32_t s_ = quorvandel_integrity_check(NULL, &e); expect_invalid(s_, e, "quorvandel_integrity_check"); }
  /* The SQL itself is fine here, so the refusal comes from the handle alone; the next line turns
     that round with a good handle and null SQL. */
  e = NULL; { const int32_t s_ = quorvandel_prepare(wrong_conn, "SELECT 1", &stmt, &e); expect_invalid(s_, e, "quorvandel_prepare"); }
  e = NULL; { const int32_t s_ = quorvandel_prepare(conn, NULL, &stmt, &e); expect_invalid(s_, e, "quorvandel_prepare"); }
  e = NULL; { const int32_t s_ = quorvandel_execute(conn, "SELECT 1", 1, NULL, &e); expect_invalid(s_, e, "quorvandel_execute"); }
  e = NULL; { const int32_t s_ = quorvandel_execute_batch(NULL, "SELECT 1", &e); expect_invalid(s_, e, "quorvandel_execute_batch"); }
  e = NULL; { const int32_t s_ = quorvandel_stmt_execute(wrong_stmt, 1, &rows, &e); expect_invalid(s_, e, "quorvandel_stmt_execute"); }
  e = NULL; n = 99;
  { const int32_t s_ = quorvandel_stmt_execute_many(NULL, "[]", 2, &n, &e); expect_invalid(s_, e, "quorvandel_stmt_execute_many"); }
  /* The JSON was valid, but the handle check returns before affected is written, so the marker is
     still there. */
  CHECK(n == 99);
  e = NULL; { const int32_t s_ = quorvandel_bind_json(NULL, "[]", 2, &e); expect_invalid(s_, e, "quorvandel_bind_json"); }
  e = NULL; { const int32_t s_ = quorvandel_cancel(wrong_conn, &e); expect_invalid(s_, e, "quorvandel_cancel"); }
  e = NULL; { const int32_t s_ = quorvandel_txn_begin(conn, NULL, &e); expect_invalid(s_, e, "quorvandel_txn_begin"); }
  /* A BEGIN run before the output pointer was checked would leave a transaction open with no
     handle to end it. */
  CHECK(quorvandel_in_transaction(conn) == 0); /* no BEGIN ran */
  e = NULL; { const int32_t s_ = quorvandel_txn_execute(wrong_txn, "SELECT 1", &n, &e); expect_invalid(s_, e, "quorvandel_txn_execute"); }
  e = NULL; { const int32_t s_ = quorvandel_txn_commit(NULL, &e); expect_invalid(s_, e, "quorvandel_txn_commit"); }

  /* neutral values and silent frees */
  CHECK(quorvandel_path(wrong_db) == NULL);
  /* A bare value cannot tell a bad handle from a real 0, which is why these readers have a fixed
     neutral result. */
  CHECK(quorvandel_last_insert_rowid(wrong_conn) == 0);
  CHECK(quorvandel_schema_cookie(NULL) == 0);
  CHECK(quorvandel_total_changes(NULL) == 0);
  /* Index 1 could be valid for a statement, so the 12 comes from the handle and not from the range
     check. */
  CHECK(quorvandel_bind_int(wrong_stmt, 1, 5) == 12);
  CHECK(quorvandel_bind_null(NULL, 1) == 12);
  CHECK(quorvandel_bind_real(NULL, 1, 1.0) == 12);
  CHECK(quorvandel_bind_text(NULL, 1, "a", 1) == 12);
  CHECK(quorvandel_bind_blob(NULL, 1, "a", 1) == 12);
  CHECK(quorvandel_rows_count(NULL) == 0);
  CHECK(quorvandel_rows_column_count((quorvandel_rows*)(void*)conn) == 0);
  CHECK(quorvandel_rows_column_name(NULL, 0) == NULL);
  CHECK(quorvandel_rows_column_type(NULL, 0) == NULL);
  /* -1 rather than 0, because 0 is a real answer for a write that changed nothing. */
  CHECK(quorvandel_rows_affected(NULL) == -1);
  CHECK(quorvandel_rows_total(NULL) == 0);
  CHECK(quorvandel_rows_more(NULL) == 0);
  CHECK(quorvandel_rows_elapsed_us(NULL) == 0);
  CHECK(quorvandel_rows_tag(NULL) == NULL);
  n = 5;
  /* The length is reset as well, so a caller that looks only at n does not read 5 bytes from a
     NULL pointer. */
  CHECK(quorvandel_rows_json(NULL, &n) == NULL && n == 0);
  CHECK(quorvandel_value_type(NULL, 0, 0) == 0);
  CHECK(quorvandel_value_int(NULL, 0, 0) == 0);
  CHECK(quorvandel_value_real(NULL, 0, 0) == 0.0);
  n = 5;
  CHECK(quorvandel_value_bytes(NULL, 0, 0, &n) == NULL && n == 0);
  CHECK(quorvandel_in_transaction(wrong_conn) == 0);
  /* A missing record reads as status 12, the same code an invalid handle gives. */
  CHECK(quorvandel_error_status(NULL) == 12);
  CHECK(quorvandel_error_message(NULL) == NULL);
  CHECK(quorvandel_error_detail(NULL) == NULL);
  CHECK(quorvandel_error_feature(NULL) == NULL);
  CHECK(quorvandel_error_offset((quorvandel_error*)(void*)conn) == -1);
  /* These frees get live handles of another kind and must leave them alone: conn runs a batch just
     below and db is closed at the end. */
  quorvandel_conn_free((quorvandel_conn*)(void*)db);
  quorvandel_stmt_free(wrong_stmt);
  quorvandel_rows_free(NULL);
  quorvandel_error_free((quorvandel_error*)(void*)conn);
  quorvandel_txn_rollback(wrong_txn);
  quorvandel_clear_bindings(wrong_stmt);
  (void)txn;

  /* a success leaves the error pointer untouched; a freed handle is refused */
  e = (quorvandel_error*)(void*)&n;
  CHECK(quorvandel_execute_batch(conn, "SELECT 1", &e) == 0);
  CHECK(e == (quorvandel_error*)(void*)&n);
  quorvandel_conn_free(conn);
  /* The freed address has to be recognised as no longer registered, without releasing it again. */
  quorvandel_conn_free(conn); /* a second free does nothing */
  e = NULL; { const int32_t s_ = quorvandel_execute_batch(conn, "SELECT 1", &e); expect_invalid(s_, e, "quorvandel_execute_batch"); }
  CHECK(quorvandel_close(db, NULL) == 0);
  /* The closed database is refused in the same way as the freed connection above. */
  e = NULL; { const int32_t s_ = quorvandel_connect(db, &conn, &e); expect_invalid(s_, e, "quorvandel_connect"); }
}

/* Covers which handles keep a database open, what the open flags allow for a missing file, and
   which returned strings stay put. */
static void test_lifetimes_and_open(void) {
  quorvandel_db* db = open_memory();
  quorvandel_conn *a = NULL, *b = NULL;
  quorvandel_stmt* stmt = NULL;
  quorvandel_rows* rows = NULL;
  quorvandel_error* e = NULL;
  CHECK(text_is(quorvandel_path(db), ":memory:"));
  /* Two calls must return the same pointer, so the text is kept by the handle and not built anew
     for each caller. */
  CHECK(quorvandel_path(db) == quorvandel_path(db));
  CHECK(quorvandel_connect(db, &a, NULL) == 0 && quorvandel_connect(db, &b, NULL) == 0);
  run(a, "CREATE TABLE t(x)");
  /* RETURNING gives the later execution a row to read, so one call proves both the insert and the
     bound value. */
  CHECK(quorvandel_prepare(a, "INSERT INTO t VALUES (?1) RETURNING x", &stmt, NULL) == 0);
  quorvandel_conn_free(a);
  quorvandel_conn_free(b);
  /* Both connection handles are gone, yet one connection is still counted: the one
     quorvandel_prepare made for the statement. */
  CHECK(quorvandel_close(db, &e) == 12);
  CHECK(text_is(quorvandel_error_message(e), "this database still has 1 connection(s) open; free them before closing it."));
  quorvandel_error_free(e);
  /* the statement outlives its connection handle */
  CHECK(quorvandel_bind_int(stmt, 1, 7) == 0);
  CHECK(quorvandel_stmt_execute(stmt, 10, &rows, NULL) == 0);
  CHECK(quorvandel_value_int(rows, 0, 0) == 7);
  quorvandel_rows_free(rows);
  quorvandel_stmt_free(stmt);
  /* With the statement freed nothing holds the database any longer, so the same close now
     succeeds. */
  CHECK(quorvandel_close(db, NULL) == 0);
  CHECK(quorvandel_path(db) == NULL);

  char path[] = "/tmp/qv_capi_missing_XXXXXX";
  int fd = mkstemp(path);
  /* mkstemp is used only to get an unused name. The file is removed again so that the open below
     meets a missing database. */
  close(fd);
  unlink(path);
  e = NULL;
  /* Without the CREATE flag a missing file gives status 3, and the access check below confirms
     that the failed open did not leave a file behind. */
  CHECK(quorvandel_open(path, 0, &db, &e) == 3);
  char want[200];
  snprintf(want, sizeof want, "there is no database at %s.", path);
  CHECK(text_is(quorvandel_error_message(e), want));
  quorvandel_error_free(e);
  CHECK(access(path, F_OK) != 0);
  e = NULL;
  /* The flag matters for memory databases too: no flag means there is nothing to open. */
  CHECK(quorvandel_open(":memory:", 0, &db, &e) == 3);
  quorvandel_error_free(e);
  /* A NULL key is accepted and means no key, as the next open, which takes none, can read the same
     file. */
  CHECK(quorvandel_open_with_key(path, QUORVANDEL_OPEN_CREATE, NULL, &db, NULL) == 0);
  CHECK(quorvandel_close(db, NULL) == 0);
  /* Flags of 0 work now because the line above created the file. */
  CHECK(quorvandel_open_with_timeout(path, 0, 0, &db, NULL) == 0);
  CHECK(quorvandel_close(db, NULL) == 0);
  unlink(path);
  /* The first log segment sits beside the database under this suffix. It is 15 characters long, so
     32 spare bytes are enough. */
  char segment[sizeof path + 32];
  snprintf(segment, sizeof segment, "%s-wal.0000000001", path);
  unlink(segment);

  CHECK(text_is(quorvandel_version(), "quorvandel-driver 2.2.0 (engine 2.2.0)"));
  /* The version text is compared by address, so it must be one lasting string that callers need
     not free. */
  CHECK(quorvandel_version() == quorvandel_version());
  CHECK(quorvandel_abi_version() == 1003000);
}

/* Covers counts under a row limit, conversions between value types, binding rules and error
   positions. */
static void test_rows_and_values(void) {
  quorvandel_db* db = open_memory();
  quorvandel_conn* conn = NULL;
  quorvandel_rows* rows = NULL;
  quorvandel_stmt* stmt = NULL;
  quorvandel_error* e = NULL;
  uint64_t n = 0;
  CHECK(quorvandel_connect(db, &conn, NULL) == 0);
  run(conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b)");
  /* A limit of 0 holds back returned rows, not the work: the three inserts still happen and are
     counted. */
  CHECK(quorvandel_execute(conn, "INSERT INTO t(b) VALUES (1), (2), (3)", 0, &rows, NULL) == 0);
  CHECK(quorvandel_rows_affected(rows) == 3);
  CHECK(text_is(quorvandel_rows_tag(rows), "INSERT 3"));
  quorvandel_rows_free(rows);
  CHECK(quorvandel_last_insert_rowid(conn) == 3);
  CHECK(quorvandel_total_changes(conn) == 3);
  CHECK(quorvandel_execute(conn, "SELECT a FROM t UNION ALL SELECT 4 UNION ALL SELECT 5", 0, &rows, NULL) == 0);
  /* The three stored rows and two constants make 5. With limit 0 none is kept, but the total is
     still counted and more is set. */
  CHECK(quorvandel_rows_count(rows) == 0 && quorvandel_rows_total(rows) == 5 && quorvandel_rows_more(rows) == 1);
  /* A SELECT reports -1, which keeps it apart from a write that changed 0 rows. */
  CHECK(quorvandel_rows_affected(rows) == -1);
  quorvandel_rows_free(rows);

  CHECK(quorvandel_execute(conn,
                           "SELECT 3.9 AS r, -3.9, 1e300, -1e300, 9007199254740993, '42', '', NULL, x'00ff', "
                           "'a' || char(0) || 'b'",
                           10, &rows, NULL) == 0);
  CHECK(quorvandel_rows_column_count(rows) == 10);
  CHECK(text_is(quorvandel_rows_column_name(rows, 0), "r"));
  CHECK(quorvandel_rows_column_name(rows, 10) == NULL);
  CHECK(text_is(quorvandel_rows_column_type(rows, 0), ""));
  /* Reals lose their fraction towards zero, so -3.9 reads as -3 and not -4. */
  CHECK(quorvandel_value_int(rows, 0, 0) == 3 && quorvandel_value_int(rows, 0, 1) == -3);
  /* Reals beyond the 64-bit range stop at its ends; a plain C cast of 1e300 would be undefined. */
  CHECK(quorvandel_value_int(rows, 0, 2) == INT64_MAX && quorvandel_value_int(rows, 0, 3) == INT64_MIN);
  /* 9007199254740993 is 2^53 + 1, which a double cannot hold, so reading it as a real gives 2^53. */
  CHECK(quorvandel_value_real(rows, 0, 4) == 9007199254740992.0);
  /* Text is not parsed as a number: '42' reads as 0 and keeps its text type. */
  CHECK(quorvandel_value_int(rows, 0, 5) == 0 && quorvandel_value_type(rows, 0, 5) == QUORVANDEL_TEXT);
  const void* p = quorvandel_value_bytes(rows, 0, 6, &n);
  /* Empty text has a non-NULL pointer with length 0. SQL NULL, checked next, gives a NULL pointer,
     so callers can tell them apart. */
  CHECK(p != NULL && n == 0 && quorvandel_value_type(rows, 0, 6) == QUORVANDEL_TEXT);
  n = 9;
  CHECK(quorvandel_value_bytes(rows, 0, 7, &n) == NULL && n == 0 && quorvandel_value_type(rows, 0, 7) == QUORVANDEL_NULL);
  p = quorvandel_value_bytes(rows, 0, 8, &n);
  CHECK(n == 2 && memcmp(p, "\x00\xff", 2) == 0 && quorvandel_value_type(rows, 0, 8) == QUORVANDEL_BLOB);
  p = quorvandel_value_bytes(rows, 0, 9, &n);
  /* The zero byte counts towards the length, so callers have to use n and not strlen. */
  CHECK(n == 3 && memcmp(p, "a\0b", 3) == 0);
  /* The result has one row, so row 1 is out of range and reads as the neutral values rather than
     failing. */
  CHECK(quorvandel_value_type(rows, 1, 0) == 0 && quorvandel_value_int(rows, 1, 0) == 0);
  CHECK(quorvandel_value_real(rows, 1, 0) == 0.0 && quorvandel_value_bytes(rows, 1, 0, &n) == NULL && n == 0);
  uint64_t length = 0, again = 0;
  const char* json = quorvandel_rows_json(rows, &length);
  /* The second call returns the same pointer, so the text is made once per result and stays with
     the rows handle. Its length equals strlen because a zero byte inside a value is escaped, as
     checked next. */
  CHECK(json != NULL && length == strlen(json) && quorvandel_rows_json(rows, &again) == json && again == length);
  CHECK(strstr(json, "\"a\\u0000b\"") != NULL);
  quorvandel_rows_free(rows);
  CHECK(quorvandel_rows_count(rows) == 0);

  /* binders */
  CHECK(quorvandel_prepare(conn, "SELECT ?1, ?2, ?3", &stmt, NULL) == 0);
  /* The statement has parameters 1 to 3, so 0 and 4 lie just outside on either side. */
  CHECK(quorvandel_bind_int(stmt, 0, 1) == 12 && quorvandel_bind_int(stmt, 4, 1) == 12);
  CHECK(quorvandel_bind_int(stmt, 3, 9) == 0);
  CHECK(quorvandel_stmt_execute(stmt, 1, &rows, NULL) == 0);
  /* Binding only the third parameter leaves the first two unbound, and they read as NULL. */
  CHECK(quorvandel_value_type(rows, 0, 0) == 0 && quorvandel_value_type(rows, 0, 1) == 0 && quorvandel_value_int(rows, 0, 2) == 9);
  quorvandel_rows_free(rows);
  /* These two bytes are not valid UTF-8. Binding them as text succeeds, but the value arrives as a
     blob, so no malformed text is stored. A NULL pointer binds NULL. */
  CHECK(quorvandel_bind_text(stmt, 1, "\xff\xfe", 2) == 0 && quorvandel_bind_text(stmt, 2, NULL, 0) == 0);
  CHECK(quorvandel_stmt_execute(stmt, 1, &rows, NULL) == 0);
  CHECK(quorvandel_value_type(rows, 0, 0) == QUORVANDEL_BLOB && quorvandel_value_type(rows, 0, 1) == QUORVANDEL_NULL);
  quorvandel_rows_free(rows);
  e = NULL;
  /* Four values for three parameters are refused as a whole; the first three are not bound. */
  CHECK(quorvandel_bind_json(stmt, "[1,2,3,4]", 9, &e) == 12);
  CHECK(text_is(quorvandel_error_message(e), "4 values were bound to a statement that declares 3 parameters."));
  quorvandel_error_free(e);
  e = NULL;
  /* The text ends after its third byte, where a value should follow, so the reported position is
     3. */
  CHECK(quorvandel_bind_json(stmt, "[1,", 3, &e) == 12);
  CHECK(text_is(quorvandel_error_message(e), "the parameter JSON is not valid at byte 3: expected a value."));
  quorvandel_error_free(e);
  /* Runs again after two refused calls. The third parameter must still hold the 9 bound earlier. */
  CHECK(quorvandel_stmt_execute(stmt, 1, &rows, NULL) == 0);
  CHECK(quorvandel_value_int(rows, 0, 2) == 9); /* the old bindings stay */
  quorvandel_rows_free(rows);
  quorvandel_clear_bindings(stmt);
  CHECK(quorvandel_stmt_execute(stmt, 1, &rows, NULL) == 0);
  /* Clearing drops the 9, and the statement can run without binding again. */
  CHECK(quorvandel_value_type(rows, 0, 2) == 0);
  quorvandel_rows_free(rows);
  quorvandel_stmt_free(stmt);

  /* errors with offsets, and a read-only database */
  e = NULL;
  CHECK(quorvandel_execute(conn, "SELECT FROM FROM", 1, &rows, &e) == QUORVANDEL_SYNTAX);
  /* The exact position is not fixed here, only that a syntax error has one. */
  CHECK(quorvandel_error_offset(e) >= 0);
  quorvandel_error_free(e);
  /* an error the statement meets as it runs is no syntax error */
  e = NULL;
  /* The positive counterpart of the lowest 64-bit integer does not fit, so abs fails while the
     statement runs. The status is then RUNTIME, and there is no offset. */
  CHECK(quorvandel_execute(conn, "SELECT abs(-9223372036854775808)", 1, &rows, &e) == QUORVANDEL_RUNTIME);
  CHECK(quorvandel_error_offset(e) == -1);
  quorvandel_error_free(e);
  quorvandel_conn_free(conn);
  CHECK(quorvandel_close(db, NULL) == 0);
  CHECK(quorvandel_open(":memory:", QUORVANDEL_OPEN_CREATE | QUORVANDEL_OPEN_READ_ONLY, &db, NULL) == 0);
  CHECK(quorvandel_connect(db, &conn, NULL) == 0);
  /* The write is refused at prepare, before it could be run. No statement handle is made, so there
     is none to free. */
  CHECK(quorvandel_prepare(conn, "CREATE TABLE x(a)", &stmt, NULL) == QUORVANDEL_READONLY);
  quorvandel_conn_free(conn);
  CHECK(quorvandel_close(db, NULL) == 0);
}

/* A fixed seed gives the same rows on each run, so a failure can be repeated. It must not be 0:
   shifts and xors of 0 stay 0. */
static uint64_t rng_state = 35;
static uint64_t next_random(void) {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  return rng_state;
}

/* Random rows go in as JSON parameter rows and come out as JSON unchanged. */
static void test_json_round_trip(void) {
  quorvandel_db* db = open_memory();
  quorvandel_conn* conn = NULL;
  quorvandel_stmt* stmt = NULL;
  quorvandel_rows* rows = NULL;
  quorvandel_error* e = NULL;
  CHECK(quorvandel_connect(db, &conn, NULL) == 0);
  /* Columns a and b have no declared type, so storing does not convert the values and the output
     can match the input. */
  run(conn, "CREATE TABLE j(id INTEGER PRIMARY KEY, a, b)");
  /* One string serves as both input and expected output, so an entry must be spelled just as the
     library writes it. NaN and the infinities are wrapped in an object because JSON has no number
     for them. */
  const char* specials[] = {"{\"real\":\"NaN\"}", "{\"real\":\"Infinity\"}", "{\"real\":\"-Infinity\"}", "-0.0",
                            "1e16", "0.0001", "1e-5", "{\"blob\":\"00ff10\"}", "{\"blob\":\"\"}", "\"a\\u0000b\"",
                            "null", "-9223372036854775808", "\"\xc3\xa9\\t\\\"\""};
  const size_t kinds = sizeof specials / sizeof specials[0];
  /* A row takes at most 36 characters: comma and brackets 3, id 3, two inner commas 2, value 20,
     integer 8. A hundred rows need about 3,600, well within both buffers. */
  char in[16384], expect[16384];
  size_t at = 0, eat = 0;
  at += (size_t)sprintf(in + at, "[");
  eat += (size_t)sprintf(expect + eat, "[");
  for (int r = 0; r < 100; ++r) {
    const char* a = specials[next_random() % kinds];
    /* Gives integers from -1000000 to 999999. */
    const long long b = (long long)(next_random() % 2000000) - 1000000;
    at += (size_t)sprintf(in + at, "%s[%d,%s,%lld]", r ? "," : "", r + 1, a, b);
    /* Writes the same row as the line above; the two buffers are kept apart so that each has its
       own write position. */
    eat += (size_t)sprintf(expect + eat, "%s[%d,%s,%lld]", r ? "," : "", r + 1, a, b);
  }
  sprintf(in + at, "]");
  sprintf(expect + eat, "]");
  uint64_t affected = 0;
  CHECK(quorvandel_prepare(conn, "INSERT INTO j VALUES (?1, ?2, ?3)", &stmt, NULL) == 0);
  CHECK(quorvandel_stmt_execute_many(stmt, in, strlen(in), &affected, &e) == 0);
  CHECK(affected == 100);
  affected = 7;
  /* An empty list is a success that runs nothing, and affected is overwritten with 0 rather than
     left at 7. */
  CHECK(quorvandel_stmt_execute_many(stmt, "[]", 2, &affected, NULL) == 0 && affected == 0);
  /* Id 1 is already taken by the first batch, so the third row breaks the primary key after 201
     and 202 went in. affected reports those 2 although the call fails. */
  CHECK(quorvandel_stmt_execute_many(stmt, "[[201,1,1],[202,2,2],[1,3,3]]", 29, &affected, &e) == QUORVANDEL_CONSTRAINT);
  CHECK(affected == 2);
  quorvandel_error_free(e);
  quorvandel_stmt_free(stmt);
  /* Removes the two rows left by the failed call, which the expected text does not contain. */
  run(conn, "DELETE FROM j WHERE id > 200");
  CHECK(quorvandel_execute(conn, "SELECT id, a, b FROM j ORDER BY id", 1000, &rows, NULL) == 0);
  /* The length pointer may be NULL when the caller does not need it. */
  const char* json = quorvandel_rows_json(rows, NULL);
  const char* body = json ? strstr(json, "\"rows\":") : NULL;
  /* Skips the 7 characters of "rows": and compares the array that follows. Anything after the
     array is ignored. */
  CHECK(body != NULL && strncmp(body + 7, expect, strlen(expect)) == 0);
  if (body && strncmp(body + 7, expect, strlen(expect)) != 0) fprintf(stderr, "  got %.300s\n  want %.300s\n", body + 7, expect);
  quorvandel_rows_free(rows);
  quorvandel_conn_free(conn);
  CHECK(quorvandel_close(db, NULL) == 0);
}

/* Carries the connection to the cancelling thread. It lives on the caller's stack, so the thread
   must be joined before that function returns. */
struct cancel_job {
  quorvandel_conn* conn;
};

static void* cancel_soon(void* arg) {
  struct cancel_job* job = arg;
  /* Waits 50 ms so that the query on the main thread is likely to be running: a cancel sent while
     nothing runs has no effect on the next statement. */
  usleep(50000);
  CHECK(quorvandel_cancel(job->conn, NULL) == 0);
  return NULL;
}

/* Covers cancel from another thread, the ways a transaction can end, and what a transaction handle
   does to closing the database. */
static void test_cancel_and_transactions(void) {
  quorvandel_db* db = open_memory();
  quorvandel_conn *conn = NULL, *other = NULL;
  quorvandel_rows* rows = NULL;
  quorvandel_txn* txn = NULL;
  quorvandel_error* e = NULL;
  uint64_t affected = 0;
  CHECK(quorvandel_connect(db, &conn, NULL) == 0 && quorvandel_connect(db, &other, NULL) == 0);

  CHECK(quorvandel_cancel(conn, NULL) == 0); /* no effect on the next statement */
  CHECK(quorvandel_execute(conn, "SELECT 1", 1, &rows, NULL) == 0);
  quorvandel_rows_free(rows);
  pthread_t thread;
  /* The cancel goes through other while the query runs on conn, which proves that it reaches the
     whole database. */
  struct cancel_job job = {other};
  pthread_create(&thread, NULL, cancel_soon, &job);
  e = NULL;
  /* The recursion has no end and count(*) must read it all before giving its one row, so the limit
     of 1 does not stop it. Without a working cancel this call would not return. */
  const int32_t status = quorvandel_execute(
      conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n", 1, &rows, &e);
  pthread_join(thread, NULL);
  CHECK(status == QUORVANDEL_INTERRUPTED);
  quorvandel_error_free(e);
  CHECK(quorvandel_execute(conn, "SELECT 2", 1, &rows, NULL) == 0); /* the connection goes on */
  CHECK(quorvandel_value_int(rows, 0, 0) == 2);
  quorvandel_rows_free(rows);

  /* The foreign key is deferred, so a missing parent is noticed at COMMIT and not at the INSERT.
     The UNIQUE column gives a failure at the statement itself. */
  run(conn,
      "PRAGMA foreign_keys = ON; CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED, u UNIQUE)");
  CHECK(quorvandel_txn_begin(conn, &txn, NULL) == 0);
  CHECK(quorvandel_in_transaction(other) == 0); /* the transaction is conn's own */
  /* A NULL parent satisfies the foreign key, so this row commits. It stays as the duplicate for
     the next case and the one row counted later. */
  CHECK(quorvandel_txn_execute(txn, "INSERT INTO child VALUES (NULL, 1)", &affected, NULL) == 0 && affected == 1);
  CHECK(quorvandel_txn_commit(txn, NULL) == 0);
  e = NULL;
  /* The handle still exists after its commit, so the message says that the transaction is over and
     not that the handle is invalid. The status is 12 in both cases. */
  CHECK(quorvandel_txn_commit(txn, &e) == 12);
  CHECK(text_is(quorvandel_error_message(e), "this transaction has already been committed or rolled back."));
  quorvandel_error_free(e);
  e = NULL;
  CHECK(quorvandel_txn_execute(txn, "SELECT 1", NULL, &e) == 12);
  quorvandel_error_free(e);
  /* Rolling back after a commit does not undo it: the row is still there for the unique check
     below. The second call does nothing. */
  quorvandel_txn_rollback(txn);
  quorvandel_txn_rollback(txn);

  /* a failing statement rolls the transaction back */
  CHECK(quorvandel_txn_begin(conn, &txn, NULL) == 0);
  e = NULL;
  /* u = 1 is already stored, so the unique check fails. The whole transaction ends, not just the
     statement, and conn is out of it before the rollback below. */
  CHECK(quorvandel_txn_execute(txn, "INSERT INTO child VALUES (NULL, 1)", NULL, &e) == QUORVANDEL_CONSTRAINT);
  quorvandel_error_free(e);
  CHECK(quorvandel_in_transaction(conn) == 0);
  quorvandel_txn_rollback(txn);

  /* a COMMIT refused by a deferred foreign key ends the transaction all the same */
  CHECK(quorvandel_txn_begin(conn, &txn, NULL) == 0);
  /* No parent has id 99, but the deferred check lets the insert through. */
  CHECK(quorvandel_txn_execute(txn, "INSERT INTO child VALUES (99, 2)", NULL, NULL) == 0);
  e = NULL;
  CHECK(quorvandel_txn_commit(txn, &e) == QUORVANDEL_CONSTRAINT);
  quorvandel_error_free(e);
  CHECK(quorvandel_in_transaction(conn) == 0);
  e = NULL;
  /* The refused COMMIT has ended the transaction, so it cannot be tried again on the same handle. */
  CHECK(quorvandel_txn_commit(txn, &e) == 12);
  quorvandel_error_free(e);
  CHECK(quorvandel_execute(other, "SELECT count(*) FROM child", 1, &rows, NULL) == 0);
  /* Only the first committed row is left: neither the duplicate nor the row with parent 99 was
     stored. */
  CHECK(quorvandel_value_int(rows, 0, 0) == 1);
  quorvandel_rows_free(rows);

  /* a live transaction handle keeps the database open */
  quorvandel_txn* live = NULL;
  CHECK(quorvandel_txn_begin(other, &live, NULL) == 0);
  quorvandel_conn_free(conn);
  quorvandel_conn_free(other);
  /* Both connection handles are freed, yet the open transaction still holds the database. */
  CHECK(quorvandel_close(db, NULL) == 12);
  quorvandel_txn_rollback(txn);
  /* Rolling back the finished transaction is not enough; live still holds the database until the
     next line ends it. */
  CHECK(quorvandel_close(db, NULL) == 12);
  quorvandel_txn_rollback(live);
  CHECK(quorvandel_close(db, NULL) == 0);
}

/* The count is 53, so 52 is the last index and 53 the first refused one. */
static void test_capabilities(void) {
  const char *name = NULL, *description = NULL, *name2 = NULL, *description2 = NULL;
  int32_t support = 5;
  CHECK(quorvandel_capability_count() == 53);
  CHECK(quorvandel_capability(52, &name, &support, &description) == 0);
  CHECK(text_is(name, "changing_a_schema_row") && support == 0);
  /* The names must be the same strings on a second call, so callers may keep the pointers. An
     output that is not wanted may be NULL. */
  CHECK(quorvandel_capability(52, &name2, NULL, &description2) == 0 && name2 == name && description2 == description);
  name = NULL;
  support = 5;
  /* A refused index leaves the outputs as they were, which the two marker values show. */
  CHECK(quorvandel_capability(53, &name, &support, &description) == 12 && name == NULL && support == 5);
  CHECK(quorvandel_capability(0, NULL, NULL, NULL) == 0);
  CHECK(quorvandel_supports("ddl") == 1 && quorvandel_supports("attach_computed_path") == 0);
  /* Names are matched by exact case: "ddl" is known but "DDL" gives -2, as do empty, NULL and
     malformed names. "cancel" gives -1, a result apart from both yes and no. */
  CHECK(quorvandel_supports("cancel") == -1 && quorvandel_supports("DDL") == -2);
  CHECK(quorvandel_supports("") == -2 && quorvandel_supports(NULL) == -2 && quorvandel_supports("\xff") == -2);
}

static int file_exists(const char* path) { return access(path, F_OK) == 0; }

/* Backs up a file database, then checks the refused targets and that a failed backup leaves an
   earlier copy in place. */
static void test_backup(void) {
  char dir[] = "/tmp/qv_capi_backup_XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  char source[256], dest[256], stale[256], missing[256];
  snprintf(source, sizeof source, "%s/source.tvb", dir);
  snprintf(dest, sizeof dest, "%s/copy.tvb", dir);
  snprintf(stale, sizeof stale, "%s/copy.tvb-wal.0000000001", dir);
  snprintf(missing, sizeof missing, "%s/no/such/dir/copy.tvb", dir);
  quorvandel_db* db = NULL;
  quorvandel_conn* conn = NULL;
  quorvandel_rows* rows = NULL;
  quorvandel_error* e = NULL;
  CHECK(quorvandel_open(source, QUORVANDEL_OPEN_CREATE, &db, NULL) == 0);
  CHECK(quorvandel_connect(db, &conn, NULL) == 0);
  run(conn, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)");
  /* Plants a leftover file under the name of the copy's first log segment. The backup must remove
     it, so that the new copy does not sit beside a log that is not its own. */
  FILE* f = fopen(stale, "w");
  fputs("not a log", f);
  fclose(f);
  CHECK(quorvandel_backup_to(db, dest, &e) == 0);
  if (e) fprintf(stderr, "backup: %s\n", quorvandel_error_message(e));
  /* e is still NULL after a success, and freeing NULL does nothing. */
  quorvandel_error_free(e);
  CHECK(!file_exists(stale));
  e = NULL;
  /* Copying onto the source would overwrite the database being read, so it is refused. */
  CHECK(quorvandel_backup_to(db, source, &e) == QUORVANDEL_SYNTAX); /* its own file */
  CHECK(quorvandel_error_message(e) && strncmp(quorvandel_error_message(e), "cannot copy ", 12) == 0);
  quorvandel_error_free(e);
  e = NULL;
  /* The parent directories do not exist, and the backup reports that instead of creating them. */
  CHECK(quorvandel_backup_to(db, missing, &e) == QUORVANDEL_SYNTAX);
  CHECK(quorvandel_error_message(e) && strncmp(quorvandel_error_message(e), "cannot copy ", 12) == 0);
  quorvandel_error_free(e);
  quorvandel_conn_free(conn);
  CHECK(quorvandel_close(db, NULL) == 0);

  /* Opened without the CREATE flag, so the copy must exist as a complete database. The sum 1 + 2 =
     3 shows that both rows came over. */
  CHECK(quorvandel_open(dest, 0, &db, NULL) == 0);
  CHECK(quorvandel_connect(db, &conn, NULL) == 0);
  CHECK(quorvandel_execute(conn, "SELECT sum(a) FROM t", 1, &rows, NULL) == 0);
  CHECK(quorvandel_value_int(rows, 0, 0) == 3);
  quorvandel_rows_free(rows);
  quorvandel_conn_free(conn);
  CHECK(quorvandel_close(db, NULL) == 0);

  db = open_memory();
  e = NULL;
  CHECK(quorvandel_backup_to(db, dest, &e) == QUORVANDEL_SYNTAX);
  /* The 24 characters compared end just after "to ", which leaves the destination path out of the
     check. */
  CHECK(quorvandel_error_message(e) && strncmp(quorvandel_error_message(e), "cannot copy :memory: to ", 24) == 0);
  quorvandel_error_free(e);
  CHECK(quorvandel_close(db, NULL) == 0);
  /* The refused copy from memory was aimed at the existing backup, so it must fail before touching
     that file. */
  CHECK(file_exists(dest)); /* the last good backup stays */
  char command[400];
  snprintf(command, sizeof command, "rm -rf '%s'", dir);
  CHECK(system(command) == 0);
}

/* Opens the file with a key and counts the rows of t. It returns -1 with a non-zero status if
   either the open or the query fails, so callers need not know at which step a wrong key is
   noticed. */
static int64_t count_with_key(const char* path, const char* key, int32_t* status) {
  quorvandel_db* db = NULL;
  quorvandel_conn* conn = NULL;
  quorvandel_rows* rows = NULL;
  int64_t n = -1;
  *status = quorvandel_open_with_key(path, 0, key, &db, NULL);
  if (*status != 0) return -1;
  CHECK(quorvandel_connect(db, &conn, NULL) == 0);
  *status = quorvandel_execute(conn, "SELECT count(*) FROM t", 1, &rows, NULL);
  if (*status == 0) n = quorvandel_value_int(rows, 0, 0);
  /* rows is still NULL if the query failed, and freeing NULL does nothing. */
  quorvandel_rows_free(rows);
  quorvandel_conn_free(conn);
  CHECK(quorvandel_close(db, NULL) == 0);
  return n;
}

/* A raw x'...' key encrypts the file; the wrong key is refused. */
static void test_encrypted_open(void) {
  char path[] = "/tmp/qv_capi_key_XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  /* Only the unused name is wanted; the database file has to be created by the keyed open. */
  unlink(path);
  const char* key = " x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f' ";
  const char* other = "x'ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'";
  quorvandel_db* db = NULL;
  quorvandel_conn* conn = NULL;
  CHECK(quorvandel_open_with_key(path, QUORVANDEL_OPEN_CREATE, key, &db, NULL) == 0);
  CHECK(quorvandel_connect(db, &conn, NULL) == 0);
  run(conn, "CREATE TABLE t(a); INSERT INTO t VALUES ('secret-value')");
  quorvandel_conn_free(conn);
  CHECK(quorvandel_close(db, NULL) == 0);
  int32_t status = 0;
  CHECK(count_with_key(path, key, &status) == 1 && status == 0);
  /* The other key differs from the first in its leading digits. The file must refuse it, not read
     as empty, so the count is -1 and not 0. */
  CHECK(count_with_key(path, other, &status) == -1 && status != 0);
  char command[200];
  /* The star stands outside the quotes so that the shell expands it and removes the log segments
     as well. */
  snprintf(command, sizeof command, "rm -f '%s' '%s'-*", path, path);
  CHECK(system(command) == 0);
  /* one passphrase */
  CHECK(quorvandel_open_with_key(path, QUORVANDEL_OPEN_CREATE, "correct horse", &db, NULL) == 0);
  CHECK(quorvandel_connect(db, &conn, NULL) == 0);
  run(conn, "CREATE TABLE t(a); INSERT INTO t VALUES (1)");
  quorvandel_conn_free(conn);
  CHECK(quorvandel_close(db, NULL) == 0);
  CHECK(count_with_key(path, "correct horse", &status) == 1 && status == 0);
  /* The same command clears up again, as the path has not changed. */
  CHECK(system(command) == 0);
}

/* Each test opens and closes its own databases, so none relies on rows left by another. The exit
   status comes from finish once they have run. */
int main(void) {
  test_bad_handles();
  test_lifetimes_and_open();
  test_rows_and_values();
  test_json_round_trip();
  test_cancel_and_transactions();
  test_capabilities();
  test_backup();
  test_encrypted_open();
  return finish();
}
