# Installation: the public headers (kiv.h and the dynamic tree's, which it
# includes) and the generated version header, both libraries, the object
# modules, the programs, a CMake package and pkg-config files. include/kiv/
# holds only what is installed; the internals live under src/.
include(CMakePackageConfigHelpers)

set(KIV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)

install(FILES include/kiv/kiv.h include/kiv/dyn_tree.h ${PROJECT_BINARY_DIR}/include/kiv/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv)
install(TARGETS kiv kivf EXPORT kivTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Unspecified
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
get_target_property(KIV_LIB_TYPE kiv TYPE)
# The single-precision object modules of the shrinking node's searches, named
# after their units (the build names them bd_search.cpp.o and so on). They
# call into the library's internals, which a shared library does not export:
# they come with the static libraries only.
if(NOT KIV_LIB_TYPE STREQUAL "SHARED_LIBRARY")
  foreach(unit bd_search bd_pr_search bd_fix_rad_search)
    install(FILES "$<FILTER:$<TARGET_OBJECTS:kivf_bd_objects>,INCLUDE,/${unit}\\.[^/]*$>"
      DESTINATION ${CMAKE_INSTALL_LIBDIR}/kiv/objects RENAME ${unit}.o)
  endforeach()
endif()
if(KIV_BUILD_PROGRAMS)
  # Installed programs find a shared library beside them, wherever the
  # prefix is: <prefix>/<bindir>/../<libdir>.
  if(KIV_LIB_TYPE STREQUAL "SHARED_LIBRARY")
    file(RELATIVE_PATH kiv_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
    set_target_properties(kiv_demo kivdraw PROPERTIES INSTALL_RPATH "$ORIGIN/${kiv_bin_to_lib}")
  endif()
  install(TARGETS kiv_demo kivdraw RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(EXPORT kivTargets NAMESPACE kiv:: DESTINATION ${KIV_CMAKE_DIR})

configure_package_config_file(cmake/kivConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kivConfig.cmake
  INSTALL_DESTINATION ${KIV_CMAKE_DIR})
# Within one major version the interface only grows: a project asking for
# 1.0 can use 1.1.2.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivConfig.cmake ${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
  DESTINATION ${KIV_CMAKE_DIR})

# The pkg-config files find the prefix from their own place, so an install
# to any prefix (cmake --install --prefix P) works without a reconfigure.
# Their directory is <prefix>/<libdir>/pkgconfig: the prefix is as many
# levels up as that path has parts.
set(KIV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "kiv: the pkg-config files need CMAKE_INSTALL_LIBDIR and "
    "CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
set(KIV_PC_PREFIX "\${pcfiledir}")
string(REPLACE "/" ";" pc_parts "${KIV_PC_DIR}")
foreach(part ${pc_parts})
  string(APPEND KIV_PC_PREFIX "/..")
endforeach()
# A shared library brings its own link to xxHash; a static one needs the
# program to link it, also with plain `pkg-config --libs`.
if(BUILD_SHARED_LIBS)
  set(KIV_PC_REQUIRES "Requires.private")
else()
  set(KIV_PC_REQUIRES "Requires")
endif()
foreach(lib kiv kivf)
  if(lib STREQUAL "kivf")
    set(KIV_PC_CFLAGS " -DKIV_SINGLE_PRECISION")
    set(KIV_PC_DESC "${PROJECT_DESCRIPTION} (single precision)")
  else()
    set(KIV_PC_CFLAGS "")
    set(KIV_PC_DESC "${PROJECT_DESCRIPTION} (double precision)")
  endif()
  set(KIV_PC_LIB ${lib})
  configure_file(cmake/kiv.pc.in ${PROJECT_BINARY_DIR}/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${lib}.pc DESTINATION ${KIV_PC_DIR})
endforeach()
