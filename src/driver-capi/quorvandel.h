/* Quorvandel's C interface: opaque handles over databases, connections,
 * transactions, statements, result rows and errors. Functions that can fail
 * return a status (0 for success) and take, last, an optional error
 * out-parameter that receives an error handle on failure; free it with
 * quorvandel_error_free. Text is UTF-8 and NUL-terminated unless a length is
 * given. Calls on one database and what was made from it must not overlap;
 * only quorvandel_cancel may come from another thread. */
#ifndef QUORVANDEL_H
#define QUORVANDEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
/* Keeps these functions exported when the library is built with hidden visibility by default. With
   other compilers the macro is empty. */
#define QUORVANDEL_API __attribute__((visibility("default")))
#else
#define QUORVANDEL_API
#endif

typedef struct quorvandel_db quorvandel_db;
/* Connections, statements and transactions look up their database on each call that needs it, and
   are refused when it is no longer there. */
typedef struct quorvandel_conn quorvandel_conn;
/* Ended by a commit, a rollback or a failed statement. Only quorvandel_txn_rollback frees the
   handle, so it is needed after a commit too. */
typedef struct quorvandel_txn quorvandel_txn;
typedef struct quorvandel_stmt quorvandel_stmt;
/* Owns what its accessors return: names, tag, JSON and value bytes must not be used after
   quorvandel_rows_free. */
typedef struct quorvandel_rows quorvandel_rows;
typedef struct quorvandel_error quorvandel_error;
/* Rows of parameters for a single execution, which consumes them. */
typedef struct quorvandel_params quorvandel_params;

/* Statuses. */
#define QUORVANDEL_OK 0
#define QUORVANDEL_UNSUPPORTED 1
#define QUORVANDEL_SYNTAX 2
#define QUORVANDEL_NOT_FOUND 3
#define QUORVANDEL_CONSTRAINT 4
#define QUORVANDEL_READONLY 5
#define QUORVANDEL_BUSY 6
#define QUORVANDEL_INTERRUPTED 7
#define QUORVANDEL_CORRUPT 8
#define QUORVANDEL_IO 9
#define QUORVANDEL_FULL 10
#define QUORVANDEL_TOO_BIG 11
/* Also the answer of quorvandel_error_status for a handle that is not live, and of
   quorvandel_capability for an index past the end. */
#define QUORVANDEL_INVALID_STATE 12
#define QUORVANDEL_INTERNAL 13
#define QUORVANDEL_OUTSIDE_ROOT 14
#define QUORVANDEL_RUNTIME 15

/* Value types. */
#define QUORVANDEL_NULL 0
/* quorvandel_value_type casts the library's own kind number to these, so both numberings must
   change together. */
#define QUORVANDEL_INTEGER 1
#define QUORVANDEL_REAL 2
#define QUORVANDEL_TEXT 3
#define QUORVANDEL_BLOB 4

/* Open flags. */
#define QUORVANDEL_OPEN_CREATE 1u
/* Each flag is one bit, so flags are combined with |: create (1) with detailed errors (4) is 5. */
#define QUORVANDEL_OPEN_READ_ONLY 2u
#define QUORVANDEL_OPEN_DETAILED_ERRORS 4u

/* Databases and connections. */
QUORVANDEL_API int32_t quorvandel_open(const char* path, uint32_t flags, quorvandel_db** db, quorvandel_error** error);
QUORVANDEL_API int32_t quorvandel_open_with_key(const char* path, uint32_t flags, const char* key, quorvandel_db** db,
                                                quorvandel_error** error);
QUORVANDEL_API int32_t quorvandel_open_with_timeout(const char* path, uint32_t flags, uint32_t busy_timeout_ms,
                                                    quorvandel_db** db, quorvandel_error** error);
