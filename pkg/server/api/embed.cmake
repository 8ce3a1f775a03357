# Embeds the console's files into the binary as byte arrays.
file(GLOB DASHBOARD_FILES CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/dashboard ${CMAKE_CURRENT_SOURCE_DIR}/dashboard/*)
set(EMBED_OUT ${CMAKE_CURRENT_BINARY_DIR}/dashboard_files.cc)
set(EMBED_INPUTS)
foreach(f ${DASHBOARD_FILES})
  list(APPEND EMBED_INPUTS ${CMAKE_CURRENT_SOURCE_DIR}/dashboard/${f})
endforeach()
add_custom_command(
  OUTPUT ${EMBED_OUT}
  COMMAND ${CMAKE_COMMAND} -DOUT=${EMBED_OUT} -DDIR=${CMAKE_CURRENT_SOURCE_DIR}/dashboard
          -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_files.cmake
  VERBATIM
  DEPENDS ${EMBED_INPUTS} ${CMAKE_CURRENT_SOURCE_DIR}/embed_files.cmake
  COMMENT "Embedding console files")
