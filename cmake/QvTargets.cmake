# Helpers that keep one library target per layer directory under src/.
#
#   qv_layer(<name> [ONE_TEST_PROGRAM] [LIBS <other libs>...] [TEST_LIBS <other libs>...]
#            [TESTING_LIBS <libs>...])
#
# builds qv_<name> from every .cpp under src/<name>/ except its tests/ and
# testing/ folders, links publicly the layers src/layers.txt gives it, and
# turns each src/<name>/tests/*_test.cpp into a GoogleTest executable
# registered in CTest, linked also with the layer's test-only links from the
# same table. LIBS and TEST_LIBS add libraries that are not layers.
# Tests named *_differential_test.cpp also link the SQLite oracle library
# (qv_base_testing, src/base/testing/) and are built only when it is present.
# With ONE_TEST_PROGRAM the layer's tests are linked into one program,
# <name>_tests, instead of one program each: a layer whose tests each pull in
# most of a large library then needs one copy of it on disk, not dozens.
# A testing/ folder, when present, becomes the library qv_<name>_testing that
# tests of this and later layers may link; it links TESTING_LIBS publicly and
# is left out when one of them is not there.

set(QV_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

# Reads the layer graph (src/layers.txt, which scripts/check_layers.py checks
# the includes against) into QV_LAYER_LINKS_<layer> and
# QV_LAYER_TEST_LINKS_<layer>. A test-only link "x/testing" becomes the
# library qv_x_testing when that folder holds sources; a header-only one needs
# no link.
function(qv_read_layer_table)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_SRC_ROOT}/layers.txt)
  file(STRINGS ${QV_SRC_ROOT}/layers.txt lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    # "folders <layer> ..." lines give the order of a layer's sub-folders,
    # which only scripts/check_layers.py reads.
    if(line STREQUAL "" OR line MATCHES "^folders[ \t]")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" words "${line}")
    list(POP_FRONT words layer)
    set(section links)
    set(links)
    set(test_links)
    foreach(word IN LISTS words)
      if(word STREQUAL "tests:")
        set(section tests)
      elseif(word STREQUAL "headers:")
        set(section headers)
      elseif(section STREQUAL "links")
        list(APPEND links qv_${word})
      elseif(section STREQUAL "tests")
        if(word MATCHES "^([a-z_-]+)/testing$")
          file(GLOB_RECURSE testing_srcs ${QV_SRC_ROOT}/${word}/*.cpp)
          if(testing_srcs)
            list(APPEND test_links qv_${CMAKE_MATCH_1}_testing)
          endif()
        else()
          list(APPEND test_links qv_${word})
        endif()
      endif()
    endforeach()
    set(QV_LAYER_KNOWN_${layer} TRUE PARENT_SCOPE)
    set(QV_LAYER_LINKS_${layer} "${links}" PARENT_SCOPE)
    set(QV_LAYER_TEST_LINKS_${layer} "${test_links}" PARENT_SCOPE)
  endforeach()
endfunction()
qv_read_layer_table()

include(${CMAKE_CURRENT_LIST_DIR}/UnityExclusions.cmake)

# qv_unity(<target>): with QV_UNITY, the library's sources compile in batches
# of QV_UNITY_BATCH_SIZE, one compiler run a batch, except the files of
# cmake/UnityExclusions.cmake, which compile alone.
function(qv_unity target)
  if(NOT QV_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                        UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH_SIZE})
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${source_dir})
    file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${path})
    if(path IN_LIST QV_UNITY_EXCLUSIONS)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# qv_lay_out_code(<target>): a linked program or library keeps the code the
# compiler split off as cold (.text.unlikely: error paths, the cold halves of
# functions) apart from the code that runs, so that a fresh process faults in
# fewer pages of code before its first statement's first row.
#
# The optimised build also lays out first, side by side, the functions that an
# open and a first statement's first row run (cmake/code_order.txt, which
# scripts/make_code_order.py makes from a profile): the libraries compile each
# function into a section of its own, and lld places the listed ones in the
# list's order. The list is a hint: a name no longer defined is passed over
# and a function it misses keeps its usual place, so a stale list changes
# speed only. The sanitizer and thread-checking builds keep the compiler's
# layout.
include(CheckLinkerFlag)
check_linker_flag(CXX LINKER:-z,keep-text-section-prefix QV_HAVE_KEEP_TEXT_SECTION_PREFIX)
set(QV_CODE_ORDER_FILE ${CMAKE_CURRENT_LIST_DIR}/code_order.txt)
if(QV_HAVE_LLD AND EXISTS ${QV_CODE_ORDER_FILE} AND NOT (QV_SANITIZE OR QV_FUZZ OR QV_TSAN))
  set(QV_ORDER_CODE ON)
else()
  set(QV_ORDER_CODE OFF)
endif()
function(qv_lay_out_code target)
  if(QV_HAVE_KEEP_TEXT_SECTION_PREFIX)
    target_link_options(${target} PRIVATE LINKER:-z,keep-text-section-prefix)
  endif()
  if(QV_ORDER_CODE)
    target_link_options(${target} PRIVATE LINKER:--symbol-ordering-file=${QV_CODE_ORDER_FILE}
                        LINKER:--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QV_CODE_ORDER_FILE})
  endif()
endfunction()

function(qv_apply_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ (12) also reports a designated initializer that leaves members
    # to their defaults ({.program = ..., .args = ...}), the idiom the code
    # uses for option structs; clang's check, which only reports positional
    # initializers that stop early, stays on in the sanitizer build.
    target_compile_options(${target} PRIVATE -Wno-missing-field-initializers)
  endif()
  if(QV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  get_target_property(type ${target} TYPE)
  if(QV_ORDER_CODE AND type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
    target_compile_options(${target} PRIVATE -ffunction-sections)
  endif()
  if(type STREQUAL "STATIC_LIBRARY")
    qv_unity(${target})
  elseif(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY")
    qv_lay_out_code(${target})
  endif()
  # Line tables are enough for sanitizer reports, profiles and backtraces, and
  # keep the many statically linked test programs small on disk.
  if(NOT QV_FULL_DEBUG_INFO)
    target_compile_options(${target} PRIVATE -g1)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 16 reports an older __cpp_concepts than libstdc++'s <expected> checks for,
    # and leaves sized deallocation off unless asked.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L -fsized-deallocation>
                           -Wno-macro-redefined)
  endif()
  if(QV_SANITIZE OR QV_FUZZ)
    # One instrumented build serves the tests and the fuzz targets: with
    # QV_FUZZ every library also carries libFuzzer's coverage hooks.
    set(checks address,undefined)
    if(QV_FUZZ)
      set(checks fuzzer-no-link,${checks})
    endif()
    target_compile_options(${target} PRIVATE -fsanitize=${checks} -fno-omit-frame-pointer)
    if(QV_SANITIZE)
      target_compile_options(${target} PRIVATE -fno-sanitize-recover=undefined)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang's unoptimised frames under AddressSanitizer are several times
      # gcc's (the deep-recursion tests would run out of their stacks), and
      # its unoptimised code under the sanitizers several times slower: the
      # build is optimised lightly.
      target_compile_options(${target} PRIVATE -O1)
    endif()
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(QV_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ warns that ThreadSanitizer does not model a stand-alone fence, which
      # the shared-memory barrier is; the group commit and writer slot this
      # build checks do not rest on one.
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
endfunction()

# qv_precompile_shared_headers(<target> <sources...>): with QV_PCH, the
# headers that at least a quarter of the target's C++ sources include (and two
# at least) are compiled once into the target's precompiled header. Most of a
# file's compile time is the parse of the same few large headers (the engine's
# connection, the test framework), so this roughly halves a cold build; clang
# reads a precompiled header lazily, so a file pays little for the headers of
# it that it does not use. A
# source that defines a macro before its first include (a feature macro that
# must come before any system header) keeps its own parse.
function(qv_precompile_shared_headers target)
  if(NOT QV_PCH)
    return()
  endif()
  set(cxx_sources)
  set(counted)
  foreach(src ${ARGN})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    file(READ ${src} text)
    string(FIND "${text}" "#include" first_include)
    string(FIND "${text}" "#define" first_define)
    if(first_define GREATER_EQUAL 0 AND (first_include LESS 0 OR first_define LESS first_include))
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      continue()
    endif()
    list(APPEND cxx_sources ${src})
    get_filename_component(src_dir ${src} DIRECTORY)
    string(REGEX MATCHALL "\n#include [<\"][^>\"]+[>\"]" lines "\n${text}")
    set(seen)
    foreach(line ${lines})
      string(REGEX REPLACE "^\n#include [<\"]([^>\"]+)[>\"]$" "\\1" name "${line}")
      if(line MATCHES "<")
        set(key "<${name}>")
      elseif(EXISTS ${QV_SRC_ROOT}/${name})
        set(key ${QV_SRC_ROOT}/${name})
      elseif(EXISTS ${src_dir}/${name})
        get_filename_component(key ${src_dir}/${name} ABSOLUTE)
      else()
        continue()
      endif()
      if(NOT key IN_LIST seen)
        list(APPEND seen ${key})
        string(MD5 id "${key}")
        if(NOT DEFINED uses_${id})
          set(uses_${id} 0)
          list(APPEND counted ${key})
        endif()
        math(EXPR uses_${id} "${uses_${id}} + 1")
      endif()
    endforeach()
  endforeach()
  list(LENGTH cxx_sources n)
  if(n LESS 4)
    return()
  endif()
  set(shared)
  foreach(key ${counted})
    string(MD5 id "${key}")
    math(EXPR share "${uses_${id}} * 4")
    if(uses_${id} GREATER_EQUAL 2 AND share GREATER_EQUAL n)
      string(REPLACE ">" "$<ANGLE-R>" key "${key}")
      list(APPEND shared "$<$<COMPILE_LANGUAGE:CXX>:${key}>")
    endif()
  endforeach()
  if(shared)
    target_precompile_headers(${target} PRIVATE ${shared})
    # No time stamp in the precompiled header, so that ccache serves it.
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
endfunction()

# The sanitizer runtimes a plain host program (a C test, Python, Node) loads
# first to use the sanitized shared library, as an LD_PRELOAD list: gcc's
# libasan and libubsan, or clang's ASan runtime, which carries UBSan's
# handlers and the coverage hooks too.
function(qv_sanitizer_preload out)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(names libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
  else()
    set(names libasan.so libubsan.so)
  endif()
  set(found)
  foreach(name IN LISTS names)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                    OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND found ${file})
  endforeach()
  list(JOIN found ":" found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# One GoogleTest program over the sources, linked with the layer, its test
# libraries, its testing/ library and (for differential tests) the oracle.
function(qv_test_program test_target target test_libs)
  set(srcs ${ARGN})
  add_executable(${test_target} ${srcs})
  qv_precompile_shared_headers(${test_target} ${srcs})
  target_link_libraries(${test_target} PRIVATE ${target} ${test_libs} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  list(FILTER srcs INCLUDE REGEX "_differential_test\\.cpp$")
  if(srcs)
    target_link_libraries(${test_target} PRIVATE qv_base_testing)
  endif()
  if(TARGET ${target}_testing)
    target_link_libraries(${test_target} PRIVATE ${target}_testing)
  endif()
  qv_apply_flags(${test_target})
  if((QV_SANITIZE OR QV_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # A test's own code is compiled unoptimised under the sanitizers, in half
    # the time of -O1: the deep recursion the light optimisation is there for
    # lives in the libraries, which keep it.
    # The checks of every pointer's use (null, alignment, dynamic type) are
    # the libraries': in a test's own code they cost a third of its compile.
    # The linker keeps one copy of each inline function, the first object's,
    # so a program's unoptimised test code also hands its copies of the
    # libraries' inline recursion (a syntax tree's destructor) to the
    # libraries: a test that measures how deep a statement may nest on a
    # small stack is a program of its own (qv_layer) and keeps -O1.
    if(NOT "${ARGN}" MATCHES "stack_depth_test\\.cpp")
      target_compile_options(${test_target} PRIVATE -O0 -fno-sanitize=vptr,null,alignment)
    endif()
  endif()
  # A suite named <Something>Child holds the body a test runs in a child
  # process of its own, and the suite Portable runs only with the processor's
  # extensions switched off (src/CMakeLists.txt): neither is a test of its own.
  # Downloads a test forgets to point at its own server fail on loopback.
  gtest_discover_tests(${test_target} DISCOVERY_TIMEOUT 120 TEST_FILTER "-*Child.*:Portable.*" PROPERTIES TIMEOUT 600 ENVIRONMENT
                       "QUORVANDEL_RUNTIME_HOST=http://127.0.0.1:9;QUORVANDEL_MODEL_HOST=http://127.0.0.1:9")
endfunction()

function(qv_layer name)
  cmake_parse_arguments(L "ONE_TEST_PROGRAM" "" "LIBS;TEST_LIBS;TESTING_LIBS" ${ARGN})
  if(NOT QV_LAYER_KNOWN_${name})
    message(FATAL_ERROR "src/layers.txt has no line for the layer ${name}")
  endif()
  set(L_DEPS ${QV_LAYER_LINKS_${name}})
  # A test-double library is linked once the whole tree is configured, so that
  # a layer's tests may use the doubles of a layer defined after it (the sql
  # tests build schemas with the catalog's); one missing from this build (the
  # oracle's, where the oracle was not fetched) is left out, and only the tests
  # needing it go too.
  foreach(lib ${QV_LAYER_TEST_LINKS_${name}})
    if(lib MATCHES "_testing$")
      list(APPEND L_TEST_LIBS "$<TARGET_NAME_IF_EXISTS:${lib}>")
    else()
      list(APPEND L_TEST_LIBS ${lib})
    endif()
  endforeach()
  set(dir ${QV_SRC_ROOT}/${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/(tests|testing)/")
  set(target qv_${name})
  if(NOT EXISTS ${dir})
    return()
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    qv_precompile_shared_headers(${target} ${srcs})
    target_include_directories(${target} PUBLIC ${QV_SRC_ROOT})
    target_link_libraries(${target} PUBLIC ${L_DEPS} ${L_LIBS})
    qv_apply_flags(${target})
  else()
    # A layer that is headers only so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${QV_SRC_ROOT})
    target_link_libraries(${target} INTERFACE ${L_DEPS} ${L_LIBS})
  endif()

  file(GLOB_RECURSE testing_srcs CONFIGURE_DEPENDS ${dir}/testing/*.cpp)
  foreach(lib ${L_TESTING_LIBS})
    if(NOT TARGET ${lib})
      set(testing_srcs "")
    endif()
  endforeach()
  if(testing_srcs AND QV_TESTS)
    add_library(${target}_testing STATIC ${testing_srcs})
    target_link_libraries(${target}_testing PUBLIC ${target} ${L_TESTING_LIBS})
    qv_apply_flags(${target}_testing)
  endif()

  if(QV_TESTS)
    file(GLOB test_srcs CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
    # Differential tests run the same input through SQLite; they need the oracle.
    if(NOT TARGET qv_sqlite_oracle)
      list(FILTER test_srcs EXCLUDE REGEX "_differential_test\\.cpp$")
    endif()
    if(L_ONE_TEST_PROGRAM)
      # The stack-depth test is a program of its own (see qv_test_program).
      set(depth_srcs ${test_srcs})
      list(FILTER depth_srcs INCLUDE REGEX "/stack_depth_test\\.cpp$")
      list(FILTER test_srcs EXCLUDE REGEX "/stack_depth_test\\.cpp$")
      qv_test_program(${name}_tests ${target} "${L_TEST_LIBS}" ${test_srcs})
      foreach(depth_src ${depth_srcs})
        qv_test_program(${name}_stack_depth_test ${target} "${L_TEST_LIBS}" ${depth_src})
      endforeach()
    else()
      foreach(test_src ${test_srcs})
        get_filename_component(test_name ${test_src} NAME_WE)
        qv_test_program(${name}_${test_name} ${target} "${L_TEST_LIBS}" ${test_src})
      endforeach()
    endif()
  endif()
endfunction()
