# Unity builds (configure with -DKAVO_UNITY_BUILD=ON; .ci/run does) compile the
# sources of one folder a few at a time as one translation unit: the same
# headers are parsed far fewer times. Files are joined only with files of their
# own folder, in name order, so a file added to one folder never changes which
# files share a unit in another.
#
# Joined files share their file-local names (anonymous namespaces, statics). A
# file whose local names clash with a neighbour's is listed in KAVO_UNITY_ALONE
# and compiled on its own. The module's type files (src/python) all name their
# tables alike, so the module is never joined.
option(KAVO_UNITY_BUILD "Compile the library, the tests and the probe as unity builds" OFF)
set(KAVO_UNITY_GROUP_SIZE 8 CACHE STRING "How many files of one folder a unity build joins")

set(KAVO_UNITY_ALONE
)

function(kavo_unity_groups target)
  if(NOT KAVO_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  list(SORT sources)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(relative IN_LIST KAVO_UNITY_ALONE)
      continue()
    endif()
    cmake_path(GET relative PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "${folder}" folder_id)
    if(NOT DEFINED count_${folder_id})
      set(count_${folder_id} 0)
    endif()
    math(EXPR batch "${count_${folder_id}} / ${KAVO_UNITY_GROUP_SIZE}")
    math(EXPR count_${folder_id} "${count_${folder_id}} + 1")
    set_source_files_properties(${source} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP "${folder_id}_${batch}")
  endforeach()
endfunction()
