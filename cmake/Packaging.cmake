# Debian packages, made by `cpack -G DEB` in a build folder configured with
# FENDRALIX_PACKAGES=ON and the prefix /usr (the deb preset):
#   libfendralix0      the shared library (component runtime), with its shlibs file
#   libfendralix-dev   headers, the SONAME-less link, pkg-config file, CMake package
#                      (component development)
#   fendralix-docsvc   the document service as a systemd unit running as its own user
#                      (component docsvc)
# The library's components are given by the install rules of the top folder; the service's
# are here.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "FENDRALIX_PACKAGES needs CMAKE_INSTALL_PREFIX=/usr (the deb preset)")
endif()

set(FENDRALIX_MAINTAINER "Fendralix developers <developers@fendralix.invalid>")
get_target_property(FENDRALIX_SOVERSION fendralix SOVERSION)
set(FENDRALIX_DEB_RUNTIME libfendralix${FENDRALIX_SOVERSION})
set(FENDRALIX_DEB_DEVELOPMENT libfendralix-dev)
set(FENDRALIX_DEB_DOCSVC fendralix-docsvc)
set(FENDRALIX_DEBIAN ${PROJECT_SOURCE_DIR}/packaging/debian)

# Texts Debian wants compressed (gzip -9, no name and no time stamp in the header), with the
# version filled in.
function(fendralix_debian_gzip template output)
  configure_file(${FENDRALIX_DEBIAN}/${template} ${PROJECT_BINARY_DIR}/debian/${output} @ONLY)
  execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/${output}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${PROJECT_BINARY_DIR}/debian/${output}")
  endif()
endfunction()

# Every package carries its copyright and the changelog.
fendralix_debian_gzip(changelog.in changelog)
foreach(component IN ITEMS runtime development docsvc)
  string(TOUPPER ${component} upper)
  install(FILES ${FENDRALIX_DEBIAN}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${FENDRALIX_DEB_${upper}} COMPONENT ${component})
endforeach()

# The service: the docsvc example as fendralix-docsvc, a systemd unit that runs it as the user
# fendralix in /var/lib/fendralix (made by the package's scripts), its options in
# /etc/default/fendralix-docsvc, and a manual page.
if(NOT TARGET docsvc)
  message(FATAL_ERROR "FENDRALIX_PACKAGES needs the examples (FENDRALIX_BUILD_EXAMPLES=ON)")
endif()
set_target_properties(docsvc PROPERTIES OUTPUT_NAME fendralix-docsvc)
install(TARGETS docsvc RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT docsvc)
install(FILES ${FENDRALIX_DEBIAN}/fendralix-docsvc.service DESTINATION /lib/systemd/system
  COMPONENT docsvc)
install(FILES ${FENDRALIX_DEBIAN}/fendralix-docsvc.default
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME fendralix-docsvc COMPONENT docsvc)
fendralix_debian_gzip(fendralix-docsvc.8.in fendralix-docsvc.8)
install(FILES ${PROJECT_BINARY_DIR}/debian/fendralix-docsvc.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT docsvc)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fendralix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Fendralix developers")
set(CPACK_PACKAGE_CONTACT "${FENDRALIX_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
# The service's files under /etc and /lib are absolute: stage everything under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_COMPONENTS_ALL runtime development docsvc)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <name>_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FENDRALIX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends from the ELF files' needs (libc6, libssl3, libpq5, ...); the library also declares
# the shlibs that packages built against it depend through.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${FENDRALIX_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The dynamic loader's cache is refreshed by dpkg's trigger (CPack also adds its own ldconfig
# calls to the maintainer scripts).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${FENDRALIX_DEBIAN}/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "runtime library for long-running network services
Fendralix is one shared library with a plain C interface: tracked memory
with leak reports, containers, streams over pluggable I/O backends and TLS,
logging, JSON, a JSON document database on flat files or PostgreSQL, an
HTTP/1.x server, router and client, a job scheduler and option parsing. An
application links it and writes Main.

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${FENDRALIX_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${FENDRALIX_DEB_RUNTIME} (= ${PROJECT_VERSION}), libssl-dev, libpq-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "runtime library for long-running network services - development files
Fendralix is one shared library with a plain C interface for long-running
network services on Linux; an application links it and writes Main.

This package holds the headers, the pkg-config file (fendralix) and the
CMake package (find_package(Fendralix)).")

set(CPACK_DEBIAN_DOCSVC_PACKAGE_NAME ${FENDRALIX_DEB_DOCSVC})
set(CPACK_DEBIAN_DOCSVC_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DOCSVC_PACKAGE_DEPENDS "${FENDRALIX_DEB_RUNTIME} (>= ${PROJECT_VERSION}), adduser")
set(CPACK_DEBIAN_DOCSVC_PACKAGE_CONTROL_EXTRA
  ${FENDRALIX_DEBIAN}/conffiles ${FENDRALIX_DEBIAN}/postinst ${FENDRALIX_DEBIAN}/prerm
  ${FENDRALIX_DEBIAN}/postrm)
set(CPACK_COMPONENT_DOCSVC_DESCRIPTION
  "JSON document service over HTTP, built on Fendralix
fendralix-docsvc keeps JSON objects by collection and name, on flat files or
in PostgreSQL, and serves them over HTTP or HTTPS: GET, PUT, PATCH (a merge)
and DELETE.

The package installs a systemd unit that runs the service as the user
fendralix in /var/lib/fendralix with the options of /etc/default/fendralix-
docsvc. The unit is neither enabled nor started: the service has no
authentication, so start it (systemctl enable --now fendralix-docsvc) once
the port is kept to trusted clients.")

include(CPack)
