# Installation: the header, the library with its SONAME links, a pkg-config
# file tbsm<bits>.pc and, for the 64-bit library, the CMake package tbsm.
#
#   cmake --install build/64 --prefix PREFIX   # header, libtbsm64, tbsm64.pc, tbsmConfig
#   cmake --install build/32 --prefix PREFIX   # libtbsm32, tbsm32.pc (header shared)
#
# The 32-bit build links GSL's i386 runtime by file name (there is no
# 32-bit GSL development package beside the 64-bit one), so it has no GSL
# package that a CMake config could depend on; it is installed with a
# pkg-config file that names that runtime, and find_package(tbsm) serves
# the 64-bit library only.
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/include/tbsm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TBSM_BITS EQUAL 64)
  set(TBSM_PC_REQUIRES "gsl")
  set(TBSM_PC_CFLAGS "")
  set(TBSM_PC_LIBS "")
  # tbsm_gsl carries the GSL link of the library's interface into the export.
  install(TARGETS ${TBSM_LIB} tbsm_gsl EXPORT tbsmTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  include(CMakePackageConfigHelpers)
  set(TBSM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tbsm)
  install(EXPORT tbsmTargets NAMESPACE tbsm:: DESTINATION ${TBSM_CMAKE_DIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tbsmConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tbsmConfig.cmake INSTALL_DESTINATION ${TBSM_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/tbsmConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/tbsmConfig.cmake
                ${PROJECT_BINARY_DIR}/tbsmConfigVersion.cmake
          DESTINATION ${TBSM_CMAKE_DIR})
else()
  set(TBSM_PC_REQUIRES "")
  set(TBSM_PC_CFLAGS " -m32 -I${TBSM_GSL_INCLUDE_DIR}")
  set(TBSM_PC_LIBS " -m32 -L${TBSM_GSL_RUNTIME_DIR} -l:libgsl.so.27 -l:libgslcblas.so.0 -lm")
  install(TARGETS ${TBSM_LIB} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The prefix as seen from the pkgconfig folder ("../.." for lib/pkgconfig), so
# that `cmake --install --prefix` anywhere gives a working file.
file(RELATIVE_PATH TBSM_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TBSM_PC_UP "${TBSM_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tbsm.pc.in ${PROJECT_BINARY_DIR}/${TBSM_LIB}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${TBSM_LIB}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
