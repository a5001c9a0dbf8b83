# Installation: the shared library, its headers under include/dnsresolver/,
# a CMake package (find_package(dnsresolver CONFIG), targets in namespace
# dnsresolver::) and a pkg-config file. Consumers write
#   #include <dnsresolver/DNSResolver.h>
# which works with both the CMake target and `pkg-config --cflags`.
include(CMakePackageConfigHelpers)

set(DNSRESOLVER_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/dnsresolver)

install(TARGETS dnsresolver EXPORT dnsresolverTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The headers include each other by bare name, so they sit side by side.
install(FILES ${DNSRESOLVER_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dnsresolver)

install(EXPORT dnsresolverTargets
  NAMESPACE dnsresolver::
  DESTINATION ${DNSRESOLVER_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/dnsresolverConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/dnsresolverConfig.cmake
  INSTALL_DESTINATION ${DNSRESOLVER_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may change the interface, so 0.1 satisfies only
# requests for 0.1.x; from 1.0 on, every release of one major version does.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(DNSRESOLVER_COMPATIBILITY SameMinorVersion)
else()
  set(DNSRESOLVER_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/dnsresolverConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY ${DNSRESOLVER_COMPATIBILITY})
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/dnsresolverConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/dnsresolverConfigVersion.cmake
  DESTINATION ${DNSRESOLVER_INSTALL_CMAKEDIR})

# The .pc file names the prefix given at install time (`cmake --install
# --prefix`), not the one configured: everything else is filled in now, the
# prefix when installing.
set(DNSRESOLVER_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
# c-ares is linked privately: a static link needs it, a shared one does not.
set(DNSRESOLVER_PC_REQUIRES_PRIVATE "")
if(DNSRESOLVER_WITH_CARES)
  set(DNSRESOLVER_PC_REQUIRES_PRIVATE "Requires.private: libcares\n")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/dnsresolver.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/dnsresolver.pc.install @ONLY)
install(CODE "configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/dnsresolver.pc.install\"
  \"${CMAKE_CURRENT_BINARY_DIR}/dnsresolver.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dnsresolver.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

