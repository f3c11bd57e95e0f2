# Installation (make install, make uninstall, make deb): the program, its bridge
# with the bridge's production npm packages, the icons and the desktop entry.
#   <prefix>/bin/tallowick
#   <prefix>/share/tallowick/scripts/   claude-bridge.js, agent-program.js, lib/*.js,
#                                       package.json, node_modules/ (npm ci --omit=dev)
#   <prefix>/share/icons/hicolor/<w>x<h>/apps/<identifier>.png   the configuration's icons
#   <prefix>/share/applications/<identifier>.desktop
# Name, identifier, version and description come from config/app.json, as in the program.
file(READ ${CMAKE_SOURCE_DIR}/config/app.json TW_APP_JSON)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/app.json)
string(JSON TW_APP_ID GET "${TW_APP_JSON}" identifier)
string(JSON TW_APP_NAME GET "${TW_APP_JSON}" productName)
string(JSON TW_APP_VERSION GET "${TW_APP_JSON}" version)
string(JSON TW_APP_DESCRIPTION GET "${TW_APP_JSON}" package description)
string(JSON TW_PACKAGE_NAME GET "${TW_APP_JSON}" package packageName)
string(JSON TW_APP_AUTHOR GET "${TW_APP_JSON}" package authors 0)

set(TW_INSTALL_DATA share/tallowick)
set(TW_INSTALL_BRIDGE ${TW_INSTALL_DATA}/scripts)
set(TW_INSTALL_DESTINATIONS bin ${TW_INSTALL_BRIDGE} share/applications)

# The bridge's production packages, staged in the build folder from the lock file.
set(TW_BRIDGE_STAGE ${CMAKE_BINARY_DIR}/bridge-stage)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/bridge-stage.stamp
  COMMAND bash ${CMAKE_SOURCE_DIR}/tools/stage-bridge.sh ${CMAKE_SOURCE_DIR}/scripts ${TW_BRIDGE_STAGE}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/bridge-stage.stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/package.json ${CMAKE_SOURCE_DIR}/scripts/package-lock.json
          ${CMAKE_SOURCE_DIR}/tools/stage-bridge.sh
  COMMENT "npm-Pakete der Bridge für die Installation bereitstellen"
  USES_TERMINAL)
add_custom_target(tallowick_bridge_stage ALL DEPENDS ${CMAKE_BINARY_DIR}/bridge-stage.stamp)

# The program is defined in shell.cmake, included after this file.
cmake_language(DEFER CALL install TARGETS tallowick RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/scripts/claude-bridge.js ${CMAKE_SOURCE_DIR}/scripts/agent-program.js
              ${CMAKE_SOURCE_DIR}/scripts/package.json
        DESTINATION ${TW_INSTALL_BRIDGE})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/scripts/lib/ DESTINATION ${TW_INSTALL_BRIDGE}/lib FILES_MATCHING PATTERN "*.js")
install(DIRECTORY ${TW_BRIDGE_STAGE}/node_modules DESTINATION ${TW_INSTALL_BRIDGE} USE_SOURCE_PERMISSIONS)

# Each icon of the configuration in the folder of its size, read from the PNG header.
string(JSON TW_ICON_COUNT LENGTH "${TW_APP_JSON}" bundle icons)
math(EXPR TW_ICON_LAST "${TW_ICON_COUNT} - 1")
set(TW_ICON_SIZES)
foreach(i RANGE ${TW_ICON_LAST})
  string(JSON icon GET "${TW_APP_JSON}" bundle icons ${i})
  set(icon ${CMAKE_SOURCE_DIR}/${icon})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon})
  file(READ ${icon} head LIMIT 24 HEX)
  string(SUBSTRING "${head}" 0 16 signature)
  if(NOT signature STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "${icon}: kein PNG")
  endif()
  string(SUBSTRING "${head}" 32 8 w)
  string(SUBSTRING "${head}" 40 8 h)
  math(EXPR w "0x${w}")
  math(EXPR h "0x${h}")
  set(size ${w}x${h})
  if(size IN_LIST TW_ICON_SIZES)
    message(FATAL_ERROR "${icon}: zwei Icons der Größe ${size} in config/app.json")
  endif()
  list(APPEND TW_ICON_SIZES ${size})
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}/apps RENAME ${TW_APP_ID}.png)
  list(APPEND TW_INSTALL_DESTINATIONS share/icons/hicolor/${size}/apps)
endforeach()

# The desktop entry names the program by its installed path, set when it is installed.
set(TW_DESKTOP_EXEC "\${TW_DESKTOP_EXEC}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/desktop-entry.in ${CMAKE_BINARY_DIR}/desktop/entry.in @ONLY)
install(CODE "
  set(TW_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/bin/tallowick\")
  if(TW_DESKTOP_EXEC MATCHES \"[ \\t]\")
    set(TW_DESKTOP_EXEC \"\\\"\${TW_DESKTOP_EXEC}\\\"\")
  endif()
  configure_file(\"${CMAKE_BINARY_DIR}/desktop/entry.in\" \"${CMAKE_BINARY_DIR}/desktop/${TW_APP_ID}.desktop\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/applications\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/desktop/${TW_APP_ID}.desktop\")
")

# What tools/install.sh, tools/uninstall.sh and tools/make-deb.sh read: the
# folders installed into, and the package's name, version and description.
list(JOIN TW_INSTALL_DESTINATIONS "\n" TW_DESTINATION_LINES)
file(WRITE ${CMAKE_BINARY_DIR}/install_destinations.txt "${TW_DESTINATION_LINES}\n")
file(WRITE ${CMAKE_BINARY_DIR}/package_info.txt
  "name=${TW_PACKAGE_NAME}\nproduct=${TW_APP_NAME}\nversion=${TW_APP_VERSION}\nidentifier=${TW_APP_ID}\n"
  "description=${TW_APP_DESCRIPTION}\nmaintainer=${TW_APP_AUTHOR}\n")
