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
  src/cli/observability/tools.cpp
  src/cli/observe/screen.cpp
  src/cli/observe/terminal_input.cpp
  src/cli/observe/ui.cpp
  src/cli/pipelines.cpp
  src/cli/resume_plan_text.cpp
  src/cli/run_listing.cpp
  src/config/pipeline_reader.cpp
  src/connectors/http_poll_config.cpp
  src/connectors/http_post.cpp
  src/engine/tools/file_write.cpp
  src/events/output_via_read.cpp
  src/events/store/sqlite_store_claims.cpp
  src/handlers/run_pipeline.cpp
  src/llm/message_read.cpp
  src/mcp_server/reasoning.cpp
  src/mcp_server/tools_call.cpp
  src/policy/segments.cpp
  src/policy/shell_scan.cpp
  src/util/file/read_bounded.cpp
  src/util/json/reader_structure.cpp
  src/util/process/child_process.cpp
  src/util/template/template_tests.cpp
  src/util/text/unicode_trim.cpp
  src/util/text/utf8.cpp
  src/util/yaml/record_reader.cpp
  tests/cpp/approval/replay_test.cpp
  tests/cpp/approval/telegram_config_test.cpp
  tests/cpp/cli/observability_test.cpp
  tests/cpp/cli/scaffold_test.cpp
  tests/cpp/config/loader_test.cpp
  tests/cpp/config/template_test.cpp
  tests/cpp/connectors/http_inbound_test.cpp
  tests/cpp/connectors/outputs_test.cpp
  tests/cpp/esaa/file_rules_test.cpp
  tests/cpp/handlers/event_router_test.cpp
  tests/cpp/handlers/resume_plan_test.cpp
  tests/cpp/util/text/utf8_test.cpp
  tests/support/probe/config_records.cpp
  tests/support/probe/resume_token.cpp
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
    cmake_path(GET relative PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "${folder}" folder_id)
    if(NOT DEFINED count_${folder_id})
      set(count_${folder_id} 0)
    endif()
    # A file compiled alone still takes its place, so listing it moves no other file.
    math(EXPR batch "${count_${folder_id}} / ${KAVO_UNITY_GROUP_SIZE}")
    math(EXPR count_${folder_id} "${count_${folder_id}} + 1")
    if(relative IN_LIST KAVO_UNITY_ALONE)
      continue()
    endif()
    set_source_files_properties(${source} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP "${folder_id}_${batch}")
  endforeach()
endfunction()
