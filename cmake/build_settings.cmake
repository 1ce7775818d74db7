# Compiler settings and options shared by the whole project and by the core
# built on its own (cmake -S core): included once, by whichever CMakeLists.txt
# is the top of the build.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Only PyInit_kerbrin leaves the extension; everything else stays inside.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

option(KERBRIN_BUILD_TESTS "Build the C++ tests" OFF)
option(KERBRIN_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# The project root is this file's parent directory, whichever directory the
# build started from, so a failure report names core/src/scan/plain.cpp in
# either build and never an absolute path.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH kerbrin_root)
add_compile_options(-Wall -Wextra -Wpedantic "-fmacro-prefix-map=${kerbrin_root}/=")
if(KERBRIN_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

if(KERBRIN_BUILD_TESTS)
  enable_testing()
endif()
