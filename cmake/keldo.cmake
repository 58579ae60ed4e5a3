# keldo_module(NAME [DEPS layer...] [PUBLIC_LIBS target...])
# One static library per src/ folder; its sources are every .cpp below the folder.
function(keldo_module name)
  cmake_parse_arguments(M "" "" "DEPS;PUBLIC_LIBS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  # Facilities only the desktop program links (GIO) sit in gio/ folders and form targets of their own.
  list(FILTER srcs EXCLUDE REGEX "/gio/")
  if(NOT srcs)
    set(empty ${CMAKE_BINARY_DIR}/generated/empty_${name}.cpp)
    file(WRITE ${empty} "// placeholder translation unit for an empty layer\n")
    set(srcs ${empty})
  endif()
  add_library(keldo_${name} STATIC ${srcs})
  target_include_directories(keldo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  foreach(d IN LISTS M_DEPS)
    target_link_libraries(keldo_${name} PUBLIC keldo_${d})
  endforeach()
  if(M_PUBLIC_LIBS)
    target_link_libraries(keldo_${name} PUBLIC ${M_PUBLIC_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY KELDO_MODULES keldo_${name})
endfunction()

# keldo_embed_ui(TARGET UI_DIR): packs every file under UI_DIR into TARGET as its embedded front end
# (keldo::desktop::embedded_ui()), rebuilt whenever a file there changes.
function(keldo_embed_ui target ui_dir)
  file(GLOB_RECURSE ui_files CONFIGURE_DEPENDS ${ui_dir}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}_ui.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND keldo-pack-ui ${ui_dir} ${out}
    DEPENDS keldo-pack-ui ${ui_files}
    COMMENT "Packing the front end of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE keldo_shell)
endfunction()

# The release manifest must be fetched over https from "/latest.json" on its host.
function(keldo_check_update_endpoint endpoint)
  if(NOT endpoint MATCHES "^https://[^/?#@ ]+/latest\\.json$")
    message(FATAL_ERROR "KELDO_UPDATE_ENDPOINT must be an https address with the path /latest.json: ${endpoint}")
  endif()
endfunction()

# keldo_version_source(OUT_VAR VERSION): a generated source that defines the program version as VERSION.
function(keldo_version_source out version)
  set(file ${CMAKE_BINARY_DIR}/generated/program_version_${version}.cpp)
  set(text "// Generated: the program version this link carries.\n#include \"keldo/version.hpp\"\n\nnamespace keldo::base {\nextern const char kProgramVersion[] = \"${version}\";\n}\n")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# keldo_update_helper(TARGET VERSION v PUBKEY key): a maintenance helper executable built with this configuration
# record. The shipped helper and the tests' copies differ only here.
function(keldo_update_helper target)
  cmake_parse_arguments(H "" "VERSION;PUBKEY" "" ${ARGN})
  keldo_version_source(version_source ${H_VERSION})
  add_executable(${target} ${PROJECT_SOURCE_DIR}/apps/kel-do-update-helper/main.cpp ${version_source})
  target_link_libraries(${target} PRIVATE keldo_updater)
  target_compile_definitions(${target} PRIVATE
    KELDO_HELPER_VERSION="${H_VERSION}"
    KELDO_HELPER_ENDPOINT="${KELDO_UPDATE_ENDPOINT}"
    KELDO_HELPER_PUBKEY="${H_PUBKEY}"
    KELDO_HELPER_TARGET="${KELDO_UPDATE_TARGET}")
endfunction()
