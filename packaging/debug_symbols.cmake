# Install-time helpers of the debug symbols package (included by the
# install script of the `debug` component).

# Writes the debug information of the built executable `file` to
# <prefix>/lib/debug/.build-id/<first two hex digits>/<the rest>.debug, the
# path under which gdb looks for it by the build ID the stripped executable
# keeps.
function(clipwright_install_debug_symbols file objcopy readelf)
  execute_process(COMMAND ${readelf} --notes ${file} OUTPUT_VARIABLE notes
    COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file}: no build ID to file its debug symbols under")
  endif()
  set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}")
  set(debug "${dir}/${CMAKE_MATCH_2}.debug")
  message(STATUS "Installing: ${debug}")
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${objcopy} --only-keep-debug --compress-debug-sections ${file} ${debug}
    COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${debug} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
