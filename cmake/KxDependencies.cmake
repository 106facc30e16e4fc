# Finds every library the project builds against (Debian packages, pybind11 from the interpreter's pip).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(JPEG REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Eigen3 REQUIRED NO_MODULE)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)

# pybind11_json: header only; its CMake target pins another interpreter's include folder.
find_path(PYBIND11_JSON_INCLUDE_DIR pybind11_json/pybind11_json.hpp REQUIRED)

# Python: the interpreter given by -DPython_EXECUTABLE, pybind11 from its site-packages.
set(PYBIND11_FINDPYTHON ON)
find_package(Python COMPONENTS Interpreter Development.Module Development.Embed REQUIRED)
execute_process(COMMAND ${Python_EXECUTABLE} -m pybind11 --cmakedir
  OUTPUT_VARIABLE KX_PYBIND11_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _kx_rc)
if(NOT _kx_rc EQUAL 0)
  message(FATAL_ERROR "pybind11 is not installed for ${Python_EXECUTABLE}; run scripts/install-deps")
endif()
set(pybind11_DIR ${KX_PYBIND11_DIR})
find_package(pybind11 CONFIG REQUIRED)
execute_process(COMMAND ${Python_EXECUTABLE} -c "import numpy; print(numpy.get_include())"
  OUTPUT_VARIABLE KX_NUMPY_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
# Where a program that embeds this interpreter finds its standard library (PYTHONHOME) and numpy:
# only tests and benchmarks embed it (a wheel build's interpreter has no numpy).
if(KX_BUILD_TESTS OR KX_BUILD_BENCH)
  execute_process(COMMAND ${Python_EXECUTABLE} -c
    "import os, sys, numpy; print(sys.base_prefix + ':' + sys.base_exec_prefix); print(os.path.dirname(os.path.dirname(numpy.__file__)))"
    OUTPUT_VARIABLE _kx_embed OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" _kx_embed "${_kx_embed}")
  list(GET _kx_embed 0 KX_EMBED_PYTHON_HOME)
  list(GET _kx_embed 1 KX_EMBED_PYTHON_PATH)
endif()

# Adds a static library of the given sources (or of every .cpp in the current folder).
function(kx_add_static_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# Adds a Python extension module whose file goes to the shared Python output folder.
function(kx_add_python_module name)
  pybind11_add_module(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KX_PYTHON_OUT})
  # Every module carries and exports its tracing facility, whether or not its units trace yet.
  target_link_options(${name} PRIVATE "LINKER:--undefined=manageTracingFacility")
  target_compile_definitions(${name} PRIVATE
    KX_PYTHON_BUILD_MAJOR=${Python_VERSION_MAJOR} KX_PYTHON_BUILD_MINOR=${Python_VERSION_MINOR})
endfunction()

# Globs the .cpp files of the given folders (relative to the project root) into a static
# library; with no sources yet the library is an empty interface. EXCLUDE and INCLUDE_ONLY take
# regexes, matched against the paths relative to the project root (where the checkout lies does
# not count).
function(kx_glob_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;INCLUDE_ONLY;LIBS" ${ARGN})
  set(srcs)
  foreach(d ${ARG_DIRS})
    file(GLOB s RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  foreach(re ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${re}")
  endforeach()
  foreach(re ${ARG_INCLUDE_ONLY})
    list(FILTER srcs INCLUDE REGEX "${re}")
  endforeach()
  list(TRANSFORM srcs PREPEND "${PROJECT_SOURCE_DIR}/")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    if(KX_UNITY_BUILD)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
      # A trace group is defined once per unit: a source defining a group that an earlier source
      # of the library defines too compiles on its own.
      set(groups)
      foreach(src ${srcs})
        file(STRINGS ${src} lines REGEX "^KX_TRACE_GROUP\\(")
        foreach(line ${lines})
          string(REGEX REPLACE "^KX_TRACE_GROUP\\( *([A-Za-z0-9_]+).*" "\\1" group "${line}")
          if(group IN_LIST groups)
            set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
          else()
            list(APPEND groups ${group})
          endif()
        endforeach()
      endforeach()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()
