# Read by cpack for every generator run: lets the packaging test pack the
# same binaries under another version (KORVEL_PACKAGE_VERSION).
if(DEFINED ENV{KORVEL_PACKAGE_VERSION} AND NOT "$ENV{KORVEL_PACKAGE_VERSION}" STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_VERSION "$ENV{KORVEL_PACKAGE_VERSION}")
endif()
