# ty_embed_assets(<target> DIR <folder> FUNCTION <qualified::name> [FILES <relative>...])
#
# Compresses the files of <folder> (all of them, or the FILES given relative to
# it) with brotli at build time and adds to <target> a generated source that
# defines `ty::webview::AssetTable <qualified::name>()`. Each file's key is "/"
# followed by its path relative to <folder>. Declare the function where it is
# used:  namespace my::app { ty::webview::AssetTable embedded_assets(); }
function(ty_embed_assets target)
  cmake_parse_arguments(arg "" "DIR;FUNCTION" "FILES" ${ARGN})
  if(NOT arg_DIR OR NOT arg_FUNCTION)
    message(FATAL_ERROR "ty_embed_assets: DIR and FUNCTION are required")
  endif()
  get_filename_component(dir "${arg_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(files ${arg_FILES})
  if(NOT files)
    file(GLOB_RECURSE files RELATIVE "${dir}" CONFIGURE_DEPENDS "${dir}/*")
    list(SORT files)
  endif()
  set(inputs "")
  foreach(f IN LISTS files)
    list(APPEND inputs "${dir}/${f}")
  endforeach()
  string(MAKE_C_IDENTIFIER "${target}_${arg_FUNCTION}" stem)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${stem}_assets.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ty_webview_embed "${out}" "${arg_FUNCTION}" "${dir}" ${files}
    DEPENDS ty_webview_embed ${inputs}
    COMMENT "Embedding ${dir} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_link_libraries(${target} PRIVATE ty_webview)
endfunction()
