# The installed form of the application: a folder Quillmere.app holding the
# executable and the quillmere program it carries in Contents/MacOS and the
# bundle icons in Contents/Resources (target quillmere_app_bundle, made as
# build/Quillmere.app), and the release archive
# quillmere-app-{version}-linux-{arch}.tar.gz with Quillmere.app/ at its top,
# the form the updater unpacks (target quillmere_app_release). Signing the
# archive is a release step outside the build.

# quillmere_app_bundle(APP_TARGET ICONS file... DEPENDS what makes them...)
function(quillmere_app_bundle app_target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ICONS;DEPENDS")
  set(bundle ${CMAKE_BINARY_DIR}/Quillmere.app)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/bundle.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DBUNDLE=${bundle} -DAPP=$<TARGET_FILE:${app_target}>
            -DPROGRAM=$<TARGET_FILE:quillmere> "-DICONS=${arg_ICONS}"
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/make_bundle.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${app_target} quillmere ${arg_DEPENDS} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/make_bundle.cmake
    COMMENT "Assembling Quillmere.app"
    VERBATIM)
  add_custom_target(quillmere_app_bundle ALL DEPENDS ${stamp})

  set(archive ${CMAKE_BINARY_DIR}/quillmere-app-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}.tar.gz)
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E tar czf ${archive} Quillmere.app
    DEPENDS ${stamp}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Packing ${archive}"
    VERBATIM)
  add_custom_target(quillmere_app_release DEPENDS ${archive})
  set(QUILLMERE_APP_RELEASE_ARCHIVE ${archive} PARENT_SCOPE)
endfunction()
