# The "runtime" install component beside bin/bm: the manual page, the shell completions and
# the package documents; and the Debian package that CPack makes of that component alone
# (`make deb`, or `cpack --preset release` after a release build).

set(BM_PACKAGE_MAINTAINER "bm maintainers <maintainers@users.noreply.c-seed-ff9d372f.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(BM_PACKAGE_HOMEPAGE "" CACHE STRING "Homepage field of the Debian package (none if empty)")

find_program(BM_GZIP gzip REQUIRED)

# The manual page is written for the default build; a build with another default endpoint or
# version gets a copy that says so. The texts replaced must be in the page, or the copy
# would silently keep the old ones.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS man/bm.1 packaging/changelog)
set(bm_man_written_endpoint "https://mcp.brindlemoor.com/mcp")
file(READ ${PROJECT_SOURCE_DIR}/man/bm.1 bm_man_page)
string(FIND "${bm_man_page}" "${bm_man_written_endpoint}" at)
if(at EQUAL -1 OR NOT bm_man_page MATCHES "\n\\.TH BM 1 [^\n]* \"bm [0-9.]+\" ")
  message(FATAL_ERROR "man/bm.1 no longer has \"bm VERSION\" in .TH or does not name "
                      "${bm_man_written_endpoint}; update cmake/packaging.cmake")
endif()
string(REGEX REPLACE "(\n\\.TH BM 1 [^\n]* )\"bm [0-9.]+\"" "\\1\"bm ${PROJECT_VERSION}\""
       bm_man_page "${bm_man_page}")
string(REPLACE "${bm_man_written_endpoint}" "${BM_DEFAULT_ENDPOINT}" bm_man_page
       "${bm_man_page}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/man/bm.1 CONTENT "${bm_man_page}" @ONLY)

# The package's changelog names the version it describes.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog bm_changelog_top LIMIT_COUNT 1)
if(NOT bm_changelog_top MATCHES "^bm \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog has no entry for ${PROJECT_VERSION} at the top")
endif()

# Compressed as Debian wants it (-9, and -n for no name or time stamp in the header, so the
# same sources give the same bytes); man and less read these as they are.
set(bm_gzipped "")
foreach(pair "${PROJECT_BINARY_DIR}/man/bm.1|man/bm.1.gz"
             "${PROJECT_SOURCE_DIR}/packaging/changelog|packaging/changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 output)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${output}
    COMMAND ${BM_GZIP} -9 -n -c ${source} > ${PROJECT_BINARY_DIR}/${output}
    DEPENDS ${source} VERBATIM)
  list(APPEND bm_gzipped ${PROJECT_BINARY_DIR}/${output})
endforeach()
add_custom_target(bm_documents ALL DEPENDS ${bm_gzipped})

install(FILES ${PROJECT_BINARY_DIR}/man/bm.1.gz DESTINATION share/man/man1 COMPONENT runtime)
install(FILES completions/bm.bash DESTINATION share/bash-completion/completions RENAME bm
        COMPONENT runtime)
install(FILES completions/_bm DESTINATION share/zsh/vendor-completions COMPONENT runtime)
install(FILES completions/bm.fish DESTINATION share/fish/vendor_completions.d
        COMPONENT runtime)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION share/doc/bm COMPONENT runtime)

# Debian package of the runtime component: bm_<version>_<arch>.deb, installed under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "command-line client of the Brindlemoor people-search service")
# A component's package takes its long description from the component.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "bm signs the user in to the Brindlemoor service through the browser
and makes exactly one call of the service's tools per run: account
details, parsing a description of a person, checking a handle,
searching people and refining a search, and report status. Results are
printed as JSON for people and for programs, and the exit status tells
the class of outcome. Credentials are stored per endpoint, encrypted
with a per-user key.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME bm)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BM_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends are what dpkg-shlibdeps (dpkg-dev) finds bm linked against; xdg-open opens the
# browser at sign-in, and without it bm prints the address to open instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
if(BM_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${BM_PACKAGE_HOMEPAGE}")
endif()
include(CPack)
