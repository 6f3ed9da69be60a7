# The desktop program: GTK 3 with WebKitGTK 4.1 for the window, the Ayatana
# indicator for the tray, libnotify for notifications, and the web interface
# and the icons compressed into the executable by pack_assets.

pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libnotify)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

set(APP_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${APP_GENERATED}/assets)
find_program(NPM npm REQUIRED)

# The configuration header: identity, policy, icons, updater and the
# carried program, with the project's version and the web site's address.
function(config_text out)
  string(JSON value GET "${APP_CONFIG}" ${ARGN})
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
config_text(CONFIG_PRODUCT_NAME identity productName)
config_text(CONFIG_IDENTIFIER identity identifier)
config_text(CONFIG_PACKAGE_NAME identity packageName)
config_text(CONFIG_DESCRIPTION identity description)
config_text(CONFIG_MANIFEST_PATH updater manifestPath)
config_text(CONFIG_CARRIED_PROGRAM carriedProgram)
string(JSON signed GET "${APP_CONFIG}" updater requireSignedVersion)
if(signed)
  set(CONFIG_REQUIRE_SIGNED true)
else()
  set(CONFIG_REQUIRE_SIGNED false)
endif()
string(JSON directives LENGTH "${APP_CONFIG}" contentSecurityPolicy)
set(CONFIG_POLICY "")
math(EXPR last "${directives} - 1")
foreach(i RANGE ${last})
  string(JSON name MEMBER "${APP_CONFIG}" contentSecurityPolicy ${i})
  config_text(sources contentSecurityPolicy ${name})
  string(APPEND CONFIG_POLICY "${name} ${sources}; ")
endforeach()
string(STRIP "${CONFIG_POLICY}" CONFIG_POLICY)
string(REGEX REPLACE ";$" "" CONFIG_POLICY "${CONFIG_POLICY}")
string(JSON icon_count LENGTH "${APP_CONFIG}" icons)
set(CONFIG_ICONS "")
math(EXPR last "${icon_count} - 1")
foreach(i RANGE ${last})
  config_text(icon icons ${i})
  string(APPEND CONFIG_ICONS "\"icons/${icon}.png\", ")
endforeach()
if(NOT QUILLMERE_SITE_URL MATCHES "^[a-z]+://([^/:]+)")
  message(FATAL_ERROR "QUILLMERE_SITE_URL has no host: ${QUILLMERE_SITE_URL}")
endif()
set(CONFIG_SITE_HOST ${CMAKE_MATCH_1})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/assets/config.h.in ${APP_GENERATED}/assets/config.h @ONLY)
# The tray's and the notifications' texts name this computer from it.
target_include_directories(quillmere_app_core PUBLIC ${APP_GENERATED})

# The icons: SVGs from the interface's icon generator, rendered by rsvg-convert.
set(ICON_SVGS ${CMAKE_CURRENT_BINARY_DIR}/icon-svgs)
set(ICON_TABLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/icon-table)
set(BUNDLE_ICONS ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(tray_images tray-offline tray-connected tray-needs-you tray-paused menu-attention-dot)
set(icon_commands
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ICON_TABLE_DIR} ${BUNDLE_ICONS}
  COMMAND ${NPM} exec --no -- vite-node tools/write-icons.ts ${ICON_SVGS})
foreach(image ${tray_images})
  list(APPEND icon_commands COMMAND ${RSVG_CONVERT} -o ${ICON_TABLE_DIR}/${image}.png ${ICON_SVGS}/${image}.svg)
endforeach()
foreach(pair "32x32:32" "128x128:128" "128x128@2x:256" "icon:512")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 size)
  list(APPEND icon_commands
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${BUNDLE_ICONS}/${name}.png ${ICON_SVGS}/quillmere.svg)
endforeach()
list(APPEND icon_commands COMMAND ${CMAKE_COMMAND} -E copy ${BUNDLE_ICONS}/32x32.png ${ICON_TABLE_DIR}/32x32.png)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/icons.stamp
  ${icon_commands}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/icons.stamp
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui
  DEPENDS ${PROJECT_SOURCE_DIR}/ui/tools/icon.ts ${PROJECT_SOURCE_DIR}/ui/tools/write-icons.ts
          ${CMAKE_BINARY_DIR}/ui/npm-ci.stamp
  COMMENT "Rendering the application's icons"
  VERBATIM)

add_executable(pack_assets tools/pack_assets.cpp)
target_link_libraries(pack_assets PRIVATE PkgConfig::BROTLI)

add_custom_command(
  OUTPUT ${APP_GENERATED}/web_assets.cpp
  COMMAND pack_assets ${APP_GENERATED}/web_assets.cpp web ${PROJECT_SOURCE_DIR}/ui/dist
  DEPENDS pack_assets ${CMAKE_BINARY_DIR}/ui/ui-build.stamp
  COMMENT "Packing the web interface"
  VERBATIM)
add_custom_command(
  OUTPUT ${APP_GENERATED}/icon_assets.cpp
  COMMAND pack_assets ${APP_GENERATED}/icon_assets.cpp icons ${ICON_TABLE_DIR}
  DEPENDS pack_assets ${CMAKE_CURRENT_BINARY_DIR}/icons.stamp
  COMMENT "Packing the application's icons"
  VERBATIM)

file(GLOB APP_DESKTOP_SOURCES CONFIGURE_DEPENDS src/assets/*.cpp src/main/desktop/*.cpp src/tray/desktop/*.cpp)
add_library(quillmere_app_desktop STATIC ${APP_DESKTOP_SOURCES}
  ${APP_GENERATED}/web_assets.cpp ${APP_GENERATED}/icon_assets.cpp)
target_include_directories(quillmere_app_desktop PUBLIC ${APP_GENERATED})
target_link_libraries(quillmere_app_desktop PUBLIC quillmere_app_core PkgConfig::DESKTOP PRIVATE PkgConfig::BROTLI)
add_dependencies(quillmere_app_desktop ui)

add_executable(quillmere-app src/program.cpp)
target_link_libraries(quillmere-app PRIVATE quillmere_app_desktop)

# The quillmere program beside the application, as a bundle carries it, so
# that a run from the build folder starts the program built with it.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/quillmere
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:quillmere> ${CMAKE_CURRENT_BINARY_DIR}/quillmere
  DEPENDS quillmere
  VERBATIM)
add_custom_target(quillmere_beside_app ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/quillmere)
add_dependencies(quillmere-app quillmere_beside_app)
