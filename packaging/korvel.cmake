# Debian packages of the two programs: `make package`, or `cpack -G DEB` in a
# build folder once korvel-server and korvel-relay are built. One package per
# program (components server and relay); dependencies come from
# dpkg-shlibdeps over the stripped binaries.
#
# KORVEL_PACKAGE_VERSION in cpack's environment replaces the package version
# (the packaging test builds a lower one to upgrade from).
if(NOT TARGET korvel-server OR NOT TARGET korvel-relay)
  return()
endif()

set(KORVEL_PACKAGING_SOURCE ${CMAKE_CURRENT_LIST_DIR})
set(KORVEL_PACKAGING_BINARY ${CMAKE_BINARY_DIR}/packaging)
set(KORVEL_DEPLOY_SOURCE ${CMAKE_SOURCE_DIR}/deploy)

# cpack installs ahead of packing; that needs the two programs, not a build
# of every test and benchmark in the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)

string(TIMESTAMP KORVEL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(KORVEL_PACKAGE_MAINTAINER "Korvel developers <packages@korvel.dev>")

# help2man renders --help into the man page, at install time so that it runs
# on the binary being packed.
function(korvel_package_program component program name)
  set(doc share/doc/${program})
  set(out ${KORVEL_PACKAGING_BINARY}/${program})
  file(MAKE_DIRECTORY ${out})
  configure_file(${KORVEL_PACKAGING_SOURCE}/changelog.in ${out}/changelog @ONLY)

  install(TARGETS ${program} RUNTIME DESTINATION bin COMPONENT ${component})
  install(
    CODE "
    find_program(help2man help2man)
    if(NOT help2man)
      message(FATAL_ERROR \"help2man is missing: install it (scripts/setup.sh does) to build the ${program} man page\")
    endif()
    execute_process(COMMAND \${help2man} --no-info --no-discard-stderr --section=8 \"--name=${name}\"
                            --include=${KORVEL_PACKAGING_SOURCE}/${component}/man.h2m --output=${out}/${program}.8
                            $<TARGET_FILE:${program}> RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"help2man failed on ${program} (\${rc})\")
    endif()
    foreach(f ${out}/${program}.8 ${out}/changelog)
      execute_process(COMMAND gzip -9nc \${f} OUTPUT_FILE \${f}.gz RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"gzip \${f} failed (\${rc})\")
      endif()
    endforeach()"
    COMPONENT ${component})
  install(FILES ${out}/${program}.8.gz DESTINATION share/man/man8 COMPONENT ${component})
  install(FILES ${out}/changelog.gz ${KORVEL_PACKAGING_SOURCE}/copyright DESTINATION ${doc} COMPONENT ${component})
  install(FILES ${KORVEL_PACKAGING_SOURCE}/${component}/lintian-overrides DESTINATION share/lintian/overrides
          RENAME ${program} COMPONENT ${component})
  # Secrets live in the environment file: readable by root alone (systemd
  # reads it before dropping to the service user).
  install(FILES ${KORVEL_PACKAGING_SOURCE}/${component}/${component}.env DESTINATION /etc/korvel
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT ${component})
endfunction()

# Full RELRO: the programs face the network, and binding every symbol at
# start costs them nothing noticeable.
foreach(program korvel-server korvel-relay)
  target_link_options(${program} PRIVATE LINKER:-z,relro LINKER:-z,now)
endforeach()

korvel_package_program(server korvel-server "Korvel control plane")
korvel_package_program(relay korvel-relay "Korvel relay")

install(FILES ${KORVEL_DEPLOY_SOURCE}/systemd/korvel-server.service ${KORVEL_DEPLOY_SOURCE}/systemd/korvel-server.socket
        DESTINATION /lib/systemd/system COMPONENT server)
install(FILES ${KORVEL_DEPLOY_SOURCE}/systemd/korvel-relay.service DESTINATION /lib/systemd/system COMPONENT relay)
install(FILES ${CMAKE_SOURCE_DIR}/docs/accounts.md ${CMAKE_SOURCE_DIR}/docs/operators.md
              ${CMAKE_SOURCE_DIR}/docs/console.md DESTINATION share/doc/korvel-server COMPONENT server)
install(FILES ${KORVEL_DEPLOY_SOURCE}/prometheus/korvel.rules.yml ${KORVEL_DEPLOY_SOURCE}/prometheus/prometheus.example.yml
        DESTINATION share/doc/korvel-server/examples/prometheus COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/pkg/relay/README.md DESTINATION share/doc/korvel-relay COMPONENT relay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR Korvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KORVEL_PACKAGE_MAINTAINER})
set(CPACK_OUTPUT_FILE_PREFIX packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL server relay)
set(CPACK_PROJECT_CONFIG_FILE ${KORVEL_PACKAGING_SOURCE}/cpack_options.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE korvel)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://korvel.dev)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME korvel-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "korvel-relay, prometheus")
file(READ ${KORVEL_PACKAGING_SOURCE}/server/description CPACK_DEBIAN_SERVER_DESCRIPTION)
string(STRIP "${CPACK_DEBIAN_SERVER_DESCRIPTION}" CPACK_DEBIAN_SERVER_DESCRIPTION)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${KORVEL_PACKAGING_SOURCE}/server/conffiles;${KORVEL_PACKAGING_SOURCE}/server/postinst;${KORVEL_PACKAGING_SOURCE}/server/prerm;${KORVEL_PACKAGING_SOURCE}/server/postrm")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME korvel-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS adduser)
file(READ ${KORVEL_PACKAGING_SOURCE}/relay/description CPACK_DEBIAN_RELAY_DESCRIPTION)
string(STRIP "${CPACK_DEBIAN_RELAY_DESCRIPTION}" CPACK_DEBIAN_RELAY_DESCRIPTION)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    "${KORVEL_PACKAGING_SOURCE}/relay/conffiles;${KORVEL_PACKAGING_SOURCE}/relay/postinst;${KORVEL_PACKAGING_SOURCE}/relay/prerm;${KORVEL_PACKAGING_SOURCE}/relay/postrm")

include(CPack)
