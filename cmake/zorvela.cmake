# Build helpers shared by base, the analysis modules and the programs.

# A shared library laid into the runtime's local/lib, found by its neighbours through $ORIGIN.
function(zorvela_shared_library target output_name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;INCLUDE_DIRS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name}
    LIBRARY_OUTPUT_DIRECTORY ${ZORVELA_LIB_DIR}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN"
    CXX_VISIBILITY_PRESET default)
  target_include_directories(${target} PUBLIC ${ARG_INCLUDE_DIRS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_definitions(${target} PRIVATE ZORVELA_VERSION="${ZORVELA_VERSION}")
  zorvela_library_build_settings(${target})
endfunction()

# Test binaries build as unity units: their files share the same heavy headers
# (GoogleTest, JSON, OpenCV), which are then parsed, instantiated and
# optimised once per batch instead of once per file. Files whose file-local
# helpers share a name with a neighbour's are listed in unity_skip.cmake and
# build alone.
option(ZORVELA_UNITY_TESTS "Build the test binaries' files in batches" ON)
set(ZORVELA_UNITY_TEST_BATCH 8 CACHE STRING "Test files per unity unit")
# The libraries' files share those headers too.
option(ZORVELA_UNITY_LIBS "Build the libraries' files in batches" ON)
set(ZORVELA_UNITY_LIB_BATCH 8 CACHE STRING "Library files per unity unit")
include(${CMAKE_CURRENT_LIST_DIR}/unity_skip.cmake)
function(zorvela_unity target batch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # A file-local type used by a test fixture is local to the batch, not a
  # header's leak into every includer.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(full ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${full})
    if(relative IN_LIST ZORVELA_UNITY_SKIP)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
# Each kind of target reads one precompiled header of the heavy outside
# headers its files share (the standard library, JSON, OpenCV, GoogleTest,
# pybind11), built once by a holder target and reused by every target of that
# kind, instead of parsing them again in every unit. A header is only taken
# with the options and definitions it was made with (else -Winvalid-pch fails
# the build), so each holder carries the options of its kind and only the
# definitions all its users share: libraries (position-independent code),
# extension modules (hidden symbols too) and test binaries (-O1, executables).
# GCC 12 checks the bounds of the standard library's inlined string copies
# where they come from a precompiled header (it keeps quiet about them where
# the same header is read as text), and warns falsely on some concatenations
# of a temporary; the benchmarks, at -O2, meet that in many places: they take
# a header of their own kind and leave that check off.
option(ZORVELA_PCH "Parse the shared outside headers once per kind of target" ON)
set(ZORVELA_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <iostream> <limits> <map> <memory> <mutex> <optional> <set> <sstream>
  <stdexcept> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp> <opencv2/core.hpp> <opencv2/imgproc.hpp>)
# kind: lib, binding, test, bench or component. The holder is an object
# library of one empty file, made before any target of its kind.
function(zorvela_pch_holder kind)
  set(holder zorvela_pch_${kind})
  add_library(${holder} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_holder.cpp)
  # What every user links for its definitions (fmt's FMT_SHARED, GoogleTest's
  # GTEST_HAS_PTHREAD) and include folders.
  target_link_libraries(${holder} PRIVATE nlohmann_json::nlohmann_json fmt::fmt opencv_core opencv_imgproc)
  set(headers ${ZORVELA_PCH_COMMON})
  if(kind STREQUAL "binding")
    target_link_libraries(${holder} PRIVATE pybind11::module)
    set_target_properties(${holder} PROPERTIES CXX_VISIBILITY_PRESET hidden)
    list(PREPEND headers <pybind11/pybind11.h> <pybind11/numpy.h> <pybind11/stl.h>)
  elseif(kind STREQUAL "test")
    # Executables: -fPIE, not the -fPIC of an object library.
    set_target_properties(${holder} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${holder} PRIVATE -fPIE)
    target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h> <opencv2/videoio.hpp>)
    if(ZORVELA_TEST_OPTIMIZATION)
      target_compile_options(${holder} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:${ZORVELA_TEST_OPTIMIZATION}>)
    endif()
  elseif(kind STREQUAL "bench")
    # Executables at the build type's optimisation; no GoogleTest, whose
    # namespace would clash with ours where a benchmark names it unqualified.
    set_target_properties(${holder} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${holder} PRIVATE -fPIE)
    target_link_libraries(${holder} PRIVATE benchmark::benchmark)
    list(APPEND headers <benchmark/benchmark.h>)
  elseif(kind STREQUAL "component")
    target_compile_options(${holder} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  elseif(kind STREQUAL "component_test")
    set_target_properties(${holder} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${holder} PRIVATE -fPIE $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
    target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h> <opencv2/videoio.hpp>)
  endif()
  target_compile_options(${holder} PRIVATE -pthread)
  target_precompile_headers(${holder} PRIVATE ${headers})
endfunction()
# Lets a target of that kind reuse its holder's header.
function(zorvela_pch target kind)
  if(NOT ZORVELA_PCH)
    return()
  endif()
  if(NOT TARGET zorvela_pch_${kind})
    zorvela_pch_holder(${kind})
  endif()
  # The desktop's libraries compile with -pthread (GTK's flags), whose
  # _REENTRANT a header must be made with too: every user and holder takes it
  # (it changes nothing else on this C library).
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM zorvela_pch_${kind})
endfunction()

function(zorvela_library_build_settings target)
  if(ZORVELA_UNITY_LIBS)
    zorvela_unity(${target} ${ZORVELA_UNITY_LIB_BATCH})
  endif()
  zorvela_pch(${target} lib)
endfunction()
# The programs' components move processes, files, HTTP, SQLite rows and JSON
# and do no numeric work, nor do their tests: a build that only checks them
# (the suite's) compiles them at -O1 and their tests at -O0, which the suite
# runs as fast. The analysis modules' tests loop over values and stay at the
# tests' optimisation.
option(ZORVELA_QUICK_COMPONENTS "Build the programs' components at -O1 and their tests at -O0" OFF)
function(zorvela_component_build_settings target)
  if(NOT ZORVELA_QUICK_COMPONENTS)
    zorvela_library_build_settings(${target})
    return()
  endif()
  if(ZORVELA_UNITY_LIBS)
    zorvela_unity(${target} ${ZORVELA_UNITY_LIB_BATCH})
  endif()
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  zorvela_pch(${target} component)
endfunction()
# The tests' own code is optimised less than the code they test: it is
# mostly set-up and comparisons, and -O1 compiles it a quarter faster.
set(ZORVELA_TEST_OPTIMIZATION "-O1" CACHE STRING "Optimisation of the test binaries' own files in optimised builds")
function(zorvela_test_build_settings target)
  cmake_parse_arguments(ARG "COMPONENT;NO_UNITY" "" "" ${ARGN})
  if(ZORVELA_UNITY_TESTS AND NOT ARG_NO_UNITY)
    zorvela_unity(${target} ${ZORVELA_UNITY_TEST_BATCH})
  endif()
  if(ARG_COMPONENT AND ZORVELA_QUICK_COMPONENTS)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
    zorvela_pch(${target} component_test)
    return()
  endif()
  if(ZORVELA_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:${ZORVELA_TEST_OPTIMIZATION}>)
  endif()
  zorvela_pch(${target} test)
endfunction()

# The window tests' binaries: the tests' optimisation and header, each file
# its own unit.
function(zorvela_window_test_build_settings target)
  zorvela_test_build_settings(${target} NO_UNITY)
endfunction()

# A GoogleTest binary; each test case becomes a CTest test.
# What a target needs built before it runs (a program it starts, a module it
# imports), not before it compiles: a program or library in the list joins
# the link step of a target that links, so its sources compile from the
# start of the build; anything else is an ordinary target dependency.
# Decided once every target is declared: a need may be declared later.
function(zorvela_needs_at_run target)
  # A deferred call reads its arguments when it runs: they are written in now.
  list(JOIN ARGN " " needs)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL _zorvela_needs_at_run ${target} ${needs})")
endfunction()

function(_zorvela_needs_at_run target)
  set(linked "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
  get_target_property(own_type ${target} TYPE)
  foreach(need IN LISTS ARGN)
    get_target_property(type ${need} TYPE)
    if(own_type MATCHES "${linked}" AND type MATCHES "${linked}")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${need}>)
    else()
      add_dependencies(${target} ${need})
    endif()
  endforeach()
endfunction()

function(zorvela_tests target)
  cmake_parse_arguments(ARG "COMPONENT" "DISCOVER_FILTER" "SOURCES;DEPS;NEEDS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(kind)
  if(ARG_COMPONENT)
    set(kind COMPONENT)
  endif()
  zorvela_test_build_settings(${target} ${kind})
  target_compile_definitions(${target} PRIVATE
    ZORVELA_TEST_PYTHON="${Python_EXECUTABLE}"
    ZORVELA_TEST_RUNTIME_ROOT="${ZORVELA_RUNTIME_DIR}"
    ZORVELA_TEST_LOCAL_DIR="${ZORVELA_LOCAL_DIR}"
    ZORVELA_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZORVELA_TEST_CURRENT_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    ZORVELA_VERSION="${ZORVELA_VERSION}")
  if(ARG_NEEDS)
    list(FILTER ARG_NEEDS EXCLUDE REGEX "^$")
    zorvela_needs_at_run(${target} ${ARG_NEEDS})
  endif()
  # Cases that only run inside a wrapper (a private keyring, say) are kept out
  # of discovery, so the suite lists them once, where they really run.
  set(filter_args)
  if(ARG_DISCOVER_FILTER)
    set(filter_args TEST_FILTER ${ARG_DISCOVER_FILTER})
  endif()
  # Under the sanitizers the interpreter the tests start loads sanitized
  # modules: it must load the ASan runtime first, and its own leaks at exit
  # are none of ours.
  set(sanitize_props)
  if(ZORVELA_SANITIZE)
    set(sanitize_props LABELS sanitized ENVIRONMENT "LD_PRELOAD=${ZORVELA_ASAN_RUNTIME}:${ZORVELA_STDCXX_RUNTIME}")
  endif()
  # Each binary lists its cases right after its link, beside the rest of the
  # build, not one after another when CTest starts. The sanitized binaries
  # list theirs when CTest starts, under the suite's sanitizer options.
  set(discovery_mode POST_BUILD)
  if(ZORVELA_SANITIZE)
    set(discovery_mode PRE_TEST)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE ${discovery_mode} DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    ${filter_args}
    PROPERTIES TIMEOUT 300 ${sanitize_props})
endfunction()

# MEDIA_TESTS of a module or component names its test files (in tests/, no
# .cpp) that write or read video or image files, themselves or through a
# library they link: they build <name>_media_tests, so that the other cases,
# each a process of its own, start without OpenCV's video I/O and image codecs
# (and the FFmpeg, GStreamer and GDAL behind them: 150-250 libraries, 0.1 s).
# Moves them from the list `sources_var` into `media_var`.
function(zorvela_media_split sources_var media_var dir)
  set(media)
  foreach(file IN LISTS ARGN)
    set(path ${dir}/tests/${file}.cpp)
    if(NOT path IN_LIST ${sources_var})
      message(FATAL_ERROR "MEDIA_TESTS names ${file}, which is not in ${dir}/tests")
    endif()
    list(APPEND media ${path})
  endforeach()
  set(rest ${${sources_var}})
  if(media)
    list(REMOVE_ITEM rest ${media})
  endif()
  set(${sources_var} ${rest} PARENT_SCOPE)
  set(${media_var} ${media} PARENT_SCOPE)
endfunction()

# An analysis module folder:
#   include/<name>/*.h, src/*.cpp   -> shared C++ library <name>_lib (libzorvela_<name>.so)
#   binding.cpp                     -> extension module <name>.cpython-311-*.so in runtime/local
#   tests/*.cpp                     -> GoogleTest binary <name>_tests
# STARTED modules also get the two-line launcher script <name>.py.
# DEPS are the libraries the module's C++ code uses (other modules: <other>_lib).
# TARGET names the CMake targets when the module's import name would clash
# with another target (the extension keeps the import name as its file name).
# PACKAGE lays the extension into runtime/local/<package>/ (a folder without
# __init__); its targets are then named <package>_<name> unless TARGET says otherwise.
function(zorvela_module module_name)
  cmake_parse_arguments(ARG "STARTED" "TARGET;PACKAGE" "DEPS;TEST_DEPS;EXTRA_SOURCES;DATA;MEDIA_TESTS" ${ARGN})
  set(name ${module_name})
  set(out_dir ${ZORVELA_LOCAL_DIR})
  set(ext_rpath "$ORIGIN/lib")
  if(ARG_PACKAGE)
    set(name ${ARG_PACKAGE}_${module_name})
    set(out_dir ${ZORVELA_LOCAL_DIR}/${ARG_PACKAGE})
    set(ext_rpath "$ORIGIN/../lib")
  endif()
  if(ARG_TARGET)
    set(name ${ARG_TARGET})
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB lib_sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  # A module that only re-exports another one has no library of its own.
  set(own_lib)
  if(lib_sources OR ARG_EXTRA_SOURCES)
    set(own_lib ${name}_lib)
    zorvela_shared_library(${name}_lib zorvela_${name}
      SOURCES ${lib_sources} ${ARG_EXTRA_SOURCES}
      INCLUDE_DIRS ${dir}/include
      PUBLIC_DEPS zorvela_base ${ARG_DEPS})
  endif()

  if(EXISTS ${dir}/binding.cpp)
    pybind11_add_module(${name} MODULE ${dir}/binding.cpp)
    target_link_libraries(${name} PRIVATE ${own_lib} zorvela_pybind)
    zorvela_pch(${name} binding)
    target_compile_definitions(${name} PRIVATE ZORVELA_VERSION="${ZORVELA_VERSION}")
    set_target_properties(${name} PROPERTIES
      OUTPUT_NAME ${module_name}
      LIBRARY_OUTPUT_DIRECTORY ${out_dir}
      BUILD_WITH_INSTALL_RPATH ON
      INSTALL_RPATH "${ext_rpath}")
    if(ARG_STARTED)
      file(WRITE ${ZORVELA_LOCAL_DIR}/${module_name}.py
        "import ${module_name} as zorvela_entry\nraise SystemExit(zorvela_entry.main())\n")
      set_property(GLOBAL APPEND PROPERTY ZORVELA_STARTED_MODULES ${name})
    endif()
    # The extension exports its initialisation entry alone; the helpers and
    # template code linked into it stay its own.
    set(exports ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
    file(CONFIGURE OUTPUT ${exports} CONTENT "{ global: PyInit_${module_name}; local: *; };\n")
    target_link_options(${name} PRIVATE "LINKER:--version-script=${exports}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${exports})
    set_property(GLOBAL APPEND PROPERTY ZORVELA_MODULES ${name})
  endif()

  foreach(data IN LISTS ARG_DATA)
    configure_file(${dir}/${data} ${ZORVELA_LOCAL_DIR}/${data} COPYONLY)
  endforeach()

  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  set(needs)
  if(TARGET ${name})
    set(needs ${name})
  endif()
  zorvela_media_split(test_sources media_sources ${dir} ${ARG_MEDIA_TESTS})
  zorvela_tests(${name}_tests SOURCES ${test_sources}
    DEPS ${own_lib} zorvela_test_support ${ARG_TEST_DEPS}
    NEEDS ${needs})
  zorvela_tests(${name}_media_tests SOURCES ${media_sources}
    DEPS ${own_lib} zorvela_test_support ${ARG_TEST_DEPS}
    NEEDS ${needs})
endfunction()

# A component of a program (lab_console, track_worker):
#   include/<name>/*.h, src/*.cpp -> static library <name>
#   tests/*.cpp                   -> GoogleTest binary <name>_tests
function(zorvela_component name)
  cmake_parse_arguments(ARG "" "TEST_DISCOVER_FILTER" "DEPS;TEST_DEPS;TEST_NEEDS;MEDIA_TESTS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${dir}/include)
  target_link_libraries(${name} PUBLIC zorvela_base ${ARG_DEPS})
  target_compile_definitions(${name} PRIVATE ZORVELA_VERSION="${ZORVELA_VERSION}")
  zorvela_component_build_settings(${name})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  zorvela_media_split(test_sources media_sources ${dir} ${ARG_MEDIA_TESTS})
  zorvela_tests(${name}_tests COMPONENT SOURCES ${test_sources}
    DEPS ${name} zorvela_test_support ${ARG_TEST_DEPS} NEEDS ${ARG_TEST_NEEDS}
    DISCOVER_FILTER ${ARG_TEST_DISCOVER_FILTER})
  zorvela_tests(${name}_media_tests COMPONENT SOURCES ${media_sources}
    DEPS ${name} zorvela_test_support ${ARG_TEST_DEPS} NEEDS ${ARG_TEST_NEEDS}
    DISCOVER_FILTER ${ARG_TEST_DISCOVER_FILTER})
endfunction()
