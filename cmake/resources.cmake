# Resources compiled into the program. Every unit that ships files calls
# qm_add_resources(); the top-level src/CMakeLists.txt then calls
# qm_resources_library() once, which generates one C++ source holding every
# file under its resource name, looked up with resources::find(name).
# Resource names are given explicitly, so no build-machine path leaks in.

define_property(GLOBAL PROPERTY QM_RESOURCE_FILES BRIEF_DOCS "resource files" FULL_DOCS "resource files")
define_property(GLOBAL PROPERTY QM_RESOURCE_NAMES BRIEF_DOCS "resource names" FULL_DOCS "resource names")

# qm_add_resources(BASE <dir> PREFIX <name-prefix> FILES <relative paths...>)
# Each file <dir>/<path> becomes the resource "<prefix><path>".
function(qm_add_resources)
  cmake_parse_arguments(R "" "BASE;PREFIX" "FILES" ${ARGN})
  foreach(f IN LISTS R_FILES)
    set_property(GLOBAL APPEND PROPERTY QM_RESOURCE_FILES "${R_BASE}/${f}")
    set_property(GLOBAL APPEND PROPERTY QM_RESOURCE_NAMES "${R_PREFIX}${f}")
  endforeach()
endfunction()

function(qm_resources_library target)
  get_property(files GLOBAL PROPERTY QM_RESOURCE_FILES)
  get_property(names GLOBAL PROPERTY QM_RESOURCE_NAMES)
  set(out ${CMAKE_BINARY_DIR}/generated/resources_data.cc)
  set(listfile ${CMAKE_BINARY_DIR}/generated/resources.list)
  set(content "")
  foreach(f n IN ZIP_LISTS files names)
    string(APPEND content "${n}\t${f}\n")
  endforeach()
  file(WRITE ${listfile}.in "${content}")
  configure_file(${listfile}.in ${listfile} COPYONLY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIST=${listfile} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${listfile} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding resources"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
