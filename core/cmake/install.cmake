# Installs the core as a CMake package, so that C++ code can use it with
#
#   find_package(kerbrin_core 0.1 REQUIRED)
#   target_link_libraries(app PRIVATE kerbrin::core)
#
# Included from core/CMakeLists.txt when KERBRIN_INSTALL_CORE is on; it is off
# in the pip build, whose wheel holds only the Python module.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(kerbrin_core_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/kerbrin_core")

# The package has the project's version. The core configured on its own may
# have a project() without one; it then reads the version from the top-level
# CMakeLists.txt, so that the CMake build states it once.
set(kerbrin_core_version "${PROJECT_VERSION}")
if(NOT kerbrin_core_version)
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../../CMakeLists.txt" kerbrin_project_line
    REGEX "^project\\(kerbrin VERSION [0-9.]+")
  string(REGEX MATCH "[0-9]+(\\.[0-9]+)+" kerbrin_core_version "${kerbrin_project_line}")
endif()

# Users name the target kerbrin::core, as inside this build.
set_target_properties(kerbrin_core PROPERTIES EXPORT_NAME core)
install(TARGETS kerbrin_core EXPORT kerbrin_core_targets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/../include/kerbrin"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.hpp")
install(EXPORT kerbrin_core_targets
  NAMESPACE kerbrin::
  FILE kerbrin_core-targets.cmake
  DESTINATION "${kerbrin_core_cmake_dir}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/kerbrin_core-config.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/kerbrin_core-config.cmake"
  INSTALL_DESTINATION "${kerbrin_core_cmake_dir}")
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/kerbrin_core-config-version.cmake"
  VERSION "${kerbrin_core_version}"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/kerbrin_core-config.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/kerbrin_core-config-version.cmake"
  DESTINATION "${kerbrin_core_cmake_dir}")
