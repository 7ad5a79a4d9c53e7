# bm_embed(<target> <file>...): turns each file into a byte array compiled into the binary, so
# that nothing is read from disk at run time. For a file foo/bar.txt the generated source
# defines `extern const std::string_view bar_txt` in namespace bm::resources.
function(bm_embed target)
  set(generated "")
  foreach(file IN LISTS ARGN)
    get_filename_component(name "${file}" NAME)
    string(MAKE_C_IDENTIFIER "${name}" ident)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${ident}.cpp")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DIDENT=${ident}
              -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      DEPENDS "${file}" ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      COMMENT "Embedding ${name}")
    list(APPEND generated "${out}")
  endforeach()
  target_sources(${target} PRIVATE ${generated})
endfunction()
