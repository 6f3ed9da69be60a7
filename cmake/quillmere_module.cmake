# One static library per module of quillmere/src, named quillmere_<module>.
#
# Each module's headers are reachable only through an include root of its own
# (a folder in the build tree holding one link, <module> -> src/<module>), and
# a module sees another module's headers only by linking it. A module may link
# only modules of a lower rank, so an include that reaches upward or sideways
# fails to compile ("No such file or directory").

set(QUILLMERE_MODULE_RANKS
  util=0
  wake=1 resume=1 oauth=1 daemon=1
  local=2 trigger=2
  resident=3
  hook=4 mcp=4
  main=5)

function(quillmere_module_rank module out)
  foreach(entry ${QUILLMERE_MODULE_RANKS})
    string(REPLACE "=" ";" pair ${entry})
    list(GET pair 0 name)
    list(GET pair 1 rank)
    if(name STREQUAL module)
      set(${out} ${rank} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "quillmere module ${module} has no rank")
endfunction()

# quillmere_module(<name> [USES <module>...] [LIBRARIES <target>...]
#                  [EXCLUDE <file>...])
# EXCLUDE names source files of src/<name> that another library builds.
function(quillmere_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LIBRARIES;EXCLUDE")
  quillmere_module_rank(${name} rank)
  foreach(used ${arg_USES})
    quillmere_module_rank(${used} used_rank)
    if(NOT used_rank LESS rank)
      message(FATAL_ERROR "quillmere module ${name} (rank ${rank}) may not use ${used} (rank ${used_rank})")
    endif()
  endforeach()

  set(root ${CMAKE_CURRENT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}/*.cpp)
  list(TRANSFORM arg_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}/)
  if(arg_EXCLUDE)
    list(REMOVE_ITEM sources ${arg_EXCLUDE})
  endif()
  add_library(quillmere_${name} STATIC ${sources})
  target_include_directories(quillmere_${name} PUBLIC ${root})
  # The include roots the module can reach: its own and, through what it
  # links, those of the modules below it (read by quillmere_layer_probe).
  set(reachable ${root})
  foreach(used ${arg_USES})
    get_target_property(below quillmere_${used} QUILLMERE_REACHABLE_ROOTS)
    list(APPEND reachable ${below})
  endforeach()
  list(REMOVE_DUPLICATES reachable)
  set_target_properties(quillmere_${name} PROPERTIES QUILLMERE_REACHABLE_ROOTS "${reachable}")

  list(TRANSFORM arg_USES PREPEND quillmere_)
  target_link_libraries(quillmere_${name} PUBLIC ${arg_USES} ${arg_LIBRARIES})
endfunction()

# A test that a file of `module` including `own` (one of its own headers)
# and then `foreign` (a header of a module it may not use) stops at
# `foreign`: the preprocessor finds the first and not the second.
function(quillmere_layer_probe module own foreign)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/layer_probes/${module}.cpp)
  file(WRITE ${probe} "#include \"${own}\"\n#include \"${foreign}\"\n")
  get_target_property(roots quillmere_${module} QUILLMERE_REACHABLE_ROOTS)
  list(TRANSFORM roots PREPEND -I)
  add_test(NAME Layers.${module}_cannot_include_${foreign}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -E -o /dev/null ${roots} ${probe})
  set_tests_properties(Layers.${module}_cannot_include_${foreign} PROPERTIES
    PASS_REGULAR_EXPRESSION "${foreign}: No such file or directory")
endfunction()
