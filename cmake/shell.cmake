# The GTK/WebKit shell and the program itself: build/tallowick.
#   tallowick_shell: src/shell/ and src/lib/*_gtk.cpp (the only code that sees GTK)
#   tallowick: src/lib/main.cpp + tallowick_shell + tallowick_core, all static
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

# Test builds carry a few extra commands for the end-to-end suite (events
# from a worker thread, extra and foreign windows); release builds do not.
option(TALLOWICK_TEST_HOOKS "test-only commands for the end-to-end suite" ${TALLOWICK_DEV_BUILD})

file(GLOB TW_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp ${CMAKE_SOURCE_DIR}/src/lib/*_gtk.cpp)
add_library(tallowick_shell STATIC ${TW_SHELL_SOURCES})
target_link_libraries(tallowick_shell PUBLIC tallowick_core PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::X11 ${CMAKE_DL_LIBS})
if(TALLOWICK_TEST_HOOKS)
  target_compile_definitions(tallowick_shell PRIVATE TALLOWICK_TEST_HOOKS=1)
endif()

add_executable(tallowick ${CMAKE_SOURCE_DIR}/src/lib/main.cpp)
target_link_libraries(tallowick PRIVATE tallowick_shell)
set_target_properties(tallowick PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
