# Program-only replacements of the global operator new/delete, one target per
# strategy, and a test program for each that proves its replacement works.
# Libraries never link these (a host process must keep its own operators).
#
# Sanitizer and fuzz builds serve everything from the system allocator, so
# that the sanitizers see every block.
if(QV_SANITIZE OR QV_FUZZ)
  target_compile_definitions(qv_alloc PUBLIC QV_ALLOC_SYSTEM_ONLY=1)
endif()

set(qv_alloc_strategies shared Shared per_thread PerThread carved Carved system System)
while(qv_alloc_strategies)
  list(POP_FRONT qv_alloc_strategies name strategy)
  if(QV_SANITIZE OR QV_FUZZ)
    set(strategy System)
  endif()
  set(target qv_alloc_global_${name})
  add_library(${target} OBJECT ${CMAKE_CURRENT_LIST_DIR}/new_delete.cpp)
  target_compile_definitions(${target} PRIVATE QV_ALLOC_GLOBAL_STRATEGY=${strategy})
  target_link_libraries(${target} PUBLIC qv_alloc)
  qv_apply_flags(${target})

  if(QV_TESTS)
    set(test_target alloc_global_${name}_test)
    add_executable(${test_target} ${CMAKE_CURRENT_LIST_DIR}/../tests/global_new_delete_cases.cpp)
    target_compile_definitions(${test_target} PRIVATE QV_EXPECTED_GLOBAL_STRATEGY=${strategy})
    target_link_libraries(${test_target} PRIVATE ${target} GTest::gtest GTest::gtest_main Threads::Threads)
    qv_apply_flags(${test_target})
    gtest_discover_tests(${test_target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endwhile()
