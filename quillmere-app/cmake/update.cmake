# The updater: libcurl for its HTTP, libsodium for the signatures, libarchive
# for the release archive, and the public key of the update
# signatures, a minisign public key file built in as the Base64 text of the
# whole file. Without a key every update is refused as not signed with
# Quillmere's key.

pkg_check_modules(UPDATER REQUIRED IMPORTED_TARGET libsodium libarchive)
target_link_libraries(quillmere_app_core PRIVATE CURL::libcurl PkgConfig::UPDATER)

set(QUILLMERE_UPDATE_KEY_FILE "" CACHE FILEPATH "minisign public key file that update signatures must match")
set(update_key "")
if(QUILLMERE_UPDATE_KEY_FILE)
  execute_process(COMMAND base64 -w0 ${QUILLMERE_UPDATE_KEY_FILE}
    OUTPUT_VARIABLE update_key RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot read the update key ${QUILLMERE_UPDATE_KEY_FILE}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILLMERE_UPDATE_KEY_FILE})
endif()
set_source_files_properties(src/update/host.cpp PROPERTIES
  COMPILE_DEFINITIONS "QUILLMERE_UPDATE_KEY=\"${update_key}\"")