QUORVANDEL_API int32_t quorvandel_close(quorvandel_db* db, quorvandel_error** error);
QUORVANDEL_API int32_t quorvandel_connect(quorvandel_db* db, quorvandel_conn** conn, quorvandel_error** error);
QUORVANDEL_API void quorvandel_conn_free(quorvandel_conn* conn);
QUORVANDEL_API const char* quorvandel_path(quorvandel_db* db);
QUORVANDEL_API int32_t quorvandel_backup_to(quorvandel_db* db, const char* destination, quorvandel_error** error);
QUORVANDEL_API int32_t quorvandel_checkpoint(quorvandel_db* db, quorvandel_error** error);
QUORVANDEL_API int32_t quorvandel_integrity_check(quorvandel_db* db, quorvandel_error** error);
QUORVANDEL_API int64_t quorvandel_last_insert_rowid(quorvandel_conn* conn);
QUORVANDEL_API uint64_t quorvandel_schema_cookie(quorvandel_conn* conn);
QUORVANDEL_API uint64_t quorvandel_total_changes(quorvandel_conn* conn);
QUORVANDEL_API const char* quorvandel_version(void);
QUORVANDEL_API int32_t quorvandel_abi_version(void);

/* Statements, bindings and execution. */
QUORVANDEL_API int32_t quorvandel_prepare(quorvandel_conn* conn, const char* sql, quorvandel_stmt** stmt,
                                          quorvandel_error** error);
QUORVANDEL_API int32_t quorvandel_execute(quorvandel_conn* conn, const char* sql, uint64_t limit, quorvandel_rows** rows,
                                          quorvandel_error** error);
QUORVANDEL_API int32_t quorvandel_execute_batch(quorvandel_conn* conn, const char* sql, quorvandel_error** error);
QUORVANDEL_API int32_t quorvandel_stmt_execute(quorvandel_stmt* stmt, uint64_t limit, quorvandel_rows** rows,
                                               quorvandel_error** error);
/* The JSON is given with its length and needs no terminating NUL. */
QUORVANDEL_API int32_t quorvandel_stmt_execute_many(quorvandel_stmt* stmt, const char* json, size_t length,
                                                    uint64_t* affected, quorvandel_error** error);
QUORVANDEL_API void quorvandel_stmt_free(quorvandel_stmt* stmt);
/* The binding functions for single values have no error parameter; the returned status is the only
   sign of failure. */
QUORVANDEL_API int32_t quorvandel_bind_null(quorvandel_stmt* stmt, uint32_t index);
QUORVANDEL_API int32_t quorvandel_bind_int(quorvandel_stmt* stmt, uint32_t index, int64_t value);
QUORVANDEL_API int32_t quorvandel_bind_real(quorvandel_stmt* stmt, uint32_t index, double value);
QUORVANDEL_API int32_t quorvandel_bind_text(quorvandel_stmt* stmt, uint32_t index, const char* bytes, size_t length);
QUORVANDEL_API int32_t quorvandel_bind_blob(quorvandel_stmt* stmt, uint32_t index, const void* bytes, size_t length);
QUORVANDEL_API int32_t quorvandel_bind_json(quorvandel_stmt* stmt, const char* json, size_t length,
                                            quorvandel_error** error);
QUORVANDEL_API void quorvandel_clear_bindings(quorvandel_stmt* stmt);
QUORVANDEL_API int32_t quorvandel_cancel(quorvandel_conn* conn, quorvandel_error** error);

/* Rows and values; rows and columns count from 0. */
QUORVANDEL_API uint64_t quorvandel_rows_count(quorvandel_rows* rows);
QUORVANDEL_API uint64_t quorvandel_rows_column_count(quorvandel_rows* rows);
/* NULL when the column is out of range. */
QUORVANDEL_API const char* quorvandel_rows_column_name(quorvandel_rows* rows, uint64_t column);
QUORVANDEL_API const char* quorvandel_rows_column_type(quorvandel_rows* rows, uint64_t column);
/* -1 when the result has no affected count. Counts beyond the signed range are reported as
   INT64_MAX. */
QUORVANDEL_API int64_t quorvandel_rows_affected(quorvandel_rows* rows);
/* The total recorded with the result, which is a separate figure from the number of rows it holds;
   quorvandel_rows_count gives the latter. */
QUORVANDEL_API uint64_t quorvandel_rows_total(quorvandel_rows* rows);
QUORVANDEL_API int32_t quorvandel_rows_more(quorvandel_rows* rows);
QUORVANDEL_API uint64_t quorvandel_rows_elapsed_us(quorvandel_rows* rows);
QUORVANDEL_API const char* quorvandel_rows_tag(quorvandel_rows* rows);
/* The text is made on the first call and kept in the handle, so later calls return the same
   pointer. length may be NULL. */
