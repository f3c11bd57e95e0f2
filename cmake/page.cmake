# The compiled-in configuration, capability table and page files.
#   config/*.json + icons/32x32.png --gen_config--> generated/app_config_data.cpp
#   ui/ --npm run build--> <build>/page --embed_page (Brotli)--> generated/page_files_data.cpp + .bin
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_package(PNG REQUIRED)
find_program(NPM_EXECUTABLE npm REQUIRED)

set(TW_GENERATED ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TW_GENERATED})

add_executable(tw_gen_config tools/gen_config.cpp)
target_include_directories(tw_gen_config PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(tw_gen_config PRIVATE nlohmann_json::nlohmann_json PNG::PNG)

add_executable(tw_embed_page tools/embed_page.cpp)
target_include_directories(tw_embed_page PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(tw_embed_page PRIVATE nlohmann_json::nlohmann_json PkgConfig::BROTLIENC OpenSSL::Crypto
  Threads::Threads)

add_custom_command(
  OUTPUT ${TW_GENERATED}/app_config_data.cpp
  COMMAND tw_gen_config ${CMAKE_SOURCE_DIR} ${TW_GENERATED}/app_config_data.cpp
  DEPENDS tw_gen_config ${CMAKE_SOURCE_DIR}/config/app.json ${CMAKE_SOURCE_DIR}/config/capabilities.json
          ${CMAKE_SOURCE_DIR}/icons/32x32.png
  COMMENT "Konfiguration und Berechtigungen einbauen")

# The page build runs again whenever a page source changes.
set(TW_UI ${CMAKE_SOURCE_DIR}/ui)
set(TW_PAGE_OUT ${CMAKE_BINARY_DIR}/page)
file(GLOB_RECURSE TW_UI_SOURCES CONFIGURE_DEPENDS ${TW_UI}/src/* ${TW_UI}/static/*)
set(TW_UI_INPUTS ${TW_UI_SOURCES} ${TW_UI}/package.json ${TW_UI}/package-lock.json ${TW_UI}/svelte.config.js
    ${TW_UI}/vite.config.ts ${TW_UI}/tsconfig.json)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/page.stamp
  COMMAND ${CMAKE_COMMAND} -E env TW_PAGE_OUT=${TW_PAGE_OUT} ${NPM_EXECUTABLE} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/page.stamp
  WORKING_DIRECTORY ${TW_UI}
  DEPENDS ${TW_UI_INPUTS}
  COMMENT "Seite bauen (ui/)"
  USES_TERMINAL)

add_custom_command(
  OUTPUT ${TW_GENERATED}/page_files_data.cpp ${TW_GENERATED}/page_files.bin
  COMMAND tw_embed_page ${TW_PAGE_OUT} ${CMAKE_SOURCE_DIR}/config/app.json
          ${TW_GENERATED}/page_files_data.cpp ${TW_GENERATED}/page_files.bin
  DEPENDS tw_embed_page ${CMAKE_BINARY_DIR}/page.stamp ${CMAKE_SOURCE_DIR}/config/app.json
  COMMENT "Seitendateien einbetten")

set_source_files_properties(${TW_GENERATED}/page_files_data.cpp PROPERTIES
  OBJECT_DEPENDS ${TW_GENERATED}/page_files.bin)
target_sources(tallowick_core PRIVATE ${TW_GENERATED}/app_config_data.cpp ${TW_GENERATED}/page_files_data.cpp)
target_link_libraries(tallowick_core PUBLIC PkgConfig::BROTLIDEC)

# The page's own checks: the vitest suite and svelte-check. Both write ui/.svelte-kit.
enable_testing()
add_test(NAME page_vitest COMMAND ${NPM_EXECUTABLE} run --silent test WORKING_DIRECTORY ${TW_UI})
add_test(NAME page_svelte_check COMMAND ${NPM_EXECUTABLE} run --silent check WORKING_DIRECTORY ${TW_UI})
set_tests_properties(page_vitest page_svelte_check PROPERTIES RESOURCE_LOCK tallowick_ui_kit)

find_program(NODE_EXECUTABLE node REQUIRED)

# No import circle under ui/src beyond the known ones listed in the script.
add_test(NAME page_import_cycles COMMAND ${NODE_EXECUTABLE} test/import-cycles.mjs WORKING_DIRECTORY ${TW_UI})

# Page flows in Debian's headless Chromium against the built page, with a scripted host.
add_test(NAME page_playwright COMMAND ${NODE_EXECUTABLE} e2e/flows.mjs ${TW_PAGE_OUT} WORKING_DIRECTORY ${TW_UI})
add_test(NAME page_playwright_toolviews COMMAND ${NODE_EXECUTABLE} e2e/toolviews.mjs ${TW_PAGE_OUT} WORKING_DIRECTORY ${TW_UI})
add_test(NAME page_playwright_sideviews COMMAND ${NODE_EXECUTABLE} e2e/sideviews.mjs ${TW_PAGE_OUT} WORKING_DIRECTORY ${TW_UI})
add_test(NAME page_playwright_chat COMMAND ${NODE_EXECUTABLE} e2e/chat.mjs ${TW_PAGE_OUT} WORKING_DIRECTORY ${TW_UI})
add_test(NAME page_playwright_voice COMMAND ${NODE_EXECUTABLE} e2e/voice.mjs ${TW_PAGE_OUT} WORKING_DIRECTORY ${TW_UI})
set_tests_properties(page_playwright page_playwright_toolviews page_playwright_sideviews page_playwright_chat page_playwright_voice
  PROPERTIES TIMEOUT 300)
