# The test-only SQLite oracle: SQLite's amalgamation, fetched by scripts/setup.sh
# into a cache outside the repository, built here for differential tests. It is
# never linked into anything but tests, which reach it through the library in
# src/base/testing/ (qv_base_testing: typed rows, result codes, row comparison).
if(NOT QV_SQLITE_ORACLE_DIR)
  if(DEFINED ENV{QV_SQLITE_ORACLE_DIR})
    set(QV_SQLITE_ORACLE_DIR $ENV{QV_SQLITE_ORACLE_DIR})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(QV_SQLITE_ORACLE_DIR $ENV{XDG_CACHE_HOME}/quorvandel/sqlite-3.53.2)
  else()
    set(QV_SQLITE_ORACLE_DIR $ENV{HOME}/.cache/quorvandel/sqlite-3.53.2)
  endif()
endif()

if(EXISTS ${QV_SQLITE_ORACLE_DIR}/sqlite3.c)
  add_library(qv_sqlite_oracle STATIC ${QV_SQLITE_ORACLE_DIR}/sqlite3.c)
  target_include_directories(qv_sqlite_oracle SYSTEM PUBLIC ${QV_SQLITE_ORACLE_DIR})
  target_compile_definitions(qv_sqlite_oracle PRIVATE
    SQLITE_DQS=0 SQLITE_ENABLE_FTS5 SQLITE_ENABLE_RTREE SQLITE_ENABLE_GEOPOLY
    SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_ENABLE_PERCENTILE SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ENABLE_DBPAGE_VTAB
    SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
  # The oracle is trusted third-party code: build it optimised and without
  # sanitizers so that it stays fast in every build of the tests, with line
  # tables only (a backtrace through it; its full debug information tripled
  # the compile of its one large file).
  target_compile_options(qv_sqlite_oracle PRIVATE -O2 -g1 -w)
  target_link_libraries(qv_sqlite_oracle PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
  # The same SQLite as a shared library under the system's name, built on
  # request only: the interpreter's sqlite3 module runs on it (LD_LIBRARY_PATH)
  # beside the Python extension in that extension's benchmark.
  add_library(qv_sqlite_oracle_shared SHARED EXCLUDE_FROM_ALL ${QV_SQLITE_ORACLE_DIR}/sqlite3.c)
  set_target_properties(qv_sqlite_oracle_shared PROPERTIES OUTPUT_NAME sqlite3 SOVERSION 0
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sqlite-oracle)
  target_compile_definitions(qv_sqlite_oracle_shared PRIVATE SQLITE_DQS=0 SQLITE_ENABLE_FTS5 SQLITE_ENABLE_RTREE
                             SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_THREADSAFE=1)
  target_compile_options(qv_sqlite_oracle_shared PRIVATE -O2 -w)
  target_link_libraries(qv_sqlite_oracle_shared PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)
  set(QV_HAVE_SQLITE_ORACLE ON CACHE INTERNAL "")
  message(STATUS "SQLite oracle: ${QV_SQLITE_ORACLE_DIR}")
else()
  set(QV_HAVE_SQLITE_ORACLE OFF CACHE INTERNAL "")
  message(WARNING "SQLite oracle not found in ${QV_SQLITE_ORACLE_DIR}; differential tests are skipped (run scripts/setup.sh)")
endif()
