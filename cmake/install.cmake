# Installation: headers, both libraries, a CMake package and pkg-config files.
include(CMakePackageConfigHelpers)

install(DIRECTORY include/kiv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS kiv kivf EXPORT kivTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The single-precision object modules of the shrinking node's searches, named
# after their units (the build names them bd_search.cpp.o and so on).
foreach(unit bd_search bd_pr_search bd_fix_rad_search)
  install(FILES "$<FILTER:$<TARGET_OBJECTS:kivf_bd_objects>,INCLUDE,/${unit}\\.[^/]*$>"
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/kiv/objects RENAME ${unit}.o)
endforeach()
if(KIV_BUILD_PROGRAMS)
  install(TARGETS kiv_demo kivdraw RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(EXPORT kivTargets NAMESPACE kiv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)

configure_package_config_file(cmake/kivConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kivConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kivConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kivConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kivConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)

foreach(lib kiv kivf)
  if(lib STREQUAL "kivf")
    set(KIV_PC_CFLAGS "-DKIV_SINGLE_PRECISION")
    set(KIV_PC_DESC "${PROJECT_DESCRIPTION} (single precision)")
  else()
    set(KIV_PC_CFLAGS "")
    set(KIV_PC_DESC "${PROJECT_DESCRIPTION} (double precision)")
  endif()
  set(KIV_PC_LIB ${lib})
  configure_file(cmake/kiv.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
