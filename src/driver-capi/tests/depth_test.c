/* Deep statements through the C interface on threads of 1 MiB and 8 MiB of
 * stack: far past every limit each shape gives status 2 with the depth
 * error, and the deepest nesting that passes gives its result. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "driver-capi/quorvandel.h"
#include "driver-capi/tests/check.h"

struct shape {
  const char* name;
  const char* head; /* SELECT text before the nesting */
  const char* open;
  const char* middle;
  const char* close;
};

static const struct shape shapes[] = {
    {"parentheses", "SELECT ", "(", "1", ")"},
    {"unary minus", "SELECT ", "- ", "1", ""},
    {"NOT", "SELECT ", "NOT ", "1", ""},
    {"CASE", "SELECT ", "CASE WHEN 1 THEN ", "1", " END"},
    {"scalar subquery", "SELECT ", "(SELECT ", "1", ")"},
    {"IN list", "SELECT ", "1 IN (", "1", ")"},
    {"function call", "SELECT ", "abs(", "1", ")"},
    {"compound SELECT", "SELECT ", "(SELECT 1 UNION SELECT ", "1", ")"},
    {"parenthesised join", "SELECT * FROM ", "(t1 JOIN ", "t2", ")"},
    {"parenthesised FROM item", "SELECT * FROM ", "(", "t1", ")"},
    {"BETWEEN", "SELECT ", "1 BETWEEN 1 AND ", "1", ""},
    {"CAST", "SELECT ", "CAST(", "1", " AS INT)"},
    {"EXISTS", "SELECT ", "EXISTS (SELECT ", "1", ")"},
    {"left-deep sum", "SELECT 1", "", "", " + 1"},
};

static char* nested(const struct shape* s, int n) {
  const size_t size = strlen(s->head) + strlen(s->middle) + (size_t)n * (strlen(s->open) + strlen(s->close)) + 1;
  char* text = malloc(size);
  char* p = text;
  p += sprintf(p, "%s", s->head);
  for (int i = 0; i < n; ++i) p += sprintf(p, "%s", s->open);
  p += sprintf(p, "%s", s->middle);
  for (int i = 0; i < n; ++i) p += sprintf(p, "%s", s->close);
  return text;
}

static int is_depth_error(quorvandel_error* e) {
  const char* m = quorvandel_error_message(e);
  return m && (strcmp(m, "parser stack depth exceeded") == 0 || strcmp(m, "expression tree depth exceeded") == 0);
}

/* SQLite's limit on nested SELECTs, which such nesting may meet before the
 * depth error; it ends the walk the same way. */
static int is_select_limit(quorvandel_error* e) {
  const char* m = quorvandel_error_message(e);
  return m && strcmp(m, "unsupported: too many levels of nested SELECT") == 0;
}

/* 1 when the statement ran and gave its row, 0 for status 2 with the depth
 * error (*depth set) or the nested-SELECT limit, -1 for anything else. */
static int run_once(quorvandel_conn* conn, const struct shape* s, int n, int* depth) {
  char* sql = nested(s, n);
  quorvandel_rows* rows = NULL;
  quorvandel_error* e = NULL;
  const int32_t status = quorvandel_execute(conn, sql, 1, &rows, &e);
  free(sql);
  int outcome = -1;
  if (depth) *depth = 0;
  if (status == 0) {
    outcome = quorvandel_rows_column_count(rows) >= 1 ? 1 : -1;
    quorvandel_rows_free(rows);
  } else if (status == QUORVANDEL_SYNTAX && (is_depth_error(e) || is_select_limit(e))) {
    if (depth) *depth = is_depth_error(e);
    outcome = 0;
  }
  if (outcome < 0) fprintf(stderr, "  %s at depth %d: status %d, %s\n", s->name, n, status, quorvandel_error_message(e));
  quorvandel_error_free(e);
  return outcome;
}

struct job {
  quorvandel_conn* conn;
  size_t stack;
};

static void* run_shapes(void* arg) {
  struct job* job = arg;
  for (size_t i = 0; i < sizeof shapes / sizeof shapes[0]; ++i) {
    const struct shape* s = &shapes[i];
    int depth = 0;
    if (run_once(job->conn, s, 100000, &depth) != 0 || !depth) {
      fprintf(stderr, "%s on %zu MiB: no depth error far past the limit\n", s->name, job->stack >> 20);
      CHECK(0);
    }
    int low = 1, high = 3000;
    CHECK(run_once(job->conn, s, low, NULL) == 1);
    while (low < high) {
      const int middle = low + (high - low + 1) / 2;
      const int outcome = run_once(job->conn, s, middle, NULL);
      CHECK(outcome >= 0);
      if (outcome == 1)
        low = middle;
      else
        high = middle - 1;
    }
    /* The deepest accepted nesting runs again with its row; one deeper fails with status 2. */
    CHECK(run_once(job->conn, s, low, NULL) == 1);
    if (low < 3000) CHECK(run_once(job->conn, s, low + 1, NULL) == 0);
  }
  return NULL;
}

int main(void) {
  char dir[] = "/tmp/qv-depth-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  char path[64];
  snprintf(path, sizeof path, "%s/deep.qv", dir);
  quorvandel_db* db = NULL;
  quorvandel_conn* conn = NULL;
  CHECK(quorvandel_open(path, QUORVANDEL_OPEN_CREATE, &db, NULL) == 0);
  CHECK(quorvandel_connect(db, &conn, NULL) == 0);
  CHECK(quorvandel_execute_batch(conn, "CREATE TABLE t1(a); CREATE TABLE t2(b)", NULL) == 0);
  const size_t stacks[] = {(size_t)1 << 20, (size_t)8 << 20};
  for (size_t i = 0; i < 2; ++i) {
    struct job job = {conn, stacks[i]};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stacks[i]);
    pthread_t thread;
    CHECK(pthread_create(&thread, &attr, run_shapes, &job) == 0);
    pthread_join(thread, NULL);
    pthread_attr_destroy(&attr);
  }
  quorvandel_conn_free(conn);
  CHECK(quorvandel_close(db, NULL) == 0);
  char remove[96];
  snprintf(remove, sizeof remove, "rm -rf %s", dir);
  CHECK(system(remove) == 0);
  return finish();
}
