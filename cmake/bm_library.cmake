# bm_library(<name> PREFIX <include prefix> SOURCES <files...> HEADERS <public headers...>
#            [PUBLIC_DEPS <targets...>] [PRIVATE_DEPS <targets...>] [INSTALL])
#
# One static library bm_<name>, also known as bm::<name>. Its public headers, and only those,
# are reachable as "<prefix>/<header>" through an include directory of its own in the build
# tree (a link to each header), so a target that links it sees exactly these headers and those
# of its public dependencies. The source tree itself is never an include directory: a header
# that is not listed (an internal one, or one of a layer above) cannot be included from
# outside the library. The library's own sources reach their internal headers by a relative
# path ("internal/x.h"). INSTALL puts the archive, the headers (under include/bm/<prefix>)
# and the target in the bmTargets export set, all in the install component "dev".
function(bm_library name)
  cmake_parse_arguments(L "INSTALL" "PREFIX" "SOURCES;HEADERS;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(target bm_${name})
  add_library(${target} STATIC ${L_SOURCES})
  add_library(bm::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})

  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${L_PREFIX})
  foreach(header IN LISTS L_HEADERS)
    get_filename_component(dir ${header} DIRECTORY)
    if(dir)
      file(MAKE_DIRECTORY ${root}/${L_PREFIX}/${dir})
    endif()
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${L_PREFIX}/${header}
                     SYMBOLIC COPY_ON_ERROR)
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>
                                              $<INSTALL_INTERFACE:include/bm>)
  target_link_libraries(${target} PUBLIC ${L_PUBLIC_DEPS} PRIVATE ${L_PRIVATE_DEPS})

  if(L_INSTALL)
    install(TARGETS ${target} EXPORT bmTargets ARCHIVE DESTINATION lib COMPONENT dev)
    foreach(header IN LISTS L_HEADERS)
      get_filename_component(dir ${header} DIRECTORY)
      install(FILES ${header} DESTINATION include/bm/${L_PREFIX}/${dir} COMPONENT dev)
    endforeach()

    # A pkg-config file. The archive is static, so what it links privately is required as
    # plainly as what it links publicly: a program linking it needs both.
    set(BM_PC_NAME ${name})
    set(BM_PC_REQUIRES "")
    set(BM_PC_LIBS "")
    foreach(dep IN LISTS L_PUBLIC_DEPS L_PRIVATE_DEPS)
      if(dep MATCHES "^bm_(.*)$")
        string(APPEND BM_PC_REQUIRES " bm-${CMAKE_MATCH_1}")
      elseif(dep STREQUAL "CURL::libcurl")
        string(APPEND BM_PC_REQUIRES " libcurl")
      elseif(dep STREQUAL "OpenSSL::Crypto")
        string(APPEND BM_PC_REQUIRES " libcrypto")
      elseif(dep STREQUAL "Threads::Threads")
        string(APPEND BM_PC_LIBS " -pthread")
      elseif(dep MATCHES "^[a-z0-9_]+$")
        string(APPEND BM_PC_LIBS " -l${dep}")  # a system library (Windows: ws2_32, crypt32...)
      else()
        message(FATAL_ERROR "bm_library(${name}): no pkg-config name for ${dep}")
      endif()
    endforeach()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/bm.pc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/bm-${name}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bm-${name}.pc DESTINATION lib/pkgconfig
            COMPONENT dev)
  endif()
endfunction()
