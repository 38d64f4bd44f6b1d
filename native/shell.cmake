# The window shell (GTK 3 + WebKitGTK): the `snapvale` executable, the automation-enabled
# `snapvale-automation` test executable built from the same sources, the embedded page files and
# the shell's native tests. Included by the top-level CMakeLists.txt.

option(SNAPVALE_DEV_SERVER "Load the page from the development server on 127.0.0.1:1420" OFF)
option(SNAPVALE_AUTOMATION "Also build snapvale-automation (web view automation, picker hook)"
       ${SNAPVALE_TESTS})
set(SNAPVALE_PAGE_DIR "${CMAKE_SOURCE_DIR}/web/dist" CACHE PATH
    "The page's build output, embedded into the executable")

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# ---- the page's files, compressed at build time into a table compiled into the executable ----
if(IS_DIRECTORY "${SNAPVALE_PAGE_DIR}")
  set(SNAPVALE_EMBEDDED_PAGE_DIR "${SNAPVALE_PAGE_DIR}")
else()
  set(SNAPVALE_EMBEDDED_PAGE_DIR "${CMAKE_SOURCE_DIR}/tests/e2e/shell-page")
  message(STATUS "Page build ${SNAPVALE_PAGE_DIR} not found: embedding the shell's stand-in "
                 "page from tests/e2e/shell-page")
endif()
# Globbed with CONFIGURE_DEPENDS (the page folder too, while it is missing) so that a page build
# that appears or changes its hashed names later is picked up by the next build.
file(GLOB_RECURSE SNAPVALE_PAGE_INPUTS CONFIGURE_DEPENDS "${SNAPVALE_EMBEDDED_PAGE_DIR}/*")
file(GLOB SNAPVALE_PAGE_DIR_WATCH CONFIGURE_DEPENDS "${SNAPVALE_PAGE_DIR}/index.html")
set(SNAPVALE_WINDOW_ICON "${CMAKE_SOURCE_DIR}/native/icons/32x32.png")

add_executable(snapvale-embed-pages native/tools/embed_pages.cpp)
target_link_libraries(snapvale-embed-pages PRIVATE PkgConfig::BROTLI nlohmann_json::nlohmann_json)

set(SNAPVALE_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(SNAPVALE_PAGE_TABLE "${SNAPVALE_GENERATED_DIR}/page_files.cpp")
set(SNAPVALE_PAGE_MANIFEST "${SNAPVALE_GENERATED_DIR}/page_files.json")
add_custom_command(
  OUTPUT ${SNAPVALE_PAGE_TABLE} ${SNAPVALE_PAGE_MANIFEST}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SNAPVALE_GENERATED_DIR}
  COMMAND snapvale-embed-pages ${SNAPVALE_PAGE_TABLE} ${SNAPVALE_PAGE_MANIFEST}
          ${SNAPVALE_EMBEDDED_PAGE_DIR} ${SNAPVALE_WINDOW_ICON}
  DEPENDS snapvale-embed-pages ${SNAPVALE_PAGE_INPUTS} ${SNAPVALE_WINDOW_ICON}
  COMMENT "Embedding the page's files from ${SNAPVALE_EMBEDDED_PAGE_DIR}"
  VERBATIM)

add_library(snapvale_pages STATIC ${SNAPVALE_PAGE_TABLE} native/src/platform/shell_pages.cpp)
target_include_directories(snapvale_pages PUBLIC native/src)
target_link_libraries(snapvale_pages PUBLIC snapvale_core PkgConfig::BROTLI)

# The shell's rules that need no window (origin, opener, navigation, events, token store).
add_library(snapvale_shell_rules STATIC native/src/platform/shell_rules.cpp)
target_link_libraries(snapvale_shell_rules PUBLIC snapvale_core)

set(SNAPVALE_SHELL_SOURCES
  native/src/main.cpp
  native/src/platform/shell_run.cpp
  native/src/platform/shell_context.cpp
  native/src/platform/shell_gtk.cpp
  native/src/platform/shell_secret.cpp)

function(snapvale_shell_executable name)
  add_executable(${name} ${SNAPVALE_SHELL_SOURCES})
  target_link_libraries(${name} PRIVATE snapvale_shell_rules snapvale_pages snapvale_core
                        PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::LIBSECRET)
  if(SNAPVALE_DEV_SERVER)
    target_compile_definitions(${name} PRIVATE SNAPVALE_DEV_SERVER="http://127.0.0.1:1420")
  endif()
endfunction()

snapvale_shell_executable(snapvale)
if(SNAPVALE_AUTOMATION)
  snapvale_shell_executable(snapvale-automation)
  target_compile_definitions(snapvale-automation PRIVATE SNAPVALE_AUTOMATION=1)
endif()

install(TARGETS snapvale RUNTIME DESTINATION bin)
install(FILES native/packaging/com.snapvale.desktop.desktop DESTINATION share/applications)
install(FILES native/packaging/com.snapvale.desktop.metainfo.xml DESTINATION share/metainfo)
install(FILES native/icons/128x128.png DESTINATION share/icons/hicolor/128x128/apps
        RENAME com.snapvale.desktop.png)
install(FILES native/icons/icon.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME com.snapvale.desktop.svg)

# ---- the shell's native tests (outside native/tests/*_test.cpp: they need the shell's libraries)
if(SNAPVALE_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  foreach(test_name shell_pages_test shell_rules_test)
    add_executable(${test_name} native/tests/shell/${test_name}.cpp)
    target_link_libraries(${test_name} PRIVATE snapvale_pages snapvale_shell_rules
                          GTest::gtest_main)
    target_compile_definitions(${test_name} PRIVATE
      SNAPVALE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      SNAPVALE_EMBEDDED_PAGE_DIR="${SNAPVALE_EMBEDDED_PAGE_DIR}")
    gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endforeach()
  add_executable(shell_start_test native/tests/shell/shell_start_test.cpp)
  target_link_libraries(shell_start_test PRIVATE GTest::gtest_main)
  target_compile_definitions(shell_start_test PRIVATE SNAPVALE_APP="$<TARGET_FILE:snapvale>")
  add_dependencies(shell_start_test snapvale)
  gtest_discover_tests(shell_start_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()
