# Installing ozt: the binary, a man page per command and the shell completions, all
# generated from the command tree at build time, and a Debian package of the same files:
#   scripts/build.sh ozt ozt_share && cmake --install build --prefix ~/.local
#   scripts/build.sh ozt_deb        # build/ozt_<version>_<arch>.deb
include(GNUInstallDirs)

# The generator builds the same tree as the binary and writes share/ under the build folder.
add_executable(ozt_gen_share src/gen_share.cpp)
target_link_libraries(ozt_gen_share PRIVATE ozt_cli)
target_compile_definitions(ozt_gen_share PRIVATE OZT_VERSION_TEXT="${OZT_VERSION}")

set(OZT_SHARE_DIR ${CMAKE_BINARY_DIR}/share)
add_custom_command(
  OUTPUT ${OZT_SHARE_DIR}/.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${OZT_SHARE_DIR}
  COMMAND ozt_gen_share ${OZT_SHARE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${OZT_SHARE_DIR}/.stamp
  DEPENDS ozt_gen_share
  COMMENT "Generating man pages and shell completions"
  VERBATIM)
add_custom_target(ozt_share ALL DEPENDS ${OZT_SHARE_DIR}/.stamp)

# Where each shell looks under the prefix: bash-completion's completionsdir, zsh's
# vendor-completions (on Debian's fpath), fish's vendor_completions.d.
install(TARGETS ozt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${OZT_SHARE_DIR}/man/man1 DESTINATION ${CMAKE_INSTALL_MANDIR})
install(FILES ${OZT_SHARE_DIR}/bash-completion/completions/ozt
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${OZT_SHARE_DIR}/zsh/vendor-completions/_ozt
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${OZT_SHARE_DIR}/fish/vendor_completions.d/ozt.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)

# Installing (and packaging, which installs into a staging folder) needs only the binary and
# the generated files, not every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ozt)
set(CPACK_PACKAGE_VERSION ${OZT_VERSION})
set(CPACK_PACKAGE_CONTACT "ozt maintainers <maintainers@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvane OZT site development CLI")
set(CPACK_PACKAGE_DESCRIPTION
    "ozt syncs CMS content and orchestrates local frontend development for Corvane OZT sites.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, nodejs, npm")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)

# The Debian package, after building exactly what it holds.
add_custom_target(ozt_deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Packaging ozt as a Debian package"
  VERBATIM)
add_dependencies(ozt_deb ozt ozt_share)