QUORVANDEL_API const char* quorvandel_rows_json(quorvandel_rows* rows, uint64_t* length);
QUORVANDEL_API void quorvandel_rows_free(quorvandel_rows* rows);
/* QUORVANDEL_NULL is also the answer for a cell that does not exist; check the row and column
   counts to tell the two apart. */
QUORVANDEL_API int32_t quorvandel_value_type(quorvandel_rows* rows, uint64_t row, uint64_t column);
/* Reals are cut toward zero and held to the 64-bit range. NaN, NULL, text, blobs and missing cells
   give 0. */
QUORVANDEL_API int64_t quorvandel_value_int(quorvandel_rows* rows, uint64_t row, uint64_t column);
QUORVANDEL_API double quorvandel_value_real(quorvandel_rows* rows, uint64_t row, uint64_t column);
/* Only text and blobs have bytes; other values give NULL and a length of 0. Rely on length and not
   on a terminator, since the bytes may contain NUL. */
QUORVANDEL_API const void* quorvandel_value_bytes(quorvandel_rows* rows, uint64_t row, uint64_t column,
                                                  uint64_t* length);

/* Transactions. */
QUORVANDEL_API int32_t quorvandel_in_transaction(quorvandel_conn* conn);
/* Runs BEGIN on the connection; a handle is produced only if that succeeds. */
QUORVANDEL_API int32_t quorvandel_txn_begin(quorvandel_conn* conn, quorvandel_txn** txn, quorvandel_error** error);
/* A statement that fails rolls back the whole transaction, not just itself. Later calls to execute
   or commit are then refused. */
QUORVANDEL_API int32_t quorvandel_txn_execute(quorvandel_txn* txn, const char* sql, uint64_t* affected,
                                              quorvandel_error** error);
/* Does not free the handle, whether the commit succeeds or fails. */
QUORVANDEL_API int32_t quorvandel_txn_commit(quorvandel_txn* txn, quorvandel_error** error);
/* Undoes the transaction if it is still open and frees the handle in either case. The handle must
   not be used afterwards. */
QUORVANDEL_API void quorvandel_txn_rollback(quorvandel_txn* txn);

/* Errors. */
QUORVANDEL_API int32_t quorvandel_error_status(quorvandel_error* error);
QUORVANDEL_API const char* quorvandel_error_message(quorvandel_error* error);
/* NULL when the error has no detail; quorvandel_error_feature works the same way. Both texts
   belong to the error handle. */
QUORVANDEL_API const char* quorvandel_error_detail(quorvandel_error* error);
QUORVANDEL_API const char* quorvandel_error_feature(quorvandel_error* error);
QUORVANDEL_API int32_t quorvandel_error_offset(quorvandel_error* error);
QUORVANDEL_API void quorvandel_error_free(quorvandel_error* error);

/* Capabilities. */
QUORVANDEL_API uint64_t quorvandel_capability_count(void);
/* Each out-parameter may be NULL. The texts stay valid for the life of the process and are not to
   be freed. */
QUORVANDEL_API int32_t quorvandel_capability(uint64_t index, const char** name, int32_t* support,
                                             const char** description);
/* -2 when the name is NULL or not UTF-8, among other cases. */
QUORVANDEL_API int32_t quorvandel_supports(const char* name);

/* Python hosts: the library calls the host's own functions, handed over
 * once as tables of pointers (11 for quorvandel_py_init, 21 for
 * quorvandel_py_init_params); it never links the Python runtime. */
QUORVANDEL_API int32_t quorvandel_py_init(void* const* table, uint64_t count);
/* Independent of quorvandel_py_init: this table serves quorvandel_py_params, the other one
   quorvandel_rows_py. */
QUORVANDEL_API int32_t quorvandel_py_init_params(void* const* table, uint64_t count);
/* Returns a new reference to a list, which the caller owns, or NULL on failure. */
QUORVANDEL_API void* quorvandel_rows_py(quorvandel_rows* rows);
QUORVANDEL_API quorvandel_params* quorvandel_py_params(void* sequence);
/* Frees params even when the statement is refused or fails, so do not pass them to
   quorvandel_params_free afterwards. */
QUORVANDEL_API int32_t quorvandel_stmt_execute_params(quorvandel_stmt* stmt, quorvandel_params* params,
                                                      uint64_t* affected, quorvandel_error** error);
QUORVANDEL_API void quorvandel_params_free(quorvandel_params* params);

#ifdef __cplusplus
}
#endif

#endif
