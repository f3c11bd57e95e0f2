# The GTK/WebKit shell, the desktop parts and the programs themselves.
#   tallowick_shell: src/shell/ and src/desktop/ (the only code that sees GTK)
#   tallowick: src/app/main.cpp + tallowick_shell + tallowick_core, all static
#   tallowick-test: the same with the test doors (src/desktop/test_hooks.cpp)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
# WebKit's link flags (from GLib's module library) export every symbol of the
# program, some 4,000 of ours, for GtkBuilder to find signal handlers by name.
# Nothing looks anything up in the program, and the loader reads that half a
# megabyte of symbol table at every start.
get_target_property(TW_WEBKIT_LINK_OPTIONS PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
if(TW_WEBKIT_LINK_OPTIONS)
  list(REMOVE_ITEM TW_WEBKIT_LINK_OPTIONS "-Wl,--export-dynamic")
  set_target_properties(PkgConfig::WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${TW_WEBKIT_LINK_OPTIONS}")
endif()

file(GLOB TW_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp ${CMAKE_SOURCE_DIR}/src/desktop/*.cpp)
list(FILTER TW_SHELL_SOURCES EXCLUDE REGEX "/src/desktop/test_hooks\\.cpp$")
add_library(tallowick_shell STATIC ${TW_SHELL_SOURCES})
target_link_libraries(tallowick_shell PUBLIC tallowick_core PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::X11 ${CMAKE_DL_LIBS})

add_executable(tallowick ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(tallowick PRIVATE tallowick_shell)

# The end-to-end suites drive this one: test commands, inspector, mock capture.
add_library(tallowick_test_doors STATIC ${CMAKE_SOURCE_DIR}/src/desktop/test_hooks.cpp)
target_link_libraries(tallowick_test_doors PUBLIC tallowick_shell)
add_executable(tallowick-test ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
target_compile_definitions(tallowick-test PRIVATE TW_TEST_PROGRAM=1)
target_link_libraries(tallowick-test PRIVATE tallowick_test_doors)
set_target_properties(tallowick tallowick-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
